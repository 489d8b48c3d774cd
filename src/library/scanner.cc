// Reads an input into the header store and the input's entry index. An input that ends in an
// end record is read as every other reader reads it: its central directory lists the entries,
// each central header naming the local header of one, and the entries are taken in the order
// of their local headers. Bytes that no listed entry covers (a self-extractor's stub, padding,
// entries that were deleted or superseded) are no entries. An input without an end record
// (cut short, or a stream that never finished) is walked from offset 0, local header by local
// header. Compressed data is skipped, never read.
//
// What the merge compares and the writer copies is decided here, so an entry whose extent
// cannot be known is refused rather than guessed at, and an archive that readers can read two
// ways (two directories, two end records that disagree, local headers that tell another story
// than the central directory, entries that overlap) is refused rather than re-packed into
// something that shows its readers one of those ways only.
//
// With a central directory, the end records are checked first, and then the directory and the
// entries are read together: the faults of the end records and of the directory come before
// any entry's, and of the entries, the first in the order of their local headers is reported.
// A failure reports what was found; nothing is read again to find it.

#include "scanner.h"

#include <fcntl.h>
#include <libdeflate.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "platform.h"
#include "scanner_parts.h"
#include "stage_values.h"
#include "threads.h"

namespace {

// A central header's local-header offset, with the base added, and where the header stands.
struct ListedEntry {
  std::int64_t local;
  std::int64_t header;
};

}  // namespace

// What the scan of one input knows of its central directory, and the reading of it. An input
// that ends in an end record is read through its directory, which lists the entries: each
// central header names the local header of one entry.
struct DirectoryReader {
  InputStream stream;        // over the input's descriptor, which it shares and does not own
  bool present = false;      // the input ends in an end record
  bool zip64 = false;        // which leads to a ZIP64 end record
  std::int64_t offset = 0;   // where the central directory begins, the base added
  std::int64_t end = 0;      // where it ends
  std::int64_t records = 0;  // where the end records begin (the ZIP64 one, if any)
  std::int64_t base = 0;     // added to every offset the directory gives (a stub before it)
  std::int64_t entries = 0;  // central headers, as the end record counts them
  // For a directory that lists its entries in another order than that of their local
  // headers: one pair per central header, sorted by local-header offset. nullptr for any other.
  ListedEntry* listed = nullptr;
  // Name, extra field and comment of the central header read last, when the stream's buffer
  // cannot hold them; before the directory is read, the tail of the file.
  unsigned char variable[3 * 0xFFFF];
};

namespace {

constexpr std::int64_t k_first_index_capacity = 4096;
// The average distance between local headers from which on their pages are read ahead.
constexpr std::int64_t k_read_ahead_least_spread = 65536;
constexpr char k_apk_signing_block_magic[] = "APK Sig Block 42";
constexpr int k_apk_magic_length = 16;

// What the scan learns of how an input is laid out, entry by entry as it reads them (see
// ScannedInput's android_package and aligned).
struct InputLayout {
  bool manifest = false;    // an entry named AndroidManifest.xml
  std::int64_t stored = 0;  // stored entries with data
  bool stored_at_4 = true;  // each starts its data at a multiple of 4
  bool padded = false;      // one has alignment padding in its local header
};

// One input's scan: what it reads and what it fills.
struct Scan {
  InputStream* stream = nullptr;  // the input; its size as measured when it was opened
  const char* path = nullptr;     // the input's name in messages
  EntryIndex* index = nullptr;    // the input's entries
  HeaderStore* store = nullptr;   // their records
  DirectoryReader* reader = nullptr;
  bool keep_metadata = false;  // each record gets the file's metadata block
  InputLayout* layout = nullptr;
  const std::atomic<bool>* cancel = nullptr;  // the run's cancel flag, or none

