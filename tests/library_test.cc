// The library called directly, through its C interface (kiv.h): runs in threads of one
// process beside each other, byte for byte what the program writes; each kind of failure the
// program reports, with its message, leaving nothing behind and the process able to run again;
// cancellation at any moment; and what a run tells of each file.
//
// The runs use relative names in a scratch directory the test process moves into, so that
// their messages are the program's, run there with the same names.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <kiv.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/compressors.h"
#include "support/kiv_process.h"
#include "support/zip_builder.h"

namespace kiv_test {
namespace {

// The test process in `dir` for the test's length.
class InDirectory {
 public:
  explicit InDirectory(const ScratchDir& dir) : before_(open(".", O_RDONLY | O_DIRECTORY)) {
    EXPECT_EQ(chdir(dir.path().c_str()), 0);
  }
  ~InDirectory() {
    EXPECT_EQ(fchdir(before_), 0);
    close(before_);
  }
  InDirectory(const InDirectory&) = delete;
  InDirectory& operator=(const InDirectory&) = delete;

 private:
  int before_;
};

// What a run printed through its report.
struct Printed {
  std::string out;
  std::string err;
};

void print_out(void* context, const char* text, size_t length) {
  static_cast<Printed*>(context)->out.append(text, length);
}
void print_err(void* context, const char* text, size_t length) {
  static_cast<Printed*>(context)->err.append(text, length);
}

// A run of `a` and `b` into `output` (nullptr: the two-name form) with `switches` as the
// program would take them, its report in `printed`. The run is the caller's to free.
kiv_run* new_run(const std::vector<std::string>& switches, Printed* printed) {
  kiv_run* run = kiv_run_new();
  EXPECT_NE(run, nullptr);
  for (const std::string& s : switches) {
    if (s == "/t") kiv_run_set_test(run, 1);
    if (s == "/q") kiv_run_set_quiet(run, 1);
    if (s == "/y") kiv_run_set_overwrite(run, KIV_OVERWRITE_ALWAYS);
    if (s == "/or") kiv_run_set_mode(run, KIV_MODE_OR);
    if (s == "/and") kiv_run_set_mode(run, KIV_MODE_AND);
    if (s == "/sub") kiv_run_set_mode(run, KIV_MODE_SUB);
  }
  kiv_run_set_report(run, print_out, print_err, nullptr, printed);
  return run;
}

// The names of `dir`'s files that are not `inputs`.
std::vector<std::string> files_besides(const ScratchDir& dir,
                                       const std::vector<std::string>& inputs) {
  std::vector<std::string> others;
  for (const auto& [name, what] : snapshot_of(dir.path())) {
    if (std::find(inputs.begin(), inputs.end(), name) == inputs.end()) others.push_back(name);
  }
  return others;
}

// A pair of archives of `files` files, B with smaller copies of every second one and a file
// of its own, and one large entry so that the copy takes a while.
struct Pair {
  std::string a, b;
};

Pair make_pair_of(int files, std::uint32_t seed, std::size_t large = 0) {
  std::vector<ZipEntry> a_entries, b_entries;
  for (int i = 0; i < files; ++i) {
    const std::string name = "dir/file" + std::to_string(i) + ".txt";
    const std::string content = sample_text(2000 + static_cast<std::size_t>(i) * 37, seed + i);
    a_entries.push_back(deflated_entry(name, content, 1));
    if (i % 2 == 0) b_entries.push_back(deflated_entry(name, content, 9));
  }
  if (large > 0) {
    const std::string content = sample_text(large, seed + 1000);
    a_entries.push_back(stored_entry("large.bin", content));
    b_entries.push_back(deflated_entry("large.bin", content, 6));
  }
  b_entries.push_back(stored_entry("only_b.txt", "a file only B has"));
  return {build_zip(a_entries), build_zip(b_entries)};
}

TEST(Library, TheVersionIsTheHeaders) {
  EXPECT_EQ(kiv_version_number(), static_cast<unsigned>(KIV_VERSION_NUMBER));
  EXPECT_STREQ(kiv_version_string(), KIV_VERSION_STRING);
}

TEST(Library, RunsInThreadsBesideEachOtherWriteWhatTheProgramWrites) {
  ScratchDir dir;
  const Pair first = make_pair_of(300, 1), second = make_pair_of(200, 2, 3 << 20);
  dir.write("a1.zip", first.a);
  dir.write("b1.zip", first.b);
  dir.write("a2.zip", second.a);
  dir.write("b2.zip", second.b);
  struct Job {
    std::vector<std::string> switches;
    const char* a;
    const char* b;
    const char* out;
  };
  const std::vector<Job> jobs = {{{"/y"}, "a1.zip", "b1.zip", "out1.zip"},
                                 {{"/y", "/or", "/t"}, "a2.zip", "b2.zip", "out2.zip"}};
  std::vector<RunResult> program;
  for (const Job& job : jobs) {
    std::vector<std::string> args = job.switches;
    args.insert(args.end(), {job.a, job.b, std::string("p_") + job.out});
    program.push_back(run_kiv(args, dir.path()));
    ASSERT_EQ(program.back().status, 0) << program.back().err;
  }
  InDirectory in(dir);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<Printed> printed(jobs.size());
    std::vector<kiv_status> status(jobs.size(), KIV_ERROR_INTERNAL);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < jobs.size(); ++i) {
      threads.emplace_back([&, i] {
        kiv_run* run = new_run(jobs[i].switches, &printed[i]);
        status[i] = kiv_run_repack(run, jobs[i].a, jobs[i].b, jobs[i].out);
        kiv_run_free(run);
      });
    }
    for (std::thread& t : threads) t.join();
    for (std::size_t i = 0; i < jobs.size(); ++i) {
      EXPECT_EQ(status[i], KIV_OK);
      EXPECT_TRUE(dir.read(jobs[i].out) == dir.read(std::string("p_") + jobs[i].out))
          << jobs[i].out << " is not the program's output";
      // The table names the output the program was given; nothing else differs.
      EXPECT_EQ(printed[i].out, program[i].out);
      EXPECT_EQ(printed[i].err, program[i].err);
    }
  }
  EXPECT_EQ(temporary_files_of(getpid()), std::vector<std::string>{});
}

