// The threads of a run beside the main one (threads.cc), and the signals that end a run, which
// only the main thread takes. Nothing here knows about a run's files.

#pragma once

#include <pthread.h>
#include <signal.h>

// SIGINT, SIGTERM, SIGHUP and SIGQUIT: a run that gets one removes the files it owns and ends
// with the signal's own status (signals.cc).
inline constexpr int k_run_ending_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// The set of k_run_ending_signals.
sigset_t run_ending_signal_set();

// Starts `run(argument)` in a thread of its own with the run-ending signals blocked there, so
// that they reach the main thread alone, the one that changes what the run owns. Whoever starts
// a thread joins it before what it reads goes. Returns false if it cannot be started.
bool start_thread(pthread_t* thread, void* (*run)(void*), void* argument);
