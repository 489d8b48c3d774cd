// Signals and the files a run owns. A run that is interrupted, hung up on, terminated or told
// to quit removes every file it made and still owns (the temporary output, the output's own
// file beside its final path, the copy of the result beside A) and then dies of that same
// signal, so that whoever sent it sees the status it expects. A and a result that has taken
// its place are never among those files: a file stops being owned in the same step, with the
// signals blocked, that makes it the result.
//
// The handler only reads the watched run's owned files, calls unlinkat, and re-raises the
// signal, all of which is safe in a signal handler. Every thread but the main one runs with the
// signals blocked (ThreadGroup), so the handler runs on the main thread alone; and everything
// that changes the owned files runs there with the signals blocked (the hooks' block and
// unblock), so the handler never sees a half-written path or a file that exists but is not
// recorded.

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <csignal>

#include "process.h"
#include "threads.h"

namespace {

std::atomic<const OwnedFiles*> g_watched{nullptr};
int g_block_depth = 0;  // nested blocks, on the main thread

sigset_t handled_set() { return run_ending_signal_set(); }

[[noreturn]] void remove_owned_files_and_die(int sig) {
  if (const OwnedFiles* files = g_watched.load(); files != nullptr) files->remove_all_now();
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  (void)sigaction(sig, &default_action, nullptr);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, sig);
  (void)pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  (void)raise(sig);
  _exit(128 + sig);  // only if the signal's default action did not end the process
}

void block_now() {
  const sigset_t set = handled_set();
  (void)pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void unblock_now() {
  const sigset_t set = handled_set();
  (void)pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

void block(void* /*context*/) {
  if (g_block_depth++ == 0) block_now();
}

void unblock(void* /*context*/) {
  if (--g_block_depth == 0) unblock_now();
}

void hold(void* /*context*/, HoldPoint point) {
  if (g_hold_hook != nullptr) g_hold_hook(point);
}

// The commit point: a signal that is pending when it begins cancels the run there, as any
// signal before would (it is let through, and the run ends of it with nothing put in place).
void begin_commit(void* context) {
  block(context);
  hold(context, HoldPoint::BeforeCommit);
  sigset_t pending;
  if (sigpending(&pending) != 0) return;
  for (const int sig : k_run_ending_signals) {
    if (sigismember(&pending, sig) == 1) {
      // Its handler removes what the run owns and ends it.
      unblock_now();
      block_now();  // only if the signal no longer ends the process
      return;
    }
  }
}

// Once the result is in place the run has succeeded and nothing is left to undo: the signals
// are ignored from then on, those that arrived meanwhile included.
void end_commit(void* context, bool committed) {
  if (committed) {
    hold(context, HoldPoint::AfterCommit);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    for (const int sig : k_run_ending_signals) (void)sigaction(sig, &ignore, nullptr);
  }
  unblock(context);
}

}  // namespace

void install_signal_handlers() {
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);
  struct sigaction action {};
  action.sa_handler = remove_owned_files_and_die;
  // No other handled signal interrupts the handler; it ends the process anyway.
  action.sa_mask = handled_set();
  for (const int sig : k_run_ending_signals) {
    struct sigaction inherited {};
    if (sigaction(sig, nullptr, &inherited) != 0) continue;
    // Whoever started kiv asked for this signal not to end it (nohup, a background job).
    if (inherited.sa_handler == SIG_IGN) continue;
    (void)sigaction(sig, &action, nullptr);
  }
}

void (*g_hold_hook)(HoldPoint point) = nullptr;

ProcessHooks program_hooks() {
  ProcessHooks hooks;
  hooks.block = block;
  hooks.unblock = unblock;
  hooks.begin_commit = begin_commit;
  hooks.end_commit = end_commit;
  hooks.hold = hold;
  return hooks;
}

void watch_owned_files(const OwnedFiles* files) {
  block(nullptr);
  g_watched.store(files);
  unblock(nullptr);
}

void block_signals_to_the_end() {
  ++g_block_depth;
  block_now();
}
