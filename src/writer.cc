// Writes the output archive: one fresh local header and the copied compressed data per entry,
// in the order the merge hands them over, then the central directory and the end record.
// Header fields come from the chosen record; nothing is decompressed or recomputed. Every
// write is checked, so that an output that reaches its end is known to be whole.

#include "writer.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kiv.h"
#include "plan.h"

namespace {

using zip::k_max_u16;
using zip::k_max_u32;
// Bytes of the ZIP64 end record after its size field.
constexpr std::uint64_t k_zip64_end_record_rest = zip::zip64_end_record::size - 12;
// A data descriptor with its signature: 4-byte sizes, or 8-byte ones after a ZIP64 field.
constexpr std::size_t k_descriptor_size = 16;
constexpr std::size_t k_descriptor_64_size = 24;

[[noreturn]] void fail_write(const RunOutput& output) {
  fail_run("Cannot write %s: %s\n", output.path, std::strerror(errno));
}

[[noreturn]] void fail_overrun() {
  fail_run("Internal error: a header ran past the room reserved for it\n");
}

// The members of a header's ZIP64 extended information field: each that its classic field
// cannot hold, in the format's order. A local header gives both sizes when either needs it.
struct Zip64Field {
  bool uncompressed = false;
  bool compressed = false;
  bool offset = false;
  std::uint64_t uncompressed_size = 0;
  std::uint64_t compressed_size = 0;
  std::uint64_t local_offset = 0;

  bool any() const { return uncompressed || compressed || offset; }
  std::uint16_t data_length() const {
    return static_cast<std::uint16_t>(
        8 * ((uncompressed ? 1 : 0) + (compressed ? 1 : 0) + (offset ? 1 : 0)));
  }
  // The field's bytes with its id and size; none when no member needs it.
  std::size_t length() const { return any() ? zip::k_extra_field_header_size + data_length() : 0; }
};

// One header, built field by field where it goes: in the output's buffer, in room reserved
// for its whole length, which the fields must fill exactly; each field checks its room first.
class HeaderBytes {
 public:
  // In the output's buffer.
  HeaderBytes(const RunOutput& output, std::size_t length)
      : stream_(output.stream), length_(length) {
    start_ = output_space(stream_, length);
    if (start_ == nullptr) fail_write(output);
    at_ = start_;
  }
  // In `length` bytes at `start`, from a thread of the assembly, which must not end the run:
  // whole() then says whether the fields filled the room exactly, and what they wrote past it
  // is never reached, since the lengths come from the same parts.
  HeaderBytes(unsigned char* start, std::size_t length)
      : stream_(nullptr), length_(length), start_(start), at_(start) {}
  bool whole() const { return at_ == start_ + length_; }
  void u16(std::uint16_t value) { zip::put_u16(take(2), value); }
  void u32(std::uint32_t value) { zip::put_u32(take(4), value); }
  void u64(std::uint64_t value) { zip::put_u64(take(8), value); }
  void copy(const unsigned char* from, std::size_t length) {
    unsigned char* to = take(length);
    if (length > 0) std::memcpy(to, from, length);
  }
  // The fields that local and central headers share, version needed through name length, as
  // the copy's record holds them, but the time and date of the file's record; with ZIP64
  // members, version needed raised to 4.5 and each size that the field gives holding the
  // sentinel.
  void shared_fields(const unsigned char* record, const Zip64Field& zip64,
                     const unsigned char* file) {
    // A copy from B can match A's file with a time that differs within the window: the file
    // keeps its own, and only its compressed bytes change.
    unsigned char* time_date = at_ + record_field::time_date;
    if (!zip64.any()) {
      __builtin_memcpy(take(zip::k_shared_fields_size), record, zip::k_shared_fields_size);
      std::memcpy(time_date, file + record_field::time_date, 4);
      return;
    }
    const std::uint16_t needed = zip::get_u16(record + record_field::version_needed);
    u16(needed < zip::k_version_zip64 ? zip::k_version_zip64 : needed);
    copy(record + record_field::flags, record_field::compressed_size - record_field::flags);
    u32(zip64.compressed ? k_max_u32 : zip::get_u32(record + record_field::compressed_size));
    u32(zip64.uncompressed ? k_max_u32 : zip::get_u32(record + record_field::uncompressed_size));
    u16(record_name_length(record));
    std::memcpy(time_date, file + record_field::time_date, 4);
  }
  void zip64_field(const Zip64Field& zip64) {
    if (!zip64.any()) return;
    u16(zip::k_zip64_extra_id);
    u16(zip64.data_length());
    if (zip64.uncompressed) u64(zip64.uncompressed_size);
    if (zip64.compressed) u64(zip64.compressed_size);
    if (zip64.offset) u64(zip64.local_offset);
  }
  // Queues the header for the output.
  void put() const {
    if (at_ != start_ + length_) fail_overrun();
    commit_output(stream_, length_);
  }

