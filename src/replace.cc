// Where a finished output goes. Both forms end in one rename within a directory, so that at
// every moment the final path holds either the file that was there or the whole new one, and
// two runs writing to the same path cannot mix their bytes: the three-name output is written
// to a fresh file beside its final path, and the two-name result, written in /tmp, replaces
// the file A's path leads to (through a copy beside it when /tmp is another file system). A
// symbolic link at either path stays a link; the file it leads to is what gets replaced.
//
// A replaced file's mode is kept, and so are its owner and group as far as the system lets
// this process give them; a refusal there is no failure.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "kiv.h"

namespace {

constexpr int k_max_links = 40;

// The directory part of `path` ("./" when it has none), with a trailing slash.
std::string directory_of(const char* path) {
  const char* slash = std::strrchr(path, '/');
  if (slash == nullptr) return "./";
  return std::string(path, static_cast<std::size_t>(slash - path) + 1);
}

// A template for mkstemp beside `path`, in `out` (k_path_size bytes). False if too long.
bool template_beside(const char* path, char* out) {
  const std::string name =
      directory_of(path) + "kiv_" + std::to_string(static_cast<long>(getpid())) + "_XXXXXX";
  if (name.size() >= static_cast<std::size_t>(k_path_size)) {
    errno = ENAMETOOLONG;
    return false;
  }
  std::memcpy(out, name.c_str(), name.size() + 1);
  return true;
}

// Gives the file open at `fd` (or, with fd -1, at `path`) the owner and group of `like`, or
// its group alone when only that is allowed. Failures are left alone: a process may only give
// away files when it is privileged, and only to groups it belongs to.
void keep_owner(int fd, const char* path, const struct stat& like) {
  auto change = [&](uid_t uid, gid_t gid) {
    return fd >= 0 ? fchown(fd, uid, gid) == 0 : chown(path, uid, gid) == 0;
  };
  if (!change(like.st_uid, like.st_gid)) (void)change(static_cast<uid_t>(-1), like.st_gid);
}

// Makes the directory entry of a rename durable. A failure here leaves the rename done but
// perhaps not yet on disk, which the system will see to; it is not reported.
void sync_directory_of(const char* path) {
  int fd = open(directory_of(path).c_str(), O_RDONLY | O_DIRECTORY);
  if (fd < 0) return;
  (void)fsync(fd);
  (void)close(fd);
}

// Follows the symbolic links that `path` names, one after another, into `out` (k_path_size
// bytes): the path of the file the last link leads to, a relative link taken from its own
// directory. A path that is no link is copied as it is. Returns false, with errno set, after
// 40 links or when the path grows too long.
bool follow_links(const char* path, char* out) {
  const std::size_t length = std::strlen(path);
  if (length >= static_cast<std::size_t>(k_path_size)) {
    errno = ENAMETOOLONG;
    return false;
  }
  std::memcpy(out, path, length + 1);
  for (int hop = 0; hop < k_max_links; ++hop) {
    struct stat st;
    if (lstat(out, &st) != 0 || !S_ISLNK(st.st_mode)) return true;
    char target[k_path_size];
    const ssize_t got = readlink(out, target, sizeof target);
    if (got < 0) return true;  // gone meanwhile: what stands there now is found later
    if (got >= static_cast<ssize_t>(sizeof target)) {
      errno = ENAMETOOLONG;
      return false;
    }
    target[got] = '\0';
    const std::string next = target[0] == '/' ? std::string(target) : directory_of(out) + target;
    if (next.size() >= static_cast<std::size_t>(k_path_size)) {
      errno = ENAMETOOLONG;
      return false;
    }
    std::memcpy(out, next.c_str(), next.size() + 1);
  }
  errno = ELOOP;
  return false;
}

// Whether `path` still leads to the file A was when it was opened.
bool a_is_unchanged(const char* path) {
  struct stat now;
  if (stat(path, &now) != 0) return false;
  const FileIdentity& then = g_run.a_identity;
  return static_cast<std::uint64_t>(now.st_dev) == then.device &&
         static_cast<std::uint64_t>(now.st_ino) == then.inode && now.st_size == then.size &&
         now.st_mtim.tv_sec == then.modified_seconds &&
         now.st_mtim.tv_nsec == then.modified_nanoseconds;
}

// Another kiv run replacing the same A holds a lock on it between its check and its rename,
// so that the two cannot both find A unchanged and one lose its result. The wait is bounded:
// a lock held for longer is not a kiv run's, and the check still guards.
void lock_a() {
  const int fd = g_run.inputs[k_input_a].fd;
  for (int attempt = 0; attempt < 200; ++attempt) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) return;
    if (errno != EWOULDBLOCK && errno != EINTR) return;  // no locks here: the check alone
    const timespec pause = {0, 10L * 1000 * 1000};
    (void)nanosleep(&pause, nullptr);
  }
}

