// The command line and the run state seen from outside: the built kiv runs in a fresh
// directory on small archives, and each case compares standard output, standard error, the
// exit status and every file in the directory byte for byte. Every run is also checked for a
// temporary output left behind in /tmp.

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "support/kiv_process.h"
#include "support/readers.h"
#include "support/zip_builder.h"

namespace kiv_test {
namespace {

namespace fs = std::filesystem;

const std::string k_usage =
    "Usage: kiv zipA.zip zipB.zip [out.zip]  options: /q /y /t /or /and /sub\n"
    "Default: out = temp file \xE2\x86\x92 replace zipA if smaller\n"
    "Picks smallest compressed size when name/CRC/time/uncompressed-size match\n"
    "Options:              | (none)   out=A     copy file from B only if smaller\n"
    "  /q: quiet operation | /or      out=A|B   combine 2 ZIPs, taking smallest\n"
    "  /y: ok to overwrite | /and     out=A&B   keep only files present in both ZIPs\n"
    "  /t: test each copy  | /sub     out=A&~B  remove files with matching names\n"
    "\n";
// --help prints one line more than the usage text, which usage errors print as it stands.
const std::string k_help =
    k_usage + "  --modify-window=N  count modification times up to N seconds apart as equal\n";
const std::string k_too_many = "Too many ZIP files specified\n";
const std::string k_refused = "Input and output filenames must be different\n";
const std::string k_aborted = "Aborted.\n";
const std::string k_old_output = "an older output, not an archive";

std::string warning(const std::string& word) { return "Warning: unknown option " + word + "\n"; }
std::string invalid_window(const std::string& word) {
  return "Invalid value in " + word + ": a number of seconds from 0 to 86400 is expected\n";
}
std::string error_text(int error) { return std::strerror(error); }

// The inputs of every case: one file that both hold, B's copy smaller; one only in A; one
// only in B. Each mode writes a different archive from them.
ZipEntry a_same() { return raw_entry("same.txt", 100, 500, 0x1234abcd); }
ZipEntry b_same() {
  ZipEntry e = raw_entry("same.txt", 60, 500, 0x1234abcd);
  e.data = std::string(60, 'b');
  return e;
}
ZipEntry a_only() { return raw_entry("only_a.txt", 30, 40, 0x0badf00d); }
ZipEntry b_only() {
  ZipEntry e = raw_entry("only_b.txt", 20, 25, 0x600df00d);
  e.data = std::string(20, 'b');
  return e;
}
std::string archive_a() { return build_zip({a_same(), a_only()}); }
std::string archive_b() { return build_zip({b_same(), b_only()}); }
std::string default_output() { return expected_output({b_same(), a_only()}); }
std::string or_output() { return expected_output({b_same(), a_only(), b_only()}); }
std::string sub_output() { return expected_output({a_only()}); }
std::string and_output() { return expected_output({b_same()}); }

// A fresh directory holding a.zip and b.zip.
struct Scene {
  ScratchDir dir;
  Scene() {
    dir.write("a.zip", archive_a());
    dir.write("b.zip", archive_b());
  }
  // "@" stands for the directory's absolute path, so that rows can hold absolute names.
  std::string expand(const std::string& text) const {
    std::string out;
    for (char c : text) {
      if (c == '@') {
        out += dir.path();
      } else {
        out += c;
      }
    }
    return out;
  }
  Snapshot snapshot() const { return snapshot_of(dir.path()); }
  RunResult run(const std::vector<std::string>& args,
                const std::optional<std::string>& input = {}) const {
    std::vector<std::string> words;
    for (const std::string& a : args) words.push_back(expand(a));
    RunResult r = run_kiv(words, dir.path(), input);
    expect_no_temporary_files(r.pid);
    return r;
  }
};

// Compares standard output with `expected`, in which "<temp>" stands for the temporary
// output of run `pid`: "/tmp/kiv_<pid>_" and six characters.
void expect_stdout(const RunResult& r, const std::string& expected) {
  const std::string marker = "<temp>";
  const std::size_t at = expected.find(marker);
  if (at == std::string::npos) {
    EXPECT_EQ(r.out, expected);
    return;
  }
  auto escape = [](const std::string& text) {
    return std::regex_replace(text, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
  };
  const std::string pattern = escape(expected.substr(0, at)) + "/tmp/kiv_" + std::to_string(r.pid) +
                              "_[^/]{6}" + escape(expected.substr(at + marker.size()));
  EXPECT_TRUE(std::regex_match(r.out, std::regex(pattern)))
      << "stdout: \"" << r.out << "\"\nwanted: \"" << expected << "\"";
}

void expect_result(const RunResult& r, int status, const std::string& out, const std::string& err) {
  EXPECT_EQ(r.status, status);
  expect_stdout(r, out);
  EXPECT_EQ(r.err, err);
}

// ---------------------------------------------------------------------------------------------
// Usage and too many names

// Command lines that end before any file is touched: with the usage text (fewer than two
// names), with "Too many ZIP files specified" (a fourth name stops the scan at once), or with
// the help or the version, which a word anywhere on the line asks for alone.
TEST(CliUsage, CommandLinesThatEndBeforeAnyFile) {
  ASSERT_EQ(k_usage.size(), 507u);
  const std::string version = "kiv " KIV_VERSION "\n";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
  };
  const Case cases[] = {
      {{}, 1, "", k_usage},
      {{"a.zip"}, 1, "", k_usage},
      {{"/q", "a.zip"}, 1, "", k_usage},
      {{"a.zip", "/y", "/or"}, 1, "", k_usage},
      {{"/q"}, 1, "", k_usage},
      {{""}, 1, "", k_usage},
      {{"@/a.zip"}, 1, "", k_usage},
      {{"-x", "a.zip"}, 1, "", warning("-x") + k_usage},
      {{"a", "b", "x", "y"}, 1, "", k_too_many},
      {{"a", "b", "x", "y", "/q"}, 1, "", k_too_many},
      {{"a", "b", "x", "y", "-bogus"}, 1, "", k_too_many},  // not looked at, so no warning
      {{"-bogus", "a", "b", "x", "y"}, 1, "", warning("-bogus") + k_too_many},
      {{"/bogus", "a", "b", "x"}, 1, "", k_too_many},  // a path in the root directory is a name
      {{"a", "b", "x", "@/y"}, 1, "", k_too_many},     // an absolute path is a name
      {{"a", "b", "x", "", "/y"}, 1, "", k_too_many},  // so is the empty word
      {{"--help"}, 0, k_help, ""},
      {{"--version"}, 0, version, ""},
      {{"--HELP"}, 0, k_help, ""},
      // Neither names, nor a fourth name, nor an unknown switch are looked at.
      {{"a", "b", "out", "--help"}, 0, k_help, ""},
      {{"/sub", "a", "b", "--version", "/bogus"}, 0, version, ""},
      {{"a", "b", "x", "y", "z", "--version"}, 0, version, ""},
      {{"a", "--version", "b", "--help"}, 0, version, ""},  // the first of them decides
      {{"--help", "--version"}, 0, k_help, ""},
      {{"a", "b", "out", "--modify-window=x", "--help"}, 0, k_help, ""},
      // A bad value of --modify-window ends the run where it stands, before anything is
      // opened or made: out.zip is not created, nor a temporary output in /tmp.
      {{"a", "b", "out", "--modify-window=86401"}, 1, "", invalid_window("--modify-window=86401")},
      {{"a", "b", "--modify-window=-1"}, 1, "", invalid_window("--modify-window=-1")},
      {{"--MODIFY-WINDOW=2x", "a", "b"}, 1, "", invalid_window("--MODIFY-WINDOW=2x")},
      {{"a", "--modify-window=", "b", "out"}, 1, "", invalid_window("--modify-window=")},
      {{"a", "b", "out", "--modify-window"}, 1, "", invalid_window("--modify-window")},
      {{"--modify-window=2", "a", "b", "out", "--modify-window=1.5"},
       1,
       "",
       invalid_window("--modify-window=1.5")},
      {{"-x", "--modify-window=y", "a", "b"},
       1,
       "",
       warning("-x") + invalid_window("--modify-window=y")},
      {{"--modify-window=2", "a"}, 1, "", k_usage},
      {{"--modify-windows=2", "a", "b", "x", "y"},
       1,
       "",
       warning("--modify-windows=2") + k_too_many},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Scene s;
    const Snapshot before = s.snapshot();
    RunResult r = s.run(c.args, "y\n");
    expect_result(r, c.status, c.out, c.err);
    EXPECT_EQ(s.snapshot(), before);
  }
}

TEST(CliUsage, HelpThatCannotBeWrittenIsAFailure) {
  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full here";
  for (const char* word : {"--help", "--version"}) {
    SCOPED_TRACE(word);
    ScratchDir dir;
    RunResult r =
        run_program("sh", {"-c", "exec \"$0\" \"$1\" >/dev/full", KIV_BINARY, word}, dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Cannot write standard output: " + std::string(std::strerror(ENOSPC)) + "\n");
  }
}

// ---------------------------------------------------------------------------------------------
// Switches

TEST(CliSwitches, UnknownSwitchesAreWarnedAboutAndTheRunGoesOn) {
  Scene s;
  RunResult r = s.run({"-x", "--q", "/", "-", "-a.zip", "a.zip", "/q", "b.zip", "out", "-ZZ"});
  expect_result(r, 0, "",
                warning("-x") + warning("--q") + warning("/") + warning("-") + warning("-a.zip") +
                    warning("-ZZ"));
  EXPECT_EQ(s.dir.read("out.zip"), default_output());
  EXPECT_EQ(s.dir.read("a.zip"), archive_a());
}

TEST(CliSwitches, ModeSwitchesInAnyCaseAndPlaceTheLastOneWins) {
  struct Case {
    std::vector<std::string> args;
    std::string output;
  };
  const Case cases[] = {
      {{"/q", "a", "b", "out"}, default_output()},
      {{"/or", "/q", "a", "b", "out"}, or_output()},
      {{"/q", "a", "b", "out", "-OR"}, or_output()},
      {{"-SUB", "/q", "a", "b", "out"}, sub_output()},
      {{"/q", "a", "b", "out", "/Sub"}, sub_output()},
      {{"/q", "a", "/sub", "b", "out"}, sub_output()},
      {{"/and", "/q", "a", "b", "out"}, and_output()},
      {{"/q", "a", "b", "out", "-And"}, and_output()},
      {{"/or", "/sub", "/q", "a", "b", "out"}, sub_output()},
      {{"/sub", "/q", "a", "b", "out", "/or"}, or_output()},
      {{"/and", "/or", "/sub", "/q", "a", "b", "out", "/AND"}, and_output()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Scene s;
    RunResult r = s.run(c.args);
    expect_result(r, 0, "", "");
    EXPECT_EQ(s.dir.read("out.zip"), c.output);
    EXPECT_EQ(s.dir.read("a.zip"), archive_a());
    EXPECT_EQ(s.dir.read("b.zip"), archive_b());
  }
}

TEST(CliSwitches, QuietInEitherCaseSilencesStandardOutputAndWritesTheSameArchive) {
  const std::string header = "a.zip" + std::string(35, ' ') + "  b.zip\n";
  struct Case {
    std::vector<std::string> args;
    bool quiet;
  };
  const Case cases[] = {
      {{"/q", "a", "b", "out"}, true},
      {{"a", "b", "out", "-Q"}, true},
      {{"a", "b", "out"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Scene s;
    RunResult r = s.run(c.args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    if (c.quiet) {
      EXPECT_EQ(r.out, "");
    } else {
      EXPECT_EQ(r.out.substr(0, header.size()), header);
    }
    EXPECT_EQ(s.dir.read("out.zip"), default_output());
  }
}

TEST(CliSwitches, AssumeYesOverwritesAnExistingOutputWithoutAsking) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> input;
  };
  const Case cases[] = {
      {{"/y", "/q", "a", "b", "out"}, std::nullopt},
      {{"/q", "a", "b", "out", "-Y"}, std::nullopt},
      {{"/q", "a", "/Y", "b", "out"}, "n\n"},  // the answer is never read
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Scene s;
    s.dir.write("out.zip", k_old_output);
    RunResult r = s.run(c.args, c.input);
    expect_result(r, 0, "", "");
    EXPECT_EQ(s.dir.read("out.zip"), default_output());
  }
}

// ---------------------------------------------------------------------------------------------
// Refusing an output that is an input

TEST(CliEqualNames, OutputThatNamesOrIsAnInputIsRefusedWithNothingTouched) {
  const std::vector<std::string> outputs = {
      "A.ZIP",         // A by text, ASCII case ignored (no such file exists)
      "a",             // becomes a.zip
      "B.zip",         // B by text
      "./a.zip",       // A by another spelling
      "./b.zip",       // B by another spelling
      "sub/../a.zip",  // A through a directory
      "@/a.zip",       // A as an absolute path
      "@/b",           // B as an absolute path with the extension added
      "link_a.zip",    // a symbolic link to A
      "hard_a.zip",    // a hard link to A
      "hard_b.zip",    // a hard link to B
  };
  for (const std::string& output : outputs) {
    for (const bool assume_yes : {false, true}) {
      SCOPED_TRACE(output + (assume_yes ? " with /y" : ""));
      Scene s;
      fs::create_directory(s.dir.file("sub"));
      fs::create_symlink("a.zip", s.dir.file("link_a.zip"));
      fs::create_hard_link(s.dir.file("a.zip"), s.dir.file("hard_a.zip"));
      fs::create_hard_link(s.dir.file("b.zip"), s.dir.file("hard_b.zip"));
      const Snapshot before = s.snapshot();
      std::vector<std::string> args = {"/q", "a.zip", "b.zip", output};
      if (assume_yes) args.push_back("/y");
      RunResult r = s.run(args, "y\n");
      expect_result(r, 1, "", k_refused);
      EXPECT_EQ(s.snapshot(), before);
    }
  }
}

TEST(CliEqualNames, InputsAreNotComparedWithEachOther) {
  for (const char* b : {"a.zip", "A", "./a.zip"}) {
    SCOPED_TRACE(b);
    Scene s;
    s.dir.write("A.zip", archive_a());
    RunResult r = s.run({"/q", "a.zip", b, "out.zip"});
    expect_result(r, 0, "", "");
    EXPECT_EQ(s.dir.read("out.zip"), expected_output({a_same(), a_only()}));
  }
}

// ---------------------------------------------------------------------------------------------
// The overwrite question

TEST(CliOverwrite, OnlyAFirstCharacterYOrUpperYGoesOn) {
  struct Case {
    const char* label;
    std::optional<std::string> input;
    bool go_on;
  };
  const Case cases[] = {
      {"y", "y\n", true},
      {"Y", "Y\n", true},
      {"yes", "yes\n", true},
      {"y then more lines", "y\nn\n", true},
      {"y and end of input mid-line", "y", true},
      {"Yx and end of input mid-line", "Yx", true},
      {"n", "n\n", false},
      {"N", "N\n", false},
      {"x", "x\n", false},
      {"no", "no\n", false},
      {"blank before y", " y\n", false},
      {"n and end of input mid-line", "n", false},
      // The newline itself is the answer; the next line is only discarded.
      {"empty line then y", "\ny\n", false},
      {"empty line then end of input", "\n", false},
      {"end of input, no answer", "", false},
      {"standard input closed", std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Scene s;
    s.dir.write("out.zip", k_old_output);
    const Snapshot before = s.snapshot();
    // /q alone still asks; the question names the normalised output path.
    RunResult r = s.run({"/q", "a", "b", "out"}, c.input);
    if (c.go_on) {
      expect_result(r, 0, "Overwrite out.zip? (y/n) ", "");
      EXPECT_EQ(s.dir.read("out.zip"), default_output());
    } else {
      expect_result(r, 1, "Overwrite out.zip? (y/n) ", k_aborted);
      EXPECT_EQ(s.snapshot(), before);
    }
  }
}

TEST(CliOverwrite, TwoNameFormAsksAboutItsOwnTemporaryFileUnlessAssumeYes) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> input;
    std::string out;
    bool go_on;
  };
  const Case cases[] = {
      {{"/q", "a.zip", "b.zip"}, "n\n", "Overwrite <temp>? (y/n) ", false},
      {{"/q", "a", "b"}, std::nullopt, "Overwrite <temp>? (y/n) ", false},
      {{"/q", "a", "b"}, "y\n", "Overwrite <temp>? (y/n) ", true},
      {{"/q", "/y", "a", "b"}, std::nullopt, "", true},
  };
  ASSERT_LT(default_output().size(), archive_a().size());
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args) + " " + ::testing::PrintToString(c.input));
    Scene s;
    const Snapshot before = s.snapshot();
    RunResult r = s.run(c.args, c.input);
    expect_result(r, c.go_on ? 0 : 1, c.out, c.go_on ? "" : k_aborted);
    Snapshot after = before;
    // A smaller result takes A's place; after "Aborted." nothing has changed.
    if (c.go_on) after["a.zip"] = "file " + default_output();
    EXPECT_EQ(s.snapshot(), after);
  }
}

// Runs `program` as user and group `id`, without supplementary groups, in `cwd`, with the
// standard streams through unnamed temporary files (which leave nothing behind). A `program`
// named by a path is opened before the switch and started from that descriptor: the build may
// sit in a directory that `id` cannot enter (a private home, a 0700 checkout).
RunResult run_as(unsigned id, const std::string& program, const std::vector<std::string>& args,
                 const std::string& cwd, const std::string& input) {
  std::FILE* in = std::tmpfile();
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  if (in == nullptr || out == nullptr || err == nullptr) {
    ADD_FAILURE() << "tmpfile failed";
    return {};
  }
  int program_fd = -1;
  if (program.find('/') != std::string::npos) {
    program_fd = open(program.c_str(), O_RDONLY | O_CLOEXEC);
    if (program_fd < 0) {
      ADD_FAILURE() << "cannot open " << program << ": " << std::strerror(errno);
      return {};
    }
  }
  (void)std::fwrite(input.data(), 1, input.size(), in);
  std::fflush(in);
  std::rewind(in);
  std::vector<std::string> words = {program};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(fileno(in), 0);
    dup2(fileno(out), 1);
    dup2(fileno(err), 2);
    if (setgroups(0, nullptr) != 0 || setgid(id) != 0 || setuid(id) != 0) _exit(125);
    if (chdir(cwd.c_str()) != 0) _exit(126);
    if (program_fd >= 0) {
      fexecve(program_fd, argv.data(), environ);
    } else {
      execvp(argv[0], argv.data());
    }
    _exit(127);
  }
  if (program_fd >= 0) close(program_fd);
  RunResult result;
  result.pid = static_cast<int>(pid);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  for (auto [stream, sink] : {std::pair{out, &result.out}, std::pair{err, &result.err}}) {
    std::rewind(stream);
    char buffer[4096];
    std::size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, stream)) > 0) sink->append(buffer, got);
  }
  std::fclose(in);
  std::fclose(out);
  std::fclose(err);
  return result;
}

