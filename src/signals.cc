// Signals and the files a run owns. A run that is interrupted, hung up on, terminated or told
// to quit removes every file it made and still owns (the temporary output, the output's own
// file beside its final path, the copy of the result beside A) and then dies of that same
// signal, so that whoever sent it sees the status it expects. A and a result that has taken
// its place are never among those files: a file stops being owned in the same step, with the
// signals blocked, that makes it the result.
//
// The handler only reads g_run.owned, calls unlink, and re-raises the signal, all of which is
// safe in a signal handler. Everything that changes g_run.owned runs with the signals blocked,
// so the handler never sees a half-written path or a file that exists but is not recorded.

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "kiv.h"

namespace {

constexpr int k_handled_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

sigset_t handled_set() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : k_handled_signals) sigaddset(&set, sig);
  return set;
}

extern "C" void remove_owned_files_and_die(int sig) {
  for (const OwnedFile& file : g_run.owned) {
    if (file.owned != 0) (void)unlink(file.path);  // nothing more can be done if it fails
  }
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  (void)sigaction(sig, &default_action, nullptr);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, sig);
  (void)sigprocmask(SIG_UNBLOCK, &only, nullptr);
  (void)raise(sig);
  _exit(128 + sig);  // only if the signal's default action did not end the process
}

}  // namespace

void install_signal_handlers() {
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);
  struct sigaction action {};
  action.sa_handler = remove_owned_files_and_die;
  // No other handled signal interrupts the handler; it ends the process anyway.
  action.sa_mask = handled_set();
  for (int sig : k_handled_signals) {
    struct sigaction inherited {};
    if (sigaction(sig, nullptr, &inherited) != 0) continue;
    // Whoever started kiv asked for this signal not to end it (nohup, a background job).
    if (inherited.sa_handler == SIG_IGN) continue;
    (void)sigaction(sig, &action, nullptr);
  }
}

void block_signals() {
  const sigset_t set = handled_set();
  (void)sigprocmask(SIG_BLOCK, &set, nullptr);
}

void unblock_signals() {
  const sigset_t set = handled_set();
  (void)sigprocmask(SIG_UNBLOCK, &set, nullptr);
}

int make_owned_file(int slot, char* path) {
  OwnedFile& file = g_run.owned[slot];
  // mkstemp writes candidate names into its template before one is free: recording the name
  // only once the file is made keeps a handler from removing someone else's file.
  block_signals();
  const int fd = mkstemp(path);
  const int saved = errno;
  if (fd >= 0) {
    std::memcpy(file.path, path, k_path_size);
    file.owned = 1;
  }
  unblock_signals();
  errno = saved;
  return fd;
}

void disown_file(int slot) { g_run.owned[slot].owned = 0; }

void remove_owned_file(int slot) {
  OwnedFile& file = g_run.owned[slot];
  block_signals();
  if (file.owned != 0) {
    (void)unlink(file.path);  // a file left behind holds nothing anyone depends on
    file.owned = 0;
  }
  unblock_signals();
}
