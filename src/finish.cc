// The end of a run that got through: the summary, the savings line, and in the two-name form
// putting the result in A's place or discarding it. A is never removed: the result takes its
// place by one atomic rename, so at every moment A's path holds either the old archive or the
// whole new one.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "kiv.h"

namespace {

constexpr char k_right_arrow[] = "\xE2\x86\x92";

// The directory part of `path` ("." when it has none), with a trailing slash.
std::string directory_of(const char* path) {
  const char* slash = std::strrchr(path, '/');
  if (slash == nullptr) return "./";
  return std::string(path, static_cast<std::size_t>(slash - path) + 1);
}

// Copies `from` into a new file beside `to`, syncs it, gives it `mode` and renames it over
// `to`. On failure the new file is removed, `to` is as it was, and errno tells why. The data
// moves through the run's copy buffer, which the writer no longer needs once the output is
// closed.
bool copy_into_place(const char* from, const char* to, mode_t mode) {
  std::string staging = directory_of(to) + "kiv_" + std::to_string(getpid()) + "_XXXXXX";
  int out = mkstemp(staging.data());
  if (out < 0) return false;
  int in = open(from, O_RDONLY);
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
  ok = ok && fchmod(out, mode) == 0 && fsync(out) == 0;
  int saved = errno;
  if (in >= 0) (void)close(in);
  if (close(out) != 0 && ok) {
    ok = false;
    saved = errno;
  }
  if (ok && rename(staging.c_str(), to) != 0) {
    ok = false;
    saved = errno;
  }
  if (!ok) {
    (void)std::remove(staging.c_str());  // it never became A; nothing depends on it
    errno = saved;
  }
  return ok;
}

// Makes the directory entry of a rename durable. A failure here leaves the rename done but
// perhaps not yet on disk, which the system will see to; it is not reported.
void sync_directory_of(const char* path) {
  int fd = open(directory_of(path).c_str(), O_RDONLY | O_DIRECTORY);
  if (fd < 0) return;
  (void)fsync(fd);
  (void)close(fd);
}

// Puts the finished temporary output in A's place with A's permission bits. Returns false,
// with A untouched and the result still at the temporary path, when that cannot be done.
bool replace_archive_a() {
  const char* result = g_run.paths[k_output];
  const char* target = g_run.paths[k_input_a];
  struct stat a_stat;
  if (fstat(g_run.inputs[k_input_a].fd, &a_stat) != 0) return false;
  const mode_t mode = a_stat.st_mode & 07777;
  if (chmod(result, mode) != 0) return false;
  if (rename(result, target) == 0) {
    sync_directory_of(target);
    return true;
  }
  if (errno != EXDEV) return false;
  // /tmp is often another file system than A's: the result is copied beside A first, so
  // that the final step is still a rename within one directory.
  if (!copy_into_place(result, target, mode)) return false;
  sync_directory_of(target);
  (void)std::remove(result);  // A holds the result now; the copy in /tmp is only a leftover
  return true;
}

}  // namespace

void finish_run(const RunOptions& options, const MergeCounters& counters) {
  if (!options.quiet) {
    std::printf("\nA better   : %ld\nB better   : %ld\nTied       : %ld\nUnmatched  : %ld\n\n",
                static_cast<long>(counters.a_better), static_cast<long>(counters.b_better),
                static_cast<long>(counters.tied), static_cast<long>(counters.unmatched));
    if (options.mode == MergeMode::Default) {
      const std::int64_t saved = g_run.size_a() - g_run.output_size;
      if (saved > 0) {
        std::printf("Saved %ld bytes %s %s\n", static_cast<long>(saved), k_right_arrow,
                    g_run.paths[k_input_a]);
      } else {
        std::puts("No size improvement.");
      }
    }
  }
  if (options.name_count == 3) cleanup_and_exit(false);

  if (options.mode != MergeMode::Default || g_run.output_size < g_run.size_a()) {
    if (!replace_archive_a()) {
      std::fprintf(stderr, "Rename failed: %s %s %s : %s\n", g_run.paths[k_output], k_right_arrow,
                   g_run.paths[k_input_a], std::strerror(errno));
      // The result is the user's now, at the path the message names: it must survive.
      g_run.output_owned = false;
      cleanup_and_exit(true);
    }
  } else {
    (void)std::remove(g_run.paths[k_output]);  // A stays; an unremoved leftover harms nothing
  }
  cleanup_and_exit(false);
}
