// An input that ends in an end record holds the entries its central directory lists, as every
// ZIP reader sees them, end to end through the built binary: archives built to make the local
// headers tell another story than the directory are refused, and valid archives whose bytes
// are not one local header after another from offset 0 (a stub in front, padding, zeros
// before the directory, an entry the directory no longer lists) re-pack as their readers
// list them.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/kiv_process.h"
#include "support/readers.h"
#include "support/two_way_archives.h"
#include "support/zip_builder.h"

namespace kiv_test {
namespace {

const std::string k_disagree =
    "Corrupt ZIP file INPUT: its local headers and its central directory disagree\n";
const std::string k_damaged = "Corrupt ZIP file INPUT: its central directory is damaged\n";

const ZipEntry& one() {
  static const ZipEntry e = stored_entry("one.txt", "the first file\n");
  return e;
}
const ZipEntry& two() {
  static const ZipEntry e = deflated_entry("two.txt", text_of(4000, "two"), 9);
  return e;
}
const ZipEntry& three() {
  static const ZipEntry e = deflated_entry("dir/three.xml", text_of(9000, "<three/>"), 6);
  return e;
}

// The parts of an archive built here (no archive comment, no ZIP64 records).
struct Parts {
  std::size_t end_record = 0;
  std::size_t directory = 0;
  std::vector<std::size_t> headers;  // offset of each central header
};

Parts parts_of(const std::string& zip) {
  Parts p;
  p.end_record = zip.size() - 22;
  p.directory = get_u32(zip, p.end_record + 16);
  for (std::size_t at = p.directory; at < p.end_record;
       at += 46 + get_u16(zip, at + 28) + get_u16(zip, at + 30) + get_u16(zip, at + 32)) {
    p.headers.push_back(at);
  }
  return p;
}

std::size_t central_length(const std::string& zip, std::size_t at) {
  return 46 + get_u16(zip, at + 28) + get_u16(zip, at + 30) + get_u16(zip, at + 32);
}

// `zip` with central header `index` taken out of its directory: the entry's bytes stay where
// they are, listed nowhere, as a writer that deleted or superseded the entry leaves them.
std::string unlisted(std::string zip, int index) {
  const Parts p = parts_of(zip);
  const std::size_t at = p.headers[static_cast<std::size_t>(index)];
  const std::size_t length = central_length(zip, at);
  zip.erase(at, length);
  const std::size_t end = p.end_record - length;
  patch_u16(&zip, end + 8, static_cast<std::uint16_t>(p.headers.size() - 1));
  patch_u16(&zip, end + 10, static_cast<std::uint16_t>(p.headers.size() - 1));
  patch_u32(&zip, end + 12, get_u32(zip, end + 12) - static_cast<std::uint32_t>(length));
  return zip;
}

// `zip` with `count` zero bytes before its directory, the end record's offset moved with it.
std::string zeros_before_directory(std::string zip, std::size_t count) {
  const Parts p = parts_of(zip);
  zip.insert(p.directory, std::string(count, '\0'));
  patch_u32(&zip, p.end_record + count + 16, static_cast<std::uint32_t>(p.directory + count));
  return zip;
}

// `zip` with `count` bytes between its directory and its end record, which still says where
// the directory begins.
std::string between_directory_and_end(std::string zip, std::size_t count) {
  zip.insert(parts_of(zip).end_record, std::string(count, 'g'));
  return zip;
}

// `zip` with its local entry `index` (listed nowhere any more) overwritten by zeros: padding
// between the entries around it.
std::string padded(const std::string& zip, int index, const std::vector<std::uint64_t>& locals) {
  std::string bytes = unlisted(zip, index);
  const std::size_t from = locals[static_cast<std::size_t>(index)];
  const std::size_t to = locals[static_cast<std::size_t>(index) + 1];
  bytes.replace(from, to - from, std::string(to - from, '\0'));
  return bytes;
}

// `zip` (which has no comment) given ZIP64 end records in front of its end record, whose own
// fields then hold their sentinels, as a writer of large archives leaves them.
std::string with_zip64_end_records(std::string zip) {
  const Parts p = parts_of(zip);
  const std::uint64_t count = p.headers.size();
  const std::uint64_t size = p.end_record - p.directory;
  std::string records;
  put_u32(&records, 0x06064b50);
  put_u32(&records, 44);
  put_u32(&records, 0);
  put_u16(&records, 45);
  put_u16(&records, 45);
  put_u32(&records, 0);
  put_u32(&records, 0);
  for (std::uint64_t value : {count, count, size, std::uint64_t{p.directory}})
    put_u64(&records, value);
  put_u32(&records, 0x07064b50);
  put_u32(&records, 0);
  put_u32(&records, static_cast<std::uint32_t>(p.end_record));
  put_u32(&records, 0);
  put_u32(&records, 1);
  zip.insert(p.end_record, records);
  const std::size_t end = p.end_record + records.size();
  patch_u16(&zip, end + 8, 0xFFFF);
  patch_u16(&zip, end + 10, 0xFFFF);
  patch_u32(&zip, end + 12, 0xFFFFFFFF);
  patch_u32(&zip, end + 16, 0xFFFFFFFF);
  return zip;
}

std::string stub_of(std::size_t length) {
  std::string stub = "#!/bin/sh\n# self-extracting archive\nexit 0\n";
  while (stub.size() < length) stub += static_cast<char>('a' + stub.size() % 26);
  return stub;
}

std::string with_input(std::string text, const std::string& input) {
  for (std::size_t at = text.find("INPUT"); at != std::string::npos; at = text.find("INPUT")) {
    text.replace(at, 5, input);
  }
  return text;
}

struct ConfusingCase {
  std::string label;
  std::string bytes;
  std::string why;  // the message, with INPUT for the input's name
};

// Archives whose readers list other files than a walk over the local headers finds. Each is
// refused as A and as B, in both forms, with nothing changed and nothing left behind.
TEST(ListedEntries, ArchivesWhoseHeadersTellTwoStoriesAreRefused) {
  std::vector<std::uint64_t> locals;
  const std::string sound = build_zip({one(), two(), three()}, {}, &locals);
  const Parts p = parts_of(sound);

  // The second central header a copy of the first: both name offset 0, and readers list the
  // first file twice, while the second local entry stands unlisted after it.
  const ZipEntry second_one = stored_entry("two.txt", "the first file\n");
  std::string twice = build_zip({one(), second_one});
  {
    const Parts q = parts_of(twice);
    const std::string first = twice.substr(q.headers[0], central_length(twice, q.headers[0]));
    twice.replace(q.headers[1], first.size(), first);
  }

  // A central header that names a local header inside another entry's data: the carrier's
  // data is a whole local entry of its own, which a third central header lists.
  const ZipEntry inner = stored_entry("inner.sh", "#!/bin/sh\necho inner\n");
  const std::string inner_zip = build_zip({inner});
  const ZipEntry carrier =
      stored_entry("carrier.bin", inner_zip.substr(0, parts_of(inner_zip).directory));
  const ZipEntry tail = stored_entry("tail.txt", "the tail\n");
  std::string nested = build_zip({carrier, tail});
  {
    const Parts q = parts_of(nested);
    std::string header = inner_zip.substr(parts_of(inner_zip).headers[0]);
    header.resize(header.size() - 22);
    patch_u32(&header, 42, static_cast<std::uint32_t>(30 + carrier.name.size()));
    nested.insert(q.headers[1], header);
    const std::size_t end = q.end_record + header.size();
    patch_u16(&nested, end + 8, 3);
    patch_u16(&nested, end + 10, 3);
    patch_u32(&nested, end + 12,
              get_u32(nested, end + 12) + static_cast<std::uint32_t>(header.size()));
  }

  // The central header names readme.txt, an executable, where the local header says evil.sh.
  ZipEntry readme = stored_entry("readme.txt", "#!/bin/sh\necho readme\n");
  readme.version_made_by = 0x0314;
  readme.external_attributes = 0100755u << 16;
  ZipEntry evil = readme;
  evil.name = "evil.sh___";
  std::string renamed = build_zip({readme, one()});
  renamed.replace(30, evil.name.size(), evil.name);

  std::string bad_signature = sound;
  bad_signature[p.headers[1] + 3] = '\3';
  std::string long_extra = sound;
  patch_u16(&long_extra, p.headers[2] + 30, 0xFFFF);
  std::string outside = sound;
  patch_u32(&outside, p.headers[1] + 42, static_cast<std::uint32_t>(sound.size()));
  std::string short_size = sound;
  patch_u32(&short_size, p.end_record + 12, get_u32(sound, p.end_record + 12) - 1);
  // A directory that would run into the end record.
  std::string into_end = sound;
  patch_u32(&into_end, p.end_record + 16, static_cast<std::uint32_t>(p.directory + 1));
  // The local header of an entry with a data descriptor names another method than its
  // central header.
  std::string streamed_method = build_zip({one(), streamed(two())});
  patch_u16(&streamed_method, parts_of(streamed_method).headers[1] + 10, 0);
  // An entry whose data runs into the next entry's local header, the directory agreeing.
  ZipEntry long_one = one();
  long_one.compressed_size = long_one.uncompressed_size =
      static_cast<std::uint32_t>(one().data.size() + 10);
  std::string overlapping = build_zip({long_one, two()});
  // The last entry's data runs 10 bytes into the directory, both headers agreeing on its size.
  ZipEntry long_three = three();
  long_three.compressed_size += 10;
  const std::string into_directory = build_zip({one(), two(), long_three});

  const std::vector<ConfusingCase> cases = {
      {"two central headers name offset 0", twice, k_disagree},
      {"a central header names a local header inside another entry's data", nested, k_disagree},
      {"the central header names another file than the local header", renamed, k_disagree},
      {"the second central header's signature is damaged", bad_signature, k_damaged},
      {"the last central header's extra field runs past the directory", long_extra, k_damaged},
      {"a central header names an offset outside the file", outside, k_damaged},
      {"the directory's size disagrees with its headers", short_size, k_damaged},
      {"the directory runs into the end record", into_end, k_damaged},
      {"a streamed entry whose headers give two methods", streamed_method, k_disagree},
      {"an entry's data runs into the next local header", overlapping, k_disagree},
      {"an entry's data runs 10 bytes into the directory", into_directory, k_disagree},
      // A directory where the end record says, ending before the end records: readers that
      // place it by its size read the 90 bytes after it as the directory.
      {"bytes between the directory and the end record", between_directory_and_end(sound, 90),
       k_damaged},
  };
  const std::string partner = build_zip({one(), two()});
  for (const ConfusingCase& c : cases) {
    for (bool confusing_is_a : {true, false}) {
      for (bool two_names : {false, true}) {
        SCOPED_TRACE(c.label + (confusing_is_a ? ", as A" : ", as B") +
                     (two_names ? ", replacing A" : ""));
        ScratchDir dir;
        dir.write("a.zip", confusing_is_a ? c.bytes : partner);
        dir.write("b.zip", confusing_is_a ? partner : c.bytes);
        std::vector<std::string> args = {"/y", "/or", "a.zip", "b.zip"};
        if (!two_names) args.push_back("out.zip");
        RunResult r = run_in(dir, args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, with_input(c.why, confusing_is_a ? "a.zip" : "b.zip"));
        EXPECT_FALSE(dir.exists("out.zip"));
        EXPECT_TRUE(dir.read("a.zip") == (confusing_is_a ? c.bytes : partner));
      }
    }
  }
}

// When an archive has several faults, the first in the order of the checks is reported: the
// directory read whole, offsets named twice, then each entry in the order of its local header.
TEST(ListedEntries, TheFirstFaultInTheOrderOfTheChecksIsReported) {
  std::vector<std::uint64_t> locals;
  const std::string sound = build_zip({one(), two(), three()}, {}, &locals);
  const Parts p = parts_of(sound);

  // The first entry's headers claim strong encryption, which is refused once its turn comes.
  std::string strong_first = sound;
  strong_first[6] = static_cast<char>(strong_first[6] | 0x41);
  strong_first[p.headers[0] + 8] = static_cast<char>(strong_first[p.headers[0] + 8] | 0x41);
  // A damaged last central header besides.
  std::string damaged_and_strong = strong_first;
  damaged_and_strong[p.headers[2]] = 'X';
  // Two headers naming the third entry's offset besides.
  std::string twice_and_strong = strong_first;
  patch_u32(&twice_and_strong, p.headers[1] + 42, static_cast<std::uint32_t>(locals[2]));
  // The directory lists the entries in reverse: the first local header is checked first,
  // and an empty name there comes before the strong encryption of the last.
  ZipEntry unnamed = stored_entry("", "no name");
  ZipEntry strong = three();
  strong.flags |= 0x0041;
  ZipLayout reversed;
  reversed.reverse_directory = true;
  const std::string unnamed_first = build_zip({unnamed, two(), strong}, reversed);
  // Strong encryption comes before a CRC that differs between the headers.
  std::string strong_and_crc = build_zip({one(), strong});
  patch_u32(&strong_and_crc, parts_of(strong_and_crc).headers[1] + 16, 0x12345678);
  // Behind a stub that was not adjusted for, an entry is named by where its local header
  // really stands.
  const std::string stub = stub_of(300);
  const std::string stubbed_strong = stub + strong_and_crc;
  // A disagreeing descriptor keeps its own message, named by its local header's offset.
  std::vector<std::uint64_t> streamed_locals;
  std::string bad_descriptor = build_zip({one(), streamed(two())}, {}, &streamed_locals);
  bad_descriptor[streamed_locals[1] + 30 + two().name.size() + two().data.size() + 4] ^= 1;

  // The directory lists the second and third entries before the first: the second's fault is
  // met first in the directory, the first's comes first in the file.
  ZipEntry uneven = one();
  uneven.uncompressed_size += 1;
  std::vector<std::uint64_t> out_of_order_locals;
  std::string out_of_order = build_zip({uneven, strong, two()}, {}, &out_of_order_locals);
  {
    const Parts q = parts_of(out_of_order);
    const std::size_t first_length = central_length(out_of_order, q.headers[0]);
    const std::string first = out_of_order.substr(q.headers[0], first_length);
    out_of_order.erase(q.headers[0], first_length);
    out_of_order.insert(q.end_record - first_length, first);
  }
  // An APK signing block before the directory, and an entry with strong encryption.
  std::string apk_and_strong = strong_first;
  {
    const Parts q = parts_of(apk_and_strong);
    std::string block;
    put_u32(&block, 8 + 16);
    put_u32(&block, 0);
    put_u32(&block, 8 + 16);
    put_u32(&block, 0);
    block += "APK Sig Block 42";
    apk_and_strong.insert(q.directory, block);
    patch_u32(&apk_and_strong, q.end_record + block.size() + 16,
              static_cast<std::uint32_t>(q.directory + block.size()));
  }

  // A signing block whose size would put its start before the file's.
  std::string apk_too_large = apk_and_strong;
  {
    const std::size_t directory = get_u32(apk_too_large, apk_too_large.size() - 22 + 16);
    patch_u32(&apk_too_large, directory - 24, 0x7FFFFFF0);
  }

  // End records with two faults each: a comment past the end of the file before a split
  // archive, a ZIP64 end record that does not end at its locator before a split archive, and
  // the ZIP64 end record's disk numbers before the locator's.
  auto end_record_at = [](const std::string& zip) { return zip.size() - 22; };
  std::string cut_and_split = two_way_archive("a ZIP64 locator that counts 2 disks").bytes;
  patch_u16(&cut_and_split, end_record_at(cut_and_split) + 20, 8);
  std::string between_and_split = two_way_archive("two ZIP64 end records").bytes;
  patch_u32(&between_and_split, end_record_at(between_and_split) - 20 + 16, 2);
  const TwoWayArchive on_disk_1 =
      two_way_archive("a ZIP64 end record whose directory begins on disk 1");
  std::string both_disks = on_disk_1.bytes;
  patch_u32(&both_disks, end_record_at(both_disks) - 20 + 16, 2);

  const std::vector<ConfusingCase> cases = {
      {"a comment past the end of the file before a split archive", cut_and_split, k_damaged},
      {"a ZIP64 end record between another and the locator, before a split archive",
       between_and_split, k_damaged},
      {"the ZIP64 end record's disk numbers before the locator's", both_disks,
       naming(on_disk_1.message, "INPUT")},
      {"an APK signing block whose size passes the file's start", apk_too_large,
       "Unsupported data in INPUT at offset 0: an APK signing block (a re-packed APK loses its "
       "signature)\n"},
      {"the first entry in the file, listed last", out_of_order,
       "Corrupt entry in INPUT at offset 0: stored data whose two sizes differ\n"},
      {"an APK signing block before an unsupported entry", apk_and_strong,
       "Unsupported data in INPUT at offset " + std::to_string(p.directory) +
           ": an APK signing block (a re-packed APK loses its signature)\n"},
      {"an entry behind a stub", stubbed_strong,
       "Unsupported entry in INPUT at offset " +
           std::to_string(stub.size() + 30 + one().name.size() + one().data.size()) +
           ": strong encryption (flag bit 6) is not supported\n"},
      {"strong encryption alone", strong_first,
       "Unsupported entry in INPUT at offset 0: strong encryption (flag bit 6) is not supported\n"},
      {"a damaged directory before an unsupported entry", damaged_and_strong, k_damaged},
      {"an offset named twice before an unsupported entry", twice_and_strong, k_disagree},
      {"an empty name first in the file, listed last", unnamed_first,
       "Truncated or corrupt ZIP file\n"},
      {"strong encryption before a disagreeing CRC", strong_and_crc,
       "Unsupported entry in INPUT at offset " +
           std::to_string(30 + one().name.size() + one().data.size()) +
           ": strong encryption (flag bit 6) is not supported\n"},
      {"a data descriptor that disagrees", bad_descriptor,
       "Corrupt entry in INPUT at offset " + std::to_string(streamed_locals[1]) +
           ": its data descriptor disagrees with the central directory\n"},
  };
  for (const ConfusingCase& c : cases) {
    SCOPED_TRACE(c.label);
    ScratchDir dir;
    dir.write("a.zip", sound);
    dir.write("b.zip", c.bytes);
    RunResult r = run_in(dir, {"/q", "a.zip", "b.zip", "out.zip"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, with_input(c.why, "b.zip"));
    EXPECT_FALSE(dir.exists("out.zip"));
  }
}

struct ValidCase {
  std::string label;
  std::string bytes;
  std::vector<ZipEntry> listed;  // what its readers list, in order
  std::string prefix;            // the bytes before its first entry that an output keeps
};

// Valid archives whose bytes are not one local header after another from offset 0 re-pack as
// their readers list them, as A and as B; as A its prefix stays at the output's start, with
// every offset counted from the output's first byte.
TEST(ListedEntries, ArchivesWithBytesNoEntryCoversRepackAsTheirReadersListThem) {
  const std::vector<ZipEntry> all = {one(), two(), three()};
  std::vector<std::uint64_t> locals;
  const std::string sound = build_zip(all, {}, &locals);
  const std::string stub = stub_of(1024);
  ZipLayout adjusted;
  adjusted.prefix = stub;

  const std::vector<ValidCase> cases = {
      {"a stub prepended without adjusting the offsets", stub + sound, all, stub},
      {"a stub whose offsets were adjusted", build_zip(all, adjusted), all, stub},
      {"a stub before ZIP64 end records, not adjusted", stub + with_zip64_end_records(sound), all,
       stub},
      {"padding between entries", padded(sound, 1, locals), {one(), three()}, ""},
      {"zero bytes before the directory", zeros_before_directory(sound, 700), all, ""},
      {"a local entry that the directory does not list", unlisted(sound, 1), {one(), three()}, ""},
      {"an unlisted first entry is no prefix", unlisted(sound, 0), {two(), three()}, ""},
  };
  for (const ValidCase& c : cases) {
    for (bool valid_is_a : {true, false}) {
      SCOPED_TRACE(c.label + (valid_is_a ? ", as A" : ", as B"));
      ScratchDir dir;
      // The partner holds every file, so that each listed one is matched and nothing is added.
      dir.write("a.zip", valid_is_a ? c.bytes : sound);
      dir.write("b.zip", valid_is_a ? sound : c.bytes);
      RunResult r = run_in(dir, {"/q", "a.zip", "b.zip", "out.zip"});
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.err, "");
      const std::string out = dir.read("out.zip");
      const std::vector<ZipEntry>& written = valid_is_a ? c.listed : all;
      const std::string prefix = valid_is_a ? c.prefix : "";
      if (prefix.empty()) {
        EXPECT_EQ(out, expected_output(written));
      } else {
        EXPECT_TRUE(out.compare(0, prefix.size(), prefix) == 0) << "the prefix did not stay";
        EXPECT_EQ(out.size(), prefix.size() + expected_output(written).size());
      }
      expect_readers_accept(dir, "out.zip", names_of(written), !prefix.empty());
    }
  }
}

// Archives whose structure readers read two ways are refused as A and as B, in both forms,
// with nothing written, A untouched and nothing left; the nearest archive that every reader
// reads one way re-packs as before, as A and as B.
TEST(ListedEntries, ArchivesThatReadersReadTwoWaysAreRefusedTheirNeighboursRepack) {
  const ZipEntry partner_entry = deflated_entry("partner.txt", text_of(2000, "partner"), 9);
  const std::string partner = build_zip({partner_entry});
  for (const TwoWayArchive& t : two_way_archives()) {
    for (bool two_ways_is_a : {true, false}) {
      for (bool two_names : {false, true}) {
        SCOPED_TRACE(t.label + (two_ways_is_a ? ", as A" : ", as B") +
                     (two_names ? ", replacing A" : ""));
        ScratchDir dir;
        const std::string a = two_ways_is_a ? t.bytes : partner;
        dir.write("a.zip", a);
        dir.write("b.zip", two_ways_is_a ? partner : t.bytes);
        std::vector<std::string> args = {"/y", "/or", "a.zip", "b.zip"};
        if (!two_names) args.push_back("out.zip");
        RunResult r = run_in(dir, args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, naming(t.message, two_ways_is_a ? "a.zip" : "b.zip"));
        EXPECT_TRUE(dir.read("a.zip") == a) << "A changed";
        const Snapshot left = snapshot_of(dir.path());
        EXPECT_EQ(left.size(), 2u) << "something besides a.zip and b.zip was left";
      }
    }
    if (t.readable) {
      // Every reader reads the neighbour itself one way.
      SCOPED_TRACE("the neighbour of " + t.label + ", read by the readers");
      ScratchDir dir;
      dir.write("neighbour.zip", t.neighbour);
      expect_readers_accept(dir, "neighbour.zip", names_of(t.listed));
    }
    for (bool neighbour_is_a : {true, false}) {
      SCOPED_TRACE("the neighbour of " + t.label + (neighbour_is_a ? ", as A" : ", as B"));
      ScratchDir dir;
      dir.write("a.zip", neighbour_is_a ? t.neighbour : partner);
      dir.write("b.zip", neighbour_is_a ? partner : t.neighbour);
      RunResult r = run_in(dir, {"/q", "/or", "a.zip", "b.zip", "out.zip"});
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.err, "");
      // Under /or what only B has follows A's entries: nothing matches here.
      std::vector<ZipEntry> written =
          neighbour_is_a ? t.listed : std::vector<ZipEntry>{partner_entry};
      const std::vector<ZipEntry> added =
          neighbour_is_a ? std::vector<ZipEntry>{partner_entry} : t.listed;
      written.insert(written.end(), added.begin(), added.end());
      EXPECT_EQ(dir.read("out.zip"), expected_output(written, neighbour_is_a ? t.comment : ""));
      if (t.readable) expect_readers_accept(dir, "out.zip", names_of(written));
    }
  }
}

// Both inputs faulty: A is read first, and its fault is the one reported.
TEST(ListedEntries, OfTwoFaultyInputsAsFaultIsReported) {
  std::string damaged = build_zip({one(), two()});
  patch_u16(&damaged, damaged.size() - 22 + 10, 3);
  ZipEntry strong = three();
  strong.flags |= 0x0041;
  const std::string unsupported = build_zip({one(), strong});
  const std::string strong_at = std::to_string(30 + one().name.size() + one().data.size());
  struct Pair {
    std::string label;
    std::string a, b;
    std::string why;  // with INPUT for a.zip
  };
  const std::vector<Pair> pairs = {
      {"A's directory damaged, B's entry unsupported", damaged, unsupported, k_damaged},
      {"A's entry unsupported, B's directory damaged", unsupported, damaged,
       "Unsupported entry in INPUT at offset " + strong_at +
           ": strong encryption (flag bit 6) is not supported\n"},
  };
  for (const Pair& p : pairs) {
    for (bool two_names : {false, true}) {
      SCOPED_TRACE(p.label + (two_names ? ", replacing A" : ""));
      ScratchDir dir;
      dir.write("a.zip", p.a);
      dir.write("b.zip", p.b);
      std::vector<std::string> args = {"/y", "a.zip", "b.zip"};
      if (!two_names) args.push_back("out.zip");
      RunResult r = run_in(dir, args);
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err, with_input(p.why, "a.zip"));
      EXPECT_FALSE(dir.exists("out.zip"));
      EXPECT_TRUE(dir.read("a.zip") == p.a);
    }
  }
}

