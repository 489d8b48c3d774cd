// Inputs that someone else changes while a run reads them. Once the output is complete, each
// input's open file must still have the size and times it had when opened: B in both forms,
// A in the three-name form (the two-name form checks A just before replacing it). A run that
// finds one changed fails with the table printed and nothing after it, removes the output it
// made and leaves everything else as it found it.
//
// The run is held in its entry pass by a table larger than the pipe that takes it, which the
// test does not read until it has changed the input; the largest entry, whose copy comes last,
// is then still to be read.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "support/compressors.h"
#include "support/kiv_process.h"
#include "support/zip_builder.h"

namespace kiv_test {
namespace {

const std::string k_old_output = "an older output, not an archive";

// Two archives whose runs print a table of 8,000 lines and end with the copy of one large
// entry from each: A stores it, B holds it deflated and smaller, so B's copy is taken.
struct Inputs {
  std::vector<ZipEntry> a_entries;
  ZipEntry big_a, big_b, only_b;
  std::string a, b;
  std::size_t big_a_data = 0;  // offset of the large entry's data in A
  std::size_t big_b_data = 0;  // and in B

  Inputs() {
    for (int i = 0; i < 8000; ++i) {
      a_entries.push_back(stored_entry("entry_" + std::to_string(i) + ".txt", "x"));
    }
    // Letters from a small alphabet: deflate shrinks them, but to more than a mebibyte.
    std::mt19937 random(17);
    std::string content(2 << 20, ' ');
    for (char& c : content) c = static_cast<char>('a' + random() % 16);
    big_a = stored_entry("big.bin", content);
    big_b = deflated_entry("big.bin", content, 9);
    only_b = stored_entry("only_b.txt", "only in B");
    std::vector<ZipEntry> all_a = a_entries;
    all_a.push_back(big_a);
    std::vector<std::uint64_t> offsets;
    a = build_zip(all_a, {}, &offsets);
    big_a_data = offsets.back() + 30 + big_a.name.size();
    b = build_zip({big_b, only_b});
    big_b_data = 30 + big_b.name.size();
  }
  // The output of a run that read both as they were.
  std::string output() const {
    std::vector<ZipEntry> written = a_entries;
    written.push_back(carried(big_b, big_a));
    written.push_back(only_b);
    return expected_output(written);
  }
};

const Inputs& inputs() {
  static const Inputs made;
  return made;
}

// Writes a mebibyte of other bytes into `path` at `offset`, in place: the size stays.
void overwrite(const std::string& path, std::size_t offset) {
  const int fd = open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0) << path;
  const std::string bytes(1 << 20, 'Z');
  ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset)),
            static_cast<ssize_t>(bytes.size()));
  close(fd);
}

void append_to(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "ab");
  ASSERT_NE(f, nullptr) << path;
  std::fputs("appended by someone else", f);
  std::fclose(f);
}

// `files` without the file a three-name run writes its output to, beside it.
Snapshot without_run_files(Snapshot files) {
  std::erase_if(files, [](const auto& entry) { return entry.first.rfind("kiv_", 0) == 0; });
  return files;
}

struct Form {
  const char* label;
  std::vector<std::string> args;
  bool old_output;  // an out.zip stands there before the run
};

const Form k_two_names = {"two names", {"/y", "/or", "a.zip", "b.zip"}, false};
const Form k_three_names = {"three names", {"/y", "/or", "a.zip", "b.zip", "out.zip"}, false};
const Form k_three_names_old = {
    "three names, old output", {"/y", "/or", "a.zip", "b.zip", "out.zip"}, true};

struct Change {
  const char* label;
  std::function<void(const ScratchDir&)> apply;
  const char* reported;  // the input named in the message; nullptr: the run succeeds
};

