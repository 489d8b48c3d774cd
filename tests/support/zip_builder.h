// Test-only ZIP writer: emits archives byte by byte from a list of entries, so that tests can
// choose every header field (names, CRCs, times, sizes, methods, extra fields) and build
// malformed variants by truncating or patching the bytes at known offsets. Real stored and
// deflated entries are made through zlib, so that archives built here open in real readers.

#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kiv_test {

// How an entry's CRC and sizes reach a reader: in its local header, or after its data in a
// data descriptor, as streaming writers leave them (flag bit 3, zeros in the local header).
enum class Descriptor { None, Signed, Unsigned };

struct ZipEntry {
  std::string name;
  std::string data;  // the stored (compressed) bytes, written as they are
  std::uint16_t version_needed = 20;
  std::uint16_t flags = 0;
  std::uint16_t method = 0;     // 0 stored, 8 deflated
  std::uint16_t time = 0x6000;  // MS-DOS time 12:00:00
  std::uint16_t date = 0x5a21;  // MS-DOS date 2025-01-01
  std::uint32_t crc = 0;
  std::uint32_t compressed_size = 0;  // as written in the headers; data.size() by default
  std::uint32_t uncompressed_size = 0;
  std::string extra;    // extra field of the local header
  std::string content;  // uncompressed bytes, when known (for extraction checks)
  Descriptor descriptor = Descriptor::None;
  bool descriptor_64 = false;  // 8-byte sizes in the descriptor
  // With a descriptor, the local header gives the real CRC and sizes too, as a writer that
  // can seek back leaves an encrypted entry (Info-ZIP's zip).
  bool local_sizes = false;
  // A ZIP64 local header, as a writer that does not know the size up front leaves it: both
  // sizes 0xFFFFFFFF there and the real ones in a ZIP64 field before `extra` (zeros with a
  // descriptor); the central header holds the real sizes.
  bool zip64_local = false;
  // The central header's own fields.
  std::uint16_t version_made_by = 20;
  std::uint16_t internal_attributes = 0;
  std::uint32_t external_attributes = 0x20;
  std::string central_extra;
  std::string comment;
};

// A stored entry of `content`, CRC computed.
ZipEntry stored_entry(const std::string& name, const std::string& content);

// A deflated entry of `content` at zlib `level` (1..9), raw deflate as ZIP holds it.
ZipEntry deflated_entry(const std::string& name, const std::string& content, int level);

// An entry with the given sizes and CRC whose data is `compressed_size` filler bytes: for
// archives that are only scanned and compared, never extracted.
ZipEntry raw_entry(const std::string& name, std::uint32_t compressed_size,
                   std::uint32_t uncompressed_size, std::uint32_t crc);

std::uint32_t crc32_of(const std::string& bytes);

struct ZipLayout {
  bool central_directory = true;   // write central headers and the end record
  bool end_record = true;          // with central_directory false: write a bare end record
  std::string prefix;              // bytes before the first local header (a stub)
  std::string comment;             // the archive comment
  bool reverse_directory = false;  // central headers in the reverse order of the entries
};

// An entry as a streaming writer would write it: `descriptor` after the data.
ZipEntry streamed(ZipEntry entry, Descriptor descriptor = Descriptor::Signed);

// The archive bytes. Offsets of each local header are stored in `local_offsets` if given.
std::string build_zip(const std::vector<ZipEntry>& entries, const ZipLayout& layout = {},
                      std::vector<std::uint64_t>* local_offsets = nullptr);

// The exact archive kiv's writer makes from `entries` in this order, each the file it carries
// with the header fields of its chosen copy (see carried): local headers with the metadata
// fields of the entry's local extra field, central headers with its attributes, comment and
// the metadata fields of its central extra field, and version made by raised to its version
// needed; sizes in the local headers, flag bit 3 cleared except on an encrypted entry, which
// keeps it and a signed descriptor after its data; then the end record with `comment`.
std::string expected_output(const std::vector<ZipEntry>& entries, const std::string& comment = {});

// expected_output for an aligned A, after A's bytes before its first entry (`prefix`): the
// local header of each entry i whose `boundaries[i]` is not 0 (a stored copy) ends, after its
// metadata fields, in the shortest alignment field (0xD935: the boundary in 2 bytes, then
// zeros, 6 bytes at least) that starts its data at a multiple of the boundary, counted from
// the output's first byte.
std::string expected_aligned_output(const std::vector<ZipEntry>& entries,
                                    const std::vector<std::uint16_t>& boundaries,
                                    const std::string& prefix = {});

// The entry kiv writes for `file` when its chosen copy is `copy`: the copy's header fields,
// name and data, the file's modification time and date, extra fields, attributes and comment.
ZipEntry carried(const ZipEntry& copy, const ZipEntry& file);

// The fields of an extra field area that carry file metadata (times, owners, Unicode names
// and comments), whole and in their order; none of a malformed area.
std::string metadata_fields(const std::string& extra);

// The record kiv's scanner stores for `e` when it keeps no metadata: the 26 bytes after the
// local header's signature as the input has them (its extra field length included), the
// name, a NUL and the tail flags, 0 for an entry under 4 GiB.
std::string record_of(const ZipEntry& e);

// The entries' names, in order.
std::vector<std::string> names_of(const std::vector<ZipEntry>& entries);

void put_u16(std::string* out, std::uint16_t value);
void put_u32(std::string* out, std::uint32_t value);
std::uint16_t get_u16(const std::string& bytes, std::size_t offset);
std::uint32_t get_u32(const std::string& bytes, std::size_t offset);
void put_u64(std::string* out, std::uint64_t value);
std::uint64_t get_u64(const std::string& bytes, std::size_t offset);

// An entry name for a set of many: `prefix` and then `i` in decimal, padded with zeros to
// `width` digits, so that the names sort in the order of their numbers.
std::string numbered(const std::string& prefix, int i, int width);

// Overwrites the 16- or 32-bit little-endian field at `at` of `zip` with `value`.
void patch_u16(std::string* zip, std::size_t at, std::uint16_t value);
void patch_u32(std::string* zip, std::size_t at, std::uint32_t value);

// `length` bytes of numbered lines of `word`: text that compresses, and differs by position.
std::string text_of(std::size_t length, const char* word);

// The moment an MS-DOS time and date (`time_date`: the time in the low half, the date in the
// high half) name, in seconds from 1970, by the C library's calendar; false for one that names
// none, which timegm moves to other fields. The tests' own reading of times, beside kiv's.
bool reference_seconds(std::uint32_t time_date, std::int64_t* seconds);
inline std::uint32_t dos_time_date(std::uint16_t time, std::uint16_t date) {
  return time | (std::uint32_t{date} << 16);
}

}  // namespace kiv_test