// Local headers far apart are read ahead by threads of their own while the directory is read;
// a fault found meanwhile ends the run with its message, the threads stopped and joined (which
// the ThreadSanitizer build checks: a thread left running at the exit is a report there).
TEST(ListedEntries, AFaultWhileFarApartHeadersAreReadAheadEndsTheRunWhole) {
  std::vector<ZipEntry> entries;
  for (int i = 0; i < 8; ++i) {
    entries.push_back(stored_entry("part" + std::to_string(i) + ".bin",
                                   std::string(200000, static_cast<char>('a' + i))));
  }
  std::vector<std::uint64_t> locals;
  std::string faulty = build_zip(entries, {}, &locals);
  // The last entry's local header names another file than its central header.
  faulty[locals.back() + 30] = 'P';
  const std::string sound = build_zip({stored_entry("other.txt", "another file")});
  for (const bool faulty_is_b : {false, true}) {
    SCOPED_TRACE(faulty_is_b ? "as B" : "as A");
    ScratchDir dir;
    dir.write("a.zip", faulty_is_b ? sound : faulty);
    dir.write("b.zip", faulty_is_b ? faulty : sound);
    const RunResult r = run_in(dir, {"/y", "a.zip", "b.zip", "out.zip"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, std::string("Corrupt ZIP file ") + (faulty_is_b ? "b" : "a") +
                         ".zip: its local headers and its central directory disagree\n");
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(dir.exists("out.zip"));
  }
}

TEST(ListedEntries, AnEndRecordThatListsNothingMakesAnEmptyArchive) {
  // Local entries, then an empty directory where they end.
  std::string local_only = build_zip({one(), two()});
  local_only.resize(parts_of(local_only).directory);
  std::string empty_directory;
  put_u32(&empty_directory, 0x06054b50);
  put_u32(&empty_directory, 0);
  put_u32(&empty_directory, 0);
  put_u32(&empty_directory, 0);
  put_u32(&empty_directory, static_cast<std::uint32_t>(local_only.size()));
  put_u16(&empty_directory, 0);
  ScratchDir dir;
  dir.write("a.zip", local_only + empty_directory);
  dir.write("b.zip", build_zip({one()}));
  RunResult r = run_in(dir, {"a.zip", "b.zip", "out.zip"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "a.zip" + std::string(35, ' ') +
                       "  b.zip\n"
                       "\nA better   : 0\nB better   : 0\nTied       : 0\nUnmatched  : 0\n\n"
                       "Saved " +
                       std::to_string(local_only.size()) + " bytes \xE2\x86\x92 a.zip\n");
  EXPECT_EQ(dir.read("out.zip"), expected_output({}));
}

}  // namespace
}  // namespace kiv_test
