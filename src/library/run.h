// The run's main sequence (run.cc): one re-pack, from the names to the result in its place.

#pragma once

#include "failure.h"
#include "run_state.h"
#include "stage_values.h"

// Runs one re-pack in `run` (fresh, its hooks and report set) with `options`: `paths` are A's,
// B's and, with three names, the output's, as given (with two names the output is a temporary
// file that replaces A). Returns the run's failure, or none; either way `run` still holds what
// its destructor releases, and removes, at the end. With no failure the output is in its place
// (or, in the two-name form, A replaced or left as the decision says).
Failure run_repack(RunContext* run, const RunOptions& options, const char* const paths[3]);
