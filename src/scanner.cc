// Reads an input into the header store and the input's entry index. An input that ends in an
// end record is read as every other reader reads it: its central directory lists the entries,
// each central header naming the local header of one, and the entries are taken in the order
// of their local headers. Bytes that no listed entry covers (a self-extractor's stub, padding,
// entries that were deleted or superseded) are no entries. An input without an end record
// (cut short, or a stream that never finished) is walked from offset 0, local header by local
// header. Compressed data is skipped, never read.
//
// What the merge compares and the writer copies is decided here, so an entry whose extent
// cannot be known is refused rather than guessed at, and an archive whose local headers tell
// another story than its central directory, or whose entries overlap, is refused rather than
// re-packed into something its readers would not recognise.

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

// The extra fields that carry file metadata: times, owners, Unicode names and comments, and
// the marker by which Java knows a jar (empty, on its first entry). Only these are carried
// into the output; ZIP64 fields are written afresh, and padding, other tools' fields and
// encryption fields mean nothing once the entry moves.
constexpr std::uint16_t k_metadata_extra_ids[] = {0x5455, 0x7875, 0x7855, 0x5855,
                                                  0x000a, 0x7075, 0x6375, 0xCAFE};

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

[[noreturn]] void fail_damaged_directory(int input) {
  std::fprintf(stderr, "Corrupt ZIP file %s: its central directory is damaged\n",
               g_run.paths[input]);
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
// local-header offset. A sentinel that has no value there stands for itself: as an offset it
// lies outside any file kiv reads, as a size it disagrees with the local header.
void apply_central_zip64(CentralEntry* entry) {
  if (entry->uncompressed_size != zip::k_max_u32 && entry->compressed_size != zip::k_max_u32 &&
      entry->local_offset != zip::k_max_u32) {
    return;
  }
  std::uint64_t* members[] = {&entry->uncompressed_size, &entry->compressed_size,
                              &entry->local_offset};
  const ExtraField field =
      find_extra_field(entry->extra, entry->extra_length, zip::k_zip64_extra_id);
  std::size_t at = 0;
  for (std::uint64_t* member : members) {
    if (*member != zip::k_max_u32) continue;
    if (field.data == nullptr || field.length - at < 8) return;
    *member = zip::get_u64(field.data + at);
    at += 8;
  }
}

// Reads the central header at `at` into `entry`. False when there is none there (no
// signature), or it runs past the central directory.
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
  apply_central_zip64(entry);
  return true;
}

// Steps over the central header at `at` as the first reading of the directory does: only its
// local-header offset is wanted, and where the next header begins. False as read_central_entry.
bool skim_central_entry(int input, DirectoryReader* reader, std::int64_t at,
                        std::uint64_t* local_offset, std::int64_t* next) {
  if (reader->end - at < zip::central_header::size) return false;
  InputStream* stream = &reader->stream;
  seek_input(stream, at);
  const unsigned char* fixed = view_bytes(input, stream, zip::central_header::size);
  if (fixed == nullptr || zip::get_u32(fixed) != zip::k_central_header_signature) return false;
  const std::int64_t variable =
      std::int64_t{zip::get_u16(fixed + zip::central_header::name_length)} +
      zip::get_u16(fixed + zip::central_header::extra_length) +
      zip::get_u16(fixed + zip::central_header::comment_length);
  if (reader->end - at - zip::central_header::size < variable) return false;
  *local_offset = zip::get_u32(fixed + zip::central_header::local_header_offset);
  *next = at + zip::central_header::size + variable;
  if (*local_offset != zip::k_max_u32) return true;
  // The offset stands in the ZIP64 field, after whichever sizes stand there too.
  CentralEntry entry;
  if (!read_central_entry(input, reader, at, &entry)) return false;
  *local_offset = entry.local_offset;
  return true;
}

// Where the end record stands in `tail`, the last `length` bytes of a file, as the other
// readers find it: the one whose comment reaches exactly to the end of the file, else the last
// one; -1 when there is none.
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

