// Replays the cases the fuzzer kept (tests/fuzz_regressions/*.fuzz, layout in
// fuzz/fuzz_case.h) through the built binary and checks every invariant the fuzz driver checks:
// exit status 0 or 1, never a signal, and 1 exactly when an input must be refused or the
// overwrite question was declined; nothing left in /tmp or the run directory; after 1 no
// output and A untouched; after 0 the output the inputs make, entry by entry. Also shows that
// those checks catch damaged outputs and runs, and that the driver reads inputs as kiv must.

#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <string>
#include <vector>

#include "../fuzz/fuzz_case.h"
#include "support/kiv_process.h"
#include "support/two_way_archives.h"
#include "support/zip_builder.h"

namespace kiv_test {
namespace {

const std::string k_fixture_dir = std::string(KIV_SOURCE_DIR) + "/tests/fuzz_regressions";

std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return names;
  while (const dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> fixtures() {
  std::vector<std::string> found;
  for (const std::string& name : names_in(k_fixture_dir)) {
    if (name.size() > 5 && name.compare(name.size() - 5, 5, ".fuzz") == 0) found.push_back(name);
  }
  return found;
}

// Runs case `c` in a fresh directory and gathers what the run left, removing any of its
// temporary files from /tmp.
kiv_fuzz::Observation run_case(const kiv_fuzz::FuzzCase& c, std::string* err) {
  ScratchDir dir;
  dir.write("a.zip", c.a);
  dir.write("b.zip", c.b);
  const RunResult r = run_kiv(c.args, dir.path(), c.answer);
  *err = r.err;
  kiv_fuzz::Observation o;
  o.signalled = r.status >= 128;
  o.status = o.signalled ? r.status - 128 : r.status;
  o.a_exists = dir.exists("a.zip");
  o.b_exists = dir.exists("b.zip");
  o.out_exists = dir.exists("out.zip");
  if (o.a_exists) o.a_after = dir.read("a.zip");
  if (o.b_exists) o.b_after = dir.read("b.zip");
  if (o.out_exists) o.out_after = dir.read("out.zip");
  for (const std::string& name : names_in(dir.path())) {
    if (name != "a.zip" && name != "b.zip" && name != "out.zip") o.stray_files.push_back(name);
  }
  o.err_captured = true;
  o.err = r.err;
  o.tmp_leftovers = temporary_files_of(r.pid);
  for (const std::string& path : o.tmp_leftovers) std::remove(path.c_str());
  return o;
}

// The case of inputs `a` and `b` with switch byte `switches`, unscaled, and /t when `test`.
kiv_fuzz::FuzzCase case_of(const std::string& a, const std::string& b, unsigned switches = 0,
                           bool test = false) {
  std::string bytes(1, static_cast<char>(switches));
  bytes += static_cast<char>(test ? kiv_fuzz::k_test_bit : 0);
  put_u16(&bytes, static_cast<std::uint16_t>(a.size()));
  return kiv_fuzz::decode_case(bytes + a + b);
}

class FuzzRegression : public testing::TestWithParam<std::string> {};

TEST_P(FuzzRegression, RunKeepsTheInvariants) {
  const kiv_fuzz::FuzzCase c = kiv_fuzz::decode_case(read_file(k_fixture_dir + "/" + GetParam()));
  std::string err;
  const kiv_fuzz::Observation o = run_case(c, &err);
  EXPECT_EQ(kiv_fuzz::check_run(c, o), "") << "exit " << o.status << ", stderr:\n" << err;
}

// Each case once more with /t, whose bit it lacks: every copy written is decoded too.
TEST_P(FuzzRegression, RunKeepsTheInvariantsUnderT) {
  std::string bytes = read_file(k_fixture_dir + "/" + GetParam());
  if (bytes.size() < 2) bytes.resize(2);
  bytes[1] = static_cast<char>(bytes[1] | kiv_fuzz::k_test_bit);
  const kiv_fuzz::FuzzCase c = kiv_fuzz::decode_case(bytes);
  ASSERT_TRUE(c.test);
  std::string err;
  const kiv_fuzz::Observation o = run_case(c, &err);
  EXPECT_EQ(kiv_fuzz::check_run(c, o), "") << "exit " << o.status << ", stderr:\n" << err;
}

// The fixture's file name without ".fuzz", as a test name.
std::string test_name(const testing::TestParamInfo<std::string>& param) {
  std::string name = param.param.substr(0, param.param.size() - 5);
  for (char& ch : name) {
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  }
  return name;
}

INSTANTIATE_TEST_SUITE_P(Fixtures, FuzzRegression, testing::ValuesIn(fixtures()), test_name);

TEST(FuzzRegressionFixtures, ArePresent) { EXPECT_FALSE(fixtures().empty()) << k_fixture_dir; }

// An extended timestamp field (carried), and a field of another tool (not carried).
std::string timestamp_field(std::uint32_t seconds) {
  std::string field;
  put_u16(&field, 0x5455);
  put_u16(&field, 5);
  field += '\1';
  put_u32(&field, seconds);
  return field;
}
const std::string k_foreign_field("\x34\x12\0\0", 4);
// The jar marker, which is carried like the metadata fields.
const std::string k_jar_marker("\xfe\xca\0\0", 4);

// Where the `index`-th occurrence of `signature` begins in `zip`.
std::size_t nth(const std::string& zip, const char* signature, int index) {
  std::size_t at = zip.find(signature, 0, 4);
  for (int i = 0; i < index; ++i) at = zip.find(signature, at + 1, 4);
  return at;
}
const char k_local[] = "PK\3\4";
const char k_central[] = "PK\1\2";
const char k_end[] = "PK\5\6";

// `zip` (an archive without ZIP64 records) with `bytes` inserted at `at` and every offset its
// directory gives adjusted to match, as `zip -A` adjusts a stub put in front: the way to make
// prefixes, gaps and unlisted local headers that every reader takes.
std::string inserted(const std::string& zip, std::size_t at, const std::string& bytes) {
  std::string out = zip;
  const std::size_t end = kiv_fuzz::detail::find_end_record(zip);
  const std::size_t directory = get_u32(zip, end + 16);
  auto moved = [&](std::size_t field) {
    const std::uint32_t offset = get_u32(zip, field);
    if (offset < at) return;
    std::string b;
    put_u32(&b, static_cast<std::uint32_t>(offset + bytes.size()));
    out.replace(field, 4, b);
  };
  for (std::size_t h = directory, i = 0; i < get_u16(zip, end + 10); ++i) {
    moved(h + 42);
    h += 46 + get_u16(zip, h + 28) + get_u16(zip, h + 30) + get_u16(zip, h + 32);
  }
  moved(end + 16);
  return out.insert(at, bytes);
}

// `zip` (an archive without ZIP64 records or comment) with its last local entry moved to
// after its central directory, which names it there: an entry in the gap between the
// directory and the end record.
std::string last_entry_after_directory(const std::string& zip) {
  const std::size_t end = zip.size() - 22;
  const std::size_t directory = get_u32(zip, end + 16), size = end - directory;
  const std::size_t last = zip.rfind("PK\3\4", directory);
  std::string out = zip.substr(0, last) + zip.substr(directory, size) +
                    zip.substr(last, directory - last) + zip.substr(end);
  auto set = [&out](std::size_t at, std::size_t value) {
    std::string b;
    put_u32(&b, static_cast<std::uint32_t>(value));
    out.replace(at, 4, b);
  };
  for (std::size_t h = last; h < last + size;
       h += 46 + get_u16(out, h + 28) + get_u16(out, h + 30) + get_u16(out, h + 32)) {
    if (get_u32(out, h + 42) == last) set(h + 42, last + size);
  }
  set(out.size() - 22 + 16, last);
  return out;
}

// `zip` (without a comment) with ZIP64 end records before its end record, repeating its
// count, size and offset.
std::string with_zip64_end(const std::string& zip) {
  const std::size_t end = zip.size() - 22;
  auto put_u64 = [](std::string* out, std::uint32_t value) {
    put_u32(out, value);
    put_u32(out, 0);
  };
  std::string records;
  put_u32(&records, 0x06064b50);
  put_u64(&records, 44);
  put_u16(&records, 45);
  put_u16(&records, 45);
  put_u32(&records, 0);
  put_u32(&records, 0);
  put_u64(&records, get_u16(zip, end + 10));
  put_u64(&records, get_u16(zip, end + 10));
  put_u64(&records, get_u32(zip, end + 12));
  put_u64(&records, get_u32(zip, end + 16));
  put_u32(&records, 0x07064b50);
  put_u32(&records, 0);
  put_u64(&records, static_cast<std::uint32_t>(end));
  put_u32(&records, 1);
  return zip.substr(0, end) + records + zip.substr(end);
}

// The checks are the fuzzer's only oracle: each kind of damage must be caught, the carried
// metadata included.
TEST(FuzzInvariants, DamagedOutputIsCaught) {
  ZipEntry readme = deflated_entry("readme.txt", std::string(300, 'r'), 9);
  readme.extra = timestamp_field(1704110400) + k_foreign_field;
  readme.central_extra = timestamp_field(1704110400);
  readme.comment = "readme's comment";
  readme.version_made_by = 0x0314;  // Unix, 2.0
  readme.external_attributes = 0x81a40000;
  readme.internal_attributes = 1;
  ZipEntry notes = stored_entry("notes.txt", "alpha");
  notes.version_needed = 20;
  notes.version_made_by = 0x000a;  // MS-DOS, 1.0: raised to the 2.0 the copy needs
  const std::vector<ZipEntry> entries = {readme, notes};
  ZipLayout layout;
  layout.comment = "A's comment";
  const std::string a = build_zip(entries, layout);
  const std::string good = expected_output(entries, layout.comment);
  ASSERT_EQ(kiv_fuzz::check_output(good, a, "", kiv_fuzz::Mode::Default), "");

  // `good` with one bit changed at `at` (0x20 turns a lower-case letter upper-case).
  auto patched = [&good](std::size_t at, unsigned bit) {
    std::string s = good;
    s[at] = static_cast<char>(static_cast<unsigned char>(s[at]) ^ bit);
    return s;
  };
  // The output with `first` and `second` written in place of the entries.
  auto with = [&layout](ZipEntry first, ZipEntry second) {
    return expected_output({first, second}, layout.comment);
  };
  ZipEntry bare = readme;
  bare.extra.clear();
  ZipEntry no_central_fields = readme;
  no_central_fields.central_extra.clear();
  ZipEntry no_comment = readme;
  no_comment.comment.clear();
  ZipEntry dos = readme;
  dos.version_made_by = 20;
  dos.external_attributes = 0x20;
  dos.internal_attributes = 0;
  ZipEntry borrowed = notes;
  borrowed.comment = readme.comment;
  const std::size_t first_central = nth(good, k_central, 0),
                    second_central = nth(good, k_central, 1);
  const std::size_t end = nth(good, k_end, 0);
  struct Damage {
    const char* what;
    std::string bytes;
  };
  const std::vector<Damage> damages = {
      {"data byte changed", patched(nth(good, k_local, 1) - 3, 1)},
      {"name changed in both headers", patched(first_central + 46, 0x20).replace(30, 1, "R")},
      {"central offset of the second entry", patched(second_central + 42, 1)},
      {"central CRC", patched(first_central + 16, 1)},
      {"local extra field length", patched(28, 1)},
      {"flag bit 3 kept", patched(6, 8)},
      {"version made by not raised", patched(second_central + 4, 0x14 ^ 0x0a)},
      {"host of the file lost", patched(first_central + 5, 3)},
      {"external attributes", patched(first_central + 38 + 3, 0x80)},
      {"internal attributes", patched(first_central + 36, 1)},
      {"end record count", patched(end + 8, 1)},
      {"end record directory offset", patched(end + 16, 1)},
      {"trailing byte", good + '\0'},
      {"end record missing", good.substr(0, end)},
      {"A's archive comment changed", patched(good.size() - 1, 1)},
      {"A's archive comment dropped", expected_output(entries)},
      {"local metadata fields dropped", with(bare, notes)},
      {"a field of another tool carried",
       [&] {
         std::string s = good;
         s.insert(30 + readme.name.size() + timestamp_field(0).size(), k_foreign_field);
         s[28] = static_cast<char>(s[28] + 4);
         return s;
       }()},
      {"central metadata fields dropped", with(no_central_fields, notes)},
      {"entry comment dropped", with(no_comment, notes)},
      {"host and attributes of an MS-DOS file", with(dos, notes)},
      {"another entry's comment", with(readme, borrowed)},
      {"entries in another order", expected_output({notes, readme}, layout.comment)},
      {"second entry missing in default mode", expected_output({readme}, layout.comment)},
  };
  for (const Damage& d : damages) {
    EXPECT_NE(kiv_fuzz::check_output(d.bytes, a, "", kiv_fuzz::Mode::Default), "") << d.what;
  }

  // An A with a stub in front: the output begins with it, and its offsets count from the
  // start of the file.
  const std::string stub = "#!/bin/sh\nexit 0\n";
  const std::string stubbed = inserted(a, 0, stub), stubbed_good = inserted(good, 0, stub);
  ASSERT_EQ(kiv_fuzz::check_output(stubbed_good, stubbed, "", kiv_fuzz::Mode::Default), "");
  ASSERT_EQ(kiv_fuzz::check_output(stubbed_good, stub + a, "", kiv_fuzz::Mode::Default), "");
  std::string changed_stub = stubbed_good;
  changed_stub[3] = 'X';
  const std::vector<Damage> stub_damages = {
      {"prefix dropped", good},
      {"prefix byte changed", changed_stub},
      {"offsets counted from the end of the prefix", stub + good},
  };
  for (const Damage& d : stub_damages) {
    EXPECT_NE(kiv_fuzz::check_output(d.bytes, stubbed, "", kiv_fuzz::Mode::Default), "") << d.what;
  }
}

// Which copy each file must be carried by, and which files go out in each mode.
TEST(FuzzInvariants, WrongChoiceOfCopiesIsCaught) {
  const std::string mime_text = "application/epub+zip";
  const ZipEntry a_mime = stored_entry("mimetype", mime_text);
  ZipEntry b_mime = a_mime;  // matches A's, and is smaller (made-up deflated bytes)
  b_mime.method = 8;
  b_mime.data = "xy";
  b_mime.compressed_size = 2;
  const ZipEntry a_text = stored_entry("text.txt", std::string(400, 't'));
  ZipEntry b_text = deflated_entry("TEXT.TXT", std::string(400, 't'), 9);
  b_text.comment = "B's comment is not the file's";
  const ZipEntry b_only = stored_entry("only-b.txt", "b");
  const std::string a = build_zip({a_mime, a_text});
  const std::string b = build_zip({b_mime, b_text, b_only});
  // A's entries with mimetype elsewhere than first: its smaller copy is taken then.
  const std::string a_late = build_zip({a_text, a_mime});

  const ZipEntry mime = carried(a_mime, a_mime), text = carried(b_text, a_text);
  using kiv_fuzz::Mode;
  struct Case {
    const char* what;
    std::string a;
    Mode mode;
    std::vector<ZipEntry> output;
    bool sound;
  };
  const std::vector<Case> cases = {
      {"default: mimetype kept stored, B's smaller text", a, Mode::Default, {mime, text}, true},
      {"mimetype replaced by B's smaller copy",
       a,
       Mode::Default,
       {carried(b_mime, a_mime), text},
       false},
      {"A's larger copy of the text", a, Mode::Default, {mime, carried(a_text, a_text)}, false},
      {"the text with B's own comment", a, Mode::Default, {mime, carried(b_text, b_text)}, false},
      {"a mimetype that is not first is not kept",
       a_late,
       Mode::Default,
       {text, carried(b_mime, a_mime)},
       true},
      {"B's entry only in /or", a, Mode::Default, {mime, text, b_only}, false},
      {"/or adds B's entry that matches nothing", a, Mode::Or, {mime, text, b_only}, true},
      {"/or without B's entry", a, Mode::Or, {mime, text}, false},
      {"/and keeps the matched ones", a, Mode::And, {mime, text}, true},
      {"/and without the mimetype", a, Mode::And, {text}, false},
      {"/sub leaves out what B has", a, Mode::Sub, {}, true},
      {"/sub keeps a stored mimetype B has", a, Mode::Sub, {mime}, false},
  };
  for (const Case& c : cases) {
    const std::string why = kiv_fuzz::check_output(expected_output(c.output), c.a, b, c.mode);
    EXPECT_EQ(why.empty(), c.sound) << c.what << ": " << why;
  }
}

// The driver's reader must take an input exactly as kiv must: which inputs are refused and
// with which message (the first fault in the order of the checks), which entries the others
// hold, which prefix an output of theirs begins with. Each archive is also run through kiv,
// as A with an empty B and as B under /or, where check_run holds kiv to the same verdict,
// message and output.
TEST(FuzzInvariants, InputsAreReadAsKivMustReadThem) {
  const ZipEntry first = deflated_entry("first.txt", std::string(200, 'f'), 9);
  const ZipEntry second = stored_entry("second.txt", "second");
  const std::string plain = build_zip({first, second});
  ZipEntry wide = streamed(first);
  wide.descriptor_64 = true;
  ZipEntry wide_zip64 = wide;
  wide_zip64.zip64_local = true;
  ZipEntry zip64_local = first;
  zip64_local.zip64_local = true;
  ZipLayout reversed;
  reversed.reverse_directory = true;
  ZipLayout locals_only;
  locals_only.central_directory = false;
  locals_only.end_record = false;
  const std::size_t directory = get_u32(plain, plain.size() - 22 + 16);
  const std::size_t second_at = nth(plain, k_local, 1);
  // Where the i-th central header of `zip` begins (for these archives without look-alikes).
  auto central = [](const std::string& zip, int i) { return nth(zip, k_central, i); };

  // An archive of `entries` with `patch` applied to its bytes.
  auto changed = [](std::string zip, auto patch) {
    patch(&zip);
    return zip;
  };
  auto set_u16 = [](std::string* zip, std::size_t at, std::uint16_t v) {
    std::string b;
    put_u16(&b, v);
    zip->replace(at, 2, b);
  };
  auto set_u32 = [](std::string* zip, std::size_t at, std::uint32_t v) {
    std::string b;
    put_u32(&b, v);
    zip->replace(at, 4, b);
  };
  const std::string streamed_plain = build_zip({streamed(first), streamed(second)});
  const std::string fake_end = std::string(k_end, 4) + std::string(18, '\0');
  std::string apk_block;
  put_u32(&apk_block, 24);
  put_u32(&apk_block, 0);
  put_u32(&apk_block, 24);
  put_u32(&apk_block, 0);
  apk_block += "APK Sig Block 42";
  const std::string with_apk = changed(plain, [&](std::string* z) {
    z->insert(directory, apk_block);
    set_u32(z, z->size() - 22 + 16, static_cast<std::uint32_t>(directory + apk_block.size()));
  });
  // A stub of 1 KiB as a self-extractor has one, and a local entry no central header lists.
  std::string stub = "#!/bin/sh\nexit 0\n";
  stub.resize(1024, '#');
  const std::string unlisted = build_zip({stored_entry("gone.txt", "deleted")}, locals_only);
  // An entry whose data holds a whole local entry, which a second central header names.
  const std::string inner_local = build_zip({stored_entry("inner.sh", "echo inner")}, locals_only);
  const std::string nested = changed(
      build_zip({stored_entry("one.txt", inner_local), stored_entry("inner.sh", "echo inner")}),
      [&](std::string* z) { set_u32(z, central(*z, 1) + 42, 30 + 7); });
  ZipEntry marked = first;
  marked.extra = k_jar_marker;
  marked.central_extra = k_jar_marker + timestamp_field(1704110400);
  ZipEntry strong = second;
  strong.flags = 0x41;
  ZipEntry stored_sizes = second;
  stored_sizes.uncompressed_size = 7;

  const std::string disagree =
      "Corrupt ZIP file %s: its local headers and its central directory disagree\n";
  const std::string damaged = "Corrupt ZIP file %s: its central directory is damaged\n";
  auto entry_message = [](const char* what, std::size_t at, const char* why) {
    return std::string(what) + " in %s at offset " + std::to_string(at) + ": " + why + "\n";
  };
  const std::string truncated = "Truncated or corrupt ZIP file\n";
  struct Input {
    std::string what;
    std::string bytes;
    bool refused;
    std::size_t entries;
    std::string message;  // what kiv prints ("%s" for the path); "" for the walk's
  };
  // Unicode path fields whose CRC-32 matches no name: every reader passes over them.
  ZipEntry stale_fields = second;
  stale_fields.extra = unicode_path_field("lfh.txt", "other.txt");
  stale_fields.central_extra = unicode_path_field("cdh.txt", "other.txt");
  std::vector<Input> inputs = {
      {"plain archive", plain, false, 2, ""},
      {"Unicode path fields whose CRC-32 does not match, carried", build_zip({first, stale_fields}),
       false, 2, ""},
      {"empty file", "", false, 0, ""},
      {"fewer than four bytes: the end of the file before any header", "abc", false, 0, ""},
      {"four stray bytes", "abcd", true, 0, ""},
      {"signed data descriptors", streamed_plain, false, 2, ""},
      {"unsigned data descriptors",
       build_zip({streamed(first, Descriptor::Unsigned), streamed(second, Descriptor::Unsigned)}),
       false, 2, ""},
      {"8-byte descriptor after a ZIP64 local header", build_zip({wide_zip64, second}), false, 2,
       ""},
      {"8-byte descriptor without a ZIP64 field", build_zip({wide, second}), false, 2, ""},
      {"ZIP64 local header", build_zip({zip64_local, second}), false, 2, ""},
      {"central headers in reverse order", build_zip({first, streamed(second)}, reversed), false, 2,
       ""},
      {"local headers only", build_zip({first, second}, locals_only), false, 2, ""},
      {"descriptor without a central directory", build_zip({streamed(first)}, locals_only), true, 0,
       ""},
      {"archive comment holding a short end record signature",
       [&] {
         ZipLayout l;
         l.comment = std::string(k_end, 4) + "xx";
         return build_zip({first, second}, l);
       }(),
       false, 2, ""},
      {"end record within the comment of the one that reaches the end of the file",
       [&] {
         ZipLayout l;
         l.comment = fake_end + "and more";
         return build_zip({first, second}, l);
       }(),
       false, 2, ""},
      // The end record taken lists nothing: an empty archive, its local headers unlisted.
      {"archive comment ending in an end record, which is taken",
       [&] {
         ZipLayout l;
         l.comment = fake_end;
         return build_zip({first, second}, l);
       }(),
       false, 0, ""},
      {"local headers followed by an end record listing nothing",
       build_zip({first, second}, locals_only) + fake_end, false, 0, ""},
      // Bytes no entry covers, which every reader passes over.
      {"stub put in front without adjusting the offsets", stub + plain, false, 2, ""},
      {"stub put in front and the offsets adjusted", inserted(plain, 0, stub), false, 2, ""},
      {"empty archive after a stub", stub + fake_end, false, 0, ""},
      {"padding between the entries", inserted(plain, second_at, std::string(37, 'p')), false, 2,
       ""},
      {"zero bytes before the directory", inserted(plain, directory, std::string(100, '\0')), false,
       2, ""},
      {"an unlisted local entry between the entries", inserted(plain, second_at, unlisted), false,
       2, ""},
      {"an unlisted local entry at the start", inserted(plain, 0, unlisted), false, 2, ""},
      {"ZIP64 end records", with_zip64_end(plain), false, 2, ""},
      {"ZIP64 end records after a stub put in front", stub + with_zip64_end(plain), false, 2, ""},
      // What the locator names would run into the locator: no ZIP64 end record, and the end
      // record's own values hold, by which the directory ends before the end records begin.
      {"a ZIP64 end record named where it would run into its locator",
       changed(with_zip64_end(plain),
               [&](std::string* z) {
                 const std::size_t record = z->size() - 22 - 20 - 56;
                 z->replace(record + 16, 4, "PK\6\6");
                 set_u32(z, record + 56 + 8, static_cast<std::uint32_t>(record + 16));
                 z->insert(record + 56, 8, '\0');
               }),
       true, 0, damaged},
      {"jar marker in both headers", build_zip({marked, second}), false, 2, ""},
      // An entry after the directory, before the end record: the directory then ends before
      // the end records although a header stands where it begins.
      {"an entry between the directory and the end record", last_entry_after_directory(plain), true,
       0, damaged},
      // APK magic whose size field names no place in the file: still a signing block, from the
      // file's start.
      {"APK magic before the directory with a size larger than the bytes before it",
       changed(plain,
               [&](std::string* z) {
                 std::string bogus;
                 for (int i = 0; i < 4; ++i) put_u32(&bogus, 0x7FFFFFFF);
                 bogus += "APK Sig Block 42";
                 z->insert(directory, bogus);
                 set_u32(z, z->size() - 22 + 16,
                         static_cast<std::uint32_t>(directory + bogus.size()));
               }),
       true, 0,
       entry_message("Unsupported data", 0,
                     "an APK signing block (a re-packed APK loses its signature)")},
      // A damaged directory.
      {"end record counting one more",
       changed(plain, [&](std::string* z) { set_u16(z, z->size() - 22 + 10, 3); }), true, 0,
       damaged},
      {"second central header's signature damaged",
       changed(plain, [&](std::string* z) { (*z)[central(*z, 1) + 3] = 3; }), true, 0, damaged},
      {"last central header's extra length 0xFFFF",
       changed(plain, [&](std::string* z) { set_u16(z, central(*z, 1) + 30, 0xFFFF); }), true, 0,
       damaged},
      {"directory running into the end record",
       changed(plain, [&](std::string* z) { set_u32(z, z->size() - 22 + 12, 1000); }), true, 0,
       damaged},
      {"a local header offset outside the file",
       changed(plain,
               [&](std::string* z) {
                 set_u32(z, central(*z, 1) + 42, static_cast<std::uint32_t>(z->size()));
               }),
       true, 0, damaged},
      // Local headers and directory that disagree.
      {"end record placing the directory elsewhere: offsets read later land on no header",
       changed(plain, [&](std::string* z) { set_u32(z, z->size() - 22 + 16, 1); }), true, 0,
       disagree},
      {"two central headers naming offset 0",
       changed(plain, [&](std::string* z) { set_u32(z, central(*z, 1) + 42, 0); }), true, 0,
       disagree},
      {"a central header naming a local header inside another entry's data", nested, true, 0,
       disagree},
      {"a name that differs between the headers",
       changed(plain, [&](std::string* z) { (*z)[central(*z, 1) + 46] = 'S'; }), true, 1, disagree},
      {"a central header naming the directory",
       changed(plain,
               [&](std::string* z) {
                 set_u32(z, central(*z, 1) + 42, static_cast<std::uint32_t>(directory));
               }),
       true, 1, disagree},
      {"an entry's data running 10 bytes into the directory",
       changed(plain,
               [&](std::string* z) {
                 for (const std::size_t at :
                      {second_at + 18, second_at + 22, central(*z, 1) + 20, central(*z, 1) + 24}) {
                   set_u32(z, at, get_u32(*z, at) + 10);
                 }
               }),
       true, 1, disagree},
      // The local header it names agrees with it in everything: only where it stands is wrong.
      {"a central header naming a local header inside another central header's comment",
       changed(build_zip({first, stored_entry("inner.sh", "echo inner"),
                          [&] {
                            ZipEntry e = stored_entry("third.txt", "3");
                            e.comment = inner_local;
                            return e;
                          }()}),
               [&](std::string* z) {
                 set_u32(z, central(*z, 1) + 42,
                         static_cast<std::uint32_t>(central(*z, 2) + 46 + 9));
               }),
       true, 2, disagree},
      {"descriptor whose central header names another file",
       changed(streamed_plain,
               [&](std::string* z) { (*z)[get_u32(*z, z->size() - 22 + 16) + 46] = 'F'; }),
       true, 0, disagree},
      {"descriptor whose central header has another method",
       changed(streamed_plain,
               [&](std::string* z) { set_u16(z, get_u32(*z, z->size() - 22 + 16) + 10, 0); }),
       true, 0, disagree},
      {"local size reaching the end of the file",
       changed(plain,
               [&](std::string* z) {
                 set_u32(z, 18, static_cast<std::uint32_t>(z->size() - 30 - first.name.size()));
               }),
       true, 0, disagree},
      // The entries' own faults.
      {"descriptor disagreeing with the central header",
       changed(streamed_plain, [&](std::string* z) { (*z)[z->find("PK\7\x08") + 4] ^= 1; }), true,
       0,
       entry_message("Corrupt entry", 0,
                     "its data descriptor disagrees with the central directory")},
      {"descriptor after data past the end of the file",
       changed(streamed_plain,
               [&](std::string* z) { set_u32(z, get_u32(*z, z->size() - 22 + 16) + 20, 100000); }),
       true, 0,
       entry_message("Corrupt entry", 0,
                     "its data descriptor disagrees with the central directory")},
      {"local sizes of a stored entry differing from the central ones",
       changed(plain, [&](std::string* z) { set_u32(z, second_at + 22, 7); }), true, 1, disagree},
      {"stored entry whose sizes differ in both headers", build_zip({first, stored_sizes}), true, 1,
       entry_message("Corrupt entry", second_at, "stored data whose two sizes differ")},
      {"strong encryption in the local header alone",
       changed(plain, [&](std::string* z) { (*z)[6] = 0x41; }), true, 0, disagree},
      {"strong encryption", build_zip({strong}), true, 0,
       entry_message("Unsupported entry", 0, "strong encryption (flag bit 6) is not supported")},
      {"AES in the local header alone", changed(plain, [&](std::string* z) { (*z)[8] = 99; }), true,
       0, disagree},
      {"empty name in both headers", build_zip({first, stored_entry("", "x")}), true, 1, truncated},
      {"APK signing block before the directory", with_apk, true, 0,
       entry_message("Unsupported data", directory,
                     "an APK signing block (a re-packed APK loses its signature)")},
      // Several faults: the first in the order of the checks decides.
      {"damaged directory and two headers naming one offset",
       changed(plain,
               [&](std::string* z) {
                 set_u32(z, central(*z, 1) + 42, 0);
                 set_u16(z, z->size() - 22 + 10, 3);
               }),
       true, 0, damaged},
      {"two headers naming one offset and an APK signing block",
       changed(with_apk, [&](std::string* z) { set_u32(z, central(*z, 1) + 42, 0); }), true, 0,
       disagree},
      {"an APK signing block and an entry's strong encryption",
       changed(with_apk,
               [&](std::string* z) {
                 (*z)[6] = 0x41;
                 (*z)[central(*z, 0) + 8] = 0x41;
               }),
       true, 0,
       entry_message("Unsupported data", directory,
                     "an APK signing block (a re-packed APK loses its signature)")},
      {"faults of two entries: the first in the file decides, not the first listed",
       build_zip({stored_sizes, strong}, reversed), true, 0,
       entry_message("Corrupt entry", 0, "stored data whose two sizes differ")},
      {"strong encryption after a stub not adjusted for: the offset where the header is",
       stub + build_zip({strong}), true, 0,
       entry_message("Unsupported entry", stub.size(),
                     "strong encryption (flag bit 6) is not supported")},
  };
  // The archives that readers read two ways, and their neighbours that they read one way.
  const std::vector<TwoWayArchive> two_ways = two_way_archives();
  for (const TwoWayArchive& t : two_ways) {
    inputs.push_back({t.label, t.bytes, true, 0, t.message});
    inputs.push_back({"the neighbour of " + t.label, t.neighbour, false, t.listed.size(), ""});
  }
  for (const Input& in : inputs) {
    const kiv_fuzz::detail::InputArchive read = kiv_fuzz::detail::read_archive(in.bytes);
    EXPECT_EQ(!read.refusal.empty(), in.refused) << in.what << ": " << read.refusal;
    EXPECT_EQ(read.entries.size(), in.entries) << in.what;
    EXPECT_EQ(read.message, in.message) << in.what;
    const std::vector<kiv_fuzz::FuzzCase> runs = {
        case_of(in.bytes, ""), case_of(plain, in.bytes, static_cast<unsigned>(kiv_fuzz::Mode::Or))};
    for (const kiv_fuzz::FuzzCase& c : runs) {
      std::string err;
      const kiv_fuzz::Observation o = run_case(c, &err);
      EXPECT_EQ(kiv_fuzz::check_run(c, o), "") << in.what << (c.a == in.bytes ? " as A" : " as B")
                                               << ": exit " << o.status << ", " << err;
    }
  }

  // The bytes an output of A begins with, and how much later the offsets are read.
  struct Prefix {
    const char* what;
    std::string bytes;
    std::string prefix;
    std::uint64_t shift;
  };
  const std::vector<Prefix> prefixes = {
      {"plain archive", plain, "", 0},
      {"stub not adjusted for", stub + plain, stub, stub.size()},
      {"stub adjusted for", inserted(plain, 0, stub), stub, 0},
      {"empty archive after a stub", stub + fake_end, stub, stub.size()},
      {"ZIP64 end records after a stub", stub + with_zip64_end(plain), stub, stub.size()},
      {"an unlisted local entry at the start: not carried", inserted(plain, 0, unlisted), "", 0},
      {"local headers before an end record listing nothing",
       build_zip({first, second}, locals_only) + fake_end, "", directory},
      {"no end record: nothing before offset 0", build_zip({first, second}, locals_only), "", 0},
  };
  for (const Prefix& p : prefixes) {
    const kiv_fuzz::detail::InputArchive read = kiv_fuzz::detail::read_archive(p.bytes);
    EXPECT_EQ(read.refusal, "") << p.what;
    EXPECT_EQ(read.prefix, p.prefix) << p.what;
    EXPECT_EQ(read.shift, p.shift) << p.what;
  }

  // The real CRC-32 and sizes, from the central header or the ZIP64 field; the jar marker
  // among the carried fields, in both headers.
  for (const std::string& zip :
       {streamed_plain, build_zip({wide_zip64}), build_zip({zip64_local})}) {
    const kiv_fuzz::detail::InputArchive read = kiv_fuzz::detail::read_archive(zip);
    ASSERT_FALSE(read.entries.empty());
    EXPECT_EQ(read.entries[0].crc, first.crc);
    EXPECT_EQ(read.entries[0].csize, first.data.size());
    EXPECT_EQ(read.entries[0].usize, 200u);
    EXPECT_EQ(read.entries[0].data, first.data);
  }
  const kiv_fuzz::detail::InputArchive jar = kiv_fuzz::detail::read_archive(build_zip({marked}));
  ASSERT_EQ(jar.entries.size(), 1u);
  EXPECT_EQ(jar.entries[0].metadata.local_fields, k_jar_marker);
  EXPECT_EQ(jar.entries[0].metadata.central_fields, marked.central_extra);
}

TEST(FuzzInvariants, BrokenRunIsCaught) {
  // Three-name form, default mode; A is not an archive, so kiv must refuse it.
  const kiv_fuzz::FuzzCase c = case_of("abcd", "");
  kiv_fuzz::Observation refused;
  refused.status = 1;
  refused.a_exists = refused.b_exists = true;
  refused.a_after = c.a;
  ASSERT_EQ(kiv_fuzz::check_run(c, refused), "");

  struct Break {
    const char* what;
    kiv_fuzz::Observation o;
  };
  std::vector<Break> breaks(7, {"", refused});
  breaks[0].what = "signal";
  breaks[0].o.signalled = true;
  breaks[0].o.status = 11;
  breaks[1].what = "exit status 2";
  breaks[1].o.status = 2;
  breaks[2].what = "output left after exit 1";
  breaks[2].o.out_exists = true;
  breaks[3].what = "A changed after exit 1";
  breaks[3].o.a_after = "ab";
  breaks[4].what = "temporary file left";
  breaks[4].o.tmp_leftovers = {"/tmp/kiv_1_abcdef"};
  breaks[5].what = "exit 0 with a damaged output";
  breaks[5].o.status = 0;
  breaks[5].o.out_exists = true;
  breaks[5].o.out_after = "PK\5\6";
  breaks[6].what = "exit 0 on an input that must be refused";
  breaks[6].o.status = 0;
  breaks[6].o.out_exists = true;
  breaks[6].o.out_after = expected_output({});
  for (const Break& b : breaks) EXPECT_NE(kiv_fuzz::check_run(c, b.o), "") << b.what;
}

TEST(FuzzInvariants, WrongOutcomeOfSoundInputsIsCaught) {
  const ZipEntry stored = stored_entry("text.txt", std::string(500, 's'));
  const ZipEntry deflated = deflated_entry("text.txt", std::string(500, 's'), 9);
  const std::string a = build_zip({stored}), b = build_zip({deflated});
  const std::string result = expected_output({carried(deflated, stored)});
  ASSERT_LT(result.size(), a.size());
  using kiv_fuzz::k_answer_no_bit;
  using kiv_fuzz::k_assume_yes_bit;
  using kiv_fuzz::k_two_names_bit;

  // What a run that did its work or refused leaves.
  auto finished = [&](const kiv_fuzz::FuzzCase& c, const std::string& a_after,
                      const std::string& out) {
    kiv_fuzz::Observation o;
    o.status = 0;
    o.a_exists = o.b_exists = true;
    o.a_after = a_after;
    o.b_after = c.b;
    o.out_exists = !out.empty();
    o.out_after = out;
    return o;
  };
  auto refused = [&](const kiv_fuzz::FuzzCase& c) {
    kiv_fuzz::Observation o = finished(c, c.a, "");
    o.status = 1;
    return o;
  };
  const kiv_fuzz::FuzzCase three = case_of(a, b);
  const kiv_fuzz::FuzzCase two = case_of(a, b, k_two_names_bit | k_assume_yes_bit);
  const kiv_fuzz::FuzzCase declined = case_of(a, b, k_two_names_bit | k_answer_no_bit);
  // B holds the same file stored: the result is not smaller than A.
  const kiv_fuzz::FuzzCase not_smaller = case_of(a, a, k_two_names_bit | k_assume_yes_bit);
  struct Run {
    const char* what;
    const kiv_fuzz::FuzzCase& c;
    kiv_fuzz::Observation o;
    bool sound;
  };
  const std::vector<Run> runs = {
      {"three names, result written", three, finished(three, a, result), true},
      {"three names, exit 1 on sound inputs", three, refused(three), false},
      {"two names, A replaced by the smaller result", two, finished(two, result, ""), true},
      {"two names, A kept although the result is smaller", two, finished(two, a, ""), false},
      {"two names, exit 1 on sound inputs", two, refused(two), false},
      {"answer no, exit 1", declined, refused(declined), true},
      {"answer no, A replaced all the same", declined, finished(declined, result, ""), false},
      {"result not smaller, A kept", not_smaller, finished(not_smaller, a, ""), true},
      {"result not smaller, A replaced", not_smaller, finished(not_smaller, result, ""), false},
  };
  for (const Run& r : runs) {
    const std::string why = kiv_fuzz::check_run(r.c, r.o);
    EXPECT_EQ(why.empty(), r.sound) << r.what << ": " << why;
  }
}

// Under /t the checks decode the copies: a damaged smaller copy of B must give way to A's,
// and a file with no sound copy must fail the run.
TEST(FuzzInvariants, WrongCopyOrOutcomeUnderTIsCaught) {
  const std::string content(600, 't');
  const ZipEntry stored = stored_entry("t.txt", content);
  const ZipEntry deflated = deflated_entry("t.txt", content, 9);
  ZipEntry damaged = deflated;
  damaged.data[0] = static_cast<char>(damaged.data[0] | 0x06);  // block type 3
  ZipEntry damaged_stored = stored;
  damaged_stored.data[10] = 'x';
  const std::string a = build_zip({stored}), b_good = build_zip({deflated});
  const std::string b_bad = build_zip({damaged});
  const std::string with_a = expected_output({stored});
  const std::string with_b = expected_output({carried(deflated, stored)});
  const std::string with_bad_b = expected_output({carried(damaged, stored)});
  auto ran = [](const kiv_fuzz::FuzzCase& c, int status, const std::string& out) {
    kiv_fuzz::Observation o;
    o.status = status;
    o.a_exists = o.b_exists = true;
    o.a_after = c.a;
    o.b_after = c.b;
    o.out_exists = !out.empty();
    o.out_after = out;
    return o;
  };
  const kiv_fuzz::FuzzCase sound = case_of(a, b_good, 0, true);
  const kiv_fuzz::FuzzCase bad_b = case_of(a, b_bad, 0, true);
  const kiv_fuzz::FuzzCase untested_bad_b = case_of(a, b_bad, 0, false);
  const kiv_fuzz::FuzzCase both_bad = case_of(build_zip({damaged_stored}), b_bad, 0, true);
  struct Run {
    const char* what;
    kiv_fuzz::FuzzCase c;
    kiv_fuzz::Observation o;
    bool sound;
  };
  const std::vector<Run> runs = {
      {"sound copies: B's written", sound, ran(sound, 0, with_b), true},
      {"sound copies: A's written", sound, ran(sound, 0, with_a), false},
      {"B's copy damaged: A's written", bad_b, ran(bad_b, 0, with_a), true},
      {"B's copy damaged and written", bad_b, ran(bad_b, 0, with_bad_b), false},
      {"B's copy damaged: exit 1", bad_b, ran(bad_b, 1, ""), false},
      {"without /t the damaged copy is written", untested_bad_b, ran(untested_bad_b, 0, with_bad_b),
       true},
      {"both damaged: exit 1", both_bad, ran(both_bad, 1, ""), true},
      {"both damaged: exit 0", both_bad, ran(both_bad, 0, expected_output({damaged_stored})),
       false},
  };
  for (const Run& r : runs) {
    const std::string why = kiv_fuzz::check_run(r.c, r.o);
    EXPECT_EQ(why.empty(), r.sound) << r.what << ": " << why;
  }
}

}  // namespace
}  // namespace kiv_test
