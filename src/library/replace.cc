// Where a finished output goes. Both forms end in one rename within a directory, so that at
// every moment the final path holds either the file that was there or the whole new one, and
// two runs writing to the same path cannot mix their bytes: the three-name output is written
// to a fresh file beside its final path, and the two-name result, written in /tmp, replaces
// the file A's path leads to (through a copy beside it when /tmp is another file system). A
// symbolic link at either path stays a link; the file it leads to is what gets replaced.
//
// A replaced file's mode is kept, and so are its owner and group as far as the system lets
// this process give them; a refusal there is no failure.

#include "replace.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "platform.h"
#include "run_state.h"
#include "stage_values.h"

namespace {

constexpr int k_max_links = 40;

// The prefix of the name of a file this run makes beside another: short, so that it fits in
// any directory where the other's name fits.
void prefix_beside(char* out) {
  std::snprintf(out, k_owned_name_size, "kiv_%ld_", static_cast<long>(getpid()));
}

// Opens the directory that holds the file `path` names, from `from` (a directory descriptor
// or AT_FDCWD) when the path is relative, for use in the *at calls only. Returns the
// descriptor, or -1 with errno set.
int open_directory_of(int from, const char* path) {
  const char* slash = std::strrchr(path, '/');
  if (slash == nullptr) return open_directory_at(from, ".");
  const std::string directory(path, static_cast<std::size_t>(slash - path) + 1);
  return open_directory_at(from, directory.c_str());
}

// The last component of `path`, after its last slash.
const char* last_component(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return slash == nullptr ? path : slash + 1;
}

// Where a file is found, links followed: its directory, open for the *at calls, and its name
// there. Neither needs a path longer than the one it was found from, nor longer than a link.
struct Location {
  int directory = -1;
  std::string name;

  Location() = default;
  Location(const Location&) = delete;
  Location& operator=(const Location&) = delete;
  ~Location() {
    const int saved = errno;  // what a failure reports stays as it was
    if (directory >= 0) (void)close(directory);
    errno = saved;
  }
};

// Follows the symbolic links that `path` names, one after another, to the file the last one
// leads to, a relative link taken from its own directory, into `where`. A path that is no link
// is found as it is. Returns false, with errno set, after 40 links or when a directory on the
// way cannot be opened.
bool locate(const char* path, Location* where) {
  where->directory = open_directory_of(AT_FDCWD, path);
  if (where->directory < 0) return false;
  where->name = last_component(path);
  std::string target;
  for (int hop = 0; hop < k_max_links; ++hop) {
    struct stat st;
    if (fstatat(where->directory, where->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISLNK(st.st_mode)) {
      return true;  // what stands there, or nothing yet
    }
    // A link's size is its target's length, except on systems that report none.
    target.resize(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1);
    ssize_t got = 0;
    for (;;) {
      got = readlinkat(where->directory, where->name.c_str(), target.data(), target.size());
      if (got < 0 || static_cast<std::size_t>(got) < target.size()) break;
      target.resize(target.size() * 2);
    }
    if (got < 0) return true;  // gone meanwhile: what stands there now is found later
    target.resize(static_cast<std::size_t>(got));
    const int next = open_directory_of(where->directory, target.c_str());
    if (next < 0) return false;
    (void)close(where->directory);
    where->directory = next;
    where->name = last_component(target.c_str());
  }
  errno = ELOOP;
  return false;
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

// Makes the directory entry of a rename in `directory` durable. A failure here leaves the
// rename done but perhaps not yet on disk, which the system will see to; it is not reported.
void sync_directory(int directory) {
  const int fd = openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)fsync(fd);
  (void)close(fd);
}

// Whether `where` still leads to the file A was when it was opened, `then`.
bool a_is_unchanged(const Location& where, const FileIdentity& then) {
  struct stat now;
  if (fstatat(where.directory, where.name.c_str(), &now, 0) != 0) return false;
  return static_cast<std::uint64_t>(now.st_dev) == then.device &&
         static_cast<std::uint64_t>(now.st_ino) == then.inode && now.st_size == then.size &&
         modified_time(now).tv_sec == then.modified_seconds &&
         modified_time(now).tv_nsec == then.modified_nanoseconds;
}

Failure cannot_create(const char* output, int error) {
  return Failure::of(FailureKind::CannotCreate, "Cannot create %s: %s\n", output,
                     std::strerror(error));
}

// Another kiv run replacing the same A holds a lock on it between its check and its rename,
// so that the two cannot both find A unchanged and one lose its result. The wait is bounded:
// a lock held for longer is not a kiv run's, and the check still guards.
void lock_a(int fd) {
  for (int attempt = 0; attempt < 200; ++attempt) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) return;
    if (errno != EWOULDBLOCK && errno != EINTR) return;  // no locks here: the check alone
    const timespec pause = {0, 10L * 1000 * 1000};
    (void)nanosleep(&pause, nullptr);
  }
}

// Renames the file of `slot` over A at `where` if A is still the file that was read, as the
// run's commit point: it stops owning the file in the same step. Returns Done, Changed,
// Cancelled, or Failed with errno set.
Replacement rename_over_a(OwnedFiles* owned, int slot, const Location& where,
                          const FileIdentity& a) {
  Replacement outcome = Replacement::Changed;
  int saved = 0;
  if (!owned->begin_commit()) {
    outcome = Replacement::Cancelled;
  } else if (a_is_unchanged(where, a)) {
    const OwnedFile& file = owned->file(slot);
    if (renameat(file.directory, file.name, where.directory, where.name.c_str()) == 0) {
      outcome = Replacement::Done;
    } else {
      saved = errno;
      outcome = Replacement::Failed;
    }
  }
  owned->end_commit(slot, outcome == Replacement::Done);
  errno = saved;
  return outcome;
}

