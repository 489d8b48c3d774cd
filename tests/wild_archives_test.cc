// Archives from the wild: the ZIP producers installed here (Info-ZIP zip, 7-Zip, Python's
// zipfile, bsdtar, Java's jar and ZipOutputStream, Go's archive/zip) pack one set of generated
// files, and kiv merges pairs of their archives. Each output must be a sound archive whose
// entries are verbatim copies of the smaller input copy, must open in the real readers, and
// must extract to the original bytes. Streaming producers (sizes in data descriptors, ZIP64
// local headers) are merged with Info-ZIP's and 7-Zip's archives, as A and as B. Archives with
// a stub in front re-pack as the archive behind it, and as A keep the stub.
//
// What each producer writes is measured from its archive before anything is asserted about
// kiv, since it depends on the producer's version and on whether it writes to a pipe.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <iostream>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/kiv_process.h"
#include "support/readers.h"
#include "support/zip_builder.h"
#include "support/zip_reader.h"

namespace kiv_test {
namespace {

// An even second: MS-DOS times step by two seconds, and producers round an odd one
// differently, which would make the same file differ between archives.
constexpr const char* k_timestamp = "2024-03-15 10:20:30";
constexpr const char* k_archive = "{archive}";  // replaced by the archive's path in a command
constexpr std::uint16_t k_flag_descriptor = 0x0008;

struct SourceFile {
  std::string name;
  std::string content;
};

const std::vector<SourceFile>& source_files() {
  static const std::vector<SourceFile> files = [] {
    std::string text;
    for (int i = 0; i < 400; ++i) {
      text += "line " + std::to_string(i) + " of the alpha text, with words words words\n";
    }
    std::string noise;  // incompressible: deflating producers store it or make it larger
    std::uint32_t state = 12345;
    for (int i = 0; i < 3000; ++i) {
      state = state * 1103515245u + 12345u;
      noise += static_cast<char>(state >> 24);
    }
    // Larger than kiv's 64 KiB copy buffer even when compressed, so copies take several blocks.
    std::string log;
    state = 99;
    while (log.size() < 400000) {
      state = state * 1103515245u + 12345u;
      log += "event " + std::to_string(state % 100000) + " took " + std::to_string(state >> 20) +
             " us\n";
    }
    std::string nested;
    for (int i = 0; i < 50; ++i) nested += "nested\n";
    return std::vector<SourceFile>{{"alpha.txt", text},
                                   {"data.bin", noise},
                                   {"empty.txt", ""},
                                   {"sub/Nested.TXT", nested},
                                   {"sub/big.log", log}};
  }();
  return files;
}

// What the recursive producers are given; Python's script is given every path itself.
const std::vector<std::string> k_top_level = {"alpha.txt", "data.bin", "empty.txt", "sub"};
const std::vector<std::string> k_every_path = {"alpha.txt", "data.bin",       "empty.txt",
                                               "sub",       "sub/Nested.TXT", "sub/big.log"};

// argv: archive, method, level (0: the default), upper-case names (0/1), seekable (0/1),
// paths. An object without tell() makes zipfile stream, with sizes in data descriptors.
constexpr const char* k_python_script = R"(
import sys, zipfile
out, method, level = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
upper, seekable = sys.argv[4] == '1', sys.argv[5] == '1'
class Unseekable:
    def __init__(self, f): self.f = f
    def write(self, b): return self.f.write(b)
    def flush(self): self.f.flush()
with open(out, 'wb') as raw:
    target = raw if seekable else Unseekable(raw)
    with zipfile.ZipFile(target, 'w', method, compresslevel=level or None) as z:
        for path in sys.argv[6:]:
            z.write(path, path.upper() if upper else path)
)";

// Java's ZipOutputStream, as most jars are written: deflated entries with data descriptors.
constexpr const char* k_java_writer = R"(
import java.io.*;
import java.nio.file.*;
import java.util.zip.*;
public class ZipWriter {
  public static void main(String[] args) throws Exception {
    try (ZipOutputStream out = new ZipOutputStream(new FileOutputStream(args[0]))) {
      for (int i = 1; i < args.length; i++) {
        File f = new File(args[i]);
        ZipEntry e = new ZipEntry(f.isDirectory() ? args[i] + "/" : args[i]);
        e.setTime(f.lastModified());
        out.putNextEntry(e);
        if (!f.isDirectory()) out.write(Files.readAllBytes(f.toPath()));
        out.closeEntry();
      }
    }
  }
}
)";

// Go's archive/zip: data descriptors on every file, Unix modes and extended timestamps.
constexpr const char* k_go_writer = R"(
package main

