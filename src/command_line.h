// The first stage of a run: switches and archive names, the output path, the refusal of an
// output that is an input, the overwrite question, and opening the streams (command_line.cc).

#pragma once

#include "kiv.h"

enum class ArgumentKind {
  Name,
  Quiet,
  Yes,
  Test,
  Or,
  And,
  Sub,
  Help,
  Version,
  ModifyWindow,
  Unknown
};

// What one command-line word is: an archive name, one of the switches, "--help" or
// "--version", or the option "--modify-window" with "=" and its value or without (ASCII case
// ignored). A word that begins with "-" is a switch, known or not. A word that begins with "/"
// is a switch only when it is one of the six ("/q", "/y", "/t", "/or", "/and", "/sub") or "/"
// alone (unknown); any other is a path in the root directory, a name.
ArgumentKind classify_argument(const char* word);

// The seconds that the word `word`, of kind ModifyWindow, gives: "--modify-window=" and a
// decimal number from 0 to 86400, digits only. Returns false for any other value, none
// included; `*seconds` is then left as it was.
bool parse_modify_window(const char* word, std::uint32_t* seconds);

// What the command line asks for: a run, the usage text or the version, or nothing more
// because it was refused.
enum class CommandLineRequest { Run, Help, Version, Refused };

// Makes a copy of `text`, whole, the path of `slot` (k_input_a, k_input_b or k_output), in
// memory that the run owns until reset_run_state (g_run.paths); with `archive_name`, ".zip" is
// appended when its last component has no dot. Returns the copy, or nullptr when memory runs
// out.
const char* set_run_path(int slot, const char* text, bool archive_name);

// Scans the arguments into `options` and `names`. Returns Help or Version when either word
// stands anywhere on the line (the first decides), without scanning further; Refused after
// printing the usage text, "Too many ZIP files specified", or the refusal of a bad value of
// --modify-window, which ends the scan where it stands. Nothing is open then.
CommandLineRequest parse_command_line(int argc, char** argv, RunOptions* options, RunNames* names);

// Prints the usage text and the line on --modify-window (Help) or "kiv VERSION" (Version) on
// standard output. Returns false after reporting that standard output could not be written.
bool answer_request(CommandLineRequest request);

// Two-name form: creates the fresh temporary output in /tmp and returns its descriptor, which
// open_streams writes through. Returns -1 after reporting that it could not be created.
// Its path becomes the output's name in `names`.
int make_temporary_output(RunNames* names);

// Refuses an output that names A or B, by text (ASCII case ignored) or, when it exists, by
// being the same file. Returns false after printing the refusal.
bool check_output_differs(const RunNames& names);

// Asks before overwriting a file that stands at the output path, unless /y. Returns false
// after printing "Aborted." for any answer but y or Y.
bool confirm_overwrite(const RunOptions& options, const RunNames& names);

// Closes `fd` and removes the temporary output created by this run when the run ends before
// opening files; does nothing for -1.
void discard_temporary_output(int fd);

// Opens A and B for reading, measures them and notes their identities, and opens the output
// for writing (open_output_file); each stream is recorded in g_run the moment it is open. In
// the two-name form an A that is not a regular file, links followed, is refused before it is
// opened. The output is written through `output_fd`, the temporary output's descriptor, when
// it is not -1. Ends the process on failure.
OpenedFiles open_streams(const RunNames& names, int output_fd);
