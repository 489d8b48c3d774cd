// The run's main sequence: command line, scans, the plan, the entry pass and the writing,
// completion. Each stage takes what it reads from the one before; the blocks that the clean-up
// releases are handed to the stages from the run state here.

#include "run.h"

#include "command_line.h"
#include "finish.h"
#include "kiv.h"
#include "merge.h"
#include "plan.h"
#include "process.h"
#include "scanner.h"
#include "writer.h"

int kiv_main(int argc, char** argv) {
  // Before anything is opened: a closed standard descriptor would be handed to the first file,
  // and everything printed would be written into it.
  if (!open_standard_descriptors()) return 1;
  install_signal_handlers();
  RunOptions options;
  RunNames names;
  const CommandLineRequest request = parse_command_line(argc, argv, &options, &names);
  if (request == CommandLineRequest::Refused) return 1;
  if (request != CommandLineRequest::Run) return answer_request(request) ? 0 : 1;
  const int temporary_fd = options.name_count == 2 ? make_temporary_output(&names) : -1;
  if (options.name_count == 2 && temporary_fd < 0) return 1;
  if (!check_output_differs(names) || !confirm_overwrite(options, names)) {
    discard_temporary_output(temporary_fd);
    return 1;
  }
  const OpenedFiles opened = open_streams(names, temporary_fd);
  const RunOutput& output = opened.output;

  // Of B's files, only those that only B has go out with their own metadata (/or).
  const ScannedInputs inputs = scan_inputs(opened, &g_run.store, options.mode == MergeMode::Or);
  OutputPlan* plan = plan_output(options, inputs, g_run.store, &g_run.match, &g_run.plan);
  if (g_hold_hook != nullptr) g_hold_hook(HoldPoint::BeforeCopying);

  write_prefix(output, inputs.a);
  const MergeCounters counters = run_entry_pass(options, inputs, g_run.store, plan, output);
  const CentralDirectory directory = write_central_directory(output, inputs, g_run.store, *plan);
  const std::int64_t output_size =
      write_end_record(output, *plan, directory, inputs.a, g_run.store);
  // The result must be complete and, when it is to replace A, on disk before anything is
  // decided about A.
  close_output(output, replaces_a(options, opened, output_size));
  // What was copied is what the inputs held only if neither changed while it was read.
  check_inputs_unchanged(options, opened);
  finish_run(options, counters, opened, output_size);
}
