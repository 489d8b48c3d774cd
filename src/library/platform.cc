// The calls that differ between POSIX systems (platform.h). Each #if takes the system's own
// call where cmake/platform.cmake found it; its #else is POSIX.1-2008 alone.

#include "platform.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/types.h>
#include <unistd.h>

#if defined(KIV_HAVE_SYS_RANDOM_H)
#include <sys/random.h>
#endif

#include <cerrno>
#include <climits>

namespace {

// Reads `length` bytes of /dev/urandom into `into`. Returns how many it read.
std::size_t read_urandom(unsigned char* into, std::size_t length) {
  const int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  std::size_t got = 0;
  while (got < length) {
    const ssize_t n = read(fd, into + got, length - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  (void)close(fd);  // opened for reading only
  return got;
}

}  // namespace

bool fill_random_bytes(void* into, std::size_t length) {
  const int saved = errno;
  auto* bytes = static_cast<unsigned char*>(into);
  std::size_t got = 0;
  // Each source fills what the one before it left: a call may be missing from the kernel or
  // refused by a filter although the C library has it.
  [[maybe_unused]] bool pool_unready = false;  // getentropy would wait for it
#if defined(KIV_HAVE_GETRANDOM)
  // Without waiting: early in a boot the pool may not be ready, and then /dev/urandom serves.
  while (got < length) {
    const ssize_t n = getrandom(bytes + got, length - got, GRND_NONBLOCK);
    if (n < 0 && errno == EINTR) continue;
    pool_unready = n < 0 && errno == EAGAIN;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
#endif
#if defined(KIV_HAVE_GETENTROPY)
  constexpr std::size_t k_entropy_most = 256;  // what one call may ask for
  while (got < length && !pool_unready) {
    const std::size_t chunk = length - got < k_entropy_most ? length - got : k_entropy_most;
    if (getentropy(bytes + got, chunk) != 0) break;
    got += chunk;
  }
#endif
  if (got < length) got += read_urandom(bytes + got, length - got);
  errno = saved;
  return got == length;
}

int usable_cores() {
#if defined(KIV_HAVE_SCHED_GETAFFINITY)
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return CPU_COUNT(&set);
    // A mask too small for the machine's processors: those online, as without one.
#endif
#if defined(_SC_NPROCESSORS_ONLN)
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  if (online > 0) return online < INT_MAX ? static_cast<int>(online) : INT_MAX;
#endif
  return 1;
}

int open_directory_at(int from, const char* path) {
#if defined(KIV_HAVE_O_PATH)
  return openat(from, path, O_PATH | O_DIRECTORY | O_CLOEXEC);
#elif defined(KIV_HAVE_O_SEARCH)
  return openat(from, path, O_SEARCH | O_DIRECTORY | O_CLOEXEC);
#else
  // Read permission as well as search permission: a directory a user may enter and write in
  // but not list cannot be opened this way.
  return openat(from, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
#endif
}

void start_writeback(int fd, std::int64_t offset, std::int64_t length) {
#if defined(KIV_HAVE_SYNC_FILE_RANGE)
  (void)sync_file_range(fd, offset, length, SYNC_FILE_RANGE_WRITE);  // a hint; nothing is lost
#else
  (void)fd;
  (void)offset;
  (void)length;
#endif
}

void hint_will_need(int fd, std::int64_t offset, std::int64_t length) {
#if defined(KIV_HAVE_POSIX_FADVISE)
  (void)posix_fadvise(fd, offset, length, POSIX_FADV_WILLNEED);  // a hint; nothing is lost
#else
  (void)fd;
  (void)offset;
  (void)length;
#endif
}
