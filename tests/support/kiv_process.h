// Test-only helpers for running the built kiv binary: a fresh scratch directory per test and a
// runner that feeds standard input (or closes it) and captures standard output, standard error
// and the exit status.

#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kiv_test {

// Whether this build runs under a sanitizer that reserves vast address space (AddressSanitizer,
// ThreadSanitizer), which no address-space limit leaves room for: kiv and the tests both are
// built with it.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool k_sanitizer_reserves_address_space = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool k_sanitizer_reserves_address_space = true;
#else
constexpr bool k_sanitizer_reserves_address_space = false;
#endif
#else
constexpr bool k_sanitizer_reserves_address_space = false;
#endif

// A fresh directory under the system's temporary directory, removed with everything in it
// when the object goes.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  void write(const std::string& name, const std::string& bytes) const;
  std::string read(const std::string& name) const;
  bool exists(const std::string& name) const;

 private:
  std::string path_;
};

// A fresh directory in /dev/shm, for the tests of an A on another file system than /tmp,
// where a run writes its result; removed with everything in it when the object goes. path()
// is empty when no such directory can be had: /dev/shm is missing, or on /tmp's file system.
class ShmDir {
 public:
  ShmDir();
  ~ShmDir();
  ShmDir(const ShmDir&) = delete;
  ShmDir& operator=(const ShmDir&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

struct RunResult {
  int status = -1;  // exit status, or 128 + signal number when killed by a signal
  std::string out;  // standard output
  std::string err;  // standard error
  int pid = -1;     // process id of the run, which names its temporary output
};

// Runs `program` with `args` in directory `cwd`. `input` is written to standard input, which
// is then closed; with no `input`, standard input is closed from the start (/dev/null).
RunResult run_program(const std::string& program, const std::vector<std::string>& args,
                      const std::string& cwd, const std::optional<std::string>& input = {});

// A run of `program` that the test steers while it goes on: it reads what the run prints,
// writes to its standard input, stops and signals it. The run starts with the default action
// for every signal and none blocked, whatever the test program inherited. A run still going
// when the object goes is killed.
class LiveRun {
 public:
  LiveRun(const std::string& program, const std::vector<std::string>& args, const std::string& cwd);
  ~LiveRun();
  LiveRun(const LiveRun&) = delete;
  LiveRun& operator=(const LiveRun&) = delete;

  int pid() const { return pid_; }
  // Reads standard output until it holds `text`; false if the run ends or `seconds` pass first.
  bool wait_for_output(const std::string& text, double seconds = 30);
  // Reads nothing and waits until the pipe of standard output is full, so that the run is
  // blocked in a write of its own there; false if `seconds` pass first.
  bool wait_until_output_blocks(double seconds = 30);
  void send(const std::string& input);  // writes to standard input
  void close_output();  // closes the test's end of standard output's pipe: writes then fail
  void signal(int sig) const;
  // Stops the run (SIGSTOP) and waits until it is stopped; false if it ended first.
  bool stop();
  void resume() const;  // SIGCONT
  // Whether the run has ended (it is reaped then, and finish() reports how).
  bool ended();
  // Closes standard input, reads both outputs to their end and waits for the run.
  RunResult finish();

 private:
  void read_available(int timeout_ms);
  int pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  bool reaped_ = false;
  int wait_status_ = 0;
  RunResult result_;
};

// Runs the kiv binary built alongside the tests.
RunResult run_kiv(const std::vector<std::string>& args, const std::string& cwd,
                  const std::optional<std::string>& input = {});

// Runs of the tests' build of kiv, held at a moment of the run (`moment`: "copying", "before"
// or "after", tests/held/kiv_held_main.cc): the arguments that start one with `args` through
// sh, so that LiveRun("sh", ...) runs it; the FIFOs it waits on, made in `dir`; the wait until
// it is held there (false if it ends or `seconds` pass first); and its release.
std::vector<std::string> held_arguments(const std::string& moment,
                                        const std::vector<std::string>& args);
void make_hold_fifos(const ScratchDir& dir);
bool wait_until_held(LiveRun* run, const ScratchDir& dir, double seconds = 30);
void release_held(const ScratchDir& dir);

// Whether `program` can be found on PATH.
bool have_program(const std::string& program);
// Whether every one of `programs` can; if not, `*missing` says which is not and where to get it.
bool have_all(const std::vector<std::string>& programs, std::string* missing);

// The paths of the files that the kiv run with process id `pid` left in /tmp
// (/tmp/kiv_<pid>_XXXXXX). Tests may run in parallel, so each looks only at its own run, and
// for a run this program started, not at files older than it that an earlier process of the
// same id left.
std::vector<std::string> temporary_files_of(int pid);

// Every entry below a directory: regular files by content, symbolic links by target, other
// kinds by a mark. Comparing two of these shows anything created, removed or changed.
using Snapshot = std::map<std::string, std::string>;
Snapshot snapshot_of(const std::string& root);

// Each name whose entry differs between `now` and `expected`, with how: a message short enough
// to read when large archives differ, where comparing the snapshots would print them whole.
std::vector<std::string> snapshot_differences(const Snapshot& now, const Snapshot& expected);

void write_file(const std::string& path, const std::string& bytes);
std::string read_file(const std::string& path);

}  // namespace kiv_test