  bool cancelled() const { return cancel != nullptr && cancel_requested(*cancel); }
};

enum class ReadResult { Complete, Short };

// The messages of a scan's failures. A read that fails is not the end of the input: the
// failure of the read is what the scan reports, whatever it found after it (scan_input).
Failure read_failure(const Scan& scan, int error) {
  return Failure::of(FailureKind::ReadFailed, "Cannot read %s: %s\n", scan.path,
                     std::strerror(error));
}

Failure truncated_failure() {
  return Failure::fixed(FailureKind::CorruptInput, "Truncated or corrupt ZIP file\n");
}

Failure entry_failure(const Scan& scan, const char* what, std::int64_t header_offset,
                      const char* why) {
  const FailureKind kind = std::strncmp(what, "Unsupported", 11) == 0 ? FailureKind::Unsupported
                                                                      : FailureKind::CorruptInput;
  return Failure::at(kind, header_offset, "%s in %s at offset %ld: %s\n", what, scan.path,
                     static_cast<long>(header_offset), why);
}

Failure damaged_directory(const Scan& scan) {
  return Failure::of(FailureKind::CorruptInput,
                     "Corrupt ZIP file %s: its central directory is damaged\n", scan.path);
}

Failure disagreement_failure(const Scan& scan) {
  return Failure::of(FailureKind::CorruptInput,
                     "Corrupt ZIP file %s: its local headers and its central directory disagree\n",
                     scan.path);
}

Failure too_many_entries(const Scan& scan) {
  return Failure::of(FailureKind::Unsupported,
                     "Too many entries in %s: at most %ld are supported\n", scan.path,
                     static_cast<long>(k_max_entries));
}

constexpr char k_no_memory_for_records[] = "Out of memory (header buffer)\n";
constexpr char k_no_memory_for_index[] = "Out of memory (file arrays)\n";
constexpr char k_no_memory_for_directory[] = "Out of memory (central directory index)\n";

Failure out_of_memory(const char* message) {
  return Failure::fixed(FailureKind::OutOfMemory, message);
}

// A fault of an entry, as found. Entries are read as their central headers are, and the
// directory's own faults come before any entry's: a fault is reported once the whole
// directory is known to be sound, and only the first in the order of the local headers. Memory
// that runs out is no fault of the entry's and is reported at once.
struct EntryFault {
  enum class Kind { None, Truncated, Disagreement, Refused, OutOfMemory };
  Kind kind = Kind::None;
  const char* what = nullptr;  // Refused: "Unsupported entry" or "Corrupt entry"; OutOfMemory:
                               // the message
  std::int64_t offset = 0;     // Refused: where the entry's local header begins
  const char* why = nullptr;   // Refused: the reason
  explicit operator bool() const { return kind != Kind::None; }
};

EntryFault truncated() { return {EntryFault::Kind::Truncated}; }
EntryFault disagreement() { return {EntryFault::Kind::Disagreement}; }
EntryFault refused(const char* what, std::int64_t offset, const char* why) {
  return {EntryFault::Kind::Refused, what, offset, why};
}
EntryFault no_memory(const char* message) { return {EntryFault::Kind::OutOfMemory, message}; }

Failure failure_of(const Scan& scan, const EntryFault& fault) {
  switch (fault.kind) {
    case EntryFault::Kind::Truncated:
      return truncated_failure();
    case EntryFault::Kind::Disagreement:
      return disagreement_failure(scan);
    case EntryFault::Kind::OutOfMemory:
      return out_of_memory(fault.what);
    case EntryFault::Kind::Refused:
      return entry_failure(scan, fault.what, fault.offset, fault.why);
    case EntryFault::Kind::None:
      break;
  }
  return {};
}

// Reads exactly `length` bytes from `stream`; Short means the input ended first, or a read
// failed (which leaves its error in the stream).
ReadResult read_exactly(InputStream* stream, void* into, std::size_t length) {
  return read_input(stream, into, length) == length ? ReadResult::Complete : ReadResult::Short;
}

// Reads `length` bytes at `offset` through `stream`; false when the input ends first (or a read
// fails).
bool read_stream_at(InputStream* stream, std::int64_t offset, void* into, std::size_t length) {
  seek_input(stream, offset);
  return read_exactly(stream, into, length) == ReadResult::Complete;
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
// whole. The variable parts point into the directory reader's buffers and are good until the
// next header is read.
struct CentralEntry {
  std::uint16_t version_made_by;
  std::uint16_t flags;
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
[[gnu::always_inline]] inline bool read_central_entry(const Scan& scan, std::int64_t at,
                                                      CentralEntry* entry) {
  DirectoryReader* reader = scan.reader;
  if (at < reader->offset || reader->end - at < zip::central_header::size) return false;
  InputStream* stream = &reader->stream;
  seek_input(stream, at);
  const unsigned char* fixed = view_input(stream, zip::central_header::size);
  if (fixed == nullptr || zip::get_u32(fixed) != zip::k_central_header_signature) return false;
  entry->version_made_by = zip::get_u16(fixed + zip::central_header::version_made_by);
  entry->flags = zip::get_u16(fixed + zip::central_header::flags);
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
    bytes = view_input(stream, variable);
  } else if (read_exactly(stream, reader->variable, variable) == ReadResult::Complete) {
    bytes = reader->variable;
  }
  if (bytes == nullptr) return false;
  entry->name = bytes;
  entry->extra = entry->name + entry->name_length;
  entry->comment = entry->extra + entry->extra_length;
  entry->next = at + zip::central_header::size + static_cast<std::int64_t>(variable);
  if (entry->uncompressed_size == zip::k_max_u32 || entry->compressed_size == zip::k_max_u32 ||
      entry->local_offset == zip::k_max_u32) {
    apply_central_zip64(entry);
  }
  return true;
}

// The end records of an input that ends in an end record, as far as they lead: the end record,
// and the ZIP64 locator before it and the ZIP64 end record that locator leads to, where there
// are.
struct EndRecords {
  std::int64_t end_at = 0;             // where the end record begins
  const unsigned char* end = nullptr;  // its 22 bytes
  std::int64_t locator_at = -1;        // where the locator begins, or -1
  unsigned char locator[zip::zip64_locator::size];
  std::int64_t zip64_at = -1;  // where the ZIP64 end record begins, or -1
  unsigned char zip64[zip::zip64_end_record::size];
};

// Reads the ZIP64 end record that the locator before the end record leads to into `records`;
// leaves zip64_at at -1 when there is none. It is looked for where the locator says and, when
// it is not there, right before the locator: an archive with a stub put in front of it keeps
// offsets that are short by the stub's length.
void find_zip64_end_record(const Scan& scan, EndRecords* records) {
  InputStream* stream = &scan.reader->stream;
  const std::int64_t locator_at = records->end_at - zip::zip64_locator::size;
  if (locator_at < 0 ||
      !read_stream_at(stream, locator_at, records->locator, sizeof records->locator) ||
      zip::get_u32(records->locator) != zip::k_zip64_locator_signature) {
    return;
  }
  records->locator_at = locator_at;
  const std::uint64_t named =
      zip::get_u64(records->locator + zip::zip64_locator::end_record_offset);
  const std::int64_t candidates[2] = {
      named <= static_cast<std::uint64_t>(locator_at) ? static_cast<std::int64_t>(named) : -1,
      locator_at - zip::zip64_end_record::size};
  for (const std::int64_t at : candidates) {
    if (at < 0 || at + zip::zip64_end_record::size > locator_at) continue;
    if (read_stream_at(stream, at, records->zip64, sizeof records->zip64) &&
        zip::get_u32(records->zip64) == zip::k_zip64_end_record_signature) {
      records->zip64_at = at;
      return;
    }
  }
}

// Refuses a part of an archive split over several disks, named by the offset of the record
// that says so: kiv reads one file, and the entries of the other parts are not in it.
Failure refuse_split_archive(const Scan& scan, const EndRecords& records) {
  constexpr const char* k_split = "an archive split over several disks";
  if (records.zip64_at >= 0) {
    if (zip::get_u32(records.zip64 + zip::zip64_end_record::disk) != 0 ||
        zip::get_u32(records.zip64 + zip::zip64_end_record::directory_disk) != 0) {
      return entry_failure(scan, "Unsupported data", records.zip64_at, k_split);
    }
    if (zip::get_u32(records.locator + zip::zip64_locator::end_record_disk) != 0 ||
        zip::get_u32(records.locator + zip::zip64_locator::total_disks) > 1) {
      return entry_failure(scan, "Unsupported data", records.locator_at, k_split);
    }
    return {};
  }
  if (zip::get_u16(records.end + zip::end_record::disk) != 0 ||
      zip::get_u16(records.end + zip::end_record::directory_disk) != 0) {
    return entry_failure(scan, "Unsupported data", records.end_at, k_split);
  }
  return {};
}

// Finds the end record of an input that ends in one, keeps its archive comment, and finds the
// ZIP64 end record it leads to, into `records`; leaves the reader empty when there is none.
// Refuses an archive comment that runs past the end of the file: readers that want the whole
// comment refuse it, others take what there is.
Failure read_end_records(const Scan& scan, ScannedInput* scanned, EndRecords* records) {
  DirectoryReader* reader = scan.reader;
  const std::int64_t size = scan.stream->size;
  const std::int64_t tail_length =
      std::min<std::int64_t>(size, zip::end_record::size + zip::k_max_comment_length);
  if (tail_length < zip::end_record::size) return {};
  // The tail is read into the directory buffer, which has room for it and is not in use yet.
  static_assert(sizeof reader->variable >= zip::end_record::size + zip::k_max_comment_length);
  unsigned char* tail = reader->variable;
  const std::int64_t tail_start = size - tail_length;
  if (!read_stream_at(&reader->stream, tail_start, tail, static_cast<std::size_t>(tail_length))) {
    return {};  // the file shrank since it was measured; the walk finds out what is there
  }
  const std::int64_t found = find_end_record(tail, tail_length);
  if (found < 0) return {};
  reader->present = true;
  records->end = tail + found;
  records->end_at = tail_start + found;
  const std::int64_t length = zip::get_u16(records->end + zip::end_record::comment_length);
  if (length > tail_length - found - zip::end_record::size) return damaged_directory(scan);
  // The archive comment goes to the store, where it outlives the directory buffer.
  if (length > 0) {
    HeaderStore* store = scan.store;
    if (!grow_header_store(store, length)) return out_of_memory(k_no_memory_for_records);
    scanned->comment = store->fill;
    scanned->comment_length = static_cast<std::uint16_t>(length);
    std::memcpy(store->buffer + store->fill, records->end + zip::end_record::size,
                static_cast<std::size_t>(length));
    store->fill += length;
  }
  find_zip64_end_record(scan, records);
  return {};
}

// Places the central directory by the end records `records`. Refuses end records that readers
// can take two ways, in this order: a ZIP64 end record that does not end where its locator
// begins (another may stand between), a split archive, end records that disagree, and a
// directory that would not end where the end records begin although it begins where they say.
//
// The directory should end where the end records begin. When it would end N bytes earlier, and
// no central header stands where the end record says it begins, bytes were put in front of the
// archive without its offsets being adjusted (a self-extractor's stub, prepended with cat), and
// every offset the directory gives is read N bytes later, as the other readers do.
Failure place_central_directory(const Scan& scan, const EndRecords& records) {
  DirectoryReader* reader = scan.reader;
  std::uint64_t entries = zip::get_u16(records.end + zip::end_record::total_entries);
  std::uint64_t offset = zip::get_u32(records.end + zip::end_record::directory_offset);
  std::uint64_t directory_size = zip::get_u32(records.end + zip::end_record::directory_size);
  std::int64_t begin = records.end_at;
  if (records.zip64_at >= 0) {
    // Readers that take the ZIP64 end record right before the locator, and those that take
    // the one it names, take the same one only if it ends there.
    const std::int64_t after_size = records.zip64_at + zip::zip64_end_record::rest_size + 8;
    const std::uint64_t rest = zip::get_u64(records.zip64 + zip::zip64_end_record::rest_size);
    if (rest != static_cast<std::uint64_t>(records.locator_at - after_size)) {
      return damaged_directory(scan);
    }
  }
  if (Failure split = refuse_split_archive(scan, records)) return split;
  if (records.zip64_at >= 0) {
    // Some readers follow a ZIP64 end record only where the end record's fields say so, others
    // whenever there is one: both must find one directory.
    if (!end_records_agree(records.end, records.zip64)) return damaged_directory(scan);
    entries = zip::get_u64(records.zip64 + zip::zip64_end_record::total_entries);
    offset = zip::get_u64(records.zip64 + zip::zip64_end_record::directory_offset);
    directory_size = zip::get_u64(records.zip64 + zip::zip64_end_record::directory_size);
    begin = records.zip64_at;
    reader->zip64 = true;
  }
  const std::uint64_t room = static_cast<std::uint64_t>(begin);
  if (offset > room || directory_size > room - offset) return damaged_directory(scan);
  std::int64_t base = begin - static_cast<std::int64_t>(offset + directory_size);
  if (base > 0) {
    unsigned char signature[4];
    if (read_stream_at(&reader->stream, static_cast<std::int64_t>(offset), signature,
                       sizeof signature) &&
        zip::get_u32(signature) == zip::k_central_header_signature) {
      // A directory where the end record says it begins that ends before the end records:
      // readers that place it by its size read other bytes as the directory.
      if (directory_size != 0) return damaged_directory(scan);
      base = 0;
    }
  }
  reader->base = base;
  reader->offset = static_cast<std::int64_t>(offset) + base;
  reader->end = reader->offset + static_cast<std::int64_t>(directory_size);
  reader->records = begin;
  reader->entries = static_cast<std::int64_t>(std::min<std::uint64_t>(entries, INT64_MAX));
  return {};
}

// Finds the end records and from them where the central directory lies (the two above).
// Without an end record the input has no directory and the reader stays empty.
Failure find_central_directory(const Scan& scan, ScannedInput* scanned) {
  EndRecords records;
  if (Failure failure = read_end_records(scan, scanned, &records)) return failure;
  if (!scan.reader->present) return {};
  return place_central_directory(scan, records);
}

// How the local-header offsets that the directory names stand to one another, in directory
// order.
struct ListedOrder {
  std::int64_t count = 0;  // central headers
  std::int64_t first = 0;  // the first one's local-header offset, the base added
  std::int64_t last = 0;   // the last one's
  bool sorted = true;      // every offset above the one before
  bool twice = false;      // an offset that the header before names too
};

using EntryValues = RecordValues;

// Skips the data descriptor at `at` of an entry whose values `want` came from its central
// header, setting `*next` to where the next header begins. The descriptor may begin with its
// signature and holds 4-byte sizes, or 8-byte ones when the local header has a ZIP64 field; a
// descriptor that holds other values than the central header is a fault.
EntryFault skip_data_descriptor(const Scan& scan, std::int64_t at, bool zip64,
                                const EntryValues& want, std::int64_t header_offset,
                                std::int64_t* next) {
  unsigned char bytes[4 + 4 + 8 + 8];
  InputStream* stream = scan.stream;
  seek_input(stream, at);
  // A read that fails here is reported in place of whatever the scan finds (scan_input).
  const std::size_t got = read_input(stream, bytes, sizeof bytes);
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
        *next = at + static_cast<std::int64_t>(length);
        return {};
      }
    }
  }
  return refused("Corrupt entry", header_offset,
                 "its data descriptor disagrees with the central directory");
}

