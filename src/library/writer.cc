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

#include "plan.h"
#include "stage_values.h"

namespace {

using zip::k_max_u16;
using zip::k_max_u32;
// Bytes of the ZIP64 end record after its size field.
constexpr std::uint64_t k_zip64_end_record_rest = zip::zip64_end_record::size - 12;
// A data descriptor with its signature: 4-byte sizes, or 8-byte ones after a ZIP64 field.
constexpr std::size_t k_descriptor_size = 16;
constexpr std::size_t k_descriptor_64_size = 24;

Failure write_failure(const RunOutput& output, int error) {
  return Failure::of(FailureKind::WriteFailed, "Cannot write %s: %s\n", output.path,
                     std::strerror(error));
}

Failure overrun_failure() {
  return Failure::fixed(FailureKind::Internal,
                        "Internal error: a header ran past the room reserved for it\n");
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

// One header, built field by field where it goes, in room reserved for its whole length (in the
// output's buffer, or in a window of the assembly's, from any thread), which the fields must
// fill exactly. Each field checks its room first and writes nothing past it: whole() then says
// whether the fields filled the room exactly, which the lengths' common origin promises.
class HeaderBytes {
 public:
  HeaderBytes(unsigned char* start, std::size_t length) : at_(start), left_(length) {}
  bool whole() const { return !overrun_ && left_ == 0; }
  void u16(std::uint16_t value) { zip::put_u16(take(2), value); }
  void u32(std::uint32_t value) { zip::put_u32(take(4), value); }
  void u64(std::uint64_t value) { zip::put_u64(take(8), value); }
  void copy(const unsigned char* from, std::size_t length) {
    if (length == 0) return;
    if (!has_room(length)) {
      overrun_ = true;
      return;
    }
    std::memcpy(at_, from, length);
    at_ += length;
    left_ -= length;
  }
  void zeros(std::size_t length) {
    if (length == 0) return;
    if (!has_room(length)) {
      overrun_ = true;
      return;
    }
    std::memset(at_, 0, length);
    at_ += length;
    left_ -= length;
  }
  // The fields that local and central headers share, version needed through name length, as
  // the copy's record holds them, but the time and date of the file's record; with ZIP64
  // members, version needed raised to 4.5 and each size that the field gives holding the
  // sentinel.
  void shared_fields(const unsigned char* record, const Zip64Field& zip64,
                     const unsigned char* file) {
    // A copy from B can match A's file with a time that differs within the window: the file
    // keeps its own, and only its compressed bytes change.
    unsigned char* const start = at_;
    if (!zip64.any()) {
      copy(record, zip::k_shared_fields_size);
    } else {
      const std::uint16_t needed = zip::get_u16(record + record_field::version_needed);
      u16(needed < zip::k_version_zip64 ? zip::k_version_zip64 : needed);
      copy(record + record_field::flags, record_field::compressed_size - record_field::flags);
      u32(zip64.compressed ? k_max_u32 : zip::get_u32(record + record_field::compressed_size));
      u32(zip64.uncompressed ? k_max_u32 : zip::get_u32(record + record_field::uncompressed_size));
      u16(record_name_length(record));
    }
    if (file != record && !overrun_) {
      std::memcpy(start + record_field::time_date, file + record_field::time_date, 4);
    }
  }
  void zip64_field(const Zip64Field& zip64) {
    if (!zip64.any()) return;
    u16(zip::k_zip64_extra_id);
    u16(zip64.data_length());
    if (zip64.uncompressed) u64(zip64.uncompressed_size);
    if (zip64.compressed) u64(zip64.compressed_size);
    if (zip64.offset) u64(zip64.local_offset);
  }
  // Android's alignment field of `length` bytes in all (none for 0): the alignment, then zeros.
  void alignment_field(std::uint16_t alignment, std::uint16_t length) {
    if (length == 0) return;
    u16(zip::k_alignment_extra_id);
    u16(static_cast<std::uint16_t>(length - zip::k_extra_field_header_size));
    u16(alignment);
    zeros(length - zip::k_alignment_field_least);
  }

 private:
  bool has_room(std::size_t length) const { return length <= left_; }
  // Where a fixed-width field goes: its place, or, past the room, a scrap that nothing reads.
  unsigned char* take(std::size_t length) {
    if (!has_room(length)) {
      overrun_ = true;
      return scrap_;
    }
    unsigned char* at = at_;
    at_ += length;
    left_ -= length;
    return at;
  }
  unsigned char* at_;
  std::size_t left_;  // bytes of room after at_
  bool overrun_ = false;
  unsigned char scrap_[8] = {};
};

// Room for a header of `length` bytes in the output's buffer, queued with commit_output once
// built; nullptr, with errno set, when writing out the buffer to make room fails.
unsigned char* header_room(const RunOutput& output, std::size_t length) {
  return output_space(output.stream, length);
}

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
Failure write_central_header(const RunOutput& output, const unsigned char* record,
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
  const std::size_t length =
      zip::central_header::size + name_length + extra_length + file.comment_length;
  unsigned char* room = header_room(output, length);
  if (room == nullptr) return write_failure(output, errno);
  HeaderBytes header(room, length);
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
  if (!header.whole()) return overrun_failure();
  commit_output(output.stream, length);
  return {};
}

}  // namespace

Failure write_prefix(const RunOutput& output, const ScannedInput& a) {
  const std::int64_t length = a.prefix;
  if (length == 0) return {};
  InputStream* stream = a.input.stream;
  seek_input(stream, 0);
  return append_data(output.stream, stream, a.input.path, static_cast<std::uint64_t>(length));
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
                       const OutputPlan& plan, const WrittenRows& rows, std::int64_t row) {
  const CopyRef copy = row_copy(plan, row, row_decision(plan, rows, row).copy);
  const ScannedInput& source = copy.input == k_input_b ? inputs.b : inputs.a;
  const unsigned char* copy_record = record_at(store, source.entries->record_offsets[copy.entry]);
  const std::uint32_t a_entry = plan.a_entries[row];
  const unsigned char* file_record =
      a_entry != k_no_entry ? record_at(store, inputs.a.entries->record_offsets[a_entry])
                            : copy_record;
  return {&source, copy.entry, copy_record, file_record};
}

// The extra field of an entry's local header: an entry of 4 GiB or more gives both sizes in a
// ZIP64 field, its size fields holding the sentinel; the file's own metadata fields follow it,
// and last an aligned entry's alignment field of `padding` bytes.
struct LocalExtra {
  Zip64Field zip64;
  FileMetadata file;
  std::uint16_t fields;  // of the file's local metadata fields, those that fit
  std::uint16_t padding;
  std::size_t length() const { return zip64.length() + fields + padding; }
};

// The local extra field of `copy` for `file` with `padding` bytes of alignment field that
// reach a multiple of `alignment` (0: none). The metadata fields give way to the longest
// padding the alignment can need, as to the ZIP64 field, so that whether they go does not
// depend on where the entry falls.
LocalExtra local_extra(const unsigned char* copy, const unsigned char* file,
                       std::uint16_t alignment, std::uint16_t padding) {
  LocalExtra extra;
  extra.zip64 = local_zip64(copy);
  extra.file = record_file_metadata(file);
  const std::size_t most_padding =
      alignment == 0 ? 0 : std::size_t{alignment} + zip::k_alignment_field_least - 1;
  extra.fields = fields_that_fit(extra.file.local_length, extra.zip64.length() + most_padding);
  extra.padding = padding;
  return extra;
}

// The boundary the data of row `row` starts at in the output, whose copy is `copy` and whose
// file is `file`; 0 when it is not kept to one. Android maps a package's stored native
// libraries and reads its resource table in place, and zipalign puts every stored entry of an
// archive at a multiple of 4: an output of an aligned A keeps that.
inline std::uint16_t kept_alignment(const ScannedInputs& inputs, const OutputPlan& plan,
                                    std::int64_t row, const unsigned char* copy,
                                    const unsigned char* file) {
  constexpr std::uint16_t k_word = 4;
  constexpr std::uint16_t k_page = 4096;
  if (!inputs.a.aligned || zip::get_u16(copy + record_field::method) != zip::k_method_stored) {
    return 0;
  }
  const std::uint16_t name_length = record_name_length(copy);
  const unsigned char* name = copy + record_field::name;
  if (name_length < 3 || std::memcmp(name + name_length - 3, ".so", 3) != 0) return k_word;
  // A larger alignment that A's own entry of the file named (16 KiB pages); none for a file
  // only B has.
  const std::uint16_t named = plan.a_entries[row] != k_no_entry ? record_page_alignment(file) : 0;
  return std::max(k_page, named);
}

}  // namespace