 private:
  unsigned char* take(std::size_t length) {
    if (stream_ != nullptr && length > length_ - static_cast<std::size_t>(at_ - start_)) {
      fail_overrun();
    }
    unsigned char* at = at_;
    at_ += length;
    return at;
  }
  OutputStream* stream_;
  std::size_t length_;
  unsigned char* start_ = nullptr;
  unsigned char* at_ = nullptr;
};

// The metadata fields that fit beside `zip64_length` bytes of ZIP64 field in one extra field
// area: all of them, or, in the rare case that they would make it overflow, none.
std::uint16_t fields_that_fit(std::uint16_t fields, std::size_t zip64_length) {
  return zip64_length + fields <= k_max_u16 ? fields : 0;
}

// The ZIP64 members of an entry's local header: both sizes when either reaches 4 GiB.
Zip64Field local_zip64(const unsigned char* record) {
  Zip64Field zip64;
  if (zip::get_u32(record + record_field::compressed_size) == k_max_u32 ||
      zip::get_u32(record + record_field::uncompressed_size) == k_max_u32) {
    zip64.uncompressed = zip64.compressed = true;
    zip64.uncompressed_size = record_uncompressed_size(record);
    zip64.compressed_size = record_compressed_size(record);
  }
  return zip64;
}

// The ZIP64 members of an entry's central header: each of its sizes and its local header's
// offset that does not fit 32 bits.
Zip64Field central_zip64(const unsigned char* record, std::uint64_t local_offset) {
  Zip64Field zip64;
  zip64.uncompressed_size = record_uncompressed_size(record);
  zip64.compressed_size = record_compressed_size(record);
  zip64.local_offset = local_offset;
  zip64.uncompressed = zip64.uncompressed_size >= k_max_u32;
  zip64.compressed = zip64.compressed_size >= k_max_u32;
  zip64.offset = local_offset >= k_max_u32;
  return zip64;
}

// Writes the central header of one output entry: its copy's record, the time and metadata of
// its file (`file_record`), and where its local header begins.
void write_central_header(const RunOutput& output, const unsigned char* record,
                          const unsigned char* file_record, std::uint64_t local_offset) {
  const FileMetadata file = record_file_metadata(file_record);
  const std::uint16_t name_length = record_name_length(record);
  const Zip64Field zip64 = central_zip64(record, local_offset);
  const std::uint16_t fields = fields_that_fit(file.central_length, zip64.length());
  std::uint16_t needed = zip::get_u16(record + record_field::version_needed);
  if (zip64.any() && needed < zip::k_version_zip64) needed = zip::k_version_zip64;
  // The file's host system, and its version raised to what the copy needs.
  const unsigned version = file.version_made_by & 0xFF;
  const unsigned raised = std::max<unsigned>(version, std::min<unsigned>(needed, 0xFF));
  const std::uint16_t made_by =
      static_cast<std::uint16_t>((file.version_made_by & 0xFF00) | raised);

  const std::size_t extra_length = zip64.length() + fields;
  HeaderBytes header(output,
                     zip::central_header::size + name_length + extra_length + file.comment_length);
  header.u32(zip::k_central_header_signature);
  header.u16(made_by);
  header.shared_fields(record, zip64, file_record);
  header.u16(static_cast<std::uint16_t>(extra_length));
  header.u16(file.comment_length);
  header.u16(0);  // disk number start
  header.u16(file.internal_attributes);
  header.u32(file.external_attributes);
  header.u32(zip64.offset ? k_max_u32 : static_cast<std::uint32_t>(local_offset));
  header.copy(record + record_field::name, name_length);
  header.zip64_field(zip64);
  header.copy(file.central_fields, fields);
  header.copy(file.comment, file.comment_length);
  header.put();
}

}  // namespace

