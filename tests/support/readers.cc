/*
 * Checks the aftermath and the output of kiv runs with non-fatal gtest expectations, so one
 * failure does not hide the next. run_in wraps run_kiv and uses the result's process id to look
 * for leftovers in /tmp. expect_readers_accept runs each installed ZIP reader on an archive and
 * judges its status and, where that says too little, its text.
 */
#include "support/readers.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>

namespace kiv_test {

// The expectation does not return on failure, so the removal below still takes place.
void expect_no_temporary_files(int pid) {
  const std::vector<std::string> left = temporary_files_of(pid);
  EXPECT_EQ(left, std::vector<std::string>{}) << "temporary output left in /tmp";
  for (const std::string& path : left) (void)std::remove(path.c_str());  // gone is all we want
}

RunResult run_in(const ScratchDir& dir, const std::vector<std::string>& args) {
  RunResult r = run_kiv(args, dir.path());
  expect_no_temporary_files(r.pid);
  return r;
}

void expect_readers_accept(const ScratchDir& dir, const std::string& name,
                           const std::vector<std::string>& names, bool stubbed) {
  auto missing = [](const char* program) {
    std::fprintf(stderr, "note: %s is not installed; the archive was not tested with it\n",
                 program);
  };
  if (have_program("python3")) {
    RunResult r = run_program("python3", {"-m", "zipfile", "-t", name}, dir.path());
    EXPECT_EQ(r.status, 0) << "python3 zipfile: " << r.err;
    // The output is compared whole because zipfile names a corrupted entry on standard output and
    // still exits with 0.
    EXPECT_EQ(r.out, "Done testing\n") << "python3 zipfile";
  } else {
    missing("python3");
  }
  if (have_program("unzip")) {
    RunResult r = run_program("unzip", {"-t", name}, dir.path());
    if (names.empty()) {
      // unzip reports any archive without entries with a warning and status 1.
      EXPECT_EQ(r.status, 1) << "unzip: " << r.out << r.err;
      EXPECT_NE((r.out + r.err).find("zipfile is empty"), std::string::npos) << "unzip: " << r.out;
    } else {
      EXPECT_EQ(r.status, 0) << "unzip: " << r.out.substr(0, 2000) << r.err;
    }
  } else {
    missing("unzip");
  }
  if (have_program("7z")) {
    RunResult r = run_program("7z", {"t", name}, dir.path());
    EXPECT_EQ(r.status, 0) << "7z: " << r.out << r.err;
    // 7-Zip reads past what it calls header errors, with a warning and status 0.
    std::string out = r.out;
    // The expected warning is checked for and then cut out, so that any "WARNING" still left in
    // `out` is a further one and fails the test below.
    if (stubbed) {
      const std::string offset = "WARNING:\n" + name + "\nThe archive is open with offset\n";
      EXPECT_NE(out.find(offset), std::string::npos) << "7z: " << r.out;
      if (out.find(offset) != std::string::npos) out.erase(out.find(offset), offset.size());
    }
    EXPECT_EQ(out.find("WARNING"), std::string::npos) << "7z: " << r.out;
  } else {
    missing("7z");
  }
  if (have_program("bsdtar")) {
    RunResult r = run_program("bsdtar", {"-tf", name}, dir.path());
    EXPECT_EQ(r.status, 0) << "bsdtar: " << r.err;
    std::string listing;
    for (const std::string& n : names) listing += n + "\n";
    // Compared as a bool so that a failure does not print two long listings. Order and duplicates
    // count.
    EXPECT_TRUE(r.out == listing) << "bsdtar lists other entries than were written";
  } else {
    missing("bsdtar");
  }
}

// Tries each occurrence until one has no letter or digit on either side. For "12" in "offset 123,
// entry 12" the match at 7 is followed by 3 and rejected, and the one at the end is accepted.
bool mentions(const std::string& text, const std::string& word) {
  for (std::size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) {
    const std::size_t end = at + word.size();
    const bool left = at == 0 || !std::isalnum(static_cast<unsigned char>(text[at - 1]));
    const bool right = end == text.size() || !std::isalnum(static_cast<unsigned char>(text[end]));
    if (left && right) return true;
  }
  return false;
}

}  // namespace kiv_test
