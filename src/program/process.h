// The program around a run: the standard streams and the terminal (terminal.cc), and the
// signals whose handler removes the files a run owns (signals.cc). The run itself knows nothing
// of these: it reaches them through the report and the hooks the program gives it.

#pragma once

#include <kiv.h>

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed, so that no file the run
// opens becomes a standard stream. Returns false if that cannot be done.
bool open_standard_descriptors();

// Flushes standard output and checks that everything written to it got out. Returns false
// after printing "Cannot write standard output: ..." on standard error.
bool flush_standard_output();

// Makes `run` report to the terminal: the table and the summary on standard output, notes on
// standard error, the flush of standard output (flush_standard_output), and the overwrite
// question, asked on standard output and answered with the first character of a line of
// standard input.
void report_to_terminal(kiv_run* run);

// Under a limit on the address space, has malloc keep to one arena for every thread: each
// thread's arena of its own would reserve tens of mebibytes of address space the first time
// the thread allocates, and which threads get one would depend on their timing, and with it
// whether a decoder of /t finds room. Without the limit, or where malloc has no such setting,
// it does nothing. Before any thread starts.
void keep_malloc_to_one_arena_under_address_limit();

// Ignores SIGPIPE and SIGXFSZ, so that a closed pipe or the file-size limit makes a write fail
// (and be reported) instead of killing the run. SIGINT, SIGTERM, SIGHUP and SIGQUIT then remove
// every file the watched run owns (watch_run) and end the process with the signal's own
// status; one of them that was ignored when kiv started (nohup, a background job) stays
// ignored.
void install_signal_handlers();

// Gives `run` the program's hooks: the handled signals blocked while the run changes the
// files it owns, the commit point, and the test's hold (g_hold_hook).
void hook_signals_to(kiv_run* run);

// Makes the handler remove the files `run` owns (nullptr: none).
void watch_run(const kiv_run* run);

// Blocks the handled signals for the rest of the process: a run that has ended, whichever way,
// ends with its own status, and a signal that arrives meanwhile finds it decided.
void block_signals_to_the_end();

// Called at each moment of a run (kiv_point). Null in kiv; a test's hold on a run then.
extern void (*g_hold_hook)(kiv_point point);
