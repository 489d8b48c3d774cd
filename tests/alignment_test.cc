// What the output keeps of how A is laid out: in an Android package the entries that Android
// reads in place stay stored, and an aligned A's output keeps every stored entry's data on its
// boundary (4 bytes, a memory page for a .so file) through an alignment field in its local
// header. The outputs are compared with the builder's prediction byte for byte; the real tools
// of the Android build (zipalign, apksigner, keytool) check packages they made, when installed.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "support/kiv_process.h"
#include "support/readers.h"
#include "support/zip_builder.h"
#include "support/zip_reader.h"

namespace kiv_test {
namespace {

constexpr char k_left_arrow[] = "\xE2\x86\x90";

// The table line of an entry of A whose copy is A's, with `tail` after the arrow.
std::string line_of_a(const ZipEntry& a, const std::string& tail) {
  const std::string digits = std::to_string(a.data.size());
  return a.name + std::string(a.name.size() < 40 ? 40 - a.name.size() : 0, ' ') + "  " +
         std::string(10 - digits.size(), ' ') + digits + "  " + k_left_arrow + tail;
}

// The summary's four counters, as the run prints them.
std::string summary_of(int a_better, int b_better, int tied, int unmatched) {
  std::ostringstream summary;
  summary << "\nA better   : " << a_better << "\nB better   : " << b_better
          << "\nTied       : " << tied << "\nUnmatched  : " << unmatched << "\n";
  return summary.str();
}

// ---------------------------------------------------------------------------------------------
// Stored where Android reads in place

struct PackageCase {
  std::string label;
  std::vector<ZipEntry> a, b;
  std::vector<std::string> args;  // switches, if any
  std::vector<ZipEntry> written;
  std::vector<std::string> kept;  // names whose line says "(kept stored)"
  std::string summary;
};

TEST(PackageEntries, StayStoredWhereAndroidReadsThemInPlace) {
  const auto text = [](const char* word) { return text_of(3000, word); };
  // First, so that its data begins at an odd offset: A is no aligned archive, and the outputs
  // are laid out as for any other.
  const ZipEntry library = stored_entry("lib/arm64-v8a/libfoo.so", text("symbol"));
  const ZipEntry manifest = deflated_entry("AndroidManifest.xml", text("<permission/>"), 1);
  const ZipEntry resources = stored_entry("resources.arsc", text("resource"));
  const ZipEntry code = deflated_entry("classes.dex", text("class"), 1);
  // Stored as well, but where Android reads nothing in place.
  const std::vector<ZipEntry> elsewhere = {
      stored_entry("res/resources.arsc", text("nested")),
      stored_entry("Resources.arsc", text("upper")),
      stored_entry("lib/libtop.so", text("no abi")),
      stored_entry("lib/arm64-v8a/x/libdeep.so", text("deeper")),
      stored_entry("lib/arm64-v8a/.so", text("unnamed")),
      stored_entry("lib/arm64-v8a/libfoo.so.1", text("versioned")),
      stored_entry("assets/lib/x86/libasset.so", text("asset")),
  };
  const auto smaller = [](const ZipEntry& e) { return deflated_entry(e.name, e.content, 9); };
  const auto renamed = [](ZipEntry e, const std::string& name) {
    e.name = name;
    return e;
  };
  std::vector<ZipEntry> package = {library, manifest, resources, code};
  package.insert(package.end(), elsewhere.begin(), elsewhere.end());
  std::vector<ZipEntry> all_smaller;
  for (const ZipEntry& e : package) {
    all_smaller.push_back(smaller(e));
    ASSERT_LT(all_smaller.back().data.size(), e.data.size()) << e.name;
  }
  // What the smaller copies make of the package, with the two that Android reads kept.
  std::vector<ZipEntry> kept_two = all_smaller;
  kept_two[0] = library;
  kept_two[2] = resources;
  const int others = static_cast<int>(package.size()) - 2;

  std::vector<ZipEntry> no_package = package;
  no_package[1] = renamed(manifest, "app/AndroidManifest.xml");
  std::vector<ZipEntry> no_package_b = all_smaller;
  no_package_b[1] = smaller(no_package[1]);
  std::vector<ZipEntry> other_case = package;
  other_case[1] = renamed(manifest, "androidmanifest.xml");
  std::vector<ZipEntry> other_case_b = all_smaller;
  other_case_b[1] = smaller(other_case[1]);

  std::vector<ZipEntry> compressed = package;
  compressed[2] = deflated_entry("resources.arsc", resources.content, 1);
  std::vector<ZipEntry> compressed_b = all_smaller;
  compressed_b[2] = smaller(resources);
  std::vector<ZipEntry> only_b_taken = kept_two;
  const ZipEntry b_only = stored_entry("lib/x86/libbonly.so", text("b only"));
  only_b_taken.push_back(b_only);
  std::vector<ZipEntry> b_with_one_more = all_smaller;
  b_with_one_more.push_back(b_only);
  std::vector<ZipEntry> left_by_sub = {manifest, code};
  left_by_sub.insert(left_by_sub.end(), elsewhere.begin(), elsewhere.end());

  const std::vector<PackageCase> cases = {
      {"B's smaller copies everywhere else",
       package,
       all_smaller,
       {},
       kept_two,
       {"lib/arm64-v8a/libfoo.so", "resources.arsc"},
       summary_of(2, others, 0, 0)},
      {"under /t, the same",
       package,
       all_smaller,
       {"/t"},
       kept_two,
       {"lib/arm64-v8a/libfoo.so", "resources.arsc"},
       summary_of(2, others, 0, 0)},
      {"no manifest at the root: not a package",
       no_package,
       no_package_b,
       {},
       no_package_b,
       {},
       summary_of(0, others + 2, 0, 0)},
      {"nor with the manifest's name in another letter case",
       other_case,
       other_case_b,
       {},
       other_case_b,
       {},
       summary_of(0, others + 2, 0, 0)},
      {"a resource table A holds compressed takes B's smaller copy",
       compressed,
       compressed_b,
       {},
       [&] {
         std::vector<ZipEntry> w = compressed_b;
         w[0] = library;
         return w;
       }(),
       {"lib/arm64-v8a/libfoo.so"},
       summary_of(1, others + 1, 0, 0)},
      {"/or adds B's own entries",
       package,
       b_with_one_more,
       {"/or"},
       only_b_taken,
       {"lib/arm64-v8a/libfoo.so", "resources.arsc"},
       summary_of(2, others, 0, 0)},
      {"/and keeps them stored too",
       package,
       {smaller(library), smaller(code)},
       {"/and"},
       {library, smaller(code)},
       {"lib/arm64-v8a/libfoo.so"},
       summary_of(1, 1, 0, static_cast<int>(package.size()) - 2)},
      {"/sub leaves them out as any other",
       package,
       {smaller(library), smaller(resources)},
       {"/sub"},
       left_by_sub,
       {},
       summary_of(0, 0, 0, static_cast<int>(package.size()))},
  };
  for (const PackageCase& c : cases) {
    SCOPED_TRACE(c.label);
    ScratchDir dir;
    dir.write("a.zip", build_zip(c.a));
    dir.write("b.zip", build_zip(c.b));
    std::vector<std::string> args = c.args;
    for (const char* name : {"a.zip", "b.zip", "out.zip"}) args.push_back(name);
    const RunResult r = run_in(dir, args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(dir.read("out.zip") == expected_output(c.written))
        << "the output differs from the prediction";
    for (const std::string& name : c.kept) {
      const ZipEntry& a = name == library.name ? library : resources;
      EXPECT_NE(r.out.find("\n" + line_of_a(a, "  (kept stored)") + "\n"), std::string::npos)
          << r.out;
    }
    EXPECT_NE(r.out.find(c.summary), std::string::npos) << r.out;
  }
}

// ---------------------------------------------------------------------------------------------
// Aligned archives stay aligned

enum class Padding { Field, Zeros };

bool is_shared_library(const std::string& name) {
  return name.size() >= 3 && name.compare(name.size() - 3, 3, ".so") == 0;
}

// The bytes of `e` as a local entry, descriptor included.
std::size_t local_length(const ZipEntry& e) {
  ZipLayout locals_only;
  locals_only.central_directory = false;
  locals_only.end_record = false;
  return build_zip({e}, locals_only).size();
}

// `entries` padded as an aligning tool pads them, for an archive whose first entry follows
// `prefix_length` bytes: the data of each stored entry that has data at a multiple of 4, a .so
// file's at `page`; by an alignment field naming the boundary after the entry's own fields, or
// by zero bytes after them.
std::vector<ZipEntry> zipaligned(std::vector<ZipEntry> entries, Padding how,
                                 std::uint16_t page = 4096, std::size_t prefix_length = 0) {
  std::uint64_t at = prefix_length;
  for (ZipEntry& e : entries) {
    if (e.method == 0 && !e.data.empty()) {
      const std::uint16_t boundary = is_shared_library(e.name) ? page : 4;
      const std::uint64_t end = at + 30 + e.name.size() + e.extra.size();
      if (how == Padding::Zeros) {
        e.extra.append((boundary - end % boundary) % boundary, '\0');
      } else {
        const std::size_t padding = 6 + (boundary - (end + 6) % boundary) % boundary;
        put_u16(&e.extra, 0xD935);
        put_u16(&e.extra, static_cast<std::uint16_t>(padding - 4));
        put_u16(&e.extra, boundary);
        e.extra.append(padding - 6, '\0');
      }
    }
    at += local_length(e);
  }
  return entries;
}

// An extended timestamp field (UT) with a modification time: metadata the output carries.
ZipEntry with_time_field(ZipEntry e) {
  e.extra = std::string("UT\x05\x00\x01\x10\x32\x54\x76", 9);
  e.central_extra = e.extra;
  return e;
}

// Bytes that no compressor makes smaller.
std::string noise(std::size_t length, std::uint32_t seed) {
  std::string bytes(length, '\0');
  for (char& c : bytes) {
    seed = seed * 1103515245u + 12345u;
    c = static_cast<char>(seed >> 24);
  }
  return bytes;
}

// The entry whose local header's extra field holds an alignment field, in the order of `zip`.
std::vector<std::string> names_with_alignment_field(const ZipArchive& zip, bool central) {
  std::vector<std::string> names;
  const auto has_field = [](const std::string& extra) {
    for (std::size_t at = 0; at + 4 <= extra.size(); at += 4 + get_u16(extra, at + 2)) {
      if (get_u16(extra, at) == 0xD935) return true;
    }
    return false;
  };
  if (central) {
    for (const CentralHeader& h : zip.centrals) {
      if (has_field(h.extra)) names.push_back(h.fields.name);
    }
  } else {
    for (const LocalHeader& h : zip.locals) {
      if (has_field(h.extra)) names.push_back(h.fields.name);
    }
  }
  return names;
}

struct AlignedCase {
  std::string label;
  std::vector<ZipEntry> a, b;
  std::vector<std::string> args;  // switches, if any
  std::vector<ZipEntry> written;
  // The boundary of each written entry's data (0: none); none at all when A is not aligned,
  // whose output is laid out as for any other archive.
  std::vector<std::uint16_t> boundaries;
  std::string prefix = {};  // A's bytes before its first entry
};

TEST(AlignedArchives, StoredEntriesKeepTheirBoundariesWhenAIsAligned) {
  const ZipEntry doc = deflated_entry("doc.txt", text_of(4000, "word"), 1);
  const ZipEntry doc_smaller = deflated_entry("doc.txt", doc.content, 9);
  const ZipEntry one = stored_entry("assets/one.bin", text_of(1000, "one"));
  const ZipEntry two = stored_entry("assets/two.bin", text_of(1000, "two"));
  // Two-byte names and data of 1000 bytes: stored data at multiples of 4 without padding.
  std::vector<ZipEntry> even;
  for (const char* name : {"q1", "q2", "q3", "q4"})
    even.push_back(stored_entry(name, text_of(1000, name)));
  const std::vector<ZipEntry> three_even(even.begin(), even.begin() + 3);
  // A stored entry one byte off its boundary.
  std::vector<ZipEntry> one_off = zipaligned({one, two}, Padding::Field);
  one_off[1].extra.push_back('\0');
  // A directory's empty entry stands where it falls: only entries with data count.
  const ZipEntry directory = stored_entry("dir/", "");
  const std::vector<ZipEntry> with_directory = zipaligned({one, directory, two}, Padding::Field);
  // Libraries: one named for 16 KiB pages, in an archive that is no package; B's own.
  const ZipEntry library = stored_entry("lib/x86_64/libbig.so", text_of(5000, "symbol"));
  const ZipEntry plugin = stored_entry("plugins/libplugin.so", text_of(700, "plugin"));
  const ZipEntry b_library = stored_entry("lib/x86/libbonly.so", text_of(300, "b only"));
  const std::vector<ZipEntry> libraries = zipaligned({doc, library, plugin}, Padding::Field, 16384);
  const std::vector<ZipEntry> b_libraries =
      zipaligned({doc_smaller, b_library}, Padding::Field, 16384);
  // A file A holds compressed but B holds stored and smaller.
  const std::string random = noise(3000, 7);
  const ZipEntry inflated = deflated_entry("photo.jpg", random, 9);
  const ZipEntry photo = stored_entry("photo.jpg", random);
  ASSERT_GT(inflated.data.size(), photo.data.size());
  // An entry encrypted the traditional way, stored, with its descriptor; a large stored one,
  // which is copied as a job of its own.
  ZipEntry locked = raw_entry("locked.bin", 512, 500, 0x0A0B0C0D);
  locked.method = 0;
  locked.flags = 0x0001;
  locked = streamed(locked);
  locked.local_sizes = true;
  const ZipEntry large = stored_entry("large.bin", text_of(600 << 10, "large"));
  const std::string stub = "#!/bin/sh\nexit 0\n";

  const std::vector<AlignedCase> cases = {
      {"an alignment field after the entry's own fields: a new one after them",
       zipaligned({doc, with_time_field(one)}, Padding::Field),
       {doc_smaller},
       {},
       {carried(doc_smaller, doc), zipaligned({doc, with_time_field(one)}, Padding::Field)[1]},
       {0, 4}},
      {"zero bytes after the fields, as zipalign pads",
       zipaligned({doc, one, two}, Padding::Zeros),
       {doc_smaller},
       {},
       {carried(doc_smaller, doc), zipaligned({doc, one, two}, Padding::Zeros)[1],
        zipaligned({doc, one, two}, Padding::Zeros)[2]},
       {0, 4, 4}},
      {"zero bytes after a time field: the field is carried",
       zipaligned({doc, with_time_field(one), with_time_field(two)}, Padding::Zeros),
       {doc_smaller},
       {},
       {carried(doc_smaller, doc),
        zipaligned({doc, with_time_field(one), with_time_field(two)}, Padding::Zeros)[1],
        zipaligned({doc, with_time_field(one), with_time_field(two)}, Padding::Zeros)[2]},
       {0, 4, 4}},
      {"four stored entries at multiples of 4 without padding", even, {}, {}, even, {4, 4, 4, 4}},
      {"three could stand so by chance: not aligned", three_even, {}, {}, three_even, {}},
      {"one stored entry off its boundary: not aligned", one_off, {}, {}, one_off, {}},
      {"an empty entry off the boundary does not count, and goes out on one",
       with_directory,
       {},
       {},
       with_directory,
       {4, 4, 4}},
      {"a .so at a page or the larger alignment A named, B's own .so at a page (/or)",
       libraries,
       b_libraries,
       {"/or"},
       {carried(doc_smaller, doc), libraries[1], libraries[2], b_libraries[1]},
       {0, 16384, 16384, 4096}},
      {"B's stored copy of a file A compresses",
       zipaligned({inflated, one}, Padding::Field),
       {photo},
       {},
       {carried(photo, inflated), zipaligned({inflated, one}, Padding::Field)[1]},
       {4, 4}},
      {"an encrypted entry's descriptor and a large entry",
       zipaligned({locked, large, one}, Padding::Field),
       {},
       {},
       zipaligned({locked, large, one}, Padding::Field),
       {4, 4, 4}},
      {"offsets count from the output's first byte, A's stub first",
       zipaligned({one, two}, Padding::Field, 4096, stub.size()),
       {},
       {},
       zipaligned({one, two}, Padding::Field, 4096, stub.size()),
       {4, 4},
       stub},
  };
  std::string missing;
  const bool zipalign = have_all({"zipalign"}, &missing);
  if (!zipalign)
    std::fprintf(stderr, "note: %s; its check of the outputs is left out\n", missing.c_str());
  for (const AlignedCase& c : cases) {
    SCOPED_TRACE(c.label);
    ZipLayout layout;
    layout.prefix = c.prefix;
    const std::string expected = expected_aligned_output(c.written, c.boundaries, c.prefix);
    // The same output with each copy tested first.
    for (const bool tested : {false, true}) {
      ScratchDir dir;
      dir.write("a.zip", build_zip(c.a, layout));
      dir.write("b.zip", build_zip(c.b));
      std::vector<std::string> args = c.args;
      if (tested) args.push_back("/t");
      for (const char* name : {"a.zip", "b.zip", "out.zip"}) args.push_back(name);
      const RunResult r = run_in(dir, args);
      ASSERT_EQ(r.status, 0) << r.err;
      const std::string out = dir.read("out.zip");
      EXPECT_TRUE(out == expected) << "the output differs from the prediction";
      // The test reader takes no stub in front.
      if (tested || !c.prefix.empty()) continue;
      const ZipArchive zip = read_zip(out);
      EXPECT_TRUE(zip.problems.empty()) << zip.problems.front();
      ASSERT_EQ(zip.locals.size(), c.written.size());
      for (std::size_t i = 0; i < c.boundaries.size(); ++i) {
        EXPECT_EQ(zip.locals[i].data_offset % (c.boundaries[i] != 0 ? c.boundaries[i] : 1), 0u)
            << zip.locals[i].fields.name;
      }
      EXPECT_TRUE(names_with_alignment_field(zip, true).empty()) << "a central header is padded";
      if (zipalign && !c.boundaries.empty()) {
        const RunResult check = run_program("zipalign", {"-c", "-p", "4", "out.zip"}, dir.path());
        EXPECT_EQ(check.status, 0) << check.out << check.err;
      }
    }
  }
}

// Past 65535 entries, in the two-name form under /or: every stored entry of A and of B still on
// its boundary, ZIP64 end records after the directory; /t writes the same.
TEST(AlignedArchives, AnOutputPast65535EntriesStaysAligned) {
  std::vector<ZipEntry> files;
  for (int i = 0; i < 65537; ++i) {
    files.push_back(stored_entry(numbered("f/", i, 5), std::string(1 + i % 3, 'a')));
  }
  const std::vector<ZipEntry> a = zipaligned(files, Padding::Field);
  const std::vector<ZipEntry> b = {stored_entry("b/only.txt", "only in B, stored\n"),
                                   stored_entry("b/libonly.so", "a library\n")};
  std::vector<ZipEntry> written = a;
  written.insert(written.end(), b.begin(), b.end());
  std::vector<std::uint16_t> boundaries(a.size(), 4);
  boundaries.push_back(4);
  boundaries.push_back(4096);
  // The builder's own end record holds 16 bits of the count; the rest is kiv's to the byte.
  std::string expected = expected_aligned_output(written, boundaries);
  expected.resize(expected.size() - 22);

  ScratchDir dir;
  dir.write("a.zip", build_zip(a));
  dir.write("b.zip", build_zip(b));
  RunResult r = run_in(dir, {"/q", "/t", "a.zip", "b.zip", "tested.zip", "/or"});
  ASSERT_EQ(r.status, 0) << r.err;
  r = run_in(dir, {"/q", "/y", "/or", "a.zip", "b.zip"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string out = dir.read("a.zip");
  EXPECT_TRUE(out.compare(0, expected.size(), expected) == 0)
      << "the entries or the directory differ from the prediction";
  EXPECT_TRUE(dir.read("tested.zip") == out) << "/t wrote another output";
  const ZipArchive zip = read_zip(out);
  EXPECT_TRUE(zip.problems.empty()) << zip.problems.front();
  EXPECT_TRUE(zip.zip64);
  ASSERT_EQ(zip.locals.size(), written.size());
  EXPECT_EQ(zip.locals.back().data_offset % 4096, 0u);
  std::size_t off = 0;
  for (const LocalHeader& local : zip.locals) off += local.data_offset % 4 != 0 ? 1 : 0;
  EXPECT_EQ(off, 0u) << "stored entries off their boundary";
}

// ---------------------------------------------------------------------------------------------
// The Android build's own tools: zip, zipalign, 7-Zip, kiv, then keytool and apksigner

using Files = std::vector<std::pair<std::string, std::string>>;

// Writes `files` under `root` in `dir`, each dated on an even second, which zip and 7-Zip both
// store as it is.
void write_tree(const ScratchDir& dir, const std::string& root, const Files& files) {
  for (const auto& [name, bytes] : files) {
    const std::string path = dir.file(root + "/" + name);
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    dir.write(root + "/" + name, bytes);
  }
  const RunResult r = run_program(
      "sh", {"-c", "find " + root + " -exec touch -d '2024-03-15 10:20:30' {} +"}, dir.path());
  EXPECT_EQ(r.status, 0) << r.err;
}

RunResult shell(const ScratchDir& dir, const std::string& command) {
  return run_program("sh", {"-c", command}, dir.path());
}

// Builds in `dir` from `files` what the packaging steps make: `unaligned` from Info-ZIP's zip,
// the names in `stored` stored and the rest deflated at level 1, and `aligned` from it by
// zipalign -p 4; and b.zip, 7-Zip's -mx=9 re-pack of the same files.
void build_archives(const ScratchDir& dir, const Files& files,
                    const std::vector<std::string>& stored, const std::string& unaligned,
                    const std::string& aligned) {
  write_tree(dir, "files", files);
  std::string deflated_names, stored_names;
  for (const auto& file : files) {
    const bool is_stored = std::find(stored.begin(), stored.end(), file.first) != stored.end();
    (is_stored ? stored_names : deflated_names) += " " + file.first;
  }
  const RunResult made =
      shell(dir, "cd files && zip -q -1 ../" + unaligned + deflated_names + " && zip -q -0 ../" +
                     unaligned + stored_names + " && 7z a -tzip -mx=9 -bd ../b.zip . >/dev/null" +
                     " && cd .. && zipalign -p -f 4 " + unaligned + " " + aligned);
  ASSERT_EQ(made.status, 0) << made.out << made.err;
}

// zipalign's check, as the Android build runs it: stored data at multiples of 4, .so files at
// a page.
RunResult zipalign_check(const ScratchDir& dir, const std::string& archive) {
  return run_program("zipalign", {"-c", "-p", "4", archive}, dir.path());
}

// Every file of `archive`, read by Python's zipfile, holds the bytes of its file under files/,
// and it holds every one of them: one line per difference.
std::string differences_from_files(const ScratchDir& dir, const std::string& archive) {
  const RunResult r = run_program("python3",
                                  {"-c",
                                   "import os, sys, zipfile\n"
                                   "z = zipfile.ZipFile(sys.argv[1])\n"
                                   "names = set(n for n in z.namelist() if not n.endswith('/'))\n"
                                   "want = set(os.path.relpath(os.path.join(d, f), 'files')\n"
                                   "           for d, _, fs in os.walk('files') for f in fs)\n"
                                   "for n in sorted(names ^ want): print('only one has', n)\n"
                                   "for n in sorted(names & want):\n"
                                   "    if z.read(n) != open('files/' + n, 'rb').read():\n"
                                   "        print('differs:', n)\n",
                                   archive},
                                  dir.path());
  return r.status == 0 ? r.out : "python3 failed: " + r.err;
}

// A key for apksigner, made by keytool in `dir`.
void make_signing_key(const ScratchDir& dir) {
  const RunResult r =
      run_program("keytool",
                  {"-genkeypair", "-keystore", "key.jks", "-storepass", "kivtest", "-keypass",
                   "kivtest", "-alias", "kiv", "-keyalg", "RSA", "-keysize", "2048", "-validity",
                   "365", "-dname", "CN=kiv test", "-noprompt"},
                  dir.path());
  ASSERT_EQ(r.status, 0) << r.out << r.err;
}

// Signs `in` into `out` with the key of make_signing_key: `schemes` "v1" (JAR signatures only)
// or "v1+v2".
RunResult sign(const ScratchDir& dir, const std::string& in, const std::string& out,
               const std::string& schemes) {
  return run_program(
      "apksigner",
      {"sign", "--ks", "key.jks", "--ks-pass", "pass:kivtest", "--min-sdk-version", "19",
       "--v1-signing-enabled", "true", "--v2-signing-enabled", schemes == "v1" ? "false" : "true",
       "--v3-signing-enabled", "false", "--out", out, in},
      dir.path());
}

RunResult verify(const ScratchDir& dir, const std::string& apk) {
  return run_program("apksigner", {"verify", "--min-sdk-version", "19", "-v", apk}, dir.path());
}

// The files of a package: manifest, code and resources that compress; a resource table and a
// native library that compress, or that do not.
Files package_files(bool compressible) {
  return {{"AndroidManifest.xml", text_of(3000, "<uses-permission/>")},
          {"classes.dex", text_of(40000, "class")},
          {"res/values/strings.xml", text_of(20000, "<string/>")},
          {"resources.arsc", compressible ? text_of(26953, "resource") : noise(26953, 1)},
          {compressible ? "lib/arm64-v8a/libfoo.so" : "lib/arm64-v8a/libbar.so",
           compressible ? text_of(30000, "symbol") : noise(3000, 2)}};
}

const std::vector<std::string> k_read_in_place = {"resources.arsc", "lib/arm64-v8a/libfoo.so",
                                                  "lib/arm64-v8a/libbar.so"};

// A package that zip and zipalign made, against 7-Zip's smaller re-pack: the resource table
// and the library stay stored and aligned (taken as A's copies, or kept although B's are
// smaller), everything else takes B's smaller copy; zipalign accepts the output, every file
// holds its bytes, and the output signed with v1 and v2 signatures verifies. In the three-name
// form, and in the two-name form under /or, which replaces A.
TEST(AndroidTools, APackageComesOutAlignedAndSignable) {
  std::string missing;
  if (!have_all({"zip", "7z", "zipalign", "apksigner", "keytool", "python3"}, &missing)) {
    GTEST_SKIP() << missing;
  }
  for (const bool compressible : {true, false}) {
    SCOPED_TRACE(compressible ? "a resource table and library that compress"
                              : "ones that do not, in the two-name form under /or");
    ScratchDir dir;
    build_archives(dir, package_files(compressible), k_read_in_place, "unaligned.apk", "a.apk");
    ASSERT_EQ(zipalign_check(dir, "a.apk").status, 0) << "zipalign made no aligned package";
    const RunResult r = compressible ? run_in(dir, {"a.apk", "b.zip", "out.apk"})
                                     : run_in(dir, {"/y", "/or", "a.apk", "b.zip"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string out = compressible ? "out.apk" : "a.apk";
    const ZipArchive zip = read_zip(dir.read(out));
    EXPECT_TRUE(zip.problems.empty()) << zip.problems.front();
    for (const LocalHeader& local : zip.locals) {
      const std::string& name = local.fields.name;
      if (name.back() == '/') continue;  // 7-Zip's directories, which /or adds
      const bool in_place =
          std::find(k_read_in_place.begin(), k_read_in_place.end(), name) != k_read_in_place.end();
      EXPECT_EQ(local.fields.method, in_place ? 0 : 8) << name;
      const std::size_t line = r.out.find("\n" + name + " ");
      ASSERT_NE(line, std::string::npos) << r.out;
      const std::string rest = r.out.substr(line + 1, r.out.find('\n', line + 1) - line - 1);
      if (!in_place) {
        EXPECT_NE(rest.find("better by"), std::string::npos) << rest;
      } else if (compressible) {
        EXPECT_NE(rest.find("(kept stored)"), std::string::npos) << rest;
      }
    }
    const RunResult check = zipalign_check(dir, out);
    EXPECT_EQ(check.status, 0) << check.out << check.err;
    EXPECT_EQ(differences_from_files(dir, out), "");

    make_signing_key(dir);
    const RunResult signed_run = sign(dir, out, "signed.apk", "v1+v2");
    ASSERT_EQ(signed_run.status, 0) << signed_run.out << signed_run.err;
    const RunResult verified = verify(dir, "signed.apk");
    EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
    EXPECT_NE(verified.out.find("Verified using v1 scheme (JAR signing): true"), std::string::npos)
        << verified.out;
    EXPECT_NE(verified.out.find("Verified using v2 scheme (APK Signature Scheme v2): true"),
              std::string::npos)
        << verified.out;
  }
}

// A package signed with JAR signatures alone before kiv: they sign each file's uncompressed
// bytes, which kiv never changes, so they still hold; and the package stays aligned.
TEST(AndroidTools, AV1SignatureMadeBeforeKivStillVerifies) {
  std::string missing;
  if (!have_all({"zip", "unzip", "7z", "zipalign", "apksigner", "keytool"}, &missing)) {
    GTEST_SKIP() << missing;
  }
  ScratchDir dir;
  build_archives(dir, package_files(true), k_read_in_place, "unaligned.apk", "aligned.apk");
  make_signing_key(dir);
  const RunResult signed_run = sign(dir, "aligned.apk", "a.apk", "v1");
  ASSERT_EQ(signed_run.status, 0) << signed_run.out << signed_run.err;
  const RunResult before = verify(dir, "a.apk");
  ASSERT_EQ(before.status, 0) << before.out << before.err;
  ASSERT_NE(before.out.find("Verified using v1 scheme (JAR signing): true"), std::string::npos);
  ASSERT_EQ(zipalign_check(dir, "a.apk").status, 0);
  // B: 7-Zip's re-pack of the signed package, signature files included.
  const RunResult repacked =
      shell(dir,
            "unzip -q a.apk -d signed && cd signed && 7z a -tzip -mx=9 -bd ../b7.zip . "
            ">/dev/null");
  ASSERT_EQ(repacked.status, 0) << repacked.err;

  const RunResult r = run_in(dir, {"a.apk", "b7.zip", "out.apk"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("better by"), std::string::npos) << "7-Zip supplied no copy";
  const RunResult after = verify(dir, "out.apk");
  EXPECT_EQ(after.status, 0) << after.out << after.err;
  EXPECT_NE(after.out.find("Verified using v1 scheme (JAR signing): true"), std::string::npos)
      << after.out;
  const RunResult check = zipalign_check(dir, "out.apk");
  EXPECT_EQ(check.status, 0) << check.out << check.err;
}

// An archive that is no package, with stored files, zipaligned: its output stays aligned. The
// same archive before zipalign has three stored files and no padding, so it is no aligned
// archive, and its output gets no alignment field.
TEST(AndroidTools, AZipalignedArchiveStaysAligned) {
  std::string missing;
  if (!have_all({"zip", "7z", "zipalign", "python3"}, &missing)) GTEST_SKIP() << missing;
  ScratchDir dir;
  const Files files = {{"notes.txt", text_of(9000, "note")},
                       {"doc/guide.txt", text_of(12000, "guide")},
                       {"data.bin", noise(5001, 3)},
                       {"images/photo.jpg", noise(7003, 4)},
                       {"plugins/libplugin.so", noise(3005, 5)}};
  build_archives(dir, files, {"data.bin", "images/photo.jpg", "plugins/libplugin.so"}, "u.zip",
                 "a.zip");
  ASSERT_EQ(zipalign_check(dir, "a.zip").status, 0) << "zipalign made no aligned archive";
  for (const char* a : {"a.zip", "u.zip"}) {
    SCOPED_TRACE(a);
    const std::string out = std::string("out-") + a;
    const RunResult r = run_in(dir, {a, "b.zip", out});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("better by"), std::string::npos) << "7-Zip supplied no copy";
    EXPECT_EQ(differences_from_files(dir, out), "");
    const ZipArchive zip = read_zip(dir.read(out));
    EXPECT_TRUE(zip.problems.empty()) << zip.problems.front();
    if (std::string(a) == "a.zip") {
      const RunResult check = zipalign_check(dir, out);
      EXPECT_EQ(check.status, 0) << check.out << check.err;
      EXPECT_EQ(names_with_alignment_field(zip, false).size(), 3u);
    } else {
      EXPECT_TRUE(names_with_alignment_field(zip, false).empty());
    }
  }
}

}  // namespace
}  // namespace kiv_test
