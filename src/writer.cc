// Writes the output archive: one fresh local header and the copied compressed data per entry,
// in the order the merge hands them over, then the central directory and the end record.
// Header fields come from the chosen record; nothing is decompressed or recomputed. Every
// write is checked, so that an output that reaches its end is known to be whole.

#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kiv.h"

namespace {

using zip::k_max_u16;
using zip::k_max_u32;
constexpr std::uint16_t k_version_made_by = zip::k_version_default;  // 2.0, MS-DOS host
constexpr std::uint32_t k_external_attributes = 0x20;                // MS-DOS archive bit
constexpr std::uint16_t k_zip64_sizes_extra_length = 20;             // id, size, two 8-byte sizes
// Bytes of the ZIP64 end record after its size field.
constexpr std::uint64_t k_zip64_end_record_rest = zip::zip64_end_record::size - 12;
constexpr std::int64_t k_plan_spare = 32;
// The bytes of a record that local and central headers both carry: version needed through
// name length.
constexpr std::size_t k_shared_header_bytes = zip::k_shared_fields_size;

[[noreturn]] void fail_write() {
  std::fprintf(stderr, "Cannot write %s: %s\n", g_run.paths[k_output], std::strerror(errno));
  cleanup_and_exit(true);
}

// One header, built field by field where it goes: in the output's buffer, in room reserved
// for its whole length, which the fields must fill exactly.
class HeaderBytes {
 public:
  explicit HeaderBytes(std::size_t length) : length_(length) {
    start_ = output_space(&g_run.output, length);
    if (start_ == nullptr) fail_write();
    at_ = start_;
  }
  void u16(std::uint16_t value) {
    zip::put_u16(at_, value);
    at_ += 2;
  }
  void u32(std::uint32_t value) {
    zip::put_u32(at_, value);
    at_ += 4;
  }
  void u64(std::uint64_t value) {
    zip::put_u64(at_, value);
    at_ += 8;
  }
  void copy(const unsigned char* from, std::size_t length) {
    if (length > 0) std::memcpy(at_, from, length);
    at_ += length;
  }
  // The fields that local and central headers share, as a record holds them.
  void shared_fields(const unsigned char* record) {
    __builtin_memcpy(at_, record, k_shared_header_bytes);
    at_ += k_shared_header_bytes;
  }
  // Queues the header for the output.
  void put() const {
    assert(at_ == start_ + length_);
    commit_output(&g_run.output, length_);
  }

 private:
  std::size_t length_;
  unsigned char* start_ = nullptr;
  unsigned char* at_ = nullptr;
};

bool needs_zip64_sizes(const unsigned char* record) {
  return zip::get_u32(record + record_field::compressed_size) == k_max_u32 ||
         zip::get_u32(record + record_field::uncompressed_size) == k_max_u32;
}

// The version needed to extract of a header that uses ZIP64: the record's, raised to 4.5.
std::uint16_t zip64_version(const unsigned char* record) {
  const std::uint16_t needed = zip::get_u16(record + record_field::version_needed);
  return needed < zip::k_version_zip64 ? zip::k_version_zip64 : needed;
}

// What a file's record says of it beyond the fields of a local header: the values of its
// central header and the extra fields that carry its metadata. A record without a metadata
// block (a copy from B, never a file of the output) has today's values.
struct FileMetadata {
  std::uint16_t version_made_by = k_version_made_by;
  std::uint16_t internal_attributes = 0;
  std::uint32_t external_attributes = k_external_attributes;
  const unsigned char* local_fields = nullptr;
  std::uint16_t local_length = 0;
  const unsigned char* central_fields = nullptr;
  std::uint16_t central_length = 0;
  const unsigned char* comment = nullptr;
  std::uint16_t comment_length = 0;
};

inline FileMetadata metadata_of(const unsigned char* record) {
  FileMetadata m;
  const unsigned char* block = record_metadata(record);
  if (block == nullptr) return m;
  m.version_made_by = zip::get_u16(block + record_metadata_field::version_made_by);
  m.internal_attributes = zip::get_u16(block + record_metadata_field::internal_attributes);
  m.external_attributes = zip::get_u32(block + record_metadata_field::external_attributes);
  m.local_length = zip::get_u16(block + record_metadata_field::local_length);
  m.central_length = zip::get_u16(block + record_metadata_field::central_length);
  m.comment_length = zip::get_u16(block + record_metadata_field::comment_length);
  m.local_fields = block + record_metadata_field::size;
  m.central_fields = m.local_fields + m.local_length;
  m.comment = m.central_fields + m.central_length;
  return m;
}

// The metadata fields that fit beside `zip64_length` bytes of ZIP64 field in one extra field
// area: all of them, or, in the rare case that they would make it overflow, none.
std::uint16_t fields_that_fit(std::uint16_t fields, std::size_t zip64_length) {
  return zip64_length + fields <= k_max_u16 ? fields : 0;
}

}  // namespace

