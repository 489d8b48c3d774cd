// Writes the output archive: one fresh local header and the copied compressed data per entry,
// in the order the merge hands them over, then the central directory and the end record.
// Header fields come from the chosen record; nothing is decompressed or recomputed. Every
// write is checked, so that an output that reaches its end is known to be whole.

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kiv.h"

namespace {

constexpr std::uint32_t k_local_header_signature = 0x04034b50;
constexpr std::uint32_t k_central_header_signature = 0x02014b50;
constexpr std::uint32_t k_end_record_signature = 0x06054b50;
constexpr std::uint32_t k_zip64_end_record_signature = 0x06064b50;
constexpr std::uint32_t k_zip64_locator_signature = 0x07064b50;
constexpr std::uint16_t k_version_made_by = 20;  // format 2.0, MS-DOS host
constexpr std::uint16_t k_zip64_version = 45;    // format 4.5: ZIP64 records
constexpr std::uint32_t k_external_attributes = 0x20;  // MS-DOS archive bit
constexpr std::uint16_t k_zip64_extra_id = 0x0001;
constexpr std::uint16_t k_zip64_offset_extra_length = 12;  // id, size, one 8-byte offset
constexpr std::uint64_t k_zip64_end_record_rest = 44;      // bytes after its size field
constexpr std::uint32_t k_max_u32 = 0xFFFFFFFF;
constexpr std::uint16_t k_max_u16 = 0xFFFF;
constexpr std::int64_t k_plan_spare = 32;
// The bytes of a record that local and central headers both carry: version needed through
// name length.
constexpr std::size_t k_shared_header_bytes = 24;

std::int64_t g_central_directory_offset = 0;

[[noreturn]] void fail_write() {
  std::fprintf(stderr, "Cannot write %s: %s\n", g_run.paths[k_output], std::strerror(errno));
  cleanup_and_exit(true);
}

void put_bytes(const void* bytes, std::size_t length) {
  if (length == 0) return;
  if (std::fwrite(bytes, 1, length, g_run.streams[k_output]) != length) fail_write();
  g_run.output_position += static_cast<std::int64_t>(length);
}

void put_u16(std::uint16_t value) {
  const unsigned char bytes[2] = {static_cast<unsigned char>(value),
                                  static_cast<unsigned char>(value >> 8)};
  put_bytes(bytes, sizeof bytes);
}

void put_u32(std::uint32_t value) {
  const unsigned char bytes[4] = {
      static_cast<unsigned char>(value), static_cast<unsigned char>(value >> 8),
      static_cast<unsigned char>(value >> 16), static_cast<unsigned char>(value >> 24)};
  put_bytes(bytes, sizeof bytes);
}

void put_u64(std::uint64_t value) {
  put_u32(static_cast<std::uint32_t>(value));
  put_u32(static_cast<std::uint32_t>(value >> 32));
}

const char* source_path(std::FILE* source) {
  return source == g_run.streams[k_input_b] ? g_run.paths[k_input_b] : g_run.paths[k_input_a];
}

}  // namespace

void allocate_output_plan(const RunOptions& options) {
  std::int64_t room = g_run.indexes[k_input_a].entry_count + k_plan_spare;
  if (options.mode == MergeMode::Or) room += g_run.indexes[k_input_b].entry_count;
  const std::size_t n = static_cast<std::size_t>(room);
  g_run.plan.local_offsets = static_cast<std::int64_t*>(std::calloc(n, sizeof(std::int64_t)));
  g_run.plan.record_offsets = static_cast<std::int64_t*>(std::calloc(n, sizeof(std::int64_t)));
  if (g_run.plan.local_offsets == nullptr || g_run.plan.record_offsets == nullptr) {
    std::fputs("Out of memory (output arrays)\n", stderr);
    cleanup_and_exit(true);
  }
  g_run.plan.capacity = room;
}

void write_local_entry(std::int64_t record_offset, int source, std::int64_t data_offset) {
  OutputPlan& plan = g_run.plan;
  // The passes write each entry of A at most once and each of B at most once more.
  if (plan.entry_count >= plan.capacity) std::abort();
  const std::int64_t local_offset = g_run.output_position;
  const unsigned char* record = record_at(g_run.store, record_offset);
  const std::uint16_t name_length = get_u16(record + record_field::name_length);

  put_u32(k_local_header_signature);
  put_bytes(record, k_shared_header_bytes);
  put_u16(0);  // extra field length: the input's extra field is not carried
  put_bytes(record + record_field::name, name_length);

  std::FILE* stream = g_run.streams[source];
  if (fseeko(stream, data_offset, SEEK_SET) != 0) {
    std::fprintf(stderr, "Cannot read %s: %s\n", g_run.paths[source], std::strerror(errno));
    cleanup_and_exit(true);
  }
  append_data(g_run.streams[k_output], stream,
              get_u32(record + record_field::compressed_size));

  plan.local_offsets[plan.entry_count] = local_offset;
  plan.record_offsets[plan.entry_count] = record_offset;
  ++plan.entry_count;
}