import (
	"archive/zip"
	"io"
	"os"
)

func main() {
	f, err := os.Create(os.Args[1])
	if err != nil {
		panic(err)
	}
	w := zip.NewWriter(f)
	for _, path := range os.Args[2:] {
		info, err := os.Stat(path)
		if err != nil {
			panic(err)
		}
		h, err := zip.FileInfoHeader(info)
		if err != nil {
			panic(err)
		}
		h.Name = path
		if info.IsDir() {
			h.Name += "/"
		} else {
			h.Method = zip.Deflate
		}
		out, err := w.CreateHeader(h)
		if err != nil {
			panic(err)
		}
		if !info.IsDir() {
			in, err := os.Open(path)
			if err != nil {
				panic(err)
			}
			if _, err := io.Copy(out, in); err != nil {
				panic(err)
			}
			in.Close()
		}
	}
	if err := w.Close(); err != nil {
		panic(err)
	}
	if err := f.Close(); err != nil {
		panic(err)
	}
}
)";

constexpr const char* k_stub =
    "#!/bin/sh\n"
    "# Self-extracting archive: the ZIP data follows this script.\n"
    "exec unzip -o \"$0\" \"$@\"\n";

std::vector<std::string> with(std::vector<std::string> words,
                              const std::vector<std::string>& more) {
  words.insert(words.end(), more.begin(), more.end());
  return words;
}

std::vector<std::string> python_command(const char* method, const char* level, bool upper,
                                        bool seekable) {
  return with({"python3", "-c", k_python_script, k_archive, method, level, upper ? "1" : "0",
               seekable ? "1" : "0"},
              k_every_path);
}

std::vector<std::string> zip_command(const std::vector<std::string>& options) {
  return with(with(with({"zip", "-q", "-r"}, options), {k_archive}), k_top_level);
}

std::vector<std::string> seven_zip_command(const std::vector<std::string>& options) {
  return with(with(with({"7z", "a", "-tzip"}, options), {k_archive}), k_top_level);
}

// One producer and setting. The command runs in the directory of the source files; "python3"
// stands for the interpreter it resolves to.
struct Producer {
  std::string archive;  // file name in the corpus directory
  std::string needs;    // the program that must be installed
  std::vector<std::string> command;
  bool streaming = false;  // merged only with the partners, as A and as B
};

// A streaming producer: its archive is merged with each partner, in both orders.
Producer streaming(std::string archive, std::string needs, std::vector<std::string> command) {
  return {std::move(archive), std::move(needs), std::move(command), true};
}

// The archives that streaming producers' archives are merged with.
bool is_partner(const std::string& archive) {
  return archive == "zip-9.zip" || archive == "7z-deflate-mx5.zip";
}

// The producers whose archives are merged: every pair of the seekable ones, and each
// streaming one with the partners.
const std::vector<Producer>& mergeable_producers() {
  static const std::vector<Producer> rows = {
      {"zip-0.zip", "zip", zip_command({"-0"})},
      {"zip-1.zip", "zip", zip_command({"-1"})},
      {"zip-9.zip", "zip", zip_command({"-9"})},
      {"zip-9X.zip", "zip", zip_command({"-9", "-X"})},
      {"7z-deflate-mx1.zip", "7z", seven_zip_command({"-mm=Deflate", "-mx=1"})},
      {"7z-deflate-mx5.zip", "7z", seven_zip_command({"-mm=Deflate", "-mx=5"})},
      {"7z-deflate-mx9.zip", "7z", seven_zip_command({"-mm=Deflate", "-mx=9"})},
      {"7z-deflate64.zip", "7z", seven_zip_command({"-mm=Deflate64", "-mx=9"})},
      {"7z-copy.zip", "7z", seven_zip_command({"-mm=Copy"})},
      {"7z-bzip2.zip", "7z", seven_zip_command({"-mm=BZip2", "-mx=9"})},
      {"py-stored.zip", "python3", python_command("0", "0", false, true)},
      {"py-deflate9.zip", "python3", python_command("8", "9", false, true)},
      {"py-deflate1-upper.zip", "python3", python_command("8", "1", true, true)},
      {"py-bzip2.zip", "python3", python_command("12", "0", false, true)},
      streaming("bsdtar.zip", "bsdtar",
                with({"bsdtar", "--format", "zip", "-cf", k_archive}, k_top_level)),
      // Without -XX:-UsePerfData the JVM leaves an hsperfdata directory in /tmp.
      streaming("jar.jar", "jar",
                with({"jar", "-J-XX:-UsePerfData", "cf", k_archive}, k_top_level)),
      streaming("java-zos.zip", "java",
                with({"sh", "-c",
                      // NOLINTNEXTLINE(bugprone-suspicious-missing-comma): one script in parts
                      "printf '%s' \"$0\" > ../ZipWriter.java && exec java -XX:-UsePerfData "
                      "../ZipWriter.java \"$@\"",
                      k_java_writer, k_archive},
                     k_every_path)),
      streaming("go.zip", "go",
                with({"sh", "-c",
                      // NOLINTNEXTLINE(bugprone-suspicious-missing-comma): one script in parts
                      "printf '%s' \"$0\" > ../zipwriter.go && HOME=${HOME:-$PWD/..} "
                      "GOCACHE=$PWD/../gocache "
                      "GOFLAGS=-modcacherw exec go run ../zipwriter.go \"$@\"",
                      k_go_writer, k_archive},
                     k_every_path)),
      // The same zip writes sizes into its local headers when its output can seek, and data
      // descriptors when it is a pipe.
      streaming(
          "zip-pipe.zip", "zip",
          {"sh", "-c", "zip -q -r - alpha.txt data.bin empty.txt sub | cat > \"$0\"", k_archive}),
      streaming("py-unseekable.zip", "python3", python_command("8", "6", false, false)),
      // A member read from standard input gets a ZIP64 local header, its length being unknown
      // up front, and the name "-", which zipnote then changes.
      streaming("zip-stdin.zip", "zip",
                {"sh", "-c",
                 "zip -q -r \"$0\" alpha.txt empty.txt sub && zip -q \"$0\" - < data.bin && "
                 "printf '@ -\\n@=data.bin\\n' | zipnote -w \"$0\"",
                 k_archive}),
  };
  return rows;
}

