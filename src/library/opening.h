// The opening of a run (opening.cc): the temporary output of the two-name form, the refusal of
// an output that is an input, the overwrite question, and opening the three files.

#pragma once

#include "report.h"
#include "run_state.h"
#include "stage_values.h"

// Two-name form: creates the fresh temporary output in /tmp, owned by `run`, as the output's
// stream. Its path becomes the output's name in `run` and `names`.
Failure make_temporary_output(RunContext* run, RunNames* names);

// Refuses an output that names A or B, by text (ASCII case ignored) or, when it exists, by
// being the same file: "Input and output filenames must be different".
Failure check_output_differs(const RunNames& names);

// Asks through `report` before overwriting a file that stands at the output path, unless /y;
// any answer but yes fails with "Aborted.".
Failure confirm_overwrite(const RunOptions& options, const RunNames& names,
                          const RunReport& report);

// Opens A and B for reading, measures them and notes their identities, and opens the output
// for writing (open_output_file), each into `run` the moment it is open; with
// `temporary_output` (the two-name form) the output is the temporary one, open already, and an
// A that is not a regular file, links followed, is refused before it is opened.
Result<OpenedFiles> open_streams(RunContext* run, const RunNames& names, bool temporary_output);
