// Writing the output: the central directory and end records byte by byte (in-process, with the
// output's position set past the classic limits), append_data's failures, and whole runs of the
// built binary whose outputs are compared with the builder's prediction and opened by real
// readers. A run whose output really passes 4 GiB is slow and runs only with KIV_SLOW_TESTS=1.

#include "writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "command_line.h"
#include "scanner.h"
#include "stage_values.h"
#include "support/kiv_process.h"
#include "support/readers.h"
#include "support/zip_builder.h"
#include "support/zip_reader.h"

namespace kiv_test {
namespace {

// ---------------------------------------------------------------------------------------------
// Shared helpers

// Bytes written as hexadecimal pairs; blanks between them are ignored.
std::string hex(const char* text) {
  std::string bytes;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p == ' ') continue;
    const char pair[3] = {p[0], p[1], '\0'};
    bytes.push_back(static_cast<char>(std::strtoul(pair, nullptr, 16)));
    ++p;
  }
  return bytes;
}

// Text that deflate shrinks to about half: words drawn from a small list.
std::string varied_text(std::size_t length) {
  static const char* const words[] = {"alpha ", "bravo ", "charlie ", "delta\n", "echo ",
                                      "fox ",   "golf\n", "hotel ",   "india ",  "juliet "};
  std::string text;
  std::uint32_t state = 12345;
  while (text.size() < length) {
    state = state * 1103515245u + 12345u;
    text += words[(state >> 16) % 10];
  }
  text.resize(length);
  return text;
}

// ---------------------------------------------------------------------------------------------
// Central directory and end records (in-process)

// Drives write_central_directory and write_end_record on records and a plan set up by hand,
// with the output's position set to where the central directory would begin. Only what those
// two write reaches the file, so offsets far beyond what the file holds can be tried. The
// store, A's index, the plan and the output are the fixture's own.
class DirectoryLayout : public ::testing::Test {
 protected:
  DirectoryLayout() : path_(dir_.file("out.zip")), stream_(std::make_unique<OutputStream>()) {
    inputs_.a.entries = &a_;
    inputs_.b.entries = &b_;
  }
  void SetUp() override {
    const int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    attach_output_stream(stream_.get(), fd);
  }
  void TearDown() override {
    abandon_output_stream(stream_.get());
    std::free(store_.buffer);
    std::free(a_.data_offsets);
    std::free(a_.record_offsets);
    release_output_plan(&plan_);
    store_ = HeaderStore{};
    a_ = EntryIndex{};
    rows_ = WrittenRows{};
  }

  std::int64_t add_record(const ZipEntry& e) {
    const std::string bytes = record_of(e);
    const std::int64_t offset = store_.fill;
    EXPECT_TRUE(grow_header_store(&store_, static_cast<std::int64_t>(bytes.size())));
    std::memcpy(store_.buffer + offset, bytes.data(), bytes.size());
    store_.fill += static_cast<std::int64_t>(bytes.size());
    return offset;
  }

  // Writes the directory of `count` entries, entry i with record `records[i]` (or the last
  // record, past the end of `records`) as A's own copy and local header at `local_offsets[i]`,
  // the directory beginning at `directory_offset`. Returns what reached the file.
  std::string write_directory(const std::vector<std::int64_t>& records,
                              const std::vector<std::int64_t>& local_offsets,
                              std::int64_t directory_offset) {
    const std::size_t count = local_offsets.size();
    EXPECT_TRUE(grow_entry_index(&a_, static_cast<std::int64_t>(records.size())));
    for (std::size_t i = 0; i < records.size(); ++i) a_.record_offsets[i] = records[i];
    a_.entry_count = static_cast<std::int64_t>(records.size());
    rows_.local_offsets = static_cast<std::int64_t*>(std::calloc(count + 1, sizeof(std::int64_t)));
    plan_.a_entries = static_cast<std::uint32_t*>(std::calloc(count + 1, sizeof(std::uint32_t)));
    plan_.b_entries = static_cast<std::uint32_t*>(std::calloc(count + 1, sizeof(std::uint32_t)));
    // No match in B: each row goes out with A's copy.
    plan_.outcomes = static_cast<std::uint8_t*>(std::calloc(count + 1, 1));
    for (std::size_t i = 0; i < count; ++i) {
      rows_.local_offsets[i] = local_offsets[i];
      plan_.a_entries[i] = static_cast<std::uint32_t>(std::min(i, records.size() - 1));
      plan_.b_entries[i] = k_no_entry;
    }
    plan_.row_count = rows_.entry_count = static_cast<std::int64_t>(count);
    stream_->position = directory_offset;
    const RunOutput output = {stream_.get(), path_.c_str()};
    Result<CentralDirectory> directory =
        write_central_directory(output, inputs_, store_, plan_, rows_);
    EXPECT_TRUE(directory.ok()) << directory.failure().message();
    Result<std::int64_t> size =
        write_end_record(output, rows_, directory.value(), inputs_.a, store_);
    EXPECT_TRUE(size.ok()) << size.failure().message();
    output_size_ = size.value();
    EXPECT_TRUE(flush_output(stream_.get()));
    return dir_.read("out.zip");
  }

  ScratchDir dir_;
  std::string path_;
  std::unique_ptr<OutputStream> stream_;
  HeaderStore store_;
  EntryIndex a_;
  EntryIndex b_;
  ScannedInputs inputs_;
  OutputPlan plan_;
  WrittenRows rows_;
  std::int64_t output_size_ = 0;  // what the end record's writer returned
};

