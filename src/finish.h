// Run completion (finish.cc).

#pragma once

#include "kiv.h"

// Ends the run when an input is no longer as it was when opened: A (three names only), then B,
// each through its open descriptor, must have the same size, modification time and status
// change time. Prints "PATH changed during the run" for the first that differs, and the
// clean-up removes the output this run made. Call once the output is complete.
void check_inputs_unchanged(const RunOptions& options, const OpenedFiles& opened);

// Whether the output of `output_size` bytes is to replace A: in the two-name form, always under
// a mode switch, in the default mode only when it is smaller.
bool replaces_a(const RunOptions& options, const OpenedFiles& opened, std::int64_t output_size);

// Prints the summary and the savings line, then in the two-name form puts the result in A's
// place or discards it, and ends the process.
[[noreturn]] void finish_run(const RunOptions& options, const MergeCounters& counters,
                             const OpenedFiles& opened, std::int64_t output_size);
