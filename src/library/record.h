// The records in which kiv keeps what it read of each entry, and the store that holds them.
// The scanner encodes a record once per entry; the merge compares records and the writer
// builds headers from them. This is the one place that knows their layout.
//
// An EntryRecord is a byte range in the HeaderStore that holds: the 26 bytes that follow the
// entry's local header's signature, then the name, a NUL, a byte of tail flags and the tail
// they announce. Records are named by their offset in the store, never by address, because
// the store moves when it grows. All fields are little-endian.
//
// The 26 header bytes are the input's, except that they hold the entry's real CRC-32 and
// sizes with flag bit 3 cleared: for an entry whose sizes follow its data in a data descriptor
// they come from its central header, and sizes of 0xFFFFFFFF or more read 0xFFFFFFFF there,
// their 64-bit values standing in the tail. So the first 24 bytes are what a complete local
// header of the entry carries from version needed to name length.

#pragma once

#include <cstddef>
#include <cstdint>

#include "zip_format.h"

namespace record_field {
constexpr int version_needed = 0;      // 2 bytes
constexpr int flags = 2;               // 2 bytes
constexpr int method = 4;              // 2 bytes
constexpr int time_date = 6;           // 4 bytes: MS-DOS time, then date
constexpr int crc32 = 10;              // 4 bytes
constexpr int compressed_size = 14;    // 4 bytes, 0xFFFFFFFF when the tail has it
constexpr int uncompressed_size = 18;  // 4 bytes, 0xFFFFFFFF when the tail has it
constexpr int name_length = 22;        // 2 bytes
constexpr int extra_length = 24;       // 2 bytes, of the input's local header
constexpr int name = 26;               // name_length bytes, then a NUL, then the tail flags
}  // namespace record_field
// A record's fields stand where they stand in a local header, less its 4-byte signature.
static_assert(record_field::version_needed == zip::local_header::version_needed - 4 &&
              record_field::crc32 == zip::local_header::crc32 - 4 &&
              record_field::extra_length == zip::local_header::extra_length - 4 &&
              record_field::name == zip::local_header::size - 4);
constexpr int k_header_bytes = 26;     // the part of a local header after its signature
constexpr int k_record_overhead = 28;  // header bytes, the NUL after the name, the tail flags

// The tail flags, and in this order what follows them.
namespace tail_flag {
constexpr unsigned char k_compressed_64 = 0x01;    // 8 bytes: the compressed size
constexpr unsigned char k_uncompressed_64 = 0x02;  // 8 bytes: the uncompressed size
constexpr unsigned char k_metadata = 0x04;         // the file's metadata, laid out below
constexpr unsigned char k_page_alignment = 0x08;   // 2 bytes: see record_page_alignment
}  // namespace tail_flag

// The metadata block: what the entry's central header says of the file apart from the fields
// a local header shares, and the extra fields of both headers that carry file metadata.
namespace record_metadata_field {
constexpr int version_made_by = 0;      // 2 bytes
constexpr int internal_attributes = 2;  // 2 bytes
constexpr int external_attributes = 4;  // 4 bytes
constexpr int local_length = 8;         // 2 bytes: metadata fields of the local header
constexpr int central_length = 10;      // 2 bytes: metadata fields of the central header
constexpr int comment_length = 12;      // 2 bytes: the entry comment
constexpr int size = 14;                // then the local fields, central fields and comment
}  // namespace record_metadata_field

// Where the local header of the entry whose data begins at `data_offset` stands in its input.
inline std::int64_t local_header_offset(const unsigned char* record, std::int64_t data_offset) {
  return data_offset - zip::local_header::size - zip::get_u16(record + record_field::name_length) -
         zip::get_u16(record + record_field::extra_length);
}

inline std::uint16_t record_name_length(const unsigned char* record) {
  return zip::get_u16(record + record_field::name_length);
}

