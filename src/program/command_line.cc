// The program's command line: switches and archive names, normalised, and the usage text. What
// the names then lead to (the output path, the question, the files) is the run's (opening.cc).

#include "command_line.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "process.h"

namespace {

constexpr char k_usage[] =
    "Usage: kiv zipA.zip zipB.zip [out.zip]  options: /q /y /t /or /and /sub\n"
    "Default: out = temp file \xE2\x86\x92 replace zipA if smaller\n"
    "Picks smallest compressed size when name/CRC/time/uncompressed-size match\n"
    "Options:              | (none)   out=A     copy file from B only if smaller\n"
    "  /q: quiet operation | /or      out=A|B   combine 2 ZIPs, taking smallest\n"
    "  /y: ok to overwrite | /and     out=A&B   keep only files present in both ZIPs\n"
    "  /t: test each copy  | /sub     out=A&~B  remove files with matching names\n"
    "\n";
static_assert(sizeof(k_usage) - 1 == 507, "the usage text is 507 bytes");

// --help's line after the usage text, which every usage error prints as it stands.
constexpr char k_help_modify_window[] =
    "  --modify-window=N  count modification times up to N seconds apart as equal\n";
constexpr char k_modify_window[] = "--modify-window";
constexpr std::uint32_t k_max_modify_window = 86400;  // a day

void print_usage() { std::fputs(k_usage, stderr); }

}  // namespace

ArgumentKind classify_argument(const char* word) {
  if (word[0] != '/' && word[0] != '-') return ArgumentKind::Name;
  if (strcasecmp(word, "--help") == 0) return ArgumentKind::Help;
  if (strcasecmp(word, "--version") == 0) return ArgumentKind::Version;
  constexpr std::size_t k_option_length = sizeof k_modify_window - 1;
  if (strncasecmp(word, k_modify_window, k_option_length) == 0 &&
      (word[k_option_length] == '\0' || word[k_option_length] == '=')) {
    return ArgumentKind::ModifyWindow;
  }
  const char* text = word + 1;
  if (strcasecmp(text, "q") == 0) return ArgumentKind::Quiet;
  if (strcasecmp(text, "y") == 0) return ArgumentKind::Yes;
  if (strcasecmp(text, "t") == 0) return ArgumentKind::Test;
  if (strcasecmp(text, "or") == 0) return ArgumentKind::Or;
  if (strcasecmp(text, "and") == 0) return ArgumentKind::And;
  if (strcasecmp(text, "sub") == 0) return ArgumentKind::Sub;
  // Any other word that begins with "/" is a path from the root directory: taking /out.zip
  // or /home/u/out.zip for a mistyped switch would turn the run into one that replaces A.
  if (word[0] == '/' && text[0] != '\0') return ArgumentKind::Name;
  return ArgumentKind::Unknown;
}

bool parse_modify_window(const char* word, std::uint32_t* seconds) {
  const char* value = word + sizeof k_modify_window - 1;
  if (*value != '=') return false;
  ++value;
  if (*value == '\0') return false;
  std::uint32_t n = 0;
  for (const char* at = value; *at != '\0'; ++at) {
    if (*at < '0' || *at > '9') return false;
    n = n * 10 + static_cast<std::uint32_t>(*at - '0');
    // Stopped at once past the largest, so that no count of digits can overflow.
    if (n > k_max_modify_window) return false;
  }
  *seconds = n;
  return true;
}

char* normalise_archive_name(const char* text) {
  const std::size_t length = std::strlen(text);
  const char* last_dot = std::strrchr(text, '.');
  const char* last_slash = std::strrchr(text, '/');
  const bool extend = last_dot == nullptr || (last_slash != nullptr && last_dot < last_slash);
  constexpr char k_extension[] = ".zip";
  const std::size_t extension = extend ? sizeof k_extension - 1 : 0;
  // The name is never cut: one the system cannot take is refused by the system, by name.
  char* path = static_cast<char*>(std::malloc(length + extension + 1));
  if (path == nullptr) return nullptr;
  std::memcpy(path, text, length);
  std::memcpy(path + length, k_extension, extension);
  path[length + extension] = '\0';
  return path;
}

ArchiveNames::~ArchiveNames() {
  for (char* path : paths) std::free(path);
}

CommandLineRequest parse_command_line(int argc, char** argv, ProgramOptions* options,
                                      ArchiveNames* names) {
  // Asking for help or the version anywhere means only that, whatever else the line holds.
  for (int i = 1; i < argc; ++i) {
    const ArgumentKind kind = classify_argument(argv[i]);
    if (kind == ArgumentKind::Help) return CommandLineRequest::Help;
    if (kind == ArgumentKind::Version) return CommandLineRequest::Version;
  }
  if (argc < 2) {
    print_usage();
    return CommandLineRequest::Refused;
  }
  for (int i = 1; i < argc; ++i) {
    const char* word = argv[i];
    switch (classify_argument(word)) {
      case ArgumentKind::Quiet:
        options->quiet = true;
        break;
      case ArgumentKind::Yes:
        options->assume_yes = true;
        break;
      case ArgumentKind::Test:
        options->test = true;
        break;
      case ArgumentKind::Or:
        options->mode = KIV_MODE_OR;
        break;
      case ArgumentKind::And:
        options->mode = KIV_MODE_AND;
        break;
      case ArgumentKind::Sub:
        options->mode = KIV_MODE_SUB;
        break;
      case ArgumentKind::ModifyWindow:
        // Going on without the window the user asked for would report other matches than
        // those asked for, so a bad value ends the run where a mistyped switch only warns.
        if (!parse_modify_window(word, &options->modify_window)) {
          std::fprintf(stderr,
                       "Invalid value in %s: a number of seconds from 0 to 86400 is expected\n",
                       word);
          return CommandLineRequest::Refused;
        }
        break;
      case ArgumentKind::Help:
      case ArgumentKind::Version:  // answered before the scan
      case ArgumentKind::Unknown:
        std::fprintf(stderr, "Warning: unknown option %s\n", word);
        break;
      case ArgumentKind::Name:
        if (options->name_count == 3) {
          std::fputs("Too many ZIP files specified\n", stderr);
          return CommandLineRequest::Refused;
        }
        names->paths[options->name_count] = normalise_archive_name(word);
        if (names->paths[options->name_count] == nullptr) {
          std::fputs("Out of memory (names)\n", stderr);
          return CommandLineRequest::Refused;
        }
        ++options->name_count;
        break;
    }
  }
  if (options->name_count < 2) {
    print_usage();
    return CommandLineRequest::Refused;
  }
  return CommandLineRequest::Run;
}

bool answer_request(CommandLineRequest request) {
  if (request == CommandLineRequest::Help) {
    std::fputs(k_usage, stdout);
    std::fputs(k_help_modify_window, stdout);
  } else {
    std::printf("kiv %s\n", kiv_version_string());
  }
  return flush_standard_output();
}