// The interpreter that "python3" names, resolved once: a version manager's shim in front of
// it can cost more than the work itself.
const std::string& python_interpreter() {
  static const std::string path = [] {
    if (!have_program("python3")) return std::string();
    RunResult r = run_program("python3", {"-c", "import sys; print(sys.executable)"}, ".");
    std::string found = r.status == 0 ? r.out : "";
    while (!found.empty() && (found.back() == '\n' || found.back() == '\r')) found.pop_back();
    return found.empty() ? std::string("python3") : found;
  }();
  return path;
}

struct Made {
  enum class State { Made, Missing, Failed } state = State::Made;
  std::string detail;  // what is missing, or how the producer failed
};

// The generated files (in src/, stamped with one time) and the archives producers make of
// them, in one fresh directory per test program. Archives are made on first use.
class Corpus {
 public:
  static Corpus& get() {
    static Corpus corpus;
    return corpus;
  }

  const ScratchDir& dir() const { return dir_; }

  const Made& make(const Producer& p) {
    auto known = made_.find(p.archive);
    if (known != made_.end()) return known->second;
    Made& m = made_[p.archive];
    if (!have_program(p.needs)) {
      m = {Made::State::Missing,
           p.needs + " is not installed (scripts/install-deps.sh installs it)"};
      return m;
    }
    std::vector<std::string> command = p.command;
    for (std::string& word : command) {
      if (word == k_archive) word = "../" + p.archive;
    }
    if (command[0] == "python3") command[0] = python_interpreter();
    const std::vector<std::string> args(command.begin() + 1, command.end());
    RunResult r = run_program(command[0], args, dir_.file("src"));
    if (r.status != 0 || !dir_.exists(p.archive)) {
      m = {Made::State::Failed, p.archive + ": exit " + std::to_string(r.status) + ": " + r.err};
    }
    return m;
  }

  std::string bytes(const std::string& archive) const { return dir_.read(archive); }

 private:
  Corpus() {
    std::filesystem::create_directories(dir_.file("src/sub"));
    std::vector<std::string> stamp = {"-d", k_timestamp};
    for (const SourceFile& f : source_files()) {
      dir_.write("src/" + f.name, f.content);
      stamp.push_back(f.name);
    }
    stamp.push_back("sub");  // after its files, whose creation changed its time
    RunResult r = run_program("touch", stamp, dir_.file("src"));
    if (r.status != 0) throw std::runtime_error("touch failed: " + r.err);
    dir_.write("stub.sh", k_stub);
  }

  ScratchDir dir_;
  std::map<std::string, Made> made_;
};

const SourceFile* original_of(const std::string& name) {
  for (const SourceFile& f : source_files()) {
    if (ascii_iequal(f.name, name)) return &f;
  }
  return nullptr;
}

bool is_directory_entry(const std::string& name) { return !name.empty() && name.back() == '/'; }

// ---------------------------------------------------------------------------------------
// Merging every pair