ZipEntry record_a() {
  ZipEntry e = raw_entry("a.txt", 100, 200, 0x11223344);
  e.version_needed = 20;
  e.method = 8;
  e.extra = std::string(9, 'x');  // the input's extra field, which the output never carries
  return e;
}

ZipEntry record_big() {
  ZipEntry e = raw_entry("big/b.bin", 0, 0x80000000, 0xAABBCCDD);
  e.version_needed = 10;
  e.method = 0;
  e.compressed_size = 0x80000000;
  return e;
}

ZipEntry record_c() {
  ZipEntry e = raw_entry("c", 5, 7, 0x01020304);
  e.version_needed = 63;
  e.flags = 0x0800;
  e.method = 14;
  e.time = 0;
  e.date = 0x21;
  return e;
}

TEST_F(DirectoryLayout, WithinTheClassicLimitsOnlyTheClassicRecordsAreWritten) {
  const std::int64_t a = add_record(record_a());
  const std::int64_t big = add_record(record_big());
  const std::string bytes = write_directory({a, big}, {0, 0x1234}, 0x2000);
  const std::string expected =
      hex("504B0102 1400 1400 0000 0800 0060 215A 44332211 64000000 C8000000 0500"
          " 0000 0000 0000 0000 20000000 00000000") +
      "a.txt" +
      hex("504B0102 1400 0A00 0000 0000 0060 215A DDCCBBAA 00000080 00000080 0900"
          " 0000 0000 0000 0000 20000000 34120000") +
      "big/b.bin" + hex("504B0506 0000 0000 0200 0200 6A000000 00200000 0000");
  EXPECT_EQ(bytes, expected);
  EXPECT_EQ(output_size_, 0x2000 + 106 + 22);
}

TEST_F(DirectoryLayout, PastFourGiBTheZip64RecordsAndExtraFieldsAreWritten) {
  const std::int64_t a = add_record(record_a());
  const std::int64_t big = add_record(record_big());
  const std::int64_t c = add_record(record_c());
  const std::string bytes =
      write_directory({a, big, c}, {0x10, 0x100000010, 0x200000000}, 0x200000040);
  const std::string expected =
      // A header below 4 GiB stays as it is.
      hex("504B0102 1400 1400 0000 0800 0060 215A 44332211 64000000 C8000000 0500"
          " 0000 0000 0000 0000 20000000 10000000") +
      "a.txt" +
      // Past 4 GiB: version needed at least 4.5 (and version made by with it), offset
      // 0xFFFFFFFF, the real one in a ZIP64 extra field of 12 bytes.
      hex("504B0102 2D00 2D00 0000 0000 0060 215A DDCCBBAA 00000080 00000080 0900"
          " 0C00 0000 0000 0000 20000000 FFFFFFFF") +
      "big/b.bin" + hex("0100 0800 1000000001000000") +
      // A higher version needed is kept.
      hex("504B0102 3F00 3F00 0008 0E00 0000 2100 04030201 05000000 07000000 0100"
          " 0C00 0000 0000 0000 20000000 FFFFFFFF") +
      "c" + hex("0100 0800 0000000002000000") +
      // The ZIP64 end record at 0x2000000F1: 3 entries, directory of 0xB1 bytes at
      // 0x200000040.
      hex("504B0606 2C00000000000000 2D00 2D00 00000000 00000000 0300000000000000"
          " 0300000000000000 B100000000000000 4000000002000000") +
      // Its locator: disk 0, the record's offset, 1 disk in all.
      hex("504B0607 00000000 F100000002000000 01000000") +
      // The classic end record: real counts and size, the offset's sentinel.
      hex("504B0506 0000 0000 0300 0300 B1000000 FFFFFFFF 0000");
  EXPECT_EQ(bytes, expected);
  EXPECT_EQ(output_size_, 0x2000000F1 + 56 + 20 + 22);
}

struct LimitCase {
  const char* label;
  int count;                       // entries, all with a one-byte name
  std::int64_t last_local_offset;  // of the last entry; the others lie at 10 * i
  std::int64_t directory_offset;
  bool zip64_end;    // the ZIP64 end record and locator are written
  bool zip64_extra;  // the last central header carries the ZIP64 extra field
  std::uint16_t classic_count;
  std::uint32_t classic_offset;
};