TEST(Library, TheTwoNameFormReplacesAAndSaysSo) {
  ScratchDir dir;
  const Pair pair = make_pair_of(40, 3);
  dir.write("a.zip", pair.a);
  dir.write("b.zip", pair.b);
  InDirectory in(dir);
  Printed printed;
  kiv_run* run = new_run({"/y"}, &printed);
  ASSERT_EQ(kiv_run_repack(run, "a.zip", "b.zip", nullptr), KIV_OK) << kiv_run_message(run);
  EXPECT_EQ(kiv_run_replaced_a(run), 1);
  const std::int64_t saved = kiv_run_saved(run);
  EXPECT_GT(saved, 0);
  EXPECT_EQ(static_cast<std::int64_t>(pair.a.size()) - saved,
            static_cast<std::int64_t>(dir.read("a.zip").size()));
  EXPECT_EQ(files_besides(dir, {"a.zip", "b.zip"}), std::vector<std::string>{});
  EXPECT_EQ(temporary_files_of(getpid()), std::vector<std::string>{});
  // A run is made once.
  EXPECT_EQ(kiv_run_repack(run, "a.zip", "b.zip", nullptr), KIV_ERROR_RUN_USED);
  kiv_run_free(run);
}

// What a run tells of each file: its decision, the copy that went out, both sizes.
TEST(Library, EachFilesDecisionIsTold) {
  ScratchDir dir;
  const std::string common = sample_text(8000, 4), tie = sample_text(3000, 5);
  const std::string mine = sample_text(2000, 6), larger = sample_text(5000, 7);
  const ZipEntry a_common = deflated_entry("common.txt", common, 1);
  const ZipEntry b_common = deflated_entry("common.txt", common, 9);
  const ZipEntry a_tie = stored_entry("tie.bin", tie), b_tie = stored_entry("tie.bin", tie);
  const ZipEntry a_larger = deflated_entry("larger.txt", larger, 9);
  const ZipEntry b_larger = stored_entry("larger.txt", larger);
  const ZipEntry a_only = deflated_entry("mine.txt", mine, 6);
  // Deflate64 (method 9), which /t cannot test.
  const ZipEntry untestable = method_entry("old.bin", "deflate64 stands in", 9, "x1y2z3");
  const ZipEntry b_only = stored_entry("theirs.txt", "only in B");
  dir.write("a.zip", build_zip({a_common, a_tie, a_larger, a_only, untestable}));
  dir.write("b.zip", build_zip({b_common, b_tie, b_larger, b_only}));
  InDirectory in(dir);
  Printed printed;
  kiv_run* run = new_run({"/y", "/or", "/t"}, &printed);
  ASSERT_EQ(kiv_run_repack(run, "a.zip", "b.zip", "out.zip"), KIV_OK) << kiv_run_message(run);
  struct Expected {
    std::string name;
    kiv_decision decision;
    kiv_copy copy;
    bool has_a, has_b;
    std::uint64_t a_size, b_size;
    bool untested;
  };
  const Expected expected[] = {
      {"common.txt", KIV_B_BETTER, KIV_COPY_B, true, true, a_common.data.size(),
       b_common.data.size(), false},
      {"tie.bin", KIV_TIED, KIV_COPY_A, true, true, tie.size(), tie.size(), false},
      {"larger.txt", KIV_A_BETTER, KIV_COPY_A, true, true, a_larger.data.size(), larger.size(),
       false},
      {"mine.txt", KIV_ONLY_A, KIV_COPY_A, true, false, a_only.data.size(), 0, false},
      {"old.bin", KIV_ONLY_A, KIV_COPY_A, true, false, untestable.data.size(), 0, true},
      {"theirs.txt", KIV_ONLY_B, KIV_COPY_B, false, true, 0, b_only.data.size(), false},
  };
  ASSERT_EQ(kiv_run_entry_count(run), std::size(expected));
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    SCOPED_TRACE(expected[i].name);
    kiv_entry entry;
    ASSERT_EQ(kiv_run_entry(run, i, &entry), 0);
    EXPECT_EQ(std::string(entry.name, entry.name_length), expected[i].name);
    EXPECT_EQ(entry.decision, expected[i].decision);
    EXPECT_EQ(entry.copy, expected[i].copy);
    EXPECT_EQ(entry.has_a != 0, expected[i].has_a);
    EXPECT_EQ(entry.has_b != 0, expected[i].has_b);
    EXPECT_EQ(entry.a_size, expected[i].a_size);
    EXPECT_EQ(entry.b_size, expected[i].b_size);
    EXPECT_EQ(entry.untested != 0, expected[i].untested);
  }
  kiv_entry past;
  EXPECT_EQ(kiv_run_entry(run, std::size(expected), &past), -1);
  kiv_counts counts;
  kiv_run_counts(run, &counts);
  EXPECT_EQ(counts.a_better, 1);
  EXPECT_EQ(counts.b_better, 1);
  EXPECT_EQ(counts.tied, 1);
  EXPECT_EQ(counts.unmatched, 2);
  EXPECT_EQ(counts.damaged, 0);
  EXPECT_EQ(counts.untested, 1);
  kiv_run_free(run);
}

