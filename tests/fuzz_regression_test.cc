// Replays the cases the fuzzer kept (tests/fuzz_regressions/*.fuzz, layout in
// fuzz/fuzz_case.h) through the built binary and checks every invariant the fuzz driver checks:
// exit status 0 or 1, never a signal; nothing left in /tmp or the run directory; after 1 no
// output and A untouched; after 0 an output whose structure is sound and whose entries are
// copies from A or B. Also shows that those checks catch damaged outputs and runs.

#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <string>
#include <vector>

#include "../fuzz/fuzz_case.h"
#include "support/kiv_process.h"
#include "support/zip_builder.h"

namespace kiv_test {
namespace {

const std::string k_fixture_dir = std::string(KIV_SOURCE_DIR) + "/tests/fuzz_regressions";

std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return names;
  while (const dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> fixtures() {
  std::vector<std::string> found;
  for (const std::string& name : names_in(k_fixture_dir)) {
    if (name.size() > 5 && name.compare(name.size() - 5, 5, ".fuzz") == 0) found.push_back(name);
  }
  return found;
}

// Runs case `c` in a fresh directory and gathers what the run left, removing any of its
// temporary files from /tmp.
kiv_fuzz::Observation run_case(const kiv_fuzz::FuzzCase& c, std::string* err) {
  ScratchDir dir;
  dir.write("a.zip", c.a);
  dir.write("b.zip", c.b);
  const RunResult r = run_kiv(c.args, dir.path(), c.answer);
  *err = r.err;
  kiv_fuzz::Observation o;
  o.signalled = r.status >= 128;
  o.status = o.signalled ? r.status - 128 : r.status;
  o.a_exists = dir.exists("a.zip");
  o.b_exists = dir.exists("b.zip");
  o.out_exists = dir.exists("out.zip");
  if (o.a_exists) o.a_after = dir.read("a.zip");
  if (o.b_exists) o.b_after = dir.read("b.zip");
  if (o.out_exists) o.out_after = dir.read("out.zip");
  for (const std::string& name : names_in(dir.path())) {
    if (name != "a.zip" && name != "b.zip" && name != "out.zip") o.stray_files.push_back(name);
  }
  o.tmp_leftovers = temporary_files_of(r.pid);
  for (const std::string& path : o.tmp_leftovers) std::remove(path.c_str());
  return o;
}

class FuzzRegression : public testing::TestWithParam<std::string> {};

TEST_P(FuzzRegression, RunKeepsTheInvariants) {
  const kiv_fuzz::FuzzCase c = kiv_fuzz::decode_case(read_file(k_fixture_dir + "/" + GetParam()));
  std::string err;
  const kiv_fuzz::Observation o = run_case(c, &err);
  EXPECT_EQ(kiv_fuzz::check_run(c, o), "") << "exit " << o.status << ", stderr:\n" << err;
}

// The fixture's file name without ".fuzz", as a test name.
std::string test_name(const testing::TestParamInfo<std::string>& param) {
  std::string name = param.param.substr(0, param.param.size() - 5);
  for (char& ch : name) {
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  }
  return name;
}

INSTANTIATE_TEST_SUITE_P(Fixtures, FuzzRegression, testing::ValuesIn(fixtures()), test_name);

TEST(FuzzRegressionFixtures, ArePresent) { EXPECT_FALSE(fixtures().empty()) << k_fixture_dir; }

// The checks are the fuzzer's only oracle: each kind of damage must be caught.
TEST(FuzzInvariants, DamagedOutputIsCaught) {
  const std::vector<ZipEntry> entries = {stored_entry("a.txt", "alpha"),
                                         deflated_entry("b.txt", std::string(300, 'b'), 6)};
  const std::string a = build_zip(entries);
  const std::string good = expected_output(entries);
  ASSERT_EQ(kiv_fuzz::check_output(good, a, "", kiv_fuzz::Mode::Default), "");

  const std::size_t directory = good.size() - 22 - 2 * 46 - 10;
  struct Damage {
    const char* what;
    std::string bytes;
  };
  // `good` with one bit changed at `at` (0x20 turns a lower-case letter upper-case).
  auto patched = [&good](std::size_t at, unsigned bit) {
    std::string s = good;
    s[at] = static_cast<char>(static_cast<unsigned char>(s[at]) ^ bit);
    return s;
  };
  const std::vector<Damage> damages = {
      {"data byte changed", patched(30 + 5, 1)},
      {"name changed in both headers", patched(directory + 46, 0x20).replace(30, 1, "A")},
      {"central offset of the second entry", patched(directory + 46 + 5 + 42, 1)},
      {"central CRC", patched(directory + 16, 1)},
      {"local extra field length", patched(28, 1)},
      {"end record count", patched(good.size() - 22 + 8, 1)},
      {"end record directory offset", patched(good.size() - 22 + 16, 1)},
      {"trailing byte", good + '\0'},
      {"end record missing", good.substr(0, good.size() - 22)},
      {"second entry missing in default mode", expected_output({entries[0]})},
  };
  for (const Damage& d : damages) {
    EXPECT_NE(kiv_fuzz::check_output(d.bytes, a, "", kiv_fuzz::Mode::Default), "") << d.what;
  }
  // Under /sub leaving an entry out is allowed; taking one that is in neither input is not.
  EXPECT_EQ(kiv_fuzz::check_output(expected_output({entries[0]}), a, a, kiv_fuzz::Mode::Sub), "");
  EXPECT_NE(kiv_fuzz::check_output(expected_output({stored_entry("c.txt", "x")}), a, a,
                                   kiv_fuzz::Mode::Sub),
            "");
}

TEST(FuzzInvariants, BrokenRunIsCaught) {
  // Three-name form, default mode; A is not an archive, so kiv must refuse it.
  const kiv_fuzz::FuzzCase c = kiv_fuzz::decode_case(std::string("\0\0\3\0abc", 7));
  kiv_fuzz::Observation refused;
  refused.status = 1;
  refused.a_exists = refused.b_exists = true;
  refused.a_after = c.a;
  ASSERT_EQ(kiv_fuzz::check_run(c, refused), "");

  struct Break {
    const char* what;
    kiv_fuzz::Observation o;
  };
  std::vector<Break> breaks(6, {"", refused});
  breaks[0].what = "signal";
  breaks[0].o.signalled = true;
  breaks[0].o.status = 11;
  breaks[1].what = "exit status 2";
  breaks[1].o.status = 2;
  breaks[2].what = "output left after exit 1";
  breaks[2].o.out_exists = true;
  breaks[3].what = "A changed after exit 1";
  breaks[3].o.a_after = "ab";
  breaks[4].what = "temporary file left";
  breaks[4].o.tmp_leftovers = {"/tmp/kiv_1_abcdef"};
  breaks[5].what = "exit 0 with a damaged output";
  breaks[5].o.status = 0;
  breaks[5].o.out_exists = true;
  breaks[5].o.out_after = "PK\5\6";
  for (const Break& b : breaks) EXPECT_NE(kiv_fuzz::check_run(c, b.o), "") << b.what;
}

}  // namespace
}  // namespace kiv_test
