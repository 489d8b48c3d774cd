// Reading the inputs: the growth of the entry index and the header store, what a scan records
// (in-process, on files in a scratch directory), and every way a scan ends or refuses an input
// (end to end, through the built binary).

#include "scanner.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "scanner_parts.h"
#include "stage_values.h"
#include "support/kiv_process.h"
#include "support/readers.h"
#include "support/zip_builder.h"

namespace kiv_test {
namespace {

// ---------------------------------------------------------------------------------------------
// Shared helpers

std::string local_entries_only(const std::vector<ZipEntry>& entries,
                               std::vector<std::uint64_t>* offsets = nullptr) {
  // Both switches off leave only local headers with their names, extra fields and data. The file
  // then has nothing that lists its entries, so a scan has to walk from header to header. If
  // offsets is given, build_zip fills it with where each local header starts.
  ZipLayout layout;
  layout.central_directory = false;
  layout.end_record = false;
  return build_zip(entries, layout, offsets);
}

// Local entries, then an end record of an empty directory that begins where they end: it
// lists none of them.
std::string local_entries_then_empty_directory(const std::vector<ZipEntry>& entries) {
  std::string bytes = local_entries_only(entries);
  std::string directory_offset;
  // The size is taken before the end record is appended, so it is the offset at which that record,
  // and the empty directory before it, begins.
  put_u32(&directory_offset, static_cast<std::uint32_t>(bytes.size()));
  bytes += build_zip({});
  // build_zip({}) yields the 22-byte end record alone. Its directory offset stands at bytes 16 to
  // 19, before the 2-byte comment length, hence 6 bytes from the end and 4 bytes long. The
  // replacement has the same length, so nothing shifts.
  bytes.replace(bytes.size() - 6, 4, directory_offset);
  return bytes;
}

// Takes the string by value, so the caller's bytes stay whole. The count must not exceed the size:
// the unsigned subtraction would wrap and resize would throw.
std::string without_last(std::string bytes, std::size_t count) {
  bytes.resize(bytes.size() - count);
  return bytes;
}

// ---------------------------------------------------------------------------------------------
// Growth rules

// An end record of `comment` bytes whose comment length field says `claimed`.
std::string end_record_claiming(std::uint16_t claimed, const std::string& comment) {
  std::string record = build_zip({});
  // The comment length is the last field, at bytes 20 and 21, low byte first. The claim is written
  // independently of the comment appended, so a case can claim 9 bytes and supply 3.
  record.replace(20, 2,
                 std::string{static_cast<char>(claimed & 0xFF), static_cast<char>(claimed >> 8)});
  return record + comment;
}

// A record is preferred when its 22 bytes plus its claimed comment length end exactly at the end
// of the tail. Only when none does is the last signature found taken, whatever its comment claims.
TEST(EndRecordSearch, TheRecordWhoseCommentReachesTheEndElseTheLastOne) {
  const std::string plain = end_record_claiming(0, "");
  const std::string commented = end_record_claiming(5, "hello");
  // A comment that itself holds an end record: both reach the file's end.
  const std::string inner = end_record_claiming(0, "");
  // The outer record claims 22 comment bytes, which are the inner record. The outer ends at 0 + 22
  // + 22 = 44 and the inner at 22 + 22 + 0 = 44, the size of the tail, so both qualify and the
  // later one, at 22, is wanted.
  const std::string nested = end_record_claiming(static_cast<std::uint16_t>(inner.size()), inner);
  struct Case {
    const char* label;
    std::string tail;
    // The offset of the wanted record within the tail, or -1 when there is none.
    std::int64_t want;
  };
  // In the case claiming 25, the comment is 21 bytes of a second record plus "abcd". That inner
  // record, at 24, borrows 'a' as the high byte of its comment length and so claims 0x6100 bytes
  // with 3 left. The outer one, at 2, ends at 2 + 22 + 25 = 49, the tail's size, and wins although
  // it comes first.
  const Case cases[] = {
      {"none", std::string(100, 'x'), -1},
      {"shorter than a record", plain.substr(0, 21), -1},
      {"a record alone", plain, 0},
      {"a record after other bytes", std::string(40, 'x') + plain, 40},
      {"a record with its comment", "xx" + commented, 2},
      {"a comment longer than what follows: the last one found",
       "xx" + end_record_claiming(9, "abc"), 2},
      {"two whose comments reach the end: the last", nested, 22},
      {"one whose comment reaches the end before one that falls short",
       "xx" + end_record_claiming(25, plain.substr(0, 21) + "abcd"), 2},
      {"trailing bytes after the record: still the last one", plain + "junk", 0},
      {"two records that both fall short: the last one", plain + "j" + plain + "junk", 23},
  };
  for (const Case& c : cases) {
    // The label is added to any failure message inside this iteration, which is how a failing row
    // of the table is told from the others.
    SCOPED_TRACE(c.label);
    EXPECT_EQ(find_end_record(reinterpret_cast<const unsigned char*>(c.tail.data()),
                              static_cast<std::int64_t>(c.tail.size())),
              c.want);
  }
}

// Three outcomes are told apart: a differing name, method or encryption flag means another file, a
// differing CRC or size means the same file with other values, and the rest agrees. Bit 3 in the
// local header lifts the comparison of values only.
TEST(HeaderAgreement, NameAndMethodAlwaysCountSizesOnlyWithoutADescriptor) {
  const unsigned char name[] = "dir/file.txt";
  const unsigned char other[] = "dir/File.txt";
  // The base both headers start from: a 12-byte name, method 8, no flags, a CRC-32, 100 bytes
  // compressed and 300 uncompressed. Each case changes as little as it needs, so the outcome can
  // be traced to that change.
  const HeaderFacts local{name, 12, 8, 0, 0x11223344, 100, 300};
  // The facts are passed by value and the changed copy is returned, so the base is the same for
  // every case.
  auto with = [](HeaderFacts f, auto change) {
    change(f);
    return f;
  };
  struct Case {
    const char* label;
    HeaderFacts local, central;
    HeaderAgreement want;
  };
  const Case cases[] = {
      {"the same", local, local, HeaderAgreement::Agree},
      {"another name of the same length", local,
       with(local, [&](HeaderFacts& f) { f.name = other; }), HeaderAgreement::OtherFile},
      {"a longer name", local, with(local, [](HeaderFacts& f) { f.name_length = 11; }),
       HeaderAgreement::OtherFile},
      {"another method", local, with(local, [](HeaderFacts& f) { f.method = 0; }),
       HeaderAgreement::OtherFile},
      {"another CRC", local, with(local, [](HeaderFacts& f) { f.crc32 = 1; }),
       HeaderAgreement::OtherValues},
      {"another compressed size", local,
       with(local, [](HeaderFacts& f) { f.compressed_size = 101; }), HeaderAgreement::OtherValues},
      {"another uncompressed size", local,
       with(local, [](HeaderFacts& f) { f.uncompressed_size = 1ULL << 32; }),
       HeaderAgreement::OtherValues},
      {"a descriptor: the values are the central header's",
       with(local,
            [](HeaderFacts& f) {
              // Bit 3 says the CRC and sizes follow the data in a descriptor, so zeros here are no
              // contradiction of the central header's values and the pair still agrees.
              f.flags = 0x0008;
              f.crc32 = 0;
              f.compressed_size = 0;
            }),
       local, HeaderAgreement::Agree},
      {"a descriptor does not excuse another method",
       with(local, [](HeaderFacts& f) { f.flags = 0x0008; }),
       with(local, [](HeaderFacts& f) { f.method = 12; }), HeaderAgreement::OtherFile},
      {"the central header's flag bit 3 is not looked at", local,
       with(local,
            [](HeaderFacts& f) {
              // Here the flag stands in the central header alone. The local header makes no
              // promise of a descriptor, so its CRC is compared as usual and 9 against 0x11223344
              // counts as other values.
              f.flags = 0x0008;
              f.crc32 = 9;
            }),
       HeaderAgreement::OtherValues},
      {"encrypted in the local header alone", with(local, [](HeaderFacts& f) { f.flags = 0x0001; }),
       local, HeaderAgreement::OtherFile},
      {"encrypted in the central header alone", local,
       with(local, [](HeaderFacts& f) { f.flags = 0x0001; }), HeaderAgreement::OtherFile},
      {"strong encryption in one header, before the values",
       with(local,
            [](HeaderFacts& f) {
              // 0x0041 sets bits 0 and 6, while the central header has bit 0 alone. The CRCs
              // differ too, so the expected OtherFile also fixes the order: encryption flags are
              // weighed before the values.
              f.flags = 0x0041;
              f.crc32 = 1;
            }),
       with(local, [](HeaderFacts& f) { f.flags = 0x0001; }), HeaderAgreement::OtherFile},
      {"encrypted in both, the other flags differing",
       with(local, [](HeaderFacts& f) { f.flags = 0x0803; }),
       with(local, [](HeaderFacts& f) { f.flags = 0x0001; }), HeaderAgreement::Agree},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(compare_headers(c.local, c.central), c.want);
  }
}

// A field of an extra field area: id, data size, data.
std::string extra_field(std::uint16_t id, const std::string& data) {
  // Both numbers are little-endian 16-bit, so a field takes 4 bytes more than its data. The data
  // must not be longer than 65535 bytes, or the size written would be cut to its low 16 bits.
  std::string field;
  put_u16(&field, id);
  put_u16(&field, static_cast<std::uint16_t>(data.size()));
  return field + data;
}

// The data of a Unicode path field of version `version` naming `utf8`, with `crc` as the
// CRC-32 of the header's name.
std::string unicode_path(const std::string& utf8, std::uint32_t crc, char version = 1) {
  // Parentheses matter here: they make a string of one character, the version, where braces would
  // make a string of two. The CRC then fills bytes 1 to 4 and the name runs from byte 5 to the end
  // of the field.
  std::string data(1, version);
  put_u32(&data, crc);
  return data + utf8;
}

// Each header's effective name is settled first, from its extra area if exactly one such field
// applies, and only then are the two compared. Two such fields in one header leave its name
// undecided, which counts as another file even if one of them is stale.
TEST(HeaderAgreement, TheNameIsThatOfTheOneUnicodePathFieldWhoseCrcMatches) {
  const std::string name = "original.txt";
  const std::uint32_t crc = crc32_of(name);
  // The length is given explicitly because the data holds zero bytes; without it the string would
  // stop at the first one.
  const std::string timestamp = extra_field(0x5455, std::string("\1\0\0\0\0", 5));
  const std::string lfh = extra_field(0x7075, unicode_path("lfh.txt", crc));
  const std::string cdh = extra_field(0x7075, unicode_path("cdh.txt", crc));
  const std::string own = extra_field(0x7075, unicode_path(name, crc));
  // Flipping the lowest bit is enough to make the CRC belong to some other name, as a field does
  // when a tool renames the entry without updating it.
  const std::string stale = extra_field(0x7075, unicode_path("lfh.txt", crc ^ 1));
  struct Case {
    const char* label;
    std::string local_extra, central_extra;
    HeaderAgreement want;
  };
  // In the malformed case the first field keeps its size of 5 but only 2 data bytes, so it takes 3
  // bytes of the field after it. A walk by declared sizes then reads its next header from the
  // middle of that field, with id 0x0100 and the low half of the CRC-32 as the size, and never
  // sees 0x7075 there.
  const Case cases[] = {
      {"no fields", "", "", HeaderAgreement::Agree},
      {"fields of other kinds", timestamp, timestamp, HeaderAgreement::Agree},
      {"the same field in both, after other fields", timestamp + lfh, lfh, HeaderAgreement::Agree},
      {"another name in each", lfh, cdh, HeaderAgreement::OtherFile},
      {"another name in the local header alone", lfh, "", HeaderAgreement::OtherFile},
      {"another name in the central header alone", timestamp, cdh, HeaderAgreement::OtherFile},
      {"the header's own name in one of them", own, "", HeaderAgreement::Agree},
      {"a CRC-32 that does not match: the field names nothing", stale, "", HeaderAgreement::Agree},
      {"the version byte is not looked at", extra_field(0x7075, unicode_path("lfh.txt", crc, 7)),
       lfh, HeaderAgreement::Agree},
      {"a field too short for its CRC-32 names nothing",
       extra_field(0x7075, std::string("\1\0", 2)), "", HeaderAgreement::Agree},
      {"two fields in the local header", lfh + lfh, lfh, HeaderAgreement::OtherFile},
      {"two fields in the central header, one of them stale", own, own + stale,
       HeaderAgreement::OtherFile},
      // A field past one that runs beyond the area is not one of the area's fields.
      {"a field after a malformed one", timestamp.substr(0, 6) + lfh, "", HeaderAgreement::Agree},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Both headers get the same raw name and differ only in their extra areas, so the result
    // depends on those fields alone. The facts hold pointers into the strings, which is fine as
    // the name and the case outlive the comparison.
    auto facts = [&name](const std::string& extra) {
      HeaderFacts f;
      f.name = reinterpret_cast<const unsigned char*>(name.data());
      f.name_length = static_cast<std::uint16_t>(name.size());
      f.extra = reinterpret_cast<const unsigned char*>(extra.data());
      f.extra_length = static_cast<std::uint16_t>(extra.size());
      return f;
    };
    EXPECT_EQ(compare_headers(facts(c.local_extra), facts(c.central_extra)), c.want);
  }
}

// A field of the end record passes if it holds its all-ones sentinel or the low bits of the ZIP64
// value, 16 bits for disks and counts and 32 for size and offset. One field that does neither
// makes the records disagree.
TEST(EndRecordsAgree, EachFieldItsSentinelOrTheZip64Value) {
  // The end record's fields, and the ZIP64 end record's: disk, directory's disk, entries on
  // the disk, entries, directory size, directory offset.
  struct Fields {
    std::uint64_t disk, directory_disk, disk_entries, entries, size, offset;
  };
  // 70000 entries do not fit in 16 bits, while the size and offset do fit in 32. The table can
  // thus cover both a value that is cut and values that stand unchanged.
  const Fields zip64 = {0, 0, 70000, 70000, 5000000, 123456};
  // Writes the fixed 22 bytes of an end record without a comment. The casts cut each value to its
  // field's width, so a case must give a value as the field would hold it.
  auto end_record = [](const Fields& f) {
    std::string r;
    put_u32(&r, 0x06054b50);
    put_u16(&r, static_cast<std::uint16_t>(f.disk));
    put_u16(&r, static_cast<std::uint16_t>(f.directory_disk));
    put_u16(&r, static_cast<std::uint16_t>(f.disk_entries));
    put_u16(&r, static_cast<std::uint16_t>(f.entries));
    put_u32(&r, static_cast<std::uint32_t>(f.size));
    put_u32(&r, static_cast<std::uint32_t>(f.offset));
    put_u16(&r, 0);
    return r;
  };
  std::string record;
  put_u32(&record, 0x06064b50);
  // The size field counts what follows it, not the signature or itself: 4 bytes of versions, two
  // 4-byte disk numbers and four 8-byte values make 44.
  put_u64(&record, 44);
  // Two 16-bit versions written as one number, both 45, the version that stands for ZIP64.
  put_u32(&record, 0x002d002d);
  put_u32(&record, static_cast<std::uint32_t>(zip64.disk));
  put_u32(&record, static_cast<std::uint32_t>(zip64.directory_disk));
  // The order is that of the record: entries on this disk, entries in all, directory size,
  // directory offset.
  for (std::uint64_t v : {zip64.disk_entries, zip64.entries, zip64.size, zip64.offset}) {
    put_u64(&record, v);
  }
  // 70000 - 65536 = 4464, which is what a writer leaves in the count fields if it stores the low
  // bits and not 0xFFFF.
  const std::uint16_t low = 70000 & 0xFFFF;
  struct Case {
    const char* label;
    Fields end;
    bool agree;
  };
  const Case cases[] = {
      {"every field its sentinel", {0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFFFFFF, 0xFFFFFFFF}, true},
      {"the values that fit, the counts' low 16 bits", {0, 0, low, low, 5000000, 123456}, true},
      {"disk numbers 0xFFFF, the rest real", {0xFFFF, 0xFFFF, low, low, 5000000, 123456}, true},
      {"a disk number of 1", {1, 0, low, low, 5000000, 123456}, false},
      {"the directory's disk 1", {0, 1, low, low, 5000000, 123456}, false},
      {"another count on the disk", {0, 0, 3, low, 5000000, 123456}, false},
      {"another count", {0, 0, low, 3, 5000000, 123456}, false},
      {"another size", {0, 0, low, low, 5000001, 123456}, false},
      {"another offset", {0, 0, low, low, 5000000, 0}, false},
      {"a size of 0xFFFF is no sentinel", {0, 0, low, low, 0xFFFF, 123456}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string end = end_record(c.end);
    EXPECT_EQ(end_records_agree(reinterpret_cast<const unsigned char*>(end.data()),
                                reinterpret_cast<const unsigned char*>(record.data())),
              c.agree);
  }
}

// The argument is an entry's zero-based number, so the capacity must be greater than it: entry
// 4095 still fits 4096 places and entry 4096 is the first to need 8192. Entry 40000 takes two
// doublings at once, from 16384 to 65536.
TEST(EntryIndexGrowth, StartsAt4096AndGrowsToThePowerOfTwoAboveTheEntry) {
  struct Step {
    std::int64_t entry;
    std::int64_t capacity;
  };
  const Step steps[] = {{0, 4096},     {4095, 4096},   {4096, 8192},  {8191, 8192},
                        {8192, 16384}, {16383, 16384}, {40000, 65536}};
  EntryIndex index;
  std::int64_t filled = 0;
  for (const Step& step : steps) {
    ASSERT_TRUE(grow_entry_index(&index, step.entry)) << "entry " << step.entry;
    EXPECT_EQ(index.capacity, step.capacity) << "entry " << step.entry;
    // What was stored before the growth is still there afterwards, in every array.
    for (std::int64_t i = 0; i < filled; ++i) {
      ASSERT_EQ(index.data_offsets[i], 3 * i) << "entry " << step.entry << ", element " << i;
      ASSERT_EQ(index.record_offsets[i], 5 * i) << "entry " << step.entry << ", element " << i;
    }
    // Fills every place up to and including the entry asked for, so the next step has a full range
    // to check. The factors 3 and 5 differ so that one array's contents cannot pass for the
    // other's.
    for (; filled <= step.entry; ++filled) {
      index.data_offsets[filled] = 3 * filled;
      index.record_offsets[filled] = 5 * filled;
    }
  }
  // The arrays are released with free, so growth has to get them from the malloc family. The test
  // owns them, as no scan or fixture is there to release them.
  std::free(index.data_offsets);
  std::free(index.record_offsets);
}

TEST(EntryIndexGrowth, AFirstEntryFarOutGetsOnePowerOfTwo) {
  EntryIndex index;
  // Starting from an index without arrays, the first size is still found by doubling: 4096 and
  // 8192 are too small for entry 10000, and 16384 is the first to exceed it.
  ASSERT_TRUE(grow_entry_index(&index, 10000));
  EXPECT_EQ(index.capacity, 16384);
  std::free(index.data_offsets);
  std::free(index.record_offsets);
}

// Unlike the entry index, this growth asks for a number of bytes beyond those in use. The store
// stays as it is while fill + bytes <= capacity, so 262117 + 27 = 262144 fits and one byte more
// doubles it.
TEST(HeaderStoreGrowth, StartsAt262144AndDoubles) {
  struct Step {
    std::int64_t fill;   // bytes in use before the request
    std::int64_t bytes;  // room asked for
    std::int64_t capacity;
  };
  const Step steps[] = {
      {0, 27, 262144},                // the first record
      {262144 - 27, 27, 262144},      // fits exactly
      {262144 - 27, 28, 524288},      // one byte more doubles
      {524288 - 100, 100, 524288},    // fits exactly again
      {524288, 65535 + 27, 1048576},  // the longest record on a full store
  };
  HeaderStore store;
  for (const Step& step : steps) {
    // Fill the bytes in use with a pattern that must survive the move.
    for (std::int64_t i = store.fill; i < step.fill; ++i) {
      store.buffer[i] = static_cast<unsigned char>(i * 7);
    }
    // The fill is set by hand, standing for records already stored. It must be right before the
    // growth, as that works out the room from it.
    store.fill = step.fill;
    ASSERT_TRUE(grow_header_store(&store, step.bytes)) << "fill " << step.fill;
    EXPECT_EQ(store.capacity, step.capacity) << "fill " << step.fill << ", bytes " << step.bytes;
    for (std::int64_t i = 0; i < store.fill; ++i) {
      ASSERT_EQ(store.buffer[i], static_cast<unsigned char>(i * 7)) << "byte " << i;
    }
  }
  std::free(store.buffer);

  // A store without a buffer takes the largest request of the table at its starting size, since
  // 65562 is below 262144. No doubling is due.
  HeaderStore fresh;
  ASSERT_TRUE(grow_header_store(&fresh, 65535 + 27));
  EXPECT_EQ(fresh.capacity, 262144);
  std::free(fresh.buffer);
}

// ---------------------------------------------------------------------------------------------
// What a scan records (in-process)

// The inputs, their indexes and the header store are the fixture's own, handed to the scan as
// the opening hands them on.
class ScanRecords : public ::testing::Test {
 protected:
  ~ScanRecords() override { release(); }

  // Closes the inputs and lets go of the indexes and the store, for a scan afresh.
  void release() {
    // May run at any time, also for inputs never opened and indexes never grown, as free ignores a
    // null pointer. The index and the store are reset after freeing: the destructor calls this
    // again, and pointers left in place would then be freed twice.
    for (int input : {k_input_a, k_input_b}) {
      close_input_stream(&streams_[input]);
      std::free(indexes_[input].data_offsets);
      std::free(indexes_[input].record_offsets);
      indexes_[input] = EntryIndex{};
    }
    std::free(store_.buffer);
    store_ = HeaderStore{};
  }

  // Opens `bytes` as input `input`, its size measured as the opening measures it, then scans
  // it. Returns the scan's failure message, "" for none.
  std::string scan(int input, const std::string& bytes) {
    // Scans of one test share the store, so the records of a second scan follow those of the first
    // until release is called.
    dir_.write(names_[input], bytes);
    // The text returned is neither empty nor a scan message, so a test comparing the result fails
    // at this point instead of reading an index that was never filled.
    if (!open_input_stream(&streams_[input], dir_.file(names_[input]).c_str())) return "no open";
    streams_[input].size = static_cast<std::int64_t>(bytes.size());
    Result<ScannedInput> scanned =
        scan_archive({input, &streams_[input], names_[input], &indexes_[input]}, &store_, false);
    return scanned.failure().message();
  }

  // The record's length is read from the record itself, so the comparison in expect_index also
  // catches one stored with a wrong length.
  std::string stored_record(std::int64_t offset) const {
    const unsigned char* p = record_at(store_, offset);
    return std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(record_size(p)));
  }

  // Checks input `input`'s index against `entries`, whose local headers stand at `offsets`
  // and whose records begin at `first_record` in the store.
  void expect_index(int input, const std::vector<ZipEntry>& entries,
                    const std::vector<std::uint64_t>& offsets, std::int64_t first_record) {
    const EntryIndex& index = indexes_[input];
    ASSERT_EQ(index.entry_count, static_cast<std::int64_t>(entries.size()));
    // Records lie one after the other without gaps, so the expected offset can be carried along.
    // For names of 9 and 14 bytes the first three records would begin at 0, 37 and 79.
    std::int64_t record = first_record;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const ZipEntry& e = entries[i];
      ASSERT_EQ(index.record_offsets[i], record) << "input " << input << ", entry " << i;
      // The data follows the 30 fixed header bytes, the name and the extra field, so a header at 0
      // with a 7-byte name and 9 extra bytes has its data at 46.
      ASSERT_EQ(index.data_offsets[i],
                static_cast<std::int64_t>(offsets[i] + 30 + e.name.size() + e.extra.size()))
          << "input " << input << ", entry " << i;
      // The way back is checked as well: the record and the data offset are enough to find where
      // the local header began, so the index need not hold that offset.
      ASSERT_EQ(local_header_offset(record_at(store_, record), index.data_offsets[i]),
                static_cast<std::int64_t>(offsets[i]))
          << "input " << input << ", entry " << i;
      ASSERT_EQ(stored_record(record), record_of(e)) << "input " << input << ", entry " << i;
      // The extra field adds nothing to a record's length here, although it does count for the
      // data offset above.
      record += static_cast<std::int64_t>(28 + e.name.size());
    }
  }

