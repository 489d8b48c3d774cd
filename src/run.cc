// The run's main sequence: command line, scans, matching and writing, completion.

#include "run.h"

#include "command_line.h"
#include "copy_verifier.h"
#include "finish.h"
#include "kiv.h"
#include "merge.h"
#include "process.h"
#include "scanner.h"
#include "writer.h"

int kiv_main(int argc, char** argv) {
  // Before anything is opened: a closed standard descriptor would be handed to the first file,
  // and everything printed would be written into it.
  if (!open_standard_descriptors()) return 1;
  install_signal_handlers();
  RunOptions options;
  const CommandLineRequest request = parse_command_line(argc, argv, &options);
  if (request == CommandLineRequest::Refused) return 1;
  if (request != CommandLineRequest::Run) return answer_request(request) ? 0 : 1;
  const int temporary_fd = options.name_count == 2 ? make_temporary_output() : -1;
  if (options.name_count == 2 && temporary_fd < 0) return 1;
  if (!check_output_differs() || !confirm_overwrite(options)) {
    discard_temporary_output(temporary_fd);
    return 1;
  }
  const OpenedInputs opened = open_streams(temporary_fd);

  // Of B's files, only those that only B has go out with their own metadata (/or).
  const ScannedInputs scanned = scan_inputs(opened, &g_run.store, options.mode == MergeMode::Or);
  const ScannedInput& a = scanned.a;
  const ScannedInput& b = scanned.b;
  OutputPlan* plan = allocate_output_plan(options, a, b);
  write_prefix(a);

  // The entry pass marks in B's index every group of B that an entry of A took; the /or pass
  // reads those marks to find B's entries that match nothing in A.
  MatchIndex* match = index_entries_of_b(b);
  // /t: the copies are tested ahead of the passes, which wait for each entry's verdict.
  if (options.test) start_copy_tests(options, a, b, match);
  MergeCounters counters = run_entry_pass(options, a, b, match, plan);
  run_or_pass(options, b, *match, plan, &counters);
  release_copy_verifier(&g_run.verifier);
  const CentralDirectory directory = write_central_directory(*plan);
  const std::int64_t output_size = write_end_record(*plan, directory, a);
  // The result must be complete and, when it is to replace A, on disk before anything is
  // decided about A.
  close_output(replaces_a(options, output_size));
  // What was copied is what the inputs held only if neither changed while it was read.
  check_inputs_unchanged(options, opened);
  finish_run(options, counters, opened, output_size);
}
