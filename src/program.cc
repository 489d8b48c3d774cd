// The program around a run: the standard descriptors, the signal handlers, the command line,
// then the run itself (run.cc) with the terminal as its report, and its failure's message on
// standard error. Exit status 0 for a finished run and 1 for every failure; a signal ends the
// process with its own.

#include "program.h"

#include <cstdio>
#include <memory>
#include <new>

#include "command_line.h"
#include "platform.h"
#include "process.h"
#include "run.h"

int kiv_main(int argc, char** argv) {
  // Before anything is opened: a closed standard descriptor would be handed to the first file,
  // and everything printed would be written into it.
  if (!open_standard_descriptors()) return 1;
  keep_malloc_to_one_arena_under_address_limit();
  install_signal_handlers();
  RunOptions options;
  ArchiveNames names;
  const CommandLineRequest request = parse_command_line(argc, argv, &options, &names);
  if (request == CommandLineRequest::Refused) return 1;
  if (request != CommandLineRequest::Run) return answer_request(request) ? 0 : 1;

  std::unique_ptr<RunContext> run(new (std::nothrow)
                                      RunContext(program_hooks(), terminal_report()));
  if (run == nullptr) {
    std::fputs("Out of memory (run state)\n", stderr);
    return 1;
  }
  watch_owned_files(&run->owned);
  const Failure failure = run_repack(run.get(), options, names.paths);
  std::fputs(failure.message(), stderr);
  // What the run owns goes now, and whatever signal comes, the run ends with its status.
  block_signals_to_the_end();
  run.reset();
  watch_owned_files(nullptr);
  return failure ? 1 : 0;
}
