// Where a finished output goes, seen from outside: the three-name output through a symbolic
// link, with the mode, owner and group it is to have, or written in place when it is a FIFO
// or a device; A through a symbolic link, with its owner and group kept, and refused when it
// is no regular file; names far longer than a kilobyte; A changed by someone else during the
// run, or locked by another run; and two runs racing on one A or one output.

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "platform.h"
#include "support/kiv_process.h"
#include "support/readers.h"
#include "support/zip_builder.h"

namespace kiv_test {
namespace {

namespace fs = std::filesystem;

const std::string k_old_output = "an older output, not an archive";

ZipEntry a_same() { return stored_entry("same.txt", std::string(500, 's')); }
ZipEntry b_same() { return deflated_entry("same.txt", std::string(500, 's'), 9); }
ZipEntry a_only() { return stored_entry("only_a.txt", "only in A"); }
ZipEntry b_only() { return stored_entry("only_b.txt", "only in B"); }
std::string archive_a() { return build_zip({a_same(), a_only()}); }
std::string archive_b() { return build_zip({b_same(), b_only()}); }
std::string default_output() { return expected_output({b_same(), a_only()}); }
const std::vector<std::string> k_default_names = {"same.txt", "only_a.txt"};

struct stat stat_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path << ": " << std::strerror(errno);
  return st;
}

// Runs kiv through sh with `umask` set first.
RunResult run_with_umask(const std::string& umask, const std::vector<std::string>& args,
                         const std::string& cwd) {
  std::vector<std::string> words = {"-c", "umask " + umask + " && exec \"$0\" \"$@\"", KIV_BINARY};
  words.insert(words.end(), args.begin(), args.end());
  return run_program("sh", words, cwd);
}

// ---------------------------------------------------------------------------------------------
// The three-name output

TEST(OutputPlacement, ALinkedOutputReplacesTheLinksTargetAndKeepsTheLink) {
  struct Case {
    const char* label;
    const char* target;  // what out.zip links to, from the scratch directory
    bool target_exists;
    bool broken_b;  // the run fails
  };
  const Case cases[] = {
      {"old target, success", "real/target.zip", true, false},
      {"old target, failure", "real/target.zip", true, true},
      {"dangling link, success", "real/new.zip", false, false},
      {"dangling link, failure", "real/new.zip", false, true},
      {"absolute link, success", "@/real/target.zip", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ScratchDir dir;
    dir.write("a.zip", archive_a());
    dir.write("b.zip", c.broken_b ? std::string("JUNKJUNK") : archive_b());
    fs::create_directory(dir.file("real"));
    std::string target = c.target;
    if (target[0] == '@') target = dir.path() + target.substr(1);
    const std::string target_path = target[0] == '/' ? target : dir.file(target);
    if (c.target_exists) {
      write_file(target_path, k_old_output);
      ASSERT_EQ(chmod(target_path.c_str(), 0640), 0);
    }
    ASSERT_EQ(symlink(target.c_str(), dir.file("out.zip").c_str()), 0);
    const Snapshot before = snapshot_of(dir.path());
    const RunResult r =
        run_with_umask("022", {"/q", "/y", "a.zip", "b.zip", "out.zip"}, dir.path());
    expect_no_temporary_files(r.pid);
    if (c.broken_b) {
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err, "Invalid ZIP signature in b.zip at offset 0\n");
      EXPECT_EQ(snapshot_differences(snapshot_of(dir.path()), before), std::vector<std::string>{});
      continue;
    }
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    Snapshot after = before;
    after[fs::path(target_path).lexically_relative(dir.path()).string()] =
        "file " + default_output();
    EXPECT_EQ(snapshot_differences(snapshot_of(dir.path()), after), std::vector<std::string>{});
    EXPECT_EQ(stat_of(target_path).st_mode & 07777, c.target_exists ? 0640u : 0644u);
    expect_readers_accept(dir, "out.zip", k_default_names);
  }
}

TEST(OutputPlacement, ANewOutputGetsTheUmasksModeAndAnOldOneKeepsItsOwn) {
  struct Case {
    const char* umask;
    int old_mode;  // -1: no old output
    mode_t expected;
  };
  const Case cases[] = {
      {"022", -1, 0644},   {"027", -1, 0640},   {"002", -1, 0664},   {"077", -1, 0600},
      {"022", 0604, 0604}, {"077", 0664, 0664}, {"022", 0444, 0444},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("umask ") + c.umask + ", old mode " + std::to_string(c.old_mode));
    ScratchDir dir;
    dir.write("a.zip", archive_a());
    dir.write("b.zip", archive_b());
    if (c.old_mode >= 0) {
      dir.write("out.zip", k_old_output);
      ASSERT_EQ(chmod(dir.file("out.zip").c_str(), static_cast<mode_t>(c.old_mode)), 0);
    }
    const bool writable = c.old_mode < 0 || (c.old_mode & 0200) != 0 || geteuid() == 0;
    const RunResult r = run_with_umask(c.umask, {"/q", "/y", "a", "b", "out"}, dir.path());
    expect_no_temporary_files(r.pid);
    if (!writable) {
      // An output its owner may not write is not replaced behind its back.
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err, std::string("Cannot create out.zip: ") + std::strerror(EACCES) + "\n");
      EXPECT_EQ(dir.read("out.zip"), k_old_output);
      continue;
    }
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(dir.read("out.zip"), default_output());
    EXPECT_EQ(stat_of(dir.file("out.zip")).st_mode & 07777, c.expected);
    EXPECT_EQ(snapshot_of(dir.path()).size(), 3u) << "a file of the run's was left";
  }
}

