// The run's side of /t: the copies of the plan's rows, tested in worker threads ahead of the
// writer, and the verdicts the writer waits for, row by row in table order.
//
// A row's copies are the one it goes out with first, tested first, and the one that stands in
// for it, tested only when the first is damaged (row_copies, plan.h). Rows are independent, so
// the workers take them in order as they finish, each with its own buffers, reading the
// inputs' shared descriptors with pread. They read the plan, the header store and the entry
// indexes, which no one changes while they run but for the writer's marks on rows already
// tested, and nothing else of the run.

#pragma once

#include <cstdint>
#include <memory>

#include "copy_test.h"
#include "plan.h"
#include "stage_values.h"

struct CopyTests;

// Stops the worker threads, abandoning the tests they are in, waits for them and releases the
// tests.
struct CopyTestsDeleter {
  void operator()(CopyTests* tests) const;
};
using HeldCopyTests = std::unique_ptr<CopyTests, CopyTestsDeleter>;

// Starts testing the copies of every row of `plan` that goes out with a copy, in worker
// threads (one for every two cores the run may use, at most eight; for inputs of small entries
// all cores but two, at most twelve; at least one), with the handled signals blocked in them,
// all their decoders sharing one memory budget; a test in progress stops at its next chunk
// once `cancel` is set (and gives Untested). Fails only when memory runs out.
Result<HeldCopyTests> start_copy_tests(const OutputPlan& plan, const ScannedInputs& inputs,
                                       const HeaderStore& store, const std::atomic<bool>& cancel);

// What the tests of one row found.
struct RowVerdicts {
  CopyVerdict first = CopyVerdict::Untested;
  CopyVerdict stand_in = CopyVerdict::Untested;  // tested only when `first` is damaged
  int read_error = 0;  // a copy Unreadable: the error number, 0 when the file ended first
};

// Waits for the tests of row `row` (the rows are awaited in order).
RowVerdicts await_row_test(CopyTests* tests, std::int64_t row);

// The failure "Cannot read PATH: ..." for the copy of row `row` whose read failed, as
// `verdicts` tell.
Failure unreadable_copy_failure(const CopyTests* tests, std::int64_t row,
                                const RowVerdicts& verdicts);
