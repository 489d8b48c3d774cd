// The entry pass: the table and the output's entries, row by row over the plan (entry_pass.cc).

#pragma once

#include "plan.h"
#include "report.h"
#include "stage_values.h"

// Prints the table through `report` and writes the output's entries: for each row of `plan` in
// order, under /t the wait for the tests of its copies (a damaged copy gives way to its
// stand-in, and a row without a sound copy fails the run before any of its line is printed),
// its entry, written to `output`, and its line of the table, once the entry is in the file.
// Counts every row, and returns the counters; `rows` (make_written_rows, with marks under /t)
// gets what /t found and where each entry went. On a failure, the lines of the rows before the
// failing one whose entries are in the file are printed first. Stops with cancelled_failure()
// at the row (or the piece of a large copy, or the chunk of a test) after `cancel` is set.
Result<MergeCounters> run_entry_pass(const RunOptions& options, const ScannedInputs& inputs,
                                     const HeaderStore& store, const OutputPlan& plan,
                                     WrittenRows* rows, const RunOutput& output,
                                     const RunReport& report, const std::atomic<bool>& cancel);