// Where the signing block of an APK begins, or -1 when there is none. An APK keeps it right
// before its central directory, and it signs the bytes of every entry, so a re-packed APK
// would carry a signature that no longer holds. The block ends in its magic, after its size
// (of the block less the size field before it); a size that would put its start before the
// file's puts it at the file's start.
std::int64_t find_apk_signing_block(const Scan& scan) {
  const DirectoryReader& reader = *scan.reader;
  constexpr int k_trailer = 8 + k_apk_magic_length;
  unsigned char trailer[k_trailer];
  if (reader.offset < k_trailer ||
      !read_stream_at(scan.stream, reader.offset - k_trailer, trailer, sizeof trailer) ||
      std::memcmp(trailer + 8, k_apk_signing_block_magic, k_apk_magic_length) != 0) {
    return -1;
  }
  const std::uint64_t size = zip::get_u64(trailer);
  const std::uint64_t before = static_cast<std::uint64_t>(reader.offset) - 8;
  return size <= before ? static_cast<std::int64_t>(before - size) : 0;
}

Failure refuse_apk_signing_block(const Scan& scan) {
  const std::int64_t begins = find_apk_signing_block(scan);
  if (begins < 0) return {};
  return entry_failure(scan, "Unsupported data", begins,
                       "an APK signing block (a re-packed APK loses its signature)");
}

