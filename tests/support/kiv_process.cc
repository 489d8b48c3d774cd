/*
 * Runs programs as child processes for the tests and examines what they leave on disk.
 * spawn_with_pipes starts each child and records its start time; run_program then serves the pipes
 * to the end in one loop, while LiveRun keeps them open between calls so that a test can act in
 * the middle of a run. temporary_files_of uses the recorded times to pass over files of an earlier
 * process with the same id. For a held run the order is make_hold_fifos, start, wait_until_held,
 * release_held.
 */
#include "support/kiv_process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>

namespace kiv_test {

namespace {

// When each process this program started was started: a process id comes round again once the
// system has used the others, and a file a long-gone run of that id left in /tmp (a run that was
// killed, a result kept for the user) is not the new run's.
std::mutex g_started_lock;
// Guarded by g_started_lock. Entries are not erased; a process id that comes round again
// overwrites its earlier time.
std::map<int, timespec> g_started;

// The real-time clock, not a steady one, because the result is compared with file times.
timespec now_real() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return now;
}

void note_started(int pid, const timespec& when) {
  const std::lock_guard<std::mutex> hold(g_started_lock);
  g_started[pid] = when;
}

// Whether a file whose status last changed at `changed` is older than the start of the run
// with process id `pid`, by more than file times lag behind the clock.
bool before_start_of(int pid, const timespec& changed) {
  const std::lock_guard<std::mutex> hold(g_started_lock);
  const auto known = g_started.find(pid);
  // Nothing is known of a process that this program did not start, so none of its files count as
  // old.
  if (known == g_started.end()) return false;
  const auto ns = [](const timespec& t) {
    return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
  };
  // With the 50 ms allowance, a file changed 30 ms before the recorded start still counts as the
  // run's, and one changed 60 ms before it does not.
  return ns(changed) + 50000000LL < ns(known->second);
}

}  // namespace

ScratchDir::ScratchDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern =
      std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/kivtest_XXXXXX";
  // mkdtemp replaces the X's in place, so `pattern` holds the real name afterwards.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

namespace {

// Removes `path` and everything in it, giving back first the write permission that a test
// may have taken from a directory to provoke a failure.
void remove_tree(const std::string& path) {
  // Errors are collected and dropped rather than thrown: destructors call this, and an exception
  // leaving one would end the test program.
  std::error_code ignored;
  for (auto it = std::filesystem::recursive_directory_iterator(path, ignored);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
    // A directory gets its permissions back before the iterator's next step enters it. Links are
    // left out because changing permissions follows them, and would alter a target that may lie
    // outside the tree.
    if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ignored);
    }
  }
  // The iteration yields what is below `path`, not `path` itself.
  std::filesystem::permissions(path, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ignored);
  std::filesystem::remove_all(path, ignored);
}

}  // namespace

ScratchDir::~ScratchDir() { remove_tree(path_); }

ShmDir::ShmDir() {
  char pattern[] = "/dev/shm/kivtest_XXXXXX";
  if (mkdtemp(pattern) == nullptr) return;
  path_ = pattern;
  struct stat shm, tmp;
  // Equal device numbers mean one file system. The directory is then of no use to the tests, and
  // clearing path_ both reports that and leaves the destructor nothing to remove.
  if (stat(pattern, &shm) != 0 || stat("/tmp", &tmp) != 0 || shm.st_dev == tmp.st_dev) {
    remove_tree(path_);
    path_.clear();
  }
}

ShmDir::~ShmDir() {
  if (!path_.empty()) remove_tree(path_);
}

void ScratchDir::write(const std::string& name, const std::string& bytes) const {
  write_file(file(name), bytes);
}

std::string ScratchDir::read(const std::string& name) const { return read_file(file(name)); }

bool ScratchDir::exists(const std::string& name) const {
  struct stat st;
  // lstat does not follow links, so a link whose target is missing still exists here.
  return lstat(file(name).c_str(), &st) == 0;
}

