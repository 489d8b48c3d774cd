// The run's main sequence: the opening, the scans, the plan, the entry pass and the writing,
// completion. Each stage takes what it reads from the one before and returns what it made or
// its failure, which ends the sequence there; the run state holds everything the stages made,
// and lets it go when its owner does.

#include "run.h"

#include "entry_pass.h"
#include "finish.h"
#include "opening.h"
#include "plan.h"
#include "scanner.h"
#include "writer.h"

Failure run_repack(RunContext* run, const RunOptions& options, const char* const paths[3]) {
  const std::atomic<bool>& cancel = run->cancelled;
  RunNames names;
  for (int slot = k_input_a; slot < options.name_count && slot <= k_output; ++slot) {
    names.paths[slot] = set_run_path(run, slot, paths[slot]);
    if (names.paths[slot] == nullptr) {
      return Failure::fixed(FailureKind::OutOfMemory, "Out of memory (names)\n");
    }
  }
  const bool two_names = options.name_count == 2;
  if (two_names) {
    if (Failure failure = make_temporary_output(run, &names)) return failure;
  }
  if (Failure failure = check_output_differs(names)) return failure;
  if (Failure failure = confirm_overwrite(options, names, run->report)) return failure;
  if (cancel_requested(cancel)) return cancelled_failure();
  Result<OpenedFiles> opening = open_streams(run, names, two_names);
  if (!opening.ok()) return opening.take_failure();
  const OpenedFiles& opened = opening.value();
  const RunOutput& output = opened.output;

  // Of B's files, only those that only B has go out with their own metadata (/or).
  Result<ScannedInputs> scanning =
      scan_inputs(opened, &run->store, options.mode == MergeMode::Or, cancel);
  if (!scanning.ok()) return scanning.take_failure();
  const ScannedInputs& inputs = scanning.value();
  if (cancel_requested(cancel)) return cancelled_failure();
  if (Failure failure = plan_output(options, inputs, run->store, &run->plan)) return failure;
  const OutputPlan& plan = run->plan;
  hold_run(run->hooks, HoldPoint::BeforeCopying);
  if (cancel_requested(cancel)) return cancelled_failure();

  if (Failure failure = write_prefix(output, inputs.a)) return failure;
  Result<WrittenRows> rows = make_written_rows(plan, options.test);
  if (!rows.ok()) return rows.take_failure();
  run->rows = std::move(rows.value());
  Result<MergeCounters> counters =
      run_entry_pass(options, inputs, run->store, plan, &run->rows, output, run->report, cancel);
  if (!counters.ok()) return counters.take_failure();
  Result<CentralDirectory> directory =
      write_central_directory(output, inputs, run->store, plan, run->rows);
  if (!directory.ok()) return directory.take_failure();
  Result<std::int64_t> output_size =
      write_end_record(output, run->rows, directory.value(), inputs.a, run->store);
  if (!output_size.ok()) return output_size.take_failure();
  // The result must be complete and, when it is to replace A, on disk before anything is
  // decided about A.
  if (Failure failure = close_output(output, replaces_a(options, opened, output_size.value()))) {
    return failure;
  }
  // What was copied is what the inputs held only if neither changed while it was read.
  if (Failure failure = check_inputs_unchanged(opened)) return failure;
  run->counters = counters.value();
  run->output_size = output_size.value();
  run->saved = opened.inputs[k_input_a].stream->size - output_size.value();
  return finish_run(run, options, counters.value(), opened, output_size.value());
}