void append_data(std::FILE* output, std::FILE* source, std::uint32_t length) {
  std::uint32_t remaining = length;
  while (remaining > 0) {
    const std::size_t want = remaining < k_copy_buffer_size ? remaining : k_copy_buffer_size;
    const std::size_t got = std::fread(g_run.copy_buffer, 1, want, source);
    if (got == 0) break;
    if (std::fwrite(g_run.copy_buffer, 1, got, output) != got) {
      std::perror("append_data write error");
      cleanup_and_exit(true);
    }
    g_run.output_position += static_cast<std::int64_t>(got);
    remaining -= static_cast<std::uint32_t>(got);
  }
  if (remaining == 0) return;
  if (std::ferror(source)) {
    std::perror("append_data read error");
    cleanup_and_exit(true);
  }
  // The scan saw this data within the input, so the input has shrunk or changed since: the
  // entry would be short while its headers claim the full size.
  std::fprintf(stderr, "Short read in append_data from %s (%lu bytes missing)\n",
               source_path(source), static_cast<unsigned long>(remaining));
  cleanup_and_exit(true);
}

void write_central_directory() {
  const OutputPlan& plan = g_run.plan;
  g_central_directory_offset = g_run.output_position;
  for (std::int64_t i = 0; i < plan.entry_count; ++i) {
    const unsigned char* record = record_at(g_run.store, plan.record_offsets[i]);
    const std::uint16_t name_length = get_u16(record + record_field::name_length);
    const std::int64_t local_offset = plan.local_offsets[i];
    // A local header at or past 4 GiB is reached through a ZIP64 extra field.
    const bool zip64 = local_offset >= static_cast<std::int64_t>(k_max_u32);

    put_u32(k_central_header_signature);
    put_u16(k_version_made_by);
    if (zip64) {
      std::uint16_t needed = get_u16(record + record_field::version_needed);
      put_u16(needed < k_zip64_version ? k_zip64_version : needed);
      put_bytes(record + 2, k_shared_header_bytes - 2);
    } else {
      put_bytes(record, k_shared_header_bytes);
    }
    put_u16(zip64 ? k_zip64_offset_extra_length : 0);  // extra field length
    put_u16(0);                                        // file comment length
    put_u16(0);                                        // disk number start
    put_u16(0);                                        // internal file attributes
    put_u32(k_external_attributes);
    put_u32(zip64 ? k_max_u32 : static_cast<std::uint32_t>(local_offset));
    put_bytes(record + record_field::name, name_length);
    if (zip64) {
      put_u16(k_zip64_extra_id);
      put_u16(8);
      put_u64(static_cast<std::uint64_t>(local_offset));
    }
  }
}

void write_end_record() {
  const std::uint64_t count = static_cast<std::uint64_t>(g_run.plan.entry_count);
  const std::uint64_t directory_offset = static_cast<std::uint64_t>(g_central_directory_offset);
  const std::uint64_t directory_size =
      static_cast<std::uint64_t>(g_run.output_position) - directory_offset;
  const bool count_overflows = count > k_max_u16;
  const bool size_overflows = directory_size >= k_max_u32;
  const bool offset_overflows = directory_offset >= k_max_u32;

  if (count_overflows || size_overflows || offset_overflows) {
    const std::uint64_t zip64_end_offset = static_cast<std::uint64_t>(g_run.output_position);
    put_u32(k_zip64_end_record_signature);
    put_u64(k_zip64_end_record_rest);
    put_u16(k_zip64_version);  // version made by
    put_u16(k_zip64_version);  // version needed to extract
    put_u32(0);                // number of this disk
    put_u32(0);                // disk where the central directory starts
    put_u64(count);            // entries on this disk
    put_u64(count);            // entries in all
    put_u64(directory_size);
    put_u64(directory_offset);

    put_u32(k_zip64_locator_signature);
    put_u32(0);  // disk holding the ZIP64 end record
    put_u64(zip64_end_offset);
    put_u32(1);  // total number of disks
  }

  const std::uint16_t classic_count =
      count_overflows ? k_max_u16 : static_cast<std::uint16_t>(count);
  put_u32(k_end_record_signature);
  put_u16(0);  // number of this disk
  put_u16(0);  // disk where the central directory starts
  put_u16(classic_count);
  put_u16(classic_count);
  put_u32(size_overflows ? k_max_u32 : static_cast<std::uint32_t>(directory_size));
  put_u32(offset_overflows ? k_max_u32 : static_cast<std::uint32_t>(directory_offset));
  put_u16(0);  // archive comment length
  g_run.output_size = g_run.output_position;
}

void close_output(bool sync) {
  std::FILE* output = g_run.streams[k_output];
  if (std::fflush(output) != 0 || std::ferror(output)) fail_write();
  if (sync && fsync(fileno(output)) != 0) fail_write();
  g_run.streams[k_output] = nullptr;
  if (std::fclose(output) != 0) fail_write();
}
