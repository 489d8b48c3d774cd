// Encoding and decoding of the records of record.h, and what a record keeps of its file.

#include "record.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iterator>

namespace {

constexpr std::int64_t k_first_store_capacity = 262144;

// The extra fields that carry file metadata: times, owners, Unicode names and comments, and
// the marker by which Java knows a jar (empty, on its first entry). Only these are carried
// into the output; ZIP64 fields are written afresh, and padding, other tools' fields and
// encryption fields mean nothing once the entry moves.
constexpr std::uint16_t k_metadata_extra_ids[] = {0x5455, 0x7875, 0x7855, 0x5855,
                                                  0x000a, 0x7075, 0x6375, 0xCAFE};

// How much of an extra field area its fields fill, each ending within it: all of it, or up to
// zero bytes that run to its end and parse as no field (the padding zipalign adds after the
// fields an entry has); -1 for an area whose fields run past its end.
std::int64_t fields_length(const unsigned char* area, std::size_t length) {
  const auto zeros_from = [&](std::size_t at) {
    return std::all_of(area + at, area + length, [](unsigned char byte) { return byte == 0; });
  };
  std::size_t at = 0;
  while (at < length) {
    if (length - at < zip::k_extra_field_header_size) {
      return zeros_from(at) ? static_cast<std::int64_t>(at) : -1;
    }
    if (zip::get_u16(area + at) == 0 && zeros_from(at)) return static_cast<std::int64_t>(at);
    const std::size_t size = zip::get_u16(area + at + 2);
    at += zip::k_extra_field_header_size;
    if (size > length - at) return -1;
    at += size;
  }
  return static_cast<std::int64_t>(at);
}

// Copies the metadata fields of an extra field area to `into`, whole and in their order, and
// returns their length. A malformed area gives none: where its fields begin and end is not
// known.
std::uint16_t copy_metadata_fields(const unsigned char* area, std::size_t length,
                                   unsigned char* into) {
  const std::int64_t filled = length == 0 ? -1 : fields_length(area, length);
  if (filled <= 0) return 0;
  std::size_t copied = 0;
  std::size_t at = 0;
  while (at < static_cast<std::size_t>(filled)) {
    const std::size_t field_length = zip::k_extra_field_header_size + zip::get_u16(area + at + 2);
    if (is_metadata_extra(zip::get_u16(area + at))) {
      std::memcpy(into + copied, area + at, field_length);
      copied += field_length;
    }
    at += field_length;
  }
  return static_cast<std::uint16_t>(copied);
}

// Writes the metadata block of `source` at `block`, and returns where it ends: the attributes and
// comment of its central header, and the metadata fields of both its headers' extra fields.
unsigned char* write_metadata_block(unsigned char* block, const RecordSource& source) {
  using zip::put_u16;
  using zip::put_u32;
  unsigned char* tail = block + record_metadata_field::size;
  const std::uint16_t local_fields =
      copy_metadata_fields(source.local_extra, source.local_extra_length, tail);
  tail += local_fields;
  // Without a central header the file counts as an MS-DOS one with no attributes but the
  // archive bit and no comment.
  const FileMetadata none;
  std::uint16_t made_by = none.version_made_by;
  std::uint16_t internal = none.internal_attributes;
  std::uint32_t external = none.external_attributes;
  std::uint16_t central_fields = 0;
  std::uint16_t comment_length = 0;
  if (const CentralFields* central = source.central; central != nullptr) {
    made_by = central->version_made_by;
    internal = central->internal_attributes;
    external = central->external_attributes;
    central_fields = copy_metadata_fields(central->extra, central->extra_length, tail);
    tail += central_fields;
    comment_length = central->comment_length;
    if (comment_length > 0) std::memcpy(tail, central->comment, comment_length);
    tail += comment_length;
  }
  put_u16(block + record_metadata_field::version_made_by, made_by);
  put_u16(block + record_metadata_field::internal_attributes, internal);
  put_u32(block + record_metadata_field::external_attributes, external);
  put_u16(block + record_metadata_field::local_length, local_fields);
  put_u16(block + record_metadata_field::central_length, central_fields);
  put_u16(block + record_metadata_field::comment_length, comment_length);
  return tail;
}

}  // namespace

