// The calls that differ between systems, in whichever form this build took: the system's own
// or the POSIX fallback (a build with KIV_PORTABLE takes the fallback for each).

#include "platform.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/kiv_process.h"

namespace kiv_test {
namespace {

// Lengths around the most one getentropy call gives (256), each filled twice: every byte is
// written, to the last, and two fills differ.
TEST(Platform, RandomBytesFillTheWholeBufferAndLeaveErrno) {
  for (const std::size_t length : {1, 8, 32, 255, 256, 257, 1000, 4096}) {
    SCOPED_TRACE(length);
    std::vector<unsigned char> first(length + 8, 0), second(length + 8, 0);
    errno = EDOM;
    ASSERT_TRUE(fill_random_bytes(first.data(), length));
    EXPECT_EQ(errno, EDOM);
    ASSERT_TRUE(fill_random_bytes(second.data(), length));
    // Past the length nothing is written.
    EXPECT_EQ(std::vector<unsigned char>(first.begin() + static_cast<long>(length), first.end()),
              std::vector<unsigned char>(8, 0));
    if (length >= 8) {
      EXPECT_NE(first, second);
      // The last eight bytes are all zero once in 2^64 fills.
      const std::vector<unsigned char> tail(first.begin() + static_cast<long>(length) - 8,
                                            first.begin() + static_cast<long>(length));
      EXPECT_NE(tail, std::vector<unsigned char>(8, 0)) << "the end of the buffer was not filled";
    }
  }
}

TEST(Platform, UsableCoresFollowTheAffinityMaskWhereTheSystemKeepsOne) {
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  ASSERT_GT(online, 0);
  const int all = usable_cores();
  EXPECT_GE(all, 1);
  EXPECT_LE(all, online);
#if defined(__linux__)
  // A thread bound to one processor may use that one alone.
  int bound = 0;
  bool pinned = false;
  std::thread([&] {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return;
    int first = 0;
    while (!CPU_ISSET(first, &set)) ++first;
    CPU_ZERO(&set);
    CPU_SET(first, &set);
    pinned = sched_setaffinity(0, sizeof set, &set) == 0;
    bound = usable_cores();
  }).join();
  ASSERT_TRUE(pinned);
#if defined(KIV_HAVE_SCHED_GETAFFINITY)
  EXPECT_EQ(bound, 1);
#else
  EXPECT_EQ(bound, online) << "without the mask, the processors online";
#endif
#endif
}

// The modification time as set, to the nanosecond, and the status change time as the setting
// made it: neither is the access time or the other.
TEST(Platform, FileTimesAreTheModificationAndTheStatusChangeTimes) {
  ScratchDir dir;
  dir.write("file", "x");
  timespec before{};
  ASSERT_EQ(clock_gettime(CLOCK_REALTIME, &before), 0);
  const timespec times[2] = {{1000000000, 111111111}, {1200000000, 222222222}};
  ASSERT_EQ(utimensat(AT_FDCWD, dir.file("file").c_str(), times, 0), 0);
  struct stat st {};
  ASSERT_EQ(stat(dir.file("file").c_str(), &st), 0);
  EXPECT_EQ(modified_time(st).tv_sec, times[1].tv_sec);
  EXPECT_EQ(modified_time(st).tv_nsec, times[1].tv_nsec);
  // The file system's clock may lag the process's by a tick.
  EXPECT_GE(changed_time(st).tv_sec, before.tv_sec - 1);
  EXPECT_LE(changed_time(st).tv_sec, before.tv_sec + 60);
}

// Runs `probe` in a child process as a user who is not root (root may read any directory),
// and returns its exit status; 125 when no such user can be had.
int as_unprivileged_user(const std::function<int()>& probe) {
  const pid_t pid = fork();
  if (pid == 0) {
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(125);
    _exit(probe());
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 126;
}

TEST(Platform, DirectoriesOpenForTheAtCallsAndTakeWhatPermissionTheSystemSays) {
  ScratchDir dir;
  ASSERT_EQ(mkdir(dir.file("open").c_str(), 0755), 0);
  dir.write("open/file", "x");
  const int fd = open_directory_at(AT_FDCWD, dir.path().c_str());
  ASSERT_GE(fd, 0) << std::strerror(errno);
  const int inner = open_directory_at(fd, "open");
  ASSERT_GE(inner, 0) << std::strerror(errno);
  struct stat st {};
  EXPECT_EQ(fstatat(inner, "file", &st, 0), 0);
  EXPECT_EQ(fcntl(inner, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  errno = 0;
  EXPECT_EQ(open_directory_at(inner, "file"), -1);
  EXPECT_EQ(errno, ENOTDIR);
  (void)close(inner);
  (void)close(fd);

  // A directory its user may enter and write in but not list, and one on the way that may be
  // entered alone.
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  ASSERT_EQ(mkdir(dir.file("drop").c_str(), 0700), 0);
  ASSERT_EQ(mkdir(dir.file("pass").c_str(), 0700), 0);
  ASSERT_EQ(mkdir(dir.file("pass/inside").c_str(), 0700), 0);
  if (geteuid() == 0) {
    for (const char* name : {"drop", "pass", "pass/inside"}) {
      ASSERT_EQ(chown(dir.file(name).c_str(), 65534, 65534), 0);
    }
  }
  ASSERT_EQ(chmod(dir.file("drop").c_str(), 0300), 0);
  ASSERT_EQ(chmod(dir.file("pass").c_str(), 0100), 0);
  const std::string drop = dir.file("drop"), inside = dir.file("pass/inside");
  const int unlisted = as_unprivileged_user([&] {
    const int got = open_directory_at(AT_FDCWD, drop.c_str());
    return got >= 0 ? 0 : errno == EACCES ? 1 : 2;
  });
  const int passed = as_unprivileged_user(
      [&] { return open_directory_at(AT_FDCWD, inside.c_str()) >= 0 ? 0 : 1; });
  if (unlisted == 125) GTEST_SKIP() << "no unprivileged user to run as";
  EXPECT_EQ(unlisted, k_directories_open_for_search ? 0 : 1);
  EXPECT_EQ(passed, 0);
}

}  // namespace
}  // namespace kiv_test
