// Reads an input into the header store and the input's entry index: its local headers in file
// order from offset 0, each paired with the central header that names its offset. Compressed
// data is skipped, never read. The central directory is found once, through the end record,
// and read in step with the walk; it gives the sizes of entries whose local header leaves them
// to a data descriptor, and the file metadata that only a central header holds.
//
// What the merge compares and the writer copies is decided here, so an entry whose extent
// cannot be known is refused rather than guessed at, and an archive whose local headers tell
// another story than its central directory (the one every other reader goes by) is refused
// rather than re-packed with entries missing.

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "kiv.h"

namespace {

constexpr std::int64_t k_first_index_capacity = 4096;
constexpr std::int64_t k_first_store_capacity = 262144;
constexpr char k_apk_signing_block_magic[] = "APK Sig Block 42";
constexpr int k_apk_magic_length = 16;

// The extra fields that carry file metadata: times, owners, Unicode names and comments. Only
// these are carried into the output; ZIP64 fields are written afresh, and padding, markers of
// other tools and encryption fields mean nothing once the entry moves.
constexpr std::uint16_t k_metadata_extra_ids[] = {0x5455, 0x7875, 0x7855, 0x5855,
                                                  0x000a, 0x7075, 0x6375};

enum class ReadResult { Complete, Short };

[[noreturn]] void fail_read(int input, const InputStream& stream) {
  std::fprintf(stderr, "Cannot read %s: %s\n", g_run.paths[input], std::strerror(stream.error));
  cleanup_and_exit(true);
}

[[noreturn]] void fail_truncated() {
  std::fputs("Truncated or corrupt ZIP file\n", stderr);
  cleanup_and_exit(true);
}

[[noreturn]] void fail_entry(int input, const char* what, std::int64_t header_offset,
                             const char* why) {
  std::fprintf(stderr, "%s in %s at offset %ld: %s\n", what, g_run.paths[input],
               static_cast<long>(header_offset), why);
  cleanup_and_exit(true);
}

[[noreturn]] void fail_disagreement(int input) {
  std::fprintf(stderr,
               "Corrupt ZIP file %s: its local headers and its central directory disagree\n",
               g_run.paths[input]);
  cleanup_and_exit(true);
}

// Reads exactly `length` bytes from `stream`; Short means the input ended first. A read error
// is not the end of the input and ends the run.
ReadResult read_exactly(int input, InputStream* stream, void* into, std::size_t length) {
  if (read_input(stream, into, length) == length) return ReadResult::Complete;
  if (stream->error != 0) fail_read(input, *stream);
  return ReadResult::Short;
}

// The next `length` bytes of `stream` in place (see view_input); nullptr when the input ends
// first. A read error is not the end of the input and ends the run.
const unsigned char* view_bytes(int input, InputStream* stream, std::size_t length) {
  const unsigned char* bytes = view_input(stream, length);
  if (bytes == nullptr && stream->error != 0) fail_read(input, *stream);
  return bytes;
}

// Reads `length` bytes at `offset` through `stream`; false when the input ends first.
bool read_at(int input, InputStream* stream, std::int64_t offset, void* into, std::size_t length) {
  seek_input(stream, offset);
  return read_exactly(input, stream, into, length) == ReadResult::Complete;
}

bool is_metadata_extra(std::uint16_t id) {
  return std::find(std::begin(k_metadata_extra_ids), std::end(k_metadata_extra_ids), id) !=
         std::end(k_metadata_extra_ids);
}

// A field of an extra field area.
struct ExtraField {
  const unsigned char* data = nullptr;  // nullptr when the area has no such field
  std::uint16_t length = 0;
};

// Whether every field of the area ends within it.
bool extra_area_is_sound(const unsigned char* area, std::size_t length) {
  std::size_t at = 0;
  while (at < length) {
    if (length - at < zip::k_extra_field_header_size) return false;
    const std::size_t size = zip::get_u16(area + at + 2);
    at += zip::k_extra_field_header_size;
    if (size > length - at) return false;
    at += size;
  }
  return true;
}

// The first field with header id `id` in an extra field area, looked for as far as the area's
// fields are sound.
ExtraField find_extra_field(const unsigned char* area, std::size_t length, std::uint16_t id) {
  std::size_t at = 0;
  while (length - at >= zip::k_extra_field_header_size) {
    const std::uint16_t size = zip::get_u16(area + at + 2);
    if (size > length - at - zip::k_extra_field_header_size) break;
    if (zip::get_u16(area + at) == id) {
      return {area + at + zip::k_extra_field_header_size, size};
    }
    at += zip::k_extra_field_header_size + size;
  }
  return {};
}

// Copies the metadata fields of an extra field area to `into`, whole and in their order, and
// returns their length. A malformed area gives none: where its fields begin and end is not
// known.
std::uint16_t copy_metadata_fields(const unsigned char* area, std::size_t length,
                                   unsigned char* into) {
  if (length == 0 || !extra_area_is_sound(area, length)) return 0;
  std::size_t copied = 0;
  std::size_t at = 0;
  while (at < length) {
    const std::size_t field_length = zip::k_extra_field_header_size + zip::get_u16(area + at + 2);
    if (is_metadata_extra(zip::get_u16(area + at))) {
      std::memcpy(into + copied, area + at, field_length);
      copied += field_length;
    }
    at += field_length;
  }
  return static_cast<std::uint16_t>(copied);
}

// One central header as read, with ZIP64 values already in place. The variable parts point
// into the directory reader's buffer and are good until the next header is read.
struct CentralEntry {
  std::uint16_t version_made_by = 0;
  std::uint16_t method = 0;
  std::uint16_t internal_attributes = 0;
  std::uint32_t external_attributes = 0;
  std::uint32_t crc32 = 0;
  std::uint64_t compressed_size = 0;
  std::uint64_t uncompressed_size = 0;
  std::uint64_t local_offset = 0;
  std::uint16_t name_length = 0;
  std::uint16_t extra_length = 0;
  std::uint16_t comment_length = 0;
  const unsigned char* name = nullptr;
  const unsigned char* extra = nullptr;
  const unsigned char* comment = nullptr;
  std::int64_t next = 0;  // where the header after it begins
};

// Replaces the members of a central header that hold their sentinel by the values of its
// ZIP64 field, which lists just those, in the order uncompressed size, compressed size,
// local-header offset. False when a sentinel has no value there.
bool apply_central_zip64(CentralEntry* entry) {
  if (entry->uncompressed_size != zip::k_max_u32 && entry->compressed_size != zip::k_max_u32 &&
      entry->local_offset != zip::k_max_u32) {
    return true;
  }
  std::uint64_t* members[] = {&entry->uncompressed_size, &entry->compressed_size,
                              &entry->local_offset};
  const ExtraField field =
      find_extra_field(entry->extra, entry->extra_length, zip::k_zip64_extra_id);
  std::size_t at = 0;
  for (std::uint64_t* member : members) {
    if (*member != zip::k_max_u32) continue;
    if (field.data == nullptr || field.length - at < 8) return false;
    *member = zip::get_u64(field.data + at);
    at += 8;
  }
  return true;
}

// Reads the central header at `at` into `entry`. False when there is none there, or it runs
// past the central directory.
bool read_central_entry(int input, DirectoryReader* reader, std::int64_t at, CentralEntry* entry) {
  if (at < reader->offset || reader->end - at < zip::central_header::size) return false;
  InputStream* stream = &reader->stream;
  seek_input(stream, at);
  const unsigned char* fixed = view_bytes(input, stream, zip::central_header::size);
  if (fixed == nullptr || zip::get_u32(fixed) != zip::k_central_header_signature) return false;
  entry->version_made_by = zip::get_u16(fixed + zip::central_header::version_made_by);
  entry->method = zip::get_u16(fixed + zip::central_header::method);
  entry->internal_attributes = zip::get_u16(fixed + zip::central_header::internal_attributes);
  entry->external_attributes = zip::get_u32(fixed + zip::central_header::external_attributes);
  entry->crc32 = zip::get_u32(fixed + zip::central_header::crc32);
  entry->compressed_size = zip::get_u32(fixed + zip::central_header::compressed_size);
  entry->uncompressed_size = zip::get_u32(fixed + zip::central_header::uncompressed_size);
  entry->local_offset = zip::get_u32(fixed + zip::central_header::local_header_offset);
  entry->name_length = zip::get_u16(fixed + zip::central_header::name_length);
  entry->extra_length = zip::get_u16(fixed + zip::central_header::extra_length);
  entry->comment_length = zip::get_u16(fixed + zip::central_header::comment_length);
  const std::size_t variable =
      std::size_t{entry->name_length} + entry->extra_length + entry->comment_length;
  if (reader->end - at - zip::central_header::size < static_cast<std::int64_t>(variable)) {
    return false;
  }
  // Mostly the header lies in the stream's buffer whole; one too long for it is copied.
  const unsigned char* bytes = nullptr;
  if (variable <= k_input_buffer_size) {
    bytes = view_bytes(input, stream, variable);
  } else if (read_exactly(input, stream, reader->variable, variable) == ReadResult::Complete) {
    bytes = reader->variable;
  }
  if (bytes == nullptr) return false;
  entry->name = bytes;
  entry->extra = entry->name + entry->name_length;
  entry->comment = entry->extra + entry->extra_length;
  entry->next = at + zip::central_header::size + static_cast<std::int64_t>(variable);
  return apply_central_zip64(entry);
}

// Builds the index of central headers by local-header offset, for a directory whose order
// does not follow the local headers.
void index_central_directory(int input, DirectoryReader* reader) {
  reader->indexed = true;
  const std::int64_t most = (reader->end - reader->offset) / zip::central_header::size;
  if (most <= 0) return;
  reader->by_local_offset = static_cast<std::int64_t*>(
      std::malloc(static_cast<std::size_t>(most) * 2 * sizeof(std::int64_t)));
  if (reader->by_local_offset == nullptr) {
    std::fputs("Out of memory (central directory index)\n", stderr);
    cleanup_and_exit(true);
  }
  CentralEntry entry;
  std::int64_t count = 0;
  for (std::int64_t at = reader->offset;
       count < most && read_central_entry(input, reader, at, &entry); at = entry.next) {
    reader->by_local_offset[2 * count] = static_cast<std::int64_t>(entry.local_offset);
    reader->by_local_offset[2 * count + 1] = at;
    ++count;
  }
  reader->indexed_count = count;
  // Pairs sorted by local offset, and among equal offsets in directory order, so that the
  // first header to name an offset is the one found, whichever way it is looked up.
  struct Pair {
    std::int64_t local, header;
  };
  static_assert(sizeof(Pair) == 2 * sizeof(std::int64_t));
  Pair* pairs = reinterpret_cast<Pair*>(reader->by_local_offset);
  std::stable_sort(pairs, pairs + count,
                   [](const Pair& x, const Pair& y) { return x.local < y.local; });
}

// The central header that names local-header offset `local`, or nullptr.
const CentralEntry* find_central_entry(int input, DirectoryReader* reader, std::int64_t local,
                                       CentralEntry* entry) {
  if (!reader->present) return nullptr;
  if (!reader->indexed) {
    // Headers the walk went past without asking belong to earlier entries: skip them.
    while (read_central_entry(input, reader, reader->next, entry)) {
      const std::int64_t named = static_cast<std::int64_t>(entry->local_offset);
      if (named == local) {
        reader->next = entry->next;
        return entry;
      }
      if (named > local) break;
      reader->next = entry->next;
    }
    index_central_directory(input, reader);
  }
  const std::int64_t* pairs = reader->by_local_offset;
  std::int64_t low = 0;
  std::int64_t high = reader->indexed_count;
  while (low < high) {
    const std::int64_t middle = low + (high - low) / 2;
    if (pairs[2 * middle] < local) {
      low = middle + 1;
    } else {
      high = middle;
    }
  }
  if (low == reader->indexed_count || pairs[2 * low] != local) return nullptr;
  return read_central_entry(input, reader, pairs[2 * low + 1], entry) ? entry : nullptr;
}

// Finds the end record (and the ZIP64 end record it leads to) as the other readers do: the one
// whose comment reaches exactly to the end of the file, else the last one in the last
// 22 + 65535 bytes. Sets up `reader` for the walk and, for A, keeps the archive comment.
void find_central_directory(int input, DirectoryReader* reader) {
  const std::int64_t size = g_run.input_sizes[input];
  const std::int64_t tail_length =
      std::min<std::int64_t>(size, zip::end_record::size + zip::k_max_comment_length);
  if (tail_length < zip::end_record::size) return;
  // The tail is read into the directory buffer, which has room for it and is not in use yet.
  static_assert(sizeof reader->variable >= zip::end_record::size + zip::k_max_comment_length);
  unsigned char* tail = reader->variable;
  const std::int64_t tail_start = size - tail_length;
  if (!read_at(input, &reader->stream, tail_start, tail, static_cast<std::size_t>(tail_length))) {
    return;  // the file shrank since it was measured; the walk finds out what is there
  }
  std::int64_t found = -1;
  for (std::int64_t at = tail_length - zip::end_record::size; at >= 0; --at) {
    if (zip::get_u32(tail + at) != zip::k_end_record_signature) continue;
    const std::int64_t comment = zip::get_u16(tail + at + zip::end_record::comment_length);
    if (found < 0) found = at;
    if (at + zip::end_record::size + comment == tail_length) {
      found = at;
      break;
    }
  }
  if (found < 0) return;
  const unsigned char* end = tail + found;
  reader->present = true;
  reader->entries = zip::get_u16(end + zip::end_record::total_entries);
  reader->offset = zip::get_u32(end + zip::end_record::directory_offset);
  std::int64_t directory_size = zip::get_u32(end + zip::end_record::directory_size);
  const std::int64_t end_offset = tail_start + found;
  if (input == k_input_a) {
    const std::int64_t room = tail_length - found - zip::end_record::size;
    const std::int64_t length =
        std::min<std::int64_t>(zip::get_u16(end + zip::end_record::comment_length), room);
    g_run.comment_a.length = static_cast<std::uint16_t>(length);
    std::memcpy(g_run.comment_a.bytes, end + zip::end_record::size,
                static_cast<std::size_t>(length));
  }

  std::int64_t stop = end_offset;
  unsigned char locator[zip::zip64_locator::size];
  unsigned char zip64_end[zip::zip64_end_record::size];
  if (end_offset >= zip::zip64_locator::size &&
      read_at(input, &reader->stream, end_offset - zip::zip64_locator::size, locator,
              sizeof locator) &&
      zip::get_u32(locator) == zip::k_zip64_locator_signature) {
    const std::uint64_t at = zip::get_u64(locator + zip::zip64_locator::end_record_offset);
    if (at < static_cast<std::uint64_t>(end_offset) &&
        read_at(input, &reader->stream, static_cast<std::int64_t>(at), zip64_end,
                sizeof zip64_end) &&
        zip::get_u32(zip64_end) == zip::k_zip64_end_record_signature) {
      const std::uint64_t entries = zip::get_u64(zip64_end + zip::zip64_end_record::total_entries);
      const std::uint64_t offset =
          zip::get_u64(zip64_end + zip::zip64_end_record::directory_offset);
      const std::uint64_t length = zip::get_u64(zip64_end + zip::zip64_end_record::directory_size);
      const std::uint64_t limit = static_cast<std::uint64_t>(size);
      // Values beyond the file cannot be right; they count as an offset no walk ends at.
      reader->entries = static_cast<std::int64_t>(std::min(entries, limit));
      reader->offset = static_cast<std::int64_t>(std::min(offset, limit));
      directory_size = static_cast<std::int64_t>(std::min(length, limit));
      stop = static_cast<std::int64_t>(at);
      reader->zip64 = true;
    }
  }
  reader->end = std::min(stop, reader->offset + directory_size);
  reader->next = reader->offset;
}

// The input's real CRC-32 and sizes for one entry.
struct EntryValues {
  std::uint32_t crc32 = 0;
  std::uint64_t compressed_size = 0;
  std::uint64_t uncompressed_size = 0;
};

// Skips the data descriptor at `at` of an entry whose values `want` came from its central
// header; returns where the next header begins. The descriptor may begin with its signature
// and holds 4-byte sizes, or 8-byte ones when the local header has a ZIP64 field; a
// descriptor that holds other values than the central header is refused.
std::int64_t skip_data_descriptor(int input, std::int64_t at, bool zip64, const EntryValues& want,
                                  std::int64_t header_offset) {
  unsigned char bytes[4 + 4 + 8 + 8];
  InputStream* stream = &g_run.inputs[input];
  seek_input(stream, at);
  const std::size_t got = read_input(stream, bytes, sizeof bytes);
  if (stream->error != 0) fail_read(input, *stream);
  // The width the local header announces is tried first; some writers use the other one.
  const int widths[2] = {zip64 ? 8 : 4, zip64 ? 4 : 8};
  for (const int width : widths) {
    for (const std::size_t start : {std::size_t{4}, std::size_t{0}}) {
      const std::size_t length = start + 4 + 2 * static_cast<std::size_t>(width);
      if (got < length) continue;
      if (start == 4 && zip::get_u32(bytes) != zip::k_data_descriptor_signature) continue;
      const unsigned char* p = bytes + start;
      const std::uint64_t compressed = width == 8 ? zip::get_u64(p + 4) : zip::get_u32(p + 4);
      const std::uint64_t uncompressed =
          width == 8 ? zip::get_u64(p + 4 + 8) : zip::get_u32(p + 4 + 4);
      if (zip::get_u32(p) == want.crc32 && compressed == want.compressed_size &&
          uncompressed == want.uncompressed_size) {
        return at + static_cast<std::int64_t>(length);
      }
    }
  }
  fail_entry(input, "Corrupt entry", header_offset,
             "its data descriptor disagrees with the central directory");
}

// Whether the walk, stopped at `at` by something that is not a header, has met the signing
// block that an APK keeps right before its central directory.
bool apk_signing_block_at(int input, const DirectoryReader& reader, std::int64_t at) {
  if (!reader.present || reader.offset - at < k_apk_magic_length) return false;
  unsigned char magic[k_apk_magic_length];
  return read_at(input, &g_run.inputs[input], reader.offset - k_apk_magic_length, magic,
                 sizeof magic) &&
         std::memcmp(magic, k_apk_signing_block_magic, k_apk_magic_length) == 0;
}

using zip::put_u16;
using zip::put_u32;
using zip::put_u64;

// Completes the record of one entry at `fill` in the store, where its header bytes (as the
// local header has them) and its name already stand: the real values, the name's NUL, the tail
// and, when `keep_metadata`, the metadata block of the local header's extra field `extra` and
// the central header `central` (nullptr when it has no usable one).
void store_record(std::uint16_t name_length, const EntryValues& values, bool keep_metadata,
                  const unsigned char* extra, std::uint16_t extra_length,
                  const CentralEntry* central) {
  HeaderStore& store = g_run.store;
  const bool compressed_64 = values.compressed_size >= zip::k_max_u32;
  const bool uncompressed_64 = values.uncompressed_size >= zip::k_max_u32;
  // Room for the most the record can take; it takes less where fields are not carried.
  std::int64_t most = k_record_overhead + name_length + 16;
  if (keep_metadata) {
    most += record_metadata_field::size + extra_length;
    if (central != nullptr) most += central->extra_length + central->comment_length;
  }
  if (!grow_header_store(&store, most)) {
    std::fputs("Out of memory (header buffer)\n", stderr);
    cleanup_and_exit(true);
  }

  unsigned char* record = store.buffer + store.fill;
  const unsigned char* header = record;
  // Mostly the local header's own values are the real ones; otherwise they are put in.
  const std::uint16_t flags = zip::get_u16(header + record_field::flags);
  if ((flags & zip::k_flag_data_descriptor) != 0) {
    put_u16(record + record_field::flags,
            static_cast<std::uint16_t>(flags & ~zip::k_flag_data_descriptor));
  }
  if (values.crc32 != zip::get_u32(header + record_field::crc32)) {
    put_u32(record + record_field::crc32, values.crc32);
  }
  if (values.compressed_size != zip::get_u32(header + record_field::compressed_size)) {
    put_u32(record + record_field::compressed_size,
            compressed_64 ? zip::k_max_u32 : static_cast<std::uint32_t>(values.compressed_size));
  }
  if (values.uncompressed_size != zip::get_u32(header + record_field::uncompressed_size)) {
    put_u32(
        record + record_field::uncompressed_size,
        uncompressed_64 ? zip::k_max_u32 : static_cast<std::uint32_t>(values.uncompressed_size));
  }
  unsigned char* tail = record + record_field::name + name_length;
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
  if (keep_metadata) {
    *tail_flags |= tail_flag::k_metadata;
    unsigned char* block = tail;
    tail += record_metadata_field::size;
    const std::uint16_t local_fields = copy_metadata_fields(extra, extra_length, tail);
    tail += local_fields;
    // Without a usable central header the file counts as an MS-DOS one with no attributes
    // but the archive bit and no comment.
    std::uint16_t made_by = zip::k_version_default;
    std::uint16_t internal = 0;
    std::uint32_t external = 0x20;
    std::uint16_t central_fields = 0;
    std::uint16_t comment_length = 0;
    if (central != nullptr) {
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
  }
  store.fill = tail - store.buffer;
}

}  // namespace

std::int64_t record_size(const unsigned char* record) {
  const unsigned char* tail = record_tail(record);
  const unsigned char* end = tail + 1 + ((*tail & tail_flag::k_compressed_64) != 0 ? 8 : 0) +
                             ((*tail & tail_flag::k_uncompressed_64) != 0 ? 8 : 0);
  if ((*tail & tail_flag::k_metadata) != 0) {
    end += record_metadata_field::size + zip::get_u16(end + record_metadata_field::local_length) +
           zip::get_u16(end + record_metadata_field::central_length) +
           zip::get_u16(end + record_metadata_field::comment_length);
  }
  return end - record;
}

bool grow_entry_index_slow(EntryIndex* index, std::int64_t entry) {
  if (entry < index->capacity) return true;
  std::int64_t capacity = k_first_index_capacity;
  while (capacity <= entry) capacity *= 2;
  std::size_t bytes = static_cast<std::size_t>(capacity) * sizeof(std::int64_t);
  // Each new block replaces the old one the moment it is in hand, so clean-up releases every
  // block exactly once whichever enlargement fails.
  void* data = std::realloc(index->data_offsets, bytes);
  if (data == nullptr) return false;
  index->data_offsets = static_cast<std::int64_t*>(data);
  void* headers = std::realloc(index->header_offsets, bytes);
  if (headers == nullptr) return false;
  index->header_offsets = static_cast<std::int64_t*>(headers);
  void* records = std::realloc(index->record_offsets, bytes);
  if (records == nullptr) return false;
  index->record_offsets = static_cast<std::int64_t*>(records);
  index->capacity = capacity;
  return true;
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

void release_directory_reader(DirectoryReader* reader) {
  detach_input_stream(&reader->stream);
  std::free(reader->by_local_offset);
  reader->by_local_offset = nullptr;
  reader->indexed_count = 0;
  reader->indexed = false;
  reader->present = false;
  reader->zip64 = false;
  reader->offset = reader->end = reader->entries = reader->next = 0;
}

void scan_archive(int input, bool keep_metadata) {
  EntryIndex& index = g_run.indexes[input];
  InputStream* stream = &g_run.inputs[input];
  DirectoryReader* reader = &g_run.directory;
  const std::int64_t input_size = g_run.input_sizes[input];
  release_directory_reader(reader);
  share_input_stream(&reader->stream, stream->fd);
  find_central_directory(input, reader);
  seek_input(stream, 0);

  std::int64_t taken = 0;
  bool at_central_header = false;
  CentralEntry central_entry;
  std::int64_t ended = 0;  // where the walk stopped
  for (;;) {
    const std::int64_t header_offset = tell_input(*stream);
    ended = header_offset;
    // A local header's signature and fixed fields in one view; only near the end of the input
    // is there less than that to see, and then the signature alone says how the walk ends.
    const unsigned char* head = view_input(stream, zip::local_header::size);
    if (head == nullptr) head = view_bytes(input, stream, 4);
    if (head == nullptr) break;  // the input ends where a signature should stand
    const std::uint32_t signature = zip::get_u32(head);
    if (signature != zip::k_local_header_signature) {
      if (signature == zip::k_central_header_signature) {
        at_central_header = true;
        break;
      }
      if (signature == zip::k_end_record_signature && taken == 0) break;
      if (apk_signing_block_at(input, *reader, header_offset)) {
        fail_entry(input, "Unsupported data", header_offset,
                   "an APK signing block (a re-packed APK loses its signature)");
      }
      std::fprintf(stderr, "Invalid ZIP signature in %s at offset %ld\n", g_run.paths[input],
                   static_cast<long>(header_offset));
      cleanup_and_exit(true);
    }
    if (tell_input(*stream) - header_offset < zip::local_header::size) fail_truncated();
    if (index.entry_count == k_max_entries) {
      std::fprintf(stderr, "Too many entries in %s: at most %ld are supported\n",
                   g_run.paths[input], static_cast<long>(k_max_entries));
      cleanup_and_exit(true);
    }
    if (!grow_entry_index(&index, index.entry_count)) {
      std::fputs("Out of memory (file arrays)\n", stderr);
      cleanup_and_exit(true);
    }
    // The header bytes go straight to where the record will hold them, and the name after
    // them; the view would not outlast reading the name.
    const std::uint16_t name_length = zip::get_u16(head + 4 + record_field::name_length);
    const std::uint16_t extra_length = zip::get_u16(head + 4 + record_field::extra_length);
    if (!grow_header_store(&g_run.store, name_length + k_record_overhead)) {
      std::fputs("Out of memory (header buffer)\n", stderr);
      cleanup_and_exit(true);
    }
    unsigned char* const header = g_run.store.buffer + g_run.store.fill;
    __builtin_memcpy(header, head + 4, k_header_bytes);
    unsigned char* const name = header + record_field::name;

    const std::uint16_t flags = zip::get_u16(header + record_field::flags);
    const std::uint16_t method = zip::get_u16(header + record_field::method);
    // The key data of strong encryption and of AES live in extra fields that the output
    // does not carry: a copy could never be decrypted.
    if (flags & zip::k_flag_strong_encryption) {
      fail_entry(input, "Unsupported entry", header_offset,
                 "strong encryption (flag bit 6) is not supported");
    }
    if (method == zip::k_method_aes) {
      fail_entry(input, "Unsupported entry", header_offset,
                 "AES encryption (method 99) is not supported");
    }

    EntryValues values;
    values.crc32 = zip::get_u32(header + record_field::crc32);
    values.compressed_size = zip::get_u32(header + record_field::compressed_size);
    values.uncompressed_size = zip::get_u32(header + record_field::uncompressed_size);
    const bool descriptor = (flags & zip::k_flag_data_descriptor) != 0;
    const bool zip64_sizes =
        values.compressed_size == zip::k_max_u32 || values.uncompressed_size == zip::k_max_u32;

    // The extra field matters for ZIP64 sizes, for the width of a descriptor's sizes and for
    // the metadata it may carry; mostly it lies in the same view as the name.
    const bool extra_wanted = keep_metadata || descriptor || zip64_sizes;
    const std::size_t together = std::size_t{name_length} + extra_length;
    const bool in_one_view = together <= k_input_buffer_size;
    // A name length of 0 counts as a name that cannot be read.
    const unsigned char* name_bytes = nullptr;
    if (name_length > 0) {
      name_bytes = view_bytes(input, stream, in_one_view ? together : name_length);
    }
    if (name_bytes == nullptr) fail_truncated();
    std::memcpy(name, name_bytes, name_length);
    const unsigned char* extra = name_bytes + name_length;
    if (!in_one_view) {
      if (extra_wanted) {
        extra = view_bytes(input, stream, extra_length);
        if (extra == nullptr) fail_truncated();
      } else {
        seek_input(stream, tell_input(*stream) + extra_length);
      }
    }
    ExtraField zip64;
    if (extra_wanted) zip64 = find_extra_field(extra, extra_length, zip::k_zip64_extra_id);
    const std::int64_t data_offset = tell_input(*stream);
    if (data_offset > input_size) fail_truncated();
    // A local header's ZIP64 field holds both sizes, uncompressed first.
    if (zip64_sizes && zip64.length >= 16) {
      values.uncompressed_size = zip::get_u64(zip64.data);
      values.compressed_size = zip::get_u64(zip64.data + 8);
    }

    const CentralEntry* central = nullptr;
    if (descriptor || keep_metadata) {
      central = find_central_entry(input, reader, header_offset, &central_entry);
      // A central header that names another file is no account of this one.
      if (central != nullptr && (central->name_length != name_length ||
                                 std::memcmp(central->name, name, name_length) != 0)) {
        central = nullptr;
      }
    }
    if (descriptor) {
      // The local header does not say where the data ends: only the central header can.
      if (central == nullptr || central->method != method) {
        fail_entry(input, "Unsupported entry", header_offset,
                   "its sizes follow the data in a data descriptor and the central directory "
                   "does not give them");
      }
      values.crc32 = central->crc32;
      values.compressed_size = central->compressed_size;
      values.uncompressed_size = central->uncompressed_size;
    }
    if (method == zip::k_method_stored && (flags & zip::k_flag_encrypted) == 0 &&
        values.compressed_size != values.uncompressed_size) {
      fail_entry(input, "Corrupt entry", header_offset, "stored data whose two sizes differ");
    }
    // Data that runs past the end would end the scan silently and drop every later entry.
    if (values.compressed_size > static_cast<std::uint64_t>(input_size - data_offset)) {
      fail_truncated();
    }
    const std::int64_t data_end = data_offset + static_cast<std::int64_t>(values.compressed_size);

    // The record first: the extra field lies in the stream's buffer, which skipping a data
    // descriptor may refill.
    index.record_offsets[index.entry_count] = g_run.store.fill;
    index.data_offsets[index.entry_count] = data_offset;
    index.header_offsets[index.entry_count] = header_offset;
    if (!keep_metadata && !descriptor && !zip64_sizes) {
      // The record is the local header's, as it stands: only its end is left to write.
      name[name_length] = '\0';
      name[name_length + 1] = 0;  // tail flags: nothing follows
      g_run.store.fill += k_record_overhead + name_length;
    } else {
      store_record(name_length, values, keep_metadata, extra, extra_length, central);
    }
    ++index.entry_count;
    ++taken;

    const std::int64_t next =
        descriptor
            ? skip_data_descriptor(input, data_end, zip64.data != nullptr, values, header_offset)
            : data_end;
    seek_input(stream, next);
  }

  // The walk and the directory must tell one story: the directory begins where the walk
  // ended and counts the entries the walk found. Without an end record there is no other
  // story to tell. A classic end record holds the low bits of both, as writers that knew no
  // ZIP64 records left them.
  if (reader->present) {
    bool agree = taken == 0 && reader->entries == 0 && !at_central_header;
    if (at_central_header && reader->zip64) {
      agree = reader->offset == ended && reader->entries == taken;
    } else if (at_central_header) {
      agree =
          reader->offset == (ended & zip::k_max_u32) && reader->entries == (taken & zip::k_max_u16);
    }
    if (!agree) fail_disagreement(input);
  }
  release_directory_reader(reader);
}
