// Runs that are ended from outside: SIGINT, SIGTERM, SIGHUP and SIGQUIT at the overwrite
// question, while the output is being written, while the result is copied beside A on
// another file system and at the commit point, and a file-size limit. Each must leave A as it
// was (or wholly replaced), any old output as it was, and no file of the run's anywhere, and
// end with the signal's own status or, for the size limit, with a reported write failure; a
// signal that comes once the result is in place finds the run succeeded.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "support/kiv_process.h"
#include "support/readers.h"
#include "support/zip_builder.h"

namespace kiv_test {
namespace {

namespace fs = std::filesystem;

struct SignalCase {
  const char* name;
  int number;
};
const SignalCase k_signals[] = {
    {"SIGINT", SIGINT}, {"SIGTERM", SIGTERM}, {"SIGHUP", SIGHUP}, {"SIGQUIT", SIGQUIT}};

const std::string k_old_output = "an older output, not an archive";

// SIGQUIT's default action dumps core; no core file may land in a test's directory.
void forbid_core_files() {
  rlimit none = {0, 0};
  ASSERT_EQ(setrlimit(RLIMIT_CORE, &none), 0);
}

std::string archive_a() {
  return build_zip(
      {stored_entry("same.txt", std::string(500, 's')), stored_entry("only_a.txt", "only in A")});
}
std::string archive_b() {
  return build_zip({deflated_entry("same.txt", std::string(500, 's'), 9),
                    stored_entry("only_b.txt", "only in B")});
}

// The names in `dir` that begin with "kiv_": this run's own files beside A or the output.
std::vector<std::string> kiv_files_in(const std::string& dir) {
  std::vector<std::string> found;
  for (const fs::directory_entry& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().rfind("kiv_", 0) == 0) found.push_back(e.path().string());
  }
  return found;
}

// Sends `sig` to `run`, resumes it if it was stopped, waits for it, and checks that it died
// of that signal with nothing on standard error and no temporary file of its left in /tmp.
RunResult signal_and_check(LiveRun* run, int sig) {
  run->signal(sig);
  run->resume();
  const RunResult r = run->finish();
  EXPECT_EQ(r.status, 128 + sig) << r.err;
  EXPECT_EQ(r.err, "");
  expect_no_temporary_files(r.pid);
  return r;
}

// ---------------------------------------------------------------------------------------------
// At the overwrite question

TEST(SignalAtQuestion, NothingIsLeftAndTheStatusIsTheSignals) {
  forbid_core_files();
  struct Form {
    const char* label;
    std::vector<std::string> args;
    bool old_output;
  };
  const Form forms[] = {
      // The temporary output exists by the time of the question.
      {"two names", {"/q", "a.zip", "b.zip"}, false},
      {"three names, old output", {"/q", "a.zip", "b.zip", "out.zip"}, true},
  };
  for (const Form& form : forms) {
    for (const SignalCase& sig : k_signals) {
      SCOPED_TRACE(std::string(form.label) + ", " + sig.name);
      ScratchDir dir;
      dir.write("a.zip", archive_a());
      dir.write("b.zip", archive_b());
      if (form.old_output) dir.write("out.zip", k_old_output);
      const Snapshot before = snapshot_of(dir.path());
      LiveRun run(KIV_BINARY, form.args, dir.path());
      ASSERT_TRUE(run.wait_for_output("? (y/n) ")) << "no question";
      signal_and_check(&run, sig.number);
      EXPECT_EQ(snapshot_differences(snapshot_of(dir.path()), before), std::vector<std::string>{});
    }
  }
}

// nohup and background jobs start kiv with a signal ignored: it must stay ignored.
TEST(SignalAtQuestion, ASignalIgnoredAtTheStartStaysIgnored) {
  ScratchDir dir;
  dir.write("a.zip", archive_a());
  dir.write("b.zip", archive_b());
  LiveRun run("sh", {"-c", "trap '' HUP; exec \"$0\" /q /or a.zip b.zip", KIV_BINARY}, dir.path());
  ASSERT_TRUE(run.wait_for_output("? (y/n) "));
  run.signal(SIGHUP);
  run.send("y\n");
  const RunResult r = run.finish();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_NE(dir.read("a.zip"), archive_a()) << "the run did not replace A";
  expect_no_temporary_files(r.pid);
}

// ---------------------------------------------------------------------------------------------
// At the commit point: runs of the tests' build of kiv, held there by a FIFO

TEST(SignalAtCommit, BeforeTheResultIsInPlaceItCancelsTheRunAndAfterItTheRunSucceeds) {
  forbid_core_files();
  struct Form {
    const char* label;
    std::vector<std::string> args;
    const char* result;  // the file the result is put in
  };
  const Form forms[] = {
      {"two names", {"/y", "/or", "a.zip", "b.zip"}, "a.zip"},
      {"three names, old output", {"/y", "/or", "a.zip", "b.zip", "out.zip"}, "out.zip"},
  };
  for (const Form& form : forms) {
    // What the run gives when nothing stops it.
    ScratchDir plain;
    plain.write("a.zip", archive_a());
    plain.write("b.zip", archive_b());
    const RunResult whole = run_kiv(form.args, plain.path());
    ASSERT_EQ(whole.status, 0) << whole.err;
    const std::string result = plain.read(form.result);
    for (const char* moment : {"before", "after"}) {
      for (const SignalCase& sig : k_signals) {
        SCOPED_TRACE(std::string(form.label) + ", " + moment + ", " + sig.name);
        ScratchDir dir;
        dir.write("a.zip", archive_a());
        dir.write("b.zip", archive_b());
        dir.write("out.zip", k_old_output);
        make_hold_fifos(dir);
        const Snapshot before = snapshot_of(dir.path());
        LiveRun run("sh", held_arguments(moment, form.args), dir.path());
        ASSERT_TRUE(wait_until_held(&run, dir)) << "the run was not held";
        run.signal(sig.number);
        release_held(dir);
        const RunResult r = run.finish();
        expect_no_temporary_files(r.pid);
        EXPECT_EQ(kiv_files_in(dir.path()), std::vector<std::string>{});
        EXPECT_EQ(r.err, "");
        if (std::string(moment) == "before") {
          EXPECT_EQ(r.status, 128 + sig.number);
          EXPECT_EQ(snapshot_differences(snapshot_of(dir.path()), before),
                    std::vector<std::string>{});
        } else {
          EXPECT_EQ(r.status, 0);
          EXPECT_EQ(r.out, whole.out);
          EXPECT_TRUE(dir.read(form.result) == result) << "the result is not in place";
        }
      }
    }
  }
}

// ---------------------------------------------------------------------------------------------
// While writing: an A of a few hundred megabytes, made sparse so that it costs no disk

constexpr std::uint32_t k_big_size = 300u << 20;

// Writes an archive of one stored entry of `k_big_size` zero bytes (its CRC is not that of
// the zeros: kiv checks none, and no reader sees this archive) at `path`, sparse.
void write_big_archive(const std::string& path) {
  ZipEntry e = raw_entry("big.bin", 0, 0, 0x12345678);
  const std::string empty = build_zip({e});
  // Local header (30 bytes and the name), then the data, then the central directory and
  // end record with the offset of the directory moved by the data's size.
  const std::size_t local = 30 + e.name.size();
  std::string head = empty.substr(0, local);
  std::string tail = empty.substr(local);
  auto set_u32 = [](std::string* bytes, std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) (*bytes)[at + i] = static_cast<char>(value >> (8 * i));
  };
  set_u32(&head, 18, k_big_size);  // compressed size
  set_u32(&head, 22, k_big_size);  // uncompressed size
  set_u32(&tail, 20, k_big_size);  // central header: compressed size
  set_u32(&tail, 24, k_big_size);  // uncompressed size
  const std::size_t end = tail.size() - 22;
  set_u32(&tail, end + 16, static_cast<std::uint32_t>(local + k_big_size));
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(head.data(), static_cast<std::streamsize>(head.size()));
  out.seekp(static_cast<std::streamoff>(local + k_big_size));
  out.write(tail.data(), static_cast<std::streamsize>(tail.size()));
  ASSERT_TRUE(out.good()) << path;
}

