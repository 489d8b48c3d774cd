// The process around a run: standard streams (standard_streams.cc), signals and the files the
// run owns (signals.cc).

#pragma once

#include <cstddef>

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed, so that no file the run
// opens becomes a standard stream. Returns false if that cannot be done.
bool open_standard_descriptors();

// Flushes standard output and checks that everything written to it got out. Returns false
// after printing "Cannot write standard output: ..." on standard error.
bool flush_standard_output();

// Ignores SIGPIPE and SIGXFSZ, so that a closed pipe or the file-size limit makes a write fail
// (and be reported) instead of killing the run. SIGINT, SIGTERM, SIGHUP and SIGQUIT then remove
// every file the run owns and end the process with the signal's own status; one of them that
// was ignored when kiv started (nohup, a background job) stays ignored.
void install_signal_handlers();

// Blocks and unblocks SIGINT, SIGTERM, SIGHUP and SIGQUIT in the calling thread, the main one.
// What the run owns changes only while they are blocked, together with the step on the files
// that changes it.
void block_signals();
void unblock_signals();

// The commit point of a run: the step that puts its result in place. begin_commit blocks the
// run-ending signals; one that is pending then cancels the run there, as any signal before
// would (it is let through, and the run ends of it with nothing put in place). Between the two
// calls the caller makes its result the one that stays (a rename); end_commit(slot, true) then
// stops owning the file of `slot` and, since the run has succeeded and nothing is left to
// undo, has the run-ending signals ignored from then on, those that arrived meanwhile
// included. end_commit(slot, false) only unblocks them again.
void begin_commit();
void end_commit(int slot, bool committed);

// Moments at which a test may hold a run: once the output is planned, before any entry is
// written; and at the commit point, with the signals blocked, before the result is put in
// place and once it is.
enum class HoldPoint { BeforeCopying, BeforeCommit, AfterCommit };

// Called at each HoldPoint. Null in kiv; a test's hold on a run at that moment.
extern void (*g_hold_hook)(HoldPoint point);

// Creates a fresh file, empty and for its owner alone, named `prefix` and six random letters
// and digits, in `directory` (a descriptor, or AT_FDCWD), and records it in g_run.owned[slot],
// with no moment at which the file exists unrecorded. `directory` must stay open while the
// file is owned. Returns its descriptor, or -1 with errno set.
// REQUIRES: strlen(prefix) + 6 < k_owned_name_size.
int make_owned_file(int slot, int directory, const char* prefix);

// Stops owning the file of `slot` without removing it: it is the result now, or kept for the
// user. Call with the signals blocked when it goes with a rename.
void disown_file(int slot);

// Removes the file of `slot` if this run still owns it, and stops owning it.
void remove_owned_file(int slot);
