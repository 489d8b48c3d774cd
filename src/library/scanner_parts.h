// The pure parts of the scanner (scanner_parts.cc), declared apart from the interface the
// other stages use (scanner.h) so that the tests can reach them.

#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "zip_format.h"

// Where the end record stands in `tail`, the last `length` bytes of a file, as the other
// readers find it: the one whose comment reaches exactly to the end of the file, else the last
// one; -1 when there is none.
std::int64_t find_end_record(const unsigned char* tail, std::int64_t length);

// Whether the ZIP64 end record `zip64_end` (56 bytes) and the end record `end` (22 bytes)
// that leads to it describe one directory: each field of the end record holds its sentinel
// (0xFFFF, 0xFFFFFFFF) or the ZIP64 record's value, a count also the low 16 bits of it.
bool end_records_agree(const unsigned char* end, const unsigned char* zip64_end);

// The fields that an entry's local header and the central header that names it must agree on.
struct HeaderFacts {
  const unsigned char* name = nullptr;
  std::uint16_t name_length = 0;
  std::uint16_t method = 0;
  std::uint16_t flags = 0;
  std::uint32_t crc32 = 0;
  std::uint64_t compressed_size = 0;     // ZIP64 values in place where given
  std::uint64_t uncompressed_size = 0;   // ZIP64 values in place where given
  const unsigned char* extra = nullptr;  // the header's extra field (none when nullptr)
  std::uint16_t extra_length = 0;        // 0 when there is none
};

enum class HeaderAgreement {
  Agree,
  // Another file, as far as some reader can tell: another name or method, another choice of
  // encryption (flag bits 0 and 6), or another name through a Unicode path field.
  OtherFile,
  OtherValues,  // another CRC-32 or size, where the local header gives them (no descriptor)
};

// What a local header's extra field area holds of alignment padding, as the aligning tools leave
// it: Android's alignment field (0xD935), or zero bytes after the last of its fields that parse
// as no field (fewer than a field's header, or a header of id 0 with nothing but zeros after
// it). `alignment` is what the first alignment field names, 0 without one.
struct AlignmentPadding {
  bool padded = false;
  std::uint16_t alignment = 0;
};
AlignmentPadding find_alignment_padding(const unsigned char* area, std::size_t length);

// Whether an extra field area holds a Unicode path field (0x7075) among the fields that end
// within it.
inline bool has_unicode_path_field(const unsigned char* area, std::size_t length) {
  std::size_t at = 0;
  while (length - at >= zip::k_extra_field_header_size) {
    const std::uint16_t size = zip::get_u16(area + at + 2);
    if (size > length - at - zip::k_extra_field_header_size) return false;
    if (zip::get_u16(area + at) == zip::k_unicode_path_extra_id) return true;
    at += zip::k_extra_field_header_size + size;
  }
  return false;
}

// Whether two headers of the same name bytes `name`, one of them or both with a Unicode path
// field in their extra fields, give the same name: a header's name is that of its field when
// it holds exactly one whose CRC-32 matches its name bytes (its version byte is not looked
// at), else its name bytes; a header with two such fields agrees with none.
bool unicode_names_agree(const unsigned char* name, std::uint16_t name_length,
                         const unsigned char* local_extra, std::uint16_t local_extra_length,
                         const unsigned char* central_extra, std::uint16_t central_extra_length);

// How a local header and the central header that names it agree: the same name bytes and
// method, the same flag bits 0 and 6 (and 3 on an encrypted entry), the same name as their Unicode
// path fields give it (unicode_names_agree) and, unless the local header leaves them to a data
// descriptor (its flag bit 3), the same CRC-32 and sizes.
inline HeaderAgreement compare_headers(const HeaderFacts& local, const HeaderFacts& central) {
  if (central.name_length != local.name_length || central.method != local.method ||
      std::memcmp(central.name, local.name, local.name_length) != 0) {
    return HeaderAgreement::OtherFile;
  }
  // Readers decide from one header or the other whether the data must be decrypted, and
  // whether its password is checked against the time or the CRC (flag bit 3).
  constexpr std::uint16_t k_encryption = zip::k_flag_encrypted | zip::k_flag_strong_encryption;
  if (((local.flags ^ central.flags) & k_encryption) != 0) return HeaderAgreement::OtherFile;
  if ((local.flags & zip::k_flag_encrypted) != 0 &&
      ((local.flags ^ central.flags) & zip::k_flag_data_descriptor) != 0) {
    return HeaderAgreement::OtherFile;
  }
  // Readers take the name from one header or the other, and from its Unicode path field or
  // its name bytes: the two must give one name whichever is taken.
  if ((has_unicode_path_field(local.extra, local.extra_length) ||
       has_unicode_path_field(central.extra, central.extra_length)) &&
      !unicode_names_agree(local.name, local.name_length, local.extra, local.extra_length,
                           central.extra, central.extra_length)) {
    return HeaderAgreement::OtherFile;
  }
  if ((local.flags & zip::k_flag_data_descriptor) != 0) return HeaderAgreement::Agree;
  if (central.crc32 != local.crc32 || central.compressed_size != local.compressed_size ||
      central.uncompressed_size != local.uncompressed_size) {
    return HeaderAgreement::OtherValues;
  }
  return HeaderAgreement::Agree;
}