std::uint32_t crc_of_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> buffer(1 << 20);
  uLong crc = crc32(0, nullptr, 0);
  while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || in.gcount() > 0) {
    crc = crc32(crc, reinterpret_cast<const Bytef*>(buffer.data()), static_cast<uInt>(in.gcount()));
  }
  return static_cast<std::uint32_t>(crc);
}

std::int64_t size_of(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<std::int64_t>(st.st_size) : -1;
}

// Waits until one of the files that `candidates` lists has grown past a mebibyte, then stops
// the run there. Returns the file's size at the stop, or -1 if the run ended first.
template <typename List>
std::int64_t stop_when_growing(LiveRun* run, List candidates) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < give_up) {
    for (const std::string& path : candidates()) {
      if (size_of(path) > (1 << 20)) {
        if (!run->stop()) return -1;
        return size_of(path);
      }
    }
    if (run->ended()) return -1;
  }
  return -1;
}

struct BigScene {
  std::string dir;  // where A, B and the output are
  std::uint32_t a_crc = 0;
  std::int64_t a_size = 0;
  void make(const std::string& where) {
    dir = where;
    write_big_archive(dir + "/a.zip");
    write_file(dir + "/b.zip", build_zip({}));
    a_crc = crc_of_file(dir + "/a.zip");
    a_size = size_of(dir + "/a.zip");
  }
  void expect_a_unchanged() const {
    EXPECT_EQ(size_of(dir + "/a.zip"), a_size);
    EXPECT_EQ(crc_of_file(dir + "/a.zip"), a_crc) << "A was changed";
  }
};