TEST(CliOverwrite, ExistingOutputThatCannotBeReadIsStillAskedAbout) {
  // Root reads a file whatever its mode, so as root the run is made as an unprivileged user
  // who owns a write-only output.
  constexpr unsigned k_nobody = 65534;
  const bool as_root = geteuid() == 0;
  for (const char* answer : {"n\n", "y\n"}) {
    SCOPED_TRACE(answer);
    Scene s;
    s.dir.write("out.zip", k_old_output);
    const std::string out_path = s.dir.file("out.zip");
    RunResult r;
    if (as_root) {
      // The run writes a new output beside the old one, so the directory is the user's.
      ASSERT_EQ(chown(s.dir.path().c_str(), k_nobody, k_nobody), 0);
      ASSERT_EQ(chmod(s.dir.path().c_str(), 0755), 0);
      ASSERT_EQ(chmod(s.dir.file("a.zip").c_str(), 0644), 0);
      ASSERT_EQ(chmod(s.dir.file("b.zip").c_str(), 0644), 0);
      ASSERT_EQ(chown(out_path.c_str(), k_nobody, k_nobody), 0);
      ASSERT_EQ(chmod(out_path.c_str(), 0200), 0);
      RunResult probe = run_as(k_nobody, "cat", {"out.zip"}, s.dir.path(), "");
      if (probe.status == 126) {
        GTEST_SKIP() << "user " << k_nobody << " cannot enter the scratch directory "
                     << s.dir.path();
      }
      if (probe.status == 0 || probe.status >= 125) {
        GTEST_SKIP() << "cannot make out.zip unreadable for a run (cat ended with " << probe.status
                     << ")";
      }
      // With no names kiv prints its usage text and ends with 1; anything else means that it
      // could not be started as that user (its file is not executable for others).
      probe = run_as(k_nobody, KIV_BINARY, {}, s.dir.path(), "");
      if (probe.status != 1) {
        GTEST_SKIP() << "kiv cannot be started as user " << k_nobody << " (status " << probe.status
                     << ")";
      }
      r = run_as(k_nobody, KIV_BINARY, {"/q", "a", "b", "out"}, s.dir.path(), answer);
      expect_no_temporary_files(r.pid);
    } else {
      ASSERT_EQ(chmod(out_path.c_str(), 0200), 0);
      if (std::FILE* f = std::fopen(out_path.c_str(), "rb")) {
        std::fclose(f);
        GTEST_SKIP() << "a write-only file is still readable here";
      }
      r = s.run({"/q", "a", "b", "out"}, answer);
    }
    const bool go_on = answer[0] == 'y';
    expect_result(r, go_on ? 0 : 1, "Overwrite out.zip? (y/n) ", go_on ? "" : k_aborted);
    // The file is still write-only either way (truncating keeps its mode); reading it back
    // takes the read bit, which only root could do without.
    ASSERT_EQ(chmod(out_path.c_str(), 0600), 0);
    EXPECT_EQ(read_file(out_path), go_on ? default_output() : k_old_output);
  }
}