// Each kind of failure the program reports comes back from the library with the program's
// message and a status of its kind, nothing of the run's is left, and the next run goes
// through.
TEST(Library, FailuresComeBackAsTheProgramReportsThemAndLeaveNothing) {
  // The file-size limit ends a write with an error, not the process.
  struct sigaction ignore {
  }, before{};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ASSERT_EQ(sigaction(SIGXFSZ, &ignore, &before), 0);

  const Pair pair = make_pair_of(60, 8);
  std::string damaged_copy = build_zip({stored_entry("only.txt", sample_text(3000, 9))});
  damaged_copy[40] ^= 0x01;  // inside the only entry's data: its CRC no longer holds
  struct Case {
    const char* label;
    std::string a, b;
    std::vector<std::string> switches;
    const char* output;  // nullptr: the two-name form
    kiv_status status;
    std::int64_t size_limit = -1;
    bool change_b_when_planned = false;
  };
  const Case cases[] = {
      {"a damaged input",
       "PK\x03\x04 not a whole header",
       pair.b,
       {"/y"},
       "out.zip",
       KIV_ERROR_CORRUPT},
      {"an output that cannot be created",
       pair.a,
       pair.b,
       {"/y"},
       "missing/out.zip",
       KIV_ERROR_CREATE},
      {"the file-size limit", pair.a, pair.b, {"/y"}, "out.zip", KIV_ERROR_WRITE, 20000},
      {"an input changed during the run",
       pair.a,
       pair.b,
       {"/y"},
       nullptr,
       KIV_ERROR_CHANGED,
       -1,
       true},
      {"the only copy damaged under /t",
       damaged_copy,
       pair.b,
       {"/y", "/t"},
       "out.zip",
       KIV_ERROR_DAMAGED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ScratchDir dir;
    dir.write("a.zip", c.a);
    dir.write("b.zip", c.b);
    // The program on the same inputs, for its message (and its exit status, 1).
    std::vector<std::string> args = c.switches;
    args.insert(args.end(), {"a.zip", "b.zip"});
    if (c.output != nullptr) args.push_back(c.output);
    std::string program_err;
    if (!c.change_b_when_planned) {
      std::vector<std::string> limited = {KIV_BINARY};
      limited.insert(limited.end(), args.begin(), args.end());
      if (c.size_limit >= 0)
        limited.insert(limited.begin(), "--fsize=" + std::to_string(c.size_limit));
      const RunResult r = c.size_limit >= 0 ? run_program("prlimit", limited, dir.path())
                                            : run_kiv(args, dir.path());
      EXPECT_EQ(r.status, 1);
      program_err = r.err;
      dir.write("a.zip", c.a);  // as it was, whatever the program did
    } else {
      program_err = "b.zip changed during the run\n";
    }

    InDirectory in(dir);
    rlimit limit{}, previous{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &previous), 0);
    if (c.size_limit >= 0) {
      limit = previous;
      limit.rlim_cur = static_cast<rlim_t>(c.size_limit);
      ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
    }
    Printed printed;
    kiv_run* run = new_run(c.switches, &printed);
    kiv_process_hooks hooks{};
    if (c.change_b_when_planned) {
      hooks.at = [](void*, kiv_point point) {
        if (point != KIV_POINT_PLANNED) return;
        std::FILE* f = std::fopen("b.zip", "ab");
        std::fputs("appended by someone else", f);
        std::fclose(f);
      };
    }
    kiv_run_set_process_hooks(run, &hooks);
    const kiv_status status = kiv_run_repack(run, "a.zip", "b.zip", c.output);
    if (c.size_limit >= 0) {
      ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &previous), 0);
    }
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(kiv_run_status(run), c.status);
    EXPECT_EQ(kiv_run_message(run), program_err);
    if (c.status == KIV_ERROR_DAMAGED) {
      EXPECT_EQ(kiv_run_offset(run), 0);
    }
    kiv_counts counts;
    kiv_run_counts(run, &counts);
    EXPECT_EQ(counts.unmatched + counts.a_better + counts.b_better + counts.tied, 0);
    EXPECT_EQ(kiv_run_entry_count(run), 0u);
    kiv_run_free(run);
    EXPECT_EQ(files_besides(dir, {"a.zip", "b.zip"}), std::vector<std::string>{});
    EXPECT_TRUE(dir.read("a.zip") == c.a) << "A was touched";
    EXPECT_EQ(temporary_files_of(getpid()), std::vector<std::string>{});

    // The process goes on: the next run, on sound inputs, goes through.
    dir.write("a.zip", pair.a);
    dir.write("b.zip", pair.b);
    Printed again;
    kiv_run* next = new_run({"/y"}, &again);
    EXPECT_EQ(kiv_run_repack(next, "a.zip", "b.zip", "next.zip"), KIV_OK) << kiv_run_message(next);
    kiv_run_free(next);
  }
  ASSERT_EQ(sigaction(SIGXFSZ, &before, nullptr), 0);
}