TEST(SignalWhileWriting, NothingIsLeftAndAAndTheOldOutputStay) {
  forbid_core_files();
  for (const bool three_names : {false, true}) {
    for (const SignalCase& sig : k_signals) {
      SCOPED_TRACE(std::string(three_names ? "three names, " : "two names, ") + sig.name);
      // On a busy machine the run can copy its one large entry while this process waits for
      // a core, and be caught only once its output is complete, or end before it is caught:
      // then the case starts over, a few times at most.
      for (int attempt = 1;; ++attempt) {
        ScratchDir dir;
        BigScene scene;
        scene.make(dir.path());
        std::vector<std::string> args = {"/q", "/y", "/or", "a.zip", "b.zip"};
        if (three_names) {
          dir.write("out.zip", k_old_output);
          args.push_back("out.zip");
        }
        LiveRun run(KIV_BINARY, args, dir.path());
        const std::int64_t caught = stop_when_growing(&run, [&] {
          std::vector<std::string> files = temporary_files_of(run.pid());
          for (const std::string& f : kiv_files_in(dir.path())) files.push_back(f);
          files.push_back(dir.file("out.zip"));  // where a run wrote the output before
          return files;
        });
        if ((caught <= 0 || caught >= scene.a_size) && attempt < 5) {
          // The run may be stopped even with nothing caught: its file can be gone (renamed
          // into place) between the look at its size and the stop.
          if (!run.ended()) run.resume();
          const RunResult ended = run.finish();
          for (const std::string& f : temporary_files_of(ended.pid)) (void)std::remove(f.c_str());
          continue;
        }
        ASSERT_GT(caught, 0) << "the run ended before it could be caught writing, " << attempt
                             << " times";
        EXPECT_LT(caught, scene.a_size) << "the output was complete already";
        signal_and_check(&run, sig.number);
        EXPECT_EQ(kiv_files_in(dir.path()), std::vector<std::string>{});
        scene.expect_a_unchanged();
        if (three_names) {
          EXPECT_TRUE(dir.read("out.zip") == k_old_output) << "the old output was changed";
        }
        break;
      }
    }
  }
}