// ---------------------------------------------------------------------------------------------
// Opening failures and what the clean-up leaves

TEST(CliOpening, MissingInputIsReportedAndNothingOfTheUsersIsRemoved) {
  struct Case {
    const char* label;
    bool remove_a, remove_b, output_exists;
    std::vector<std::string> args;
    std::optional<std::string> input;
    std::string out, err;
  };
  const std::string enoent = error_text(ENOENT);
  // One row per case, which the formatter would break into a line per field.
  // clang-format off
  const Case cases[] = {
      {"A missing, output kept with /y", true, false, true, {"/q", "/y", "a", "b", "out"}, {},
       "", "Cannot open a.zip: " + enoent + "\n"},
      {"B missing, output kept after y", false, true, true, {"/q", "a", "b", "out"}, "y\n",
       "Overwrite out.zip? (y/n) ", "Cannot open b.zip: " + enoent + "\n"},
      {"A missing, no output made", true, false, false, {"/q", "a", "b", "out"}, {}, "",
       "Cannot open a.zip: " + enoent + "\n"},
      {"both missing, A reported", true, true, false, {"/q", "a", "b", "out"}, {}, "",
       "Cannot open a.zip: " + enoent + "\n"},
      {"empty name is .zip", false, false, false, {"/q", "", "b", "out"}, {}, "",
       "Cannot open .zip: " + enoent + "\n"},
      {"question before opening", true, false, true, {"/q", "a", "b", "out"}, "n\n",
       "Overwrite out.zip? (y/n) ", k_aborted},
      {"two names, A missing", true, false, false, {"/q", "/y", "a", "b"}, {}, "",
       "Cannot open a.zip: " + enoent + "\n"},
      {"two names, B missing after y", false, true, false, {"/q", "a", "b"}, "y\n",
       "Overwrite <temp>? (y/n) ", "Cannot open b.zip: " + enoent + "\n"},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Scene s;
    if (c.remove_a) fs::remove(s.dir.file("a.zip"));
    if (c.remove_b) fs::remove(s.dir.file("b.zip"));
    if (c.output_exists) s.dir.write("out.zip", k_old_output);
    const Snapshot before = s.snapshot();
    RunResult r = s.run(c.args, c.input);
    expect_result(r, 1, c.out, c.err);
    EXPECT_EQ(s.snapshot(), before);
  }
}