Snapshot snapshot_of(const std::string& root) {
  Snapshot files;
  for (const std::filesystem::directory_entry& e :
       std::filesystem::recursive_directory_iterator(root)) {
    // Not fs::relative, which follows links and would file a link under its target's name.
    const std::string name = e.path().lexically_relative(root).string();
    // Links are tested first, because is_directory and is_regular_file look at a link's target.
    // The iterator does not enter linked directories either.
    if (e.is_symlink()) {
      files[name] = "link to " + std::filesystem::read_symlink(e.path()).string();
    } else if (e.is_directory()) {
      files[name] = "directory";
    } else if (e.is_regular_file()) {
      files[name] = "file " + read_file(e.path().string());
    } else {
      files[name] = "special file";
    }
  }
  return files;
}

// Goes through `now` for names made or changed, then through `expected` for names gone, so the
// latter come last. The sizes include the description's prefix: a file holding "abc" is described
// as "file abc", 8 bytes.
std::vector<std::string> snapshot_differences(const Snapshot& now, const Snapshot& expected) {
  std::vector<std::string> found;
  for (const auto& [name, entry] : now) {
    const auto other = expected.find(name);
    if (other == expected.end()) {
      found.push_back(name + ": made");
    } else if (other->second != entry) {
      found.push_back(name + ": changed (" + std::to_string(other->second.size()) + " -> " +
                      std::to_string(entry.size()) + " bytes of description)");
    }
  }
  for (const auto& [name, entry] : expected) {
    if (now.find(name) == now.end()) found.push_back(name + ": gone");
  }
  return found;
}

void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // A failed open is caught here as well, since writing to an unopened stream marks it as failed.
  if (!out) throw std::runtime_error("cannot write " + path);
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

namespace {

void set_nonblocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

// A program started with pipes on its standard descriptors: the test's ends of them.
struct Spawned {
  // After a failed start the three descriptors stay -1. After a successful one they belong to the
  // caller, who has to close them and wait for `pid`.
  pid_t pid = -1;
  int error = 0;  // why it could not be started, or 0
  int in = -1, out = -1, err = -1;
};

// Starts `program` with `args` in `cwd`, its standard output and error on pipes, and its
// standard input on a pipe when `input_pipe`, else on /dev/null. With `default_signals` it
// starts with the default action for every signal and none blocked, whatever this program
// inherited. posix_spawn rather than fork: forking a test program built with AddressSanitizer
// copies its large shadow mappings and makes every run slow.
Spawned spawn_with_pipes(const std::string& program, const std::vector<std::string>& args,
                         const std::string& cwd, bool input_pipe, bool default_signals) {
  int in_pipe[2], out_pipe[2], err_pipe[2];
  if (pipe(in_pipe) != 0 || pipe(out_pipe) != 0 || pipe(err_pipe) != 0) {
    throw std::runtime_error("pipe failed");
  }
  // `argv` points into these strings, so `words` must not change once the pointers are taken.
  std::vector<std::string> words = {program};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (input_pipe) {
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  // The actions run in order, so the originals are closed only after their copies are in place. A
  // child that kept the write end of its own input pipe would never see that input end.
  for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) {
    posix_spawn_file_actions_addclose(&actions, fd);
  }
  // Changes the directory of the child alone; the test program stays where it is.
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  // A test started from a background job inherits SIGINT and SIGQUIT ignored.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  if (default_signals) {
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setsigmask(&attributes, &none);
    // The signal sets above take effect only with these flags.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  }
  Spawned spawned;
  // Taken before the start, so that no file the child makes can be older than its recorded time by
  // the clock.
  const timespec started = now_real();
  spawned.error = posix_spawnp(&spawned.pid, argv[0], &actions, &attributes, argv.data(), environ);
  if (spawned.error == 0) note_started(spawned.pid, started);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // The child's ends have to be closed here too: while this process held a write end, reading the
  // outputs would never come to an end.
  close(in_pipe[0]);
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (spawned.error != 0) {
    close(in_pipe[1]);
    close(out_pipe[0]);
    close(err_pipe[0]);
    return spawned;
  }
  ::signal(SIGPIPE, SIG_IGN);
  spawned.in = in_pipe[1];
  spawned.out = out_pipe[0];
  spawned.err = err_pipe[0];
  return spawned;
}

}  // namespace

