// The run's main sequence: command line, scans, matching and writing, completion.

#include "kiv.h"

int kiv_main(int argc, char** argv) {
  RunOptions options;
  if (!parse_command_line(argc, argv, &options)) return 1;
  if (options.name_count == 2 && !make_temporary_output()) return 1;
  if (!check_output_differs() || !confirm_overwrite(options)) {
    discard_temporary_output();
    return 1;
  }
  open_streams();

  scan_archive(k_input_a);
  scan_archive(k_input_b);
  allocate_output_plan(options);

  MergeCounters counters;
  run_entry_pass(options, &counters);
  run_or_pass(options);
  write_central_directory();
  write_end_record();
  // The result must be complete and, when it is to replace A, on disk before anything is
  // decided about A.
  close_output(options.name_count == 2);
  finish_run(options, counters);
}
