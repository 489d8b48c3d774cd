// The first stage of a run: switches and archive names, the output path (the third name or a
// fresh temporary file), the refusal of an output that is an input, the overwrite question,
// and opening the three streams. It hands on what it settles (the names, then the open files);
// what happens to the files afterwards belongs to the scanner, the writer and the run's
// completion.

#include "command_line.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kiv.h"
#include "platform.h"
#include "process.h"
#include "replace.h"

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

// The temporary output is this prefix, with the process id, and six random characters.
constexpr char k_temporary_prefix[] = "/tmp/kiv_%d_";

void print_usage() { std::fputs(k_usage, stderr); }

[[noreturn]] void refuse_to_replace(const char* path) {
  fail_run("Cannot replace %s: it is not a regular file\n", path);
}

// Opens input `input` for reading and measures it. With `replaced`, the input is to be replaced
// by the result, which only a regular file can be: anything else (a device, a FIFO, a socket, a
// directory), links followed, is refused before it is opened, so that the run neither blocks on
// a FIFO nor turns a device into a file. Returns the input's identity as it was opened. Ends
// the process on failure.
FileIdentity open_input(InputStream* stream, const char* path, bool replaced) {
  struct stat before;
  // A path that leads nowhere gets the open's own message.
  if (replaced && stat(path, &before) == 0 && !S_ISREG(before.st_mode)) refuse_to_replace(path);
  if (!open_input_stream(stream, path))
    fail_run("Cannot open %s: %s\n", path, std::strerror(errno));
  const off_t size = lseek(stream->fd, 0, SEEK_END);
  struct stat st;
  if (size < 0 || fstat(stream->fd, &st) != 0) {
    fail_run("Cannot read %s: %s\n", path, std::strerror(errno));
  }
  // Something else put at the path between the look and the open.
  if (replaced && !S_ISREG(st.st_mode)) refuse_to_replace(path);
  stream->size = size;
  return {static_cast<std::uint64_t>(st.st_dev),
          static_cast<std::uint64_t>(st.st_ino),
          st.st_size,
          modified_time(st).tv_sec,
          modified_time(st).tv_nsec,
          changed_time(st).tv_sec,
          changed_time(st).tv_nsec,
          static_cast<std::uint64_t>(st.st_nlink)};
}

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

const char* set_run_path(int slot, const char* text, bool archive_name) {
  const std::size_t length = std::strlen(text);
  const char* last_dot = std::strrchr(text, '.');
  const char* last_slash = std::strrchr(text, '/');
  const bool extend =
      archive_name && (last_dot == nullptr || (last_slash != nullptr && last_dot < last_slash));
  constexpr char k_extension[] = ".zip";
  const std::size_t extension = extend ? sizeof k_extension - 1 : 0;
  // The name is never cut: one the system cannot take is refused by the system, by name.
  char* path = static_cast<char*>(std::malloc(length + extension + 1));
  if (path == nullptr) return nullptr;
  std::memcpy(path, text, length);
  std::memcpy(path + length, k_extension, extension);
  path[length + extension] = '\0';
  std::free(g_run.paths[slot]);
  g_run.paths[slot] = path;
  return path;
}

CommandLineRequest parse_command_line(int argc, char** argv, RunOptions* options, RunNames* names) {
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
        options->mode = MergeMode::Or;
        break;
      case ArgumentKind::And:
        options->mode = MergeMode::And;
        break;
      case ArgumentKind::Sub:
        options->mode = MergeMode::Sub;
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
        names->paths[options->name_count] = set_run_path(options->name_count, word, true);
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
    std::fputs("kiv " KIV_VERSION "\n", stdout);
  }
  return flush_standard_output();
}

int make_temporary_output(RunNames* names) {
  char prefix[k_owned_name_size];
  std::snprintf(prefix, sizeof prefix, k_temporary_prefix, static_cast<int>(getpid()));
  const int fd = make_owned_file(k_owned_output, AT_FDCWD, prefix);
  if (fd < 0) {
    // Going on with the template's literal name would write to a path anyone can create.
    std::fprintf(stderr, "Cannot create %sXXXXXX: %s\n", prefix, std::strerror(errno));
    return -1;
  }
  // The name is short and absolute, so the file's name is its path.
  names->paths[k_output] = set_run_path(k_output, g_run.owned[k_owned_output].name, false);
  if (names->paths[k_output] == nullptr) {
    std::fputs("Out of memory (names)\n", stderr);
    discard_temporary_output(fd);
    return -1;
  }
  return fd;
}

void discard_temporary_output(int fd) {
  if (fd < 0) return;
  (void)close(fd);
  // The file is this run's own and still empty; a failed removal leaves nothing to recover.
  remove_owned_file(k_owned_output);
}

bool check_output_differs(const RunNames& names) {
  const char* output = names.paths[k_output];
  bool same = strcasecmp(names.paths[k_input_a], output) == 0 ||
              strcasecmp(names.paths[k_input_b], output) == 0;
  // Another spelling of the same file (./a.zip, a link) would be truncated by opening the
  // output before A or B is read.
  struct stat out_stat;
  if (!same && stat(output, &out_stat) == 0) {
    for (int input = k_input_a; input <= k_input_b; ++input) {
      struct stat in_stat;
      if (stat(names.paths[input], &in_stat) == 0 && in_stat.st_dev == out_stat.st_dev &&
          in_stat.st_ino == out_stat.st_ino) {
        same = true;
      }
    }
  }
  if (same) std::fputs("Input and output filenames must be different\n", stderr);
  return !same;
}

bool confirm_overwrite(const RunOptions& options, const RunNames& names) {
  if (options.assume_yes) return true;
  const char* output = names.paths[k_output];
  struct stat out_stat;
  // Ask whenever something stands at the path, even a file this run cannot read.
  if (lstat(output, &out_stat) != 0) return true;
  std::printf("Overwrite %s? (y/n) ", output);
  std::fflush(stdout);
  int answer = std::getchar();
  // Only the first character counts; the rest of its line is read and dropped, up to the
  // end of input at the latest. The first character itself is never taken for the newline.
  if (answer != EOF) {
    int c;
    do {
      c = std::getchar();
    } while (c != '\n' && c != EOF);
  }
  if (answer == 'y' || answer == 'Y') return true;
  std::fputs("Aborted.\n", stderr);
  return false;
}

OpenedFiles open_streams(const RunNames& names, int output_fd) {
  // Only the two-name form has made a temporary output, and only there is A replaced. The
  // output is written through the descriptor that created it rather than by reopening a path
  // that someone else could have replaced meanwhile.
  OpenedFiles opened;
  for (int input = k_input_a; input <= k_input_b; ++input) {
    const char* path = names.paths[input];
    opened.identities[input] =
        open_input(&g_run.inputs[input], path, input == k_input_a && output_fd >= 0);
    opened.inputs[input] = {input, &g_run.inputs[input], path, &g_run.indexes[input]};
  }
  const char* output = names.paths[k_output];
  // The two-name form's result is to replace A.
  bool replaces_a_file = output_fd >= 0;
  attach_output_stream(&g_run.output,
                       output_fd >= 0 ? output_fd : open_output_file(output, &replaces_a_file));
  opened.output = {&g_run.output, output, replaces_a_file};
  return opened;
}