void run_case(const Form& form, const Change& change) {
  SCOPED_TRACE(std::string(form.label) + ", " + change.label);
  const Inputs& in = inputs();
  ScratchDir dir;
  dir.write("a.zip", in.a);
  dir.write("b.zip", in.b);
  if (form.old_output) dir.write("out.zip", k_old_output);
  LiveRun run(KIV_BINARY, form.args, dir.path());
  ASSERT_TRUE(run.wait_until_output_blocks()) << "the run was not held in its table";
  change.apply(dir);
  const Snapshot changed = without_run_files(snapshot_of(dir.path()));
  const RunResult r = run.finish();
  const std::vector<std::string> left = temporary_files_of(r.pid);
  for (const std::string& f : left) (void)std::remove(f.c_str());
  EXPECT_EQ(left, std::vector<std::string>{}) << "left in /tmp";
  const bool two_names = form.args.size() == 4;
  const std::string result_name = two_names ? "a.zip" : "out.zip";
  if (change.reported == nullptr) {
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(dir.read(result_name), in.output()) << "the result is not what was read";
    return;
  }
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, std::string(change.reported) + " changed during the run\n");
  // The whole table, and not the summary after it.
  char last_line_bytes[128];
  std::snprintf(last_line_bytes, sizeof last_line_bytes, "%-40s           %10zu  (only B)\n",
                in.only_b.name.c_str(), in.only_b.data.size());
  const std::string last_line = last_line_bytes;
  EXPECT_TRUE(r.out.size() >= last_line.size() &&
              r.out.compare(r.out.size() - last_line.size(), last_line.size(), last_line) == 0)
      << "standard output does not end with the table's last line";
  EXPECT_EQ(r.out.find("A better"), std::string::npos) << "the summary was printed";
  EXPECT_EQ(snapshot_differences(snapshot_of(dir.path()), changed), std::vector<std::string>{})
      << "an input or an old output was touched, or a new output was left";
  if (form.old_output) {
    EXPECT_EQ(dir.read("out.zip"), k_old_output);
  }
}

TEST(InputChanged, OverwrittenInPlaceAtTheSameSizeFailsTheRun) {
  const Change b_overwritten = {
      "B overwritten", [](const ScratchDir& d) { overwrite(d.file("b.zip"), inputs().big_b_data); },
      "b.zip"};
  const Change a_overwritten = {
      "A overwritten", [](const ScratchDir& d) { overwrite(d.file("a.zip"), inputs().big_a_data); },
      "a.zip"};
  // A is compared first, and only the first input found changed is named.
  const Change both_overwritten = {"both overwritten",
                                   [](const ScratchDir& d) {
                                     overwrite(d.file("b.zip"), inputs().big_b_data);
                                     overwrite(d.file("a.zip"), inputs().big_a_data);
                                   },
                                   "a.zip"};
  for (const Form* form : {&k_two_names, &k_three_names, &k_three_names_old}) {
    run_case(*form, b_overwritten);
  }
  for (const Form* form : {&k_three_names, &k_three_names_old}) {
    run_case(*form, a_overwritten);
    run_case(*form, both_overwritten);
  }
}

TEST(InputChanged, AppendingIsCaughtAndARenameOverAnInputIsNot) {
  const auto append = [](const char* name) {
    return [name](const ScratchDir& d) { append_to(d.file(name)); };
  };
  // The run goes on reading the file it opened, which the rename leaves as it was.
  const auto rename_over = [](const char* name) {
    return [name](const ScratchDir& d) {
      d.write("new.zip", build_zip({stored_entry("other.txt", "another archive")}));
      ASSERT_EQ(std::rename(d.file("new.zip").c_str(), d.file(name).c_str()), 0);
    };
  };
  run_case(k_two_names, {"B appended to", append("b.zip"), "b.zip"});
  run_case(k_three_names_old, {"B appended to", append("b.zip"), "b.zip"});
  run_case(k_three_names_old, {"A appended to", append("a.zip"), "a.zip"});
  run_case(k_two_names, {"a new B renamed over it", rename_over("b.zip"), nullptr});
  run_case(k_three_names_old, {"a new B renamed over it", rename_over("b.zip"), nullptr});
  run_case(k_three_names_old, {"a new A renamed over it", rename_over("a.zip"), nullptr});
}