bool is_metadata_extra(std::uint16_t id) {
  return std::find(std::begin(k_metadata_extra_ids), std::end(k_metadata_extra_ids), id) !=
         std::end(k_metadata_extra_ids);
}

std::int64_t record_size_bound(std::uint16_t name_length, const RecordSource& source) {
  std::int64_t most = k_record_overhead + name_length + 16;
  if (source.metadata) {
    most += record_metadata_field::size + source.local_extra_length + 2;
    if (source.central != nullptr) {
      most += source.central->extra_length + source.central->comment_length;
    }
  }
  return most;
}

std::int64_t complete_record(unsigned char* record, const RecordValues& values,
                             const RecordSource& source) {
  using zip::put_u16;
  using zip::put_u32;
  using zip::put_u64;
  const bool compressed_64 = values.compressed_size >= zip::k_max_u32;
  const bool uncompressed_64 = values.uncompressed_size >= zip::k_max_u32;
  // Mostly the local header's own values are the real ones; otherwise they are put in. The
  // output writes them in its headers, and a data descriptor only where an encrypted entry
  // needs one (record_keeps_descriptor).
  const std::uint16_t flags = zip::get_u16(record + record_field::flags);
  if ((flags & zip::k_flag_data_descriptor) != 0 && !record_keeps_descriptor(flags)) {
    put_u16(record + record_field::flags,
            static_cast<std::uint16_t>(flags & ~zip::k_flag_data_descriptor));
  }
  if (values.crc32 != zip::get_u32(record + record_field::crc32)) {
    put_u32(record + record_field::crc32, values.crc32);
  }
  if (values.compressed_size != zip::get_u32(record + record_field::compressed_size)) {
    put_u32(record + record_field::compressed_size,
            compressed_64 ? zip::k_max_u32 : static_cast<std::uint32_t>(values.compressed_size));
  }
  if (values.uncompressed_size != zip::get_u32(record + record_field::uncompressed_size)) {
    put_u32(
        record + record_field::uncompressed_size,
        uncompressed_64 ? zip::k_max_u32 : static_cast<std::uint32_t>(values.uncompressed_size));
  }
  unsigned char* tail = record + record_field::name + record_name_length(record);
  *tail++ = '\0';
  unsigned char* tail_flags = tail++;
  *tail_flags = 0;
  if (compressed_64) {
    *tail_flags |= tail_flag::k_compressed_64;
    put_u64(tail, values.compressed_size);
    tail += 8;
  }
  if (uncompressed_64) {
    *tail_flags |= tail_flag::k_uncompressed_64;
    put_u64(tail, values.uncompressed_size);
    tail += 8;
  }
  if (source.metadata) {
    *tail_flags |= tail_flag::k_metadata;
    tail = write_metadata_block(tail, source);
  }
  if (source.metadata && source.page_alignment != 0) {
    *tail_flags |= tail_flag::k_page_alignment;
    put_u16(tail, source.page_alignment);
    tail += 2;
  }
  return tail - record;
}

bool grow_header_store_slow(HeaderStore* store, std::int64_t bytes) {
  if (store->capacity - store->fill >= bytes) return true;
  std::int64_t capacity = store->capacity;
  while (capacity - store->fill < bytes) {
    capacity = capacity == 0 ? k_first_store_capacity : capacity * 2;
  }
  void* buffer = std::realloc(store->buffer, static_cast<std::size_t>(capacity));
  if (buffer == nullptr) return false;
  store->buffer = static_cast<unsigned char*>(buffer);
  store->capacity = capacity;
  return true;
}