void allocate_output_plan(const RunOptions& options) {
  std::int64_t room = g_run.indexes[k_input_a].entry_count + k_plan_spare;
  if (options.mode == MergeMode::Or) room += g_run.indexes[k_input_b].entry_count;
  const std::size_t n = static_cast<std::size_t>(room);
  OutputPlan& plan = g_run.plan;
  plan.local_offsets = static_cast<std::int64_t*>(std::calloc(n, sizeof(std::int64_t)));
  plan.record_offsets = static_cast<std::int64_t*>(std::calloc(n, sizeof(std::int64_t)));
  plan.file_offsets = static_cast<std::int64_t*>(std::calloc(n, sizeof(std::int64_t)));
  if (plan.local_offsets == nullptr || plan.record_offsets == nullptr ||
      plan.file_offsets == nullptr) {
    std::fputs("Out of memory (output arrays)\n", stderr);
    cleanup_and_exit(true);
  }
  g_run.plan.capacity = room;
}

void write_prefix(std::int64_t length) {
  if (length == 0) return;
  InputStream* a = &g_run.inputs[k_input_a];
  seek_input(a, 0);
  append_data(&g_run.output, a, g_run.paths[k_input_a], static_cast<std::uint64_t>(length));
}

void write_local_entry(std::int64_t record_offset, int source, std::int64_t data_offset,
                       std::int64_t file_offset) {
  OutputPlan& plan = g_run.plan;
  // The passes write each entry of A at most once and each of B at most once more, so the
  // plan cannot fill up unless the passes break that rule.
  if (plan.entry_count >= plan.capacity) {
    std::fputs("Internal error: more output entries than the output plan has room for\n", stderr);
    cleanup_and_exit(true);
  }
  const std::int64_t local_offset = g_run.output.position;
  const unsigned char* record = record_at(g_run.store, record_offset);
  const std::uint16_t name_length = record_name_length(record);
  const std::uint64_t compressed_size = record_compressed_size(record);
  // An entry of 4 GiB or more gives both sizes in a ZIP64 field, its size fields holding the
  // sentinel. The file's own metadata fields follow it.
  const bool zip64 = needs_zip64_sizes(record);
  const std::size_t zip64_length = zip64 ? k_zip64_sizes_extra_length : 0;
  const FileMetadata file = metadata_of(record_at(g_run.store, file_offset));
  const std::uint16_t fields = fields_that_fit(file.local_length, zip64_length);

  const std::size_t extra_length = zip64_length + fields;
  HeaderBytes header(zip::local_header::size + name_length + extra_length);
  header.u32(zip::k_local_header_signature);
  if (zip64) {
    header.u16(zip64_version(record));
    header.copy(record + record_field::flags, record_field::compressed_size - record_field::flags);
    header.u32(k_max_u32);  // compressed size
    header.u32(k_max_u32);  // uncompressed size
    header.u16(name_length);
  } else {
    header.shared_fields(record);
  }
  header.u16(static_cast<std::uint16_t>(extra_length));
  header.copy(record + record_field::name, name_length);
  if (zip64) {
    header.u16(zip::k_zip64_extra_id);
    header.u16(16);  // size of the two sizes that follow
    header.u64(record_uncompressed_size(record));
    header.u64(compressed_size);
  }
  header.copy(file.local_fields, fields);
  header.put();

  InputStream* stream = &g_run.inputs[source];
  seek_input(stream, data_offset);
  append_data(&g_run.output, stream, g_run.paths[source], compressed_size);

  plan.local_offsets[plan.entry_count] = local_offset;
  plan.record_offsets[plan.entry_count] = record_offset;
  plan.file_offsets[plan.entry_count] = file_offset;
  ++plan.entry_count;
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

CentralDirectory write_central_directory() {
  const OutputPlan& plan = g_run.plan;
  CentralDirectory directory;
  directory.offset = g_run.output.position;
  for (std::int64_t i = 0; i < plan.entry_count; ++i) {
    const unsigned char* record = record_at(g_run.store, plan.record_offsets[i]);
    const std::uint16_t name_length = record_name_length(record);
    const std::uint64_t local_offset = static_cast<std::uint64_t>(plan.local_offsets[i]);
    // Each member that does not fit its field holds the sentinel there, and its value stands
    // in a ZIP64 field that lists such members only, in this order.
    const std::uint64_t uncompressed_size = record_uncompressed_size(record);
    const std::uint64_t compressed_size = record_compressed_size(record);
    const bool uncompressed_64 = uncompressed_size >= k_max_u32;
    const bool compressed_64 = compressed_size >= k_max_u32;
    const bool offset_64 = local_offset >= k_max_u32;
    const std::uint16_t zip64_length = static_cast<std::uint16_t>(
        8 * ((uncompressed_64 ? 1 : 0) + (compressed_64 ? 1 : 0) + (offset_64 ? 1 : 0)));
    const bool zip64 = zip64_length > 0;
    const std::size_t zip64_field_length =
        zip64 ? zip::k_extra_field_header_size + zip64_length : 0;
    const FileMetadata file = metadata_of(record_at(g_run.store, plan.file_offsets[i]));
    const std::uint16_t fields = fields_that_fit(file.central_length, zip64_field_length);
    const std::uint16_t needed =
        zip64 ? zip64_version(record) : zip::get_u16(record + record_field::version_needed);
    // The file's host system, and its version raised to what the copy needs.
    const unsigned version = file.version_made_by & 0xFF;
    const unsigned raised = std::max<unsigned>(version, std::min<unsigned>(needed, 0xFF));
    const std::uint16_t made_by =
        static_cast<std::uint16_t>((file.version_made_by & 0xFF00) | raised);

    const std::size_t extra_length = zip64_field_length + fields;
    HeaderBytes header(zip::central_header::size + name_length + extra_length +
                       file.comment_length);
    header.u32(zip::k_central_header_signature);
    header.u16(made_by);
    if (zip64) {
      header.u16(needed);
      header.copy(record + record_field::flags,
                  record_field::compressed_size - record_field::flags);
      header.u32(compressed_64 ? k_max_u32 : static_cast<std::uint32_t>(compressed_size));
      header.u32(uncompressed_64 ? k_max_u32 : static_cast<std::uint32_t>(uncompressed_size));
      header.u16(name_length);
    } else {
      header.shared_fields(record);
    }
    header.u16(static_cast<std::uint16_t>(extra_length));
    header.u16(file.comment_length);
    header.u16(0);  // disk number start
    header.u16(file.internal_attributes);
    header.u32(file.external_attributes);
    header.u32(offset_64 ? k_max_u32 : static_cast<std::uint32_t>(local_offset));
    header.copy(record + record_field::name, name_length);
    if (zip64) {
      header.u16(zip::k_zip64_extra_id);
      header.u16(zip64_length);
      if (uncompressed_64) header.u64(uncompressed_size);
      if (compressed_64) header.u64(compressed_size);
      if (offset_64) header.u64(local_offset);
    }
    header.copy(file.central_fields, fields);
    header.copy(file.comment, file.comment_length);
    header.put();
  }
  return directory;
}

void write_end_record(const CentralDirectory& directory) {
  const std::uint64_t count = static_cast<std::uint64_t>(g_run.plan.entry_count);
  const std::uint64_t directory_offset = static_cast<std::uint64_t>(directory.offset);
  const std::uint64_t directory_size =
      static_cast<std::uint64_t>(g_run.output.position) - directory_offset;
  const bool count_overflows = count > k_max_u16;
  const bool size_overflows = directory_size >= k_max_u32;
  const bool offset_overflows = directory_offset >= k_max_u32;

  const bool zip64 = count_overflows || size_overflows || offset_overflows;
  HeaderBytes end((zip64 ? zip::zip64_end_record::size + zip::zip64_locator::size : 0) +
                  zip::end_record::size + g_run.comment_a.length);
  if (zip64) {
    const std::uint64_t zip64_end_offset = static_cast<std::uint64_t>(g_run.output.position);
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
  end.u16(g_run.comment_a.length);  // A's archive comment
  end.copy(g_run.comment_a.bytes, g_run.comment_a.length);
  end.put();
  g_run.output_size = g_run.output.position;
}

void close_output(bool sync) {
  OutputStream* output = &g_run.output;
  if (!flush_output(output)) fail_write();
  if (sync && fsync(output->fd) != 0) fail_write();
  const int fd = output->fd;
  output->fd = -1;
  if (close(fd) != 0) fail_write();
}
