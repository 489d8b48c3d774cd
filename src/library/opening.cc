// The opening of a run: the output path (the third name or a fresh temporary file), the refusal
// of an output that is an input, the overwrite question, and opening the three files. It hands
// on what it settles (the names, then the open files); what happens to the files afterwards
// belongs to the scanner, the writer and the run's completion.

#include "opening.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform.h"
#include "replace.h"

namespace {

// The temporary output is this prefix, with the process id, and six random characters.
constexpr char k_temporary_prefix[] = "/tmp/kiv_%d_";

Failure refuse_to_replace(const char* path) {
  return Failure::of(FailureKind::Usage, "Cannot replace %s: it is not a regular file\n", path);
}

// Opens input `input` for reading and measures it. With `replaced`, the input is to be replaced
// by the result, which only a regular file can be: anything else (a device, a FIFO, a socket, a
// directory), links followed, is refused before it is opened, so that the run neither blocks on
// a FIFO nor turns a device into a file. Returns the input's identity as it was opened.
Result<FileIdentity> open_input(InputStream* stream, const char* path, bool replaced) {
  struct stat before;
  // A path that leads nowhere gets the open's own message.
  if (replaced && stat(path, &before) == 0 && !S_ISREG(before.st_mode)) {
    return refuse_to_replace(path);
  }
  if (!open_input_stream(stream, path)) {
    return Failure::of(FailureKind::CannotOpen, "Cannot open %s: %s\n", path, std::strerror(errno));
  }
  const off_t size = lseek(stream->fd, 0, SEEK_END);
  struct stat st;
  if (size < 0 || fstat(stream->fd, &st) != 0) {
    return Failure::of(FailureKind::CannotOpen, "Cannot read %s: %s\n", path, std::strerror(errno));
  }
  // Something else put at the path between the look and the open.
  if (replaced && !S_ISREG(st.st_mode)) return refuse_to_replace(path);
  stream->size = size;
  return FileIdentity{static_cast<std::uint64_t>(st.st_dev),
                      static_cast<std::uint64_t>(st.st_ino),
                      st.st_size,
                      modified_time(st).tv_sec,
                      modified_time(st).tv_nsec,
                      changed_time(st).tv_sec,
                      changed_time(st).tv_nsec,
                      static_cast<std::uint64_t>(st.st_nlink)};
}

}  // namespace

Failure make_temporary_output(RunContext* run, RunNames* names) {
  char prefix[k_owned_name_size];
  std::snprintf(prefix, sizeof prefix, k_temporary_prefix, static_cast<int>(getpid()));
  const int fd = run->owned.make(k_owned_output, AT_FDCWD, prefix);
  if (fd < 0) {
    // Going on with the template's literal name would write to a path anyone can create.
    return Failure::of(FailureKind::CannotCreate, "Cannot create %sXXXXXX: %s\n", prefix,
                       std::strerror(errno));
  }
  // The name is short and absolute, so the file's name is its path.
  // The output is written through the descriptor that created it rather than by reopening a
  // path that someone else could have replaced meanwhile.
  attach_output_stream(&run->output, fd);
  names->paths[k_output] = set_run_path(run, k_output, run->owned.file(k_owned_output).name);
  if (names->paths[k_output] == nullptr) {
    return Failure::fixed(FailureKind::OutOfMemory, "Out of memory (names)\n");
  }
  return {};
}

Failure check_output_differs(const RunNames& names) {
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
  if (!same) return {};
  return Failure::fixed(FailureKind::Usage, "Input and output filenames must be different\n");
}

Failure confirm_overwrite(const RunOptions& options, const RunNames& names,
                          const RunReport& report) {
  if (options.assume_yes) return {};
  const char* output = names.paths[k_output];
  struct stat out_stat;
  // Ask whenever something stands at the path, even a file this run cannot read.
  if (lstat(output, &out_stat) != 0) return {};
  if (report_ask_overwrite(report, output)) return {};
  return Failure::fixed(FailureKind::Usage, "Aborted.\n");
}

Result<OpenedFiles> open_streams(RunContext* run, const RunNames& names, bool temporary_output) {
  // Only the two-name form has made a temporary output, and only there is A replaced.
  OpenedFiles opened;
  for (int input = k_input_a; input <= k_input_b; ++input) {
    const char* path = names.paths[input];
    Result<FileIdentity> identity =
        open_input(&run->inputs[input], path, input == k_input_a && temporary_output);
    if (!identity.ok()) return identity.take_failure();
    opened.identities[input] = identity.value();
    opened.inputs[input] = {input, &run->inputs[input], path, &run->indexes[input]};
  }
  const char* output = names.paths[k_output];
  // The two-name form's result is to replace A.
  bool replaces_a_file = temporary_output;
  if (!temporary_output) {
    Result<int> fd = open_output_file(run, output, &replaces_a_file);
    if (!fd.ok()) return fd.take_failure();
    attach_output_stream(&run->output, fd.value());
  }
  opened.output = {&run->output, output, replaces_a_file};
  return opened;
}