TEST_F(DirectoryLayout, EachClassicFieldOverflowsAtItsOwnLimit) {
  const LimitCase cases[] = {
      {"65535 entries fit", 65535, 655340, 0x1000000, false, false, 65535, 0x1000000},
      {"65536 entries", 65536, 655350, 0x1000000, true, false, 0xFFFF, 0x1000000},
      {"a local header at 0xFFFFFFFE", 1, 0xFFFFFFFE, 0x100000000, true, false, 1, 0xFFFFFFFF},
      {"a local header at 0xFFFFFFFF", 1, 0xFFFFFFFF, 0x100000040, true, true, 1, 0xFFFFFFFF},
      {"the directory at 0xFFFFFFFE", 1, 0, 0xFFFFFFFE, false, false, 1, 0xFFFFFFFE},
      {"the directory at 0xFFFFFFFF", 1, 0, 0xFFFFFFFF, true, false, 1, 0xFFFFFFFF},
  };
  for (const LimitCase& c : cases) {
    SCOPED_TRACE(c.label);
    TearDown();
    SetUp();
    ZipEntry n = raw_entry("n", 3, 3, 0x12345678);
    const std::int64_t record = add_record(n);
    std::vector<std::int64_t> locals;
    for (int i = 0; i + 1 < c.count; ++i) locals.push_back(10 * std::int64_t{i});
    locals.push_back(c.last_local_offset);
    const std::string bytes = write_directory({record}, locals, c.directory_offset);

    const std::size_t last = static_cast<std::size_t>(c.count - 1) * 47;
    const std::size_t directory_size = last + 47 + (c.zip64_extra ? 12 : 0);
    ASSERT_GE(bytes.size(), directory_size + 22);
    ASSERT_EQ(get_u32(bytes, last), 0x02014b50u);
    EXPECT_EQ(get_u16(bytes, last + 30), c.zip64_extra ? 12 : 0) << "extra field length";
    if (c.zip64_extra) {
      EXPECT_EQ(get_u32(bytes, last + 42), 0xFFFFFFFFu);
      EXPECT_EQ(get_u16(bytes, last + 47), 0x0001);
      EXPECT_EQ(get_u16(bytes, last + 49), 8);
      EXPECT_EQ(get_u64(bytes, last + 51), static_cast<std::uint64_t>(c.last_local_offset));
    } else {
      EXPECT_EQ(get_u32(bytes, last + 42), static_cast<std::uint32_t>(c.last_local_offset));
    }

    std::size_t end = directory_size;
    if (c.zip64_end) {
      ASSERT_EQ(bytes.size(), directory_size + 56 + 20 + 22);
      EXPECT_EQ(get_u32(bytes, end), 0x06064b50u);
      EXPECT_EQ(get_u64(bytes, end + 4), 44u);
      EXPECT_EQ(get_u16(bytes, end + 12), 45);
      EXPECT_EQ(get_u16(bytes, end + 14), 45);
      EXPECT_EQ(get_u32(bytes, end + 16), 0u);
      EXPECT_EQ(get_u32(bytes, end + 20), 0u);
      EXPECT_EQ(get_u64(bytes, end + 24), static_cast<std::uint64_t>(c.count));
      EXPECT_EQ(get_u64(bytes, end + 32), static_cast<std::uint64_t>(c.count));
      EXPECT_EQ(get_u64(bytes, end + 40), directory_size);
      EXPECT_EQ(get_u64(bytes, end + 48), static_cast<std::uint64_t>(c.directory_offset));
      EXPECT_EQ(get_u32(bytes, end + 56), 0x07064b50u);
      EXPECT_EQ(get_u32(bytes, end + 60), 0u);
      EXPECT_EQ(get_u64(bytes, end + 64),
                static_cast<std::uint64_t>(c.directory_offset) + directory_size);
      EXPECT_EQ(get_u32(bytes, end + 72), 1u);
      end += 76;
    } else {
      ASSERT_EQ(bytes.size(), directory_size + 22);
    }
    EXPECT_EQ(get_u32(bytes, end), 0x06054b50u);
    EXPECT_EQ(get_u16(bytes, end + 8), c.classic_count);
    EXPECT_EQ(get_u16(bytes, end + 10), c.classic_count);
    EXPECT_EQ(get_u32(bytes, end + 12), directory_size);
    EXPECT_EQ(get_u32(bytes, end + 16), c.classic_offset);
    EXPECT_EQ(output_size_, c.directory_offset + static_cast<std::int64_t>(bytes.size()));
  }
}

// ---------------------------------------------------------------------------------------------
// Local headers of an aligned A (in-process, at offsets a run reaches only past 4 GiB)

// What an entry of A is for the test of its local header: its header fields and name, its
// real sizes, its local metadata fields and the page alignment its own alignment field named.
struct AlignedHeaderCase {
  std::string label;
  ZipEntry entry;
  std::uint64_t size;                 // both sizes, the compressed one of a stored entry
  std::string metadata;               // its local metadata fields
  std::uint16_t page_alignment;       // what A's alignment field named, kept in the record
  bool aligned;                       // A is aligned
  std::int64_t local_offset;          // where its local header goes in the output
  std::uint16_t boundary;             // where its data must start: a multiple of this, or 0
  std::vector<std::uint16_t> ids;     // the fields of its local extra field, in order
  std::size_t descriptor_length = 0;  // after its data
};

