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

#include "scanner.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kiv.h"
#include "scanner_parts.h"

namespace {

constexpr std::int64_t k_first_index_capacity = 4096;
// The average distance between local headers for which an input is read ahead (scan_archive).
constexpr std::int64_t k_read_ahead_least_spread = 65536;
constexpr std::int64_t k_read_ahead_most_spread = std::int64_t{16} << 20;
constexpr char k_apk_signing_block_magic[] = "APK Sig Block 42";
constexpr int k_apk_magic_length = 16;

enum class ReadResult { Complete, Short };

[[noreturn]] void fail_read(int input, const InputStream& stream) {
  fail_run("Cannot read %s: %s\n", g_run.paths[input], std::strerror(stream.error));
}

void settle_before_entry_fault();

[[noreturn]] void fail_truncated() {
  settle_before_entry_fault();
  fail_run("Truncated or corrupt ZIP file\n");
}

[[noreturn]] void fail_entry(int input, const char* what, std::int64_t header_offset,
                             const char* why) {
  settle_before_entry_fault();
  fail_run("%s in %s at offset %ld: %s\n", what, g_run.paths[input],
           static_cast<long>(header_offset), why);
}

[[noreturn]] void fail_damaged_directory(int input) {
  fail_run("Corrupt ZIP file %s: its central directory is damaged\n", g_run.paths[input]);
}

[[noreturn]] void fail_disagreement(int input) {
  settle_before_entry_fault();
  fail_run("Corrupt ZIP file %s: its local headers and its central directory disagree\n",
           g_run.paths[input]);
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
bool read_stream_at(int input, InputStream* stream, std::int64_t offset, void* into,
                    std::size_t length) {
  seek_input(stream, offset);
  return read_exactly(input, stream, into, length) == ReadResult::Complete;
}

// A field of an extra field area.
struct ExtraField {
  const unsigned char* data = nullptr;  // nullptr when the area has no such field
  std::uint16_t length = 0;
};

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

// One central header as read, with ZIP64 values already in place; read_central_entry fills it
// whole. The variable parts point into the directory reader's buffer and are good until the
// next header is read.
struct CentralEntry {
  std::uint16_t version_made_by;
  std::uint16_t method;
  std::uint16_t internal_attributes;
  std::uint32_t external_attributes;
  std::uint32_t crc32;
  std::uint64_t compressed_size;
  std::uint64_t uncompressed_size;
  std::uint64_t local_offset;
  std::uint16_t name_length;
  std::uint16_t extra_length;
  std::uint16_t comment_length;
  const unsigned char* name;
  const unsigned char* extra;
  const unsigned char* comment;
  std::int64_t next;  // where the header after it begins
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
[[gnu::always_inline]] inline bool read_central_entry(int input, DirectoryReader* reader,
                                                      std::int64_t at, CentralEntry* entry) {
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

// Reads the ZIP64 end record that the locator before the end record at `end_offset` leads to,
// into `record`; returns where it begins, or -1 when there is none. It is looked for where the
// locator says and, when it is not there, right before the locator: an archive with a stub put
// in front of it keeps offsets that are short by the stub's length.
std::int64_t find_zip64_end_record(int input, DirectoryReader* reader, std::int64_t end_offset,
                                   unsigned char (&record)[zip::zip64_end_record::size]) {
  unsigned char locator[zip::zip64_locator::size];
  const std::int64_t locator_offset = end_offset - zip::zip64_locator::size;
  if (locator_offset < 0 ||
      !read_stream_at(input, &reader->stream, locator_offset, locator, sizeof locator) ||
      zip::get_u32(locator) != zip::k_zip64_locator_signature) {
    return -1;
  }
  const std::uint64_t named = zip::get_u64(locator + zip::zip64_locator::end_record_offset);
  const std::int64_t candidates[2] = {
      named <= static_cast<std::uint64_t>(locator_offset) ? static_cast<std::int64_t>(named) : -1,
      locator_offset - zip::zip64_end_record::size};
  for (const std::int64_t at : candidates) {
    if (at < 0 || at + zip::zip64_end_record::size > locator_offset) continue;
    if (read_stream_at(input, &reader->stream, at, record, sizeof record) &&
        zip::get_u32(record) == zip::k_zip64_end_record_signature) {
      return at;
    }
  }
  return -1;
}

// Finds the end record (and the ZIP64 end record it leads to) and from them where the central
// directory lies. Without an end record the input has no directory and `reader` stays empty.
// Keeps the archive comment.
//
// The directory should end where the end records begin. When it would end N bytes earlier, and
// no central header stands where the end record says it begins, bytes were put in front of the
// archive without its offsets being adjusted (a self-extractor's stub, prepended with cat), and
// every offset the directory gives is read N bytes later, as the other readers do.
void find_central_directory(int input, DirectoryReader* reader, ScannedInput* scanned) {
  const std::int64_t size = g_run.inputs[input].size;
  const std::int64_t tail_length =
      std::min<std::int64_t>(size, zip::end_record::size + zip::k_max_comment_length);
  if (tail_length < zip::end_record::size) return;
  // The tail is read into the directory buffer, which has room for it and is not in use yet.
  static_assert(sizeof reader->variable >= zip::end_record::size + zip::k_max_comment_length);
  unsigned char* tail = reader->variable;
  const std::int64_t tail_start = size - tail_length;
  if (!read_stream_at(input, &reader->stream, tail_start, tail,
                      static_cast<std::size_t>(tail_length))) {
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
  // The archive comment goes to the store, where it outlives the directory buffer.
  const std::int64_t length =
      std::min<std::int64_t>(zip::get_u16(end + zip::end_record::comment_length),
                             tail_length - found - zip::end_record::size);
  if (length > 0) {
    if (!grow_header_store(&g_run.store, length)) fail_run("Out of memory (header buffer)\n");
    scanned->comment = g_run.store.fill;
    scanned->comment_length = static_cast<std::uint16_t>(length);
    std::memcpy(g_run.store.buffer + g_run.store.fill, end + zip::end_record::size,
                static_cast<std::size_t>(length));
    g_run.store.fill += length;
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
    if (read_stream_at(input, &reader->stream, static_cast<std::int64_t>(offset), signature,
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

// Makes room for a pair per central header the directory can hold.
void allocate_listed_entries(DirectoryReader* reader) {
  const std::int64_t most = (reader->end - reader->offset) / zip::central_header::size;
  if (most <= 0) return;
  reader->by_local_offset =
      static_cast<std::int64_t*>(std::malloc(static_cast<std::size_t>(most) * sizeof(ListedEntry)));
  if (reader->by_local_offset == nullptr) {
    fail_run("Out of memory (central directory index)\n");
  }
}

// How the local-header offsets that the directory names stand to one another, so far.
struct ListedOrder {
  bool sorted = true;  // every offset above the one before
  bool twice = false;  // an offset that the header before names too
};

// Notes the pair of the central header at `at`, whose local-header offset is `local_offset`
// as the header gives it: refuses an offset outside the file, and one more entry than the
// index can number.
void list_entry(int input, DirectoryReader* reader, std::int64_t at, std::uint64_t local_offset,
                ListedOrder* order) {
  const std::uint64_t inside = static_cast<std::uint64_t>(g_run.inputs[input].size - reader->base);
  if (local_offset >= inside) fail_damaged_directory(input);
  if (reader->listed == k_max_entries) {
    fail_run("Too many entries in %s: at most %ld are supported\n", g_run.paths[input],
             static_cast<long>(k_max_entries));
  }
  ListedEntry* listed = listed_entries(*reader);
  const std::int64_t local = static_cast<std::int64_t>(local_offset) + reader->base;
  if (reader->listed > 0 && local <= listed[reader->listed - 1].local) {
    if (local == listed[reader->listed - 1].local) order->twice = true;
    order->sorted = false;
  }
  listed[reader->listed++] = {local, at};
}

// Reads the central headers from `at` to the directory's end for their local-header offsets
// alone, and lists them: every header must stand where the one before it ends, within the
// directory, which they fill exactly.
void skim_central_headers(int input, DirectoryReader* reader, std::int64_t at, ListedOrder* order) {
  InputStream* stream = &reader->stream;
  seek_input(stream, at);
  while (at < reader->end) {
    if (reader->end - at < zip::central_header::size) fail_damaged_directory(input);
    const unsigned char* fixed = view_bytes(input, stream, zip::central_header::size);
    if (fixed == nullptr || zip::get_u32(fixed) != zip::k_central_header_signature) {
      fail_damaged_directory(input);
    }
    const std::int64_t variable =
        std::int64_t{zip::get_u16(fixed + zip::central_header::name_length)} +
        zip::get_u16(fixed + zip::central_header::extra_length) +
        zip::get_u16(fixed + zip::central_header::comment_length);
    if (reader->end - at - zip::central_header::size < variable) fail_damaged_directory(input);
    std::uint64_t local_offset = zip::get_u32(fixed + zip::central_header::local_header_offset);
    if (local_offset == zip::k_max_u32) {
      // The offset stands in the ZIP64 field, after whichever sizes stand there too.
      CentralEntry entry;
      if (!read_central_entry(input, reader, at, &entry)) fail_damaged_directory(input);
      local_offset = entry.local_offset;
    }
    list_entry(input, reader, at, local_offset, order);
    at += zip::central_header::size + variable;
    seek_input(stream, at);
  }
}

// Once every central header is listed: refuses a count that disagrees with the end record's,
// and two headers that name one local header, and sorts the pairs by local-header offset.
void settle_listed_entries(int input, DirectoryReader* reader, const ListedOrder& order) {
  // A classic end record holds the low 16 bits of the count, as writers that knew no ZIP64
  // records left it.
  const std::int64_t count = reader->listed;
  const std::int64_t counted = reader->zip64 ? count : count & zip::k_max_u16;
  if (counted != reader->entries) fail_damaged_directory(input);
  if (order.twice) fail_disagreement(input);
  if (order.sorted) return;
  ListedEntry* listed = listed_entries(*reader);
  std::stable_sort(listed, listed + count,
                   [](const ListedEntry& x, const ListedEntry& y) { return x.local < y.local; });
  for (std::int64_t i = 1; i < count; ++i) {
    if (listed[i].local == listed[i - 1].local) fail_disagreement(input);
  }
}

using EntryValues = RecordValues;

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

// Where the signing block of an APK begins, or -1 when there is none. An APK keeps it right
// before its central directory, and it signs the bytes of every entry, so a re-packed APK
// would carry a signature that no longer holds. The block ends in its magic, after its size
// (of the block less the size field before it); a size that would put its start before the
// file's puts it at the file's start.
std::int64_t find_apk_signing_block(int input, const DirectoryReader& reader) {
  constexpr int k_trailer = 8 + k_apk_magic_length;
  unsigned char trailer[k_trailer];
  if (reader.offset < k_trailer ||
      !read_stream_at(input, &g_run.inputs[input], reader.offset - k_trailer, trailer,
                      sizeof trailer) ||
      std::memcmp(trailer + 8, k_apk_signing_block_magic, k_apk_magic_length) != 0) {
    return -1;
  }
  const std::uint64_t size = zip::get_u64(trailer);
  const std::uint64_t before = static_cast<std::uint64_t>(reader.offset) - 8;
  return size <= before ? static_cast<std::int64_t>(before - size) : 0;
}

void refuse_apk_signing_block(int input, std::int64_t begins) {
  if (begins < 0) return;
  fail_entry(input, "Unsupported data", begins,
             "an APK signing block (a re-packed APK loses its signature)");
}

// Completes the record of one entry at `fill` in the store, where its header bytes (as the
// local header has them) and its name already stand: the real values, the name's NUL, the tail
// and, when `keep_metadata`, the metadata block of the local header's extra field `extra` and
// the central header `central` (nullptr when it has none).
void store_record(std::uint16_t name_length, const EntryValues& values, bool keep_metadata,
                  const unsigned char* extra, std::uint16_t extra_length,
                  const CentralEntry* central) {
  CentralFields fields;
  RecordSource source;
  source.metadata = keep_metadata;
  source.local_extra = extra;
  source.local_extra_length = extra_length;
  if (central != nullptr) {
    fields = {central->version_made_by, central->internal_attributes, central->external_attributes,
              central->extra,           central->extra_length,        central->comment,
              central->comment_length};
    source.central = &fields;
  }
  HeaderStore& store = g_run.store;
  if (!grow_header_store(&store, record_size_bound(name_length, source))) {
    fail_run("Out of memory (header buffer)\n");
  }
  store.fill += complete_record(store.buffer + store.fill, values, source);
}

// One local header as the scan reads it; read_local_header fills it whole, but for the parts
// that follow a name it cannot read. Its header bytes and name already stand where the
// entry's record is being built in the store; the extra field lies in the stream's buffer and
// is good until the stream is used again.
struct LocalHeader {
  std::int64_t offset;    // where the header begins
  unsigned char* record;  // its header bytes and name, in the store
  std::uint16_t name_length;
  std::uint16_t extra_length;
  const unsigned char* extra;  // the extra field, when it was read
  std::uint16_t flags;
  std::uint16_t method;
  EntryValues values;  // its CRC-32 and sizes, ZIP64 sizes in place where given
  bool zip64_field;    // it has a ZIP64 field, which widens a descriptor's sizes
  std::int64_t data_offset;
};

enum class HeaderRead { Read, NoHeader, NoName };

// Reads the local header whose signature and fixed fields are `head` (30 bytes, the stream
// just past them) into `local` and into a record begun at the store's fill. NoHeader: its
// name and extra field run past the end of the file; NoName: it has an empty name, which
// counts as a name that cannot be read. `need_extra` says whether the extra field is of any
// use beyond the sizes.
[[gnu::always_inline]] inline HeaderRead read_local_header(int input, InputStream* stream,
                                                           std::int64_t offset,
                                                           const unsigned char* head,
                                                           bool need_extra, LocalHeader* local) {
  local->offset = offset;
  local->extra = nullptr;
  local->zip64_field = false;
  local->data_offset = 0;
  local->name_length = zip::get_u16(head + zip::local_header::name_length);
  local->extra_length = zip::get_u16(head + zip::local_header::extra_length);
  if (!grow_header_store(&g_run.store, local->name_length + k_record_overhead)) {
    fail_run("Out of memory (header buffer)\n");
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
  // An empty name counts as one that cannot be read only in a header that is whole: one whose
  // extra field runs past the end of the file is a partial header, as with any name.
  if (name_length == 0) {
    const std::int64_t header_end = offset + zip::local_header::size + extra_length;
    return header_end <= g_run.inputs[input].size ? HeaderRead::NoName : HeaderRead::NoHeader;
  }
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
  if (local->data_offset > g_run.inputs[input].size) return HeaderRead::NoHeader;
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
[[gnu::always_inline]] inline void append_entry(EntryIndex* index, const LocalHeader& local,
                                                const EntryValues& values, bool keep_metadata,
                                                const CentralEntry* central) {
  const std::int64_t entry = index->entry_count;
  index->record_offsets[entry] = g_run.store.fill;
  index->data_offsets[entry] = local.data_offset;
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

HeaderFacts local_facts(const LocalHeader& local) {
  return {local.record + record_field::name,
          local.name_length,
          local.method,
          local.flags,
          local.values.crc32,
          local.values.compressed_size,
          local.values.uncompressed_size};
}

HeaderFacts central_facts(const CentralEntry& central) {
  return {central.name,  central.name_length,     central.method,           0,
          central.crc32, central.compressed_size, central.uncompressed_size};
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

// Reads the entry whose local header stands at `offset` and whose central header is `central`:
// the local header, checked against the central header, and the record added to the index.
// Returns where the entry's bytes end (header, data and descriptor), which the caller checks
// against the entries around it.
std::int64_t scan_entry(int input, bool keep_metadata, const CentralEntry& central,
                        std::int64_t offset) {
  InputStream* stream = &g_run.inputs[input];
  seek_input(stream, offset);
  const unsigned char* head = view_bytes(input, stream, zip::local_header::size);
  if (head == nullptr || zip::get_u32(head) != zip::k_local_header_signature) {
    fail_disagreement(input);
  }
  LocalHeader local;
  const HeaderRead read = read_local_header(input, stream, offset, head, keep_metadata, &local);
  const HeaderAgreement agreement =
      read == HeaderRead::NoHeader ? HeaderAgreement::OtherFile
                                   : compare_headers(local_facts(local), central_facts(central));
  if (agreement == HeaderAgreement::OtherFile) fail_disagreement(input);
  // An empty name agrees with an empty one; it is refused as a name that cannot be read.
  if (read == HeaderRead::NoName) fail_truncated();
  refuse_unsupported_encryption(input, local);
  if (agreement == HeaderAgreement::OtherValues) fail_disagreement(input);
  const bool descriptor = (local.flags & zip::k_flag_data_descriptor) != 0;
  const EntryValues values = {central.crc32, central.compressed_size, central.uncompressed_size};
  refuse_uneven_stored_sizes(input, local, values);

  EntryIndex* index = &g_run.indexes[input];
  if (!grow_entry_index(index, index->entry_count)) {
    fail_run("Out of memory (file arrays)\n");
  }
  // The record first: the extra field lies in the stream's buffer, which reading a data
  // descriptor may refill.
  append_entry(index, local, values, keep_metadata, &central);
  const std::uint64_t after_header =
      static_cast<std::uint64_t>(g_run.inputs[input].size - local.data_offset);
  // Data claimed past the end of the file reaches past everything that follows it.
  const std::int64_t data_end =
      values.compressed_size > after_header
          ? g_run.inputs[input].size + 1
          : local.data_offset + static_cast<std::int64_t>(values.compressed_size);
  return descriptor ? skip_data_descriptor(input, data_end, local.zip64_field, values, local.offset)
                    : data_end;
}

// Reads the listed entries in the order of their local headers, each paired again with its
// central header, once the whole directory has been read and sorted.
void scan_sorted_entries(int input, bool keep_metadata, DirectoryReader* reader) {
  for (std::int64_t i = 0; i < reader->listed; ++i) {
    const ListedEntry listed = listed_entries(*reader)[i];
    CentralEntry central;
    if (!read_central_entry(input, reader, listed.header, &central)) {
      fail_damaged_directory(input);
    }
    const std::int64_t end = scan_entry(input, keep_metadata, central, listed.local);
    if (end > room_of_entry(*reader, i)) fail_disagreement(input);
  }
}

// Mostly a directory lists its entries in the order of their local headers. Then each entry is
// read as soon as its central header has been, in one pass over the directory, and only a fault
// found in an entry makes the rest of the directory be read first: a fault of the directory
// (damage, offsets named twice, an APK signing block) comes before any entry's. A directory
// that turns out to list its entries in another order is read whole first, and the entries
// read again in their order.
struct InStepReading {
  bool active = false;
  int input = 0;
  bool keep_metadata = false;
  DirectoryReader* reader = nullptr;
  std::int64_t unread = 0;       // the first central header not read yet
  std::int64_t first_entry = 0;  // the index's entry count before the input's first entry
  std::int64_t first_fill = 0;   // the store's fill before its first record
  std::int64_t apk_block = -1;   // where an APK signing block begins, or -1
};
InStepReading g_in_step;

// Reads what follows of the directory, refusing what is wrong with it, and when it lists the
// entries in another order, reads them again in theirs; the first of their faults ends the run.
void settle_directory(int input, DirectoryReader* reader, ListedOrder order) {
  settle_listed_entries(input, reader, order);
  refuse_apk_signing_block(input, g_in_step.apk_block);
  if (order.sorted) return;
  g_run.indexes[input].entry_count = g_in_step.first_entry;
  g_run.store.fill = g_in_step.first_fill;
  scan_sorted_entries(input, g_in_step.keep_metadata, reader);
}

// Called by every fault of an entry before it is reported: while entries are read in step
// with the directory, the directory's own faults, and those of entries that come before in
// the file, must be found first.
void settle_before_entry_fault() {
  if (!g_in_step.active) return;
  g_in_step.active = false;
  DirectoryReader* reader = g_in_step.reader;
  ListedOrder order;
  skim_central_headers(g_in_step.input, reader, g_in_step.unread, &order);
  settle_directory(g_in_step.input, reader, order);
}

// Reads an input with a central directory: each entry it lists, in the order of their local
// headers, every central header read before any entry's fault is reported. Returns the length
// of the prefix before the first entry that an output may keep.
std::int64_t scan_listed_entries(int input, bool keep_metadata, DirectoryReader* reader) {
  allocate_listed_entries(reader);
  g_in_step = {true,
               input,
               keep_metadata,
               reader,
               reader->offset,
               g_run.indexes[input].entry_count,
               g_run.store.fill,
               find_apk_signing_block(input, *reader)};
  ListedOrder order;
  std::int64_t pending_end = -1;  // the end of the entry read last, until the next is listed
  for (std::int64_t at = reader->offset; at < reader->end;) {
    CentralEntry central;
    if (!read_central_entry(input, reader, at, &central)) fail_damaged_directory(input);
    g_in_step.unread = central.next;
    list_entry(input, reader, at, central.local_offset, &order);
    if (!order.sorted) break;
    const std::int64_t listed = reader->listed;
    if (pending_end >= 0 && pending_end > room_of_entry(*reader, listed - 2)) {
      fail_disagreement(input);
    }
    pending_end =
        scan_entry(input, keep_metadata, central, listed_entries(*reader)[listed - 1].local);
    at = central.next;
  }
  g_in_step.active = false;
  if (!order.sorted) skim_central_headers(input, reader, g_in_step.unread, &order);
  settle_directory(input, reader, order);
  if (order.sorted && pending_end >= 0 &&
      pending_end > room_of_entry(*reader, reader->listed - 1)) {
    fail_disagreement(input);
  }
  // The bytes before the first entry (a self-extractor's stub), which A's output keeps, unless
  // they begin as a local header: entries that the directory does not list, which a reader
  // walking local headers from the start would take for entries.
  const std::int64_t first = reader->listed > 0 ? listed_entries(*reader)[0].local : reader->offset;
  unsigned char signature[4];
  const bool unlisted_entry =
      first >= 4 && read_stream_at(input, &g_run.inputs[input], 0, signature, sizeof signature) &&
      zip::get_u32(signature) == zip::k_local_header_signature;
  return unlisted_entry ? 0 : first;
}

// Reads an input without a central directory: local header after local header from offset 0,
// until the input ends or a central header's signature stands where the next would.
void walk_local_headers(int input, bool keep_metadata) {
  EntryIndex* index = &g_run.indexes[input];
  InputStream* stream = &g_run.inputs[input];
  const std::int64_t input_size = g_run.inputs[input].size;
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
      fail_run("Invalid ZIP signature in %s at offset %ld\n", g_run.paths[input],
               static_cast<long>(header_offset));
    }
    if (tell_input(*stream) - header_offset < zip::local_header::size) fail_truncated();
    if (index->entry_count == k_max_entries) {
      fail_run("Too many entries in %s: at most %ld are supported\n", g_run.paths[input],
               static_cast<long>(k_max_entries));
    }
    if (!grow_entry_index(index, index->entry_count)) {
      fail_run("Out of memory (file arrays)\n");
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
  index->capacity = capacity;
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

ScannedInput scan_archive(const RunInput& run_input, HeaderStore* store, bool keep_metadata) {
  // The scan still reaches the store and the streams through the run state.
  (void)store;
  const int input = run_input.slot;
  ScannedInput scanned;
  scanned.input = run_input;
  scanned.entries = run_input.entries;
  DirectoryReader* reader = &g_run.directory;
  release_directory_reader(reader);
  share_input_stream(&reader->stream, g_run.inputs[input].fd);
  find_central_directory(input, reader, &scanned);
  if (reader->present) {
    // Local headers far apart are each a read of their own: from a cold cache each waits for
    // the disk, so the file is read ahead in order meanwhile. Entries of many megabytes have
    // few headers to read, and most of such a file is never read at all.
    const std::int64_t spread = reader->entries > 0 ? reader->offset / reader->entries : 0;
    ReadAhead* ahead = nullptr;
    if (spread >= k_read_ahead_least_spread && spread <= k_read_ahead_most_spread) {
      ahead = start_read_ahead(g_run.inputs[input].fd, 0, g_run.inputs[input].size);
    }
    scanned.prefix = scan_listed_entries(input, keep_metadata, reader);
    end_read_ahead(ahead);
  } else {
    walk_local_headers(input, keep_metadata);
  }
  release_directory_reader(reader);
  // The data is copied later from the file as it is then: an input cut short meanwhile must
  // show as one, not be served from what the scan happened to read.
  discard_input_buffer(&g_run.inputs[input]);
  return scanned;
}