  ScratchDir dir_;
  // Streams, indexes and names are all picked by the same input number, so k_input_a and k_input_b
  // must be valid places in arrays of two.
  const char* names_[2] = {"a.zip", "b.zip"};
  InputStream streams_[2];
  EntryIndex indexes_[2];
  HeaderStore store_;
};

TEST_F(ScanRecords, RecordsKeepTheHeaderAsStoredAndDataOffsetsSkipTheExtraField) {
  ZipEntry plain = deflated_entry("plain.txt", std::string(3000, 'p'), 6);
  // Nothing but the signature is judged: odd versions, flags, methods and CRCs pass as they are.
  ZipEntry odd = raw_entry("odd/fields.bin", 40, 12345, 0xDEADBEEF);
  odd.version_needed = 63;
  odd.flags = 0x0801;  // encrypted, UTF-8 name
  odd.method = 14;
  odd.time = 0xFFFF;
  odd.date = 0x0000;
  odd.extra = std::string("\x55\x54\x05\x00\x01\x00\x00\x00\x00", 9);
  ZipEntry long_extra = stored_entry("with space \xC3\xA9.txt", "after a long extra field");
  // These bytes form no valid field: read as one, its size would be 0x7f7f, far more than the 300
  // there are. The scan needs only the area's length to step over it to the data.
  long_extra.extra = std::string(300, '\x7f');
  const std::vector<ZipEntry> entries = {plain, odd, long_extra};
  std::vector<std::uint64_t> offsets;
  ASSERT_EQ(scan(k_input_a, build_zip(entries, {}, &offsets)), "");

  expect_index(k_input_a, entries, offsets, 0);
  EXPECT_EQ(store_.fill, static_cast<std::int64_t>(3 * std::size_t{28} + plain.name.size() +
                                                   odd.name.size() + long_extra.name.size()));
  // A scan must touch only the index it was handed, so B's stays empty.
  EXPECT_EQ(indexes_[k_input_b].entry_count, 0);
}

TEST_F(ScanRecords, AnInputWithMoreEntriesThanTheTablesCanNumberIsRefused) {
  // The limit is far beyond what memory holds; an index that already holds that many entries
  // stands in for such an input, and the check comes before the arrays are touched. The walk
  // counts the entries it takes in the index (an input without a central directory).
  indexes_[k_input_a].entry_count = k_max_entries;
  // One place more than the count means that no growth is due for the next entry, so the test does
  // not ask for an allocation of that size.
  indexes_[k_input_a].capacity = k_max_entries + 1;
  EXPECT_EQ(scan(k_input_a, local_entries_only({stored_entry("one", "1")})),
            "Too many entries in a.zip: at most 4294967294 are supported\n");
  // The scan stopped before the arrays, which this index does not have.
  indexes_[k_input_a] = EntryIndex{};
}

// The three counts straddle the doublings: the 4096th entry has number 4095 and fits, the 4097th
// needs 8192 places and the 8193rd needs 16384. Every earlier entry is then checked again through
// the whole index.
TEST_F(ScanRecords, TheEntryAfter4096GrowsTheArrays) {
  struct Case {
    int entries;
    std::int64_t capacity;
  };
  const Case cases[] = {{4096, 4096}, {4097, 8192}, {8193, 16384}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.entries) + " entries");
    // All cases run in one fixture. Without a release the next scan would go on counting in the
    // old index and its records would not begin at 0.
    release();
    std::vector<ZipEntry> entries;
    for (int i = 0; i < c.entries; ++i) {
      entries.push_back(raw_entry(numbered("e", i, 5), static_cast<std::uint32_t>(i % 3), 0,
                                  static_cast<std::uint32_t>(i)));
    }
    std::vector<std::uint64_t> offsets;
    ASSERT_EQ(scan(k_input_a, local_entries_only(entries, &offsets)), "");
    EXPECT_EQ(indexes_[k_input_a].capacity, c.capacity);
    expect_index(k_input_a, entries, offsets, 0);
  }
}

