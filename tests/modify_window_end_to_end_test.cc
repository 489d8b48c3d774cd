// Modification times seen from outside: the copies that real compressors make of one tree of
// files, whose times they round to the 2-second steps of MS-DOS times each its own way, merged
// without a window (the hint names what a window would match) and with --modify-window=2
// (every file matched, the output keeping A's times); and small archives built here that show
// each mode under a window, the hint with and without /q, and the copies that a window must
// keep apart.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "support/kiv_process.h"
#include "support/readers.h"
#include "support/zip_builder.h"
#include "support/zip_reader.h"

namespace kiv_test {
namespace {

const std::string k_left = "\xE2\x86\x90";  // ←

std::string pad40(const std::string& text) {
  return text.size() >= 40 ? text : text + std::string(40 - text.size(), ' ');
}
std::string field10(std::uint64_t value) {
  const std::string digits = std::to_string(value);
  return std::string(10 - digits.size(), ' ') + digits;
}
std::string header_line() { return pad40("a.zip") + "  b.zip\n"; }
std::string b_better_line(const std::string& name, std::uint64_t a_size, std::uint64_t b_size) {
  return pad40(name) + "           " + field10(b_size) + "  " + k_left + " better by " +
         std::to_string(a_size - b_size) + "\n";
}
std::string only_a_line(const std::string& name, std::uint64_t a_size) {
  return pad40(name) + "  " + field10(a_size) + "  (only A)\n";
}
std::string only_b_line(const std::string& name, std::uint64_t b_size) {
  return pad40(name) + "           " + field10(b_size) + "  (only B)\n";
}
std::string eliminated_line(const std::string& name, const std::string& mode) {
  return pad40(name) + "  eliminated (" + mode + ")\n";
}
std::string summary(int a_better, int b_better, int tied, int unmatched) {
  return "\nA better   : " + std::to_string(a_better) +
         "\nB better   : " + std::to_string(b_better) + "\nTied       : " + std::to_string(tied) +
         "\nUnmatched  : " + std::to_string(unmatched) + "\n\n";
}
std::string hint(unsigned count) {
  return "Note: entries of A that differ from a copy in B only in modification time, by 2 "
         "seconds or less: " +
         std::to_string(count) + " (--modify-window=2 counts them as the same files)\n";
}

// Whether two entries hold the same file in everything but the time, and their times are the
// same or at most `window` seconds apart.
bool same_file(const ZipFields& x, const ZipFields& y, std::int64_t window) {
  if (!ascii_iequal(x.name, y.name) || x.crc != y.crc ||
      x.uncompressed_size != y.uncompressed_size || ((x.flags ^ y.flags) & 1) != 0) {
    return false;
  }
  if (x.time == y.time && x.date == y.date) return true;
  std::int64_t tx = 0;
  std::int64_t ty = 0;
  return reference_seconds(dos_time_date(x.time, x.date), &tx) &&
         reference_seconds(dos_time_date(y.time, y.date), &ty) &&
         (tx > ty ? tx - ty : ty - tx) <= window;
}

// The first of B's smallest copies of `x` within `window`, or nullptr.
const LocalHeader* smallest_copy(const ZipArchive& b, const ZipFields& x, std::int64_t window) {
  const LocalHeader* best = nullptr;
  for (const LocalHeader& y : b.locals) {
    if (same_file(x, y.fields, window) &&
        (best == nullptr || y.fields.compressed_size < best->fields.compressed_size)) {
      best = &y;
    }
  }
  return best;
}

// The number after `label` in a summary, or -1.
long summary_count(const std::string& out, const std::string& label) {
  const std::size_t at = out.find(label);
  if (at == std::string::npos) return -1;
  return std::stol(out.substr(at + label.size()));
}

// ---------------------------------------------------------------------------------------------
// Real compressors

constexpr int k_file_count = 200;

// Sets the modification time of `path` to the local time `fields` plus `nanoseconds`.
void set_local_time(const std::string& path, std::tm fields, long nanoseconds) {
  fields.tm_isdst = -1;
  const std::time_t t = std::mktime(&fields);
  ASSERT_NE(t, static_cast<std::time_t>(-1));
  const timespec times[2] = {{t, nanoseconds}, {t, nanoseconds}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

std::tm local_fields(int year, int month, int day, int hour, int minute, int second) {
  std::tm f{};
  f.tm_year = year - 1900;
  f.tm_mon = month - 1;
  f.tm_mday = day;
  f.tm_hour = hour;
  f.tm_min = minute;
  f.tm_sec = second;
  return f;
}

// argv: archive, then the files.
constexpr const char* k_python_zip = R"(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED, compresslevel=9) as z:
    for path in sys.argv[2:]:
        z.write(path)
)";

struct Tool {
  std::string archive;
  std::string program;
  std::vector<std::string> command;  // run in the tree; the file names follow
};

// A flat tree of text files with the times that editors and builds leave: odd seconds, and
// fractions of a second, and one at 23:59:59.5 on the last day of a month, which a producer
// that rounds up moves into the next month. Each producer gets every name in this order.
TEST(ModifyWindowWithRealCompressors, CopiesOfOneTreeMatchWithinTwoSeconds) {
  ScratchDir dir;
  ASSERT_EQ(mkdir(dir.file("tree").c_str(), 0755), 0);
  std::vector<std::string> names;
  std::vector<std::string> contents;
  for (int i = 0; i < k_file_count; ++i) {
    names.push_back(numbered("file", i, 3) + ".txt");
    contents.push_back(text_of(static_cast<std::size_t>(200 + i * 37 % 3000), "word"));
    const std::string path = dir.file("tree/" + names.back());
    write_file(path, contents.back());
    if (i == 0) {
      ASSERT_NO_FATAL_FAILURE(
          set_local_time(path, local_fields(2024, 5, 31, 23, 59, 59), 500000000));
    } else {
      // Odd and even seconds, whole and with fractions.
      const long fraction = i % 3 == 0 ? 0 : i % 3 == 1 ? 500000000 : 999000000;
      ASSERT_NO_FATAL_FAILURE(set_local_time(
          path, local_fields(2024, 5, 31, 10, (i * 7) / 60, (i * 7) % 60), fraction));
    }
  }

  const std::vector<Tool> tools = {
      {"infozip.zip", "zip", {"zip", "-q", "-9", "../infozip.zip"}},
      {"7zip.zip", "7z", {"7z", "a", "-tzip", "-mx=9", "-bd", "../7zip.zip"}},
      {"python.zip", "python3", {"python3", "-c", k_python_zip, "../python.zip"}},
      {"bsdtar.zip", "bsdtar", {"bsdtar", "--format", "zip", "-cf", "../bsdtar.zip"}},
  };
  std::vector<std::string> made;
  for (const Tool& tool : tools) {
    if (!have_program(tool.program)) {
      std::fprintf(stderr, "note: %s is not installed; no archive of it is merged\n",
                   tool.program.c_str());
      continue;
    }
    std::vector<std::string> args(tool.command.begin() + 1, tool.command.end());
    args.insert(args.end(), names.begin(), names.end());
    const RunResult r = run_program(tool.program, args, dir.file("tree"));
    ASSERT_EQ(r.status, 0) << tool.program << ": " << r.out << r.err;
    made.push_back(tool.archive);
  }
  if (made.size() < 2) GTEST_SKIP() << "fewer than two of zip, 7z, python3 and bsdtar here";

  std::map<std::string, ZipArchive> read;
  for (const std::string& archive : made) {
    read[archive] = read_zip(dir.read(archive));
    ASSERT_EQ(read[archive].problems, std::vector<std::string>{}) << archive;
    ASSERT_EQ(read[archive].locals.size(), static_cast<std::size_t>(k_file_count)) << archive;
  }

  // Each file's bytes in A's order, as a reader extracts them from the output.
  constexpr const char* k_extract = R"(
import sys, zipfile
z = zipfile.ZipFile(sys.argv[1])
for n in sys.argv[2:]:
    sys.stdout.buffer.write(z.read(n))
)";
  std::string want_extracted;
  for (const std::string& c : contents) want_extracted += c;

  unsigned pairs_with_near_copies = 0;
  for (const std::string& a_name : made) {
    for (const std::string& b_name : made) {
      if (a_name == b_name) continue;
      const std::string where = a_name + " with " + b_name;
      SCOPED_TRACE(where);
      const ZipArchive& a = read[a_name];
      const ZipArchive& b = read[b_name];
      dir.write("a.zip", dir.read(a_name));
      dir.write("b.zip", dir.read(b_name));

      // Without the window: A's files with an equal copy in B, and the hint for those whose
      // copy lies 2 seconds away.
      long unmatched = 0;
      unsigned near = 0;
      for (const LocalHeader& x : a.locals) {
        if (smallest_copy(b, x.fields, 0) != nullptr) continue;
        ++unmatched;
        if (smallest_copy(b, x.fields, 2) != nullptr) ++near;
      }
      if (near > 0) ++pairs_with_near_copies;
      const RunResult exact = run_in(dir, {"/y", "a.zip", "b.zip", "exact.zip"});
      ASSERT_EQ(exact.status, 0) << exact.err;
      EXPECT_EQ(summary_count(exact.out, "Unmatched  : "), unmatched);
      EXPECT_EQ(exact.err, near > 0 ? hint(near) : std::string());

      // With it, every file matches, the smaller of A's and B's nearest copies goes out, and
      // every entry keeps A's time and date in both its headers.
      const RunResult windowed =
          run_in(dir, {"/y", "--modify-window=2", "a.zip", "b.zip", "window.zip"});
      ASSERT_EQ(windowed.status, 0) << windowed.err;
      EXPECT_EQ(windowed.err, "");
      EXPECT_EQ(summary_count(windowed.out, "Unmatched  : "), 0) << windowed.out;
      const std::string out_bytes = dir.read("window.zip");
      const ZipArchive out = read_zip(out_bytes);
      ASSERT_EQ(out.problems, std::vector<std::string>{});
      ASSERT_EQ(out.locals.size(), a.locals.size());
      ASSERT_EQ(out.centrals.size(), a.locals.size());
      const std::string a_bytes = dir.read("a.zip");
      const std::string b_bytes = dir.read("b.zip");
      long b_better = 0;
      for (std::size_t i = 0; i < a.locals.size(); ++i) {
        const LocalHeader& x = a.locals[i];
        const LocalHeader* y = smallest_copy(b, x.fields, 2);
        ASSERT_NE(y, nullptr) << x.fields.name << " has no copy within 2 seconds in B";
        const bool from_b = y->fields.compressed_size < x.fields.compressed_size;
        if (from_b) ++b_better;
        const std::string_view want =
            from_b ? compressed_bytes(b_bytes, *y) : compressed_bytes(a_bytes, x);
        EXPECT_EQ(compressed_bytes(out_bytes, out.locals[i]), want) << x.fields.name;
        EXPECT_EQ(out.locals[i].fields.time, x.fields.time) << x.fields.name;
        EXPECT_EQ(out.locals[i].fields.date, x.fields.date) << x.fields.name;
        EXPECT_EQ(out.centrals[i].fields.time, x.fields.time) << x.fields.name;
        EXPECT_EQ(out.centrals[i].fields.date, x.fields.date) << x.fields.name;
      }
      EXPECT_EQ(summary_count(windowed.out, "B better   : "), b_better);
      expect_readers_accept(dir, "window.zip", names);
      if (have_program("python3")) {
        std::vector<std::string> args = {"-c", k_extract, "window.zip"};
        args.insert(args.end(), names.begin(), names.end());
        const RunResult extracted = run_program("python3", args, dir.path());
        EXPECT_EQ(extracted.status, 0) << extracted.err;
        EXPECT_TRUE(extracted.out == want_extracted) << "the files' bytes differ";
      }
    }
  }
  // 7-Zip rounds a fraction up where Python's zipfile truncates it.
  if (read.count("7zip.zip") != 0 && read.count("python.zip") != 0) {
    EXPECT_GT(pairs_with_near_copies, 0u) << "no pair of producers rounded a time apart";
  }
}

// ---------------------------------------------------------------------------------------------
// Each mode under a window

// Three files that both hold: B's copy 2 seconds later (near), at the same time (exact), and 4
// seconds later (beyond a window of 2), B's copy smaller each time; and one that each holds
// alone.
struct Scene {
  static constexpr std::uint16_t k_date = 0x58BF;  // 2024-05-31
  static constexpr std::uint16_t k_time = 0xBF7D;  // 23:59:58
  // 2024-06-01 00:00:00, and 00:00:02.
  static constexpr std::uint16_t k_next_date = 0x58C1;
  ZipEntry a_near = at(raw_entry("near.txt", 100, 300, 0x11111111), k_time, k_date);
  ZipEntry b_near = at(raw_entry("NEAR.TXT", 60, 300, 0x11111111), 0x0000, k_next_date);
  ZipEntry a_exact = at(raw_entry("exact.txt", 100, 300, 0x22222222), k_time, k_date);
  ZipEntry b_exact = at(raw_entry("exact.txt", 70, 300, 0x22222222), k_time, k_date);
  ZipEntry a_beyond = at(raw_entry("beyond.txt", 100, 300, 0x33333333), k_time, k_date);
  ZipEntry b_beyond = at(raw_entry("beyond.txt", 50, 300, 0x33333333), 0x0001, k_next_date);
  ZipEntry a_only = raw_entry("only_a.txt", 40, 80, 0x44444444);
  ZipEntry b_only = raw_entry("only_b.txt", 30, 80, 0x55555555);
  ScratchDir dir;