OutputEntry output_entry(const ScannedInputs& inputs, const HeaderStore& store,
                         const OutputPlan& plan, const WrittenRows& rows, std::int64_t row,
                         std::int64_t local_offset) {
  const EntryParts parts = entry_parts(inputs, store, plan, rows, row);
  OutputEntry entry;
  entry.source = parts.source;
  entry.data_offset = parts.source->entries->data_offsets[parts.entry];
  entry.data_length = record_compressed_size(parts.copy);
  entry.copy = parts.copy;
  entry.file = parts.file;
  entry.alignment = kept_alignment(inputs, plan, row, parts.copy, parts.file);
  LocalExtra extra = local_extra(parts.copy, parts.file, entry.alignment, 0);
  const std::size_t unpadded =
      zip::local_header::size + record_name_length(parts.copy) + extra.length();
  if (entry.alignment != 0) {
    // The shortest alignment field that takes the data to the boundary.
    const std::int64_t boundary = entry.alignment;
    const std::int64_t least_end =
        local_offset + static_cast<std::int64_t>(unpadded) + zip::k_alignment_field_least;
    extra.padding = static_cast<std::uint16_t>(zip::k_alignment_field_least +
                                               (boundary - least_end % boundary) % boundary);
    entry.padding_length = extra.padding;
  }
  entry.header_length = unpadded + extra.padding;
  entry.local_fields = extra.file.local_fields;
  entry.local_fields_length = extra.fields;
  entry.zip64 = extra.zip64.any();
  if (record_keeps_descriptor(zip::get_u16(parts.copy + record_field::flags))) {
    entry.descriptor_length = extra.zip64.any() ? k_descriptor_64_size : k_descriptor_size;
  }
  return entry;
}

