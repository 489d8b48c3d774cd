// Test-only checks shared by the tests that run kiv: that a run left nothing in /tmp, and what
// the real ZIP readers installed here make of its output.

#pragma once

#include <string>
#include <vector>

#include "support/kiv_process.h"

namespace kiv_test {

// Checks that the kiv run with process id `pid` left no temporary output of its own in /tmp,
// and removes any it did leave, so that a fault does not litter.
void expect_no_temporary_files(int pid);

// Runs kiv in `dir` and checks that the run left no temporary output of its own in /tmp
// (removing any it did leave, so that a fault does not litter).
RunResult run_in(const ScratchDir& dir, const std::vector<std::string>& args);

// Has each real reader that is installed (python3 zipfile, unzip, 7z, bsdtar) test the archive
// `name` in `dir`, which must hold exactly the entries `names` in this order. A missing reader
// is reported on standard error and left out. An archive with a stub in front (`stubbed`) gets
// 7-Zip's one warning that it found the archive after an offset, and no other.
void expect_readers_accept(const ScratchDir& dir, const std::string& name,
                           const std::vector<std::string>& names, bool stubbed = false);

// Whether `word` stands in `text` on its own, not as part of a longer name or number: for
// messages whose wording is free but which must name an input, an offset or a count.
bool mentions(const std::string& text, const std::string& word);

}  // namespace kiv_test