// Reads the ZIP64 end record that the locator before the end record at `end_offset` leads to,
// into `record`; returns where it begins, or -1 when there is none. It is looked for where the
// locator says and, when it is not there, right before the locator: an archive with a stub put
// in front of it keeps offsets that are short by the stub's length.
std::int64_t find_zip64_end_record(int input, DirectoryReader* reader, std::int64_t end_offset,
                                   unsigned char (&record)[zip::zip64_end_record::size]) {
  unsigned char locator[zip::zip64_locator::size];
  const std::int64_t locator_offset = end_offset - zip::zip64_locator::size;
  if (locator_offset < 0 ||
      !read_at(input, &reader->stream, locator_offset, locator, sizeof locator) ||
      zip::get_u32(locator) != zip::k_zip64_locator_signature) {
    return -1;
  }
  const std::uint64_t named = zip::get_u64(locator + zip::zip64_locator::end_record_offset);
  const std::int64_t candidates[2] = {
      named <= static_cast<std::uint64_t>(locator_offset) ? static_cast<std::int64_t>(named) : -1,
      locator_offset - zip::zip64_end_record::size};
  for (const std::int64_t at : candidates) {
    if (at < 0 || at + zip::zip64_end_record::size > locator_offset) continue;
    if (read_at(input, &reader->stream, at, record, sizeof record) &&
        zip::get_u32(record) == zip::k_zip64_end_record_signature) {
      return at;
    }
  }
  return -1;
}

// Finds the end record (and the ZIP64 end record it leads to) and from them where the central
// directory lies. Without an end record the input has no directory and `reader` stays empty.
// For A, keeps the archive comment.
//
// The directory should end where the end records begin. When it would end N bytes earlier, and
// no central header stands where the end record says it begins, bytes were put in front of the
// archive without its offsets being adjusted (a self-extractor's stub, prepended with cat), and
// every offset the directory gives is read N bytes later, as the other readers do.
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
  const std::int64_t found = find_end_record(tail, tail_length);
  if (found < 0) return;
  const unsigned char* end = tail + found;
  reader->present = true;
  std::uint64_t entries = zip::get_u16(end + zip::end_record::total_entries);
  std::uint64_t offset = zip::get_u32(end + zip::end_record::directory_offset);
  std::uint64_t directory_size = zip::get_u32(end + zip::end_record::directory_size);
  const std::int64_t end_offset = tail_start + found;
  if (input == k_input_a) {
    const std::int64_t room = tail_length - found - zip::end_record::size;
    const std::int64_t length =
        std::min<std::int64_t>(zip::get_u16(end + zip::end_record::comment_length), room);
    g_run.comment_a.length = static_cast<std::uint16_t>(length);
    std::memcpy(g_run.comment_a.bytes, end + zip::end_record::size,
                static_cast<std::size_t>(length));
  }

  std::int64_t records = end_offset;
  unsigned char zip64_end[zip::zip64_end_record::size];
  const std::int64_t zip64_at = find_zip64_end_record(input, reader, end_offset, zip64_end);
  if (zip64_at >= 0) {
    entries = zip::get_u64(zip64_end + zip::zip64_end_record::total_entries);
    offset = zip::get_u64(zip64_end + zip::zip64_end_record::directory_offset);
    directory_size = zip::get_u64(zip64_end + zip::zip64_end_record::directory_size);
    records = zip64_at;
    reader->zip64 = true;
  }
  const std::uint64_t room = static_cast<std::uint64_t>(records);
  if (offset > room || directory_size > room - offset) fail_damaged_directory(input);
  std::int64_t base = records - static_cast<std::int64_t>(offset + directory_size);
  if (base > 0) {
    unsigned char signature[4];
    if (read_at(input, &reader->stream, static_cast<std::int64_t>(offset), signature,
                sizeof signature) &&
        zip::get_u32(signature) == zip::k_central_header_signature) {
      base = 0;  // bytes between the directory and the end records belong to neither
    }
  }
  reader->base = base;
  reader->offset = static_cast<std::int64_t>(offset) + base;
  reader->end = reader->offset + static_cast<std::int64_t>(directory_size);
  reader->records = records;
  reader->entries = static_cast<std::int64_t>(std::min<std::uint64_t>(entries, INT64_MAX));
}

