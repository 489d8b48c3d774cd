// Fuzz driver: runs kiv once on the case in the file named by its one argument (layout in
// fuzz_case.h) and aborts when the run breaks an invariant, so that the fuzzer records the case
// as a crash.
//
// kiv ends its process with exit() on every path once files are open, so the run happens in a
// forked child and the parent looks at what it left. The child inherits the fuzzer's coverage
// map, so its edges count. The scratch directory is made once before the fork server starts
// and every run happens in it; it is emptied before and after each run.

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "../src/program/program.h"
#include "fuzz_case.h"

// Sanitizer reports must end a run by a signal, never by an exit status that could pass for
// kiv's own 1. The fuzzer sets its own options; these are for runs by hand and by afl-tmin.
extern "C" const char* __asan_default_options() {
  return "abort_on_error=1:detect_leaks=1:exitcode=86";
}
extern "C" const char* __ubsan_default_options() {
  return "halt_on_error=1:abort_on_error=1:print_stacktrace=1";
}
extern "C" const char* __lsan_default_options() { return "exitcode=87"; }

namespace {

const char* const k_run_files[] = {"a.zip", "b.zip", "out.zip"};

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "kiv_fuzz: %s: %s\n", what, std::strerror(errno));
  std::exit(2);
}

bool read_file(const char* path, std::string* bytes) {
  const int fd = open(path, O_RDONLY);
  if (fd < 0) return false;
  bytes->clear();
  char buffer[65536];
  ssize_t got;
  while ((got = read(fd, buffer, sizeof buffer)) > 0)
    bytes->append(buffer, static_cast<std::size_t>(got));
  close(fd);
  return got == 0;
}

void write_file(const char* path, const std::string& bytes) {
  const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) die(path);
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t put = write(fd, bytes.data() + done, bytes.size() - done);
    if (put < 0) die(path);
    done += static_cast<std::size_t>(put);
  }
  close(fd);
}

// Paths of the files in directory `dir` whose names start with `prefix`, leaving out a.zip,
// b.zip and out.zip when `keep_run_files`.
std::vector<std::string> list(const char* dir, const std::string& prefix, bool keep_run_files) {
  std::vector<std::string> found;
  DIR* d = opendir(dir);
  if (d == nullptr) return found;
  while (const dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == ".." || name.compare(0, prefix.size(), prefix) != 0) continue;
    bool keep = false;
    for (const char* run_file : k_run_files) keep = keep || (keep_run_files && name == run_file);
    if (!keep) found.push_back(std::string(dir) + "/" + name);
  }
  closedir(d);
  return found;
}

void empty_scratch() {
  for (const std::string& path : list(".", "", false)) (void)unlink(path.c_str());
}

[[noreturn]] void run_kiv_child(const kiv_fuzz::FuzzCase& c, int answer_fd, int go_fd, int err_fd) {
  // Die with the parent, so that a run the fuzzer times out does not live on.
  (void)prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() == 1) _exit(3);
  // Wait until the parent has noted what /tmp already holds under this process id.
  char go;
  if (read(go_fd, &go, 1) != 1) _exit(3);
  close(go_fd);
  dup2(answer_fd, 0);
  close(answer_fd);
  const int null_fd = open("/dev/null", O_WRONLY);
  dup2(null_fd, 1);
  close(null_fd);
  dup2(err_fd, 2);
  close(err_fd);
  std::vector<std::string> words = {"kiv"};
  words.insert(words.end(), c.args.begin(), c.args.end());
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  std::exit(kiv_main(static_cast<int>(words.size()), argv.data()));
}

