// The one run state and the single way out of a run once files are open.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "kiv.h"

RunContext g_run;

namespace {

void release_entry_index(EntryIndex* index) {
  std::free(index->data_offsets);
  std::free(index->record_offsets);
  std::free(index->header_offsets);
  *index = EntryIndex{};
}

}  // namespace

void reset_run_state() {
  release_directory_reader(&g_run.directory);  // before the inputs: it shares their descriptors
  close_input_stream(&g_run.inputs[k_input_a]);
  release_entry_index(&g_run.indexes[k_input_a]);
  close_input_stream(&g_run.inputs[k_input_b]);
  release_entry_index(&g_run.indexes[k_input_b]);
  // A finished run has closed the output itself and checked the result; after a failure
  // what is still buffered no longer matters, since the output is removed.
  abandon_output_stream(&g_run.output);
  g_run.output.position = 0;
  g_run.output.error = 0;
  if (g_run.temp_fd >= 0) {
    (void)close(g_run.temp_fd);
    g_run.temp_fd = -1;
  }
  std::free(g_run.plan.local_offsets);
  std::free(g_run.plan.record_offsets);
  std::free(g_run.plan.file_offsets);
  g_run.plan = OutputPlan{};
  release_match_index(&g_run.match);
  std::free(g_run.store.buffer);
  g_run.store = HeaderStore{};
  for (char* path : g_run.paths) path[0] = '\0';
  g_run.input_sizes[k_input_a] = 0;
  g_run.input_sizes[k_input_b] = 0;
  g_run.output_size = 0;
  g_run.a_identity = FileIdentity{};
  g_run.output_target[0] = '\0';
  g_run.output_in_place = false;
  for (OwnedFile& file : g_run.owned) file.owned = 0;
  g_run.comment_a.length = 0;
  g_run.prefix_a = 0;
}

void cleanup_and_exit(bool failed) {
  // Only files this run made are removed: whatever stood at the output path before, and A,
  // are never among them. A signal that arrives meanwhile waits, and then ends the process
  // with its own status once there is nothing left to remove.
  block_signals();
  for (OwnedFile& file : g_run.owned) {
    if (file.owned != 0) (void)unlink(file.path);  // nothing more can be done if this fails
  }
  reset_run_state();
  unblock_signals();
  std::exit(failed ? EXIT_FAILURE : EXIT_SUCCESS);
}
