// Putting a finished output in its place (replace.cc).

#pragma once

#include "run_state.h"
#include "stage_values.h"

// Three names: opens the file the output, `output`, is written to. An existing FIFO, device or
// directory at that path is opened there as it is (and is never removed); otherwise a fresh
// file of this run's, with a short name, in the directory of the output's final path (links
// followed, into the run's output_directory and output_name), with the mode, owner and group
// the output is to have; `*replaces_a_file` says whether it will be renamed over a file that
// stands at the output's path now. Returns its descriptor.
Result<int> open_output_file(RunContext* run, const char* output, bool* replaces_a_file);

// How putting a result in place ended: Failed with errno set; Changed, A is no longer the file
// that was read; Cancelled, the run was cancelled before the rename. In all but Done the result
// is where it was, still owned.
enum class Replacement { Done, Failed, Changed, Cancelled };

// Three names: renames the complete output into its final path (Done, Failed or Cancelled).
Replacement put_output_in_place(RunContext* run);

// Two names: puts the finished temporary output, at `result`, in the place of the file A's path
// leads to, with A's mode and, when the system allows, its owner and group. `a` is A as it was
// opened, `identity` what it was then. Changed: A is no longer the file that was read. Failed:
// errno tells why. In both, A is untouched and the result is still at the temporary path.
Replacement replace_archive_a(RunContext* run, const RunInput& a, const FileIdentity& identity,
                              const char* result);
