// Tests one stored copy of an entry: decodes its compressed bytes and checks what comes out
// against the CRC-32 and uncompressed size of its header. Nothing is kept: the copy is read
// with pread through a fixed set of buffers, chunk by chunk, so an entry of any size is tested
// in bounded memory, and any number of threads can test copies of one file at once, each with
// buffers of its own. Knows nothing of a run; the caller says where the copy lies.
//
// A copy passes when its compressed bytes, exactly its compressed size of them, decode to one
// complete stream whose output has the header's size and CRC-32. Bytes after the end of that
// stream are allowed, and only the first stream is decoded. A stored copy passes when its two
// sizes are equal and its bytes have the CRC-32; a copy whose uncompressed size is 0 passes
// when its CRC-32 is 0, whatever its method.

#pragma once

#include <atomic>
#include <cstdint>

#include "zip_format.h"

enum class CopyVerdict {
  Passed,      // the data decodes to what the header says
  Damaged,     // it does not
  Untested,    // it cannot be tested: encrypted, a method without a decoder here, or a decoder
               // that would need more memory than k_max_decoder_memory
  Unreadable,  // reading the data failed (CopyTestResult::read_error says why)
};

// What test_copy needs of one copy: the header fields and where its data begins.
struct StoredCopy {
  std::int64_t data_offset = 0;  // file offset of the compressed data
  std::uint16_t method = 0;
  std::uint16_t flags = 0;  // general purpose flags: bit 0 encrypted, bit 1 (LZMA) end marker
  std::uint32_t crc32 = 0;
  std::uint64_t compressed_size = 0;
  std::uint64_t uncompressed_size = 0;
};

struct CopyTestResult {
  CopyVerdict verdict = CopyVerdict::Untested;
  int read_error = 0;  // Unreadable: the error number, 0 when the file ended before the data
};

// The most memory one decoder may take: LZMA and XZ dictionaries and Zstandard windows
// larger than this make a copy untested. Deflate and bzip2 need far less by their format.
constexpr std::uint64_t k_max_decoder_memory = std::uint64_t{192} << 20;
// Zstandard frames whose window is larger than 2^27 bytes (128 MiB) are untested.
constexpr int k_max_zstandard_window_log = 27;

// A deflated copy whose sizes both fit this is decoded in one call, faster than a stream;
// every other copy goes through the buffers in chunks of this size.
constexpr std::size_t k_copy_test_chunk = std::size_t{2} << 20;

// One thread's buffers and decoder states. Opaque; made and released only here.
struct CopyTestBuffers;

// Allocates a buffer set. Returns nullptr if memory runs out.
CopyTestBuffers* create_copy_test_buffers();
void destroy_copy_test_buffers(CopyTestBuffers* buffers);

// Tests the copy `copy` of the file open as `fd`. Stops as soon as the verdict is known: at
// the first undecodable byte, and once the output exceeds the header's uncompressed size. When
// `cancel` is given and becomes true, returns Untested at the next chunk. A decoder that cannot
// get its memory from the system also gives Untested.
CopyTestResult test_copy(int fd, const StoredCopy& copy, CopyTestBuffers* buffers,
                         const std::atomic<bool>* cancel = nullptr);
