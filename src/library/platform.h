// What differs from one POSIX system to another (platform.cc): random bytes, the cores a run
// may use, the directory descriptors of the *at calls, the read-ahead and writeback hints and
// the time members of struct stat. Each takes the system's faster or finer call where the build
// found it (cmake/platform.cmake, the KIV_HAVE_... definitions), and POSIX.1-2008 alone elsewhere,
// which a build with KIV_PORTABLE takes everywhere. The kernel's copy from file to file stays
// with the streams (streams.cc), under the same kind of check.

#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <ctime>

// Fills the `length` bytes at `into` from the system's random sources, each where the system
// has it, for what the one before it did not give: getrandom (without waiting for a pool not
// yet ready), getentropy, /dev/urandom. Returns false when they gave less than all; what
// `into` holds then is unspecified. Leaves errno as it was.
bool fill_random_bytes(void* into, std::size_t length);

// The processors this process may run on: those of its affinity mask where the system keeps
// one, else those online. At least 1.
int usable_cores();

// Whether open_directory_at needs search permission alone on the directory (O_PATH, O_SEARCH).
// Without either it opens the directory for reading, which takes read permission as well.
#if defined(KIV_HAVE_O_PATH) || defined(KIV_HAVE_O_SEARCH)
inline constexpr bool k_directories_open_for_search = true;
#else
inline constexpr bool k_directories_open_for_search = false;
#endif

// Opens the directory `path` names, from `from` (a directory descriptor or AT_FDCWD) when it
// is relative, as the directory of the *at calls, close-on-exec. The descriptor is for those
// calls only: nothing is read from it. Returns it, or -1 with errno set (ENOTDIR for a path
// that names no directory).
int open_directory_at(int from, const char* path);

// Whether hint_will_need can ask anything of the system (posix_fadvise).
#if defined(KIV_HAVE_POSIX_FADVISE)
inline constexpr bool k_read_ahead_hints = true;
#else
inline constexpr bool k_read_ahead_hints = false;
#endif

// Asks the system to start reading the `length` bytes at `offset` of `fd` into its cache. A
// hint: it may do nothing, and where k_read_ahead_hints is false it does nothing.
void hint_will_need(int fd, std::int64_t offset, std::int64_t length);

// Whether start_writeback can ask anything of the system (sync_file_range).
#if defined(KIV_HAVE_SYNC_FILE_RANGE)
inline constexpr bool k_early_writeback = true;
#else
inline constexpr bool k_early_writeback = false;
#endif

// Asks the system to start writing the `length` bytes at `offset` of `fd` back to the disk,
// without waiting for it. A hint like hint_will_need: where k_early_writeback is false, or on
// a file that takes no such request, it does nothing.
void start_writeback(int fd, std::int64_t offset, std::int64_t length);

// A file's modification and status change times, to the nanosecond, whatever the system names
// the members that hold them.
#if defined(KIV_HAVE_STAT_ST_MTIMESPEC)
inline const timespec& modified_time(const struct stat& st) { return st.st_mtimespec; }
inline const timespec& changed_time(const struct stat& st) { return st.st_ctimespec; }
#else
inline const timespec& modified_time(const struct stat& st) { return st.st_mtim; }
inline const timespec& changed_time(const struct stat& st) { return st.st_ctim; }
#endif