// Completes the record of one entry at the store's fill, where its header bytes (as the local
// header has them) and its name already stand: the real values, the name's NUL, the tail and,
// with the scan's keep_metadata, the metadata block of the local header's extra field `extra`
// and the central header `central` (nullptr when it has none), and `page_alignment`. False
// when memory runs out.
bool store_record(const Scan& scan, std::uint16_t name_length, const EntryValues& values,
                  const unsigned char* extra, std::uint16_t extra_length,
                  const CentralEntry* central, std::uint16_t page_alignment) {
  CentralFields fields;
  RecordSource source;
  source.metadata = scan.keep_metadata;
  source.local_extra = extra;
  source.local_extra_length = extra_length;
  source.page_alignment = page_alignment;
  if (central != nullptr) {
    fields = {central->version_made_by, central->internal_attributes, central->external_attributes,
              central->extra,           central->extra_length,        central->comment,
              central->comment_length};
    source.central = &fields;
  }
  HeaderStore* store = scan.store;
  if (!grow_header_store(store, record_size_bound(name_length, source))) return false;
  store->fill += complete_record(store->buffer + store->fill, values, source);
  return true;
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

enum class HeaderRead { Read, NoHeader, NoName, NoMemory };

// Reads the local header whose signature and fixed fields are `head` (30 bytes, the stream
// just past them) into `local` and into a record begun at the store's fill. NoHeader: its
// name and extra field run past the end of the file; NoName: it is whole but has an empty
// name, which counts as a name that cannot be read; NoMemory: the store could not grow for its
// record. `need_extra` says whether the extra field is of any use beyond the sizes.
[[gnu::always_inline]] inline HeaderRead read_local_header(const Scan& scan, InputStream* stream,
                                                           std::int64_t offset,
                                                           const unsigned char* head,
                                                           bool need_extra, LocalHeader* local) {
  local->offset = offset;
  local->extra = nullptr;
  local->zip64_field = false;
  local->data_offset = 0;
  local->name_length = zip::get_u16(head + zip::local_header::name_length);
  local->extra_length = zip::get_u16(head + zip::local_header::extra_length);
  HeaderStore* store = scan.store;
  if (!grow_header_store(store, local->name_length + k_record_overhead)) {
    return HeaderRead::NoMemory;
  }
  // The header bytes go straight to where the record will hold them, and the name after
  // them; the view would not outlast reading the name.
  unsigned char* const header = store->buffer + store->fill;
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
  const unsigned char* name = view_input(stream, in_one_view ? together : name_length);
  if (name == nullptr) return HeaderRead::NoHeader;
  std::memcpy(header + record_field::name, name, name_length);
  local->extra = name + name_length;
  if (!in_one_view) {
    if (extra_wanted) {
      local->extra = view_input(stream, extra_length);
      if (local->extra == nullptr) return HeaderRead::NoHeader;
    } else {
      seek_input(stream, tell_input(*stream) + extra_length);
    }
  }
  local->data_offset = tell_input(*stream);
  if (local->data_offset > scan.stream->size) return HeaderRead::NoHeader;
  // An empty name counts as one that cannot be read only in a header that is whole: one whose
  // extra field runs past the end of the file is a partial header, as with any name.
  const HeaderRead read = name_length == 0 ? HeaderRead::NoName : HeaderRead::Read;
  if (!extra_wanted) {
    local->extra = nullptr;
    return read;
  }
  if (!descriptor && !zip64_sizes) return read;
  const ExtraField zip64 = find_extra_field(local->extra, extra_length, zip::k_zip64_extra_id);
  local->zip64_field = zip64.data != nullptr;
  // A local header's ZIP64 field holds both sizes, uncompressed first.
  if (zip64_sizes && zip64.length >= 16) {
    local->values.uncompressed_size = zip::get_u64(zip64.data);
    local->values.compressed_size = zip::get_u64(zip64.data + 8);
  }
  return read;
}

// The key data of strong encryption and of AES live in extra fields that the output does not
// carry: a copy could never be decrypted.
EntryFault unsupported_encryption(const LocalHeader& local) {
  if (local.flags & zip::k_flag_strong_encryption) {
    return refused("Unsupported entry", local.offset,
                   "strong encryption (flag bit 6) is not supported");
  }
  if (local.method == zip::k_method_aes) {
    return refused("Unsupported entry", local.offset,
                   "AES encryption (method 99) is not supported");
  }
  return {};
}

EntryFault uneven_stored_sizes(const LocalHeader& local, const EntryValues& values) {
  if (local.method == zip::k_method_stored && (local.flags & zip::k_flag_encrypted) == 0 &&
      values.compressed_size != values.uncompressed_size) {
    return refused("Corrupt entry", local.offset, "stored data whose two sizes differ");
  }
  return {};
}

// Notes what the entry read into `local`, of compressed size `compressed_size`, shows of the
// input's layout, and returns the page alignment its alignment field names
// (record_page_alignment), for the record to keep. Only A's layout matters, and B's scan
// learns none (its scan has no layout).
[[gnu::always_inline]] inline std::uint16_t note_layout(const Scan& scan, const LocalHeader& local,
                                                        std::uint64_t compressed_size) {
  constexpr char k_manifest[] = "AndroidManifest.xml";
  constexpr char k_library_suffix[] = ".so";
  constexpr std::size_t k_suffix = sizeof k_library_suffix - 1;
  constexpr std::uint16_t k_page = 4096;
  InputLayout* layout = scan.layout;
  if (layout == nullptr) return 0;
  const unsigned char* name = local.record + record_field::name;
  if (local.name_length == sizeof k_manifest - 1 &&
      std::memcmp(name, k_manifest, sizeof k_manifest - 1) == 0) {
    layout->manifest = true;
  }
  const bool stored_data = local.method == zip::k_method_stored && compressed_size > 0;
  if (stored_data) {
    ++layout->stored;
    if (local.data_offset % 4 != 0) layout->stored_at_4 = false;
  }
  // The extra field tells whether stored data is padded, until one is found padded, and the
  // page alignment that a native library keeps.
  if (local.extra == nullptr || local.extra_length == 0) return 0;
  const bool library =
      local.name_length >= k_suffix &&
      std::memcmp(name + local.name_length - k_suffix, k_library_suffix, k_suffix) == 0;
  if (!library && !(stored_data && !layout->padded)) return 0;
  const AlignmentPadding padding = find_alignment_padding(local.extra, local.extra_length);
  if (stored_data && padding.padded) layout->padded = true;
  const std::uint16_t named = padding.alignment;
  return library && named > k_page && (named & (named - 1)) == 0 ? named : 0;
}

// Completes the record begun by read_local_header with the entry's real `values` and, with the
// scan's keep_metadata, its metadata from the local header's extra field and `central`
// (nullptr when it has no central header), and adds the entry to the index. False when memory
// runs out for the record.
[[gnu::always_inline]] inline bool append_entry(const Scan& scan, const LocalHeader& local,
                                                const EntryValues& values,
                                                const CentralEntry* central) {
  EntryIndex* index = scan.index;
  HeaderStore* store = scan.store;
  const std::int64_t entry = index->entry_count;
  const std::uint16_t page_alignment = note_layout(scan, local, values.compressed_size);
  index->record_offsets[entry] = store->fill;
  index->data_offsets[entry] = local.data_offset;
  const bool zip64_sizes =
      values.compressed_size >= zip::k_max_u32 || values.uncompressed_size >= zip::k_max_u32;
  if (!scan.keep_metadata && (local.flags & zip::k_flag_data_descriptor) == 0 && !zip64_sizes &&
      values.compressed_size == zip::get_u32(local.record + record_field::compressed_size) &&
      values.uncompressed_size == zip::get_u32(local.record + record_field::uncompressed_size)) {
    // The record is the local header's, as it stands: only its end is left to write.
    unsigned char* name = local.record + record_field::name;
    name[local.name_length] = '\0';
    name[local.name_length + 1] = 0;  // tail flags: nothing follows
    store->fill += k_record_overhead + local.name_length;
  } else if (!store_record(scan, local.name_length, values, local.extra, local.extra_length,
                           central, page_alignment)) {
    return false;
  }
  ++index->entry_count;
  return true;
}

HeaderFacts local_facts(const LocalHeader& local) {
  return {local.record + record_field::name,
          local.name_length,
          local.method,
          local.flags,
          local.values.crc32,
          local.values.compressed_size,
          local.values.uncompressed_size,
          local.extra,
          local.extra == nullptr ? std::uint16_t{0} : local.extra_length};
}

HeaderFacts central_facts(const CentralEntry& central) {
  return {central.name,
          central.name_length,
          central.method,
          central.flags,
          central.crc32,
          central.compressed_size,
          central.uncompressed_size,
          central.extra,
          central.extra_length};
}

// Where the bytes of the entry whose local header begins at `start` may reach at most: the
// next entry's local header (at `next`), or the directory, or the end records, whichever comes
// first. An entry that begins inside the directory or the end records may reach nowhere.
std::int64_t room_of_entry(const DirectoryReader& reader, std::int64_t start, std::int64_t next) {
  if (start < reader.offset) return std::min(next, reader.offset);
  if (start >= reader.end && start < reader.records) return std::min(next, reader.records);
  return start;
}

// Reads the entry whose local header stands at `offset` and whose central header is `central`:
// the local header, checked against the central header, and the record added to the index.
// Sets `*end` to where the entry's bytes end (header, data and descriptor), which the caller
// checks against the entries around it; returns the entry's fault, if it has one.
EntryFault scan_entry(const Scan& scan, const CentralEntry& central, std::int64_t offset,
                      std::int64_t* end) {
  InputStream* stream = scan.stream;
  seek_input(stream, offset);
  const unsigned char* head = view_input(stream, zip::local_header::size);
  if (head == nullptr || zip::get_u32(head) != zip::k_local_header_signature) {
    return disagreement();
  }
  LocalHeader local;
  // The extra field is always wanted: its Unicode path field may name another file.
  const HeaderRead read = read_local_header(scan, stream, offset, head, true, &local);
  if (read == HeaderRead::NoMemory) return no_memory(k_no_memory_for_records);
  const HeaderAgreement agreement =
      read == HeaderRead::NoHeader ? HeaderAgreement::OtherFile
                                   : compare_headers(local_facts(local), central_facts(central));
  if (agreement == HeaderAgreement::OtherFile) return disagreement();
  // An empty name agrees with an empty one; it is refused as a name that cannot be read.
  if (read == HeaderRead::NoName) return truncated();
  if (const EntryFault fault = unsupported_encryption(local)) return fault;
  if (agreement == HeaderAgreement::OtherValues) return disagreement();
  const bool descriptor = (local.flags & zip::k_flag_data_descriptor) != 0;
  const EntryValues values = {central.crc32, central.compressed_size, central.uncompressed_size};
  if (const EntryFault fault = uneven_stored_sizes(local, values)) return fault;

  EntryIndex* index = scan.index;
  if (!grow_entry_index(index, index->entry_count)) return no_memory(k_no_memory_for_index);
  // The record first: the extra field lies in the stream's buffer, which reading a data
  // descriptor may refill.
  if (!append_entry(scan, local, values, &central)) return no_memory(k_no_memory_for_records);
  const std::int64_t size = scan.stream->size;
  const std::uint64_t after_header = static_cast<std::uint64_t>(size - local.data_offset);
  // Data claimed past the end of the file reaches past everything that follows it.
  const std::int64_t data_end =
      values.compressed_size > after_header
          ? size + 1
          : local.data_offset + static_cast<std::int64_t>(values.compressed_size);
  *end = data_end;
  if (!descriptor) return {};
  return skip_data_descriptor(scan, data_end, local.zip64_field, values, local.offset, end);
}

// What note_header found wrong with a central header's place for its local header.
enum class HeaderNote { Noted, OutsideTheFile, TooMany };

// Notes the pair of the central header at `at`, whose local-header offset is `local_offset`
// as the header gives it, in `order` and, with `list`, in the reader's list, which has room
// for it: refuses an offset outside the file, and one more entry than the index can number.
// Sets `*local` to the local header's offset, the base added.
[[gnu::always_inline]] inline HeaderNote note_header(const Scan& scan, std::int64_t at,
                                                     std::uint64_t local_offset, bool list,
                                                     ListedOrder* order, std::int64_t* local) {
  const DirectoryReader& reader = *scan.reader;
  if (local_offset >= static_cast<std::uint64_t>(scan.stream->size - reader.base)) {
    return HeaderNote::OutsideTheFile;
  }
  if (order->count == k_max_entries) return HeaderNote::TooMany;
  *local = static_cast<std::int64_t>(local_offset) + reader.base;
  if (order->count == 0) {
    order->first = *local;
  } else if (*local <= order->last) {
    if (*local == order->last) order->twice = true;
    order->sorted = false;
  }
  if (list) reader.listed[order->count] = {*local, at};
  order->last = *local;
  ++order->count;
  return HeaderNote::Noted;
}

// Reads the central headers from the directory's start, each checked as a part of the
// directory (its signature, its extent within the directory, which the headers fill exactly,
// the place it gives its local header), and notes how their local headers stand, with `list`
// in the reader's list. Returns the directory's own fault, or memory that ran out. With
// `entries`, each entry is read as soon as its central header is, for as long as they come in
// the order of their local headers and none has a fault; the first fault goes to `*fault`,
// which the caller reports once the directory is settled.
Failure read_directory(const Scan& scan, bool list, bool entries, ListedOrder* order,
                       EntryFault* fault) {
  const DirectoryReader& reader = *scan.reader;
  // Each entry's extent is checked once the next one's start is known, before that one is read.
  std::int64_t start = -1;
  std::int64_t end = 0;
  for (std::int64_t at = reader.offset; at < reader.end;) {
    if (scan.cancelled()) return cancelled_failure();
    CentralEntry central;
    if (!read_central_entry(scan, at, &central)) return damaged_directory(scan);
    std::int64_t local = 0;
    switch (note_header(scan, at, central.local_offset, list, order, &local)) {
      case HeaderNote::Noted:
        break;
      case HeaderNote::OutsideTheFile:
        return damaged_directory(scan);
      case HeaderNote::TooMany:
        return too_many_entries(scan);
    }
    if (entries && order->sorted && !*fault) {
      if (start >= 0 && end > room_of_entry(reader, start, local)) {
        *fault = disagreement();
      } else {
        start = local;
        *fault = scan_entry(scan, central, local, &end);
        if (fault->kind == EntryFault::Kind::OutOfMemory) return failure_of(scan, *fault);
      }
    }
    at = central.next;
  }
  if (entries && order->sorted && !*fault && start >= 0 &&
      end > room_of_entry(reader, start, INT64_MAX)) {
    *fault = disagreement();
  }
  return {};
}

// Reads the entries of a directory that lists them in another order than that of their local
// headers: the pairs of offsets are read once more and sorted, and the entries are read afresh
// in their order. `count` is how many central headers the first reading found.
Failure scan_entries_in_their_order(const Scan& scan, std::int64_t count) {
  DirectoryReader* reader = scan.reader;
  // Room for as many headers as the directory can hold, whatever it holds when read again.
  const std::int64_t most = (reader->end - reader->offset) / zip::central_header::size;
  reader->listed =
      static_cast<ListedEntry*>(std::malloc(static_cast<std::size_t>(most) * sizeof(ListedEntry)));
  if (reader->listed == nullptr) return out_of_memory(k_no_memory_for_directory);
  ListedOrder again;
  EntryFault unused;
  if (Failure failure = read_directory(scan, true, false, &again, &unused)) return failure;
  if (again.count != count) return damaged_directory(scan);  // it changed meanwhile
  ListedEntry* listed = reader->listed;
  std::stable_sort(listed, listed + count,
                   [](const ListedEntry& x, const ListedEntry& y) { return x.local < y.local; });
  for (std::int64_t i = 1; i < count; ++i) {
    if (listed[i].local == listed[i - 1].local) return disagreement_failure(scan);
  }
  if (Failure failure = refuse_apk_signing_block(scan)) return failure;
  std::int64_t end = 0;
  for (std::int64_t i = 0; i < count; ++i) {
    if (scan.cancelled()) return cancelled_failure();
    CentralEntry central;
    if (!read_central_entry(scan, listed[i].header, &central)) return damaged_directory(scan);
    if (const EntryFault fault = scan_entry(scan, central, listed[i].local, &end)) {
      return failure_of(scan, fault);
    }
    const std::int64_t next = i + 1 < count ? listed[i + 1].local : INT64_MAX;
    if (end > room_of_entry(*reader, listed[i].local, next)) return disagreement_failure(scan);
  }
  return {};
}

// Reads an input with a central directory: each entry it lists, in the order of their local
// headers, each checked against its central header, and the whole directory, whose own faults
// are reported before any entry's. Sets `*prefix` to the length of the prefix before the first
// entry that an output may keep.
//
// Mostly a directory lists its entries in the order of their local headers: then each entry
// is read as soon as its central header is, in one pass over the directory, and a fault found
// in an entry waits, the entries after it unread, until the rest of the directory has been
// read. A directory that turns out to list its entries in another order is read again
// (scan_entries_in_their_order).
Failure scan_listed_entries(const Scan& scan, std::int64_t* prefix) {
  DirectoryReader* reader = scan.reader;
  EntryIndex* index = scan.index;
  HeaderStore* store = scan.store;
  const std::int64_t first_entry = index->entry_count;
  const std::int64_t first_fill = store->fill;
  ListedOrder order;
  EntryFault fault;
  if (Failure failure = read_directory(scan, false, true, &order, &fault)) return failure;
  // A classic end record holds the low 16 bits of the count, as writers that knew no ZIP64
  // records left it.
  const std::int64_t counted = reader->zip64 ? order.count : order.count & zip::k_max_u16;
  if (counted != reader->entries) return damaged_directory(scan);
  if (order.twice) return disagreement_failure(scan);
  std::int64_t first = order.count > 0 ? order.first : reader->offset;
  if (order.sorted) {
    if (Failure failure = refuse_apk_signing_block(scan)) return failure;
    if (fault) return failure_of(scan, fault);
  } else {
    index->entry_count = first_entry;
    store->fill = first_fill;
    if (scan.layout != nullptr) *scan.layout = InputLayout{};
    if (Failure failure = scan_entries_in_their_order(scan, order.count)) return failure;
    first = reader->listed[0].local;
  }
  // The bytes before the first entry (a self-extractor's stub), which A's output keeps, unless
  // they begin as a local header: entries that the directory does not list, which a reader
  // walking local headers from the start would take for entries.
  unsigned char signature[4];
  const bool unlisted_entry = first >= 4 &&
                              read_stream_at(scan.stream, 0, signature, sizeof signature) &&
                              zip::get_u32(signature) == zip::k_local_header_signature;
  *prefix = unlisted_entry ? 0 : first;
  return {};
}

// Reads an input without a central directory: local header after local header from offset 0,
// until the input ends or a central header's signature stands where the next would.
Failure walk_local_headers(const Scan& scan) {
  EntryIndex* index = scan.index;
  InputStream* stream = scan.stream;
  const std::int64_t input_size = stream->size;
  seek_input(stream, 0);
  std::int64_t taken = 0;
  for (;;) {
    if (scan.cancelled()) return cancelled_failure();
    const std::int64_t header_offset = tell_input(*stream);
    // A local header's signature and fixed fields in one view; only near the end of the input
    // is there less than that to see, and then the signature alone says how the walk ends.
    const unsigned char* head = view_input(stream, zip::local_header::size);
    if (head == nullptr) head = view_input(stream, 4);
    if (head == nullptr) return {};  // the input ends where a signature should stand
    const std::uint32_t signature = zip::get_u32(head);
    if (signature != zip::k_local_header_signature) {
      if (signature == zip::k_central_header_signature) return {};
      if (signature == zip::k_end_record_signature && taken == 0) return {};
      return Failure::at(FailureKind::CorruptInput, header_offset,
                         "Invalid ZIP signature in %s at offset %ld\n", scan.path,
                         static_cast<long>(header_offset));
    }
    if (tell_input(*stream) - header_offset < zip::local_header::size) return truncated_failure();
    if (index->entry_count == k_max_entries) return too_many_entries(scan);
    if (!grow_entry_index(index, index->entry_count)) return out_of_memory(k_no_memory_for_index);
    LocalHeader local;
    const HeaderRead read =
        read_local_header(scan, stream, header_offset, head, scan.keep_metadata, &local);
    if (read == HeaderRead::NoMemory) return out_of_memory(k_no_memory_for_records);
    if (read != HeaderRead::Read) return truncated_failure();
    if (const EntryFault fault = unsupported_encryption(local)) return failure_of(scan, fault);
    // Without a central header nothing says where the data of an entry that leaves its sizes
    // to a data descriptor ends.
    if ((local.flags & zip::k_flag_data_descriptor) != 0) {
      return entry_failure(scan, "Unsupported entry", header_offset,
                           "its sizes follow the data in a data descriptor and the central "
                           "directory does not give them");
    }
    if (const EntryFault fault = uneven_stored_sizes(local, local.values)) {
      return failure_of(scan, fault);
    }
    // Data that runs past the end would end the walk silently and drop every later entry.
    if (local.values.compressed_size > static_cast<std::uint64_t>(input_size - local.data_offset)) {
      return truncated_failure();
    }
    if (!append_entry(scan, local, local.values, nullptr)) {
      return out_of_memory(k_no_memory_for_records);
    }
    ++taken;
    seek_input(stream, local.data_offset + static_cast<std::int64_t>(local.values.compressed_size));
  }
}

// The reader of one input's central directory, released whichever way its scan ends. It is
// large (its buffers hold any central header whole), so it lives apart from the stack.
struct DirectoryReaderDeleter {
  void operator()(DirectoryReader* reader) const {
    detach_input_stream(&reader->stream);
    std::free(reader->listed);
    delete reader;
  }
};
using HeldDirectoryReader = std::unique_ptr<DirectoryReader, DirectoryReaderDeleter>;

// Threads that read the local headers a central directory names ahead of the scan, which reads
// them one after another: from a cold cache each of its reads would wait for the disk in turn,
// where several readers keep several of them on their way at once. Each thread takes every
// k_header_readers-th header, in the directory's order, and reads the bytes a header mostly
// takes; the scan then finds them in the cache. The scan holds them while it reads the
// directory: they stop and are joined when it is done, whichever way it ends.
constexpr int k_header_readers = 8;

class HeaderReaders {
 public:
  HeaderReaders() = default;
  HeaderReaders(const HeaderReaders&) = delete;
  HeaderReaders& operator=(const HeaderReaders&) = delete;
  ~HeaderReaders() {
    threads_.stop();
    threads_.join();
    if (fd_ >= 0) (void)close(fd_);  // opened for reading only
  }

  // Starts the readers of the local headers that `reader`'s directory names in `input`, as
  // many as can start (none, if its descriptor cannot be had).
  void start(const DirectoryReader& reader, const RunInput& input) {
    fd_ = fcntl(input.stream->fd, F_DUPFD_CLOEXEC, 0);
    if (fd_ < 0) return;
    directory_ = reader.offset;
    end_ = reader.end;
    base_ = reader.base;
    (void)threads_.start(k_header_readers, run_reader, this);
  }

 private:
  static void run_reader(void* context, int which) {
    static_cast<HeaderReaders*>(context)->read_headers(which);
  }
  void read_headers(int which);

  int fd_ = -1;                 // its own
  std::int64_t directory_ = 0;  // where the directory begins and ends, the base added
  std::int64_t end_ = 0;
  std::int64_t base_ = 0;
  ThreadGroup threads_;  // last: it ends before anything the threads read
};

void HeaderReaders::read_headers(int which) {
  // A local header is mostly its fixed part, its name and an extra field of some bytes; what
  // a longer one takes beyond this the scan reads itself.
  constexpr std::size_t k_header_guess = 16384;
  constexpr std::size_t k_chunk = std::size_t{256} << 10;
  unsigned char* chunk = static_cast<unsigned char*>(std::malloc(k_chunk + k_header_guess));
  if (chunk == nullptr) return;
  unsigned char* header_bytes = chunk + k_chunk;
  std::int64_t ordinal = 0;
  for (std::int64_t at = directory_; at < end_;) {
    if (threads_.stop_requested()) break;
    const std::size_t want = static_cast<std::size_t>(
        std::min<std::int64_t>(end_ - at, static_cast<std::int64_t>(k_chunk)));
    const ssize_t got = pread_fully(fd_, chunk, want, at);
    if (got < zip::central_header::size) break;  // the scan finds out why
    std::size_t i = 0;
    while (static_cast<std::size_t>(got) - i >= zip::central_header::size &&
           zip::get_u32(chunk + i) == zip::k_central_header_signature &&
           !threads_.stop_requested()) {
      const unsigned char* header = chunk + i;
      const std::uint32_t local = zip::get_u32(header + zip::central_header::local_header_offset);
      // An offset in a ZIP64 field belongs to an archive of entries too large to be worth it.
      if (ordinal++ % k_header_readers == which && local != zip::k_max_u32) {
        (void)pread(fd_, header_bytes, k_header_guess, base_ + local);
      }
      const std::size_t length = zip::central_header::size +
                                 zip::get_u16(header + zip::central_header::name_length) +
                                 zip::get_u16(header + zip::central_header::extra_length) +
                                 zip::get_u16(header + zip::central_header::comment_length);
      if (length > static_cast<std::size_t>(got) - i) break;  // read again from it on
      i += length;
    }
    if (i == 0) break;  // not a header where one should be: the scan finds out
    at += static_cast<std::int64_t>(i);
  }
  std::free(chunk);
}

// The scan of `input` (see scan_archive) through `reader`, before the check for a read that
// failed on the way.
Failure scan_input(const Scan& scan, const RunInput& input, ScannedInput* scanned) {
  DirectoryReader* reader = scan.reader;
  if (Failure failure = find_central_directory(scan, scanned)) return failure;
  if (!reader->present) return walk_local_headers(scan);
  // Local headers far apart are each a read of their own: from a cold cache each would wait
  // for the disk, so several threads read them ahead; the data between them is left to the
  // copy, which reads only what the output takes.
  const std::int64_t spread = reader->entries > 0 ? reader->offset / reader->entries : 0;
  HeaderReaders readers;
  if (spread >= k_read_ahead_least_spread) readers.start(*reader, input);
  return scan_listed_entries(scan, &scanned->prefix);
}

}  // namespace

