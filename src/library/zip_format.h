// Facts of the ZIP format that kiv reads and writes: signatures, the layouts of the headers
// and end records, extra field ids, flags and methods, and byte-order-independent readers of
// their little-endian integers. Nothing here knows about a run; this is the format alone.
// Offsets are counted from the first byte of each structure, its signature.

#pragma once

#include <cstdint>

namespace zip {

// Signatures, as little-endian 32-bit values ("PK" and two more bytes in the file).
constexpr std::uint32_t k_local_header_signature = 0x04034b50;
constexpr std::uint32_t k_central_header_signature = 0x02014b50;
constexpr std::uint32_t k_end_record_signature = 0x06054b50;
constexpr std::uint32_t k_zip64_end_record_signature = 0x06064b50;
constexpr std::uint32_t k_zip64_locator_signature = 0x07064b50;
constexpr std::uint32_t k_data_descriptor_signature = 0x08074b50;

// Local file header: 30 bytes, then the name and the extra field.
namespace local_header {
constexpr int signature = 0;           // 4 bytes
constexpr int version_needed = 4;      // 2 bytes
constexpr int flags = 6;               // 2 bytes
constexpr int method = 8;              // 2 bytes
constexpr int time_date = 10;          // 4 bytes: MS-DOS time, then date
constexpr int crc32 = 14;              // 4 bytes
constexpr int compressed_size = 18;    // 4 bytes
constexpr int uncompressed_size = 22;  // 4 bytes
constexpr int name_length = 26;        // 2 bytes
constexpr int extra_length = 28;       // 2 bytes
constexpr int size = 30;               // the name follows
}  // namespace local_header

// Central directory file header: 46 bytes, then the name, the extra field and the comment.
// Bytes 6 to 29 hold the same fields, in the same order, as bytes 4 to 27 of a local header.
namespace central_header {
constexpr int signature = 0;             // 4 bytes
constexpr int version_made_by = 4;       // 2 bytes: host system (high byte), version (low)
constexpr int version_needed = 6;        // 2 bytes
constexpr int flags = 8;                 // 2 bytes
constexpr int method = 10;               // 2 bytes
constexpr int time_date = 12;            // 4 bytes
constexpr int crc32 = 16;                // 4 bytes
constexpr int compressed_size = 20;      // 4 bytes
constexpr int uncompressed_size = 24;    // 4 bytes
constexpr int name_length = 28;          // 2 bytes
constexpr int extra_length = 30;         // 2 bytes
constexpr int comment_length = 32;       // 2 bytes
constexpr int disk_start = 34;           // 2 bytes
constexpr int internal_attributes = 36;  // 2 bytes
constexpr int external_attributes = 38;  // 4 bytes
constexpr int local_header_offset = 42;  // 4 bytes
constexpr int size = 46;                 // the name follows
}  // namespace central_header

// The fields that local and central headers share: version needed through name length.
constexpr int k_shared_fields_size = 24;

// End of central directory record: 22 bytes, then the archive comment.
namespace end_record {
constexpr int signature = 0;          // 4 bytes
constexpr int disk = 4;               // 2 bytes: number of this disk
constexpr int directory_disk = 6;     // 2 bytes: disk where the central directory starts
constexpr int disk_entries = 8;       // 2 bytes: central headers on this disk
constexpr int total_entries = 10;     // 2 bytes
constexpr int directory_size = 12;    // 4 bytes
constexpr int directory_offset = 16;  // 4 bytes
constexpr int comment_length = 20;    // 2 bytes
constexpr int size = 22;              // the comment follows
}  // namespace end_record
constexpr int k_max_comment_length = 0xFFFF;

// ZIP64 end of central directory record: 56 bytes (no extensible data is written).
namespace zip64_end_record {
constexpr int signature = 0;          // 4 bytes
constexpr int rest_size = 4;          // 8 bytes: size of the record after this field
constexpr int version_made_by = 12;   // 2 bytes
constexpr int version_needed = 14;    // 2 bytes
constexpr int disk = 16;              // 4 bytes
constexpr int directory_disk = 20;    // 4 bytes
constexpr int disk_entries = 24;      // 8 bytes
constexpr int total_entries = 32;     // 8 bytes
constexpr int directory_size = 40;    // 8 bytes
constexpr int directory_offset = 48;  // 8 bytes
constexpr int size = 56;
}  // namespace zip64_end_record

// ZIP64 end of central directory locator: 20 bytes, right before the end record.
namespace zip64_locator {
constexpr int signature = 0;          // 4 bytes
constexpr int end_record_disk = 4;    // 4 bytes
constexpr int end_record_offset = 8;  // 8 bytes
constexpr int total_disks = 16;       // 4 bytes: 1
constexpr int size = 20;
}  // namespace zip64_locator

// An extra field is a run of (id 2 bytes, data size 2 bytes, data) fields.
constexpr int k_extra_field_header_size = 4;
constexpr std::uint16_t k_zip64_extra_id = 0x0001;
// Unicode path field: a version byte, the CRC-32 of the header's name bytes, then the name in
// UTF-8.
constexpr std::uint16_t k_unicode_path_extra_id = 0x7075;
constexpr int k_unicode_path_name = 5;  // where the UTF-8 name begins in the field's data
// Android's alignment field, padding that moves an entry's data to a boundary: the alignment
// (2 bytes), then zeros. Only the local header carries it.
constexpr std::uint16_t k_alignment_extra_id = 0xD935;
constexpr int k_alignment_field_least = 6;  // its header and the 2 bytes of alignment

// Versions: the low byte of "version made by" and "version needed" is the format version
// times ten.
constexpr std::uint16_t k_version_default = 20;  // 2.0
constexpr std::uint16_t k_version_zip64 = 45;    // 4.5: ZIP64 records and fields

// General purpose flags.
constexpr std::uint16_t k_flag_encrypted = 0x0001;
constexpr std::uint16_t k_flag_data_descriptor = 0x0008;
constexpr std::uint16_t k_flag_strong_encryption = 0x0040;

// Methods.
constexpr std::uint16_t k_method_stored = 0;
constexpr std::uint16_t k_method_deflated = 8;
constexpr std::uint16_t k_method_bzip2 = 12;
constexpr std::uint16_t k_method_lzma = 14;
constexpr std::uint16_t k_method_zstandard = 93;
constexpr std::uint16_t k_method_xz = 95;
constexpr std::uint16_t k_method_aes = 99;

// Sentinels: a classic field holding one of these gives its value in a ZIP64 structure.
constexpr std::uint16_t k_max_u16 = 0xFFFF;
constexpr std::uint32_t k_max_u32 = 0xFFFFFFFF;

// Little-endian readers, assembled byte by byte so that the host's byte order never matters
// (compilers turn each into a single load where that is the same thing).
inline std::uint16_t get_u16(const unsigned char* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
inline std::uint32_t get_u32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
inline std::uint64_t get_u64(const unsigned char* p) {
  return static_cast<std::uint64_t>(get_u32(p)) |
         (static_cast<std::uint64_t>(get_u32(p + 4)) << 32);
}

// Little-endian writers, the counterparts of the readers.
inline void put_u16(unsigned char* p, std::uint16_t value) {
  p[0] = static_cast<unsigned char>(value);
  p[1] = static_cast<unsigned char>(value >> 8);
}
inline void put_u32(unsigned char* p, std::uint32_t value) {
  p[0] = static_cast<unsigned char>(value);
  p[1] = static_cast<unsigned char>(value >> 8);
  p[2] = static_cast<unsigned char>(value >> 16);
  p[3] = static_cast<unsigned char>(value >> 24);
}
inline void put_u64(unsigned char* p, std::uint64_t value) {
  put_u32(p, static_cast<std::uint32_t>(value));
  put_u32(p + 4, static_cast<std::uint32_t>(value >> 32));
}

}  // namespace zip