// What an index holds must be offsets into the store and not addresses, as the buffer may move on
// each growth. The 1150th record is the first not to fit in 262144 bytes, and B's 1100th the first
// not to fit in 524288.
TEST_F(ScanRecords, AAndBShareOneStoreThatMovesWhileBothAreScanned) {
  // 1200 records of 228 bytes pass 262144 during A and 524288 during B, so the store moves
  // under both inputs' records.
  std::vector<ZipEntry> a_entries, b_entries;
  for (int i = 0; i < 1200; ++i) {
    a_entries.push_back(raw_entry(numbered("a/", i, 198), 1, 1, static_cast<std::uint32_t>(i)));
    b_entries.push_back(raw_entry(numbered("B/", i, 198), 2, 2, static_cast<std::uint32_t>(i)));
  }
  std::vector<std::uint64_t> a_offsets, b_offsets;
  ASSERT_EQ(scan(k_input_a, build_zip(a_entries, {}, &a_offsets)), "");
  // Kept before B is scanned: this is where A's records end and B's first one begins.
  const std::int64_t a_fill = store_.fill;
  EXPECT_EQ(a_fill, 1200 * 228);
  EXPECT_EQ(store_.capacity, 524288);
  ASSERT_EQ(scan(k_input_b, build_zip(b_entries, {}, &b_offsets)), "");

  EXPECT_EQ(store_.fill, 2 * 1200 * 228);
  EXPECT_EQ(store_.capacity, 1048576);
  // A's records come first and are still intact after the store moved; B's follow them.
  expect_index(k_input_a, a_entries, a_offsets, 0);
  expect_index(k_input_b, b_entries, b_offsets, a_fill);
}