bool grow_entry_index_slow(EntryIndex* index, std::int64_t entry) {
  if (entry < index->capacity) return true;
  std::int64_t capacity = k_first_index_capacity;
  while (capacity <= entry) capacity *= 2;
  std::size_t bytes = static_cast<std::size_t>(capacity) * sizeof(std::int64_t);
  // Each new block replaces the old one the moment it is in hand, so the arrays are released
  // exactly once whichever enlargement fails.
  void* data = std::realloc(index->data_offsets, bytes);
  if (data == nullptr) return false;
  index->data_offsets = static_cast<std::int64_t*>(data);
  void* records = std::realloc(index->record_offsets, bytes);
  if (records == nullptr) return false;
  index->record_offsets = static_cast<std::int64_t*>(records);
  index->capacity = capacity;
  return true;
}

Result<ScannedInput> scan_archive(const RunInput& input, HeaderStore* store, bool keep_metadata,
                                  const std::atomic<bool>* cancel) {
  HeldDirectoryReader reader(new (std::nothrow) DirectoryReader);
  if (reader == nullptr) return out_of_memory(k_no_memory_for_directory);
  share_input_stream(&reader->stream, input.stream->fd);
  InputLayout layout;
  // Of the layout, only A's counts (whether it is a package, whether it is aligned).
  const Scan scan = {input.stream,
                     input.path,
                     input.entries,
                     store,
                     reader.get(),
                     keep_metadata,
                     input.slot == k_input_a ? &layout : nullptr,
                     cancel};
  ScannedInput scanned;
  scanned.input = input;
  scanned.entries = input.entries;
  Failure failure = scan_input(scan, input, &scanned);
  scanned.android_package = layout.manifest;
  scanned.aligned = layout.stored_at_4 && (layout.padded || layout.stored >= 4);
  // A read that failed is no end of the input: whatever the scan found after it, the read is
  // what went wrong first.
  const int error = input.stream->error != 0 ? input.stream->error : reader->stream.error;
  if (error != 0) return read_failure(scan, error);
  // The data is copied later from the file as it is then: an input cut short meanwhile must
  // show as one, not be served from what the scan happened to read.
  discard_input_buffer(input.stream);
  if (failure) return failure;
  return scanned;
}