TEST(OutputPlacement, AFifoOrADeviceIsWrittenInPlace) {
  {
    SCOPED_TRACE("FIFO");
    ScratchDir dir;
    dir.write("a.zip", archive_a());
    dir.write("b.zip", archive_b());
    ASSERT_EQ(mkfifo(dir.file("out.zip").c_str(), 0644), 0);
    const RunResult r = run_program(
        "sh",
        {"-c", "cat out.zip > copy.zip & \"$0\" /q /y a b out; s=$?; wait; exit $s", KIV_BINARY},
        dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(dir.read("copy.zip"), default_output());
    struct stat st;
    ASSERT_EQ(lstat(dir.file("out.zip").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    expect_no_temporary_files(r.pid);
  }
  {
    // A name without a dot gets ".zip", so a device is reached through a link.
    SCOPED_TRACE("a link to /dev/stdout, a pipe");
    ScratchDir dir;
    dir.write("a.zip", archive_a());
    dir.write("b.zip", archive_b());
    ASSERT_EQ(symlink("/dev/stdout", dir.file("out.zip").c_str()), 0);
    const Snapshot before = snapshot_of(dir.path());
    const RunResult r = run_kiv({"/q", "/y", "a", "b", "out.zip"}, dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, default_output());
    EXPECT_EQ(snapshot_differences(snapshot_of(dir.path()), before), std::vector<std::string>{});
    expect_no_temporary_files(r.pid);
  }
}

// ---------------------------------------------------------------------------------------------
// A through a symbolic link (two names)

TEST(APlacement, ALinkedAReplacesTheLinksTargetAndKeepsTheLink) {
  struct Case {
    const char* label;
    const char* a_arg;  // A as given
    bool broken_b;
  };
  const Case cases[] = {
      {"relative link in another directory", "sub/link.zip", false},
      {"a link to a link", "chain.zip", false},
      {"failure", "sub/link.zip", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ScratchDir dir;
    fs::create_directory(dir.file("real"));
    fs::create_directory(dir.file("sub"));
    dir.write("real/a.zip", archive_a());
    ASSERT_EQ(chmod(dir.file("real/a.zip").c_str(), 0640), 0);
    dir.write("b.zip", c.broken_b ? std::string("JUNKJUNK") : archive_b());
    // The link's target is taken from the link's own directory, not the current one.
    ASSERT_EQ(symlink("../real/a.zip", dir.file("sub/link.zip").c_str()), 0);
    ASSERT_EQ(symlink("sub/link.zip", dir.file("chain.zip").c_str()), 0);
    const Snapshot before = snapshot_of(dir.path());
    const RunResult r = run_kiv({"/q", "/y", "/or", c.a_arg, "b.zip"}, dir.path());
    expect_no_temporary_files(r.pid);
    if (c.broken_b) {
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(snapshot_differences(snapshot_of(dir.path()), before), std::vector<std::string>{});
      continue;
    }
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    Snapshot after = before;
    after["real/a.zip"] = "file " + expected_output({b_same(), a_only(), b_only()});
    EXPECT_EQ(snapshot_differences(snapshot_of(dir.path()), after), std::vector<std::string>{});
    EXPECT_EQ(stat_of(dir.file("real/a.zip")).st_mode & 07777, 0640u);
    expect_readers_accept(dir, "real/a.zip", {"same.txt", "only_a.txt", "only_b.txt"});
  }
}

// ---------------------------------------------------------------------------------------------
// An A that is not a regular file (two names)

// Waits up to ten seconds for `run` to end of itself, which it must, and reports how it ended;
// a run still going is killed.
RunResult finish_unblocked(LiveRun* run) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!run->ended() && std::chrono::steady_clock::now() < give_up) usleep(5000);
  EXPECT_TRUE(run->ended()) << "the run blocked";
  if (!run->ended()) run->signal(SIGKILL);
  return run->finish();
}

// Runs the two-name form on each of `names` in `dir`, with /y and after the question, and
// expects each run refused before it writes anything, with `dir` as it was.
void expect_refused_as_a(const ScratchDir& dir, const std::vector<std::string>& names) {
  const Snapshot before = snapshot_of(dir.path());
  for (const std::string& name : names) {
    for (const bool asked : {false, true}) {
      SCOPED_TRACE(name + (asked ? ", after the question" : ", /y"));
      std::vector<std::string> args = {"/q", "/or", name, "b.zip"};
      if (!asked) args.insert(args.begin(), "/y");
      LiveRun run(KIV_BINARY, args, dir.path());
      if (asked) {
        ASSERT_TRUE(run.wait_for_output("? (y/n) ")) << "no question";
        run.send("y\n");
      }
      // A run that opened the FIFO would wait for a writer for ever.
      const RunResult r = finish_unblocked(&run);
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err, "Cannot replace " + name + ": it is not a regular file\n");
      expect_no_temporary_files(r.pid);
    }
  }
  EXPECT_EQ(snapshot_differences(snapshot_of(dir.path()), before), std::vector<std::string>{});
}

TEST(APlacement, AnAThatIsAFifoADirectoryOrASocketIsRefused) {
  ScratchDir dir;
  dir.write("b.zip", archive_b());
  ASSERT_EQ(mkfifo(dir.file("fifo.zip").c_str(), 0644), 0);
  ASSERT_EQ(symlink("fifo.zip", dir.file("to-fifo.zip").c_str()), 0);
  ASSERT_EQ(mkdir(dir.file("dir.zip").c_str(), 0755), 0);
  std::vector<std::string> names = {"fifo.zip", "to-fifo.zip", "dir.zip"};
  // A socket bound in the directory stays there as a socket file once it is closed.
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = dir.file("socket.zip");
  if (path.size() < sizeof address.sun_path) {
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
      names.push_back("socket.zip");
    }
  }
  close(fd);
  expect_refused_as_a(dir, names);
}