// B cut short before its large entry's data is read: the copy finds the end of the file, as
// it always did.
TEST(InputChanged, TruncatedBeforeItsDataIsCopiedEndsTheRunAtTheShortfall) {
  for (const Form* form : {&k_two_names, &k_three_names_old}) {
    SCOPED_TRACE(form->label);
    const Inputs& in = inputs();
    ScratchDir dir;
    dir.write("a.zip", in.a);
    dir.write("b.zip", in.b);
    if (form->old_output) dir.write("out.zip", k_old_output);
    LiveRun run(KIV_BINARY, form->args, dir.path());
    ASSERT_TRUE(run.wait_until_output_blocks()) << "the run was not held in its table";
    ASSERT_EQ(truncate(dir.file("b.zip").c_str(), static_cast<off_t>(in.big_b_data + 100)), 0);
    const Snapshot changed = without_run_files(snapshot_of(dir.path()));
    const RunResult r = run.finish();
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("b.zip"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("changed during the run"), std::string::npos) << r.err;
    EXPECT_EQ(snapshot_differences(snapshot_of(dir.path()), changed), std::vector<std::string>{});
    EXPECT_EQ(temporary_files_of(r.pid), std::vector<std::string>{});
    for (const std::string& f : temporary_files_of(r.pid)) (void)std::remove(f.c_str());
  }
}