namespace {

// B's scan, in a thread of its own beside A's and into a store of its own; its failure is held
// until A's scan is through, so that of two faulty inputs A's fault is the one reported.
struct ScanOfB {
  RunInput input;
  bool keep_metadata = false;
  const std::atomic<bool>* cancel = nullptr;
  // Written with every entry of B: on cache lines of its own, apart from what A's scan uses.
  alignas(64) HeaderStore store;
  Result<ScannedInput> scanned = ScannedInput{};
  ThreadGroup thread;  // last: joined before the rest goes

  ScanOfB() = default;
  ScanOfB(const ScanOfB&) = delete;
  ScanOfB& operator=(const ScanOfB&) = delete;
  ~ScanOfB() {
    thread.join();
    std::free(store.buffer);
  }

  static void run(void* context, int /*index*/) {
    ScanOfB* scan = static_cast<ScanOfB*>(context);
    scan->scanned = scan_archive(scan->input, &scan->store, scan->keep_metadata, scan->cancel);
  }
};

}  // namespace

Result<ScannedInputs> scan_inputs(const OpenedFiles& opened, HeaderStore* store,
                                  bool keep_metadata_of_b, const std::atomic<bool>& cancel) {
  ScannedInputs scanned;
  // Both inputs at once where a thread can be had: each is read, and mostly waited for, on its
  // own.
  std::unique_ptr<ScanOfB> of_b(new (std::nothrow) ScanOfB());
  if (of_b != nullptr) {
    of_b->input = opened.inputs[k_input_b];
    of_b->keep_metadata = keep_metadata_of_b;
    of_b->cancel = &cancel;
    if (of_b->thread.start(1, ScanOfB::run, of_b.get()) != 1) of_b.reset();
  }
  Result<ScannedInput> a = scan_archive(opened.inputs[k_input_a], store, true, &cancel);
  if (!a.ok()) return a.take_failure();  // B's scan is joined on the way out
  scanned.a = a.value();
  if (of_b == nullptr) {
    Result<ScannedInput> b =
        scan_archive(opened.inputs[k_input_b], store, keep_metadata_of_b, &cancel);
    if (!b.ok()) return b.take_failure();
    scanned.b = b.value();
    return scanned;
  }
  of_b->thread.join();
  if (!of_b->scanned.ok()) return of_b->scanned.take_failure();
  // B's records are named from k_second_part on in the store that takes them over.
  scanned.b = of_b->scanned.value();
  EntryIndex* b = opened.inputs[k_input_b].entries;
  for (std::int64_t entry = 0; entry < b->entry_count; ++entry) {
    b->record_offsets[entry] += k_second_part;
  }
  scanned.b.comment += k_second_part;
  adopt_second_store(store, &of_b->store);
  return scanned;
}
