// Signals and the files a run owns. A run that is interrupted, hung up on, terminated or told
// to quit removes every file it made and still owns (the temporary output, the output's own
// file beside its final path, the copy of the result beside A) and then dies of that same
// signal, so that whoever sent it sees the status it expects. A and a result that has taken
// its place are never among those files: a file stops being owned in the same step, with the
// signals blocked, that makes it the result.
//
// The handler only reads g_run.owned, calls unlinkat, and re-raises the signal, all of which is
// safe in a signal handler. Every thread but the main one runs with the signals blocked
// (start_thread), so the handler runs on the main thread alone; and everything that changes
// g_run.owned runs there with the signals blocked, so the handler never sees a half-written
// path or a file that exists but is not recorded.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "kiv.h"
#include "platform.h"
#include "process.h"
#include "threads.h"

namespace {

sigset_t handled_set() { return run_ending_signal_set(); }

[[noreturn]] void remove_owned_files_and_die(int sig) {
  for (const OwnedFile& file : g_run.owned) {
    // Nothing more can be done if it fails.
    if (file.owned != 0) (void)unlinkat(file.directory, file.name, 0);
  }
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

void block_signals() {
  const sigset_t set = handled_set();
  (void)pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void unblock_signals() {
  const sigset_t set = handled_set();
  (void)pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

void begin_commit() {
  block_signals();
  if (g_hold_hook != nullptr) g_hold_hook(HoldPoint::BeforeCommit);
  sigset_t pending;
  if (sigpending(&pending) != 0) return;
  for (const int sig : k_run_ending_signals) {
    if (sigismember(&pending, sig) == 1) {
      // Its handler removes what the run owns and ends it.
      unblock_signals();
      block_signals();  // only if the signal no longer ends the process
      return;
    }
  }
}

void end_commit(int slot, bool committed) {
  if (committed) {
    disown_file(slot);
    if (g_hold_hook != nullptr) g_hold_hook(HoldPoint::AfterCommit);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    for (const int sig : k_run_ending_signals) (void)sigaction(sig, &ignore, nullptr);
  }
  unblock_signals();
}

namespace {

constexpr char k_name_letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr int k_name_tries = 1000;

// Six letters or digits for a fresh name. They need not be secret, since creating the file
// refuses any name that exists, only unlikely to repeat.
void fill_random_letters(char* into) {
  static std::uint64_t state = 0;
  std::uint64_t bits = 0;
  if (!fill_random_bytes(&bits, sizeof bits)) {
    timespec now{};
    (void)clock_gettime(CLOCK_REALTIME, &now);
    bits = static_cast<std::uint64_t>(now.tv_nsec) ^ static_cast<std::uint64_t>(getpid()) << 32;
  }
  state = (state + bits + 0x9e3779b97f4a7c15ULL) * 0xbf58476d1ce4e5b9ULL;
  std::uint64_t value = state ^ (state >> 31);
  for (int i = 0; i < 6; ++i) {
    into[i] = k_name_letters[value % (sizeof k_name_letters - 1)];
    value /= sizeof k_name_letters - 1;
  }
}

}  // namespace

int make_owned_file(int slot, int directory, const char* prefix) {
  OwnedFile& file = g_run.owned[slot];
  const std::size_t length = std::strlen(prefix);
  if (length + 6 >= k_owned_name_size) {
    errno = ENAMETOOLONG;
    return -1;
  }
  // The name is written while the file is not owned, so a handler never removes a file of
  // that name that someone else made; it is recorded as owned in the step that creates it.
  block_signals();
  file.owned = 0;
  file.directory = directory;
  std::memcpy(file.name, prefix, length);
  file.name[length + 6] = '\0';
  int fd = -1;
  for (int attempt = 0; attempt < k_name_tries && fd < 0; ++attempt) {
    fill_random_letters(file.name + length);
    fd = openat(directory, file.name, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) break;
  }
  const int saved = errno;
  if (fd >= 0) file.owned = 1;
  unblock_signals();
  errno = saved;
  return fd;
}

void disown_file(int slot) { g_run.owned[slot].owned = 0; }

void remove_owned_file(int slot) {
  OwnedFile& file = g_run.owned[slot];
  block_signals();
  if (file.owned != 0) {
    (void)unlinkat(file.directory, file.name, 0);  // a file left behind holds nothing of worth
    file.owned = 0;
  }
  unblock_signals();
}