bool build_local_header(const OutputEntry& entry, unsigned char* at) {
  const unsigned char* record = entry.copy;
  const std::uint16_t name_length = record_name_length(record);
  const Zip64Field zip64 = entry.zip64 ? local_zip64(record) : Zip64Field{};
  HeaderBytes header(at, entry.header_length);
  header.u32(zip::k_local_header_signature);
  header.shared_fields(record, zip64, entry.file);
  header.u16(static_cast<std::uint16_t>(zip64.length() + entry.local_fields_length +
                                        entry.padding_length));
  header.copy(record + record_field::name, name_length);
  header.zip64_field(zip64);
  header.copy(entry.local_fields, entry.local_fields_length);
  header.alignment_field(entry.alignment, entry.padding_length);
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

Failure append_data(OutputStream* output, InputStream* source, const char* source_path,
                    std::uint64_t length) {
  // A small entry mostly lies in the input's buffer whole, with room for it in the output's.
  if (length <= source->buffer_length - source->cursor &&
      length <= k_output_buffer_size - output->fill && output->error == 0) {
    const std::size_t n = static_cast<std::size_t>(length);
    std::memcpy(output->buffer + output->fill, source->buffer + source->cursor, n);
    source->cursor += n;
    commit_output(output, n);
    return {};
  }
  std::uint64_t missing = 0;
  switch (copy_stream_data(source, output, length, &missing)) {
    case CopyResult::Copied:
      return {};
    case CopyResult::WriteFailed:
      return Failure::system(FailureKind::WriteFailed, "append_data write error", errno);
    case CopyResult::ReadFailed:
      return Failure::system(FailureKind::ReadFailed, "append_data read error", errno);
    case CopyResult::ShortInput:
      break;
  }
  // The scan saw this data within the input, so the input has shrunk or changed since: the
  // entry would be short while its headers claim the full size.
  return Failure::of(FailureKind::ReadFailed,
                     "Short read in append_data from %s (%lu bytes missing)\n", source_path,
                     static_cast<unsigned long>(missing));
}

Result<CentralDirectory> write_central_directory(const RunOutput& output,
                                                 const ScannedInputs& inputs,
                                                 const HeaderStore& store, const OutputPlan& plan,
                                                 const WrittenRows& rows) {
  CentralDirectory directory;
  directory.offset = output.stream->position;
  for (std::int64_t row = 0; row < plan.row_count; ++row) {
    if (row_decision(plan, rows, row).copy == EntryDecision::Copy::None) continue;
    const EntryParts parts = entry_parts(inputs, store, plan, rows, row);
    if (Failure failure = write_central_header(
            output, parts.copy, parts.file, static_cast<std::uint64_t>(rows.local_offsets[row]))) {
      return failure;
    }
  }
  return directory;
}

Result<std::int64_t> write_end_record(const RunOutput& output, const WrittenRows& rows,
                                      const CentralDirectory& directory, const ScannedInput& a,
                                      const HeaderStore& store) {
  const std::uint64_t count = static_cast<std::uint64_t>(rows.entry_count);
  const std::uint64_t directory_offset = static_cast<std::uint64_t>(directory.offset);
  const std::uint64_t directory_size =
      static_cast<std::uint64_t>(output.stream->position) - directory_offset;
  const bool count_overflows = count > k_max_u16;
  const bool size_overflows = directory_size >= k_max_u32;
  const bool offset_overflows = directory_offset >= k_max_u32;

  const bool zip64 = count_overflows || size_overflows || offset_overflows;
  const std::size_t length = (zip64 ? zip::zip64_end_record::size + zip::zip64_locator::size : 0) +
                             zip::end_record::size + a.comment_length;
  unsigned char* room = header_room(output, length);
  if (room == nullptr) return write_failure(output, errno);
  HeaderBytes end(room, length);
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
  if (!end.whole()) return overrun_failure();
  commit_output(output.stream, length);
  return output.stream->position;
}

Failure close_output(const RunOutput& output, bool sync) {
  OutputStream* stream = output.stream;
  if (!flush_output(stream)) return write_failure(output, errno);
  if (sync && fsync(stream->fd) != 0) return write_failure(output, errno);
  const int fd = stream->fd;
  stream->fd = -1;
  if (close(fd) != 0) return write_failure(output, errno);
  return {};
}