RunResult run_program(const std::string& program, const std::vector<std::string>& args,
                      const std::string& cwd, const std::optional<std::string>& input) {
  const Spawned spawned = spawn_with_pipes(program, args, cwd, input.has_value(), false);
  // A failed start is reported as a result, with the shell's status 127 and `pid` left at -1, not
  // as an exception.
  if (spawned.error != 0) {
    RunResult failed;
    failed.status = 127;
    failed.err = "cannot start " + program + ": " + std::strerror(spawned.error) + "\n";
    return failed;
  }
  const pid_t pid = spawned.pid;

  RunResult result;
  result.pid = static_cast<int>(pid);
  const std::string to_send = input.value_or("");
  std::size_t sent = 0;
  int in_fd = spawned.in;
  // Covers both no input and empty input: closing at once lets a child that reads its input see
  // the end of it.
  if (sent == to_send.size()) {
    close(in_fd);
    in_fd = -1;
  } else {
    // A blocking write of more than the pipe can take would wait for the child, which may itself
    // be waiting for its output to be read. Non-blocking, the write takes what fits and the loop
    // goes on to read.
    set_nonblocking(in_fd);
  }
  int out_fd = spawned.out, err_fd = spawned.err;
  // The end of both outputs finishes the loop, whether or not all the input was sent. A process
  // the child leaves behind with these pipes open would keep it going.
  while (out_fd >= 0 || err_fd >= 0) {
    pollfd fds[3];
    int n = 0;
    if (out_fd >= 0) fds[n++] = {out_fd, POLLIN, 0};
    if (err_fd >= 0) fds[n++] = {err_fd, POLLIN, 0};
    if (in_fd >= 0) fds[n++] = {in_fd, POLLOUT, 0};
    if (poll(fds, static_cast<nfds_t>(n), -1) < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("poll failed");
    }
    for (int i = 0; i < n; ++i) {
      // A hang-up or error sets revents as well, and is then found by the read or write below.
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == in_fd) {
        ssize_t w = write(in_fd, to_send.data() + sent, to_send.size() - sent);
        if (w > 0) sent += static_cast<std::size_t>(w);
        // A child may close its input early. As SIGPIPE is ignored since the start, the write then
        // fails with an error, and the rest of the input is dropped while the outputs are still
        // read.
        if (w < 0 || sent == to_send.size()) {
          close(in_fd);
          in_fd = -1;
        }
        continue;
      }
      char buffer[65536];
      ssize_t r = read(fds[i].fd, buffer, sizeof buffer);
      std::string& sink = fds[i].fd == out_fd ? result.out : result.err;
      if (r > 0) {
        sink.append(buffer, static_cast<std::size_t>(r));
      } else {
        close(fds[i].fd);
        (fds[i].fd == out_fd ? out_fd : err_fd) = -1;
      }
    }
  }
  if (in_fd >= 0) close(in_fd);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Killed by SIGKILL, signal 9, a run reports 128 + 9 = 137.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

LiveRun::LiveRun(const std::string& program, const std::vector<std::string>& args,
                 const std::string& cwd) {
  // The input pipe is always made, and its end here stays blocking; only the outputs are made
  // non-blocking, for read_available.
  const Spawned spawned = spawn_with_pipes(program, args, cwd, true, true);
  if (spawned.error != 0) {
    throw std::runtime_error("cannot start " + program + ": " + std::strerror(spawned.error));
  }
  pid_ = static_cast<int>(spawned.pid);
  result_.pid = pid_;
  in_ = spawned.in;
  out_ = spawned.out;
  err_ = spawned.err;
  set_nonblocking(out_);
  set_nonblocking(err_);
}

