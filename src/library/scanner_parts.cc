// The scanner's pure parts (scanner_parts.h): where the end record stands, whether two end
// records agree, whether two headers give one name, and what padding an extra field holds.

#include "scanner_parts.h"

#include <libdeflate.h>

#include <algorithm>
#include <cstring>

namespace {

// The name a header gives its file: that of its Unicode path field when it holds exactly one
// whose CRC-32 matches its name bytes, else its name bytes; `twice` when it holds two or more,
// which readers choose among as they please. The fields are those of the extra field's sound
// part, as far as each field ends within it; the field's version byte is not looked at.
struct GivenName {
  const unsigned char* bytes = nullptr;
  std::size_t length = 0;
  bool twice = false;
};

GivenName given_name(const unsigned char* name, std::uint16_t name_length,
                     const unsigned char* extra, std::uint16_t extra_length) {
  GivenName given{name, name_length, false};
  const unsigned char* field = nullptr;
  std::size_t field_length = 0;
  const std::size_t length = extra_length;
  std::size_t at = 0;
  while (length - at >= zip::k_extra_field_header_size) {
    const std::uint16_t size = zip::get_u16(extra + at + 2);
    if (size > length - at - zip::k_extra_field_header_size) break;
    if (zip::get_u16(extra + at) == zip::k_unicode_path_extra_id) {
      if (field != nullptr) {
        given.twice = true;
        return given;
      }
      field = extra + at + zip::k_extra_field_header_size;
      field_length = size;
    }
    at += zip::k_extra_field_header_size + size;
  }
  if (field == nullptr || field_length < zip::k_unicode_path_name) return given;
  const auto crc = static_cast<std::uint32_t>(libdeflate_crc32(0, name, name_length));
  if (zip::get_u32(field + 1) != crc) return given;
  given.bytes = field + zip::k_unicode_path_name;
  given.length = field_length - zip::k_unicode_path_name;
  return given;
}

}  // namespace

AlignmentPadding find_alignment_padding(const unsigned char* area, std::size_t length) {
  AlignmentPadding found;
  const auto zeros_from = [&](std::size_t at) {
    return std::all_of(area + at, area + length, [](unsigned char byte) { return byte == 0; });
  };
  std::size_t at = 0;
  while (at < length) {
    // Zero bytes from a field's start to the area's end are no field: they pad.
    if (length - at < zip::k_extra_field_header_size) {
      found.padded = found.padded || zeros_from(at);
      return found;
    }
    if (zip::get_u16(area + at) == 0 && zeros_from(at)) {
      found.padded = true;
      return found;
    }
    const std::uint16_t size = zip::get_u16(area + at + 2);
    if (size > length - at - zip::k_extra_field_header_size) return found;
    if (zip::get_u16(area + at) == zip::k_alignment_extra_id && !found.padded) {
      found.padded = true;
      if (size >= 2) found.alignment = zip::get_u16(area + at + zip::k_extra_field_header_size);
    }
    at += zip::k_extra_field_header_size + size;
  }
  return found;
}

std::int64_t find_end_record(const unsigned char* tail, std::int64_t length) {
  std::int64_t found = -1;
  for (std::int64_t at = length - zip::end_record::size; at >= 0; --at) {
    if (zip::get_u32(tail + at) != zip::k_end_record_signature) continue;
    const std::int64_t comment = zip::get_u16(tail + at + zip::end_record::comment_length);
    if (at + zip::end_record::size + comment == length) return at;
    if (found < 0) found = at;
  }
  return found;
}

bool end_records_agree(const unsigned char* end, const unsigned char* zip64_end) {
  namespace classic = zip::end_record;
  namespace wide = zip::zip64_end_record;
  const auto agrees = [](std::uint64_t field, std::uint64_t sentinel, std::uint64_t value) {
    return field == sentinel || field == value;
  };
  const auto count_agrees = [](std::uint16_t field, std::uint64_t value) {
    return field == zip::k_max_u16 || field == (value & zip::k_max_u16);
  };
  return agrees(zip::get_u16(end + classic::disk), zip::k_max_u16,
                zip::get_u32(zip64_end + wide::disk)) &&
         agrees(zip::get_u16(end + classic::directory_disk), zip::k_max_u16,
                zip::get_u32(zip64_end + wide::directory_disk)) &&
         count_agrees(zip::get_u16(end + classic::disk_entries),
                      zip::get_u64(zip64_end + wide::disk_entries)) &&
         count_agrees(zip::get_u16(end + classic::total_entries),
                      zip::get_u64(zip64_end + wide::total_entries)) &&
         agrees(zip::get_u32(end + classic::directory_size), zip::k_max_u32,
                zip::get_u64(zip64_end + wide::directory_size)) &&
         agrees(zip::get_u32(end + classic::directory_offset), zip::k_max_u32,
                zip::get_u64(zip64_end + wide::directory_offset));
}

bool unicode_names_agree(const unsigned char* name, std::uint16_t name_length,
                         const unsigned char* local_extra, std::uint16_t local_extra_length,
                         const unsigned char* central_extra, std::uint16_t central_extra_length) {
  const GivenName local = given_name(name, name_length, local_extra, local_extra_length);
  const GivenName central = given_name(name, name_length, central_extra, central_extra_length);
  return !local.twice && !central.twice && local.length == central.length &&
         std::memcmp(local.bytes, central.bytes, local.length) == 0;
}