  static ZipEntry at(ZipEntry e, std::uint16_t time, std::uint16_t date) {
    e.time = time;
    e.date = date;
    return e;
  }
  Scene() {
    dir.write("a.zip", build_zip({a_near, a_exact, a_beyond, a_only}));
    dir.write("b.zip", build_zip({b_near, b_exact, b_beyond, b_only}));
  }
};

TEST(ModifyWindowModes, EachModeTakesTheWindowsMatchesAsMatches) {
  struct Case {
    std::string label;
    std::vector<std::string> args;
    std::string out;
    std::vector<ZipEntry> written;
  };
  Scene s;
  const std::string near = b_better_line("near.txt", 100, 60);
  const std::string exact = b_better_line("exact.txt", 100, 70);
  const std::string beyond = only_a_line("beyond.txt", 100);
  const std::string only_a = only_a_line("only_a.txt", 40);
  // B's copy of near.txt goes out with A's time, B's name and bytes.
  const ZipEntry near_out = carried(s.b_near, s.a_near);
  ASSERT_EQ(near_out.time, Scene::k_time);
  const ZipEntry exact_out = carried(s.b_exact, s.a_exact);
  const Case cases[] = {
      {"default",
       {"--modify-window=2", "a.zip", "b.zip", "out.zip"},
       header_line() + near + exact + beyond + only_a + summary(0, 2, 0, 2) +
           "Saved 70 bytes \xE2\x86\x92 a.zip\n",
       {near_out, exact_out, s.a_beyond, s.a_only}},
      {"/or",
       {"a.zip", "/or", "--modify-window=2", "b.zip", "out.zip"},
       header_line() + near + exact + beyond + only_a + only_b_line("beyond.txt", 50) +
           only_b_line("only_b.txt", 30) + summary(0, 2, 0, 2),
       {near_out, exact_out, s.a_beyond, s.a_only, s.b_beyond, s.b_only}},
      {"/sub",
       {"a.zip", "b.zip", "out.zip", "--modify-window=2", "/sub"},
       header_line() + eliminated_line("near.txt", "/sub") + eliminated_line("exact.txt", "/sub") +
           beyond + only_a + summary(0, 0, 0, 4),
       {s.a_beyond, s.a_only}},
      {"/and",
       {"/and", "a.zip", "b.zip", "out.zip", "--MODIFY-WINDOW=3"},
       header_line() + near + exact + eliminated_line("beyond.txt", "/and") +
           eliminated_line("only_a.txt", "/and") + summary(0, 2, 0, 2),
       {near_out, exact_out}},
      {"a window of 4 reaches beyond.txt",
       {"--modify-window=4", "a.zip", "b.zip", "out.zip"},
       header_line() + near + exact + b_better_line("beyond.txt", 100, 50) + only_a +
           summary(0, 3, 0, 1) + "Saved 120 bytes \xE2\x86\x92 a.zip\n",
       {near_out, exact_out, carried(s.b_beyond, s.a_beyond), s.a_only}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), "/y");
    const RunResult r = run_in(s.dir, args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(s.dir.read("out.zip"), expected_output(c.written));
  }
}

// Without a window, or with one below 2 seconds, which matches only equal times too, the
// hint counts A's files whose copy lies 2 seconds away (not 4), after the summary, unless /q;
// a window of 0 is no window at all, byte for byte.
TEST(ModifyWindowHint, CountsTheNearCopiesInRunsWithoutAWindowUnlessQuiet) {
  Scene s;
  const std::string table = header_line() + only_a_line("near.txt", 100) +
                            b_better_line("exact.txt", 100, 70) + only_a_line("beyond.txt", 100) +
                            only_a_line("only_a.txt", 40) + summary(0, 1, 0, 3) +
                            "Saved 30 bytes \xE2\x86\x92 a.zip\n";
  const std::string output =
      expected_output({s.a_near, carried(s.b_exact, s.a_exact), s.a_beyond, s.a_only});
  struct Case {
    std::vector<std::string> args;
    std::string out;
    std::string err;
  };
  const Case cases[] = {
      {{"a.zip", "b.zip", "out.zip"}, table, hint(1)},
      {{"--modify-window=0", "a.zip", "b.zip", "out.zip"}, table, hint(1)},
      {{"a.zip", "b.zip", "out.zip", "--modify-window=1"}, table, hint(1)},
      {{"/q", "a.zip", "b.zip", "out.zip"}, "", ""},
      {{"a.zip", "b.zip", "out.zip", "--modify-window=1", "/Q"}, "", ""},
      // The last window given counts.
      {{"a.zip", "--modify-window=5", "--modify-window=1", "b.zip", "out.zip"}, table, hint(1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    std::vector<std::string> args = c.args;
    args.push_back("/y");
    const RunResult r = run_in(s.dir, args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(s.dir.read("out.zip"), output);
  }
  // The hint goes to standard error after everything on standard output, and leaves the exit
  // status alone; under /or the B-only lines come before it.
  const RunResult or_run = run_in(s.dir, {"/or", "/y", "a.zip", "b.zip", "out.zip"});
  EXPECT_EQ(or_run.status, 0);
  EXPECT_EQ(or_run.err, hint(1));
}

// An entry encrypted the traditional way with a data descriptor checks its password against
// the high byte of its time, so B's copy of another time would no longer open with A's time:
// such copies match only at equal times, while other encrypted copies match within the window.
TEST(ModifyWindowHint, CopiesThatCheckTheirPasswordByTheirTimeMatchOnlyAtEqualTimes) {
  for (const bool by_time : {false, true}) {
    SCOPED_TRACE(by_time ? "flag bit 3" : "no descriptor");
    ScratchDir dir;
    ZipEntry a = raw_entry("secret.txt", 112, 100, 0x66666666);
    a.flags = 0x0001;
    a.time = 0x6000;  // 12:00:00
    ZipEntry b = a;
    b.compressed_size = 72;
    b.data = std::string(72, 'b');
    b.time = 0x6001;  // 12:00:02
    if (by_time) {
      a = streamed(a);
      b = streamed(b);
    }
    dir.write("a.zip", build_zip({a}));
    dir.write("b.zip", build_zip({b}));
    const RunResult plain = run_in(dir, {"/y", "a.zip", "b.zip", "plain.zip"});
    EXPECT_EQ(plain.status, 0) << plain.err;
    EXPECT_EQ(plain.err, by_time ? std::string() : hint(1));
    const RunResult windowed =
        run_in(dir, {"/y", "--modify-window=2", "a.zip", "b.zip", "out.zip"});
    EXPECT_EQ(windowed.status, 0) << windowed.err;
    EXPECT_EQ(windowed.err, "");
    EXPECT_EQ(dir.read("out.zip"), expected_output({by_time ? a : carried(b, a)}));
  }
}

}  // namespace
}  // namespace kiv_test