struct MergeRun {
  std::string a, b;  // archive names in the corpus directory
  bool or_mode = false;
  std::string output;  // file name in the corpus directory
  RunResult run;
  bool same_as_default = false;  // an /or output byte-identical to the default one
};

std::string stem(const std::string& archive) { return archive.substr(0, archive.rfind('.')); }

// kiv over every ordered pair of distinct mergeable archives, in the default mode and with
// /or; run once per test program.
struct MergeMatrix {
  std::vector<std::string> archives;  // those that were made
  std::set<std::string> streaming;    // those of them from streaming producers
  std::vector<std::string> missing;   // producers not installed
  std::vector<std::string> failures;  // producers that failed
  std::vector<MergeRun> runs;
};

const MergeMatrix& merge_matrix() {
  static const MergeMatrix matrix = [] {
    MergeMatrix m;
    Corpus& corpus = Corpus::get();
    for (const Producer& p : mergeable_producers()) {
      const Made& made = corpus.make(p);
      if (made.state == Made::State::Missing) m.missing.push_back(made.detail);
      if (made.state == Made::State::Failed) m.failures.push_back(made.detail);
      if (made.state != Made::State::Made) continue;
      // Only sound archives are merged; what the producer wrote is checked, not assumed.
      const ZipArchive zip = read_zip(corpus.bytes(p.archive));
      for (const std::string& problem : zip.problems) {
        m.failures.push_back(p.archive + ": " + problem);
      }
      if (zip.problems.empty()) m.archives.push_back(p.archive);
      if (p.streaming) m.streaming.insert(p.archive);
    }
    for (const std::string& a : m.archives) {
      for (const std::string& b : m.archives) {
        if (a == b) continue;
        const bool streamed = m.streaming.count(a) > 0 || m.streaming.count(b) > 0;
        if (streamed && !is_partner(a) && !is_partner(b)) continue;
        for (bool or_mode : {false, true}) {
          MergeRun run;
          run.a = a;
          run.b = b;
          run.or_mode = or_mode;
          run.output = "out-" + stem(a) + "+" + stem(b) + (or_mode ? "-or" : "") + ".zip";
          std::vector<std::string> args = {"/q", a, b, run.output};
          if (or_mode) args.insert(args.begin(), "/or");
          run.run = run_kiv(args, corpus.dir().path());
          if (or_mode && run.run.status == 0 && m.runs.back().run.status == 0) {
            run.same_as_default = corpus.bytes(run.output) == corpus.bytes(m.runs.back().output);
          }
          m.runs.push_back(std::move(run));
        }
      }
    }
    return m;
  }();
  return matrix;
}

std::string label(const MergeRun& r) {
  return std::string("kiv ") + (r.or_mode ? "/or " : "") + r.a + " " + r.b + " " + r.output;
}

// The outputs worth opening: each pair's default output, and its /or output where it differs.
std::vector<const MergeRun*> distinct_outputs(const MergeMatrix& m) {
  std::vector<const MergeRun*> outputs;
  for (const MergeRun& r : m.runs) {
    if (r.run.status == 0 && !r.same_as_default) outputs.push_back(&r);
  }
  return outputs;
}

// Reports producers that failed or are missing; true when too few archives were made to merge.
bool too_few_archives(const MergeMatrix& m) {
  EXPECT_EQ(m.failures, std::vector<std::string>{});
  for (const std::string& why : m.missing) std::cout << "not merged: " << why << "\n";
  return m.archives.size() < 2;
}

struct Copy {
  const LocalHeader* header;
  const std::string* bytes;  // the archive it lies in
  const LocalHeader* file;   // the file it stands for, whose metadata the output carries
  const ZipArchive* file_archive;
};

// The central header that names `local`'s offset in `zip`.
const CentralHeader* central_of(const ZipArchive& zip, const LocalHeader& local) {
  for (const CentralHeader& c : zip.centrals) {
    if (c.local_offset == local.offset) return &c;
  }
  return nullptr;
}

bool same_file(const ZipFields& x, const ZipFields& y) {
  return ascii_iequal(x.name, y.name) && x.uncompressed_size == y.uncompressed_size &&
         x.time == y.time && x.date == y.date && x.crc == y.crc;
}

