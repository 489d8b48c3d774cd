// /t through the built binary: a damaged copy gives way to the other one, with its table line
// and counters; an entry with no sound copy fails the run before its line, with A untouched;
// every method's copies are tested and the untestable ones counted; the modes test exactly
// the entries they write; empty files, Zstandard copies of several frames and XZ copies of
// several streams as real tools write them; large decoders tested alike on one core and all,
// with or without an address-space limit. Real compressors' archives where a tool writes the
// method, the test-side encoders (the same libraries) for Zstandard and XZ.

#include <gtest/gtest.h>
#include <sched.h>

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "support/compressors.h"
#include "support/kiv_process.h"
#include "support/readers.h"
#include "support/zip_builder.h"
#include "support/zip_reader.h"

namespace kiv_test {
namespace {

const char k_arrow[] = "\xE2\x86\x90";

std::string format(const char* pattern, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* pattern, ...) {
  char buffer[512];
  va_list args;
  va_start(args, pattern);
  std::vsnprintf(buffer, sizeof buffer, pattern, args);
  va_end(args);
  return buffer;
}

// The table's lines, as kiv prints them.
std::string header(const std::string& a, const std::string& b) {
  return format("%-40s  %s\n", a.c_str(), b.c_str());
}
std::string column(const std::string& name) { return format("%-40s", name.c_str()); }
std::string a_line(const std::string& name, std::uint64_t a) {
  return column(name) + format("  %10" PRIu64 "  %s\n", a, k_arrow);
}
std::string b_better(const std::string& name, std::uint64_t b, std::uint64_t a) {
  return column(name) +
         format("           %10" PRIu64 "  %s better by %" PRIu64 "\n", b, k_arrow, a - b);
}
std::string b_damaged(const std::string& name, std::uint64_t a) {
  return column(name) + format("  %10" PRIu64 "  %s  (B's copy damaged)\n", a, k_arrow);
}
std::string a_damaged(const std::string& name, std::uint64_t b) {
  return column(name) + format("           %10" PRIu64 "  %s  (A's copy damaged)\n", b, k_arrow);
}
std::string only_a(const std::string& name, std::uint64_t a) {
  return column(name) + format("  %10" PRIu64 "  (only A)\n", a);
}
std::string eliminated(const std::string& name, const char* mode) {
  return column(name) + format("  eliminated (%s)\n", mode);
}
std::string summary(long a_better, long b_better, long tied, long unmatched, long damaged,
                    long untested) {
  return format(
      "\nA better   : %ld\nB better   : %ld\nTied       : %ld\nUnmatched  : %ld\n"
      "Damaged    : %ld\nUntested   : %ld\n\n",
      a_better, b_better, tied, unmatched, damaged, untested);
}
// The savings line of a default-mode run that wrote `out` from `a`.
std::string savings(const ScratchDir& dir, const std::string& a, const std::string& out) {
  const long saved =
      static_cast<long>(dir.read(a).size()) - static_cast<long>(dir.read(out).size());
  return saved > 0 ? format("Saved %ld bytes \xE2\x86\x92 %s\n", saved, a.c_str())
                   : "No size improvement.\n";
}
std::string corrupt(const std::string& path, std::uint64_t offset) {
  return format("Corrupt entry in %s at offset %" PRIu64
                ": its data does not match its CRC-32 and size\n",
                path.c_str(), offset);
}

LocalHeader entry_named(const ZipArchive& archive, const std::string& name) {
  for (const LocalHeader& h : archive.locals) {
    if (h.fields.name == name) return h;
  }
  ADD_FAILURE() << "no entry " << name;
  return {};
}

// Flips one bit in the middle of the compressed data of entry `name` of archive `file`.
void damage(const ScratchDir& dir, const std::string& file, const std::string& name) {
  std::string bytes = dir.read(file);
  const LocalHeader h = entry_named(read_zip(bytes), name);
  ASSERT_GT(h.fields.compressed_size, 16u);
  bytes[h.data_offset + h.fields.compressed_size / 2] ^= 0x10;
  dir.write(file, bytes);
}

bool have_tools(std::string* missing) {
  for (const char* p : {"zip", "7z", "unzip"}) {
    if (!have_program(p)) {
      *missing = std::string(p) + " is not installed (scripts/install-deps.sh installs it)";
      return false;
    }
  }
  return true;
}

// A by Info-ZIP at its fastest, B by 7-Zip at its best for two of the files (smaller copies)
// and stored for the third (a larger one).
class RealPair : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string missing;
    if (!have_tools(&missing)) GTEST_SKIP() << missing;
    dir_.write("f1.txt", sample_text(40000, 1));
    dir_.write("f2.txt", sample_text(30000, 2));
    dir_.write("f3.txt", sample_text(20000, 3));
    RunResult made = run_program("sh",
                                 {"-c",
                                  "touch -d '2024-05-01 12:00:00' f1.txt f2.txt f3.txt"
                                  " && zip -q -X -1 A.zip f1.txt f2.txt f3.txt"
                                  " && 7z a -tzip -mx=9 -bd B.zip f1.txt f2.txt >/dev/null"
                                  " && 7z a -tzip -mx=0 -bd B.zip f3.txt >/dev/null"},
                                 dir_.path());
    ASSERT_EQ(made.status, 0) << made.err;
    for (const char* f : {"f1.txt", "f2.txt", "f3.txt"}) {
      a_[f] = entry_named(read_zip(dir_.read("A.zip")), f).fields.compressed_size;
      b_[f] = entry_named(read_zip(dir_.read("B.zip")), f).fields.compressed_size;
    }
    ASSERT_LT(b_["f1.txt"], a_["f1.txt"]);
    ASSERT_LT(b_["f2.txt"], a_["f2.txt"]);
    ASSERT_GT(b_["f3.txt"], a_["f3.txt"]);
  }

