// The end of a run that got through: the summary and the savings line, and then the output's
// way to its place (replace.cc): in the three-name form the rename of the complete output to
// its path, in the two-name form the replacement of A or discarding the result. Nothing is
// decided about either before standard output is known to have been written.

#include "finish.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform.h"
#include "replace.h"
#include "stage_values.h"

namespace {

constexpr char k_right_arrow[] = "\xE2\x86\x92";

// Whether the file open as input `input` still has the size and times it had when opened.
// Writing into a file moves both times, and only the status change time cannot be set back.
// A new file renamed over the input's path, or its removal, leaves the open file's bytes as
// they were, which is what the run read: that moves the status change time too, but changes
// the link count with it, and is let pass.
bool input_is_unchanged(const RunInput& input, const FileIdentity& then) {
  struct stat now;
  if (fstat(input.stream->fd, &now) != 0) return false;
  const bool same_status = (changed_time(now).tv_sec == then.changed_seconds &&
                            changed_time(now).tv_nsec == then.changed_nanoseconds) ||
                           static_cast<std::uint64_t>(now.st_nlink) != then.links;
  return now.st_size == then.size && modified_time(now).tv_sec == then.modified_seconds &&
         modified_time(now).tv_nsec == then.modified_nanoseconds && same_status;
}

}  // namespace

bool replaces_a(const RunOptions& options, const OpenedFiles& opened, std::int64_t output_size) {
  return options.name_count == 2 && (options.mode != MergeMode::Default ||
                                     output_size < opened.inputs[k_input_a].stream->size);
}

Failure check_inputs_unchanged(const OpenedFiles& opened) {
  for (int input = k_input_a; input <= k_input_b; ++input) {
    if (!input_is_unchanged(opened.inputs[input], opened.identities[input])) {
      return Failure::of(FailureKind::InputChanged, "%s changed during the run\n",
                         opened.inputs[input].path);
    }
  }
  return {};
}

Failure finish_run(RunContext* run, const RunOptions& options, const MergeCounters& counters,
                   const OpenedFiles& opened, std::int64_t output_size) {
  const RunReport& report = run->report;
  const char* a_path = opened.inputs[k_input_a].path;
  const char* output_path = opened.output.path;
  if (!options.quiet) {
    report_printf(report,
                  "\nA better   : %ld\nB better   : %ld\nTied       : %ld\nUnmatched  : %ld\n",
                  static_cast<long>(counters.a_better), static_cast<long>(counters.b_better),
                  static_cast<long>(counters.tied), static_cast<long>(counters.unmatched));
    if (options.test) {
      report_printf(report, "Damaged    : %ld\nUntested   : %ld\n",
                    static_cast<long>(counters.damaged), static_cast<long>(counters.untested));
    }
    report_printf(report, "\n");
    if (options.mode == MergeMode::Default) {
      const std::int64_t saved = opened.inputs[k_input_a].stream->size - output_size;
      if (saved > 0) {
        report_printf(report, "Saved %ld bytes %s %s\n", static_cast<long>(saved), k_right_arrow,
                      a_path);
      } else {
        report_printf(report, "No size improvement.\n");
      }
    }
  }
  // A table or summary that did not reach the user (a full disk, a reader that left) fails
  // the run like any other write; the caller has said why.
  if (!report_flush(report)) return Failure::fixed(FailureKind::ReportFailed, "");
  // Counted only where it is to be printed: without /q and without a window of 2 or more.
  if (counters.near_misses > 0) {
    report_note(report,
                "Note: entries of A that differ from a copy in B only in modification time, by 2 "
                "seconds or less: %u (--modify-window=2 counts them as the same files)\n",
                static_cast<unsigned>(counters.near_misses));
  }

  if (options.name_count == 3) {
    const Replacement placed = put_output_in_place(run);
    if (placed == Replacement::Cancelled) return cancelled_failure();
    if (placed != Replacement::Done) {
      return Failure::of(FailureKind::CannotCreate, "Cannot create %s: %s\n", output_path,
                         std::strerror(errno));
    }
    return {};
  }

  // In the default mode A stays when the result is no smaller; the run state removes the
  // result.
  if (!replaces_a(options, opened, output_size)) return {};
  const Replacement outcome =
      replace_archive_a(run, opened.inputs[k_input_a], opened.identities[k_input_a], output_path);
  if (outcome == Replacement::Done) {
    run->replaced_a = true;
    return {};
  }
  // Cancelled before the rename: the run undoes what it made, the result with it.
  if (outcome == Replacement::Cancelled) return cancelled_failure();
  const int error = errno;
  // The result is the user's now, at the path the message names: it must survive, a signal
  // after the message too.
  run->owned.disown(k_owned_output);
  if (outcome == Replacement::Changed) {
    return Failure::of(FailureKind::ResultKept, "%s changed during the run; the result is in %s\n",
                       a_path, output_path);
  }
  return Failure::of(FailureKind::ResultKept, "Rename failed: %s %s %s : %s\n", output_path,
                     k_right_arrow, a_path, std::strerror(error));
}