// What the output should hold, in order: for each entry of A the smallest copy of it, B's
// only when strictly smaller (the first such of B's); with /or then the entries of B that
// are no file of A.
std::vector<Copy> expected_copies(const ZipArchive& a, const std::string& a_bytes,
                                  const ZipArchive& b, const std::string& b_bytes, bool or_mode) {
  std::vector<Copy> copies;
  for (const LocalHeader& x : a.locals) {
    Copy chosen{&x, &a_bytes, &x, &a};
    for (const LocalHeader& y : b.locals) {
      if (same_file(x.fields, y.fields) &&
          y.fields.compressed_size < chosen.header->fields.compressed_size) {
        chosen = {&y, &b_bytes, &x, &a};
      }
    }
    copies.push_back(chosen);
  }
  if (or_mode) {
    for (const LocalHeader& y : b.locals) {
      bool in_a = false;
      for (const LocalHeader& x : a.locals) in_a = in_a || same_file(x.fields, y.fields);
      if (!in_a) copies.push_back({&y, &b_bytes, &y, &b});
    }
  }
  return copies;
}

TEST(WildMerge, EveryPairMergesIntoVerbatimCopiesOfTheSmallerEntries) {
  const MergeMatrix& m = merge_matrix();
  if (too_few_archives(m)) GTEST_SKIP() << "fewer than two producers are installed";
  Corpus& corpus = Corpus::get();
  int from_b = 0;
  std::map<std::string, int> streamed_matches;  // files a streaming archive shares with a partner
  for (const MergeRun& r : m.runs) {
    SCOPED_TRACE(label(r));
    EXPECT_EQ(r.run.status, 0);
    EXPECT_EQ(r.run.err, "");
    EXPECT_EQ(r.run.out, "");
    if (r.run.status != 0) continue;
    const std::string out = corpus.bytes(r.output);
    const std::string a_bytes = corpus.bytes(r.a);
    const std::string b_bytes = corpus.bytes(r.b);
    const ZipArchive output = read_zip(out);
    EXPECT_EQ(output.problems, std::vector<std::string>{});
    EXPECT_EQ(check_copied_verbatim(out, a_bytes, b_bytes), std::vector<std::string>{});

    const ZipArchive a = read_zip(a_bytes);
    const ZipArchive b = read_zip(b_bytes);
    for (const LocalHeader& x : a.locals) {
      for (const LocalHeader& y : b.locals) {
        if (!same_file(x.fields, y.fields)) continue;
        for (const std::string* archive : {&r.a, &r.b}) {
          if (m.streaming.count(*archive) > 0) ++streamed_matches[*archive];
        }
      }
    }
    const std::vector<Copy> expected = expected_copies(a, a_bytes, b, b_bytes, r.or_mode);
    ASSERT_EQ(output.locals.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
      const LocalHeader& got = output.locals[i];
      SCOPED_TRACE("output entry " + std::to_string(i) + " " + got.fields.name);
      // A copy whose sizes followed its data gets them in its local header instead.
      ZipFields want = expected[i].header->fields;
      want.flags &= static_cast<std::uint16_t>(~k_flag_descriptor);
      EXPECT_EQ(got.fields, want);
      EXPECT_FALSE(got.has_descriptor);
      // The file's own metadata: its local header's metadata fields, its central header's
      // attributes, comment and metadata fields, its host system.
      const CentralHeader* file = central_of(*expected[i].file_archive, *expected[i].file);
      const CentralHeader* written = central_of(output, got);
      ASSERT_NE(file, nullptr);
      ASSERT_NE(written, nullptr);
      EXPECT_EQ(got.extra, metadata_fields(expected[i].file->extra));
      EXPECT_EQ(written->extra, metadata_fields(file->extra));
      EXPECT_EQ(written->external_attributes, file->external_attributes);
      EXPECT_EQ(written->internal_attributes, file->internal_attributes);
      EXPECT_EQ(written->comment, file->comment);
      EXPECT_EQ(written->version_made_by >> 8, file->version_made_by >> 8);
      EXPECT_GE(written->version_made_by & 0xFF, file->version_made_by & 0xFF);
      EXPECT_TRUE(compressed_bytes(out, got) ==
                  compressed_bytes(*expected[i].bytes, *expected[i].header))
          << "compressed bytes differ from the chosen copy's";
      if (expected[i].bytes == &b_bytes) ++from_b;
    }
  }
  // The producers differ enough that both inputs supply copies, and the streaming ones' files
  // are found the same as the partners' by their real CRCs and sizes.
  EXPECT_GT(from_b, 0);
  for (const std::string& archive : m.streaming) {
    if (std::find(m.archives.begin(), m.archives.end(), archive) == m.archives.end()) continue;
    EXPECT_GT(streamed_matches[archive], 0) << archive << " shares no file with a partner";
  }
}