  std::string copy_of(const std::string& archive, const std::string& name) const {
    const std::string bytes = dir_.read(archive);
    return std::string(compressed_bytes(bytes, entry_named(read_zip(bytes), name)));
  }

  ScratchDir dir_;
  std::map<std::string, std::uint64_t> a_, b_;
};

TEST_F(RealPair, ADamagedSmallerCopyOfBGivesWayToAsCopy) {
  damage(dir_, "B.zip", "f1.txt");
  const RunResult r = run_in(dir_, {"/t", "A.zip", "B.zip", "out.zip"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, header("A.zip", "B.zip") + b_damaged("f1.txt", a_["f1.txt"]) +
                       b_better("f2.txt", b_["f2.txt"], a_["f2.txt"]) +
                       a_line("f3.txt", a_["f3.txt"]) + summary(2, 1, 0, 0, 1, 0) +
                       savings(dir_, "A.zip", "out.zip"));
  EXPECT_EQ(copy_of("out.zip", "f1.txt"), copy_of("A.zip", "f1.txt"));
  expect_readers_accept(dir_, "out.zip", {"f1.txt", "f2.txt", "f3.txt"});

  // Without /t nothing is decoded: the damaged copy is taken, as its headers allow.
  const RunResult plain = run_in(dir_, {"/y", "A.zip", "B.zip", "plain.zip"});
  ASSERT_EQ(plain.status, 0) << plain.err;
  EXPECT_NE(plain.out.find(b_better("f1.txt", b_["f1.txt"], a_["f1.txt"])), std::string::npos);
  EXPECT_EQ(plain.out.find("Damaged"), std::string::npos);
  EXPECT_EQ(copy_of("plain.zip", "f1.txt"), copy_of("B.zip", "f1.txt"));
}

TEST_F(RealPair, ADamagedCopyOfAGivesWayToBsLargerOne) {
  damage(dir_, "A.zip", "f3.txt");
  const RunResult r = run_in(dir_, {"A.zip", "-T", "B.zip", "out.zip"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, header("A.zip", "B.zip") + b_better("f1.txt", b_["f1.txt"], a_["f1.txt"]) +
                       b_better("f2.txt", b_["f2.txt"], a_["f2.txt"]) +
                       a_damaged("f3.txt", b_["f3.txt"]) + summary(0, 3, 0, 0, 1, 0) +
                       savings(dir_, "A.zip", "out.zip"));
  EXPECT_EQ(copy_of("out.zip", "f3.txt"), copy_of("B.zip", "f3.txt"));
  expect_readers_accept(dir_, "out.zip", {"f1.txt", "f2.txt", "f3.txt"});
}

TEST_F(RealPair, BothCopiesDamagedFailTheRunBeforeTheirLineAndLeaveAAsItWas) {
  damage(dir_, "A.zip", "f2.txt");
  damage(dir_, "B.zip", "f2.txt");
  const std::string a_before = dir_.read("A.zip");
  const Snapshot before = snapshot_of(dir_.path());
  const RunResult r = run_in(dir_, {"/t", "/y", "A.zip", "B.zip"});
  EXPECT_EQ(r.status, 1);
  // B's copy is the smaller, so it was tested first and is the one named.
  const std::uint64_t offset = entry_named(read_zip(dir_.read("B.zip")), "f2.txt").offset;
  EXPECT_EQ(r.err, corrupt("B.zip", offset));
  EXPECT_EQ(r.out, header("A.zip", "B.zip") + b_better("f1.txt", b_["f1.txt"], a_["f1.txt"]));
  EXPECT_EQ(dir_.read("A.zip"), a_before);
  EXPECT_EQ(snapshot_differences(snapshot_of(dir_.path()), before), std::vector<std::string>{});
}

// Builder archives with zlib's deflate: A's copies at level 1, B's at level 9 and smaller.
ZipEntry deflated(const std::string& name, const std::string& content, int level) {
  return method_entry(name, content, 8, deflate_bytes(content, level));
}

TEST(TestedRun, EachKindOfDamageInBsCopyIsCaught) {
  const std::string p = sample_text(30000, 11), q = sample_text(20000, 12);
  const ZipEntry a_p = deflated("p.txt", p, 1), a_q = deflated("q.txt", q, 1);
  const ZipEntry b_q = deflated("q.txt", q, 9);
  const std::string good = deflate_bytes(p, 9);
  std::string other = p;
  other[p.size() - 5] ^= 0x01;
  struct Row {
    const char* label;
    std::string data;  // B's stored bytes for p.txt, whose headers stay those of `p`
  } rows[] = {
      {"a bit flipped in the middle",
       [&] {
         std::string d = good;
         d[d.size() / 2] ^= 0x04;
         return d;
       }()},
      // A stream that decodes without a fault, to other bytes near its end: only the CRC-32
      // tells.
      {"other bytes near the end", deflate_bytes(other, 9)},
      {"an invalid stream (block type 3)",
       [&] {
         std::string d = good;
         d[0] = static_cast<char>(d[0] | 0x06);
         return d;
       }()},
      {"one byte more than the header's size", deflate_bytes(p + "!", 9)},
      {"cut short", good.substr(0, good.size() - 10)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    ScratchDir dir;
    ZipEntry b_p = method_entry("p.txt", p, 8, row.data);
    ASSERT_LT(b_p.data.size(), a_p.data.size());
    ASSERT_LT(b_q.data.size(), a_q.data.size());
    dir.write("a.zip", build_zip({a_p, a_q}));
    dir.write("b.zip", build_zip({b_p, b_q}));
    const RunResult r = run_in(dir, {"/t", "a.zip", "b.zip", "out.zip"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, header("a.zip", "b.zip") + b_damaged("p.txt", a_p.data.size()) +
                         b_better("q.txt", b_q.data.size(), a_q.data.size()) +
                         summary(1, 1, 0, 0, 1, 0) + savings(dir, "a.zip", "out.zip"));
    EXPECT_EQ(dir.read("out.zip"), expected_output({a_p, b_q}));
  }
}

// The copy of `m.txt` (whose bytes are `content`) that `command`, run in `dir`, writes into
// t.zip, as an entry named `name` with the tool's method, flags (without a data descriptor)
// and version.
ZipEntry entry_made_by(const ScratchDir& dir, const std::string& command, const std::string& name,
                       const std::string& content) {
  const RunResult made =
      run_program("sh", {"-c", "rm -f t.zip && " + command + " >/dev/null"}, dir.path());
  EXPECT_EQ(made.status, 0) << command << ": " << made.err;
  const std::string bytes = dir.read("t.zip");
  const LocalHeader h = entry_named(read_zip(bytes), "m.txt");
  ZipEntry e = method_entry(name, content, h.fields.method, std::string(compressed_bytes(bytes, h)),
                            static_cast<std::uint16_t>(h.fields.flags & ~0x0008));
  e.version_needed = h.fields.version_needed;
  return e;
}

// One entry of each method, taken from the archive of a real tool where one writes it.
class EveryMethod : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string missing;
    if (!have_tools(&missing)) GTEST_SKIP() << missing;
    content_ = sample_text(25000, 21);
    dir_.write("m.txt", content_);
    struct Tool {
      const char* name;  // the entry's name in A
      const char* command;
    } tools[] = {
        {"stored.txt", "7z a -tzip -mm=Copy -bd t.zip m.txt"},
        {"deflate.txt", "7z a -tzip -mm=Deflate -mx=9 -bd t.zip m.txt"},
        {"bzip2.txt", "7z a -tzip -mm=BZip2 -bd t.zip m.txt"},
        {"lzma.txt", "7z a -tzip -mm=LZMA -bd t.zip m.txt"},
        {"deflate64.txt", "7z a -tzip -mm=Deflate64 -bd t.zip m.txt"},
        {"encrypted.txt", "zip -q -P secret t.zip m.txt"},
    };
    for (const Tool& t : tools) {
      ZipEntry e;
      ASSERT_NO_FATAL_FAILURE(e = entry_made_by(dir_, t.command, t.name, content_));
      entries_.push_back(e);
    }
    entries_.push_back(method_entry("zstd.txt", content_, 93, zstd_bytes(content_)));
    entries_.push_back(method_entry("xz.txt", content_, 95, xz_bytes(content_)));
    ASSERT_EQ(entries_[2].method, 12);
    ASSERT_EQ(entries_[3].method, 14);
    ASSERT_EQ(entries_[4].method, 9);
    ASSERT_EQ(entries_[5].flags & 1, 1);
    dir_.write("empty.zip", build_zip({}));
  }

  std::string content_;
  ScratchDir dir_;
  std::vector<ZipEntry> entries_;
};

TEST_F(EveryMethod, SoundCopiesPassAndDeflate64AndEncryptionGoUntested) {
  dir_.write("A.zip", build_zip(entries_));
  const RunResult r = run_in(dir_, {"/t", "A.zip", "empty.zip", "out.zip"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::string table = header("A.zip", "empty.zip");
  for (const ZipEntry& e : entries_) table += only_a(e.name, e.data.size());
  EXPECT_EQ(r.out, table + summary(0, 0, 0, 8, 0, 2) + savings(dir_, "A.zip", "out.zip"));
  EXPECT_EQ(dir_.read("out.zip"), expected_output(entries_));
}

TEST_F(EveryMethod, ADamagedOnlyCopyOfEachTestedMethodFailsTheRun) {
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    SCOPED_TRACE(entries_[i].name);
    std::vector<std::uint64_t> offsets;
    std::vector<ZipEntry> damaged = entries_;
    damaged[i].data[damaged[i].data.size() / 2] ^= 0x08;
    dir_.write("A.zip", build_zip(damaged, {}, &offsets));
    (void)std::remove(dir_.file("out.zip").c_str());
    const RunResult r = run_in(dir_, {"/q", "/t", "/y", "A.zip", "empty.zip", "out.zip"});
    const bool untestable = entries_[i].method == 9 || (entries_[i].flags & 1) != 0;
    if (untestable) {
      EXPECT_EQ(r.status, 0) << r.err;
    } else {
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err, corrupt("A.zip", offsets[i]));
      EXPECT_FALSE(dir_.exists("out.zip"));
    }
  }
}

// The copy written is what Untested counts: A's copy, tested first, is damaged, and B's larger
// one that stands in for it is of a method without a decoder here.
TEST_F(EveryMethod, AnUntestedStandInIsCountedAsTheCopyWritten) {
  RunResult made = run_program(
      "sh", {"-c", "rm -f t.zip && 7z a -tzip -mm=Deflate64 -mx=1 -bd t.zip m.txt >/dev/null"},
      dir_.path());
  ASSERT_EQ(made.status, 0) << made.err;
  const std::string bytes = dir_.read("t.zip");
  const LocalHeader h = entry_named(read_zip(bytes), "m.txt");
  ASSERT_EQ(h.fields.method, 9);
  ZipEntry b_copy = method_entry("f.txt", content_, 9, std::string(compressed_bytes(bytes, h)),
                                 static_cast<std::uint16_t>(h.fields.flags & ~0x0008));
  b_copy.version_needed = h.fields.version_needed;
  ZipEntry a_copy = entries_[1];  // 7-Zip's deflate at its best
  a_copy.name = "f.txt";
  ASSERT_LT(a_copy.data.size(), b_copy.data.size());
  a_copy.data[a_copy.data.size() / 2] ^= 0x08;
  dir_.write("A.zip", build_zip({a_copy}));
  dir_.write("B.zip", build_zip({b_copy}));
  const RunResult r = run_in(dir_, {"/t", "A.zip", "B.zip", "out.zip"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, header("A.zip", "B.zip") + a_damaged("f.txt", b_copy.data.size()) +
                       summary(0, 1, 0, 0, 1, 1) + savings(dir_, "A.zip", "out.zip"));
  EXPECT_EQ(dir_.read("out.zip"), expected_output({b_copy}));
}

TEST(TestedRun, AnEmptyEntryWhoseDataIsNoEmptyStreamIsDamaged) {
  // Size 0, CRC-32 0, deflated, and its one byte 0xFF: a block of the reserved type.
  ScratchDir dir;
  const ZipEntry bad = method_entry("empty.txt", "", 8, "\xFF");
  const ZipEntry sound = method_entry("empty.txt", "", 8, std::string("\x03\x00", 2));
  dir.write("bad.zip", build_zip({bad}));
  dir.write("sound.zip", build_zip({sound}));
  dir.write("none.zip", build_zip({}));

  // The only copy: the run fails before its line.
  const RunResult only = run_in(dir, {"/t", "bad.zip", "none.zip", "out.zip"});
  EXPECT_EQ(only.status, 1);
  EXPECT_EQ(only.err, corrupt("bad.zip", 0));
  EXPECT_EQ(only.out, header("bad.zip", "none.zip"));
  EXPECT_FALSE(dir.exists("out.zip"));

  // B's smaller copy gives way to A's sound one.
  const RunResult r = run_in(dir, {"/t", "sound.zip", "bad.zip", "out.zip"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, header("sound.zip", "bad.zip") + b_damaged("empty.txt", 2) +
                       summary(1, 0, 0, 0, 1, 0) + savings(dir, "sound.zip", "out.zip"));
  EXPECT_EQ(dir.read("out.zip"), expected_output({sound}));
}

TEST(TestedRun, EmptyFilesAsRealProducersWriteThemPass) {
  for (const char* p : {"python3", "bsdtar", "zip", "7z", "zstd", "xz"}) {
    if (!have_program(p)) GTEST_SKIP() << p << " is not installed (scripts/install-deps.sh)";
  }
  ScratchDir dir;
  dir.write("m.txt", "");
  const auto python = [](const std::string& method) {
    return "python3 -c \"import zipfile; z = zipfile.ZipFile('t.zip', 'w', zipfile.ZIP_" + method +
           "); z.write('m.txt'); z.close()\"";
  };
  struct Tool {
    const char* name;
    std::string command;
  } tools[] = {
      {"python-deflated", python("DEFLATED")},  // 03 00
      {"python-bzip2", python("BZIP2")},
      {"python-lzma", python("LZMA")},                           // an end marker, announced
      {"bsdtar", "bsdtar -a -cf t.zip m.txt"},                   // 03 00, with a data descriptor
      {"zip", "zip -q t.zip m.txt"},                             // stored
      {"7z-deflate", "7z a -tzip -mm=Deflate -bd t.zip m.txt"},  // stored too
  };
  std::vector<ZipEntry> entries;
  for (const Tool& t : tools) {
    ZipEntry e;
    ASSERT_NO_FATAL_FAILURE(e = entry_made_by(dir, t.command, t.name, ""));
    entries.push_back(e);
  }
  ASSERT_EQ(entries[0].method, 8);
  ASSERT_EQ(entries[1].method, 12);
  ASSERT_EQ(entries[2].method, 14);
  ASSERT_EQ(entries[3].method, 8);
  // The streams of the Zstandard and XZ tools.
  for (const auto& [name, method, command] : std::vector<std::tuple<std::string, int, std::string>>{
           {"zstd", 93, "zstd -q -c m.txt > m.zst"}, {"xz", 95, "xz -c m.txt > m.zst"}}) {
    ASSERT_EQ(run_program("sh", {"-c", command}, dir.path()).status, 0);
    entries.push_back(
        method_entry(name, "", static_cast<std::uint16_t>(method), dir.read("m.zst")));
  }
  dir.write("A.zip", build_zip(entries));
  dir.write("none.zip", build_zip({}));
  const RunResult r = run_in(dir, {"/t", "A.zip", "none.zip", "out.zip"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find(summary(0, 0, 0, entries.size(), 0, 0)), std::string::npos) << r.out;
  EXPECT_EQ(dir.read("out.zip"), expected_output(entries));
}

// Zstandard copies of several frames and XZ copies of several streams, as real tools write
// them and as the format allows: two frames one after the other, a skippable frame first, a
// parallel compressor's frames (pzstd, each after a skippable frame of its own), two XZ
// streams one after the other and one of several blocks.
class ConcatenatedCopies : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* p : {"zstd", "pzstd", "xz"}) {
      if (!have_program(p)) GTEST_SKIP() << p << " is not installed (scripts/install-deps.sh)";
    }
    const std::string one = sample_text(200000, 51), two = sample_text(300000, 52);
    const std::string large = sample_text(6 << 20, 53);
    dir_.write("one", one);
    dir_.write("two", two);
    dir_.write("large", large);
    struct Made {
      const char* name;
      std::uint16_t method;
      std::string content;
      const char* command;  // writes the copy's bytes to `copy`
    } made[] = {
        {"zstd-two-frames", 93, one + two, "zstd -q -c one > copy && zstd -q -c two >> copy"},
        {"zstd-skippable-first", 93, one,
         "printf 'P*M\\030\\004\\000\\000\\000idx!' > copy"
         " && zstd -q -c one >> copy"},
        {"pzstd", 93, large, "pzstd -q -1 -p 4 -c large > copy"},
        {"xz-two-streams", 95, one + two, "xz -c one > copy && xz -c two >> copy"},
        {"xz-blocks", 95, large, "xz -T2 --block-size=1MiB -c large > copy"},
    };
    for (const Made& m : made) {
      const RunResult r = run_program("sh", {"-c", m.command}, dir_.path());
      ASSERT_EQ(r.status, 0) << m.command << ": " << r.err;
      copies_.push_back(method_entry(m.name, m.content, m.method, dir_.read("copy")));
      stored_.push_back(method_entry(m.name, m.content, 0, m.content));
    }
    // pzstd put a skippable frame before each of several frames.
    const std::string& parallel = copies_[2].data;
    std::size_t frames = 0;
    for (std::size_t at = parallel.find("\x50\x2A\x4D\x18"); at != std::string::npos;
         at = parallel.find("\x50\x2A\x4D\x18", at + 1)) {
      ++frames;
    }
    ASSERT_GE(frames, 2u);
    ASSERT_EQ(copies_[1].data.substr(0, 4), "\x50\x2A\x4D\x18");
  }

  ScratchDir dir_;
  std::vector<ZipEntry> copies_, stored_;
};

TEST_F(ConcatenatedCopies, PassAsOnlyCopiesAndAsTheSmallerOnes) {
  dir_.write("A.zip", build_zip(copies_));
  dir_.write("none.zip", build_zip({}));
  const RunResult only = run_in(dir_, {"/t", "A.zip", "none.zip", "out.zip"});
  ASSERT_EQ(only.status, 0) << only.err;
  std::string table = header("A.zip", "none.zip");
  for (const ZipEntry& e : copies_) table += only_a(e.name, e.data.size());
  EXPECT_EQ(only.out, table + summary(0, 0, 0, 5, 0, 0) + savings(dir_, "A.zip", "out.zip"));
  EXPECT_EQ(dir_.read("out.zip"), expected_output(copies_));

  // As B's copies, smaller than A's stored ones: taken, not called damaged.
  dir_.write("stored.zip", build_zip(stored_));
  const RunResult b = run_in(dir_, {"/t", "stored.zip", "A.zip", "b-out.zip"});
  ASSERT_EQ(b.status, 0) << b.err;
  table = header("stored.zip", "A.zip");
  for (std::size_t i = 0; i < copies_.size(); ++i) {
    table += b_better(copies_[i].name, copies_[i].data.size(), stored_[i].data.size());
  }
  EXPECT_EQ(b.out, table + summary(0, 5, 0, 0, 0, 0) + savings(dir_, "stored.zip", "b-out.zip"));
}

TEST(TestedRun, LargeDecodersShareOneBudgetWhateverTheCoresAndLimits) {
  if (k_sanitizer_reserves_address_space) {
    GTEST_SKIP() << "a sanitizer's reserved address space leaves no room for an address limit";
  }
  for (const char* p : {"taskset", "prlimit"}) {
    if (!have_program(p)) GTEST_SKIP() << p << " is not installed (scripts/install-deps.sh)";
  }
  // 24 XZ copies whose blocks each declare a dictionary of 128 MiB: together far beyond an
  // address space of 1 GiB, one at a time well within it. Each is tested, on one core or all of
  // them, with the limit or without.
  ScratchDir dir;
  std::vector<ZipEntry> entries;
  for (int i = 0; i < 24; ++i) {
    const std::string content = sample_text(30000 + i, 60 + i);
    entries.push_back(method_entry("f" + std::to_string(i), content, 95,
                                   with_xz_dictionary(xz_bytes(content, 0), 30)));
  }
  dir.write("A.zip", build_zip(entries));
  dir.write("none.zip", build_zip({}));
  std::string table = header("A.zip", "none.zip");
  for (const ZipEntry& e : entries) table += only_a(e.name, e.data.size());
  table += summary(0, 0, 0, 24, 0, 0);
  // One core: the first this process may run on.
  cpu_set_t cores;
  CPU_ZERO(&cores);
  ASSERT_EQ(sched_getaffinity(0, sizeof cores, &cores), 0);
  int core = 0;
  while (!CPU_ISSET(core, &cores)) ++core;
  const std::string one = std::to_string(core);
  const std::vector<std::vector<std::string>> ways = {
      {},
      {"taskset", "-c", one},
      {"prlimit", "--as=1073741824"},
      {"taskset", "-c", one, "prlimit", "--as=1073741824"},
  };
  for (const std::vector<std::string>& way : ways) {
    std::vector<std::string> args = way;
    args.insert(args.end(), {KIV_BINARY, "/t", "/y", "A.zip", "none.zip", "out.zip"});
    const std::string program = args.front();
    args.erase(args.begin());
    const RunResult r = run_program(program, args, dir.path());
    SCOPED_TRACE(program + " " + (args.empty() ? "" : args.front()));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, table + savings(dir, "A.zip", "out.zip"));
    EXPECT_EQ(dir.read("out.zip"), expected_output(entries));
  }
}

// A large copy is written while it is tested: when it turns out damaged it is taken back out of
// the output and its stand-in written in its place, with every entry after it where it belongs.
TEST(TestedRun, ALargeDamagedCopyWrittenAheadIsTakenBackOut) {
  ScratchDir dir;
  const std::string big = sample_text(6 << 20, 51);
  const std::string before = sample_text(4000, 52), after = sample_text(5000, 53);
  const ZipEntry a_big = deflated("big.txt", big, 1), b_big = deflated("big.txt", big, 9);
  ASSERT_GT(b_big.data.size(), 1u << 20);
  ASSERT_LT(b_big.data.size(), a_big.data.size());
  ZipEntry b_damaged_big = b_big;
  b_damaged_big.data[b_big.data.size() - 3000] ^= 0x20;
  const ZipEntry first = deflated("first.txt", before, 6), last = deflated("last.txt", after, 6);
  dir.write("a.zip", build_zip({first, a_big, last}));
  dir.write("b.zip", build_zip({b_damaged_big}));
  dir.write("sound.zip", build_zip({b_big}));
  const RunResult r = run_in(dir, {"/t", "a.zip", "b.zip", "out.zip"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, header("a.zip", "b.zip") + only_a("first.txt", first.data.size()) +
                       b_damaged("big.txt", a_big.data.size()) +
                       only_a("last.txt", last.data.size()) + summary(1, 0, 0, 2, 1, 0) +
                       savings(dir, "a.zip", "out.zip"));
  EXPECT_EQ(dir.read("out.zip"), expected_output({first, a_big, last}));
  expect_readers_accept(dir, "out.zip", {"first.txt", "big.txt", "last.txt"});
  // Sound, it stays where it was written.
  const RunResult sound = run_in(dir, {"/t", "/y", "a.zip", "sound.zip", "out.zip"});
  ASSERT_EQ(sound.status, 0) << sound.err;
  EXPECT_EQ(dir.read("out.zip"), expected_output({first, carried(b_big, a_big), last}));
}

// The same for a stored first "mimetype" too large for a window, which stays stored while it is
// sound: damaged, it is taken back out for B's smaller copy, and the output ends with its end
// record, nothing of the copy taken back after it.
TEST(TestedRun, ADamagedLargeStoredMimetypeGivesWayToBsCopyAndLeavesNothingBehind) {
  ScratchDir dir;
  const std::string type = "application/epub+zip" + sample_text(600 << 10, 61);
  ZipEntry a_type = stored_entry("mimetype", type);
  a_type.data[a_type.data.size() / 2] ^= 0x04;
  const ZipEntry b_type = deflated("mimetype", type, 9);
  const ZipEntry rest = deflated("content.xhtml", sample_text(7000, 62), 6);
  dir.write("a.zip", build_zip({a_type, rest}));
  dir.write("b.zip", build_zip({b_type}));
  const RunResult r = run_in(dir, {"/t", "a.zip", "b.zip", "out.zip"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, header("a.zip", "b.zip") + a_damaged("mimetype", b_type.data.size()) +
                       only_a("content.xhtml", rest.data.size()) + summary(0, 1, 0, 1, 1, 0) +
                       savings(dir, "a.zip", "out.zip"));
  const std::string expected = expected_output({carried(b_type, a_type), rest});
  const std::string out = dir.read("out.zip");
  EXPECT_EQ(out.size(), expected.size());
  EXPECT_TRUE(out == expected) << "the output is not the archive of B's copy and the rest";
}

// A: a common file and one only A has; B: a smaller copy of the common file and one only B has.
struct ModeScene {
  std::string c = sample_text(30000, 31), a = sample_text(9000, 32), b = sample_text(8000, 33);
  ZipEntry a_c = deflated("c.txt", c, 1), a_only = deflated("a.txt", a, 6);
  ZipEntry b_c = deflated("c.txt", c, 9), b_only = deflated("b.txt", b, 6);
  ScratchDir dir;
  std::vector<std::uint64_t> a_offsets, b_offsets;

  // Writes the archives, with a bit flipped in the data of the named copies.
  void write(const std::vector<ZipEntry*>& damaged) {
    for (ZipEntry* e : damaged) e->data[e->data.size() / 2] ^= 0x02;
    dir.write("a.zip", build_zip({a_c, a_only}, {}, &a_offsets));
    dir.write("b.zip", build_zip({b_c, b_only}, {}, &b_offsets));
  }
};

TEST(TestedRun, OrTestsTheEntriesOnlyBHas) {
  ModeScene s;
  s.write({&s.b_only});
  const RunResult r = run_in(s.dir, {"/t", "/or", "a.zip", "b.zip", "out.zip"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, corrupt("b.zip", s.b_offsets[1]));
  EXPECT_EQ(r.out, header("a.zip", "b.zip") +
                       b_better("c.txt", s.b_c.data.size(), s.a_c.data.size()) +
                       only_a("a.txt", s.a_only.data.size()));
  EXPECT_FALSE(s.dir.exists("out.zip"));
}

TEST(TestedRun, AndFallsBackInCommonEntriesAndLeavesTheOthersUntested) {
  ModeScene s;
  const ZipEntry sound_c = s.a_c;
  s.write({&s.b_c, &s.a_only});  // a.txt is left out, so its damage does not matter
  const RunResult r = run_in(s.dir, {"/t", "/and", "a.zip", "b.zip", "out.zip"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, header("a.zip", "b.zip") + b_damaged("c.txt", s.a_c.data.size()) +
                       eliminated("a.txt", "/and") + summary(1, 0, 0, 1, 1, 0));
  EXPECT_EQ(s.dir.read("out.zip"), expected_output({sound_c}));
}

TEST(TestedRun, SubTestsOnlyWhatItKeeps) {
  ModeScene s;
  s.write({&s.a_c, &s.b_c});  // both copies of c.txt, which /sub leaves out
  const RunResult r = run_in(s.dir, {"/t", "/sub", "a.zip", "b.zip", "out.zip"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, header("a.zip", "b.zip") + eliminated("c.txt", "/sub") +
                       only_a("a.txt", s.a_only.data.size()) + summary(0, 0, 0, 2, 0, 0));
}

TEST(TestedRun, TheFirstFailingEntryInOutputOrderIsReported) {
  // A large first entry whose damage shows only at its end, and small damaged ones after it
  // that the other threads finish long before.
  ScratchDir dir;
  const std::string big = sample_text(8 << 20, 41);
  std::string changed = big;
  changed[big.size() - 100] ^= 0x01;
  std::vector<ZipEntry> entries = {method_entry("big.txt", big, 8, deflate_bytes(changed, 6))};
  for (int i = 0; i < 40; ++i) {
    entries.push_back(deflated("small" + std::to_string(i) + ".txt", sample_text(3000, i), 6));
    if (i % 4 == 3) entries.back().data[100] ^= 0x40;
  }
  dir.write("a.zip", build_zip(entries));
  dir.write("empty.zip", build_zip({}));
  const RunResult r = run_in(dir, {"/t", "a.zip", "empty.zip", "out.zip"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, corrupt("a.zip", 0));
  EXPECT_EQ(r.out, header("a.zip", "empty.zip"));
}

}  // namespace
}  // namespace kiv_test