void write_prefix(const RunOutput& output, const ScannedInput& a) {
  const std::int64_t length = a.prefix;
  if (length == 0) return;
  InputStream* stream = a.input.stream;
  seek_input(stream, 0);
  append_data(output.stream, stream, a.input.path, static_cast<std::uint64_t>(length));
}

namespace {

// The record of the copy row `row` goes out with, the input that holds it and the entry there,
// and the record of the file it stands for.
struct EntryParts {
  const ScannedInput* source;
  std::int64_t entry;  // of the copy, in `source`
  const unsigned char* copy;
  const unsigned char* file;
};

EntryParts entry_parts(const ScannedInputs& inputs, const HeaderStore& store,
                       const OutputPlan& plan, std::int64_t row) {
  const CopyRef copy = row_copy(plan, row, row_decision(plan, row).copy);
  const ScannedInput& source = copy.input == k_input_b ? inputs.b : inputs.a;
  const unsigned char* copy_record = record_at(store, source.entries->record_offsets[copy.entry]);
  const std::uint32_t a_entry = plan.a_entries[row];
  const unsigned char* file_record =
      a_entry != k_no_entry ? record_at(store, inputs.a.entries->record_offsets[a_entry])
                            : copy_record;
  return {&source, copy.entry, copy_record, file_record};
}

// The extra field of an entry's local header: an entry of 4 GiB or more gives both sizes in a
// ZIP64 field, its size fields holding the sentinel; the file's own metadata fields follow it.
struct LocalExtra {
  Zip64Field zip64;
  FileMetadata file;
  std::uint16_t fields;  // of the file's local metadata fields, those that fit
  std::size_t length() const { return zip64.length() + fields; }
};

LocalExtra local_extra(const unsigned char* copy, const unsigned char* file) {
  LocalExtra extra;
  extra.zip64 = local_zip64(copy);
  extra.file = record_file_metadata(file);
  extra.fields = fields_that_fit(extra.file.local_length, extra.zip64.length());
  return extra;
}

}  // namespace

OutputEntry output_entry(const ScannedInputs& inputs, const HeaderStore& store,
                         const OutputPlan& plan, std::int64_t row) {
  const EntryParts parts = entry_parts(inputs, store, plan, row);
  OutputEntry entry;
  entry.source = parts.source;
  entry.data_offset = parts.source->entries->data_offsets[parts.entry];
  entry.data_length = record_compressed_size(parts.copy);
  entry.copy = parts.copy;
  entry.file = parts.file;
  const LocalExtra extra = local_extra(parts.copy, parts.file);
  entry.header_length = zip::local_header::size + record_name_length(parts.copy) + extra.length();
  if (record_keeps_descriptor(zip::get_u16(parts.copy + record_field::flags))) {
    entry.descriptor_length = extra.zip64.any() ? k_descriptor_64_size : k_descriptor_size;
  }
  return entry;
}

bool build_local_header(const OutputEntry& entry, unsigned char* at) {
  const unsigned char* record = entry.copy;
  const std::uint16_t name_length = record_name_length(record);
  const LocalExtra extra = local_extra(record, entry.file);
  HeaderBytes header(at, entry.header_length);
  header.u32(zip::k_local_header_signature);
  header.shared_fields(record, extra.zip64, entry.file);
  header.u16(static_cast<std::uint16_t>(extra.length()));
  header.copy(record + record_field::name, name_length);
  header.zip64_field(extra.zip64);
  header.copy(extra.file.local_fields, extra.fields);
  return header.whole();
}

bool build_data_descriptor(const OutputEntry& entry, unsigned char* at) {
  const unsigned char* record = entry.copy;
  HeaderBytes descriptor(at, entry.descriptor_length);
  descriptor.u32(zip::k_data_descriptor_signature);
  descriptor.u32(zip::get_u32(record + record_field::crc32));
  if (local_zip64(record).any()) {
    descriptor.u64(record_compressed_size(record));
    descriptor.u64(record_uncompressed_size(record));
  } else {
    descriptor.u32(zip::get_u32(record + record_field::compressed_size));
    descriptor.u32(zip::get_u32(record + record_field::uncompressed_size));
  }
  return descriptor.whole();
}