kiv_fuzz::Observation run_case(const kiv_fuzz::FuzzCase& c) {
  empty_scratch();
  write_file("a.zip", c.a);
  write_file("b.zip", c.b);

  int answer[2], go[2];
  if (pipe(answer) != 0 || pipe(go) != 0) die("pipe");
  // kiv's standard error goes to a file that has no name by the time the run begins, so that
  // the run directory holds only what kiv made; a pipe could fill with a sanitizer's report.
  const int err_fd = open("stderr", O_RDWR | O_CREAT | O_TRUNC, 0600);
  if (err_fd < 0 || unlink("stderr") != 0) die("stderr");
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0) die("fork");
  if (pid == 0) {
    close(answer[1]);
    close(go[1]);
    run_kiv_child(c, answer[0], go[0], err_fd);
  }
  close(answer[0]);
  close(go[0]);
  // Process ids come round again quickly, and /tmp is shared: a file that an earlier process
  // with this id left there is not this run's.
  const std::string prefix = "kiv_" + std::to_string(pid) + "_";
  const std::vector<std::string> before = list("/tmp", prefix, false);
  (void)signal(SIGPIPE, SIG_IGN);
  (void)!write(go[1], "g", 1);
  close(go[1]);
  // At most a few bytes, far below what a pipe holds; kiv may never read them.
  (void)!write(answer[1], c.answer.data(), c.answer.size());
  close(answer[1]);

  // The child stays a zombie, holding its id, until /tmp has been looked at.
  siginfo_t info{};
  while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0) {
    if (errno != EINTR) die("waitid");
  }
  kiv_fuzz::Observation o;
  for (const std::string& path : list("/tmp", prefix, false)) {
    bool old = false;
    for (const std::string& b : before) old = old || b == path;
    if (!old) o.tmp_leftovers.push_back(path);
  }
  for (const std::string& path : o.tmp_leftovers) (void)unlink(path.c_str());
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) die("waitpid");
  }
  o.signalled = WIFSIGNALED(status);
  o.status = o.signalled ? WTERMSIG(status) : WEXITSTATUS(status);
  o.a_exists = read_file("a.zip", &o.a_after);
  o.b_exists = read_file("b.zip", &o.b_after);
  o.out_exists = read_file("out.zip", &o.out_after);
  o.stray_files = list(".", "", true);
  empty_scratch();
  o.err_captured = lseek(err_fd, 0, SEEK_SET) == 0;
  char buffer[4096];
  ssize_t got;
  while (o.err_captured && (got = read(err_fd, buffer, sizeof buffer)) > 0) {
    o.err.append(buffer, static_cast<std::size_t>(got));
  }
  close(err_fd);
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: kiv_fuzz CASE-FILE\n", stderr);
    return 2;
  }
  // KIV_FUZZ_SCRATCH names the directory to make the scratch directory in (default: TMPDIR or
  // /tmp). Its name must not look like kiv's own temporary files.
  // The case file is read after the move into the scratch directory, once per run, and may
  // not exist yet when the fork server starts.
  std::string case_path = argv[1];
  if (case_path[0] != '/') {
    char cwd[4096];
    if (getcwd(cwd, sizeof cwd) == nullptr) die("getcwd");
    case_path = std::string(cwd) + "/" + case_path;
  }
  const char* base = std::getenv("KIV_FUZZ_SCRATCH");
  if (base == nullptr || *base == '\0') base = std::getenv("TMPDIR");
  if (base == nullptr || *base == '\0') base = "/tmp";
  std::string scratch = std::string(base) + "/kivfuzz_XXXXXX";
  if (mkdtemp(scratch.data()) == nullptr) die("mkdtemp");
  if (chdir(scratch.c_str()) != 0) die("chdir");
  // Under the fuzzer every run is a fork of this point and the directory outlives them all;
  // fuzz/run.sh removes it with its work directory.
  const bool under_fuzzer = std::getenv("__AFL_SHM_ID") != nullptr;

#ifdef __AFL_HAVE_MANUAL_CONTROL
  __AFL_INIT();
#endif

  std::string bytes;
  if (!read_file(case_path.c_str(), &bytes)) die(case_path.c_str());
  const kiv_fuzz::FuzzCase c = kiv_fuzz::decode_case(bytes);
  const kiv_fuzz::Observation o = run_case(c);
  if (!under_fuzzer) {
    (void)chdir("/");
    (void)rmdir(scratch.c_str());
  }
  const std::string why = kiv_fuzz::check_run(c, o);
  // KIV_FUZZ_REPORT=1 says how each run ended, for looking at cases by hand.
  const char* report = std::getenv("KIV_FUZZ_REPORT");
  if (report != nullptr && *report == '1') {
    std::fprintf(stderr, "kiv_fuzz: %s %d, output %zu bytes, A %s\n",
                 o.signalled ? "signal" : "exit", o.status,
                 c.two_names ? o.a_after.size() : o.out_after.size(),
                 o.a_after == c.a ? "unchanged" : "replaced");
  }
  if (!why.empty() || (report != nullptr && *report == '1')) {
    std::fputs(o.err.c_str(), stderr);
  }
  if (!why.empty()) {
    std::fprintf(stderr, "kiv_fuzz: invariant broken: %s\n", why.c_str());
    std::abort();
  }
  return 0;
}