// A central header's local-header offset, with the base added, and where the header stands.
struct ListedEntry {
  std::int64_t local;
  std::int64_t header;
};
static_assert(sizeof(ListedEntry) == 2 * sizeof(std::int64_t));

ListedEntry* listed_entries(const DirectoryReader& reader) {
  return reinterpret_cast<ListedEntry*>(reader.by_local_offset);
}

// Reads the whole central directory: every header must stand where the one before it ends,
// within the directory, which they fill exactly, as many as the end record counts, each naming
// an offset inside the file. Then sorts what they name by local-header offset, and refuses two
// headers that name one local header.
void read_central_directory(int input, DirectoryReader* reader) {
  const std::int64_t size = g_run.input_sizes[input];
  const std::int64_t most = (reader->end - reader->offset) / zip::central_header::size;
  if (most > 0) {
    reader->by_local_offset = static_cast<std::int64_t*>(
        std::malloc(static_cast<std::size_t>(most) * sizeof(ListedEntry)));
    if (reader->by_local_offset == nullptr) {
      std::fputs("Out of memory (central directory index)\n", stderr);
      cleanup_and_exit(true);
    }
  }
  ListedEntry* listed = listed_entries(*reader);
  const std::uint64_t inside = static_cast<std::uint64_t>(size - reader->base);
  std::int64_t count = 0;
  bool sorted = true;
  std::int64_t next = 0;
  for (std::int64_t at = reader->offset; at < reader->end; at = next) {
    std::uint64_t local_offset = 0;
    if (!skim_central_entry(input, reader, at, &local_offset, &next) || local_offset >= inside) {
      fail_damaged_directory(input);
    }
    if (count == k_max_entries) {
      std::fprintf(stderr, "Too many entries in %s: at most %ld are supported\n",
                   g_run.paths[input], static_cast<long>(k_max_entries));
      cleanup_and_exit(true);
    }
    const std::int64_t local = static_cast<std::int64_t>(local_offset) + reader->base;
    if (count > 0 && local < listed[count - 1].local) sorted = false;
    listed[count++] = {local, at};
  }
  // A classic end record holds the low 16 bits of the count, as writers that knew no ZIP64
  // records left it.
  const std::int64_t counted = reader->zip64 ? count : count & zip::k_max_u16;
  if (counted != reader->entries) fail_damaged_directory(input);
  reader->listed = count;

  if (!sorted) {
    std::stable_sort(listed, listed + count,
                     [](const ListedEntry& x, const ListedEntry& y) { return x.local < y.local; });
  }
  for (std::int64_t i = 1; i < count; ++i) {
    if (listed[i].local == listed[i - 1].local) fail_disagreement(input);
  }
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

// Refuses an APK: it keeps a signing block right before its central directory, which signs
// the bytes of every entry, so a re-packed APK would carry a signature that no longer holds.
// The block ends in its magic, after its size (of the block less the size field before it).
void refuse_apk_signing_block(int input, const DirectoryReader& reader) {
  constexpr int k_trailer = 8 + k_apk_magic_length;
  unsigned char trailer[k_trailer];
  if (reader.offset < k_trailer ||
      !read_at(input, &g_run.inputs[input], reader.offset - k_trailer, trailer, sizeof trailer) ||
      std::memcmp(trailer + 8, k_apk_signing_block_magic, k_apk_magic_length) != 0) {
    return;
  }
  const std::uint64_t block = zip::get_u64(trailer) + 8;
  const std::int64_t begins =
      static_cast<std::int64_t>(static_cast<std::uint64_t>(reader.offset) - block);
  fail_entry(input, "Unsupported data", begins,
             "an APK signing block (a re-packed APK loses its signature)");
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

// One local header as the scan reads it. Its header bytes and name already stand where the
// entry's record is being built in the store; the extra field lies in the stream's buffer and
// is good until the stream is used again.
struct LocalHeader {
  std::int64_t offset = 0;          // where the header begins
  unsigned char* record = nullptr;  // its header bytes and name, in the store
  std::uint16_t name_length = 0;
  std::uint16_t extra_length = 0;
  const unsigned char* extra = nullptr;  // the extra field, when it was read
  std::uint16_t flags = 0;
  std::uint16_t method = 0;
  EntryValues values;        // its CRC-32 and sizes, ZIP64 sizes in place where given
  bool zip64_field = false;  // it has a ZIP64 field, which widens a descriptor's sizes
  std::int64_t data_offset = 0;
};

enum class HeaderRead { Read, NoHeader, NoName };

// Reads the local header whose signature and fixed fields are `head` (30 bytes, the stream
// just past them) into `local` and into a record begun at the store's fill. NoHeader: its
// name and extra field run past the end of the file; NoName: it has an empty name, which
// counts as a name that cannot be read. `need_extra` says whether the extra field is of any
// use beyond the sizes.
HeaderRead read_local_header(int input, InputStream* stream, std::int64_t offset,
                             const unsigned char* head, bool need_extra, LocalHeader* local) {
  local->offset = offset;
  local->name_length = zip::get_u16(head + zip::local_header::name_length);
  local->extra_length = zip::get_u16(head + zip::local_header::extra_length);
  if (!grow_header_store(&g_run.store, local->name_length + k_record_overhead)) {
    std::fputs("Out of memory (header buffer)\n", stderr);
    cleanup_and_exit(true);
  }
  // The header bytes go straight to where the record will hold them, and the name after
  // them; the view would not outlast reading the name.
  unsigned char* const header = g_run.store.buffer + g_run.store.fill;
  __builtin_memcpy(header, head + 4, k_header_bytes);
  local->record = header;
  local->flags = zip::get_u16(header + record_field::flags);
  local->method = zip::get_u16(header + record_field::method);
  local->values.crc32 = zip::get_u32(header + record_field::crc32);
  local->values.compressed_size = zip::get_u32(header + record_field::compressed_size);
  local->values.uncompressed_size = zip::get_u32(header + record_field::uncompressed_size);
  const bool zip64_sizes = local->values.compressed_size == zip::k_max_u32 ||
                           local->values.uncompressed_size == zip::k_max_u32;
  const bool descriptor = (local->flags & zip::k_flag_data_descriptor) != 0;

  // Mostly the extra field lies in the same view as the name.
  const std::uint16_t name_length = local->name_length;
  const std::uint16_t extra_length = local->extra_length;
  const bool extra_wanted = need_extra || descriptor || zip64_sizes;
  const std::size_t together = std::size_t{name_length} + extra_length;
  const bool in_one_view = together <= k_input_buffer_size;
  if (name_length == 0) return HeaderRead::NoName;
  const unsigned char* name = view_bytes(input, stream, in_one_view ? together : name_length);
  if (name == nullptr) return HeaderRead::NoHeader;
  std::memcpy(header + record_field::name, name, name_length);
  local->extra = name + name_length;
  if (!in_one_view) {
    if (extra_wanted) {
      local->extra = view_bytes(input, stream, extra_length);
      if (local->extra == nullptr) return HeaderRead::NoHeader;
    } else {
      seek_input(stream, tell_input(*stream) + extra_length);
    }
  }
  local->data_offset = tell_input(*stream);
  if (local->data_offset > g_run.input_sizes[input]) return HeaderRead::NoHeader;
  if (!extra_wanted) {
    local->extra = nullptr;
    return HeaderRead::Read;
  }
  const ExtraField zip64 = find_extra_field(local->extra, extra_length, zip::k_zip64_extra_id);
  local->zip64_field = zip64.data != nullptr;
  // A local header's ZIP64 field holds both sizes, uncompressed first.
  if (zip64_sizes && zip64.length >= 16) {
    local->values.uncompressed_size = zip::get_u64(zip64.data);
    local->values.compressed_size = zip::get_u64(zip64.data + 8);
  }
  return HeaderRead::Read;
}

// The key data of strong encryption and of AES live in extra fields that the output does not
// carry: a copy could never be decrypted.
void refuse_unsupported_encryption(int input, const LocalHeader& local) {
  if (local.flags & zip::k_flag_strong_encryption) {
    fail_entry(input, "Unsupported entry", local.offset,
               "strong encryption (flag bit 6) is not supported");
  }
  if (local.method == zip::k_method_aes) {
    fail_entry(input, "Unsupported entry", local.offset,
               "AES encryption (method 99) is not supported");
  }
}

void refuse_uneven_stored_sizes(int input, const LocalHeader& local, const EntryValues& values) {
  if (local.method == zip::k_method_stored && (local.flags & zip::k_flag_encrypted) == 0 &&
      values.compressed_size != values.uncompressed_size) {
    fail_entry(input, "Corrupt entry", local.offset, "stored data whose two sizes differ");
  }
}

// Completes the record begun by read_local_header with the entry's real `values` and, when
// `keep_metadata`, its metadata from the local header's extra field and `central` (nullptr
// when it has no central header), and adds the entry to `index`.
void append_entry(EntryIndex* index, const LocalHeader& local, const EntryValues& values,
                  bool keep_metadata, const CentralEntry* central) {
  const std::int64_t entry = index->entry_count;
  index->record_offsets[entry] = g_run.store.fill;
  index->data_offsets[entry] = local.data_offset;
  index->header_offsets[entry] = local.offset;
  const bool zip64_sizes =
      values.compressed_size >= zip::k_max_u32 || values.uncompressed_size >= zip::k_max_u32;
  if (!keep_metadata && (local.flags & zip::k_flag_data_descriptor) == 0 && !zip64_sizes &&
      values.compressed_size == zip::get_u32(local.record + record_field::compressed_size) &&
      values.uncompressed_size == zip::get_u32(local.record + record_field::uncompressed_size)) {
    // The record is the local header's, as it stands: only its end is left to write.
    unsigned char* name = local.record + record_field::name;
    name[local.name_length] = '\0';
    name[local.name_length + 1] = 0;  // tail flags: nothing follows
    g_run.store.fill += k_record_overhead + local.name_length;
  } else {
    store_record(local.name_length, values, keep_metadata, local.extra, local.extra_length,
                 central);
  }
  ++index->entry_count;
}

// Whether a central header names the local header that names the same file: the same name
// bytes and the same method.
bool names_and_methods_agree(const LocalHeader& local, const CentralEntry& central) {
  return central.name_length == local.name_length && central.method == local.method &&
         std::memcmp(central.name, local.record + record_field::name, local.name_length) == 0;
}

// Whether a central header gives the CRC-32 and sizes of the local header it names, unless
// the local header leaves them to a data descriptor.
bool values_agree(const LocalHeader& local, const CentralEntry& central) {
  if ((local.flags & zip::k_flag_data_descriptor) != 0) return true;
  return central.crc32 == local.values.crc32 &&
         central.compressed_size == local.values.compressed_size &&
         central.uncompressed_size == local.values.uncompressed_size;
}

// Where the bytes of the entry whose local header is listed entry `i` may reach at most: the
// next entry's local header, or the directory, or the end records, whichever comes first. An
// entry that begins inside the directory or the end records may reach nowhere.
std::int64_t room_of_entry(const DirectoryReader& reader, std::int64_t i) {
  const ListedEntry* listed = listed_entries(reader);
  const std::int64_t start = listed[i].local;
  const std::int64_t next = i + 1 < reader.listed ? listed[i + 1].local : INT64_MAX;
  if (start < reader.offset) return std::min(next, reader.offset);
  if (start >= reader.end && start < reader.records) return std::min(next, reader.records);
  return start;
}

// Reads listed entry `i` of an input with a central directory: its local header where its
// central header says, checked against that header, and against the entries around it.
void scan_listed_entry(int input, bool keep_metadata, DirectoryReader* reader, std::int64_t i) {
  const ListedEntry listed = listed_entries(*reader)[i];
  CentralEntry central;
  if (!read_central_entry(input, reader, listed.header, &central)) fail_damaged_directory(input);
  InputStream* stream = &g_run.inputs[input];
  seek_input(stream, listed.local);
  const unsigned char* head = view_bytes(input, stream, zip::local_header::size);
  if (head == nullptr || zip::get_u32(head) != zip::k_local_header_signature) {
    fail_disagreement(input);
  }
  LocalHeader local;
  const HeaderRead read =
      read_local_header(input, stream, listed.local, head, keep_metadata, &local);
  if (read == HeaderRead::NoHeader || !names_and_methods_agree(local, central)) {
    fail_disagreement(input);
  }
  // An empty name agrees with an empty one; it is refused as a name that cannot be read.
  if (read == HeaderRead::NoName) fail_truncated();
  refuse_unsupported_encryption(input, local);
  if (!values_agree(local, central)) fail_disagreement(input);
  const bool descriptor = (local.flags & zip::k_flag_data_descriptor) != 0;
  const EntryValues values = {central.crc32, central.compressed_size, central.uncompressed_size};
  refuse_uneven_stored_sizes(input, local, values);

  EntryIndex* index = &g_run.indexes[input];
  if (!grow_entry_index(index, index->entry_count)) {
    std::fputs("Out of memory (file arrays)\n", stderr);
    cleanup_and_exit(true);
  }
  // The record first: the extra field lies in the stream's buffer, which reading a data
  // descriptor may refill.
  append_entry(index, local, values, keep_metadata, &central);
  const std::uint64_t after_header =
      static_cast<std::uint64_t>(g_run.input_sizes[input] - local.data_offset);
  // Data claimed past the end of the file reaches past everything that follows it.
  const std::int64_t data_end =
      values.compressed_size > after_header
          ? g_run.input_sizes[input] + 1
          : local.data_offset + static_cast<std::int64_t>(values.compressed_size);
  const std::int64_t entry_end =
      descriptor ? skip_data_descriptor(input, data_end, local.zip64_field, values, local.offset)
                 : data_end;
  if (entry_end > room_of_entry(*reader, i)) fail_disagreement(input);
}

// Reads an input with a central directory: the directory whole, then each entry it lists, in
// the order of their local headers. Notes A's prefix.
void scan_listed_entries(int input, bool keep_metadata, DirectoryReader* reader) {
  read_central_directory(input, reader);
  refuse_apk_signing_block(input, *reader);
  for (std::int64_t i = 0; i < reader->listed; ++i) {
    scan_listed_entry(input, keep_metadata, reader, i);
  }
  if (input != k_input_a) return;
  // The bytes before the first entry (a self-extractor's stub) stay at the output's start,
  // unless they begin as a local header: entries that the directory does not list, which a
  // reader walking local headers from the start would take for entries.
  const std::int64_t first = reader->listed > 0 ? listed_entries(*reader)[0].local : reader->offset;
  unsigned char signature[4];
  const bool unlisted_entry =
      first >= 4 && read_at(input, &g_run.inputs[input], 0, signature, sizeof signature) &&
      zip::get_u32(signature) == zip::k_local_header_signature;
  g_run.prefix_a = unlisted_entry ? 0 : first;
}

// Reads an input without a central directory: local header after local header from offset 0,
// until the input ends or a central header's signature stands where the next would.
void walk_local_headers(int input, bool keep_metadata) {
  EntryIndex* index = &g_run.indexes[input];
  InputStream* stream = &g_run.inputs[input];
  const std::int64_t input_size = g_run.input_sizes[input];
  seek_input(stream, 0);
  std::int64_t taken = 0;
  for (;;) {
    const std::int64_t header_offset = tell_input(*stream);
    // A local header's signature and fixed fields in one view; only near the end of the input
    // is there less than that to see, and then the signature alone says how the walk ends.
    const unsigned char* head = view_input(stream, zip::local_header::size);
    if (head == nullptr) head = view_bytes(input, stream, 4);
    if (head == nullptr) return;  // the input ends where a signature should stand
    const std::uint32_t signature = zip::get_u32(head);
    if (signature != zip::k_local_header_signature) {
      if (signature == zip::k_central_header_signature) return;
      if (signature == zip::k_end_record_signature && taken == 0) return;
      std::fprintf(stderr, "Invalid ZIP signature in %s at offset %ld\n", g_run.paths[input],
                   static_cast<long>(header_offset));
      cleanup_and_exit(true);
    }
    if (tell_input(*stream) - header_offset < zip::local_header::size) fail_truncated();
    if (index->entry_count == k_max_entries) {
      std::fprintf(stderr, "Too many entries in %s: at most %ld are supported\n",
                   g_run.paths[input], static_cast<long>(k_max_entries));
      cleanup_and_exit(true);
    }
    if (!grow_entry_index(index, index->entry_count)) {
      std::fputs("Out of memory (file arrays)\n", stderr);
      cleanup_and_exit(true);
    }
    LocalHeader local;
    if (read_local_header(input, stream, header_offset, head, keep_metadata, &local) !=
        HeaderRead::Read) {
      fail_truncated();
    }
    refuse_unsupported_encryption(input, local);
    // Without a central header nothing says where the data of an entry that leaves its sizes
    // to a data descriptor ends.
    if ((local.flags & zip::k_flag_data_descriptor) != 0) {
      fail_entry(input, "Unsupported entry", header_offset,
                 "its sizes follow the data in a data descriptor and the central directory "
                 "does not give them");
    }
    refuse_uneven_stored_sizes(input, local, local.values);
    // Data that runs past the end would end the walk silently and drop every later entry.
    if (local.values.compressed_size > static_cast<std::uint64_t>(input_size - local.data_offset)) {
      fail_truncated();
    }
    append_entry(index, local, local.values, keep_metadata, nullptr);
    ++taken;
    seek_input(stream, local.data_offset + static_cast<std::int64_t>(local.values.compressed_size));
  }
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
  void* records = std::realloc(index->record_offsets, bytes);
  if (records == nullptr) return false;
  index->record_offsets = static_cast<std::int64_t*>(records);
  void* headers = std::realloc(index->header_offsets, bytes);
  if (headers == nullptr) return false;
  index->header_offsets = static_cast<std::int64_t*>(headers);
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
  reader->listed = 0;
  reader->present = false;
  reader->zip64 = false;
  reader->offset = reader->end = reader->records = reader->base = reader->entries = 0;
}

void scan_archive(int input, bool keep_metadata) {
  DirectoryReader* reader = &g_run.directory;
  release_directory_reader(reader);
  share_input_stream(&reader->stream, g_run.inputs[input].fd);
  find_central_directory(input, reader);
  if (reader->present) {
    scan_listed_entries(input, keep_metadata, reader);
  } else {
    walk_local_headers(input, keep_metadata);
  }
  release_directory_reader(reader);
  // The data is copied later from the file as it is then: an input cut short meanwhile must
  // show as one, not be served from what the scan happened to read.
  discard_input_buffer(&g_run.inputs[input]);
}