// With A on another file system than /tmp, the finished result is copied beside A before it
// replaces A. A signal during that copy must take both the result in /tmp and the copy.
TEST(SignalWhileWriting, DuringTheCopyBesideAOnAnotherFileSystem) {
  forbid_core_files();
  for (const SignalCase& sig : k_signals) {
    SCOPED_TRACE(sig.name);
    ShmDir shm;
    if (shm.path().empty()) GTEST_SKIP() << "no /dev/shm apart from /tmp's file system";
    BigScene scene;
    scene.make(shm.path());
    LiveRun run(KIV_BINARY, {"/q", "/y", "/or", "a.zip", "b.zip"}, shm.path());
    const std::int64_t caught = stop_when_growing(&run, [&] { return kiv_files_in(shm.path()); });
    ASSERT_GT(caught, 0) << "the run ended before it could be caught copying";
    EXPECT_LT(caught, scene.a_size) << "the copy was complete already";
    signal_and_check(&run, sig.number);
    EXPECT_EQ(kiv_files_in(shm.path()), std::vector<std::string>{});
    scene.expect_a_unchanged();
  }
}

// The check that A is unchanged comes last, after the copy beside A: a change made while the
// copy is written still leaves A alone, takes the copy away and keeps the result in /tmp.
TEST(CopyBesideA, AChangedDuringTheCopyIsLeftAndTheResultIsKept) {
  ShmDir shm;
  if (shm.path().empty()) GTEST_SKIP() << "no /dev/shm apart from /tmp's file system";
  BigScene scene;
  scene.make(shm.path());
  LiveRun run(KIV_BINARY, {"/q", "/y", "/or", "a.zip", "b.zip"}, shm.path());
  ASSERT_GT(stop_when_growing(&run, [&] { return kiv_files_in(shm.path()); }), 0)
      << "the run ended before it could be caught copying";
  {
    std::ofstream a(shm.path() + "/a.zip", std::ios::binary | std::ios::app);
    a << "appended by someone else";
  }
  const std::uint32_t changed_crc = crc_of_file(shm.path() + "/a.zip");
  run.resume();
  const RunResult r = run.finish();
  EXPECT_EQ(r.status, 1);
  const std::vector<std::string> left = temporary_files_of(r.pid);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(r.err, "a.zip changed during the run; the result is in " + left[0] + "\n");
  EXPECT_EQ(size_of(left[0]), scene.a_size) << "the result kept is not whole";
  EXPECT_EQ(kiv_files_in(shm.path()), std::vector<std::string>{}) << "the copy was left";
  EXPECT_EQ(crc_of_file(shm.path() + "/a.zip"), changed_crc) << "A was replaced";
  for (const std::string& path : left) std::remove(path.c_str());
}

// ---------------------------------------------------------------------------------------------
// A file-size limit

