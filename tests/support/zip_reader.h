// Test-only ZIP reader, written apart from kiv's own code so that it can judge what kiv
// writes. It walks an archive's local headers in file order from offset 0, reads the central
// directory through the end record (and the ZIP64 end record and locator when they are
// present), and reports every way in which these disagree, instead of stopping at the first.
// It also checks that an output holds nothing but verbatim copies of its inputs' entries.
//
// Archives are whole strings in memory. Entries with data descriptors (flag bit 3) and ZIP64
// sizes and offsets are understood; multi-disk archives, and bytes in front of the first local
// header (a self-extracting stub), are reported as problems.

#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

namespace kiv_test {

// The fields that a local header and its central header both carry, with any ZIP64 values
// already taken from the ZIP64 extended information extra field.
struct ZipFields {
  std::uint16_t version_needed = 0;
  std::uint16_t flags = 0;
  std::uint16_t method = 0;
  std::uint16_t time = 0;  // MS-DOS time
  std::uint16_t date = 0;  // MS-DOS date
  std::uint32_t crc = 0;
  std::uint64_t compressed_size = 0;
  std::uint64_t uncompressed_size = 0;
  std::string name;  // as stored

  bool operator==(const ZipFields&) const = default;
};

// Prints the fields by name, in hexadecimal, for GoogleTest's failure messages.
void PrintTo(const ZipFields& fields, std::ostream* os);

struct LocalHeader {
  std::uint64_t offset = 0;  // of the header's signature
  // As the header states them; for an entry with a data descriptor the CRC and sizes are
  // those of its descriptor, since the header itself holds zeros there.
  ZipFields fields;
  std::string extra;              // the local header's extra field
  std::uint64_t data_offset = 0;  // first byte of the compressed data
  bool has_descriptor = false;    // flag bit 3, and a descriptor follows the data
};

struct CentralHeader {
  std::uint64_t offset = 0;  // of the header's signature
  std::uint16_t version_made_by = 0;
  ZipFields fields;
  std::uint16_t disk_start = 0;
  std::uint16_t internal_attributes = 0;
  std::uint32_t external_attributes = 0;
  std::uint64_t local_offset = 0;  // where its local header begins
  std::string extra;
  std::string comment;
};

struct ZipArchive {
  std::vector<LocalHeader> locals;      // in file order, as far as the chain could be followed
  std::vector<CentralHeader> centrals;  // in directory order
  std::uint64_t directory_offset = 0;
  std::uint64_t directory_size = 0;
  std::uint64_t entry_count = 0;        // as the end record(s) state it
  std::uint64_t end_record_offset = 0;  // of the classic end record
  bool zip64 = false;                   // a ZIP64 end record and locator stand before it
  // One line per broken invariant; empty for a sound archive. The invariants: local headers
  // follow one another from offset 0 and end exactly where the central directory begins; the
  // central directory ends exactly where the (ZIP64) end record begins; the end record's
  // counts, size and offset agree with what was found (a classic field may hold its ZIP64
  // sentinel only when a ZIP64 record gives the value); each local header is named by exactly
  // one central header, and their fields and names agree.
  std::vector<std::string> problems;
};

// Reads and checks `bytes` as a ZIP archive. Never throws; what cannot be read is reported in
// `problems`, and the lists hold what could be read up to that point.
ZipArchive read_zip(const std::string& bytes);

// The compressed bytes of `entry`, a local header of `archive_bytes` as read_zip found it.
std::string_view compressed_bytes(const std::string& archive_bytes, const LocalHeader& entry);

// Whether two names are equal once the letters a to z are upper-cased; all other bytes,
// including those from 0x80 up, must be equal as they stand.
bool ascii_iequal(std::string_view x, std::string_view y);

// Checks that every entry of `output` is a verbatim copy of an entry of `input_a` or
// `input_b`: one whose name is equal apart from ASCII letter case and whose other header
// fields (version needed, flags, method, time, date, CRC-32, both sizes) and compressed bytes
// are equal, except that the copy of an entry with a data descriptor has flag bit 3 cleared,
// and the copy of an entry of 4 GiB or more needs version 4.5 at least. Returns one line per entry
// that has no such source, plus the problems read_zip finds in any of the three archives; empty
// when all is well.
std::vector<std::string> check_copied_verbatim(const std::string& output,
                                               const std::string& input_a,
                                               const std::string& input_b);

}  // namespace kiv_test