// The streaming producers write what they are known for; otherwise their rows test nothing.
TEST(WildMerge, StreamingProducersWriteDescriptorsOrZip64LocalHeaders) {
  Corpus& corpus = Corpus::get();
  int checked = 0;
  for (const Producer& p : mergeable_producers()) {
    if (!p.streaming) continue;
    const Made& made = corpus.make(p);
    if (made.state != Made::State::Made) continue;
    ++checked;
    const std::string bytes = corpus.bytes(p.archive);
    const ZipArchive zip = read_zip(bytes);
    bool descriptor = false, zip64_local = false;
    for (const LocalHeader& h : zip.locals) {
      descriptor = descriptor || h.has_descriptor;
      zip64_local = zip64_local || get_u32(bytes, h.offset + 18) == 0xFFFFFFFF;
    }
    EXPECT_TRUE(descriptor || zip64_local) << p.archive;
    std::cout << p.archive << ":" << (descriptor ? " data descriptors" : "")
              << (zip64_local ? " ZIP64 local headers" : "") << "\n";
  }
  if (checked == 0) GTEST_SKIP() << "no streaming producer is installed";
}

TEST(WildMerge, ExtractedFilesEqualTheOriginals) {
  if (!have_program("unzip")) {
    GTEST_SKIP() << "unzip is not installed (scripts/install-deps.sh installs it)";
  }
  const MergeMatrix& m = merge_matrix();
  if (too_few_archives(m)) GTEST_SKIP() << "fewer than two producers are installed";
  Corpus& corpus = Corpus::get();
  for (const MergeRun* r : distinct_outputs(m)) {
    SCOPED_TRACE(label(*r));
    const std::string into = "x-" + stem(r->output);
    RunResult x = run_program("unzip", {"-qq", "-o", r->output, "-d", into}, corpus.dir().path());
    EXPECT_EQ(x.status, 0) << x.out << x.err;
    std::map<std::string, int> seen;
    for (const CentralHeader& entry : read_zip(corpus.bytes(r->output)).centrals) {
      const std::string& name = entry.fields.name;
      if (is_directory_entry(name)) continue;
      if (name.rfind("META-INF/", 0) == 0) continue;  // jar's own manifest
      const SourceFile* original = original_of(name);
      ASSERT_NE(original, nullptr) << name;
      ++seen[original->name];
      const std::string path = into + "/" + name;
      ASSERT_TRUE(corpus.dir().exists(path)) << name << " was not extracted";
      const std::string extracted = corpus.bytes(path);
      EXPECT_TRUE(extracted == original->content)
          << name << ": " << extracted.size() << " bytes, not " << original->content.size();
    }
    // /or may add B's own copy of a file beside A's, when the two are not the same file.
    for (const SourceFile& f : source_files()) {
      if (r->or_mode) {
        EXPECT_GE(seen[f.name], 1) << f.name;
      } else {
        EXPECT_EQ(seen[f.name], 1) << f.name;
      }
    }
    std::filesystem::remove_all(corpus.dir().file(into));
  }
}

// ---------------------------------------------------------------------------------------
// Real readers

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Opens each archive (a name in the corpus directory) with `program args archive` and returns,
// per archive, what went wrong: empty when `clean` judges the run a fault-free read.
std::vector<std::string> open_each(const std::vector<std::string>& archives,
                                   const std::string& program, const std::vector<std::string>& args,
                                   bool (*clean)(const RunResult& r, const std::string& archive)) {
  std::vector<std::string> faults;
  for (const std::string& archive : archives) {
    RunResult r = run_program(program, with(args, {archive}), Corpus::get().dir().path());
    faults.push_back(clean(r, archive) ? ""
                                       : "exit " + std::to_string(r.status) + "\n" + r.out + r.err);
  }
  return faults;
}

// `python3 -m zipfile -t` for many archives in one interpreter, whose start-up would cost
// more than the tests: the same entry point, called once per archive. It says which member is
// corrupted but exits 0 either way, so only its exact report counts as a clean read.
constexpr const char* k_python_tester = R"(
import contextlib, io, sys, zipfile
for path in sys.argv[1:]:
    said = io.StringIO()
    try:
        with contextlib.redirect_stdout(said):
            zipfile.main(['-t', path])
        report = said.getvalue()
    except BaseException as e:
        report = said.getvalue() + 'raised ' + repr(e)
    print('' if report == 'Done testing\n' else repr(report))
)";

std::vector<std::string> open_with_python(const std::vector<std::string>& archives) {
  RunResult r = run_program(python_interpreter(), with({"-c", k_python_tester}, archives),
                            Corpus::get().dir().path());
  std::vector<std::string> faults;
  std::size_t at = 0;
  while (at < r.out.size() && faults.size() < archives.size()) {
    const std::size_t end = r.out.find('\n', at);
    faults.push_back(r.out.substr(at, end - at));
    at = end == std::string::npos ? r.out.size() : end + 1;
  }
  if (r.status != 0 || faults.size() != archives.size()) {
    faults.assign(archives.size(), "tester exit " + std::to_string(r.status) + ": " + r.err);
  }
  return faults;
}