// A run cancelled from another thread at any moment either has finished (its output whole) or
// returns KIV_ERROR_CANCELLED with nothing of it left; a run cancelled before it starts does
// nothing at all.
TEST(Library, ACancelledRunStopsAndLeavesNothing) {
  ScratchDir dir;
  const Pair pair = make_pair_of(600, 10, 8 << 20);
  dir.write("a.zip", pair.a);
  dir.write("b.zip", pair.b);
  InDirectory in(dir);
  {
    Printed printed;
    kiv_run* run = new_run({"/y"}, &printed);
    kiv_run_cancel(run);
    EXPECT_EQ(kiv_run_repack(run, "a.zip", "b.zip", "out.zip"), KIV_ERROR_CANCELLED);
    EXPECT_STREQ(kiv_run_message(run), "cancelled\n");
    kiv_run_free(run);
    EXPECT_EQ(printed.out, "");
    EXPECT_EQ(files_besides(dir, {"a.zip", "b.zip"}), std::vector<std::string>{});
  }
  Printed reference_printed;
  kiv_run* reference = new_run({"/y", "/t"}, &reference_printed);
  const auto started = std::chrono::steady_clock::now();
  ASSERT_EQ(kiv_run_repack(reference, "a.zip", "b.zip", "whole.zip"), KIV_OK);
  // How long a whole run takes here: the cancellations below come at moments within it.
  const auto length = std::chrono::duration_cast<std::chrono::microseconds>(
                          std::chrono::steady_clock::now() - started)
                          .count();
  kiv_run_free(reference);
  const std::string whole = dir.read("whole.zip");
  std::remove("whole.zip");

  std::mt19937 random(11);
  int cancelled = 0, finished = 0;
  for (int attempt = 0; attempt < 12; ++attempt) {
    const bool two_names = attempt % 4 == 3;
    const auto delay = std::chrono::microseconds(random() % (length * 5 / 4 + 1));
    SCOPED_TRACE("after " + std::to_string(delay.count()) + " us" +
                 (two_names ? ", two names" : ""));
    dir.write("a.zip", pair.a);  // a finished run of two names replaced it
    Printed printed;
    kiv_run* run = new_run({"/y", "/t"}, &printed);
    std::thread canceller([&] {
      std::this_thread::sleep_for(delay);
      kiv_run_cancel(run);
    });
    const kiv_status status =
        kiv_run_repack(run, "a.zip", "b.zip", two_names ? nullptr : "out.zip");
    canceller.join();
    ASSERT_TRUE(status == KIV_OK || status == KIV_ERROR_CANCELLED) << kiv_run_message(run);
    if (status == KIV_OK) {
      ++finished;
      EXPECT_TRUE(dir.read(two_names ? "a.zip" : "out.zip") == whole);
    } else {
      ++cancelled;
      EXPECT_STREQ(kiv_run_message(run), "cancelled\n");
      EXPECT_TRUE(dir.read("a.zip") == pair.a) << "A was touched";
    }
    kiv_run_free(run);
    std::remove("out.zip");
    EXPECT_EQ(files_besides(dir, {"a.zip", "b.zip"}), std::vector<std::string>{});
    EXPECT_EQ(temporary_files_of(getpid()), std::vector<std::string>{});
  }
  // The delays reach from the start of a run to past its end.
  EXPECT_GT(cancelled, 0);
  RecordProperty("cancelled", cancelled);
  RecordProperty("finished", finished);
}

}  // namespace
}  // namespace kiv_test
