// Signals and the files a run owns. A run that is interrupted, hung up on, terminated or told
// to quit removes every file it made and still owns (the temporary output, the output's own
// file beside its final path, the copy of the result beside A) and then dies of that same
// signal, so that whoever sent it sees the status it expects. A and a result that has taken
// its place are never among those files: a file stops being owned in the same step, with the
// signals blocked, that makes it the result.
//
// The handler only has the watched run remove its files (kiv_run_remove_files, which calls
// unlinkat alone) and re-raises the signal, all of which is safe in a signal handler. The
// library's threads run with the signals blocked, so the handler runs on the main thread
// alone; and everything that changes the run's files runs there with the signals blocked (the
// hooks' block and unblock), so the handler never sees a half-written path or a file that
// exists but is not recorded.

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <csignal>

#include "process.h"

namespace {

// SIGINT, SIGTERM, SIGHUP and SIGQUIT: a run that gets one removes the files it owns and ends
// with the signal's own status.
constexpr int k_run_ending_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

std::atomic<const kiv_run*> g_watched{nullptr};
int g_block_depth = 0;  // nested blocks, on the main thread

sigset_t handled_set() {
  sigset_t set;
  sigemptyset(&set);
  for (const int sig : k_run_ending_signals) sigaddset(&set, sig);
  return set;
}

[[noreturn]] void remove_owned_files_and_die(int sig) {
  if (const kiv_run* run = g_watched.load(); run != nullptr) kiv_run_remove_files(run);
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

void block_for_run(void* /*context*/) {
  if (g_block_depth++ == 0) block_now();
}

void unblock_for_run(void* /*context*/) {
  if (--g_block_depth == 0) unblock_now();
}

void hold_at(void* /*context*/, kiv_point point) {
  if (g_hold_hook != nullptr) g_hold_hook(point);
}

// The commit point: a signal that is pending when it begins cancels the run there, as any
// signal before would (it is let through, and the run ends of it with nothing put in place).
void begin_commit_point(void* context) {
  block_for_run(context);
  hold_at(context, KIV_POINT_BEFORE_COMMIT);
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
void end_commit_point(void* context, int committed) {
  if (committed != 0) {
    hold_at(context, KIV_POINT_AFTER_COMMIT);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    for (const int sig : k_run_ending_signals) (void)sigaction(sig, &ignore, nullptr);
  }
  unblock_for_run(context);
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

void (*g_hold_hook)(kiv_point point) = nullptr;

void hook_signals_to(kiv_run* run) {
  kiv_process_hooks hooks{};
  hooks.block = block_for_run;
  hooks.unblock = unblock_for_run;
  hooks.begin_commit = begin_commit_point;
  hooks.end_commit = end_commit_point;
  hooks.at = hold_at;
  kiv_run_set_process_hooks(run, &hooks);
}

void watch_run(const kiv_run* run) {
  block_for_run(nullptr);
  g_watched.store(run);
  unblock_for_run(nullptr);
}

void block_signals_to_the_end() {
  ++g_block_depth;
  block_now();
}