// Where the parts of a record's tail stand: each is nullptr when the record has none.
struct RecordTail {
  const unsigned char* compressed_64 = nullptr;
  const unsigned char* uncompressed_64 = nullptr;
  const unsigned char* metadata = nullptr;
  const unsigned char* page_alignment = nullptr;
  const unsigned char* end = nullptr;  // past the record's last byte
};

inline RecordTail record_tail(const unsigned char* record) {
  const unsigned char* flags = record + record_field::name + record_name_length(record) + 1;
  RecordTail tail;
  const unsigned char* at = flags + 1;
  if ((*flags & tail_flag::k_compressed_64) != 0) {
    tail.compressed_64 = at;
    at += 8;
  }
  if ((*flags & tail_flag::k_uncompressed_64) != 0) {
    tail.uncompressed_64 = at;
    at += 8;
  }
  if ((*flags & tail_flag::k_metadata) != 0) {
    tail.metadata = at;
    at += record_metadata_field::size + zip::get_u16(at + record_metadata_field::local_length) +
          zip::get_u16(at + record_metadata_field::central_length) +
          zip::get_u16(at + record_metadata_field::comment_length);
  }
  if ((*flags & tail_flag::k_page_alignment) != 0) {
    tail.page_alignment = at;
    at += 2;
  }
  tail.end = at;
  return tail;
}

inline std::uint64_t record_compressed_size(const unsigned char* record) {
  const std::uint32_t field = zip::get_u32(record + record_field::compressed_size);
  if (field != zip::k_max_u32) return field;
  return zip::get_u64(record_tail(record).compressed_64);
}

inline std::uint64_t record_uncompressed_size(const unsigned char* record) {
  const std::uint32_t field = zip::get_u32(record + record_field::uncompressed_size);
  if (field != zip::k_max_u32) return field;
  return zip::get_u64(record_tail(record).uncompressed_64);
}

// The alignment that the alignment field (0xD935) of the entry's local header names where that
// is a power of two above a memory page's 4096 bytes (16384 for a system of 16 KiB pages), as
// a record with a metadata block keeps it; 0 for any other.
inline std::uint16_t record_page_alignment(const unsigned char* record) {
  const unsigned char* kept = record_tail(record).page_alignment;
  return kept != nullptr ? zip::get_u16(kept) : 0;
}

// Whether an entry with the general purpose `flags` keeps its data descriptor (flag bit 3) in
// the output. An entry encrypted with the traditional scheme under bit 3 checks the password
// against the high byte of its time instead of its CRC's, and readers know which only from the
// bit; every other entry gives its sizes in its headers alone.
inline bool record_keeps_descriptor(std::uint16_t flags) {
  constexpr std::uint16_t k_both = zip::k_flag_encrypted | zip::k_flag_data_descriptor;
  return (flags & k_both) == k_both;
}

// The bytes `record` takes in the store.
inline std::int64_t record_size(const unsigned char* record) {
  return record_tail(record).end - record;
}

// What a record says of its file beyond the fields of a local header: the values of its
// central header and the extra fields that carry its metadata. A record without a metadata
// block (a copy from B, never a file of the output) has those of an MS-DOS file with no
// attributes but the archive bit, and no fields or comment.
struct FileMetadata {
  std::uint16_t version_made_by = zip::k_version_default;
  std::uint16_t internal_attributes = 0;
  std::uint32_t external_attributes = 0x20;
  const unsigned char* local_fields = nullptr;
  std::uint16_t local_length = 0;
  const unsigned char* central_fields = nullptr;
  std::uint16_t central_length = 0;
  const unsigned char* comment = nullptr;
  std::uint16_t comment_length = 0;
};