struct Reader {
  std::string label;
  std::string program;  // must be installed
  // Per archive, what went wrong; empty when the reader read it without fault.
  std::vector<std::string> (*open)(const std::vector<std::string>& archives);
};

void PrintTo(const Reader& reader, std::ostream* os) { *os << reader.label; }

const Reader k_readers[] = {
    {"python_zipfile", "python3", open_with_python},
    {"unzip", "unzip",
     [](const std::vector<std::string>& archives) {
       return open_each(archives, "unzip", {"-t"}, [](const RunResult& r, const std::string&) {
         return r.status == 0 && contains(r.out, "No errors detected in compressed data of");
       });
     }},
    {"sevenzip", "7z",
     [](const std::vector<std::string>& archives) {
       return open_each(archives, "7z", {"t"}, [](const RunResult& r, const std::string&) {
         // A warning about the headers ("Headers Error", data after the payload) counts too.
         return r.status == 0 && contains(r.out, "Everything is Ok") &&
                !contains(r.out, "WARNING") && !contains(r.out, "Warnings");
       });
     }},
    // A listing only; it must name every entry, in directory order.
    {"bsdtar", "bsdtar",
     [](const std::vector<std::string>& archives) {
       return open_each(
           archives, "bsdtar", {"-tf"}, [](const RunResult& r, const std::string& archive) {
             std::string names;
             for (const CentralHeader& c : read_zip(Corpus::get().bytes(archive)).centrals) {
               names += c.fields.name + "\n";
             }
             return r.status == 0 && r.out == names && r.err.empty();
           });
     }},
};

class RealReader : public ::testing::TestWithParam<Reader> {};

// A reader that cannot read an input (7-Zip's Deflate64 in Python's zipfile, say) is not
// asked to read outputs made from it: which inputs it reads is measured first.
TEST_P(RealReader, OpensEveryOutputMadeFromInputsItReads) {
  const Reader& reader = GetParam();
  if (!have_program(reader.program)) {
    GTEST_SKIP() << reader.program << " is not installed (scripts/install-deps.sh installs it)";
  }
  const MergeMatrix& m = merge_matrix();
  if (too_few_archives(m)) GTEST_SKIP() << "fewer than two producers are installed";

  const std::vector<std::string> input_faults = reader.open(m.archives);
  std::map<std::string, bool> reads;
  std::string unread;
  for (std::size_t i = 0; i < m.archives.size(); ++i) {
    reads[m.archives[i]] = input_faults[i].empty();
    if (!input_faults[i].empty()) unread += " " + m.archives[i];
  }
  std::vector<const MergeRun*> runs;
  std::vector<std::string> outputs;
  int skipped = 0;
  for (const MergeRun* r : distinct_outputs(m)) {
    if (reads[r->a] && reads[r->b]) {
      runs.push_back(r);
      outputs.push_back(r->output);
    } else {
      ++skipped;
    }
  }
  const std::vector<std::string> faults = reader.open(outputs);
  for (std::size_t i = 0; i < runs.size(); ++i) {
    EXPECT_EQ(faults[i], "") << label(*runs[i]);
  }
  std::cout << reader.label << ": opened " << outputs.size() << " outputs; skipped " << skipped
            << " made from inputs it cannot read:" << (unread.empty() ? " none" : unread) << "\n";
  EXPECT_GT(outputs.size(), 0u);
}

INSTANTIATE_TEST_SUITE_P(WildMerge, RealReader, ::testing::ValuesIn(k_readers),
                         [](const auto& row) { return row.param.label; });

// ---------------------------------------------------------------------------------------
// Archives with a stub in front

// These read the partner archive, zip-9.zip, which is made first.
const Producer k_stubbed[] = {
    // A stub prepended with cat: the offsets the directory gives are short by its length.
    {"sfx-cat.zip", "zip", {"sh", "-c", "cat ../stub.sh ../zip-9.zip > \"$0\"", k_archive}},
    // zip -A moves the offsets past the stub, as self-extracting archives have them.
    {"sfx-adjusted.zip",
     "zip",
     {"sh", "-c", "cat ../stub.sh ../zip-9.zip > \"$0\" && zip -q -A \"$0\"", k_archive}},
    // A real self-extractor: Info-ZIP's own stub, a program.
    {"sfx-unzipsfx.zip",
     "unzipsfx",
     {"sh", "-c", "cat \"$(command -v unzipsfx)\" ../zip-9.zip > \"$0\" && zip -q -A \"$0\"",
      k_archive}},
};

