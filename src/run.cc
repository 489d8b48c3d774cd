// The run's main sequence: command line, scans, matching and writing, completion.

#include "kiv.h"

int kiv_main(int argc, char** argv) {
  // Before anything is opened: a closed standard descriptor would be handed to the first file,
  // and everything printed would be written into it.
  if (!open_standard_descriptors()) return 1;
  install_signal_handlers();
  RunOptions options;
  const CommandLineRequest request = parse_command_line(argc, argv, &options);
  if (request == CommandLineRequest::Refused) return 1;
  if (request != CommandLineRequest::Run) return answer_request(request) ? 0 : 1;
  if (options.name_count == 2 && !make_temporary_output()) return 1;
  if (!check_output_differs() || !confirm_overwrite(options)) {
    discard_temporary_output();
    return 1;
  }
  open_streams();

  // Of B's files, only those that only B has go out with their own metadata (/or).
  scan_archive(k_input_a, true);
  scan_archive(k_input_b, options.mode == MergeMode::Or);
  allocate_output_plan(options);
  write_prefix(g_run.prefix_a);

  // The entry pass marks in B's index every group of B that an entry of A took; the /or pass
  // reads those marks to find B's entries that match nothing in A.
  index_entries_of_b(&g_run.match);
  MergeCounters counters;
  run_entry_pass(options, &g_run.match, &counters);
  run_or_pass(options, g_run.match);
  const CentralDirectory directory = write_central_directory();
  write_end_record(directory);
  // The result must be complete and, when it is to replace A, on disk before anything is
  // decided about A.
  close_output(options.name_count == 2);
  // What was copied is what the inputs held only if neither changed while it was read.
  check_inputs_unchanged(options);
  finish_run(options, counters);
}
