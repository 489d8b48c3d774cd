// The program around a run: the standard streams and the terminal (standard_streams.cc), and
// the signals whose handler removes the files a run owns (signals.cc). The run itself knows
// nothing of these: it reaches them through the hooks and the report the program gives it.

#pragma once

#include "report.h"
#include "run_state.h"

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed, so that no file the run
// opens becomes a standard stream. Returns false if that cannot be done.
bool open_standard_descriptors();

// Flushes standard output and checks that everything written to it got out. Returns false
// after printing "Cannot write standard output: ..." on standard error.
bool flush_standard_output();

// The report of a run in a terminal: the table and the summary on standard output, notes on
// standard error, the flush of standard output (flush_standard_output), and the overwrite
// question, asked on standard output and answered with the first character of a line of
// standard input.
RunReport terminal_report();

// Ignores SIGPIPE and SIGXFSZ, so that a closed pipe or the file-size limit makes a write fail
// (and be reported) instead of killing the run. SIGINT, SIGTERM, SIGHUP and SIGQUIT then remove
// every file the watched run owns (watch_owned_files) and end the process with the signal's
// own status; one of them that was ignored when kiv started (nohup, a background job) stays
// ignored.
void install_signal_handlers();

// The program's hooks for a run (ProcessHooks): the handled signals blocked while the run
// changes the files it owns, the commit point, and the test's hold (g_hold_hook).
ProcessHooks program_hooks();

// Makes the handler remove the files `files` owns (nullptr: none).
void watch_owned_files(const OwnedFiles* files);

// Blocks the handled signals for the rest of the process: a run that has ended, whichever way,
// ends with its own status, and a signal that arrives meanwhile finds it decided.
void block_signals_to_the_end();

// Called at each HoldPoint of a run. Null in kiv; a test's hold on a run at that moment.
extern void (*g_hold_hook)(HoldPoint point);
