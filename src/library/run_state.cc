// The run state and the files a run owns.
//
// A program's signal handler may remove the owned files at any moment (remove_all_now), so a
// file is recorded as owned in the same step, with the handler held back, that creates it,
// and stops being owned in the same step that makes it the result; the name is written while
// the file is not owned, so that a handler never removes a file of that name that someone
// else made.

#include "run_state.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "platform.h"

namespace {

constexpr char k_name_letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr int k_name_tries = 1000;

void release_entry_index(EntryIndex* index) {
  std::free(index->data_offsets);
  std::free(index->record_offsets);
  *index = EntryIndex{};
}

}  // namespace

void block_handler(const ProcessHooks& hooks) {
  if (hooks.block != nullptr) hooks.block(hooks.context);
}

void unblock_handler(const ProcessHooks& hooks) {
  if (hooks.unblock != nullptr) hooks.unblock(hooks.context);
}

void hold_run(const ProcessHooks& hooks, HoldPoint point) {
  if (hooks.hold != nullptr) hooks.hold(hooks.context, point);
}

// Six letters or digits for a fresh name. They need not be secret, since creating the file
// refuses any name that exists, only unlikely to repeat.
void OwnedFiles::fill_random_letters(char* into) {
  std::uint64_t bits = 0;
  if (!fill_random_bytes(&bits, sizeof bits)) {
    timespec now{};
    (void)clock_gettime(CLOCK_REALTIME, &now);
    bits = static_cast<std::uint64_t>(now.tv_nsec) ^ static_cast<std::uint64_t>(getpid()) << 32;
  }
  name_state_ = (name_state_ + bits + 0x9e3779b97f4a7c15ULL) * 0xbf58476d1ce4e5b9ULL;
  std::uint64_t value = name_state_ ^ (name_state_ >> 31);
  for (int i = 0; i < 6; ++i) {
    into[i] = k_name_letters[value % (sizeof k_name_letters - 1)];
    value /= sizeof k_name_letters - 1;
  }
}

int OwnedFiles::make(int slot, int directory, const char* prefix) {
  OwnedFile& file = files_[slot];
  const std::size_t length = std::strlen(prefix);
  if (length + 6 >= k_owned_name_size) {
    errno = ENAMETOOLONG;
    return -1;
  }
  block_handler(*hooks_);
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
  unblock_handler(*hooks_);
  errno = saved;
  return fd;
}

void OwnedFiles::disown(int slot) {
  // Between the message that names the file as the result and the end of the run, a signal
  // must not find it still owned.
  block_handler(*hooks_);
  files_[slot].owned = 0;
  unblock_handler(*hooks_);
}

void OwnedFiles::remove(int slot) {
  OwnedFile& file = files_[slot];
  block_handler(*hooks_);
  if (file.owned != 0) {
    (void)unlinkat(file.directory, file.name, 0);  // a file left behind holds nothing of worth
    file.owned = 0;
  }
  unblock_handler(*hooks_);
}

bool OwnedFiles::begin_commit() {
  if (hooks_->begin_commit != nullptr) hooks_->begin_commit(hooks_->context);
  return !cancel_requested(*cancel_);
}

void OwnedFiles::end_commit(int slot, bool committed) {
  // The handler is held back since begin_commit: the file stops being owned in the step that
  // made it the result.
  if (committed) files_[slot].owned = 0;
  if (hooks_->end_commit != nullptr) hooks_->end_commit(hooks_->context, committed);
}

void OwnedFiles::remove_all_now() const {
  for (const OwnedFile& file : files_) {
    // Nothing more can be done if this fails.
    if (file.owned != 0) (void)unlinkat(file.directory, file.name, 0);
  }
}

void OwnedFiles::forget_all() {
  for (OwnedFile& file : files_) {
    file.owned = 0;
    file.directory = AT_FDCWD;
    file.name[0] = '\0';
  }
}

void RunContext::release_files() {
  // Only files this run made are removed: whatever stood at the output path before, and A,
  // are never among them. They go first, with the handler held back, so that a signal finds
  // either all of them or none; then they are forgotten before the directory that holds one
  // is closed.
  block_handler(hooks);
  owned.remove_all_now();
  owned.forget_all();
  unblock_handler(hooks);
  close_input_stream(&inputs[k_input_a]);
  close_input_stream(&inputs[k_input_b]);
  // A finished run has closed the output itself and checked the result; after a failure
  // what is still buffered no longer matters, since the output is removed.
  abandon_output_stream(&output);
  if (output_directory >= 0) {
    (void)close(output_directory);
    output_directory = -1;
  }
}

RunContext::~RunContext() {
  release_files();
  release_entry_index(&indexes[k_input_a]);
  release_entry_index(&indexes[k_input_b]);
  release_output_plan(&plan);
  std::free(store.buffer);
  std::free(store.second);
  for (char*& path : paths) {
    std::free(path);
    path = nullptr;
  }
  std::free(output_name);
}

const char* set_run_path(RunContext* run, int slot, const char* path) {
  char* copy = strdup(path);
  if (copy == nullptr) return nullptr;
  std::free(run->paths[slot]);
  run->paths[slot] = copy;
  return copy;
}
