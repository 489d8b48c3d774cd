// Pure parts of the scanner, declared apart from the interface the other stages use so that
// the tests can reach them.

#pragma once

#include <cstdint>
#include <cstring>

#include "zip_format.h"

// Where the end record stands in `tail`, the last `length` bytes of a file, as the other
// readers find it: the one whose comment reaches exactly to the end of the file, else the last
// one; -1 when there is none.
std::int64_t find_end_record(const unsigned char* tail, std::int64_t length);

// The fields that an entry's local header and the central header that names it must agree on.
struct HeaderFacts {
  const unsigned char* name = nullptr;
  std::uint16_t name_length = 0;
  std::uint16_t method = 0;
  std::uint16_t flags = 0;  // only the local header's are looked at
  std::uint32_t crc32 = 0;
  std::uint64_t compressed_size = 0;    // ZIP64 values in place where given
  std::uint64_t uncompressed_size = 0;  // ZIP64 values in place where given
};

enum class HeaderAgreement {
  Agree,
  OtherFile,    // another name or method: the headers describe different files
  OtherValues,  // another CRC-32 or size, where the local header gives them (no descriptor)
};

// How a local header and the central header that names it agree: the same name bytes and
// method and, unless the local header leaves them to a data descriptor (flag bit 3), the same
// CRC-32 and sizes.
inline HeaderAgreement compare_headers(const HeaderFacts& local, const HeaderFacts& central) {
  if (central.name_length != local.name_length || central.method != local.method ||
      std::memcmp(central.name, local.name, local.name_length) != 0) {
    return HeaderAgreement::OtherFile;
  }
  if ((local.flags & zip::k_flag_data_descriptor) != 0) return HeaderAgreement::Agree;
  if (central.crc32 != local.crc32 || central.compressed_size != local.compressed_size ||
      central.uncompressed_size != local.uncompressed_size) {
    return HeaderAgreement::OtherValues;
  }
  return HeaderAgreement::Agree;
}
