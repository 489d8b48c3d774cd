// The program's command line: switches and archive names (command_line.cc).

#pragma once

#include <kiv.h>

#include <cstdint>

// The switches the command line gives.
struct ProgramOptions {
  bool quiet = false;                // /q: no table, summary or savings line
  bool assume_yes = false;           // /y: never ask before overwriting the output
  kiv_mode mode = KIV_MODE_DEFAULT;  // /or, /and, /sub; the last one given wins
  bool test = false;                 // /t: test each copy before it is written
  int name_count = 0;                // archive names given, 0..3
  // --modify-window=N: modification times up to N seconds apart count as equal; 0..86400,
  // the last one given wins.
  std::uint32_t modify_window = 0;
};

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

// A copy of the archive name `text`, whole, with ".zip" appended when its last component has
// no dot, in memory from malloc; nullptr when memory runs out.
char* normalise_archive_name(const char* text);

// The archive names of a command line, normalised (A's, B's, the output's), each in memory of
// its own, released with the names.
struct ArchiveNames {
  char* paths[3] = {nullptr, nullptr, nullptr};
  ArchiveNames() = default;
  ArchiveNames(const ArchiveNames&) = delete;
  ArchiveNames& operator=(const ArchiveNames&) = delete;
  ~ArchiveNames();
};

// Scans the arguments into `options` and `names`. Returns Help or Version when either word
// stands anywhere on the line (the first decides), without scanning further; Refused after
// printing the usage text, "Too many ZIP files specified", or the refusal of a bad value of
// --modify-window, which ends the scan where it stands. Nothing is open then.
CommandLineRequest parse_command_line(int argc, char** argv, ProgramOptions* options,
                                      ArchiveNames* names);

// Prints the usage text and the line on --modify-window (Help) or "kiv VERSION" (Version) on
// standard output. Returns false after reporting that standard output could not be written.
bool answer_request(CommandLineRequest request);