// Renames the file of `slot` over `target` if A is still the file that was read, and stops
// owning it in the same step. Returns Done, Changed, or Failed with errno set.
Replacement rename_over_a(int slot, const char* target) {
  block_signals();
  Replacement outcome = Replacement::Changed;
  int saved = 0;
  if (a_is_unchanged(target)) {
    if (rename(g_run.owned[slot].path, target) == 0) {
      disown_file(slot);
      outcome = Replacement::Done;
    } else {
      saved = errno;
      outcome = Replacement::Failed;
    }
  }
  unblock_signals();
  errno = saved;
  return outcome;
}

// Copies the result into a new file beside `target` with A's mode, owner and group, syncs it,
// and renames it over `target` if A is unchanged. On any outcome but Done the copy is
// removed and `target` is as it was. The data moves through the run's copy buffer, which the
// writer no longer needs once the output is closed.
Replacement copy_over_a(const char* target, const struct stat& a_stat) {
  char staging[k_path_size];
  if (!template_beside(target, staging)) return Replacement::Failed;
  const int out = make_owned_file(k_owned_staging, staging);
  if (out < 0) return Replacement::Failed;
  const int in = open(g_run.owned[k_owned_output].path, O_RDONLY | O_CLOEXEC);
  bool ok = in >= 0;
  while (ok) {
    const ssize_t got = read(in, g_run.copy_buffer, k_copy_buffer_size);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      ok = got == 0;
      break;
    }
    ok = write_fully(out, g_run.copy_buffer, static_cast<std::size_t>(got));
  }
  if (ok) keep_owner(out, nullptr, a_stat);
  ok = ok && fchmod(out, a_stat.st_mode & 07777) == 0 && fsync(out) == 0;
  int saved = errno;
  if (in >= 0) (void)close(in);
  if (close(out) != 0 && ok) {
    ok = false;
    saved = errno;
  }
  Replacement outcome = Replacement::Failed;
  if (ok) {
    outcome = rename_over_a(k_owned_staging, target);
    saved = errno;
  }
  if (outcome != Replacement::Done) {
    remove_owned_file(k_owned_staging);  // it never became A; nothing depends on it
    errno = saved;
  }
  return outcome;
}

}  // namespace

int open_output_file() {
  const char* output = g_run.paths[k_output];
  struct stat existing;
  const bool exists = stat(output, &existing) == 0;
  if (exists && !S_ISREG(existing.st_mode)) {
    // A FIFO or a device wants the bytes themselves, and nothing can be renamed over it.
    const int fd = open(output, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
      std::fprintf(stderr, "Cannot create %s: %s\n", output, std::strerror(errno));
      cleanup_and_exit(true);
    }
    g_run.output_in_place = true;
    return fd;
  }
  char beside[k_path_size];
  bool ok = follow_links(output, g_run.output_target);
  // Writing through a new file must not let a run replace an output it could not write.
  if (ok && exists) ok = faccessat(AT_FDCWD, g_run.output_target, W_OK, AT_EACCESS) == 0;
  ok = ok && template_beside(g_run.output_target, beside);
  const int fd = ok ? make_owned_file(k_owned_output, beside) : -1;
  if (fd < 0) {
    std::fprintf(stderr, "Cannot create %s: %s\n", output, std::strerror(errno));
    cleanup_and_exit(true);
  }
  mode_t mode = 0;
  if (exists) {
    keep_owner(fd, nullptr, existing);
    mode = existing.st_mode & 07777;
  } else {
    const mode_t mask = umask(0);
    (void)umask(mask);
    mode = 0666 & ~mask;
  }
  if (fchmod(fd, mode) != 0) {
    std::fprintf(stderr, "Cannot create %s: %s\n", output, std::strerror(errno));
    (void)close(fd);
    cleanup_and_exit(true);
  }
  return fd;
}

bool put_output_in_place() {
  if (g_run.output_in_place) return true;
  block_signals();
  const bool ok = rename(g_run.owned[k_owned_output].path, g_run.output_target) == 0;
  const int saved = errno;
  if (ok) disown_file(k_owned_output);
  unblock_signals();
  // Neither the output nor its directory is synced: nothing the user had is at stake here, as
  // the old output stays until the rename, and a sync would make every run wait for the disk.
  if (!ok) errno = saved;
  return ok;
}

Replacement replace_archive_a() {
  const char* result = g_run.owned[k_owned_output].path;
  char target[k_path_size];
  if (!follow_links(g_run.paths[k_input_a], target)) return Replacement::Failed;
  struct stat a_stat;
  if (fstat(g_run.inputs[k_input_a].fd, &a_stat) != 0) return Replacement::Failed;
  // The owner first: changing it may clear the set-user-ID and set-group-ID bits.
  keep_owner(-1, result, a_stat);
  if (chmod(result, a_stat.st_mode & 07777) != 0) return Replacement::Failed;
  lock_a();
  Replacement outcome = rename_over_a(k_owned_output, target);
  // /tmp is often another file system than A's: the result is then copied beside A first, so
  // that the final step is still a rename within one directory. The copy in /tmp stays owned
  // and goes with the clean-up.
  if (outcome == Replacement::Failed && errno == EXDEV) outcome = copy_over_a(target, a_stat);
  if (outcome == Replacement::Done) sync_directory_of(target);
  return outcome;
}
