// Putting a finished output in its place (replace.cc).

#pragma once

#include "kiv.h"
#include "run_state.h"

// Three names: opens the file the output, `output`, is written to. An existing FIFO, device or
// directory at that path is opened there as it is (and is never removed); otherwise a fresh
// file of this run's, with a short name, in the directory of the output's final path (links
// followed, into the run's output_directory and output_name), with the mode, owner and group
// the output is to have; `*replaces_a_file` says whether it will be renamed over a file that
// stands at the output's path now. Returns its descriptor.
Result<int> open_output_file(RunContext* run, const char* output, bool* replaces_a_file);

// Three names: renames the complete output into its final path. Returns false, with errno set
// and the output still owned, when that fails.
bool put_output_in_place(RunContext* run);

enum class Replacement { Done, Failed, Changed };

// Two names: puts the finished temporary output, at `result`, in the place of the file A's path
// leads to, with A's mode and, when the system allows, its owner and group. `a` is A as it was
// opened, `identity` what it was then. Changed: A is no longer the file that was read. Failed:
// errno tells why. In both, A is untouched and the result is still at the temporary path.
Replacement replace_archive_a(RunContext* run, const RunInput& a, const FileIdentity& identity,
                              const char* result);