void append_data(OutputStream* output, InputStream* source, const char* source_path,
                 std::uint64_t length) {
  // A small entry mostly lies in the input's buffer whole, with room for it in the output's.
  if (length <= source->buffer_length - source->cursor &&
      length <= k_output_buffer_size - output->fill && output->error == 0) {
    const std::size_t n = static_cast<std::size_t>(length);
    std::memcpy(output->buffer + output->fill, source->buffer + source->cursor, n);
    source->cursor += n;
    commit_output(output, n);
    return;
  }
  std::uint64_t missing = 0;
  switch (copy_stream_data(source, output, length, &missing)) {
    case CopyResult::Copied:
      return;
    case CopyResult::WriteFailed:
      std::perror("append_data write error");
      break;
    case CopyResult::ReadFailed:
      std::perror("append_data read error");
      break;
    case CopyResult::ShortInput:
      // The scan saw this data within the input, so the input has shrunk or changed since:
      // the entry would be short while its headers claim the full size.
      std::fprintf(stderr, "Short read in append_data from %s (%lu bytes missing)\n", source_path,
                   static_cast<unsigned long>(missing));
      break;
  }
  cleanup_and_exit(true);
}

CentralDirectory write_central_directory(const RunOutput& output, const ScannedInputs& inputs,
                                         const HeaderStore& store, const OutputPlan& plan) {
  CentralDirectory directory;
  directory.offset = output.stream->position;
  for (std::int64_t row = 0; row < plan.row_count; ++row) {
    if (row_decision(plan, row).copy == EntryDecision::Copy::None) continue;
    const EntryParts parts = entry_parts(inputs, store, plan, row);
    write_central_header(output, parts.copy, parts.file,
                         static_cast<std::uint64_t>(plan.local_offsets[row]));
  }
  return directory;
}

std::int64_t write_end_record(const RunOutput& output, const OutputPlan& plan,
                              const CentralDirectory& directory, const ScannedInput& a,
                              const HeaderStore& store) {
  const std::uint64_t count = static_cast<std::uint64_t>(plan.entry_count);
  const std::uint64_t directory_offset = static_cast<std::uint64_t>(directory.offset);
  const std::uint64_t directory_size =
      static_cast<std::uint64_t>(output.stream->position) - directory_offset;
  const bool count_overflows = count > k_max_u16;
  const bool size_overflows = directory_size >= k_max_u32;
  const bool offset_overflows = directory_offset >= k_max_u32;

  const bool zip64 = count_overflows || size_overflows || offset_overflows;
  HeaderBytes end(output, (zip64 ? zip::zip64_end_record::size + zip::zip64_locator::size : 0) +
                              zip::end_record::size + a.comment_length);
  if (zip64) {
    const std::uint64_t zip64_end_offset = static_cast<std::uint64_t>(output.stream->position);
    end.u32(zip::k_zip64_end_record_signature);
    end.u64(k_zip64_end_record_rest);
    end.u16(zip::k_version_zip64);  // version made by
    end.u16(zip::k_version_zip64);  // version needed to extract
    end.u32(0);                     // number of this disk
    end.u32(0);                     // disk where the central directory starts
    end.u64(count);                 // entries on this disk
    end.u64(count);                 // entries in all
    end.u64(directory_size);
    end.u64(directory_offset);

    end.u32(zip::k_zip64_locator_signature);
    end.u32(0);  // disk holding the ZIP64 end record
    end.u64(zip64_end_offset);
    end.u32(1);  // total number of disks
  }

  const std::uint16_t classic_count =
      count_overflows ? k_max_u16 : static_cast<std::uint16_t>(count);
  end.u32(zip::k_end_record_signature);
  end.u16(0);  // number of this disk
  end.u16(0);  // disk where the central directory starts
  end.u16(classic_count);
  end.u16(classic_count);
  end.u32(size_overflows ? k_max_u32 : static_cast<std::uint32_t>(directory_size));
  end.u32(offset_overflows ? k_max_u32 : static_cast<std::uint32_t>(directory_offset));
  end.u16(a.comment_length);  // A's archive comment
  end.copy(record_at(store, a.comment), a.comment_length);
  end.put();
  return output.stream->position;
}

void close_output(const RunOutput& output, bool sync) {
  OutputStream* stream = output.stream;
  if (!flush_output(stream)) fail_write(output);
  if (sync && fsync(stream->fd) != 0) fail_write(output);
  const int fd = stream->fd;
  stream->fd = -1;
  if (close(fd) != 0) fail_write(output);
}
