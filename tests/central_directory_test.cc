// What the inputs' central directories settle, end to end through the built binary: the sizes
// of entries whose local headers leave them to a data descriptor, ZIP64 local sizes, and the
// refusal of archives whose local headers and central directory tell different stories, or
// whose entries cannot be carried.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "support/kiv_process.h"
#include "support/readers.h"
#include "support/zip_builder.h"

namespace kiv_test {
namespace {

std::string local_entries_only(const std::vector<ZipEntry>& entries) {
  ZipLayout layout;
  layout.central_directory = false;
  layout.end_record = false;
  return build_zip(entries, layout);
}

// Offset of the end record of an archive built here (no comment).
std::size_t end_record_of(const std::string& zip) { return zip.size() - 22; }

// Offset of central header `index` of an archive built here.
std::size_t central_header_of(const std::string& zip, int index) {
  std::size_t at = get_u32(zip, end_record_of(zip) + 16);
  for (int i = 0; i < index; ++i) {
    at += 46 + get_u16(zip, at + 28) + get_u16(zip, at + 30) + get_u16(zip, at + 32);
  }
  return at;
}

const ZipEntry& first() {
  static const ZipEntry e = stored_entry("mimetype", "application/epub+zip");
  return e;
}
const ZipEntry& second() {
  static const ZipEntry e = deflated_entry("text/second.txt", text_of(5000, "second"), 9);
  return e;
}
const ZipEntry& third() {
  static const ZipEntry e = deflated_entry("third.xml", text_of(70000, "<third/>"), 6);
  return e;
}

// A ZIP64 field with zero sizes, as a writer that streams leaves it in a local header when
// it writes 8-byte sizes in the descriptor.
std::string zeroed_zip64_field() {
  std::string field;
  put_u16(&field, 0x0001);
  put_u16(&field, 16);
  field += std::string(16, '\0');
  return field;
}

ZipEntry streamed_64(ZipEntry e) {
  e = streamed(e);
  e.extra = zeroed_zip64_field();
  e.descriptor_64 = true;
  return e;
}

struct AcceptedCase {
  std::string label;
  std::string a, b;               // the inputs' bytes
  std::vector<std::string> args;  // after /q; names a.zip, b.zip, out.zip
  std::vector<ZipEntry> written;  // what the output holds, in order
};

// Runs case `c` in `dir` and checks that it writes out.zip exactly as predicted.
void expect_accepted(const ScratchDir& dir, const AcceptedCase& c) {
  dir.write("a.zip", c.a);
  dir.write("b.zip", c.b);
  std::vector<std::string> args = {"/q"};
  args.insert(args.end(), c.args.begin(), c.args.end());
  const RunResult r = run_in(dir, args);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  ASSERT_TRUE(dir.exists("out.zip"));
  EXPECT_EQ(dir.read("out.zip"), expected_output(c.written));
}

TEST(CentralDirectory, EntriesWhoseSizesTheCentralDirectoryGivesAreCarried) {
  const ZipEntry mixed_second = streamed(second());
  const ZipEntry mixed_third = streamed(third());
  ZipLayout reversed;
  reversed.reverse_directory = true;
  // A stored archive inside a streamed entry: reading on from its local header would take
  // the inner archive's entries for the outer one's.
  const ZipEntry nested =
      streamed(stored_entry("inner.zip", build_zip({first(), second(), third()})));
  ZipEntry zip64_small = first();
  zip64_small.zip64_local = true;
  zip64_small.version_needed = 45;
  ZipEntry zip64_streamed = streamed(second());
  zip64_streamed.zip64_local = true;
  zip64_streamed.descriptor_64 = true;
  zip64_streamed.version_needed = 45;
  // The same file in B, deflated harder, and written by a streaming writer: found the same
  // file by its real CRC and sizes, and taken for being smaller.
  const ZipEntry light = deflated_entry("light.txt", text_of(20000, "light"), 1);
  const ZipEntry heavy = streamed(deflated_entry("LIGHT.TXT", light.content, 9));
  ASSERT_LT(heavy.data.size(), light.data.size());
  const std::string empty = build_zip({});

  const std::vector<AcceptedCase> cases = {
      {"a stored first entry without a descriptor, the rest with signed ones",
       build_zip({first(), mixed_second, mixed_third}),
       empty,
       {"a.zip", "b.zip", "out.zip"},
       {first(), mixed_second, mixed_third}},
      {"descriptors without their signature",
       build_zip(
           {streamed(first(), Descriptor::Unsigned), streamed(second(), Descriptor::Unsigned)}),
       empty,
       {"a.zip", "b.zip", "out.zip"},
       {first(), second()}},
      {"8-byte descriptors after a ZIP64 field in the local header",
       build_zip({streamed_64(first()), streamed_64(third())}),
       empty,
       {"a.zip", "b.zip", "out.zip"},
       {first(), third()}},
      {"a central directory in the reverse order of the entries",
       build_zip({streamed(first()), second(), streamed(third())}, reversed),
       empty,
       {"a.zip", "b.zip", "out.zip"},
       {first(), second(), third()}},
      {"a streamed stored archive is one entry",
       build_zip({nested, third()}),
       empty,
       {"a.zip", "b.zip", "out.zip"},
       {nested, third()}},
      {"ZIP64 local headers on small entries",
       build_zip({zip64_small, zip64_streamed}),
       empty,
       {"a.zip", "b.zip", "out.zip"},
       {zip64_small, zip64_streamed}},
      {"B's streamed copy matches A's and is smaller",
       build_zip({first(), light}),
       build_zip({heavy, streamed(first())}),
       {"a.zip", "b.zip", "out.zip"},
       {first(), heavy}},
      {"B's streamed entries under /or",
       build_zip({light}),
       build_zip({streamed(second()), streamed(third())}),
       {"/or", "a.zip", "b.zip", "out.zip"},
       {light, second(), third()}},
  };
  for (const AcceptedCase& c : cases) {
    SCOPED_TRACE(c.label);
    ScratchDir dir;
    expect_accepted(dir, c);
    if (!dir.exists("out.zip")) continue;
    expect_readers_accept(dir, "out.zip", names_of(c.written));
  }
}

struct RefusedCase {
  std::string label;
  std::string bytes;  // of the refused input
  std::string why;    // the message, with INPUT for the input's name
};

TEST(CentralDirectory, ArchivesThatCannotBeCarriedAreRefusedAsEitherInput) {
  const std::string unsupported_descriptor =
      "Unsupported entry in INPUT at offset %: its sizes follow the data in a data descriptor "
      "and the central directory does not give them\n";
  const std::string disagree =
      "Corrupt ZIP file INPUT: its local headers and its central directory disagree\n";
  const std::size_t at_second = 30 + first().name.size() + first().data.size();

  const std::string sound = build_zip({first(), streamed(second())});
  std::string bad_descriptor = sound;
  bad_descriptor[at_second + 30 + second().name.size() + second().data.size() + 4] ^= 0x01;
  // The descriptor's uncompressed size alone one more than the central header's.
  std::string bad_uncompressed = sound;
  {
    const std::size_t uncompressed =
        at_second + 30 + second().name.size() + second().data.size() + 12;
    patch_u32(&bad_uncompressed, uncompressed, get_u32(sound, uncompressed) + 1);
  }
  std::string elsewhere = sound;  // the central header names another offset
  patch_u32(&elsewhere, central_header_of(elsewhere, 1) + 42, 1);
  std::string other_name = sound;
  other_name[central_header_of(other_name, 1) + 46] ^= 0x20;
  std::string other_method = sound;
  patch_u16(&other_method, central_header_of(other_method, 1) + 10, 0);

  std::string more_counted = build_zip({first(), second()});
  patch_u16(&more_counted, end_record_of(more_counted) + 8, 3);
  patch_u16(&more_counted, end_record_of(more_counted) + 10, 3);
  // The last entry's local header claims data up to the end of the file, over the directory.
  std::string swallowed = build_zip({first(), second()});
  patch_u32(&swallowed, at_second + 18,
            static_cast<std::uint32_t>(swallowed.size() - (at_second + 30 + second().name.size())));

  ZipEntry strong = second();
  strong.flags |= 0x0041;
  ZipEntry uneven = first();
  uneven.uncompressed_size += 1;

  // An APK keeps its signing block between the entries and the central directory.
  std::string pairs;
  put_u32(&pairs, 12);
  put_u32(&pairs, 0);
  put_u32(&pairs, 0x7109871a);
  pairs += std::string(8, 's');
  std::string block;
  const std::uint32_t block_size = static_cast<std::uint32_t>(pairs.size() + 8 + 16);
  put_u32(&block, block_size);
  put_u32(&block, 0);
  block += pairs;
  put_u32(&block, block_size);
  put_u32(&block, 0);
  block += "APK Sig Block 42";
  std::string apk = build_zip({first(), second()});
  const std::size_t entries_end = get_u32(apk, end_record_of(apk) + 16);
  patch_u32(&apk, end_record_of(apk) + 16, static_cast<std::uint32_t>(entries_end + block.size()));
  apk.insert(entries_end, block);

  const std::string second_at = std::to_string(at_second);
  auto at = [](std::string text, const std::string& offset) {
    return text.replace(text.find('%'), 1, offset);
  };
  const std::vector<RefusedCase> cases = {
      {"a descriptor that disagrees with the central header", bad_descriptor,
       "Corrupt entry in INPUT at offset " + second_at +
           ": its data descriptor disagrees with the central directory\n"},
      {"a descriptor whose uncompressed size alone disagrees", bad_uncompressed,
       "Corrupt entry in INPUT at offset " + second_at +
           ": its data descriptor disagrees with the central directory\n"},
      {"a streamed entry whose central header names another offset", elsewhere, disagree},
      {"a streamed entry whose central header names another file", other_name, disagree},
      {"a streamed entry whose central header gives another method", other_method, disagree},
      {"a streamed entry and no central directory",
       local_entries_only({first(), streamed(second())}), at(unsupported_descriptor, second_at)},
      {"an end record that counts more entries than the directory holds", more_counted,
       "Corrupt ZIP file INPUT: its central directory is damaged\n"},
      {"a last entry whose data runs over the central directory", swallowed, disagree},
      {"strong encryption", build_zip({first(), strong}),
       "Unsupported entry in INPUT at offset " + second_at +
           ": strong encryption (flag bit 6) is not supported\n"},
      {"stored data whose sizes differ", build_zip({uneven, second()}),
       "Corrupt entry in INPUT at offset 0: stored data whose two sizes differ\n"},
      {"an APK signing block", apk,
       "Unsupported data in INPUT at offset " + std::to_string(entries_end) +
           ": an APK signing block (a re-packed APK loses its signature)\n"},
  };
  const std::string partner = build_zip({first(), third()});
  for (const RefusedCase& c : cases) {
    for (bool refused_is_a : {true, false}) {
      for (bool two_names : {false, true}) {
        SCOPED_TRACE(c.label + (refused_is_a ? ", as A" : ", as B") +
                     (two_names ? ", replacing A" : ""));
        ScratchDir dir;
        dir.write("a.zip", refused_is_a ? c.bytes : partner);
        dir.write("b.zip", refused_is_a ? partner : c.bytes);
        std::vector<std::string> args = {"/y", "a.zip", "b.zip"};
        if (!two_names) args.push_back("out.zip");
        RunResult r = run_in(dir, args);
        std::string want = c.why;
        want.replace(want.find("INPUT"), 5, refused_is_a ? "a.zip" : "b.zip");
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, want);
        EXPECT_FALSE(dir.exists("out.zip"));
        EXPECT_TRUE(dir.read("a.zip") == (refused_is_a ? c.bytes : partner));
      }
    }
  }
}

TEST(CentralDirectory, EncryptedStoredDataMayBeLargerThanTheFile) {
  // Traditional encryption puts a 12-byte header before the stored bytes.
  ZipEntry encrypted = raw_entry("secret.txt", 32, 20, 0x01020304);
  encrypted.method = 0;
  encrypted.flags = 0x0001;
  ScratchDir dir;
  dir.write("a.zip", build_zip({encrypted, first()}));
  dir.write("b.zip", build_zip({}));
  RunResult r = run_in(dir, {"/q", "a.zip", "b.zip", "out.zip"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(dir.read("out.zip"), expected_output({encrypted, first()}));
}

// An entry encrypted the traditional way under flag bit 3 checks its password against its
// time rather than its CRC, so it keeps the bit, and a descriptor after its data for readers
// that stream: in a window of small entries, as a large entry copied on its own, as B's
// smaller copy, as an entry B alone has, and under /t, which cannot test it.
TEST(CentralDirectory, EncryptedEntriesUnderBit3KeepItWithADescriptor) {
  const auto encrypted = [](const std::string& name, std::uint32_t size, bool seekable) {
    ZipEntry e = raw_entry(name, size, size + 100, 0x0A0B0C0D);
    e.method = 8;
    e.flags = 0x0001;
    e = streamed(e);
    e.local_sizes = seekable;
    return e;
  };
  const ZipEntry small = encrypted("small.txt", 300, true);
  const ZipEntry piped = encrypted("piped.txt", 200, false);
  const ZipEntry unsigned_descriptor =
      streamed(encrypted("bare.txt", 90, false), Descriptor::Unsigned);
  const ZipEntry large = encrypted("large.bin", 600 << 10, true);
  ZipEntry smaller_in_b = encrypted("SMALL.TXT", 250, false);
  smaller_in_b.uncompressed_size = small.uncompressed_size;
  const ZipEntry b_only = encrypted("b-only.txt", 40, true);
  const std::string empty = build_zip({});
  const std::vector<AcceptedCase> cases = {
      {"small entries, a large one between them",
       build_zip({first(), small, large, piped, unsigned_descriptor}),
       empty,
       {"a.zip", "b.zip", "out.zip"},
       {first(), small, large, piped, unsigned_descriptor}},
      {"under /t",
       build_zip({small, large, piped}),
       empty,
       {"/t", "a.zip", "b.zip", "out.zip"},
       {small, large, piped}},
      {"B's smaller copy, and B's own entry under /or",
       build_zip({small, first()}),
       build_zip({b_only, smaller_in_b}),
       {"/or", "a.zip", "b.zip", "out.zip"},
       {smaller_in_b, first(), b_only}},
  };
  for (const AcceptedCase& c : cases) {
    SCOPED_TRACE(c.label);
    ScratchDir dir;
    expect_accepted(dir, c);
    if (!dir.exists("out.zip")) continue;
    // The output reads back as an input, to the same archive.
    const RunResult r = run_in(dir, {"/q", "out.zip", "b.zip", "again.zip"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(dir.read("again.zip"), dir.read("out.zip"));
  }
}

// The same with Info-ZIP's zip as the producer, to a file and to a pipe: every reader that
// decrypts takes each entry of the output back to the original bytes with the password.
TEST(CentralDirectory, EncryptedEntriesStayReadableWithTheirPassword) {
  if (!have_program("zip") || !have_program("unzip")) {
    GTEST_SKIP() << "zip and unzip are needed (scripts/install-deps.sh installs them)";
  }
  ScratchDir dir;
  std::string noise;  // a large entry, copied on its own
  std::uint32_t state = 12345;
  for (int i = 0; i < (700 << 10); ++i) {
    state = state * 1103515245 + 12345;
    noise.push_back(static_cast<char>(state >> 24));
  }
  const std::vector<std::pair<std::string, std::string>> files = {
      {"small.txt", text_of(5000, "small")}, {"noise.bin", noise}, {"empty.txt", ""}};
  const std::vector<std::string> names = {"small.txt", "noise.bin", "empty.txt"};
  for (const auto& [name, bytes] : files) dir.write(name, bytes);
  const std::string list = " small.txt noise.bin empty.txt";
  for (const std::string& command : {"zip -q -1 -P pw a.zip" + list, "zip -q -9 -P pw b.zip" + list,
                                     "zip -q -P pw -" + list + " | cat > c.zip"}) {
    const RunResult made = run_program("sh", {"-c", command}, dir.path());
    ASSERT_EQ(made.status, 0) << command << ": " << made.err;
  }
  const std::vector<std::vector<std::string>> runs = {
      {"a.zip", "b.zip", "out.zip"},
      {"/t", "a.zip", "c.zip", "out.zip"},
      {"/or", "c.zip", "b.zip", "out.zip"},
  };
  for (const std::vector<std::string>& run : runs) {
    SCOPED_TRACE(run[0] + " " + run[1] + " " + run[2]);
    std::vector<std::string> args = {"/q", "/y"};
    args.insert(args.end(), run.begin(), run.end());
    const RunResult r = run_in(dir, args);
    ASSERT_EQ(r.status, 0) << r.err;
    const RunResult tested = run_program("unzip", {"-P", "pw", "-t", "out.zip"}, dir.path());
    EXPECT_EQ(tested.status, 0) << tested.out << tested.err;
    for (const auto& [name, bytes] : files) {
      const RunResult x = run_program("unzip", {"-P", "pw", "-p", "out.zip", name}, dir.path());
      EXPECT_EQ(x.status, 0) << name << ": " << x.err;
      EXPECT_TRUE(x.out == bytes) << name << " does not extract to its bytes";
    }
    if (have_program("7z")) {
      const RunResult t = run_program("7z", {"t", "-ppw", "out.zip"}, dir.path());
      EXPECT_EQ(t.status, 0) << t.out;
    }
    if (have_program("bsdtar")) {
      for (const auto& [name, bytes] : files) {
        const RunResult x =
            run_program("bsdtar", {"--passphrase", "pw", "-xOf", "out.zip", name}, dir.path());
        EXPECT_EQ(x.status, 0) << name << ": " << x.err;
        EXPECT_TRUE(x.out == bytes) << name << " does not extract to its bytes with bsdtar";
      }
    }
    if (have_program("python3")) {
      const std::string script =
          "import sys, zipfile\n"
          "z = zipfile.ZipFile('out.zip')\n"
          "for n in sys.argv[1:]:\n"
          "    assert z.read(n, pwd=b'pw') == open(n, 'rb').read(), n\n";
      const RunResult py =
          run_program("python3", {"-c", script, names[0], names[1], names[2]}, dir.path());
      EXPECT_EQ(py.status, 0) << py.err;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Entries of 4 GiB and more (slow: set KIV_SLOW_TESTS=1)

// One entry of an archive written by hand with ZIP64 fields wherever a value needs them.
struct WideEntry {
  std::string name;
  std::uint16_t method = 0;
  std::uint32_t crc = 0;
  std::uint64_t compressed = 0;
  std::uint64_t uncompressed = 0;
  std::string data;  // the compressed bytes, or empty for `compressed` zeros left sparse
};

// Writes `entries` to `path` as a ZIP64 archive (local headers with ZIP64 sizes, ZIP64
// central fields for what does not fit, ZIP64 end records) and returns each entry's data
// offset.
std::vector<std::uint64_t> write_wide_archive(const std::string& path,
                                              const std::vector<WideEntry>& entries) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  EXPECT_GE(fd, 0);
  std::uint64_t at = 0;
  std::vector<std::uint64_t> locals, data;
  auto write_at = [&](const std::string& bytes, std::uint64_t where) {
    EXPECT_EQ(pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(where)),
              static_cast<ssize_t>(bytes.size()));
  };
  for (const WideEntry& e : entries) {
    std::string h;
    put_u32(&h, 0x04034b50);
    put_u16(&h, 45);
    put_u16(&h, 0);
    put_u16(&h, e.method);
    put_u16(&h, 0x6000);
    put_u16(&h, 0x5a21);
    put_u32(&h, e.crc);
    put_u32(&h, 0xFFFFFFFF);
    put_u32(&h, 0xFFFFFFFF);
    put_u16(&h, static_cast<std::uint16_t>(e.name.size()));
    put_u16(&h, 20);
    h += e.name;
    put_u16(&h, 0x0001);
    put_u16(&h, 16);
    put_u64(&h, e.uncompressed);
    put_u64(&h, e.compressed);
    write_at(h, at);
    locals.push_back(at);
    data.push_back(at + h.size());
    write_at(e.data, at + h.size());
    at += h.size() + e.compressed;
  }
  const std::uint64_t directory = at;
  std::string cd;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const WideEntry& e = entries[i];
    std::string zip64;
    if (e.uncompressed >= 0xFFFFFFFF) put_u64(&zip64, e.uncompressed);
    if (e.compressed >= 0xFFFFFFFF) put_u64(&zip64, e.compressed);
    if (locals[i] >= 0xFFFFFFFF) put_u64(&zip64, locals[i]);
    put_u32(&cd, 0x02014b50);
    put_u16(&cd, 45);
    put_u16(&cd, 45);
    put_u16(&cd, 0);
    put_u16(&cd, e.method);
    put_u16(&cd, 0x6000);
    put_u16(&cd, 0x5a21);
    put_u32(&cd, e.crc);
    put_u32(&cd,
            e.compressed >= 0xFFFFFFFF ? 0xFFFFFFFF : static_cast<std::uint32_t>(e.compressed));
    put_u32(&cd,
            e.uncompressed >= 0xFFFFFFFF ? 0xFFFFFFFF : static_cast<std::uint32_t>(e.uncompressed));
    put_u16(&cd, static_cast<std::uint16_t>(e.name.size()));
    put_u16(&cd, static_cast<std::uint16_t>(zip64.empty() ? 0 : 4 + zip64.size()));
    put_u32(&cd, 0);  // comment length, disk
    put_u16(&cd, 0);
    put_u32(&cd, 0x20);
    put_u32(&cd, locals[i] >= 0xFFFFFFFF ? 0xFFFFFFFF : static_cast<std::uint32_t>(locals[i]));
    cd += e.name;
    if (!zip64.empty()) {
      put_u16(&cd, 0x0001);
      put_u16(&cd, static_cast<std::uint16_t>(zip64.size()));
      cd += zip64;
    }
  }
  const std::uint64_t zip64_end = directory + cd.size();
  put_u32(&cd, 0x06064b50);
  put_u64(&cd, 44);
  put_u16(&cd, 45);
  put_u16(&cd, 45);
  put_u32(&cd, 0);
  put_u32(&cd, 0);
  put_u64(&cd, entries.size());
  put_u64(&cd, entries.size());
  put_u64(&cd, zip64_end - directory);
  put_u64(&cd, directory);
  put_u32(&cd, 0x07064b50);
  put_u32(&cd, 0);
  put_u64(&cd, zip64_end);
  put_u32(&cd, 1);
  put_u32(&cd, 0x06054b50);
  put_u32(&cd, 0);
  put_u16(&cd, static_cast<std::uint16_t>(entries.size()));
  put_u16(&cd, static_cast<std::uint16_t>(entries.size()));
  put_u32(&cd, 0xFFFFFFFF);
  put_u32(&cd, 0xFFFFFFFF);
  put_u16(&cd, 0);
  write_at(cd, directory);
  close(fd);
  return data;
}

// Raw deflate and CRC-32 of `count` zero bytes (a multiple of 16 MiB and 4 KiB more): one
// block of 16 MiB of zeros is deflated once and ended on a byte boundary with no history, so
// that copies of it follow one another as the same block would; the CRC grows by combining.
void deflate_zeros(std::uint64_t count, std::string* deflated, std::uint32_t* crc) {
  constexpr std::uint64_t k_block = 1 << 24;
  const std::uint64_t tail = count % k_block;
  ASSERT_EQ(tail, 4096u);
  auto compress = [](const std::string& zeros, int flush, std::string* into) {
    z_stream z{};
    ASSERT_EQ(deflateInit2(&z, 9, Z_DEFLATED, -15, 9, Z_RLE), Z_OK);
    std::string out(1 << 20, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
    z.avail_in = static_cast<uInt>(zeros.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    ASSERT_NE(deflate(&z, flush), Z_STREAM_ERROR);
    ASSERT_EQ(z.avail_in, 0u);
    into->append(out.data(), out.size() - z.avail_out);
    deflateEnd(&z);
  };
  const std::string block(k_block, '\0');
  std::string flushed, last;
  compress(block, Z_FULL_FLUSH, &flushed);
  compress(std::string(tail, '\0'), Z_FINISH, &last);
  const uLong block_crc =
      crc32(0L, reinterpret_cast<const Bytef*>(block.data()), static_cast<uInt>(k_block));
  uLong sum = crc32(0L, Z_NULL, 0);
  for (std::uint64_t i = 0; i < count / k_block; ++i) {
    deflated->append(flushed);
    sum = crc32_combine(sum, block_crc, k_block);
  }
  deflated->append(last);
  sum = crc32_combine(
      sum, crc32(0L, reinterpret_cast<const Bytef*>(block.data()), static_cast<uInt>(tail)),
      static_cast<z_off_t>(tail));
  *crc = static_cast<std::uint32_t>(sum);
}

TEST(CentralDirectory, EntriesOf4GiBAndMoreAreCarriedAsEitherInput) {
  const char* slow = std::getenv("KIV_SLOW_TESTS");
  if (slow == nullptr || std::strcmp(slow, "1") != 0) {
    GTEST_SKIP() << "copies a 4 GiB entry and takes about a minute; set KIV_SLOW_TESTS=1 to run it";
  }
  if (!have_program("7z") || !have_program("bsdtar")) {
    GTEST_SKIP() << "7z and bsdtar are needed (scripts/install-deps.sh installs them)";
  }
  ScratchDir dir;
  struct statvfs fs;
  ASSERT_EQ(statvfs(dir.path().c_str(), &fs), 0);
  if (static_cast<double>(fs.f_bavail) * static_cast<double>(fs.f_frsize) < 6e9) {
    GTEST_SKIP() << "needs 6 GB free in " << dir.path();
  }
  const std::uint64_t zeros = 0x100001000;  // 4 GiB and 4 KiB
  WideEntry deflated{"zeros.bin", 8, 0, 0, zeros, ""};
  deflate_zeros(zeros, &deflated.data, &deflated.crc);
  deflated.compressed = deflated.data.size();
  const WideEntry stored{"zeros.bin", 0, deflated.crc, zeros, zeros, ""};
  const std::string tail = "the entry after the large one\n";
  const WideEntry small{"tail.txt", 0, crc32_of(tail), tail.size(), tail.size(), tail};

  // B's deflated copy is the small one; A's stored one is copied where B has none.
  const std::vector<std::uint64_t> stored_data =
      write_wide_archive(dir.file("stored.zip"), {stored, small});
  write_wide_archive(dir.file("deflated.zip"), {deflated});
  dir.write("none.zip", build_zip({}));

  RunResult r = run_in(dir, {"/q", "stored.zip", "deflated.zip", "from-b.zip"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string from_b = dir.read("from-b.zip");
  // B's copy: a local header with both sizes in a ZIP64 field, version needed 4.5.
  EXPECT_EQ(get_u16(from_b, 4), 45);
  EXPECT_EQ(get_u32(from_b, 18), 0xFFFFFFFFu);
  EXPECT_EQ(get_u32(from_b, 22), 0xFFFFFFFFu);
  ASSERT_EQ(get_u16(from_b, 28), 20);
  EXPECT_EQ(get_u16(from_b, 30 + 9), 0x0001);
  EXPECT_EQ(get_u64(from_b, 30 + 9 + 4), zeros);
  EXPECT_EQ(get_u64(from_b, 30 + 9 + 12), deflated.compressed);
  EXPECT_TRUE(from_b.substr(30 + 9 + 20, deflated.data.size()) == deflated.data);
  // Inflating 4 GiB takes each reader tens of seconds: the quickest one checks every byte of
  // this output, all of them check A's copy below.
  RunResult tested = run_program("7z", {"t", "from-b.zip"}, dir.path());
  EXPECT_EQ(tested.status, 0) << tested.out;
  EXPECT_NE(tested.out.find("Everything is Ok"), std::string::npos) << tested.out;
  EXPECT_EQ(tested.out.find("WARNING"), std::string::npos) << tested.out;
  RunResult listed = run_program("bsdtar", {"-tf", "from-b.zip"}, dir.path());
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_EQ(listed.out, "zeros.bin\ntail.txt\n");
  // /t decodes B's 4 GiB copy in a stream: within an address space far smaller than the
  // entry, with every copy found sound.
  RunResult checked = run_program("sh",
                                  {"-c", "ulimit -v 3000000 && exec \"$0\" \"$@\"", KIV_BINARY,
                                   "/t", "stored.zip", "deflated.zip", "tested.zip"},
                                  dir.path());
  ASSERT_EQ(checked.status, 0) << checked.err;
  EXPECT_NE(checked.out.find("Damaged    : 0\nUntested   : 0\n"), std::string::npos) << checked.out;
  EXPECT_TRUE(dir.read("tested.zip") == from_b);

  r = run_in(dir, {"/q", "stored.zip", "none.zip", "as-a.zip"});
  ASSERT_EQ(r.status, 0) << r.err;
  // A's copy: 4 GiB of data copied as they were.
  RunResult data = run_program("cmp",
                               {"-n", std::to_string(zeros), "-i",
                                std::to_string(stored_data[0]) + ":" + std::to_string(30 + 9 + 20),
                                "stored.zip", "as-a.zip"},
                               dir.path());
  EXPECT_EQ(data.status, 0) << data.out << data.err;
  expect_readers_accept(dir, "as-a.zip", {"zeros.bin", "tail.txt"});
}

}  // namespace
}  // namespace kiv_test