TEST(CliOpening, OutputThatCannotBeCreatedIsReportedAndLeftAlone) {
  struct Case {
    std::string output;
    std::string err;
  };
  const Case cases[] = {
      {"missing/out.zip", "Cannot create missing/out.zip: " + error_text(ENOENT) + "\n"},
      // Something that was never opened for writing is not removed, not even a directory.
      {"out_dir.zip", "Cannot create out_dir.zip: " + error_text(EISDIR) + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    Scene s;
    fs::create_directory(s.dir.file("out_dir.zip"));
    const Snapshot before = s.snapshot();
    RunResult r = s.run({"/q", "/y", "a", "b", c.output});
    expect_result(r, 1, "", c.err);
    EXPECT_EQ(s.snapshot(), before);
  }
}

TEST(CliOpening, FailureAfterOpeningRemovesWhatThisRunMadeAndKeepsAnOldOutput) {
  struct Case {
    const char* label;
    const char* broken;  // the input that holds no archive
    bool output_exists;
    std::vector<std::string> args;
    std::optional<std::string> input;
    std::string out;
  };
  // One row per case, which the formatter would break into a line per field.
  // clang-format off
  const Case cases[] = {
      {"three names, new output", "b.zip", false, {"/q", "a", "b", "out"}, {}, ""},
      {"three names, output overwritten with /y", "b.zip", true, {"/q", "/y", "a", "b", "out"},
       {}, ""},
      {"three names, output overwritten after y", "a.zip", true, {"/q", "a", "b", "out"}, "y\n",
       "Overwrite out.zip? (y/n) "},
      {"two names with /y", "b.zip", false, {"/q", "/y", "a", "b"}, {}, ""},
      {"two names after y", "b.zip", false, {"/q", "a", "b"}, "y\n", "Overwrite <temp>? (y/n) "},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Scene s;
    s.dir.write(c.broken, "JUNKJUNK");
    if (c.output_exists) s.dir.write("out.zip", k_old_output);
    const Snapshot before = s.snapshot();
    RunResult r = s.run(c.args, c.input);
    expect_result(r, 1, c.out,
                  std::string("Invalid ZIP signature in ") + c.broken + " at offset 0\n");
    EXPECT_EQ(s.snapshot(), before);
  }
}

TEST(CliOpening, TemporaryOutputThatCannotBeCreatedIsReported) {
  // A read-only /tmp, seen only by this run through a private mount namespace. /tmp is bound
  // read-only onto itself rather than covered with an empty file system, so that a build and
  // a scratch directory under /tmp stay in sight.
  if (!have_program("unshare")) GTEST_SKIP() << "unshare is not installed";
  Scene s;
  const Snapshot before = s.snapshot();
  const std::string read_only_tmp = "mount --bind /tmp /tmp && mount -o remount,bind,ro /tmp";
  RunResult probe = run_program("unshare", {"-m", "sh", "-c", read_only_tmp}, s.dir.path());
  if (probe.status != 0) GTEST_SKIP() << "no private read-only /tmp here: " << probe.err;
  const std::string script = read_only_tmp + " && exec \"$0\" a b";
  RunResult r = run_program("unshare", {"-m", "sh", "-c", script, KIV_BINARY}, s.dir.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(std::regex_match(
      r.err, std::regex("Cannot create /tmp/kiv_[0-9]+_XXXXXX: " + error_text(EROFS) + "\n")))
      << r.err;
  EXPECT_EQ(s.snapshot(), before);
}

// ---------------------------------------------------------------------------------------------
// Absolute paths

TEST(CliAbsolutePaths, AbsolutePathsAreArchiveNames) {
  struct Case {
    std::vector<std::string> args;
    bool output_exists;
    std::optional<std::string> input;
    std::string out;
    std::string output;
  };
  const Case cases[] = {
      {{"/q", "a.zip", "b.zip", "@/out.zip"}, false, {}, "", default_output()},
      {{"/q", "@/a", "b", "out"}, false, {}, "", default_output()},
      {{"/q", "a", "@/b.zip", "out"}, false, {}, "", default_output()},
      // A mistaken switch here would make a two-name run that replaces A with A minus B.
      {{"/sub", "/q", "a.zip", "b.zip", "@/out"}, false, {}, "", sub_output()},
      {{"/q", "a", "b", "@/out"}, true, "y\n", "Overwrite @/out.zip? (y/n) ", default_output()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Scene s;
    if (c.output_exists) s.dir.write("out.zip", k_old_output);
    RunResult r = s.run(c.args, c.input);
    expect_result(r, 0, s.expand(c.out), "");
    EXPECT_EQ(s.snapshot(), (Snapshot{{"a.zip", "file " + archive_a()},
                                      {"b.zip", "file " + archive_b()},
                                      {"out.zip", "file " + c.output}}));
  }
}

// A word that begins with "/" and is none of the five switches is a name: a path in the root
// directory is the output, and the run does not turn into one that replaces A. As root the
// output is really written there (and removed); otherwise creating it is refused.
TEST(CliAbsolutePaths, APathInTheRootDirectoryIsANameInEveryMode) {
  struct Mode {
    const char* word;  // nullptr: the default mode
    std::string output;
  };
  const Mode modes[] = {{nullptr, default_output()},
                        {"/or", or_output()},
                        {"/and", and_output()},
                        {"/sub", sub_output()}};
  for (const Mode& mode : modes) {
    SCOPED_TRACE(mode.word == nullptr ? "default" : mode.word);
    Scene s;
    const std::string name = "/kivtest_" + std::to_string(getpid()) + "_" +
                             (mode.word == nullptr ? "default" : mode.word + 1) + ".zip";
    struct RemoveAtEnd {
      std::string path;
      ~RemoveAtEnd() { (void)std::remove(path.c_str()); }
    } remover{name};
    const Snapshot before = s.snapshot();
    std::vector<std::string> args = {"/q", "a.zip", "b.zip", name};
    if (mode.word != nullptr) args.insert(args.begin(), mode.word);
    RunResult r = s.run(args);
    EXPECT_EQ(snapshot_differences(s.snapshot(), before), std::vector<std::string>{});
    if (access("/", W_OK) == 0) {
      expect_result(r, 0, "", "");
      EXPECT_EQ(read_file(name), mode.output);
    } else {
      expect_result(r, 1, "", "Cannot create " + name + ": " + error_text(EACCES) + "\n");
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Standard streams that are closed or cannot be written

// A table of some kilobytes: more than standard output's buffer holds.
std::vector<ZipEntry> many_entries() {
  std::vector<ZipEntry> entries;
  for (int i = 0; i < 300; ++i) {
    entries.push_back(raw_entry("entry_with_a_longish_name_" + std::to_string(i) + ".txt", 10, 10,
                                static_cast<std::uint32_t>(i)));
  }
  return entries;
}

// Runs kiv through sh with the shell redirections `redirect` after the command.
RunResult run_redirected(const Scene& s, const std::string& redirect,
                         const std::vector<std::string>& args,
                         const std::optional<std::string>& input = {}) {
  std::vector<std::string> words = {"-c", "exec \"$0\" \"$@\" " + redirect, KIV_BINARY};
  words.insert(words.end(), args.begin(), args.end());
  RunResult r = run_program("sh", words, s.dir.path(), input);
  expect_no_temporary_files(r.pid);
  return r;
}

TEST(CliStandardStreams, ClosedDescriptorsNeverReceiveTheOutput) {
  const std::vector<ZipEntry> a = many_entries();
  std::vector<ZipEntry> or_written = a;
  or_written.push_back(b_same());
  or_written.push_back(b_only());
  struct Case {
    const char* label;
    std::string redirect;
    std::vector<std::string> args;
    std::optional<std::string> input;
    const char* result;  // the file that holds the result afterwards
  };
  const Case cases[] = {
      {"stdout closed, two names", ">&-", {"/y", "/or", "a.zip", "b.zip"}, {}, "a.zip"},
      {"stdout closed, the question asked", ">&-", {"/or", "a.zip", "b.zip"}, "y\n", "a.zip"},
      {"stdout closed, three names", ">&-", {"/or", "a", "b", "out"}, {}, "out.zip"},
      {"all three closed", "<&- >&- 2>&-", {"/y", "/or", "a.zip", "b.zip"}, {}, "a.zip"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Scene s;
    s.dir.write("a.zip", build_zip(a));
    RunResult r = run_redirected(s, c.redirect, c.args, c.input);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(s.dir.read(c.result), expected_output(or_written));
  }
  // An error message with standard error closed goes nowhere, and nothing is made.
  Scene s;
  const Snapshot before = s.snapshot();
  RunResult r = run_redirected(s, ">&- 2>&-", {"a.zip", "missing.zip", "out.zip"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(snapshot_differences(s.snapshot(), before), std::vector<std::string>{});
}

TEST(CliStandardStreams, StandardOutputThatCannotBeWrittenFailsTheRun) {
  const std::vector<ZipEntry> a = many_entries();
  struct Form {
    const char* label;
    std::vector<std::string> args;
    bool old_output;
  };
  const Form forms[] = {
      {"two names", {"/y", "/or", "a.zip", "b.zip"}, false},
      {"three names, old output", {"/y", "a.zip", "b.zip", "out.zip"}, true},
      {"three names, new output", {"/y", "a.zip", "b.zip", "out.zip"}, false},
  };
  for (const Form& form : forms) {
    if (access("/dev/full", W_OK) == 0) {
      SCOPED_TRACE(std::string(form.label) + ", /dev/full");
      Scene s;
      s.dir.write("a.zip", build_zip(a));
      if (form.old_output) s.dir.write("out.zip", k_old_output);
      const Snapshot before = s.snapshot();
      RunResult r = run_redirected(s, ">/dev/full", form.args);
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err, "Cannot write standard output: " + error_text(ENOSPC) + "\n");
      EXPECT_EQ(snapshot_differences(s.snapshot(), before), std::vector<std::string>{});
    }
    {
      // The table is larger than the pipe, so the run is blocked writing it when the reader
      // goes away.
      SCOPED_TRACE(std::string(form.label) + ", a pipe closed early");
      Scene s;
      std::vector<ZipEntry> more;
      for (int copy = 0; copy < 20; ++copy) {
        for (ZipEntry e : a) {
          e.name = std::to_string(copy) + e.name;
          more.push_back(e);
        }
      }
      s.dir.write("a.zip", build_zip(more));
      if (form.old_output) s.dir.write("out.zip", k_old_output);
      const Snapshot before = s.snapshot();
      LiveRun run(KIV_BINARY, form.args, s.dir.path());
      ASSERT_TRUE(run.wait_until_output_blocks());
      run.close_output();
      RunResult r = run.finish();
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err, "Cannot write standard output: " + error_text(EPIPE) + "\n");
      EXPECT_EQ(snapshot_differences(s.snapshot(), before), std::vector<std::string>{});
      expect_no_temporary_files(r.pid);
    }
  }
}

}  // namespace
}  // namespace kiv_test