inline FileMetadata record_file_metadata(const unsigned char* record) {
  FileMetadata m;
  const unsigned char* block = record_tail(record).metadata;
  if (block == nullptr) return m;
  m.version_made_by = zip::get_u16(block + record_metadata_field::version_made_by);
  m.internal_attributes = zip::get_u16(block + record_metadata_field::internal_attributes);
  m.external_attributes = zip::get_u32(block + record_metadata_field::external_attributes);
  m.local_length = zip::get_u16(block + record_metadata_field::local_length);
  m.central_length = zip::get_u16(block + record_metadata_field::central_length);
  m.comment_length = zip::get_u16(block + record_metadata_field::comment_length);
  m.local_fields = block + record_metadata_field::size;
  m.central_fields = m.local_fields + m.local_length;
  m.comment = m.central_fields + m.central_length;
  return m;
}

// An entry's real CRC-32 and sizes.
struct RecordValues {
  std::uint32_t crc32 = 0;
  std::uint64_t compressed_size = 0;
  std::uint64_t uncompressed_size = 0;
};

// The central header of the file a record is made for, as far as the record keeps it.
struct CentralFields {
  std::uint16_t version_made_by = 0;
  std::uint16_t internal_attributes = 0;
  std::uint32_t external_attributes = 0;
  const unsigned char* extra = nullptr;
  std::uint16_t extra_length = 0;
  const unsigned char* comment = nullptr;
  std::uint16_t comment_length = 0;
};

// What a record keeps of its file: with `metadata`, its metadata block from the local
// header's extra field and `central` (nullptr: the file has no central header), and the page
// alignment its alignment field names (record_page_alignment; 0 for none).
struct RecordSource {
  bool metadata = false;
  const unsigned char* local_extra = nullptr;
  std::uint16_t local_extra_length = 0;
  const CentralFields* central = nullptr;
  std::uint16_t page_alignment = 0;
};

// The most bytes a record of a name of `name_length` bytes can take.
std::int64_t record_size_bound(std::uint16_t name_length, const RecordSource& source);

// Completes the record at `record`, where the local header's 26 header bytes and its name
// already stand, with the entry's real `values` and what `source` keeps, in room of
// record_size_bound; returns the record's size.
std::int64_t complete_record(unsigned char* record, const RecordValues& values,
                             const RecordSource& source);

// Whether the extra field `id` carries file metadata, which moves with the file.
bool is_metadata_extra(std::uint16_t id);

// Records are named by offsets below this in a store's buffer, and from it on in the records
// it took over from a second store (adopt_second_store): two inputs are scanned at once, each
// into a store of its own.
constexpr std::int64_t k_second_part = std::int64_t{1} << 48;

struct HeaderStore {
  unsigned char* buffer = nullptr;  // records back to back
  std::int64_t fill = 0;            // bytes in use
  std::int64_t capacity = 0;        // bytes allocated
  unsigned char* second = nullptr;  // another store's buffer, taken over whole
};

// The record at `offset` in `store`. The pointer is good only until the store grows.
inline const unsigned char* record_at(const HeaderStore& store, std::int64_t offset) {
  return offset < k_second_part ? store.buffer + offset : store.second + (offset - k_second_part);
}

// Takes over the buffer of `other`, which must not have taken one over itself: its records
// are named from then on by their offsets in it plus k_second_part. `other` is left empty.
// REQUIRES: `store` has taken over none before.
inline void adopt_second_store(HeaderStore* store, HeaderStore* other) {
  store->second = other->buffer;
  *other = HeaderStore{};
}

// Makes room for `bytes` more bytes in `store`, doubling from 262144. Returns false if memory
// runs out; the old buffer stays in `store`. Every byte of the old buffer survives the growth,
// those past `fill` too: the scan builds a record's header and name past the fill first and
// grows the store for the rest of the record afterwards. Pointers into the old buffer do not.
bool grow_header_store_slow(HeaderStore* store, std::int64_t bytes);
inline bool grow_header_store(HeaderStore* store, std::int64_t bytes) {
  return store->capacity - store->fill >= bytes || grow_header_store_slow(store, bytes);
}