TEST(FileSizeLimit, AWriteThatPassesTheLimitFailsTheRunAndLeavesNothing) {
  if (!have_program("prlimit")) GTEST_SKIP() << "prlimit is not installed";
  std::vector<ZipEntry> a_entries, b_entries;
  for (int i = 0; i < 8; ++i) {
    const std::string name = "file" + std::to_string(i) + ".txt";
    std::string content;
    while (content.size() < 60000) content += name + " " + std::to_string(content.size()) + "\n";
    a_entries.push_back(stored_entry(name, content));
    b_entries.push_back(deflated_entry(name, content, 9));
  }
  const std::string a = build_zip(a_entries);
  const std::string b = build_zip({b_entries[0], b_entries[3]});
  std::vector<ZipEntry> written = a_entries;
  written[0] = b_entries[0];
  written[3] = b_entries[3];
  const std::string result = expected_output(written);
  const std::int64_t size = static_cast<std::int64_t>(result.size());
  ASSERT_GT(size, 300000);
  const std::string too_large = std::strerror(EFBIG);
  struct Form {
    const char* label;
    std::vector<std::string> args;
    bool old_output;
  };
  const Form forms[] = {
      {"two names", {"/q", "/y", "a.zip", "b.zip"}, false},
      {"three names, new output", {"/q", "/y", "a.zip", "b.zip", "out.zip"}, false},
      {"three names, old output", {"/q", "/y", "a.zip", "b.zip", "out.zip"}, true},
  };
  for (const Form& form : forms) {
    for (const std::int64_t limit : {std::int64_t{0}, std::int64_t{1}, std::int64_t{4096},
                                     std::int64_t{262144}, size - 1, size}) {
      SCOPED_TRACE(std::string(form.label) + ", limit " + std::to_string(limit));
      ScratchDir dir;
      dir.write("a.zip", a);
      dir.write("b.zip", b);
      if (form.old_output) dir.write("out.zip", k_old_output);
      const Snapshot before = snapshot_of(dir.path());
      std::vector<std::string> args = {"--fsize=" + std::to_string(limit), KIV_BINARY};
      args.insert(args.end(), form.args.begin(), form.args.end());
      const RunResult r = run_program("prlimit", args, dir.path());
      expect_no_temporary_files(r.pid);
      EXPECT_EQ(r.out, "");
      if (limit < size) {
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(r.err.size() > too_large.size() + 1 &&
                    r.err.compare(r.err.size() - too_large.size() - 1, std::string::npos,
                                  too_large + "\n") == 0 &&
                    std::count(r.err.begin(), r.err.end(), '\n') == 1)
            << "one line ending in the error, not: " << r.err;
        EXPECT_EQ(snapshot_differences(snapshot_of(dir.path()), before),
                  std::vector<std::string>{});
      } else {
        // Exactly as large as the limit allows: the run goes through.
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(dir.read(form.args.size() == 4 ? "a.zip" : "out.zip"), result);
      }
    }
  }
}

// A line of the table goes out only once its entry's bytes are in the file: under a file-size
// limit that cuts an entry short, that entry's line and every one after it are missing, and
// every line before it is there.
TEST(FileSizeLimit, ALineGoesOutOnlyOnceItsEntryIsInTheFile) {
  if (!have_program("prlimit")) GTEST_SKIP() << "prlimit is not installed";
  std::mt19937 random(5);
  const auto noise = [&](std::size_t length) {
    std::string bytes(length, '\0');
    for (char& c : bytes) c = static_cast<char>(random());
    return bytes;
  };
  const std::string too_large =
      std::string("append_data write error: ") + std::strerror(EFBIG) + "\n";
  struct Case {
    const char* label;
    std::vector<ZipEntry> entries;
    std::int64_t limit;
    std::size_t lines;  // of the entries' lines, those before the one the limit cuts short
  };
  const Case cases[] = {
      // The first entry ends one byte past the limit, its bytes assembled in a window with the
      // next one's header.
      {"a window cut short",
       {stored_entry("a.bin", noise(524287)), stored_entry("b.bin", noise(524288))},
       524321,
       0},
      // A large entry copied on its own, cut short: the small one before it is in the file.
      {"a large entry cut short",
       {stored_entry("s1.txt", noise(1000)), stored_entry("L.bin", noise(2 << 20)),
        stored_entry("s2.txt", noise(1000))},
       1 << 20,
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ScratchDir dir;
    dir.write("a.zip", build_zip(c.entries));
    dir.write("b.zip", build_zip({stored_entry("other.txt", "another file")}));
    char line[128];
    std::snprintf(line, sizeof line, "%-40s  %s\n", "a.zip", "b.zip");
    std::string lines = line;
    for (std::size_t i = 0; i < c.lines; ++i) {
      std::snprintf(line, sizeof line, "%-40s  %10zu  (only A)\n", c.entries[i].name.c_str(),
                    c.entries[i].data.size());
      lines += line;
    }
    const RunResult r = run_program(
        "prlimit",
        {"--fsize=" + std::to_string(c.limit), KIV_BINARY, "/y", "a.zip", "b.zip", "out.zip"},
        dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, too_large);
    EXPECT_EQ(r.out, lines);
    EXPECT_FALSE(dir.exists("out.zip"));
    expect_no_temporary_files(r.pid);
  }
}

}  // namespace
}  // namespace kiv_test
