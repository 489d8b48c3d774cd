// Reads an input's local headers in file order from offset 0 into the header store and the
// input's entry index. Compressed data is skipped by seeking, never read; a central directory
// header ends the input. What the merge compares and the writer copies is decided here, so an
// entry whose extent cannot be known from its local header is refused rather than guessed at.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kiv.h"

namespace {

constexpr std::int64_t k_first_index_capacity = 4096;
constexpr std::int64_t k_first_store_capacity = 262144;

enum class ReadResult { Complete, Short };

[[noreturn]] void fail_read(int input) {
  std::fprintf(stderr, "Cannot read %s: %s\n", g_run.paths[input],
               std::strerror(g_run.inputs[input].error));
  cleanup_and_exit(true);
}

[[noreturn]] void fail_truncated() {
  std::fputs("Truncated or corrupt ZIP file\n", stderr);
  cleanup_and_exit(true);
}

// Reads exactly `length` bytes; Short means the input ended first. A read error is not the
// end of the input and ends the run.
ReadResult read_exactly(int input, void* into, std::size_t length) {
  InputStream* stream = &g_run.inputs[input];
  if (read_input(stream, into, length) == length) return ReadResult::Complete;
  if (stream->error != 0) fail_read(input);
  return ReadResult::Short;
}

void seek_to(int input, std::int64_t offset) { seek_input(&g_run.inputs[input], offset); }

[[noreturn]] void refuse_entry(int input, std::int64_t header_offset, const char* why) {
  std::fprintf(stderr, "Unsupported entry in %s at offset %ld: %s\n", g_run.paths[input],
               static_cast<long>(header_offset), why);
  cleanup_and_exit(true);
}

}  // namespace

bool grow_entry_index(EntryIndex* index, std::int64_t entry) {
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

bool grow_header_store(HeaderStore* store, std::int64_t bytes) {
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

void scan_archive(int input) {
  EntryIndex& index = g_run.indexes[input];
  HeaderStore& store = g_run.store;
  const InputStream& stream = g_run.inputs[input];
  const std::int64_t input_size = g_run.input_sizes[input];
  seek_to(input, 0);

  unsigned char signature_bytes[4];
  if (read_exactly(input, signature_bytes, 4) == ReadResult::Short) return;
  std::int64_t taken = 0;
  for (;;) {
    const std::uint32_t signature = zip::get_u32(signature_bytes);
    const std::int64_t header_offset = tell_input(stream) - 4;
    if (signature == zip::k_central_header_signature) return;
    if (signature == zip::k_end_record_signature && taken == 0) return;
    if (signature != zip::k_local_header_signature) {
      std::fprintf(stderr, "Invalid ZIP signature in %s at offset %ld\n", g_run.paths[input],
                   static_cast<long>(header_offset));
      cleanup_and_exit(true);
    }
    if (index.entry_count == k_max_entries) {
      std::fprintf(stderr, "Too many entries in %s: at most %ld are supported\n",
                   g_run.paths[input], static_cast<long>(k_max_entries));
      cleanup_and_exit(true);
    }
    if (!grow_entry_index(&index, index.entry_count)) {
      std::fputs("Out of memory (file arrays)\n", stderr);
      cleanup_and_exit(true);
    }
    unsigned char header[k_header_bytes];
    if (read_exactly(input, header, k_header_bytes) == ReadResult::Short) fail_truncated();

    const std::uint16_t flags = zip::get_u16(header + record_field::flags);
    // With a data descriptor the local header does not say where the data ends, and what
    // follows the header is data, possibly a stored archive whose headers would be taken
    // for this one's.
    if (flags & zip::k_flag_data_descriptor) {
      refuse_entry(input, header_offset,
                   "its sizes follow the data in a data descriptor (flag bit 3)");
    }
    // The key and the real method of an AES entry live in the extra field, which the output
    // does not carry: its copy could never be decrypted.
    if (zip::get_u16(header + record_field::method) == zip::k_method_aes) {
      refuse_entry(input, header_offset, "AES encryption (method 99) is not supported");
    }

    const std::uint16_t name_length = zip::get_u16(header + record_field::name_length);
    if (!grow_header_store(&store, name_length + k_record_overhead)) {
      std::fputs("Out of memory (header buffer)\n", stderr);
      cleanup_and_exit(true);
    }
    unsigned char* record = store.buffer + store.fill;
    std::memcpy(record, header, k_header_bytes);
    // A name length of 0 reads nothing and so counts as a name that cannot be read.
    if (name_length == 0 ||
        read_exactly(input, record + record_field::name, name_length) == ReadResult::Short) {
      fail_truncated();
    }
    record[record_field::name + name_length] = '\0';

    // An extra field or data that runs past the end would end the scan silently and drop
    // every later entry; this also catches ZIP64 headers, whose sizes read 0xFFFFFFFF.
    const std::int64_t data_offset =
        tell_input(stream) + zip::get_u16(header + record_field::extra_length);
    const std::int64_t data_end =
        data_offset + zip::get_u32(header + record_field::compressed_size);
    if (data_end > input_size) fail_truncated();

    index.record_offsets[index.entry_count] = store.fill;
    index.data_offsets[index.entry_count] = data_offset;
    store.fill += name_length + k_record_overhead;
    ++index.entry_count;
    ++taken;

    seek_to(input, data_end);
    if (read_exactly(input, signature_bytes, 4) == ReadResult::Short) return;
  }
}