// The alignment field comes last, after the ZIP64 field and the metadata fields (which give
// way to the longest padding it can take, as to the ZIP64 field), the shortest of 6 bytes at
// least that reaches the boundary, wherever the header falls; a data descriptor still follows
// the data of an encrypted entry.
TEST(AlignedLocalHeaders, TheAlignmentFieldComesLastAndReachesTheBoundary) {
  const std::uint64_t huge = std::uint64_t{5} << 30;
  const auto entry = [](const char* name, std::uint16_t method, std::uint16_t flags) {
    ZipEntry e = raw_entry(name, 0, 0, 0x12345678);
    e.method = method;
    e.flags = flags;
    e.version_needed = 45;
    return e;
  };
  const std::string times("UT\x05\x00\x01\x10\x32\x54\x76", 9);
  // A metadata area too long to stand beside the padding a 32 KiB boundary can need.
  const std::string long_metadata = "UT" + std::string("\x60\xEA", 2) + std::string(60000, 'm');
  const std::int64_t past_4_gib = (std::int64_t{1} << 32) + 3;
  const std::vector<AlignedHeaderCase> cases = {
      {"a stored entry of 5 GiB",
       entry("big.bin", 0, 0),
       huge,
       times,
       0,
       true,
       past_4_gib,
       4,
       {0x0001, 0x5455, 0xD935}},
      {"a library named for 16 KiB pages",
       entry("lib/arm64-v8a/libbig.so", 0, 0),
       huge,
       times,
       16384,
       true,
       past_4_gib + 4096,
       16384,
       {0x0001, 0x5455, 0xD935}},
      {"a library at a page",
       entry("lib/arm64-v8a/libsmall.so", 0, 0),
       1000,
       "",
       0,
       true,
       1,
       4096,
       {0xD935}},
      {"an encrypted stored entry keeps its descriptor",
       entry("locked.bin", 0, 0x0009),
       huge,
       times,
       0,
       true,
       past_4_gib,
       4,
       {0x0001, 0x5455, 0xD935},
       24},
      {"metadata that cannot stand beside the padding",
       entry("lib/x86/libwide.so", 0, 0),
       1000,
       long_metadata,
       32768,
       true,
       77,
       32768,
       {0xD935}},
      {"beside a word's padding it stands",
       entry("wide.bin", 0, 0),
       1000,
       long_metadata,
       0,
       true,
       77,
       4,
       {0x5455, 0xD935}},
      {"a deflated entry is not padded",
       entry("big.txt", 8, 0),
       huge,
       times,
       0,
       true,
       past_4_gib,
       0,
       {0x0001, 0x5455}},
      {"nor a stored one when A is not aligned",
       entry("big.bin", 0, 0),
       huge,
       times,
       0,
       false,
       past_4_gib,
       0,
       {0x0001, 0x5455}},
  };
  for (const AlignedHeaderCase& c : cases) {
    SCOPED_TRACE(c.label);
    // The record as the scanner leaves it: the local header's fields and name, completed with
    // the real sizes, the metadata block and the page alignment.
    const std::string head = record_of(c.entry).substr(0, k_header_bytes + c.entry.name.size());
    RecordSource source;
    source.metadata = true;
    source.local_extra = reinterpret_cast<const unsigned char*>(c.metadata.data());
    source.local_extra_length = static_cast<std::uint16_t>(c.metadata.size());
    source.page_alignment = c.page_alignment;
    HeaderStore store;
    ASSERT_TRUE(grow_header_store(
        &store, record_size_bound(static_cast<std::uint16_t>(c.entry.name.size()), source)));
    std::memcpy(store.buffer, head.data(), head.size());
    const std::uint64_t compressed = c.entry.method == 0 ? c.size : c.size / 2;
    store.fill = complete_record(store.buffer, {c.entry.crc, compressed, c.size}, source);
    ASSERT_EQ(record_page_alignment(store.buffer), c.page_alignment);

    EntryIndex index;
    ASSERT_TRUE(grow_entry_index(&index, 0));
    index.record_offsets[0] = 0;
    index.data_offsets[0] = 1000;
    index.entry_count = 1;
    ScannedInputs inputs;
    inputs.a.entries = inputs.b.entries = &index;
    inputs.a.aligned = c.aligned;
    std::uint32_t a_entry = 0, b_entry = k_no_entry;
    std::uint8_t outcome = 0;  // no match in B: A's copy
    OutputPlan plan;
    plan.a_entries = &a_entry;
    plan.b_entries = &b_entry;
    plan.outcomes = &outcome;
    plan.row_count = 1;

    const WrittenRows rows;  // nothing marked: the row goes out as planned
    const OutputEntry out = output_entry(inputs, store, plan, rows, 0, c.local_offset);
    EXPECT_EQ(out.data_length, compressed);
    EXPECT_EQ(out.descriptor_length, c.descriptor_length);
    std::string header(out.header_length, '\0');
    ASSERT_TRUE(build_local_header(out, reinterpret_cast<unsigned char*>(header.data())));
    const std::size_t name_length = get_u16(header, 26);
    const std::string extra = header.substr(30 + name_length);
    ASSERT_EQ(get_u16(header, 28), extra.size());
    std::vector<std::uint16_t> ids;
    std::size_t at = 0;
    for (; at + 4 <= extra.size(); at += 4 + get_u16(extra, at + 2))
      ids.push_back(get_u16(extra, at));
    EXPECT_EQ(at, extra.size()) << "the last field runs past the extra field";
    EXPECT_EQ(ids, c.ids);
    std::free(store.buffer);
    std::free(index.data_offsets);
    std::free(index.record_offsets);
    if (c.boundary == 0) continue;
    const std::uint64_t data_at = static_cast<std::uint64_t>(c.local_offset) + out.header_length;
    EXPECT_EQ(data_at % c.boundary, 0u);
    // The last field: its boundary, then zeros, the shortest of 6 bytes at least.
    std::size_t field = 0;
    for (std::size_t f = 0; f + 4 <= extra.size(); f += 4 + get_u16(extra, f + 2)) field = f;
    const std::string padding = extra.substr(field);
    EXPECT_GE(padding.size(), 6u);
    EXPECT_LT(padding.size(), 6u + c.boundary);
    EXPECT_EQ(get_u16(padding, 4), c.boundary);
    EXPECT_EQ(padding.find_first_not_of('\0', 6), std::string::npos);
  }
}

// ---------------------------------------------------------------------------------------------
// append_data's failures (in-process; each ends the process)

