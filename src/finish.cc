// The end of a run that got through: the summary and the savings line, and then the output's
// way to its place (replace.cc): in the three-name form the rename of the complete output to
// its path, in the two-name form the replacement of A or discarding the result. Nothing is
// decided about either before standard output is known to have been written.

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "kiv.h"

namespace {

constexpr char k_right_arrow[] = "\xE2\x86\x92";

}  // namespace

void finish_run(const RunOptions& options, const MergeCounters& counters) {
  if (!options.quiet) {
    std::printf("\nA better   : %ld\nB better   : %ld\nTied       : %ld\nUnmatched  : %ld\n",
                static_cast<long>(counters.a_better), static_cast<long>(counters.b_better),
                static_cast<long>(counters.tied), static_cast<long>(counters.unmatched));
    if (options.test) {
      std::printf("Damaged    : %ld\nUntested   : %ld\n", static_cast<long>(counters.damaged),
                  static_cast<long>(counters.untested));
    }
    std::putchar('\n');
    if (options.mode == MergeMode::Default) {
      const std::int64_t saved = g_run.size_a() - g_run.output_size;
      if (saved > 0) {
        std::printf("Saved %ld bytes %s %s\n", static_cast<long>(saved), k_right_arrow,
                    g_run.paths[k_input_a]);
      } else {
        std::puts("No size improvement.");
      }
    }
  }
  // A table or summary that did not reach the user (a full disk, a reader that left) fails
  // the run like any other write.
  if (!flush_standard_output()) cleanup_and_exit(true);

  if (options.name_count == 3) {
    if (!put_output_in_place()) {
      std::fprintf(stderr, "Cannot create %s: %s\n", g_run.paths[k_output], std::strerror(errno));
      cleanup_and_exit(true);
    }
    cleanup_and_exit(false);
  }

  // In the default mode A stays when the result is no smaller; the clean-up removes the result.
  if (options.mode != MergeMode::Default || g_run.output_size < g_run.size_a()) {
    const Replacement outcome = replace_archive_a();
    if (outcome == Replacement::Changed) {
      std::fprintf(stderr, "%s changed during the run; the result is in %s\n",
                   g_run.paths[k_input_a], g_run.paths[k_output]);
    } else if (outcome == Replacement::Failed) {
      std::fprintf(stderr, "Rename failed: %s %s %s : %s\n", g_run.paths[k_output], k_right_arrow,
                   g_run.paths[k_input_a], std::strerror(errno));
    }
    if (outcome != Replacement::Done) {
      // The result is the user's now, at the path the message names: it must survive.
      disown_file(k_owned_output);
      cleanup_and_exit(true);
    }
  }
  cleanup_and_exit(false);
}
