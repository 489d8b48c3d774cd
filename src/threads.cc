// Threads beside the main one start with the run-ending signals blocked: a new thread takes the
// mask of the one that creates it, so the mask is set for the creation and put back after.

#include "threads.h"

sigset_t run_ending_signal_set() {
  sigset_t set;
  sigemptyset(&set);
  for (const int sig : k_run_ending_signals) sigaddset(&set, sig);
  return set;
}

bool start_thread(pthread_t* thread, void* (*run)(void*), void* argument) {
  const sigset_t set = run_ending_signal_set();
  sigset_t before;
  (void)pthread_sigmask(SIG_BLOCK, &set, &before);
  const bool started = pthread_create(thread, nullptr, run, argument) == 0;
  (void)pthread_sigmask(SIG_SETMASK, &before, nullptr);
  return started;
}