// The fixture's own two inputs and output, as the opening leaves them.
class AppendData : public ::testing::Test {
 protected:
  AppendData() : output_(std::make_unique<OutputStream>()) {
    for (auto& input : inputs_) input = std::make_unique<InputStream>();
  }
  void SetUp() override {
    dir_.write("a.zip", std::string(1000, 'a'));
    dir_.write("b.zip", std::string(100, 'b'));
    const int fd = open(dir_.file("out.zip").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    attach_output_stream(output_.get(), fd);
  }
  void TearDown() override {
    for (auto& input : inputs_) close_input_stream(input.get());
    abandon_output_stream(output_.get());
  }

  ScratchDir dir_;
  const char* paths_[2] = {"a.zip", "b.zip"};
  std::unique_ptr<InputStream> inputs_[2];
  std::unique_ptr<OutputStream> output_;
};

TEST_F(AppendData, AnInputThatEndsEarlyEndsTheRunNamingItAndTheShortfall) {
  struct Case {
    int source;
    const char* name_pattern;  // the input's name as a regular expression
    std::uint32_t length;
    const char* missing;
  };
  const Case cases[] = {{k_input_b, "b\\.zip", 500, "400"}, {k_input_a, "a\\.zip", 1300, "300"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name_pattern);
    for (int input = k_input_a; input <= k_input_b; ++input) {
      close_input_stream(inputs_[input].get());
      ASSERT_TRUE(open_input_stream(inputs_[input].get(), dir_.file(paths_[input]).c_str()));
    }
    InputStream* source = inputs_[c.source].get();
    const std::string name = std::string("(^|[^[:alnum:]])") + c.name_pattern + "([^[:alnum:]]|$)";
    const std::string shortfall = std::string("(^|[^0-9])") + c.missing + "([^0-9]|$)";
    const char* path = paths_[c.source];
    const Failure failure = append_data(output_.get(), source, path, c.length);
    ASSERT_TRUE(failure);
    EXPECT_TRUE(std::regex_search(failure.message(), std::regex(name))) << failure.message();
    EXPECT_TRUE(std::regex_search(failure.message(), std::regex(shortfall))) << failure.message();
  }
}

TEST_F(AppendData, AReadErrorEndsTheRunWithTheSystemsText) {
  // Reading a directory fails with an error rather than ending.
  inputs_[k_input_b]->fd = open(dir_.path().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(inputs_[k_input_b]->fd, 0);
  const Failure failure =
      append_data(output_.get(), inputs_[k_input_b].get(), paths_[k_input_b], 50);
  EXPECT_EQ(failure.message(),
            std::string("append_data read error: ") + std::strerror(EISDIR) + "\n");
}

// ---------------------------------------------------------------------------------------------
// Whole outputs (end to end)

struct OutputCase {
  std::string label;
  std::vector<ZipEntry> a;
  std::vector<ZipEntry> b;
  std::vector<ZipEntry> written;  // what the output must hold, in this order
};

TEST(WriterRun, OutputsAreExactlyAsPredicted) {
  const ZipEntry one = stored_entry("one.txt", "first file\n");
  const ZipEntry two = deflated_entry("two.txt", varied_text(5000), 6);
  const ZipEntry empty = stored_entry("empty.txt", "");
  auto with_extra = [](ZipEntry e, const std::string& extra) {
    e.extra = extra;
    return e;
  };
  const std::string timestamp("\x55\x54\x05\x00\x01\x00\x00\x30\x67", 9);
  const std::string unix_ids("\x75\x78\x0b\x00\x01\x04\xe8\x03\x00\x00\x04\xe8\x03\x00\x00", 15);
  // Fields that mean nothing once the entry moves: alignment padding, one of no known kind.
  // The jar marker says what the file is, and moves with it like the metadata fields.
  const std::string padding("\x35\xd9\x04\x00\x04\x00\x00\x00", 8);
  const std::string jar_marker("\xfe\xca\x00\x00", 4);
  const std::string unknown("\x34\x12\x02\x00\xab\xcd", 6);

  // The same file in both, B's copy smaller and stored differently: deflated at level 9 with
  // its own flags, version and letter case, and an extra field of its own.
  const std::string readme = varied_text(6000);
  ZipEntry a_readme = stored_entry("Readme.TXT", readme);
  ZipEntry b_readme = deflated_entry("README.txt", readme, 9);
  b_readme.flags = 0x0002;
  b_readme.version_needed = 20;
  b_readme.extra = timestamp;
  ZipEntry a_two_larger = deflated_entry("two.txt", varied_text(5000), 1);
  ZipEntry b_two_smaller = deflated_entry("TWO.TXT", varied_text(5000), 9);
  ASSERT_LT(b_readme.compressed_size, a_readme.compressed_size);
  ASSERT_LT(b_two_smaller.compressed_size, a_two_larger.compressed_size);

  const std::vector<OutputCase> cases = {
      {"two empty inputs", {}, {}, {}},
      {"an entry of size 0 between two others", {one, empty, two}, {}, {one, empty, two}},
      {"metadata fields are carried in their order, other fields dropped",
       {with_extra(one, padding + timestamp), with_extra(two, timestamp + unknown + unix_ids),
        with_extra(empty, jar_marker + unix_ids)},
       {},
       {with_extra(one, timestamp), with_extra(two, timestamp + unix_ids),
        with_extra(empty, jar_marker + unix_ids)}},
      {"a malformed extra field area is not carried at all",
       {with_extra(one, timestamp + unix_ids.substr(0, 10))},
       {},
       {one}},
      {"B's smaller copy carries B's header fields and name and A's metadata",
       {with_extra(a_readme, unix_ids)},
       {b_readme},
       {with_extra(carried(b_readme, a_readme), unix_ids)}},
      {"copies from A and B interleaved",
       {one, a_two_larger, a_readme},
       {with_extra(b_two_smaller, unix_ids), one, b_readme},
       {one, carried(b_two_smaller, a_two_larger), carried(b_readme, a_readme)}},
  };
  for (const OutputCase& c : cases) {
    SCOPED_TRACE(c.label);
    ScratchDir dir;
    dir.write("a.zip", build_zip(c.a));
    dir.write("b.zip", build_zip(c.b));
    RunResult r = run_in(dir, {"/q", "a.zip", "b.zip", "out.zip"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    ASSERT_TRUE(dir.exists("out.zip"));
    const std::string out = dir.read("out.zip");
    EXPECT_EQ(out, expected_output(c.written));
    if (c.written.empty()) {
      EXPECT_EQ(out, std::string("PK\x05\x06", 4) + std::string(18, '\0'));
    }
    expect_readers_accept(dir, "out.zip", names_of(c.written));
  }
}

TEST(WriterRun, ArchivesFromRealCompressorsComeOutWholeAndReadable) {
  if (!have_program("zip") || !have_program("7z")) {
    GTEST_SKIP() << "Info-ZIP zip and 7-Zip are needed to make the inputs";
  }
  ScratchDir dir;
  const std::vector<std::pair<std::string, std::string>> files = {
      {"index.html", "<html><body>" + varied_text(20000) + "</body></html>\n"},
      {"style.css", "body { margin: 0; }\n"},
      {"data/values.json", "[" + varied_text(3000) + "]\n"},
      {"data/noise.bin", std::string("\x00\x01\x02\xff\xfe\x7f", 6) + varied_text(100)},
      {"empty.txt", ""},
  };
  ASSERT_EQ(mkdir(dir.file("data").c_str(), 0700), 0);
  std::string list;
  std::vector<std::string> names;
  for (const auto& [name, content] : files) {
    dir.write(name, content);
    list += " " + name;
    names.push_back(name);
  }
  // The same times on both sides, at an even second, so that both writers store the same.
  const std::string make = "touch -d '2026-03-14 15:09:26'" + list + " && zip -q -9 -D a.zip" +
                           list + " && 7z a -tzip -mx=9 -bd b.zip" + list + " >/dev/null";
  RunResult made = run_program("sh", {"-c", make}, dir.path());
  ASSERT_EQ(made.status, 0) << made.err;

  RunResult r = run_in(dir, {"a.zip", "b.zip", "out.zip"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // The table shows copies taken from B, so both inputs were copied from.
  EXPECT_NE(r.out.find("better by"), std::string::npos) << r.out;
  ASSERT_TRUE(dir.exists("out.zip"));
  // Every entry carries A's metadata fields (Info-ZIP's times and owners) and A's attributes,
  // none of 7-Zip's.
  const ZipArchive out = read_zip(dir.read("out.zip"));
  const ZipArchive a = read_zip(dir.read("a.zip"));
  EXPECT_EQ(out.problems, std::vector<std::string>{});
  ASSERT_EQ(out.locals.size(), a.locals.size());
  ASSERT_EQ(out.centrals.size(), a.centrals.size());
  for (std::size_t i = 0; i < a.locals.size(); ++i) {
    SCOPED_TRACE(a.locals[i].fields.name);
    EXPECT_NE(a.locals[i].extra, "");
    EXPECT_EQ(out.locals[i].extra, metadata_fields(a.locals[i].extra));
    EXPECT_EQ(out.centrals[i].extra, metadata_fields(a.centrals[i].extra));
    EXPECT_EQ(out.centrals[i].external_attributes, a.centrals[i].external_attributes);
    EXPECT_EQ(out.centrals[i].version_made_by >> 8, a.centrals[i].version_made_by >> 8);
  }
  expect_readers_accept(dir, "out.zip", names);
  if (have_program("unzip")) {
    for (const auto& [name, content] : files) {
      RunResult x = run_program("unzip", {"-p", "out.zip", name}, dir.path());
      EXPECT_EQ(x.status, 0) << name;
      EXPECT_TRUE(x.out == content) << name << " comes out changed";
    }
  }
}

struct WriteFailureCase {
  std::string label;
  std::vector<ZipEntry> a;
  std::string err;
};

TEST(WriterRun, AFailedWriteEndsTheRunAndLeavesADeviceOutputAlone) {
  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "/dev/full is needed";
  std::vector<ZipEntry> many_empty;
  for (int i = 0; i < 2000; ++i) {
    many_empty.push_back(stored_entry(numbered("entries-with-a-long-name/", i, 24), ""));
  }
  const std::string no_space = std::strerror(ENOSPC);
  const std::vector<WriteFailureCase> cases = {
      {"the end record of an empty archive", {}, "Cannot write out.zip: " + no_space + "\n"},
      {"the central directory", many_empty, "Cannot write out.zip: " + no_space + "\n"},
      {"the copied data of a large entry",
       {stored_entry("large.bin", varied_text(300000))},
       "append_data write error: " + no_space + "\n"},
  };
  for (const WriteFailureCase& c : cases) {
    SCOPED_TRACE(c.label);
    ScratchDir dir;
    dir.write("a.zip", build_zip(c.a));
    dir.write("b.zip", build_zip({}));
    ASSERT_EQ(symlink("/dev/full", dir.file("out.zip").c_str()), 0);
    RunResult r = run_in(dir, {"/q", "/y", "a.zip", "b.zip", "out.zip"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
    // A device is written in place; the link to it is the user's, not this run's.
    EXPECT_EQ(std::filesystem::read_symlink(dir.file("out.zip")), "/dev/full");
  }
}

struct ShrinkCase {
  std::string label;
  int shrinking;  // the input cut short while kiv is still copying the first entry
};

// The output is a FIFO that the test reads: kiv writes nothing before both scans are done and
// blocks once the pipe is full, partway through a first entry of 1 MiB, so the input can be
// cut short after the scan and before the copy of the second entry. Both entries are large
// (the second's smaller copy is still a mebibyte), so that each is read when its turn to be
// written comes, not ahead of it as small entries are.
TEST(WriterRun, AnInputThatShrinksAfterTheScanFailsTheRun) {
  const ZipEntry big = stored_entry("big.bin", std::string(1 << 20, 'k'));
  // Letters from a small alphabet: deflate shrinks them, but to more than a mebibyte.
  std::mt19937 random(23);
  std::string text(3 << 20, ' ');
  for (char& c : text) c = static_cast<char>('a' + random() % 16);
  const ZipEntry a_copy = stored_entry("e2.txt", text);
  const ZipEntry b_copy = deflated_entry("e2.txt", text, 9);
  const ZipEntry pad = raw_entry("pad.bin", 100000, 100000, 1);
  ASSERT_GT(b_copy.compressed_size, 1u << 20);
  ASSERT_LT(b_copy.compressed_size, a_copy.compressed_size);

  const std::vector<ShrinkCase> cases = {{"A's copy", k_input_a}, {"B's copy", k_input_b}};
  for (const ShrinkCase& c : cases) {
    SCOPED_TRACE(c.label);
    ScratchDir dir;
    std::vector<std::uint64_t> a_offsets, b_offsets;
    dir.write("a.zip", build_zip({big, a_copy}, {}, &a_offsets));
    // Only when B holds the matching smaller copy is B's copy the one that is cut short.
    if (c.shrinking == k_input_a) {
      dir.write("b.zip", build_zip({pad}));
    } else {
      dir.write("b.zip", build_zip({b_copy, pad}, {}, &b_offsets));
    }
    const std::string shrunk = c.shrinking == k_input_a ? "a.zip" : "b.zip";
    const std::uint64_t data_offset =
        (c.shrinking == k_input_a ? a_offsets[1] : b_offsets[0]) + 30 + a_copy.name.size();
    const std::uint32_t size =
        c.shrinking == k_input_a ? a_copy.compressed_size : b_copy.compressed_size;
    const std::uint32_t kept = 100;
    ASSERT_EQ(mkfifo(dir.file("out.zip").c_str(), 0600), 0);
    const int fd = open(dir.file("out.zip").c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(fd, 0);

    std::atomic<bool> done{false};
    RunResult r;
    std::thread run([&] {
      r = run_kiv({"/q", "/y", "a.zip", "b.zip", "out.zip"}, dir.path());
      done = true;
    });
    // The first byte in the pipe means both inputs have been scanned.
    bool started = false;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!started && std::chrono::steady_clock::now() < give_up) {
      pollfd p = {fd, POLLIN, 0};
      if (poll(&p, 1, 100) > 0 && (p.revents & POLLIN) != 0) started = true;
      if ((p.revents & POLLHUP) != 0 && !started) break;
      if (done && !started) break;
    }
    if (started) {
      EXPECT_EQ(truncate(dir.file(shrunk).c_str(), static_cast<off_t>(data_offset + kept)), 0);
    }
    // Read everything kiv writes, so that it can go on to the shortened entry and end.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    char buffer[65536];
    while (read(fd, buffer, sizeof buffer) > 0) {
    }
    close(fd);
    run.join();
    ASSERT_TRUE(started) << "kiv wrote nothing: " << r.err;

    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(mentions(r.err, shrunk)) << r.err;
    EXPECT_TRUE(mentions(r.err, std::to_string(size - kept))) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    // A FIFO is written in place and was there before the run: it stays.
    struct stat st;
    EXPECT_EQ(lstat(dir.file("out.zip").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode)) << "the FIFO was removed";
    expect_no_temporary_files(r.pid);
  }
}

TEST(WriterRun, MoreThan65535EntriesGetTheZip64EndRecords) {
  std::vector<ZipEntry> entries;
  for (int i = 0; i < 65537; ++i) {
    entries.push_back(
        stored_entry(numbered("f/", i, 5), std::string(1, static_cast<char>('a' + i % 26))));
  }
  ScratchDir dir;
  dir.write("a.zip", build_zip(entries));
  dir.write("b.zip", build_zip({}));
  RunResult r = run_in(dir, {"/q", "a.zip", "b.zip", "out.zip"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  ASSERT_TRUE(dir.exists("out.zip"));

  // Local headers and the central directory as the builder has them; the builder's own end
  // record keeps only the low bits of the count, so the tail is laid out here.
  std::string expected = expected_output(entries);
  const std::uint32_t directory_size = get_u32(expected, expected.size() - 10);
  const std::uint32_t directory_offset = get_u32(expected, expected.size() - 6);
  expected.resize(expected.size() - 22);
  const std::uint64_t zip64_end = expected.size();
  put_u32(&expected, 0x06064b50);
  put_u64(&expected, 44);
  put_u16(&expected, 45);
  put_u16(&expected, 45);
  put_u32(&expected, 0);
  put_u32(&expected, 0);
  put_u64(&expected, 65537);
  put_u64(&expected, 65537);
  put_u64(&expected, directory_size);
  put_u64(&expected, directory_offset);
  put_u32(&expected, 0x07064b50);
  put_u32(&expected, 0);
  put_u64(&expected, zip64_end);
  put_u32(&expected, 1);
  put_u32(&expected, 0x06054b50);
  put_u16(&expected, 0);
  put_u16(&expected, 0);
  put_u16(&expected, 0xFFFF);
  put_u16(&expected, 0xFFFF);
  put_u32(&expected, directory_size);
  put_u32(&expected, directory_offset);
  put_u16(&expected, 0);
  EXPECT_TRUE(dir.read("out.zip") == expected) << "the output differs from the prediction";
  expect_readers_accept(dir, "out.zip", names_of(entries));
}

// Writes an archive of two stored entries of `zeros` zero bytes each and a small last entry,
// whose local header then lies past 4 GiB, leaving the zeros as holes. No central directory:
// kiv does not need one. Returns the last entry's content.
std::string write_sparse_archive(const std::string& path, std::uint32_t zeros) {
  std::string block(1 << 24, '\0');
  uLong crc = crc32(0L, Z_NULL, 0);
  for (std::uint32_t left = zeros; left > 0;) {
    const uInt n = static_cast<uInt>(std::min<std::uint32_t>(left, 1u << 24));
    crc = crc32(crc, reinterpret_cast<const Bytef*>(block.data()), n);
    left -= n;
  }
  const std::string tail = "the entry past 4 GiB\n";
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  EXPECT_GE(fd, 0);
  off_t at = 0;
  for (const char* name : {"big1.bin", "big2.bin"}) {
    ZipEntry e = raw_entry(name, 0, zeros, static_cast<std::uint32_t>(crc));
    e.method = 0;
    e.version_needed = 10;
    e.compressed_size = zeros;
    const std::string header = build_zip({e}, {false, false, "", "", false});
    EXPECT_EQ(pwrite(fd, header.data(), header.size(), at), static_cast<ssize_t>(header.size()));
    at += static_cast<off_t>(header.size()) + zeros;
  }
  const std::string last =
      build_zip({stored_entry("tail.txt", tail)}, {false, false, "", "", false});
  EXPECT_EQ(pwrite(fd, last.data(), last.size(), at), static_cast<ssize_t>(last.size()));
  close(fd);
  return tail;
}

TEST(WriterRun, AnOutputPastFourGiBIsReadByRealReaders) {
  const char* slow = std::getenv("KIV_SLOW_TESTS");
  if (slow == nullptr || std::strcmp(slow, "1") != 0) {
    GTEST_SKIP() << "writes a 4.5 GiB output and takes about 45 s; set KIV_SLOW_TESTS=1 to run it";
  }
  ScratchDir dir;
  struct statvfs fs;
  ASSERT_EQ(statvfs(dir.path().c_str(), &fs), 0);
  if (static_cast<double>(fs.f_bavail) * static_cast<double>(fs.f_frsize) < 8e9) {
    GTEST_SKIP() << "needs 8 GB free in " << dir.path();
  }
  const std::uint32_t zeros = 0x90000000;
  const std::string tail = write_sparse_archive(dir.file("a.zip"), zeros);
  dir.write("b.zip", build_zip({}));
  RunResult r = run_in(dir, {"/q", "a.zip", "b.zip", "out.zip"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");

  const std::uint64_t entry = 30 + 8 + static_cast<std::uint64_t>(zeros);
  const std::uint64_t tail_local = 2 * entry;
  const std::uint64_t directory_offset = tail_local + 30 + 8 + tail.size();
  const std::uint64_t directory_size = 3 * (46 + 8) + 12;
  struct stat st;
  ASSERT_EQ(stat(dir.file("out.zip").c_str(), &st), 0);
  ASSERT_EQ(static_cast<std::uint64_t>(st.st_size), directory_offset + directory_size + 98);
  std::ifstream in(dir.file("out.zip"), std::ios::binary);
  in.seekg(static_cast<std::streamoff>(directory_offset));
  std::string end(static_cast<std::size_t>(directory_size + 98), '\0');
  in.read(end.data(), static_cast<std::streamsize>(end.size()));
  ASSERT_TRUE(in.good());
  // The third central header reaches its local header through the ZIP64 extra field.
  const std::size_t third = 2 * std::size_t{46 + 8};
  EXPECT_EQ(get_u32(end, third + 42), 0xFFFFFFFFu);
  EXPECT_EQ(get_u64(end, third + 46 + 8 + 4), tail_local);
  EXPECT_EQ(get_u64(end, third + 46 + 8 + 12 + 48), directory_offset);  // ZIP64 end record
  EXPECT_EQ(get_u32(end, directory_size + 76 + 16), 0xFFFFFFFFu);       // classic offset

  expect_readers_accept(dir, "out.zip", {"big1.bin", "big2.bin", "tail.txt"});
  if (have_program("unzip")) {
    RunResult x = run_program("unzip", {"-p", "out.zip", "tail.txt"}, dir.path());
    EXPECT_EQ(x.status, 0);
    EXPECT_EQ(x.out, tail);
  }
}

}  // namespace
}  // namespace kiv_test
