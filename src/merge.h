// The entry pass: the table and the output's entries, row by row over the plan (merge.cc).

#pragma once

#include "kiv.h"

// Prints the table and writes the output's entries: for each row of `plan` in order, under /t
// the wait for the tests of its copies (a damaged copy gives way to its stand-in, and a row
// without a sound copy ends the run before any of its line is printed), its line of the table,
// and its entry, written to `output`. Counts every row; returns the counters.
MergeCounters run_entry_pass(const RunOptions& options, const ScannedInputs& inputs,
                             const HeaderStore& store, OutputPlan* plan, const RunOutput& output);
