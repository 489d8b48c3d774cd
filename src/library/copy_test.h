// Tests one stored copy of an entry: decodes its compressed bytes and checks what comes out
// against the CRC-32 and uncompressed size of its header. Nothing is kept: the copy is read
// with pread through a fixed set of buffers, chunk by chunk, so an entry of any size is tested
// in bounded memory, and any number of threads can test copies of one file at once, each with
// buffers of its own. The memory the decoders take beyond those buffers (dictionaries, windows,
// block-sorting arrays) comes out of one DecoderMemoryBudget that all the threads of a run
// share. Knows nothing of a run; the caller says where the copy lies.
//
// A copy passes when its compressed bytes, exactly its compressed size of them, are one
// complete stream of its method and nothing else, and decode to the header's size and CRC-32.
// A Zstandard copy may hold several frames, skippable ones included, and an XZ copy several
// streams with their padding: their outputs one after the other are the entry. Bytes after the
// end of the last stream or frame make a copy damaged, as 7-Zip finds it (and bsdtar, for
// deflate and bzip2); XZ's stream padding, null bytes in fours, belongs to its stream. A copy
// whose uncompressed size is 0 is no exception: stored, it has no bytes; compressed, it is a
// complete stream that decodes to nothing (deflate's `03 00`, an empty bzip2, LZMA, Zstandard
// or XZ stream).

#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "zip_format.h"

enum class CopyVerdict {
  Passed,      // the data decodes to what the header says
  Damaged,     // it does not
  Untested,    // it cannot be tested: encrypted, a method without a decoder here, or a decoder
               // that alone would need more memory than the whole budget
  Unreadable,  // reading the data failed (CopyTestResult::read_error says why)
};

// Where test_copy reads a copy's bytes: its file, open as `fd`, except where they lie in the
// piece of it that the caller has read already.
struct CopySource {
  int fd = -1;
  std::int64_t preloaded_offset = 0;         // where `preloaded` begins in the file
  const unsigned char* preloaded = nullptr;  // bytes of the file at hand, or nullptr
  std::size_t preloaded_length = 0;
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

// The memory all the decoders of a run may hold at once, beyond each thread's fixed buffers.
// The largest decoders that ZIP tools make by default fit it with room to spare (xz -9 and
// 7-Zip's LZMA at -mx=9: 64 MiB dictionaries; zstd --ultra -22: a 2^27-byte window), and a
// copy is untested only when its decoder alone needs more than all of it.
constexpr std::uint64_t k_decoder_memory_budget = std::uint64_t{256} << 20;

// Memory shared by the decoders of several threads. A decoder takes what it needs before it
// allocates and gives it back when it is done; a request waits until it fits beside what the
// others hold. Requests are served in the order they came, so a large one is not passed over
// for ever by small ones. Thread-safe.
class DecoderMemoryBudget {
 public:
  explicit DecoderMemoryBudget(std::uint64_t total = k_decoder_memory_budget) : total_(total) {}
  DecoderMemoryBudget(const DecoderMemoryBudget&) = delete;
  DecoderMemoryBudget& operator=(const DecoderMemoryBudget&) = delete;

  std::uint64_t total() const { return total_; }
  // Waits until `amount` (REQUIRES: at most total()) fits and every earlier request has been
  // served, then holds it. False, holding nothing, once abandon() has been called.
  bool acquire(std::uint64_t amount);
  // Holds `amount` only if it fits now and no request waits before it. Never waits.
  bool try_acquire(std::uint64_t amount);
  void release(std::uint64_t amount);
  // Ends every wait, now and later, with false: the tests are no longer wanted.
  void abandon();
  // What the holders hold now, and the requests waiting (for tests and benchmarks).
  std::uint64_t held() const;
  int waiting() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  const std::uint64_t total_;
  std::uint64_t held_ = 0;
  std::uint64_t next_ticket_ = 0;  // given to the next request that has to wait
  std::uint64_t serving_ = 0;      // the ticket whose turn it is
  bool abandoned_ = false;
};

// A deflated copy whose sizes both fit this is decoded in one call, faster than a stream;
// every other copy goes through the buffers in chunks of this size.
constexpr std::size_t k_copy_test_chunk = std::size_t{2} << 20;

// The streaming inflaters for deflated copies larger than a chunk: zlib's, in every build, and
// ISA-L's, 1.6 to 1.7 times as fast on the benchmark's sets, in builds that found it.
enum class StreamingInflater { Zlib, Isal };
bool has_streaming_inflater(StreamingInflater inflater);

// One thread's buffers and decoder states: two chunks and the states of the deflate and
// Zstandard decoders, about 4.5 MiB in all. Opaque; made and released only here.
struct CopyTestBuffers;

// Allocates a buffer set whose large deflated copies go through the fastest streaming inflater
// of this build, or through `inflater`. Returns nullptr if memory runs out or this build has no
// such inflater.
CopyTestBuffers* create_copy_test_buffers();
CopyTestBuffers* create_copy_test_buffers(StreamingInflater inflater);
void destroy_copy_test_buffers(CopyTestBuffers* buffers);

// What stops a test early: either flag, where given, turning true (the tests are no longer
// wanted, or the whole run is cancelled).
struct CancelFlags {
  const std::atomic<bool>* first = nullptr;
  const std::atomic<bool>* second = nullptr;
  CancelFlags() = default;
  CancelFlags(const std::atomic<bool>* flag)  // NOLINT(google-explicit-constructor)
      : first(flag) {}
  CancelFlags(const std::atomic<bool>* one, const std::atomic<bool>* other)
      : first(one), second(other) {}
  bool raised() const {
    return (first != nullptr && first->load(std::memory_order_relaxed)) ||
           (second != nullptr && second->load(std::memory_order_relaxed));
  }
};

// Tests the copy `copy` of the file `source` reads, taking its decoder's memory from `budget`
// (waiting for it when the other threads hold too much) and giving it back before returning.
// Stops as soon as the verdict is known: at the first undecodable byte, and once the output
// exceeds the header's uncompressed size. When a flag of `cancel` becomes true, returns
// Untested at the next chunk; so does an abandoned budget. A decoder that the system refuses
// memory although the budget had room is tried once more with the whole budget to itself,
// when no other decoder holds any; refused again, the copy is Untested.
CopyTestResult test_copy(const CopySource& source, const StoredCopy& copy, CopyTestBuffers* buffers,
                         DecoderMemoryBudget* budget, CancelFlags cancel = {});
inline CopyTestResult test_copy(int fd, const StoredCopy& copy, CopyTestBuffers* buffers,
                                DecoderMemoryBudget* budget, CancelFlags cancel = {}) {
  return test_copy(CopySource{fd}, copy, buffers, budget, cancel);
}
