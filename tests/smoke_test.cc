// Support-library self-check: an archive built here runs through kiv unchanged.

#include <gtest/gtest.h>

#include "support/kiv_process.h"
#include "support/zip_builder.h"

namespace kiv_test {
namespace {

TEST(Support, BuiltArchiveRoundTripsThroughKiv) {
  ScratchDir dir;
  std::vector<ZipEntry> entries = {deflated_entry("a.txt", std::string(1000, 'a'), 6),
                                   stored_entry("b.txt", "hello")};
  dir.write("a.zip", build_zip(entries));
  // An archive with no entries gives B nothing to contribute, so the output is expected to hold
  // A's two entries alone, and one run covers both a deflated and a stored entry coming through.
  dir.write("b.zip", build_zip({}));
  RunResult r = run_kiv({"/q", "a.zip", "b.zip", "out.zip"}, dir.path());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(dir.read("out.zip"), expected_output(entries));
}

}  // namespace
}  // namespace kiv_test
