// Run completion (finish.cc).

#pragma once

#include "report.h"
#include "run_state.h"
#include "stage_values.h"

// Fails when an input is no longer as it was when opened: A, then B, each through its open
// descriptor, must have the same size, modification time and status change time (which may
// move with the link count alone: a file renamed over an input's path, or its removal, leaves
// the file that was read as it was). "PATH changed during the run" names the first that
// differs. Call once the output is complete.
Failure check_inputs_unchanged(const OpenedFiles& opened);

// Whether the output of `output_size` bytes is to replace A: in the two-name form, always under
// a mode switch, in the default mode only when it is smaller.
bool replaces_a(const RunOptions& options, const OpenedFiles& opened, std::int64_t output_size);

// Prints the summary and the savings line through `run`'s report, then in the three-name form
// puts the output in its place, and in the two-name form puts the result in A's place or leaves
// it for the run state to remove. A result that cannot take A's place (A's path leads to
// another file now, or the rename fails) is kept where the failure's message says.
Failure finish_run(RunContext* run, const RunOptions& options, const MergeCounters& counters,
                   const OpenedFiles& opened, std::int64_t output_size);