LiveRun::~LiveRun() {
  // Once reaped, the process id may belong to another process, so it must not be signalled. The
  // wait keeps a killed run from remaining as a zombie.
  if (!reaped_ && pid_ > 0) {
    kill(pid_, SIGKILL);
    kill(pid_, SIGCONT);
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  for (int fd : {in_, out_, err_}) {
    if (fd >= 0) close(fd);
  }
}

// Waits at most `timeout_ms` and makes at most one read from each output, so callers repeat it. A
// timeout and an interrupted poll both return without effect.
void LiveRun::read_available(int timeout_ms) {
  pollfd fds[2];
  int n = 0;
  if (out_ >= 0) fds[n++] = {out_, POLLIN, 0};
  if (err_ >= 0) fds[n++] = {err_, POLLIN, 0};
  if (n == 0) return;
  if (poll(fds, static_cast<nfds_t>(n), timeout_ms) <= 0) return;
  for (int i = 0; i < n; ++i) {
    if (fds[i].revents == 0) continue;
    const bool is_out = fds[i].fd == out_;
    char buffer[65536];
    const ssize_t r = read(fds[i].fd, buffer, sizeof buffer);
    // A read that merely finds nothing yet (EAGAIN) leaves the descriptor open. The end of the
    // output or another error closes it and sets it to -1, which the callers' loops take as the
    // end.
    if (r > 0) {
      (is_out ? result_.out : result_.err).append(buffer, static_cast<std::size_t>(r));
    } else if (r == 0 || errno != EAGAIN) {
      close(fds[i].fd);
      (is_out ? out_ : err_) = -1;
    }
  }
}

bool LiveRun::wait_for_output(const std::string& text, double seconds) {
  const auto give_up = std::chrono::steady_clock::now() +
                       std::chrono::milliseconds(static_cast<long>(seconds * 1000));
  // Searches everything printed since the start, so text that an earlier call already read counts
  // at once. Standard error is drained along the way, which keeps the run from blocking on it.
  while (result_.out.find(text) == std::string::npos) {
    if (out_ < 0 || std::chrono::steady_clock::now() > give_up) return false;
    read_available(50);
  }
  return true;
}

bool LiveRun::wait_until_output_blocks(double seconds) {
  // Compares the bytes waiting in the pipe with its capacity, looking about every millisecond.
  // Reading in the meantime would make room and let the run go on.
  const int capacity = fcntl(out_, F_GETPIPE_SZ);
  const auto give_up = std::chrono::steady_clock::now() +
                       std::chrono::milliseconds(static_cast<long>(seconds * 1000));
  while (std::chrono::steady_clock::now() < give_up) {
    int queued = 0;
    if (ioctl(out_, FIONREAD, &queued) != 0) return false;
    if (capacity > 0 && queued >= capacity) return true;
    usleep(1000);
  }
  return false;
}

void LiveRun::send(const std::string& input) {
  // The pipe may take only part at a time, and the write blocks while it is full. If the run no
  // longer reads, the error ends the loop and the rest is dropped without a report.
  std::size_t sent = 0;
  while (in_ >= 0 && sent < input.size()) {
    const ssize_t w = write(in_, input.data() + sent, input.size() - sent);
    if (w < 0) {
      if (errno == EINTR) continue;
      break;
    }
    sent += static_cast<std::size_t>(w);
  }
}

void LiveRun::close_output() {
  if (out_ >= 0) close(out_);
  // With -1 here, finish() waits for the end of standard error alone, and wait_for_output fails
  // unless the text was already read.
  out_ = -1;
}

void LiveRun::signal(int sig) const { ::kill(pid_, sig); }

bool LiveRun::stop() {
  if (reaped_) return false;
  ::kill(pid_, SIGSTOP);
  while (true) {
    // WUNTRACED makes waitpid report a stop as well as an end. If the run ended first, this call
    // has reaped it, and the status is kept for finish().
    const pid_t got = waitpid(pid_, &wait_status_, WUNTRACED);
    if (got < 0 && errno == EINTR) continue;
    if (got == pid_ && WIFSTOPPED(wait_status_)) return true;
    if (got == pid_) reaped_ = true;
    return false;
  }
}

void LiveRun::resume() const { ::kill(pid_, SIGCONT); }

bool LiveRun::ended() {
  if (reaped_) return true;
  // WNOHANG returns 0 while the run goes on. An exit status can be collected only once, so it is
  // kept in wait_status_.
  const pid_t got = waitpid(pid_, &wait_status_, WNOHANG);
  if (got == pid_) reaped_ = true;
  return reaped_;
}

RunResult LiveRun::finish() {
  // Closing the input comes first: a run that reads to the end of its input would otherwise never
  // finish, and the loop below would wait for it forever. A stopped run has to be resumed before
  // this call for the same reason.
  if (in_ >= 0) {
    close(in_);
    in_ = -1;
  }
  while (out_ >= 0 || err_ >= 0) read_available(1000);
  // Skipped when stop() or ended() has already collected the status.
  while (!reaped_) {
    if (waitpid(pid_, &wait_status_, 0) == pid_) {
      reaped_ = true;
    } else if (errno != EINTR) {
      break;
    }
  }
  result_.status =
      WIFEXITED(wait_status_) ? WEXITSTATUS(wait_status_) : 128 + WTERMSIG(wait_status_);
  return result_;
}

RunResult run_kiv(const std::vector<std::string>& args, const std::string& cwd,
                  const std::optional<std::string>& input) {
  return run_program(KIV_BINARY, args, cwd, input);
}

bool have_program(const std::string& program) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return false;
  std::stringstream dirs(path);
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    // Empty entries of PATH, which a shell takes as the current directory, are passed over.
    if (!dir.empty() && access((dir + "/" + program).c_str(), X_OK) == 0) return true;
  }
  return false;
}

