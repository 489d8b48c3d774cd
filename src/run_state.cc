// The one run state and the single way out of a run once files are open.

#include <fcntl.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "kiv.h"
#include "process.h"

RunContext g_run;

namespace {

void release_entry_index(EntryIndex* index) {
  std::free(index->data_offsets);
  std::free(index->record_offsets);
  *index = EntryIndex{};
}

}  // namespace

void hold_for_cleanup(int slot, void (*release)(void*), void* object) {
  g_run.cleanup_hooks[slot] = {release, release != nullptr ? object : nullptr};
}

void reset_run_state() {
  // First of all: threads that read the inputs and the indexes, and readers that share the
  // inputs' descriptors.
  for (CleanupHook& hook : g_run.cleanup_hooks) {
    const CleanupHook held = hook;
    hook = {};
    if (held.release != nullptr) held.release(held.object);
  }
  close_input_stream(&g_run.inputs[k_input_a]);
  release_entry_index(&g_run.indexes[k_input_a]);
  close_input_stream(&g_run.inputs[k_input_b]);
  release_entry_index(&g_run.indexes[k_input_b]);
  // A finished run has closed the output itself and checked the result; after a failure
  // what is still buffered no longer matters, since the output is removed.
  abandon_output_stream(&g_run.output);
  g_run.output.position = 0;
  g_run.output.error = 0;
  std::free(g_run.plan.a_entries);
  std::free(g_run.plan.b_entries);
  std::free(g_run.plan.outcomes);
  std::free(g_run.plan.local_offsets);
  g_run.plan = OutputPlan{};
  release_match_index(&g_run.match);
  std::free(g_run.store.buffer);
  std::free(g_run.store.second);
  g_run.store = HeaderStore{};
  for (char*& path : g_run.paths) {
    std::free(path);
    path = nullptr;
  }
  // The files the run owned are forgotten before the directory that holds one is closed.
  for (OwnedFile& file : g_run.owned) {
    file.owned = 0;
    file.directory = AT_FDCWD;
    file.name[0] = '\0';
  }
  if (g_run.output_directory >= 0) {
    (void)close(g_run.output_directory);
    g_run.output_directory = -1;
  }
  std::free(g_run.output_name);
  g_run.output_name = nullptr;
  g_run.output_in_place = false;
}

void cleanup_and_exit(bool failed) {
  // Only files this run made are removed: whatever stood at the output path before, and A,
  // are never among them. The signals stay blocked to the end: one that arrives meanwhile
  // finds the run decided, and whatever it was, it ends with this status.
  block_signals();
  for (OwnedFile& file : g_run.owned) {
    // Nothing more can be done if this fails.
    if (file.owned != 0) (void)unlinkat(file.directory, file.name, 0);
  }
  reset_run_state();
  std::exit(failed ? EXIT_FAILURE : EXIT_SUCCESS);
}

namespace {

thread_local HeldFailure* t_held_failure = nullptr;

}  // namespace

void hold_failures(HeldFailure* held) { t_held_failure = held; }

void fail_run(const char* format, ...) {
  std::va_list arguments;
  va_start(arguments, format);
  if (HeldFailure* held = t_held_failure; held != nullptr) {
    std::va_list again;
    va_copy(again, arguments);
    const int length = std::vsnprintf(nullptr, 0, format, arguments);
    held->message = static_cast<char*>(std::malloc(length > 0 ? length + 1 : 1));
    if (held->message != nullptr) (void)std::vsnprintf(held->message, length + 1, format, again);
    va_end(again);
    va_end(arguments);
    held->failed = true;
    t_held_failure = nullptr;
    siglongjmp(held->resume, 1);
  }
  std::vfprintf(stderr, format, arguments);
  va_end(arguments);
  cleanup_and_exit(true);
}