// An input read as any input (B, or A with three names) that is a FIFO cannot be seeked, so
// the run ends when it measures the input, without waiting for a writer that never comes.
TEST(InputPlacement, AFifoInputFailsAtOnceInsteadOfWaitingForAWriter) {
  ScratchDir dir;
  dir.write("a.zip", archive_a());
  dir.write("b.zip", archive_b());
  ASSERT_EQ(mkfifo(dir.file("fifo.zip").c_str(), 0644), 0);
  const Snapshot before = snapshot_of(dir.path());
  const std::vector<std::vector<std::string>> cases = {
      {"/y", "a.zip", "fifo.zip"},
      {"/y", "a.zip", "fifo.zip", "out.zip"},
      {"/y", "fifo.zip", "b.zip", "out.zip"},
  };
  for (const std::vector<std::string>& args : cases) {
    SCOPED_TRACE(args[1] + " " + args[2] + (args.size() > 3 ? " " + args[3] : ""));
    LiveRun run(KIV_BINARY, args, dir.path());
    const RunResult r = finish_unblocked(&run);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Cannot read fifo.zip: " + std::string(std::strerror(ESPIPE)) + "\n");
    expect_no_temporary_files(r.pid);
    EXPECT_EQ(snapshot_differences(snapshot_of(dir.path()), before), std::vector<std::string>{});
  }
}

TEST(APlacement, AnAThatIsADeviceOrALinkToOneIsRefusedAndStaysADevice) {
  ScratchDir dir;
  dir.write("b.zip", archive_b());
  // The null device's own numbers, made here: a run must never get near the system's.
  if (mknod(dir.file("device.zip").c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0) {
    GTEST_SKIP() << "cannot make a device node here: mknod: " << std::strerror(errno);
  }
  ASSERT_EQ(symlink("device.zip", dir.file("empty.zip").c_str()), 0);
  expect_refused_as_a(dir, {"device.zip", "empty.zip"});
  struct stat st;
  ASSERT_EQ(lstat(dir.file("device.zip").c_str(), &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode)) << "the device node was replaced";
  EXPECT_EQ(st.st_rdev, makedev(1, 3));
}

// ---------------------------------------------------------------------------------------------
// Owner and group

// A user in a shared setgid directory replaces an A of the directory's group: the result
// keeps that group, which the user belongs to, so colleagues keep their access.
TEST(Ownership, ANonRootUserKeepsAsGroup) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make a user of another group";
  if (!have_program("setpriv")) GTEST_SKIP() << "setpriv is not installed";
  constexpr unsigned k_nobody = 65534;
  constexpr unsigned k_shared_group = 4242;
  ShmDir shm;
  ScratchDir scratch;
  std::vector<std::string> places = {scratch.path()};
  if (!shm.path().empty()) places.push_back(shm.path());  // the copy beside A
  for (const std::string& place : places) {
    SCOPED_TRACE(place);
    ASSERT_EQ(chmod(place.c_str(), 0755), 0);
    const std::string shared = place + "/shared";
    ASSERT_TRUE(fs::create_directory(shared));
    ASSERT_EQ(chown(shared.c_str(), 0, k_shared_group), 0);
    ASSERT_EQ(chmod(shared.c_str(), 02775), 0);
    write_file(shared + "/a.zip", archive_a());
    write_file(shared + "/b.zip", archive_b());
    ASSERT_EQ(chown((shared + "/a.zip").c_str(), k_nobody, k_shared_group), 0);
    ASSERT_EQ(chmod((shared + "/a.zip").c_str(), 0664), 0);
    ASSERT_EQ(chmod((shared + "/b.zip").c_str(), 0644), 0);
    const RunResult r =
        run_program("setpriv",
                    {"--reuid=65534", "--regid=65534", "--groups=" + std::to_string(k_shared_group),
                     "--", KIV_BINARY, "/q", "/y", "a.zip", "b.zip"},
                    shared);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(read_file(shared + "/a.zip"), default_output());
    const struct stat st = stat_of(shared + "/a.zip");
    EXPECT_EQ(st.st_gid, k_shared_group);
    EXPECT_EQ(st.st_uid, k_nobody);
    EXPECT_EQ(st.st_mode & 07777, 0664u);
    EXPECT_EQ(snapshot_of(shared).size(), 2u) << "a file of the run's was left";
    expect_no_temporary_files(r.pid);
  }
}