// Stops at the first program not found; `*missing` is left as it was when all are there.
bool have_all(const std::vector<std::string>& programs, std::string* missing) {
  for (const std::string& p : programs) {
    if (!have_program(p)) {
      *missing = p + " is not installed (scripts/install-deps.sh installs it)";
      return false;
    }
  }
  return true;
}

std::vector<std::string> temporary_files_of(int pid) {
  std::vector<std::string> found;
  // The closing underscore keeps process id 12 from matching the files of 123.
  const std::string prefix = "kiv_" + std::to_string(pid) + "_";
  DIR* dir = opendir("/tmp");
  if (dir == nullptr) return found;
  while (dirent* e = readdir(dir)) {
    if (std::strncmp(e->d_name, prefix.c_str(), prefix.size()) != 0) continue;
    const std::string path = std::string("/tmp/") + e->d_name;
    struct stat st;
    // A file that lstat cannot examine stays in the list.
    if (lstat(path.c_str(), &st) == 0 && before_start_of(pid, st.st_ctim)) continue;
    found.push_back(path);
  }
  closedir(dir);
  return found;
}

std::vector<std::string> held_arguments(const std::string& moment,
                                        const std::vector<std::string>& args) {
  // sh takes the word after the script as $0, here the binary, and the rest as "$@", so arguments
  // with spaces survive. exec puts the binary in the shell's place under the same process id, so
  // LiveRun's signals and pid() concern kiv itself. `moment` becomes part of the script and must
  // be a plain word.
  std::vector<std::string> words = {"-c", "KIV_HELD_AT=" + moment + " exec \"$0\" \"$@\"",
                                    KIV_HELD_BINARY};
  words.insert(words.end(), args.begin(), args.end());
  return words;
}

void make_hold_fifos(const ScratchDir& dir) {
  for (const char* name : {"held", "go"}) {
    // Fails when the name exists, so this can be called once for a directory.
    if (mkfifo(dir.file(name).c_str(), 0600) != 0) {
      throw std::runtime_error(std::string("mkfifo failed: ") + std::strerror(errno));
    }
  }
}

bool wait_until_held(LiveRun* run, const ScratchDir& dir, double seconds) {
  // Without O_NONBLOCK, opening a FIFO to read would wait for a writer, and neither the deadline
  // nor the run's end would be noticed.
  const int held = open(dir.file("held").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (held < 0) return false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  bool got = false;
  // ended() may reap the run here; finish() still reports its status afterwards.
  while (!got && std::chrono::steady_clock::now() < deadline && !run->ended()) {
    pollfd p = {held, POLLIN, 0};
    (void)poll(&p, 1, 20);
    char byte = 0;
    got = read(held, &byte, 1) == 1;
    // Until a writer comes, a read finds the end of the file; poll may say so at once.
    if (!got) (void)poll(nullptr, 0, 5);
  }
  close(held);
  return got;
}

void release_held(const ScratchDir& dir) {
  // This open waits until the FIFO has a reader, so call it only after wait_until_held has
  // returned true.
  const int go = open(dir.file("go").c_str(), O_WRONLY | O_CLOEXEC);
  if (go < 0) throw std::runtime_error(std::string("cannot open go: ") + std::strerror(errno));
  const bool sent = write(go, "g", 1) == 1;
  close(go);
  if (!sent) throw std::runtime_error("cannot release the held run");
}

}  // namespace kiv_test