// Copies the result at `result` into a new file beside A at `where` with A's mode, owner and
// group, syncs it, and renames it over A if A is unchanged. On any outcome but Done the copy is
// removed and A is as it was.
Replacement copy_over_a(OwnedFiles* owned, const char* result, const Location& where,
                        const struct stat& a_stat, const FileIdentity& a) {
  char prefix[k_owned_name_size];
  prefix_beside(prefix);
  const int out = owned->make(k_owned_staging, where.directory, prefix);
  if (out < 0) return Replacement::Failed;
  const int in = open(result, O_RDONLY | O_CLOEXEC);
  bool ok = in >= 0;
  alignas(4096) unsigned char buffer[65536];
  while (ok) {
    const ssize_t got = read(in, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      ok = got == 0;
      break;
    }
    ok = write_fully(out, buffer, static_cast<std::size_t>(got));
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
    outcome = rename_over_a(owned, k_owned_staging, where, a);
    saved = errno;
  }
  if (outcome != Replacement::Done) {
    owned->remove(k_owned_staging);  // it never became A; nothing depends on it
    errno = saved;
  }
  return outcome;
}

}  // namespace

Result<int> open_output_file(RunContext* run, const char* output, bool* replaces_a_file) {
  *replaces_a_file = false;
  struct stat existing;
  const bool exists = stat(output, &existing) == 0;
  // A path the system cannot follow (too long, a loop, a file taken for a directory, no
  // search permission) can take no output either.
  int error = exists || errno == ENOENT ? 0 : errno;
  if (exists && !S_ISREG(existing.st_mode)) {
    // A FIFO or a device wants the bytes themselves, and nothing can be renamed over it.
    const int fd = open(output, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return cannot_create(output, errno);
    run->output_in_place = true;
    return fd;
  }
  Location where;
  if (error == 0 && !locate(output, &where)) error = errno;
  // Writing through a new file must not let a run replace an output it could not write.
  if (error == 0 && exists &&
      faccessat(where.directory, where.name.c_str(), W_OK, AT_EACCESS) != 0) {
    error = errno;
  }
  int fd = -1;
  if (error == 0) {
    // The run state closes the directory, once nothing in it is owned any more.
    run->output_directory = where.directory;
    where.directory = -1;
    run->output_name = strdup(where.name.c_str());
    char prefix[k_owned_name_size];
    prefix_beside(prefix);
    if (run->output_name == nullptr) {
      error = ENOMEM;
    } else if (fd = run->owned.make(k_owned_output, run->output_directory, prefix); fd < 0) {
      error = errno;
    }
  }
  if (error != 0) return cannot_create(output, error);
  mode_t mode = 0;
  *replaces_a_file = exists;
  if (exists) {
    keep_owner(fd, nullptr, existing);
    mode = existing.st_mode & 07777;
  } else {
    const mode_t mask = umask(0);
    (void)umask(mask);
    mode = 0666 & ~mask;
  }
  if (fchmod(fd, mode) != 0) {
    Failure failure = cannot_create(output, errno);
    (void)close(fd);
    return failure;
  }
  return fd;
}

Replacement put_output_in_place(RunContext* run) {
  if (run->output_in_place) return Replacement::Done;
  if (!run->owned.begin_commit()) {
    run->owned.end_commit(k_owned_output, false);
    return Replacement::Cancelled;
  }
  const OwnedFile& file = run->owned.file(k_owned_output);
  const bool ok = renameat(file.directory, file.name, run->output_directory, run->output_name) == 0;
  const int saved = errno;
  run->owned.end_commit(k_owned_output, ok);
  // Neither the output nor its directory is synced: nothing the user had is at stake here, as
  // the old output stays until the rename, and a sync would make every run wait for the disk.
  if (!ok) errno = saved;
  return ok ? Replacement::Done : Replacement::Failed;
}

Replacement replace_archive_a(RunContext* run, const RunInput& a, const FileIdentity& identity,
                              const char* result) {
  Location where;
  if (!locate(a.path, &where)) return Replacement::Failed;
  struct stat a_stat;
  if (fstat(a.stream->fd, &a_stat) != 0) return Replacement::Failed;
  // The owner first: changing it may clear the set-user-ID and set-group-ID bits.
  keep_owner(-1, result, a_stat);
  if (chmod(result, a_stat.st_mode & 07777) != 0) return Replacement::Failed;
  lock_a(a.stream->fd);
  Replacement outcome = rename_over_a(&run->owned, k_owned_output, where, identity);
  // /tmp is often another file system than A's: the result is then copied beside A first, so
  // that the final step is still a rename within one directory. The copy in /tmp stays owned
  // and goes with the run state.
  if (outcome == Replacement::Failed && errno == EXDEV) {
    outcome = copy_over_a(&run->owned, result, where, a_stat, identity);
  }
  const int saved = errno;
  if (outcome == Replacement::Done) sync_directory(where.directory);
  errno = saved;  // closing the directory must not change what a failure reports
  return outcome;
}
