// The program around a run: the standard descriptors, the signal handlers, the command line,
// then the run itself through the library (kiv.h), with the terminal as its report, and its
// failure's message on standard error. Exit status 0 for a finished run and 1 for every
// failure; a signal ends the process with its own.

#include "program.h"

#include <kiv.h>

#include <cstdio>

#include "command_line.h"
#include "process.h"

int kiv_main(int argc, char** argv) {
  // Before anything is opened: a closed standard descriptor would be handed to the first file,
  // and everything printed would be written into it.
  if (!open_standard_descriptors()) return 1;
  keep_malloc_to_one_arena_under_address_limit();
  install_signal_handlers();
  ProgramOptions options;
  ArchiveNames names;
  const CommandLineRequest request = parse_command_line(argc, argv, &options, &names);
  if (request == CommandLineRequest::Refused) return 1;
  if (request != CommandLineRequest::Run) return answer_request(request) ? 0 : 1;

  kiv_run* run = kiv_run_new();
  if (run == nullptr) {
    std::fputs("Out of memory (run state)\n", stderr);
    return 1;
  }
  kiv_run_set_mode(run, options.mode);
  kiv_run_set_quiet(run, options.quiet ? 1 : 0);
  kiv_run_set_test(run, options.test ? 1 : 0);
  (void)kiv_run_set_modify_window(run, options.modify_window);  // the command line checked it
  kiv_run_set_overwrite(run, options.assume_yes ? KIV_OVERWRITE_ALWAYS : KIV_OVERWRITE_ASK);
  report_to_terminal(run);
  hook_signals_to(run);
  watch_run(run);
  const kiv_status status = kiv_run_repack(run, names.paths[0], names.paths[1],
                                           options.name_count == 3 ? names.paths[2] : nullptr);
  std::fputs(kiv_run_message(run), stderr);
  // Whatever signal comes now, the run ends with its status: the run has let go of its files.
  block_signals_to_the_end();
  watch_run(nullptr);
  kiv_run_free(run);
  return status == KIV_OK ? 0 : 1;
}