class StubbedArchive : public ::testing::TestWithParam<Producer> {};

// The sound archive that a stubbed one is paired with.
const Producer& partner_producer() {
  for (const Producer& p : mergeable_producers()) {
    if (p.archive == "zip-9.zip") return p;
  }
  throw std::logic_error("no zip-9.zip row");
}

std::vector<std::string> names_in(const ZipArchive& zip) {
  std::vector<std::string> names;
  for (const CentralHeader& c : zip.centrals) names.push_back(c.fields.name);
  return names;
}

// A stubbed archive re-packs like the archive behind its stub, as A and as B: as A its stub
// stays at the output's start, so that a self-extractor stays one; as B its stub goes nowhere.
TEST_P(StubbedArchive, RepacksAsEitherInputAndAKeepsItsStub) {
  const Producer& row = GetParam();
  Corpus& corpus = Corpus::get();
  for (const Producer* p : {&partner_producer(), &row}) {
    const Made& made = corpus.make(*p);
    if (made.state == Made::State::Missing) GTEST_SKIP() << made.detail;
    ASSERT_EQ(made.state, Made::State::Made) << made.detail;
  }
  const std::string stubbed = corpus.bytes(row.archive);
  const std::string partner = corpus.bytes(partner_producer().archive);
  ASSERT_GT(stubbed.size(), partner.size());
  const std::size_t stub_length = stubbed.size() - partner.size();
  ASSERT_EQ(stubbed.substr(stub_length, 4), std::string("PK\3\4", 4));
  const std::vector<std::string> names = names_in(read_zip(partner));
  const std::string& name = row.archive;

  for (bool stubbed_is_a : {true, false}) {
    for (bool two_names : {false, true}) {
      const std::string a = stubbed_is_a ? name : "partner.zip";
      const std::string b = stubbed_is_a ? "partner.zip" : name;
      SCOPED_TRACE(std::string(stubbed_is_a ? "as A" : "as B") +
                   (two_names ? ", replacing A" : ", into out.zip"));
      ScratchDir dir;
      dir.write(name, stubbed);
      dir.write("partner.zip", partner);
      // /or replaces A whatever the sizes; every file is in both, so nothing is added.
      const std::vector<std::string> args =
          two_names ? std::vector<std::string>{"/q", "/y", "/or", a, b}
                    : std::vector<std::string>{"/q", "/or", a, b, "out.zip"};
      RunResult r = run_kiv(args, dir.path());
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.err, "");
      const std::string result_name = two_names ? a : "out.zip";
      const std::string result = dir.read(result_name);
      if (stubbed_is_a) {
        EXPECT_TRUE(result.substr(0, stub_length) == stubbed.substr(0, stub_length))
            << "the stub did not stay";
      }
      EXPECT_EQ(result.substr(stubbed_is_a ? stub_length : 0, 4), std::string("PK\3\4", 4));
      expect_readers_accept(dir, result_name, names, stubbed_is_a);
      // unzip warns of bytes it had to skip; offsets counted from the file's start need none.
      RunResult listed = run_program("unzip", {"-l", result_name}, dir.path());
      EXPECT_EQ(listed.status, 0) << listed.out << listed.err;
      EXPECT_EQ(listed.err, "");
      if (!two_names) {
        EXPECT_TRUE(dir.read(a) == (stubbed_is_a ? stubbed : partner));
      }
      EXPECT_TRUE(dir.read(b) == (stubbed_is_a ? partner : stubbed));
      expect_no_temporary_files(r.pid);

      if (stubbed_is_a && !two_names) {
        // The output still runs as what A was: its stub extracts the archive it heads.
        ASSERT_EQ(chmod(dir.file("out.zip").c_str(), 0755), 0);
        std::filesystem::create_directories(dir.file("x"));
        const bool script = stubbed.compare(0, 2, "#!") == 0;
        RunResult ran = script ? run_program("sh", {"../out.zip"}, dir.file("x"))
                               : run_program("../out.zip", {}, dir.file("x"));
        EXPECT_EQ(ran.status, 0) << ran.out << ran.err;
        for (const std::string& n : names) {
          if (n.back() == '/') continue;
          EXPECT_TRUE(std::filesystem::exists(dir.file("x/" + n))) << n << " was not extracted";
        }
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(WildArchives, StubbedArchive, ::testing::ValuesIn(k_stubbed),
                         [](const auto& row) {
                           std::string n = stem(row.param.archive);
                           for (char& c : n) {
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           }
                           return n;
                         });

}  // namespace
}  // namespace kiv_test