// ---------------------------------------------------------------------------------------------
// How a scan ends (end to end)

struct ScanEndCase {
  std::string label;
  std::string a;                  // bytes of a.zip
  std::string b;                  // bytes of b.zip
  std::vector<ZipEntry> written;  // the output's entries (B is never chosen here)
  // If false, only the comparison with the expected bytes is made and the outside readers are not
  // run on the output.
  bool real = true;               // the entries hold real data, so real readers can test them
};

// Each of these inputs ends the scan without an error: exit status 0, nothing printed, and an
// output holding just the entries found up to that point. An input with no entries at all still
// yields an archive.
TEST(ScanRun, SilentEndsKeepEveryEntryBeforeThem) {
  const ZipEntry one = stored_entry("one.txt", "first file\n");
  const ZipEntry two = deflated_entry("two.txt", std::string(2000, 't') + "wo\n", 6);
  const ZipEntry three = stored_entry("dir/three.txt", "3");
  ZipEntry empty_with_extra = stored_entry("empty.txt", "");
  empty_with_extra.extra = std::string("\x55\x54\x05\x00\x01\x10\x20\x30\x40", 9);
  ZipEntry odd = raw_entry("odd.bin", 40, 12345, 0xDEADBEEF);
  odd.version_needed = 63;
  odd.flags = 0x0801;
  odd.method = 14;
  const std::string full = build_zip({one, two});
  // Used as the other input where a case is about A alone, so that whatever is written can only
  // come from A.
  const std::string no_entries = build_zip({});
  const std::vector<ScanEndCase> cases = {
      {"A is empty", "", no_entries, {}},
      {"A is shorter than a signature", "PK\x03", no_entries, {}},
      {"A is an end record alone", no_entries, no_entries, {}},
      // Local headers that no central header lists are no entries, as every reader sees them.
      {"A's end record lists none of its local headers",
       local_entries_then_empty_directory({one}),
       no_entries,
       {}},
      {"B's end record lists none of its local headers",
       full,
       local_entries_then_empty_directory({one, two, three}),
       {one, two}},
      {"B is empty", full, "", {one, two}},
      {"B is shorter than a signature", full, "PK", {one, two}},
      {"A has no central directory",
       local_entries_only({one, two, three}),
       no_entries,
       {one, two, three}},
      {"A ends in 3 bytes where a signature should stand",
       local_entries_only({one, two, three}) + "PK\x01",
       no_entries,
       {one, two, three}},
      {"A's last extra field ends exactly at the end of the file",
       local_entries_only({one, empty_with_extra}),
       no_entries,
       {one, empty_with_extra}},
      {"no header field but the signature is judged",
       build_zip({one, odd}),
       no_entries,
       {one, odd},
       false},
  };
  for (const ScanEndCase& c : cases) {
    SCOPED_TRACE(c.label);
    ScratchDir dir;
    dir.write("a.zip", c.a);
    dir.write("b.zip", c.b);
    RunResult r = run_in(dir, {"/q", "a.zip", "b.zip", "out.zip"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "");
    // Asserted, not expected, because the lines below read this file. A failure here ends the
    // whole test, the remaining cases included.
    ASSERT_TRUE(dir.exists("out.zip"));
    // Compares the whole archive byte for byte, so order, headers and directory are covered along
    // with the data.
    EXPECT_EQ(dir.read("out.zip"), expected_output(c.written));
    if (c.real) expect_readers_accept(dir, "out.zip", names_of(c.written));
  }
}

struct ScanFailureCase {
  std::string label;
  std::string a;                 // bytes of A
  std::string b;                 // bytes of B
  std::string err;               // the exact standard error
  // The two differ in the case where the command line says "text" and the file is text.zip. The
  // message must give the name as completed, not as typed.
  std::string a_file = "a.zip";  // A's file, and the name A is given by on the command line
  std::string a_arg = "a.zip";
};

// Each case must end with status 1, exactly the given message and no output file. A wrong
// signature is reported with the input and offset, while an entry that runs past the end gets the
// one general message without a name.
TEST(ScanRun, UnreadableInputsFailWithTheirMessage) {
  const ZipEntry one = stored_entry("one.txt", "first file\n");
  const ZipEntry two = deflated_entry("two.txt", std::string(2000, 't') + "wo\n", 6);
  const ZipEntry three = stored_entry("dir/three.txt", "3");
  const std::string no_entries = build_zip({});
  const std::string truncated = "Truncated or corrupt ZIP file\n";

  // A data descriptor's signature after the data, as a streaming writer leaves it.
  std::string descriptor_after;
  // Placed after the first entry, this signature stands at 30 + 7 + 11 = 48: the fixed header,
  // "one.txt" and its data. With no directory to go by, the walk expects a header signature there,
  // hence the offset in the message.
  put_u32(&descriptor_after, 0x08074b50);
  put_u32(&descriptor_after, one.crc);
  put_u32(&descriptor_after, one.compressed_size);
  put_u32(&descriptor_after, one.uncompressed_size);

  ZipEntry unnamed = stored_entry("", "no name");
  ZipEntry with_extra = stored_entry("extra.txt", "");
  // The entry has no data, so cutting 30 bytes from the file leaves 10 of these 40 and the cut
  // falls inside the extra field.
  with_extra.extra = std::string(40, 'e');
  ZipEntry overclaims = two;
  overclaims.compressed_size = 0x10000;  // more than the whole archive holds
  const ZipEntry only_b = stored_entry("only-in-b.txt", std::string(500, 'b'));

  // The cuts follow from the layout: 29 bytes are one short of the fixed header, and 36 are one
  // short of the header with its 7-byte name. The entry that overclaims appears twice, as the
  // message depends on whether the archive has a central directory to be held against.
  const std::vector<ScanFailureCase> cases = {
      {"B is not an archive (named as normalised)", build_zip({one}), "plain text\n",
       "Invalid ZIP signature in b.zip at offset 0\n"},
      {"A is not an archive (named as normalised)", "plain text\n", no_entries,
       "Invalid ZIP signature in text.zip at offset 0\n", "text.zip", "text"},
      {"a data descriptor's signature after an entry",
       local_entries_only({one}) + descriptor_after + local_entries_only({two}), no_entries,
       "Invalid ZIP signature in a.zip at offset 48\n"},
      {"a name length of 0 in B's second entry", build_zip({one}), build_zip({one, unnamed}),
       truncated},
      {"A is a local header's signature alone", "PK\x03\x04", no_entries, truncated},
      {"A's header ends 1 byte short", build_zip({one}).substr(0, 29), no_entries, truncated},
      {"A's name ends 1 byte short", build_zip({one}).substr(0, 36), no_entries, truncated},
      {"A's extra field runs past the end", without_last(local_entries_only({with_extra}), 30),
       no_entries, truncated},
      {"A's last entry's data runs 1 byte past the end",
       without_last(local_entries_only({one, two}), 1), no_entries, truncated},
      {"B's entry, never chosen, runs past the end", build_zip({one}),
       without_last(local_entries_only({only_b}), 5), truncated},
      {"an entry claims more data than the whole archive",
       local_entries_only({overclaims, one, three}), no_entries, truncated},
      {"a listed entry claims more data than the whole archive",
       build_zip({overclaims, one, three}), no_entries,
       "Corrupt ZIP file a.zip: its local headers and its central directory disagree\n"},
  };
  for (const ScanFailureCase& c : cases) {
    SCOPED_TRACE(c.label);
    ScratchDir dir;
    dir.write(c.a_file, c.a);
    dir.write("b.zip", c.b);
    RunResult r = run_in(dir, {"/q", c.a_arg, "b.zip", "out.zip"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
    // The output must not remain after a failure, whether it was never created or removed again.
    EXPECT_FALSE(dir.exists("out.zip")) << "the output was left behind";
  }
}

struct RefusalCase {
  std::string label;
  std::function<bool(const ScratchDir&)> make;  // makes a.zip and b.zip; false: cannot here
  std::vector<std::string> words;               // what the message must name
};

TEST(ScanRun, RefusedEntriesAndReadErrorsNameTheInput) {
  const ZipEntry one = stored_entry("one.txt", "first file\n");
  const ZipEntry two = deflated_entry("two.txt", std::string(2000, 't') + "wo\n", 6);
  // Flag bit 3 without a descriptor after the data.
  ZipEntry sizes_too = two;
  // build_zip still writes the sizes into the local header and nothing after the data, so the flag
  // announces a descriptor that is not there.
  sizes_too.flags |= 0x0008;
  ZipEntry aes = two;
  aes.method = 99;
  aes.flags |= 0x0001;
  aes.extra = std::string("\x01\x99\x07\x00\x02\x00\x41\x45\x03\x08\x00", 11);
  const std::string no_entries = build_zip({});
  // The offset of B's second entry, 30 + 7 + 11 = 48, as the message must give it. It is computed
  // from the first entry, so it follows if that entry changes.
  const std::string after_one = std::to_string(30 + one.name.size() + one.data.size());

  auto files = [](std::string a, std::string b) {
    // The strings are captured by value, since this function object is called long after files()
    // has returned.
    return [a, b](const ScratchDir& dir) {
      dir.write("a.zip", a);
      dir.write("b.zip", b);
      return true;
    };
  };
  const std::vector<RefusalCase> cases = {
      {"flag bit 3 with the sizes in the local header and no descriptor",
       files(build_zip({one}), build_zip({one, sizes_too})),
       {"b.zip", after_one}},
      {"method 99 on B's second entry",
       files(build_zip({one}), build_zip({one, aes})),
       {"b.zip", after_one}},
      {"B is a directory",
       [&](const ScratchDir& dir) {
         dir.write("a.zip", build_zip({one}));
         // On Linux a directory can be opened for reading and only the read fails, with EISDIR.
         // The case therefore tests a read error after a successful open.
         return mkdir(dir.file("b.zip").c_str(), 0700) == 0;
       },
       {"b.zip", std::strerror(EISDIR)}},
      {"A is a directory",
       [&](const ScratchDir& dir) {
         dir.write("b.zip", build_zip({one}));
         return mkdir(dir.file("a.zip").c_str(), 0700) == 0;
       },
       {"a.zip", std::strerror(EISDIR)}},
  };
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.label);
    ScratchDir dir;
    if (!c.make(dir)) {
      // A case that cannot be set up is noted and passed over, not failed, as the cause lies in
      // the environment and not in the scan.
      std::fprintf(stderr, "note: case \"%s\" cannot be set up here; not run\n", c.label.c_str());
      continue;
    }
    RunResult r = run_in(dir, {"/q", "a.zip", "b.zip", "out.zip"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    for (const std::string& word : c.words) {
      EXPECT_TRUE(mentions(r.err, word))
          << "the message does not name \"" << word << "\": " << r.err;
    }
    // Counting line ends makes sure that one problem gives one message, with no second line from a
    // later stage.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << "one message line: " << r.err;
    EXPECT_FALSE(dir.exists("out.zip")) << "the output was left behind";
  }
}

// No separate output is named here, so A is the file at stake. B fails in three ways: a wrong
// signature, data cut 1 byte short, and a flag for a descriptor that does not follow. In each case
// A must be byte for byte what it was.
TEST(ScanRun, AFailedScanInTheTwoNameFormLeavesAAsItWas) {
  const ZipEntry one = stored_entry("one.txt", std::string(3000, '1'));
  ZipEntry streamed = stored_entry("s.txt", "streamed");
  streamed.flags = 0x0008;
  const std::string a = build_zip({one});
  const std::vector<std::string> bad_b = {
      "not an archive",
      without_last(local_entries_only({one}), 1),
      build_zip({streamed}),
  };
  for (const std::string& b : bad_b) {
    ScratchDir dir;
    dir.write("a.zip", a);
    dir.write("b.zip", b);
    RunResult r = run_in(dir, {"/q", "/y", "a.zip", "b.zip"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err, "");
    EXPECT_EQ(dir.read("a.zip"), a);
  }
}

// Extra fields of exactly 65,535 bytes, all of them metadata, in both headers: too long to
// stand in one view with the name, and carried whole, as A's file and as a file that only B
// has (/or).
TEST(ScanRun, AMetadataAreaOf65535BytesIsCarriedWhole) {
  auto metadata_area = [](char fill) {
    std::string area = extra_field(0x5455, std::string("\1\0\0\0\0", 5));
    // A Unicode comment field whose CRC-32 names no comment, which readers pass over.
    const std::string data = std::string(1, '\1') + std::string(4, '\0');
    // The padding is what is left after the 9-byte timestamp field, this field's 4-byte header and
    // its 5 leading bytes: 65535 - 9 - 4 - 5 = 65517. The area's size is read before the append,
    // so it is still 9 here.
    area += extra_field(0x6375, data + std::string(0xFFFF - area.size() - 4 - data.size(), fill));
    return area;
  };
  ZipEntry large = deflated_entry("large-metadata.txt", text_of(3000, "large"), 9);
  // Different fill letters for the local and the central area make it show if one were written in
  // the place of the other.
  large.extra = metadata_area('l');
  large.central_extra = metadata_area('c');
  ASSERT_EQ(large.extra.size(), 0xFFFFu);
  ZipEntry other = stored_entry("other.txt", "the other file\n");
  // A copy under another name, so no file of A matches it and /or is what brings it into the
  // output.
  ZipEntry b_only = large;
  b_only.name = "only-in-b.txt";
  const struct {
    const char* label;
    std::string a, b;
    std::vector<ZipEntry> written;
  } cases[] = {
      {"as A's file", build_zip({large, other}), build_zip({other}), {large, other}},
      {"as a file only B has", build_zip({other}), build_zip({b_only}), {other, b_only}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ScratchDir dir;
    dir.write("a.zip", c.a);
    dir.write("b.zip", c.b);
    RunResult r = run_in(dir, {"/q", "/or", "a.zip", "b.zip", "out.zip"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const std::string out = dir.read("out.zip");
    EXPECT_EQ(out.size(), expected_output(c.written).size());
    // Compared inside EXPECT_TRUE, as EXPECT_EQ would print both archives on a failure, each over
    // 131070 bytes of metadata. The size check before it gives a first hint.
    EXPECT_TRUE(out == expected_output(c.written)) << "the output is not the one expected";
    expect_readers_accept(dir, "out.zip", names_of(c.written));
  }
}

TEST(ScanRun, MoreThan4096EntriesAreAllWritten) {
  std::vector<ZipEntry> entries;
  for (int i = 0; i < 4097; ++i) {
    entries.push_back(stored_entry(numbered("f/", i, 5) + ".txt", std::to_string(i)));
  }
  ScratchDir dir;
  dir.write("a.zip", build_zip(entries));
  // B holds the last and the first of A's entries in reverse order. The last has number 4096, the
  // first to lie beyond the index's starting capacity, and the output must still follow A's order.
  dir.write("b.zip", build_zip({entries[4096], entries[0]}));
  RunResult r = run_in(dir, {"/q", "a.zip", "b.zip", "out.zip"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  ASSERT_TRUE(dir.exists("out.zip"));
  EXPECT_EQ(dir.read("out.zip"), expected_output(entries));
  expect_readers_accept(dir, "out.zip", names_of(entries));
}

}  // namespace
}  // namespace kiv_test