// An input cut short once the output is planned, before any entry is written: the first entry
// in table order whose data the input no longer holds fails the run, whichever order the
// entries are read in, and only the lines of the entries before it are printed. B lists its
// files in another order than A, so its pieces are read in an order of their own.
TEST(InputChanged, CutShortBeforeTheCopyingFailsAtTheFirstEntryInTableOrder) {
  constexpr int k_files = 60;
  std::vector<ZipEntry> a_entries, b_entries;
  for (int i = 0; i < k_files; ++i) {
    const std::string name = numbered("f", i, 2) + ".txt";
    const std::string content = sample_text(3000, static_cast<std::uint32_t>(i));
    a_entries.push_back(stored_entry(name, content));
    b_entries.push_back(deflated_entry(name, content, 9));
  }
  // B's entries in a fixed shuffled order.
  std::vector<ZipEntry> b_shuffled = b_entries;
  std::mt19937 random(5);
  std::shuffle(b_shuffled.begin(), b_shuffled.end(), random);
  std::vector<std::uint64_t> a_offsets, b_offsets;
  const std::string a = build_zip(a_entries, {}, &a_offsets);
  const std::string b = build_zip(b_shuffled, {}, &b_offsets);

  struct Case {
    const char* label;
    const char* cut;  // the input cut short
    bool b_copies;    // the rows go out with B's copies (else B holds nothing smaller)
    bool fifo;        // the output is a FIFO, which takes the bytes as they are written
  };
  const Case cases[] = {{"B's copies, B cut", "b.zip", true, false},
                        {"A's copies, A cut", "a.zip", false, false},
                        {"A's copies, A cut, a FIFO as the output", "a.zip", false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ScratchDir dir;
    dir.write("a.zip", a);
    dir.write("b.zip", c.b_copies ? b : build_zip({}));
    int fifo = -1;
    if (c.fifo) {
      ASSERT_EQ(mkfifo(dir.file("out.zip").c_str(), 0600), 0);
      // Open for reading first, so that the run's open for writing does not wait.
      fifo = open(dir.file("out.zip").c_str(), O_RDONLY | O_NONBLOCK);
      ASSERT_GE(fifo, 0);
    } else {
      dir.write("out.zip", k_old_output);
    }
    make_hold_fifos(dir);
    LiveRun run("sh", held_arguments("copying", {"/y", "a.zip", "b.zip", "out.zip"}), dir.path());
    ASSERT_TRUE(wait_until_held(&run, dir)) << "the run was not held";
    // Cut inside the data of an entry in the middle of the file; in B, of the one there that
    // comes last in A's order, so that entries after it in B come before it in the table.
    const std::vector<ZipEntry>& laid = c.b_copies ? b_shuffled : a_entries;
    const std::vector<std::uint64_t>& offsets = c.b_copies ? b_offsets : a_offsets;
    std::size_t middle = k_files / 2;
    if (c.b_copies) {
      for (std::size_t i = 10; i < k_files - 10; ++i) {
        if (laid[i].name > laid[middle].name) middle = i;
      }
    }
    const std::uint64_t cut =
        offsets[middle] + 30 + laid[middle].name.size() + laid[middle].data.size() / 2;
    ASSERT_EQ(truncate(dir.file(c.cut).c_str(), static_cast<off_t>(cut)), 0);
    const Snapshot changed = without_run_files(snapshot_of(dir.path()));
    release_held(dir);
    // What reaches the FIFO, read to its end, which comes when the run closes it.
    std::string received;
    if (c.fifo) {
      fcntl(fifo, F_SETFL, fcntl(fifo, F_GETFL) & ~O_NONBLOCK);
      char buffer[65536];
      for (ssize_t got; (got = read(fifo, buffer, sizeof buffer)) > 0;) {
        received.append(buffer, static_cast<std::size_t>(got));
      }
      close(fifo);
    }
    const RunResult r = run.finish();

    // The first row in A's order whose copy reaches past the cut, and what it misses.
    int first = -1;
    std::uint64_t missing = 0;
    for (int row = 0; row < k_files && first < 0; ++row) {
      const std::size_t i =
          c.b_copies ? static_cast<std::size_t>(std::find_if(laid.begin(), laid.end(),
                                                             [&](const ZipEntry& e) {
                                                               return e.name == a_entries[row].name;
                                                             }) -
                                                laid.begin())
                     : static_cast<std::size_t>(row);
      const std::uint64_t start = offsets[i] + 30 + laid[i].name.size();
      const std::uint64_t end = start + laid[i].data.size();
      if (end > cut) {
        first = row;
        missing = end - std::max(start, cut);
      }
    }
    ASSERT_GE(first, 0);
    if (c.b_copies) {
      ASSERT_NE(a_entries[static_cast<std::size_t>(first)].name, laid[middle].name);
    }
    EXPECT_EQ(r.status, 1);
    char message[128];
    std::snprintf(message, sizeof message,
                  "Short read in append_data from %s (%lu bytes missing)\n", c.cut,
                  static_cast<unsigned long>(missing));
    EXPECT_EQ(r.err, message);
    char header[128];
    std::snprintf(header, sizeof header, "%-40s  %s\n", "a.zip", "b.zip");
    std::string lines = header;
    for (int row = 0; row < first; ++row) {
      char line[160];
      const ZipEntry& x = a_entries[static_cast<std::size_t>(row)];
      const ZipEntry& y = b_entries[static_cast<std::size_t>(row)];
      if (c.b_copies) {
        std::snprintf(line, sizeof line, "%-40s           %10zu  \xE2\x86\x90 better by %zu\n",
                      x.name.c_str(), y.data.size(), x.data.size() - y.data.size());
      } else {
        std::snprintf(line, sizeof line, "%-40s  %10zu  (only A)\n", x.name.c_str(), x.data.size());
      }
      lines += line;
    }
    EXPECT_EQ(r.out, lines);
    // Nothing else touched, and no new output left beside the old one.
    EXPECT_EQ(snapshot_differences(snapshot_of(dir.path()), changed), std::vector<std::string>{});
    if (!c.fifo) {
      EXPECT_EQ(dir.read("out.zip"), k_old_output);
      continue;
    }
    // The FIFO got the entries before the failing one, whole, and nothing of it or after it.
    const std::vector<ZipEntry> before(a_entries.begin(), a_entries.begin() + first);
    std::size_t written = 0;
    for (const ZipEntry& e : before) written += 30 + e.name.size() + e.data.size();
    const std::string whole = expected_output(a_entries);
    EXPECT_EQ(received.size(), written);
    EXPECT_TRUE(received == whole.substr(0, written)) << "the FIFO got other bytes";
  }
}

}  // namespace
}  // namespace kiv_test