TEST(Ownership, RootKeepsTheOwnerAndGroupOfAAndOfAnOldOutput) {
  if (geteuid() != 0) GTEST_SKIP() << "only root can give files away";
  constexpr uid_t k_owner = 4321;
  constexpr gid_t k_group = 4322;
  ShmDir shm;
  ScratchDir scratch;
  std::vector<std::string> places = {scratch.path()};
  if (!shm.path().empty()) places.push_back(shm.path());
  for (const std::string& place : places) {
    for (const bool three_names : {false, true}) {
      SCOPED_TRACE(place + (three_names ? ", three names" : ", two names"));
      const std::string dir = place + (three_names ? "/three" : "/two");
      ASSERT_TRUE(fs::create_directory(dir));
      write_file(dir + "/a.zip", archive_a());
      write_file(dir + "/b.zip", archive_b());
      const std::string kept = dir + (three_names ? "/out.zip" : "/a.zip");
      if (three_names) write_file(kept, k_old_output);
      ASSERT_EQ(chown(kept.c_str(), k_owner, k_group), 0);
      ASSERT_EQ(chmod(kept.c_str(), 0604), 0);
      std::vector<std::string> args = {"/q", "/y", "a.zip", "b.zip"};
      if (three_names) args.push_back("out.zip");
      const RunResult r = run_kiv(args, dir);
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(read_file(kept), default_output());
      const struct stat st = stat_of(kept);
      EXPECT_EQ(st.st_uid, k_owner);
      EXPECT_EQ(st.st_gid, k_group);
      EXPECT_EQ(st.st_mode & 07777, 0604u);
      EXPECT_EQ(snapshot_of(dir).size(), three_names ? 3u : 2u) << "a file of the run's was left";
      expect_no_temporary_files(r.pid);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// A changed during the run

// A is changed while the run is in its entry pass: the run is held there by a table larger
// than the pipe that takes it, which the test does not read until A is changed. When A's path
// merely leads to another file now, the file that was read is as it was and so is the result:
// it is kept, and named. When the file that was read was written into, what was copied from
// it cannot be trusted: the run ends as for a changed B, and the result goes.
TEST(AChanged, AChangedDuringTheRunIsLeftAndTheResultIsKeptOnlyWhenWhatWasReadStands) {
  std::vector<ZipEntry> a_entries;
  for (int i = 0; i < 8000; ++i) {
    a_entries.push_back(stored_entry("entry_" + std::to_string(i) + ".txt", "x"));
  }
  const std::string a = build_zip(a_entries);
  std::vector<ZipEntry> written = a_entries;
  written.push_back(b_only());
  const std::string result = expected_output(written);
  struct Case {
    const char* label;
    std::function<void(const ScratchDir&)> change;
    bool result_kept;
  };
  const Case cases[] = {
      {"data appended",
       [](const ScratchDir& d) {
         std::FILE* f = std::fopen(d.file("a.zip").c_str(), "ab");
         std::fputs("appended by someone else", f);
         std::fclose(f);
       },
       false},
      {"overwritten in place",
       [](const ScratchDir& d) {
         const int fd = open(d.file("a.zip").c_str(), O_WRONLY);
         ASSERT_GE(fd, 0);
         const std::string bytes(4096, 'Z');
         ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), 0), 4096);
         close(fd);
       },
       false},
      {"same bytes, a later modification time",
       [](const ScratchDir& d) {
         const struct stat st = stat_of(d.file("a.zip"));
         const timespec times[2] = {st.st_atim, {st.st_mtim.tv_sec + 1, st.st_mtim.tv_nsec}};
         utimensat(AT_FDCWD, d.file("a.zip").c_str(), times, 0);
       },
       false},
      {"replaced by another file",
       [](const ScratchDir& d) {
         d.write("new.zip", build_zip({b_only()}));
         std::rename(d.file("new.zip").c_str(), d.file("a.zip").c_str());
       },
       true},
      {"removed", [](const ScratchDir& d) { std::remove(d.file("a.zip").c_str()); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ScratchDir dir;
    dir.write("a.zip", a);
    dir.write("b.zip", build_zip({b_only()}));
    LiveRun run(KIV_BINARY, {"/y", "/or", "a.zip", "b.zip"}, dir.path());
    ASSERT_TRUE(run.wait_until_output_blocks()) << "the run was not held in its table";
    c.change(dir);
    const Snapshot changed = snapshot_of(dir.path());
    const RunResult r = run.finish();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(snapshot_differences(snapshot_of(dir.path()), changed), std::vector<std::string>{})
        << "A or its directory was touched";
    const std::vector<std::string> left = temporary_files_of(r.pid);
    if (!c.result_kept) {
      EXPECT_EQ(r.err, "a.zip changed during the run\n");
      EXPECT_EQ(left, std::vector<std::string>{}) << "a result of a changed A was kept";
      for (const std::string& path : left) std::remove(path.c_str());
      continue;
    }
    std::smatch m;
    const std::string temp = "/tmp/kiv_" + std::to_string(r.pid) + "_[^/]{6}";
    EXPECT_TRUE(std::regex_match(
        r.err, m, std::regex("a\\.zip changed during the run; the result is in (" + temp + ")\n")))
        << r.err;
    EXPECT_EQ(left, std::vector<std::string>{m.size() > 1 ? m[1].str() : "?"});
    for (const std::string& path : left) {
      EXPECT_EQ(read_file(path), result) << "the result kept is not whole";
      std::remove(path.c_str());
    }
  }
}

// Two runs replace the same A at the same time, each adding a file of its own B. A must end
// as a whole archive, and no run may report success for a result that was lost: each run that
// succeeded has its file in A (a later run read the earlier one's result), and a run that
// found A changed keeps its result in /tmp.
TEST(AChanged, TwoRunsOnOneALoseNoResult) {
  constexpr int k_rounds = 30;
  std::vector<ZipEntry> base;
  for (int i = 0; i < 200; ++i) base.push_back(stored_entry("f" + std::to_string(i), "x"));
  int failures = 0;
  for (int round = 0; round < k_rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ScratchDir dir;
    dir.write("a.zip", build_zip(base));
    dir.write("b1.zip", build_zip({stored_entry("one.txt", "first run")}));
    dir.write("b2.zip", build_zip({stored_entry("two.txt", "second run")}));
    LiveRun first(KIV_BINARY, {"/q", "/y", "/or", "a.zip", "b1.zip"}, dir.path());
    LiveRun second(KIV_BINARY, {"/q", "/y", "/or", "a.zip", "b2.zip"}, dir.path());
    const RunResult r1 = first.finish();
    const RunResult r2 = second.finish();
    const std::string a = dir.read("a.zip");
    for (const auto& [r, own] :
         {std::pair{&r1, std::string("one.txt")}, std::pair{&r2, std::string("two.txt")}}) {
      const std::vector<std::string> left = temporary_files_of(r->pid);
      if (r->status == 0) {
        EXPECT_EQ(r->err, "");
        EXPECT_NE(a.find(own), std::string::npos) << "a run's result was lost";
        EXPECT_EQ(left, std::vector<std::string>{});
      } else {
        ++failures;
        EXPECT_EQ(r->status, 1);
        EXPECT_TRUE(std::regex_match(r->err, std::regex("a\\.zip changed during the run; the "
                                                        "result is in /tmp/kiv_[0-9]+_.{6}\n")))
            << r->err;
        EXPECT_EQ(left.size(), 1u);
      }
      for (const std::string& path : left) std::remove(path.c_str());
    }
    EXPECT_FALSE(r1.status != 0 && r2.status != 0) << "neither run replaced A";
    std::vector<std::string> names;
    for (const ZipEntry& e : base) names.push_back(e.name);
    // The run that replaced A last read the other's result, so its file comes last.
    std::vector<std::pair<std::size_t, std::string>> added;
    for (const char* own : {"one.txt", "two.txt"}) {
      if (const std::size_t at = a.find(own); at != std::string::npos) added.emplace_back(at, own);
    }
    std::sort(added.begin(), added.end());
    for (const auto& [at, own] : added) names.push_back(own);
    if (round == 0 || HasFailure()) expect_readers_accept(dir, "a.zip", names);
    if (HasFailure()) break;
  }
  std::fprintf(stderr, "note: %d of %d races ended with a run that found A changed\n", failures,
               k_rounds);
}

// A run replacing A takes a lock on A for the span from its check that A is unchanged to its
// rename, so that two runs cannot both find A unchanged and one lose its result. The test
// holds that lock itself. A run that has flushed its summary stands at its replacement: it
// leaves A alone for as long as the lock is held, and replaces it once the lock is released.
// The wait is bounded, as a lock held much longer is not another run's: a lock that is never
// released delays the run and does not stop it.
TEST(AChanged, ARunReplacesAOnlyOnceTheLockOnAIsReleased) {
  for (const bool released : {true, false}) {
    SCOPED_TRACE(released ? "lock released" : "lock held throughout");
    ScratchDir dir;
    dir.write("a.zip", archive_a());
    dir.write("b.zip", archive_b());
    const int lock = open(dir.file("a.zip").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(lock, 0) << std::strerror(errno);
    ASSERT_EQ(flock(lock, LOCK_EX), 0) << std::strerror(errno);
    LiveRun run(KIV_BINARY, {"/y", "a.zip", "b.zip"}, dir.path());
    // The table and the summary reach the pipe in one write, just before the replacement.
    const bool summarised = run.wait_for_output("Saved ");
    if (released) {
      // Well inside the wait's bound, and far longer than a rename takes.
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      EXPECT_TRUE(dir.read("a.zip") == archive_a()) << "A was replaced while it was locked";
      EXPECT_FALSE(run.ended()) << "the run ended while A was locked";
      ASSERT_EQ(close(lock), 0);
    }
    bool ended = run.ended();
    for (int i = 0; i < 300 && !ended; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      ended = run.ended();
    }
    if (!released) (void)close(lock);  // only ever read from; nothing to lose
    ASSERT_TRUE(summarised) << "the run printed no summary";
    ASSERT_TRUE(ended) << "the run did not end once it had waited for the lock";
    const RunResult r = run.finish();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(dir.read("a.zip") == default_output()) << "A was not replaced";
    EXPECT_EQ(snapshot_of(dir.path()).size(), 2u) << "a file of the run's was left";
    expect_no_temporary_files(r.pid);
  }
}

// Two runs write the same output at the same time: it ends as exactly one of their results.
TEST(OutputPlacement, TwoRunsOnOneOutputDoNotMixTheirBytes) {
  constexpr int k_rounds = 10;
  std::vector<ZipEntry> first, second;
  for (int i = 0; i < 16; ++i) {
    std::string content(200000, static_cast<char>('a' + i));
    first.push_back(stored_entry("first" + std::to_string(i), content));
    second.push_back(stored_entry("second" + std::to_string(i), content));
  }
  const std::string first_result = expected_output(first);
  const std::string second_result = expected_output(second);
  for (int round = 0; round < k_rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ScratchDir dir;
    dir.write("a1.zip", build_zip(first));
    dir.write("a2.zip", build_zip(second));
    dir.write("b.zip", build_zip({}));
    dir.write("out.zip", k_old_output);
    LiveRun one(KIV_BINARY, {"/q", "/y", "a1.zip", "b.zip", "out.zip"}, dir.path());
    LiveRun two(KIV_BINARY, {"/q", "/y", "a2.zip", "b.zip", "out.zip"}, dir.path());
    const RunResult r1 = one.finish();
    const RunResult r2 = two.finish();
    EXPECT_EQ(r1.status, 0) << r1.err;
    EXPECT_EQ(r2.status, 0) << r2.err;
    const std::string out = dir.read("out.zip");
    EXPECT_TRUE(out == first_result || out == second_result)
        << "the output is neither run's result (" << out.size() << " bytes)";
    EXPECT_EQ(snapshot_of(dir.path()).size(), 4u) << "a file of the runs' was left";
    if (HasFailure()) break;
  }
}

// ---------------------------------------------------------------------------------------------
// Long names

// A relative directory path of exactly `length` bytes, its trailing slash included, of names
// of at most 200 bytes, made under `root` one level at a time: the whole path may be longer
// than the system takes from `root` on.
std::string deep_directory(const std::string& root, std::size_t length, char fill) {
  std::string path;
  int fd = open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  EXPECT_GE(fd, 0) << root;
  while (path.size() < length) {
    const std::size_t left = length - path.size();
    // Leave no remainder too short for a name and its slash.
    const std::size_t name = left > 201 ? (left - 201 >= 2 ? 200 : left - 3) : left - 1;
    const std::string component(name, fill);
    EXPECT_EQ(mkdirat(fd, component.c_str(), 0755), 0) << std::strerror(errno);
    const int next = openat(fd, component.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    EXPECT_GE(next, 0) << std::strerror(errno);
    close(fd);
    fd = next;
    path += component + "/";
  }
  close(fd);
  EXPECT_EQ(path.size(), length);
  return path;
}

// A name whose first 1023 bytes name another file, `decoy`, in the same directory: a program
// that cuts names there reads or writes the decoy instead.
struct CutName {
  std::string whole;  // the name meant
  std::string decoy;  // its first 1023 bytes
};

CutName cut_name(const std::string& root, char fill, const std::string& meant_suffix) {
  const std::string last = "victim.zip";
  const std::string directory = deep_directory(root, 1023 - last.size(), fill);
  return {directory + last + meant_suffix, directory + last};
}

const std::string k_decoy = build_zip({stored_entry("decoy.txt", "not the file meant")});

TEST(LongNames, NamesPastAKilobyteAreReadAndWrittenWhole) {
  ScratchDir dir;
  const CutName a = cut_name(dir.path(), 'a', ".the-file-meant.zip");
  const CutName b = cut_name(dir.path(), 'b', ".the-file-meant.zip");
  const CutName out = cut_name(dir.path(), 'o', ".the-file-meant.zip");
  for (const CutName* name : {&a, &b, &out}) write_file(dir.file(name->decoy), k_decoy);
  write_file(dir.file(a.whole), archive_a());
  write_file(dir.file(b.whole), archive_b());
  // Names without a dot in their last component, which get ".zip", whole: one of 1,020 bytes,
  // which had room for only a part of it and named another file, and one of almost 3,000.
  const std::string near = deep_directory(dir.path(), 900, 'n') + std::string(120, 'n');
  const std::string longest = deep_directory(dir.path(), 2900, 'e') + "out";
  write_file(dir.file(near + ".zi"), k_decoy);
  const Snapshot before = snapshot_of(dir.path());
  struct Case {
    const char* label;
    std::string output_arg, output_file;
  };
  const Case cases[] = {
      {"1,042 bytes", out.whole, out.whole},
      {"1,020 bytes", near, near + ".zip"},
      {"2,903 bytes", longest, longest + ".zip"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const RunResult r = run_kiv({"/q", "/y", a.whole, b.whole, c.output_arg}, dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    Snapshot after = before;
    after[c.output_file] = "file " + default_output();
    EXPECT_EQ(snapshot_differences(snapshot_of(dir.path()), after), std::vector<std::string>{});
    ASSERT_EQ(std::remove(dir.file(c.output_file).c_str()), 0);
  }
  // In the two-name form, A is read and replaced by its whole name: here and, where /tmp is
  // another file system, through the copy beside A.
  ShmDir shm;
  std::vector<std::string> places = {dir.path()};
  if (!shm.path().empty()) places.push_back(shm.path());
  for (const std::string& place : places) {
    SCOPED_TRACE("two names in " + place);
    const CutName a2 = place == dir.path() ? a : cut_name(place, 'a', ".the-file-meant.zip");
    const std::string b2 = place == dir.path() ? b.whole : deep_directory(place, 2500, 'b') + "b";
    write_file(place + "/" + a2.decoy, k_decoy);
    write_file(place + "/" + a2.whole, archive_a());
    write_file(place + "/" + b2 + ".zip", archive_b());
    const Snapshot before_two = snapshot_of(place);
    const RunResult r = run_kiv({"/q", "/y", a2.whole, b2}, place);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    Snapshot after = before_two;
    after[a2.whole] = "file " + default_output();
    EXPECT_EQ(snapshot_differences(snapshot_of(place), after), std::vector<std::string>{});
    expect_no_temporary_files(r.pid);
  }
}

// Names the system cannot take get the system's refusal, and nothing at a name cut short of
// them is read or written.
TEST(LongNames, ANameTooLongForTheSystemGetsItsError) {
  ScratchDir dir;
  const CutName cut = cut_name(dir.path(), 'c',
                               "/" + std::string(250, 'x') + "/" + std::string(250, 'y') + "/" +
                                   std::string(5000, 'z') + ".zip");
  write_file(dir.file(cut.decoy), k_decoy);
  dir.write("a.zip", archive_a());
  dir.write("b.zip", archive_b());
  // Every directory exists, and only the whole name is too long: the output's directory is
  // still within what the system takes, the file beside it would fit there, but the output's
  // own name does not.
  const std::string directory = deep_directory(dir.path(), 3900, 'd');
  const std::string beyond = directory + std::string(200, 'o') + ".zip";
  const std::string too_long = std::strerror(ENAMETOOLONG);
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"/y", cut.whole, "b.zip", "out.zip"}, "Cannot open " + cut.whole + ": " + too_long + "\n"},
      {{"/y", "a.zip", cut.whole, "out.zip"}, "Cannot open " + cut.whole + ": " + too_long + "\n"},
      {{"/y", "a.zip", "b.zip", cut.whole}, "Cannot create " + cut.whole + ": " + too_long + "\n"},
      {{"/y", "a.zip", "b.zip", beyond}, "Cannot create " + beyond + ": " + too_long + "\n"},
      {{"/y", cut.whole, "b.zip"}, "Cannot open " + cut.whole + ": " + too_long + "\n"},
  };
  const Snapshot before = snapshot_of(dir.path());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err.substr(0, 40));
    const RunResult r = run_kiv(c.args, dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(snapshot_differences(snapshot_of(dir.path()), before), std::vector<std::string>{});
    expect_no_temporary_files(r.pid);
  }
}

// An output whose path is close to the longest the system takes: the file it is written to
// first has a short name in the same directory, so it fits wherever the output's name does.
TEST(LongNames, AnOutputCloseToTheLongestPathTakesItsPlace) {
  ScratchDir dir;
  dir.write("a.zip", archive_a());
  dir.write("b.zip", archive_b());
  for (const std::size_t last : {std::size_t{5}, std::size_t{200}}) {
    SCOPED_TRACE(std::to_string(last) + " bytes in the last name");
    const std::size_t total = PATH_MAX - 2;  // with the NUL, one byte short of the limit
    const std::string name =
        deep_directory(dir.path(), total - last, static_cast<char>('a' + last % 26)) +
        std::string(last - 4, 'o') + ".zip";
    ASSERT_EQ(name.size(), total);
    const RunResult r = run_kiv({"/q", "/y", "a.zip", "b.zip", name}, dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // Read back a level at a time: the whole path from the root is too long for the system.
    int fd = open(dir.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    std::size_t at = 0;
    for (std::size_t slash; (slash = name.find('/', at)) != std::string::npos; at = slash + 1) {
      const int next = openat(fd, name.substr(at, slash - at).c_str(), O_PATH | O_DIRECTORY);
      close(fd);
      fd = next;
    }
    std::vector<std::string> entries;
    std::string bytes;
    if (DIR* listing = fdopendir(openat(fd, ".", O_RDONLY | O_DIRECTORY))) {
      while (const dirent* e = readdir(listing)) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
          entries.push_back(e->d_name);
        }
      }
      closedir(listing);
    }
    EXPECT_EQ(entries, std::vector<std::string>{name.substr(at)}) << "a file of the run's was left";
    const int file = openat(fd, name.substr(at).c_str(), O_RDONLY);
    char buffer[4096];
    for (ssize_t got; file >= 0 && (got = read(file, buffer, sizeof buffer)) > 0;) {
      bytes.append(buffer, static_cast<std::size_t>(got));
    }
    if (file >= 0) close(file);
    close(fd);
    EXPECT_EQ(bytes, default_output());
  }
}

// ---------------------------------------------------------------------------------------------
// Directories a user may search but not read

// kiv opens the directory that is to hold the output, or A, for the *at calls alone. Where the
// system opens a directory for search alone (O_PATH, O_SEARCH), one that its user may enter and
// write in but not list takes the output, or A's replacement, as any other does; elsewhere
// opening it takes read permission too, and the run fails with the system's error and leaves A
// as it was. A directory on the way needs search permission alone either way.
TEST(SearchOnlyDirectories, AnUnlistedDirectoryTakesTheOutputWhereTheSystemOpensItForSearch) {
  // Root may read any directory: the runs are made as an unprivileged user who owns them.
  constexpr unsigned k_nobody = 65534;
  const bool as_root = geteuid() == 0;
  if (as_root && !have_program("setpriv")) GTEST_SKIP() << "setpriv is not installed";
  ScratchDir dir;
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  dir.write("a.zip", archive_a());
  dir.write("b.zip", archive_b());
  for (const char* name : {"drop", "pass", "pass/inside"}) {
    ASSERT_EQ(mkdir(dir.file(name).c_str(), 0700), 0);
  }
  dir.write("drop/a.zip", archive_a());
  for (const char* name : {"a.zip", "b.zip", "drop/a.zip"}) {
    ASSERT_EQ(chmod(dir.file(name).c_str(), 0644), 0);
  }
  if (as_root) {
    for (const char* name : {"drop", "drop/a.zip", "pass", "pass/inside"}) {
      ASSERT_EQ(chown(dir.file(name).c_str(), k_nobody, k_nobody), 0);
    }
  }
  ASSERT_EQ(chmod(dir.file("drop").c_str(), 0300), 0);  // written in and entered, not listed
  ASSERT_EQ(chmod(dir.file("pass").c_str(), 0100), 0);  // entered only
  const auto run = [&](const std::vector<std::string>& args) {
    if (!as_root) return run_kiv(args, dir.path());
    std::vector<std::string> words = {"--reuid=65534", "--regid=65534", "--clear-groups", "--",
                                      KIV_BINARY};
    words.insert(words.end(), args.begin(), args.end());
    return run_program("setpriv", words, dir.path());
  };
  const bool opens_for_search = k_directories_open_for_search;

  RunResult r = run({"/q", "/y", "a.zip", "b.zip", "pass/inside/out.zip"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(dir.read("pass/inside/out.zip"), default_output());
  expect_no_temporary_files(r.pid);

  r = run({"/q", "/y", "a.zip", "b.zip", "drop/out.zip"});
  if (opens_for_search) {
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
  } else {
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, std::string("Cannot create drop/out.zip: ") + std::strerror(EACCES) + "\n");
  }
  expect_no_temporary_files(r.pid);

  r = run({"/q", "/y", "drop/a.zip", "b.zip"});
  if (opens_for_search) {
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    expect_no_temporary_files(r.pid);
  } else {
    // The result stays where the message says, for the user.
    const std::vector<std::string> left = temporary_files_of(r.pid);
    ASSERT_EQ(left.size(), 1u) << r.err;
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Rename failed: " + left[0] +
                         " \xE2\x86\x92 drop/a.zip : " + std::strerror(EACCES) + "\n");
    EXPECT_EQ(read_file(left[0]), default_output());
    for (const std::string& f : left) (void)std::remove(f.c_str());
  }

  ASSERT_EQ(chmod(dir.file("drop").c_str(), 0700), 0);
  Snapshot want = {{"a.zip", "file " + (opens_for_search ? default_output() : archive_a())}};
  if (opens_for_search) want["out.zip"] = "file " + default_output();
  EXPECT_EQ(snapshot_differences(snapshot_of(dir.file("drop")), want), std::vector<std::string>{})
      << "A or the output is not as it should be, or a file of a run's was left";
}

}  // namespace
}  // namespace kiv_test
