// The terminal around a run: the three standard streams as kiv finds them and leaves them, the
// run's report on them (report_to_terminal), and how malloc is set up before a run. A
// descriptor among 0, 1 and 2 that was closed when kiv started would be handed to the first
// file the run opens, and what is printed for the user would then land in that file, an
// output archive among them; so each closed one is opened on /dev/null first. What kiv prints
// on standard output counts as part of the run: if it cannot be written, the run fails.

#include <fcntl.h>
#include <unistd.h>
#if defined(KIV_HAVE_M_ARENA_MAX)
#include <malloc.h>
#include <sys/resource.h>
#endif

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "process.h"

bool open_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lower descriptors are open by now, so open gives exactly this one.
    const int opened = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (opened != fd) {
      if (opened >= 0) (void)close(opened);
      return false;
    }
  }
  return true;
}

bool flush_standard_output() {
  errno = 0;
  const bool flushed = std::fflush(stdout) == 0;
  if (flushed && !std::ferror(stdout)) return true;
  // An earlier write failed but the last flush had nothing left to write: errno is not its.
  const int error = !flushed && errno != 0 ? errno : EIO;
  std::fprintf(stderr, "Cannot write standard output: %s\n", std::strerror(error));
  return false;
}

namespace {

void print_to(std::FILE* stream, const char* text, std::size_t length) {
  (void)std::fwrite(text, 1, length, stream);
}

void print_to_stdout(void* /*context*/, const char* text, std::size_t length) {
  print_to(stdout, text, length);
}

void note_to_stderr(void* /*context*/, const char* text, std::size_t length) {
  print_to(stderr, text, length);
}

int flush_stdout(void* /*context*/) { return flush_standard_output() ? 0 : 1; }

int ask_before_overwriting(void* /*context*/, const char* path) {
  std::printf("Overwrite %s? (y/n) ", path);
  std::fflush(stdout);
  int answer = std::getchar();
  // Only the first character counts; the rest of its line is read and dropped, up to the
  // end of input at the latest. The first character itself is never taken for the newline.
  if (answer != EOF) {
    int c;
    do {
      c = std::getchar();
    } while (c != '\n' && c != EOF);
  }
  return answer == 'y' || answer == 'Y' ? 1 : 0;
}

}  // namespace

void report_to_terminal(kiv_run* run) {
  kiv_run_set_report(run, print_to_stdout, note_to_stderr, flush_stdout, nullptr);
  kiv_run_set_confirm(run, ask_before_overwriting, nullptr);
}

void keep_malloc_to_one_arena_under_address_limit() {
#if defined(KIV_HAVE_M_ARENA_MAX)
  rlimit limit{};
  if (getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    (void)mallopt(M_ARENA_MAX, 1);
  }
#endif
}
