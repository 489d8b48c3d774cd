// The decoders behind test_copy. Deflated copies that fit one chunk are decoded by libdeflate
// in a single call, about twice as fast as zlib here; larger ones go through a streaming
// inflate, since libdeflate needs the whole input and output at once: ISA-L's where the build
// found it, zlib's otherwise. bzip2 comes from libbz2, LZMA and XZ from liblzma, Zstandard
// from libzstd, all streamed through the same two chunk buffers, and every CRC-32 from
// libdeflate's.
//
// Each decoder's memory is known before it is allocated, and held in the run's budget while
// the decoder lives: LZMA's from its properties, an XZ block's from its header (liblzma stops
// at a block that needs more than the decoder was allowed), a Zstandard frame's from its
// header, bzip2's from its largest block size. A test waits for its memory only while its
// decoder holds none, so no two tests can wait for each other.

// Frame headers and buffer sizes, to know a Zstandard frame's memory before it is decoded.
#define ZSTD_STATIC_LINKING_ONLY

#include "copy_test.h"

#include <bzlib.h>
#include <libdeflate.h>
#include <lzma.h>
#include <unistd.h>
#include <zlib.h>
#include <zstd.h>
#include <zstd_errors.h>

// Set by the build where it found ISA-L.
#ifndef KIV_HAVE_ISAL
#define KIV_HAVE_ISAL 0
#endif
#if KIV_HAVE_ISAL
#include <isa-l/igzip_lib.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

bool DecoderMemoryBudget::acquire(std::uint64_t amount) {
  std::unique_lock lock(mutex_);
  if (abandoned_) return false;
  if (serving_ == next_ticket_ && held_ + amount <= total_) {
    held_ += amount;
    return true;
  }
  const std::uint64_t ticket = next_ticket_++;
  changed_.wait(lock,
                [&] { return abandoned_ || (serving_ == ticket && held_ + amount <= total_); });
  if (abandoned_) return false;
  held_ += amount;
  ++serving_;
  // The next in line may fit beside this one.
  changed_.notify_all();
  return true;
}

bool DecoderMemoryBudget::try_acquire(std::uint64_t amount) {
  const std::lock_guard lock(mutex_);
  if (abandoned_ || serving_ != next_ticket_ || held_ + amount > total_) return false;
  held_ += amount;
  return true;
}

void DecoderMemoryBudget::release(std::uint64_t amount) {
  if (amount == 0) return;
  {
    const std::lock_guard lock(mutex_);
    held_ -= amount;
  }
  changed_.notify_all();
}

void DecoderMemoryBudget::abandon() {
  {
    const std::lock_guard lock(mutex_);
    abandoned_ = true;
  }
  changed_.notify_all();
}

std::uint64_t DecoderMemoryBudget::held() const {
  const std::lock_guard lock(mutex_);
  return held_;
}

int DecoderMemoryBudget::waiting() const {
  const std::lock_guard lock(mutex_);
  return static_cast<int>(next_ticket_ - serving_);
}

struct CopyTestBuffers {
  unsigned char* input = nullptr;   // k_copy_test_chunk bytes of compressed data
  unsigned char* output = nullptr;  // k_copy_test_chunk bytes of decoded data
  libdeflate_decompressor* deflate = nullptr;
  StreamingInflater streaming = StreamingInflater::Zlib;
  z_stream inflater{};
  bool inflater_ready = false;
#if KIV_HAVE_ISAL
  inflate_state* isal = nullptr;
#endif
  ZSTD_DCtx* zstandard = nullptr;  // made again when a large frame's buffers were let go
};

namespace {

constexpr std::uint16_t k_flag_lzma_end_marker = 0x0002;
// The ZIP LZMA header: version (2 bytes), size of the properties (2 bytes, 5), properties.
constexpr std::size_t k_lzma_header_size = 4;
constexpr std::size_t k_lzma_properties_size = 5;
// bzip2's decoder: its state (64 KiB and some) and, for the largest block size (900 kB), one
// 32-bit word per byte of a block.
constexpr std::uint64_t k_bzip2_memory = (std::uint64_t{80} << 10) + std::uint64_t{900000} * 4;
// What an XZ decoder is allowed before it has read a block header: its own state.
constexpr std::uint64_t k_xz_start_memory = std::uint64_t{64} << 10;
// A Zstandard context keeps its buffers from one copy to the next while they are this small
// (tiny frames need a few kB); larger ones, which the budget paid for, are let go with it.
constexpr std::size_t k_zstandard_kept_memory = std::size_t{1} << 20;

CopyTestResult verdict(CopyVerdict v) { return {v, 0}; }

bool cancelled(const CancelFlags& cancel) { return cancel.raised(); }

// How a test ended: with its verdict; with the system refusing a decoder the memory that the
// budget granted (the test may be tried again); or with an XZ decoder that needs more memory
// than it can have without waiting while it holds some (it starts over once it has it).
enum class Ending { Verdict, Refused, StartOver };

struct Outcome {
  CopyTestResult result;
  Ending ending = Ending::Verdict;
};

Outcome outcome(CopyVerdict v) { return {verdict(v), Ending::Verdict}; }
Outcome passes_if(bool sound) {
  return outcome(sound ? CopyVerdict::Passed : CopyVerdict::Damaged);
}

// What one test holds of the budget. It only grows while the test runs and is given back
// whole at the end. In the retry after a refusal it holds the whole budget from the start.
class Lease {
 public:
  explicit Lease(DecoderMemoryBudget* budget) : budget_(budget) {}
  ~Lease() { release(); }
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;

  enum class Grant { Held, TooLarge, Busy, Abandoned };

  // Holds the whole budget, once every other holder has given its part back.
  bool take_whole() {
    release();
    if (!budget_->acquire(budget_->total())) return false;
    held_ = budget_->total();
    return true;
  }
  // Holds at least `amount`, waiting for it if it cannot be had now. It waits only after giving
  // back what it holds, so the caller's decoder must hold no memory then.
  Grant hold(std::uint64_t amount) {
    const Grant now = try_hold(amount);
    if (now != Grant::Busy) return now;
    release();
    if (!budget_->acquire(amount)) return Grant::Abandoned;
    held_ = amount;
    return Grant::Held;
  }
  // Holds at least `amount` if it can be had without waiting; keeps what it holds either way.
  Grant try_hold(std::uint64_t amount) {
    if (amount > budget_->total()) return Grant::TooLarge;
    if (amount <= held_) return Grant::Held;
    if (!budget_->try_acquire(amount - held_)) return Grant::Busy;
    held_ = amount;
    return Grant::Held;
  }
  std::uint64_t held() const { return held_; }

 private:
  void release() {
    budget_->release(held_);
    held_ = 0;
  }
  DecoderMemoryBudget* budget_;
  std::uint64_t held_ = 0;
};

// A copy's verdict when its decoder's memory cannot be had: untested either way, since a
// decoder larger than the budget is never tried and an abandoned budget ends the tests.
Outcome without_memory() { return outcome(CopyVerdict::Untested); }

// Reads a copy's compressed bytes in chunks of up to k_copy_test_chunk into one buffer.
class ChunkReader {
 public:
  ChunkReader(const CopySource& source, std::int64_t offset, std::uint64_t length,
              unsigned char* buffer)
      : source_(source), offset_(offset), remaining_(length), buffer_(buffer) {}

  bool done() const { return remaining_ == 0; }
  std::uint64_t remaining() const { return remaining_; }
  int error() const { return error_; }

  // Reads the next chunk into the buffer. False when the read fails or the file ends first
  // (error() is then the error number, or 0).
  bool next(const unsigned char** bytes, std::size_t* length) {
    const std::size_t wanted =
        remaining_ < k_copy_test_chunk ? static_cast<std::size_t>(remaining_) : k_copy_test_chunk;
    const unsigned char* at = preloaded(offset_, wanted);
    if (at == nullptr) {
      if (!read_at(offset_, buffer_, wanted)) return false;
      at = buffer_;
    }
    offset_ += static_cast<std::int64_t>(wanted);
    remaining_ -= wanted;
    *bytes = at;
    *length = wanted;
    return true;
  }

  // Reads `length` bytes that stand `back` bytes before the next chunk into `into`, without
  // moving on: what a decoder must see ahead of the bytes it has been given.
  bool peek(std::size_t back, unsigned char* into, std::size_t length) {
    return read_at(offset_ - static_cast<std::int64_t>(back), into, length);
  }

 private:
  // The `length` bytes at `offset`, where the source holds them read already; else nullptr.
  const unsigned char* preloaded(std::int64_t offset, std::size_t length) const {
    const std::int64_t start = source_.preloaded_offset;
    if (source_.preloaded == nullptr || offset < start ||
        offset - start + static_cast<std::int64_t>(length) >
            static_cast<std::int64_t>(source_.preloaded_length)) {
      return nullptr;
    }
    return source_.preloaded + (offset - start);
  }

  bool read_at(std::int64_t offset, unsigned char* into, std::size_t length) {
    if (const unsigned char* at = preloaded(offset, length); at != nullptr) {
      std::memcpy(into, at, length);
      return true;
    }
    std::size_t got = 0;
    while (got < length) {
      const ssize_t n =
          pread(source_.fd, into + got, length - got, offset + static_cast<off_t>(got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        error_ = n < 0 ? errno : 0;
        return false;
      }
      got += static_cast<std::size_t>(n);
    }
    return true;
  }

  const CopySource& source_;
  std::int64_t offset_;
  std::uint64_t remaining_;
  unsigned char* buffer_;
  int error_ = 0;
};

Outcome unreadable(const ChunkReader& reader) {
  return {{CopyVerdict::Unreadable, reader.error()}, Ending::Verdict};
}

// The decoded bytes as they come: their count, and their CRC-32 while they are no more than
// the header says.
class OutputCheck {
 public:
  explicit OutputCheck(std::uint64_t expected) : expected_(expected) {}
  // False once the output is longer than expected: the copy is damaged, whatever follows.
  bool take(const unsigned char* bytes, std::size_t length) {
    total_ += length;
    if (total_ > expected_) return false;
    crc_ = static_cast<std::uint32_t>(libdeflate_crc32(crc_, bytes, length));
    return true;
  }
  bool matches(std::uint32_t crc) const { return total_ == expected_ && crc_ == crc; }

 private:
  std::uint64_t expected_;
  std::uint64_t total_ = 0;
  std::uint32_t crc_ = 0;
};

// What one call of a streaming decoder did.
enum class Step {
  Continue,
  End,  // the stream (every frame or stream of the copy) is complete
  Damaged,
  Untested,    // beyond this decoder, or the budget was abandoned
  Unreadable,  // a read the decoder asked for failed (the reader says why)
  Refused,     // the system refused memory the budget had granted
  StartOver,   // needs more memory than it can have without waiting
};

// Drives a streaming decoder over a copy's bytes. `Decoder` has:
//   void feed(const unsigned char* bytes, std::size_t length)   input for the next steps
//   std::size_t input_left() const                              fed bytes not yet consumed
//   Step step(unsigned char* out, std::size_t room, std::size_t* made, bool last)
// where `last` says that the copy's bytes have all been fed. A step is given input whenever
// some is left to read. The first `length` bytes, already read, are fed first.
template <typename Decoder>
Outcome run_stream(Decoder* decoder, ChunkReader* reader, const StoredCopy& copy,
                   unsigned char* output, const CancelFlags& cancel) {
  OutputCheck out(copy.uncompressed_size);
  bool stalled = false;
  for (;;) {
    if (cancelled(cancel)) return outcome(CopyVerdict::Untested);
    if (decoder->input_left() == 0 && !reader->done()) {
      const unsigned char* bytes = nullptr;
      std::size_t length = 0;
      if (!reader->next(&bytes, &length)) return unreadable(*reader);
      decoder->feed(bytes, length);
    }
    const std::size_t left = decoder->input_left();
    std::size_t made = 0;
    const Step step = decoder->step(output, k_copy_test_chunk, &made, reader->done());
    if (!out.take(output, made)) return outcome(CopyVerdict::Damaged);
    switch (step) {
      case Step::End:
        // Nothing may follow the end.
        return passes_if(decoder->input_left() == 0 && reader->done() && out.matches(copy.crc32));
      case Step::Damaged:
        return outcome(CopyVerdict::Damaged);
      case Step::Untested:
        return outcome(CopyVerdict::Untested);
      case Step::Unreadable:
        return unreadable(*reader);
      case Step::Refused:
        return {verdict(CopyVerdict::Untested), Ending::Refused};
      case Step::StartOver:
        return {verdict(CopyVerdict::Untested), Ending::StartOver};
      case Step::Continue:
        break;
    }
    // A decoder that can neither take input nor give output twice in a row has run out of
    // input before its stream ended.
    const bool progress = made > 0 || decoder->input_left() != left;
    if (!progress && stalled) return outcome(CopyVerdict::Damaged);
    stalled = !progress;
  }
}

class ZlibInflater {
 public:
  explicit ZlibInflater(z_stream* z) : z_(z) {}
  void feed(const unsigned char* bytes, std::size_t length) {
    z_->next_in = const_cast<unsigned char*>(bytes);
    z_->avail_in = static_cast<uInt>(length);
  }
  std::size_t input_left() const { return z_->avail_in; }
  Step step(unsigned char* out, std::size_t room, std::size_t* made, bool /*last*/) {
    z_->next_out = out;
    z_->avail_out = static_cast<uInt>(room);
    const int status = inflate(z_, Z_NO_FLUSH);
    *made = room - z_->avail_out;
    if (status == Z_STREAM_END) return Step::End;
    if (status == Z_OK || status == Z_BUF_ERROR) return Step::Continue;
    if (status == Z_MEM_ERROR) return Step::Refused;
    return Step::Damaged;
  }

 private:
  z_stream* z_;
};

#if KIV_HAVE_ISAL
class IsalInflater {
 public:
  explicit IsalInflater(inflate_state* state) : s_(state) {
    isal_inflate_init(s_);
    s_->crc_flag = ISAL_DEFLATE;  // raw deflate; the CRC-32 is checked on the output
  }
  void feed(const unsigned char* bytes, std::size_t length) {
    s_->next_in = const_cast<unsigned char*>(bytes);
    s_->avail_in = static_cast<std::uint32_t>(length);
  }
  // The inflater reads up to 8 bytes ahead into a bit buffer. Once the stream has ended, the
  // whole bytes there are bytes after it; before, they are the stream's.
  std::size_t input_left() const {
    return s_->avail_in + (ended_ ? static_cast<std::size_t>(s_->read_in_length) / 8 : 0);
  }
  Step step(unsigned char* out, std::size_t room, std::size_t* made, bool /*last*/) {
    s_->next_out = out;
    s_->avail_out = static_cast<std::uint32_t>(room);
    const int status = isal_inflate(s_);
    *made = room - s_->avail_out;
    if (status < 0 || status == ISAL_NEED_DICT) return Step::Damaged;
    ended_ = s_->block_state == ISAL_BLOCK_FINISH;
    return ended_ ? Step::End : Step::Continue;
  }

 private:
  inflate_state* s_;
  bool ended_ = false;
};
#endif

class Bunzipper {
 public:
  Bunzipper() = default;
  ~Bunzipper() {
    if (ready_) BZ2_bzDecompressEnd(&s_);
  }
  Bunzipper(const Bunzipper&) = delete;
  Bunzipper& operator=(const Bunzipper&) = delete;
  // False when the decoder cannot get its memory.
  bool start() {
    ready_ = BZ2_bzDecompressInit(&s_, 0, 0) == BZ_OK;
    return ready_;
  }
  void feed(const unsigned char* bytes, std::size_t length) {
    s_.next_in = reinterpret_cast<char*>(const_cast<unsigned char*>(bytes));
    s_.avail_in = static_cast<unsigned>(length);
  }
  std::size_t input_left() const { return s_.avail_in; }
  Step step(unsigned char* out, std::size_t room, std::size_t* made, bool /*last*/) {
    s_.next_out = reinterpret_cast<char*>(out);
    s_.avail_out = static_cast<unsigned>(room);
    const int status = BZ2_bzDecompress(&s_);
    *made = room - s_.avail_out;
    // One stream only: Python's zipfile and unzip read no more, so a second one is not part
    // of the entry.
    if (status == BZ_STREAM_END) return Step::End;
    if (status == BZ_OK) return Step::Continue;
    if (status == BZ_MEM_ERROR) return Step::Refused;
    return Step::Damaged;
  }

 private:
  bz_stream s_{};
  bool ready_ = false;
};

// LZMA alone (method 14) and XZ (method 95): liblzma's raw LZMA1 decoder and its .xz decoder,
// the latter through every stream of the copy and the padding between them.
class LzmaDecoder {
 public:
  explicit LzmaDecoder(Lease* lease) : lease_(lease) {}
  ~LzmaDecoder() { lzma_end(&s_); }
  LzmaDecoder(const LzmaDecoder&) = delete;
  LzmaDecoder& operator=(const LzmaDecoder&) = delete;
  // Each returns Continue when the decoder is ready; the lease must hold its memory already.
  Step start_raw(const lzma_filter* filters) { return started(lzma_raw_decoder(&s_, filters)); }
  Step start_xz() {
    xz_ = true;
    return started(lzma_stream_decoder(&s_, lease_->held(), LZMA_CONCATENATED));
  }
  // What the decoder asked for when it gave StartOver.
  std::uint64_t wanted() const { return wanted_; }

  void feed(const unsigned char* bytes, std::size_t length) {
    s_.next_in = bytes;
    s_.avail_in = length;
  }
  std::size_t input_left() const { return s_.avail_in; }
  Step step(unsigned char* out, std::size_t room, std::size_t* made, bool last) {
    s_.next_out = out;
    s_.avail_out = room;
    // The .xz decoder looks for another stream after each one until it is told that the input
    // is at its end.
    const lzma_action action = xz_ && last ? LZMA_FINISH : LZMA_RUN;
    lzma_ret status = lzma_code(&s_, action);
    bool raised = false;
    while (status == LZMA_MEMLIMIT_ERROR) {
      // A block whose filters need more than the decoder holds. It can go on once its limit
      // is raised (liblzma before 5.2.7 cannot, and the test starts over with the limit
      // raised from the start).
      wanted_ = lzma_memusage(&s_);
      if (raised && wanted_ <= lzma_memlimit_get(&s_)) return finish(Step::StartOver, room, made);
      switch (lease_->try_hold(wanted_)) {
        case Lease::Grant::Held:
          break;
        case Lease::Grant::Busy:
          return finish(Step::StartOver, room, made);
        case Lease::Grant::TooLarge:
        case Lease::Grant::Abandoned:
          return finish(Step::Untested, room, made);
      }
      if (lzma_memlimit_set(&s_, lease_->held()) != LZMA_OK) {
        return finish(Step::StartOver, room, made);
      }
      raised = true;
      status = lzma_code(&s_, action);
    }
    switch (status) {
      case LZMA_STREAM_END:
        return finish(Step::End, room, made);
      case LZMA_OK:
        return finish(Step::Continue, room, made);
      case LZMA_MEM_ERROR:
        return finish(Step::Refused, room, made);
      case LZMA_OPTIONS_ERROR:  // filters or options this liblzma does not know
        return finish(Step::Untested, room, made);
      default:  // LZMA_DATA_ERROR, LZMA_FORMAT_ERROR, LZMA_BUF_ERROR (the input ended)
        return finish(Step::Damaged, room, made);
    }
  }

 private:
  Step finish(Step step, std::size_t room, std::size_t* made) const {
    *made = room - s_.avail_out;
    return step;
  }
  static Step started(lzma_ret status) {
    if (status == LZMA_OK) return Step::Continue;
    if (status == LZMA_MEM_ERROR) return Step::Refused;
    return status == LZMA_OPTIONS_ERROR ? Step::Untested : Step::Damaged;
  }
  lzma_stream s_ = LZMA_STREAM_INIT;
  Lease* lease_;
  bool xz_ = false;
  std::uint64_t wanted_ = 0;
};

ZSTD_DCtx* make_zstandard_context() {
  ZSTD_DCtx* context = ZSTD_createDCtx();
  // The budget, not the library's default limit of 2^27, decides which windows are too large.
  if (context != nullptr &&
      ZSTD_isError(ZSTD_DCtx_setParameter(context, ZSTD_d_windowLogMax, ZSTD_WINDOWLOG_MAX))) {
    ZSTD_freeDCtx(context);
    return nullptr;
  }
  return context;
}

// The memory a Zstandard frame's decoder takes beyond its context: an input buffer of one
// block and a round buffer of the window and two blocks, no larger than the frame's content,
// as the library sizes them. All ones when even the library would not have it.
std::uint64_t zstandard_frame_memory(const ZSTD_frameHeader& frame) {
  const std::uint64_t window =
      std::max<std::uint64_t>(frame.windowSize, std::uint64_t{1} << ZSTD_WINDOWLOG_MIN);
  const std::size_t rounds = ZSTD_decodingBufferSize_min(window, frame.frameContentSize);
  if (ZSTD_isError(rounds)) return UINT64_MAX;
  return rounds + std::max<std::uint64_t>(frame.blockSizeMax, 4);
}

// Zstandard (method 93): every frame of the copy, skippable ones included, one after the
// other. Before each frame its header is read to know the frame's memory; between frames the
// context holds nothing that the next one needs, so it can be let go while the test waits for
// more memory.
class ZstandardDecoder {
 public:
  ZstandardDecoder(CopyTestBuffers* buffers, Lease* lease, ChunkReader* reader)
      : buffers_(buffers), lease_(lease), reader_(reader) {}
  void feed(const unsigned char* bytes, std::size_t length) { in_ = {bytes, length, 0}; }
  std::size_t input_left() const { return in_.size - in_.pos; }
  // The decoder writes through `out`, behind the void pointer of its buffer.
  // NOLINTNEXTLINE(readability-non-const-parameter)
  Step step(unsigned char* out, std::size_t room, std::size_t* made, bool last) {
    *made = 0;
    if (between_frames_) {
      if (input_left() == 0) return frames_ > 0 ? Step::End : Step::Damaged;
      const Step begun = begin_frame();
      if (begun != Step::Continue) return begun;
    }
    ZSTD_outBuffer output = {out, room, 0};
    const std::size_t status = ZSTD_decompressStream(buffers_->zstandard, &output, &in_);
    *made = output.pos;
    if (ZSTD_isError(status) != 0) {
      switch (ZSTD_getErrorCode(status)) {
        case ZSTD_error_memory_allocation:
          return Step::Refused;
        case ZSTD_error_frameParameter_windowTooLarge:
          return Step::Untested;
        default:
          return Step::Damaged;
      }
    }
    // 0: the frame is decoded and flushed; another may follow.
    if (status == 0) {
      between_frames_ = true;
      ++frames_;
      if (input_left() == 0 && last) return Step::End;
    }
    return Step::Continue;
  }

 private:
  // Reads the next frame's header, from the chunk or, when it runs past the chunk's end, from
  // the file, and holds the frame's memory.
  Step begin_frame() {
    unsigned char header[ZSTD_FRAMEHEADERSIZE_MAX];
    const std::uint64_t ahead = input_left() + reader_->remaining();
    const std::size_t length =
        static_cast<std::size_t>(std::min<std::uint64_t>(ahead, sizeof header));
    const unsigned char* bytes = static_cast<const unsigned char*>(in_.src) + in_.pos;
    if (input_left() < length) {
      if (!reader_->peek(input_left(), header, length)) return Step::Unreadable;
      bytes = header;
    }
    ZSTD_frameHeader frame;
    // Not a frame, or the copy ends inside its header.
    if (ZSTD_getFrameHeader(&frame, bytes, length) != 0) return Step::Damaged;
    const std::uint64_t memory = zstandard_frame_memory(frame);
    Lease::Grant grant = lease_->try_hold(memory);
    if (grant == Lease::Grant::Busy) {
      // Nothing of the frames before is needed any more: the context goes while the test
      // waits, and comes back empty.
      ZSTD_freeDCtx(buffers_->zstandard);
      buffers_->zstandard = nullptr;
      grant = lease_->hold(memory);
      if (grant == Lease::Grant::Held) {
        buffers_->zstandard = make_zstandard_context();
        if (buffers_->zstandard == nullptr) return Step::Refused;
      }
    }
    if (grant != Lease::Grant::Held) return Step::Untested;
    between_frames_ = false;
    return Step::Continue;
  }

  CopyTestBuffers* buffers_;
  Lease* lease_;
  ChunkReader* reader_;
  ZSTD_inBuffer in_ = {nullptr, 0, 0};
  bool between_frames_ = true;
  int frames_ = 0;
};

Outcome test_stored(const CopySource& source, const StoredCopy& copy, CopyTestBuffers* buffers,
                    const CancelFlags& cancel) {
  if (copy.compressed_size != copy.uncompressed_size) return outcome(CopyVerdict::Damaged);
  ChunkReader reader(source, copy.data_offset, copy.compressed_size, buffers->input);
  OutputCheck out(copy.uncompressed_size);
  while (!reader.done()) {
    if (cancelled(cancel)) return outcome(CopyVerdict::Untested);
    const unsigned char* bytes = nullptr;
    std::size_t length = 0;
    if (!reader.next(&bytes, &length)) return unreadable(reader);
    (void)out.take(bytes, length);  // never more than the size: the two sizes are equal
  }
  return passes_if(out.matches(copy.crc32));
}

Outcome test_deflated(const CopySource& source, const StoredCopy& copy, CopyTestBuffers* buffers,
                      const CancelFlags& cancel) {
  ChunkReader reader(source, copy.data_offset, copy.compressed_size, buffers->input);
  if (copy.compressed_size <= k_copy_test_chunk && copy.uncompressed_size <= k_copy_test_chunk) {
    const unsigned char* bytes = buffers->input;
    std::size_t length = 0;
    if (copy.compressed_size > 0 && !reader.next(&bytes, &length)) return unreadable(reader);
    const std::size_t expected = static_cast<std::size_t>(copy.uncompressed_size);
    std::size_t used = 0;
    std::size_t made = 0;
    // Room for exactly the expected size: more output is "insufficient space", less is a
    // shorter `made`. An empty input is no stream at all.
    if (libdeflate_deflate_decompress_ex(buffers->deflate, bytes, length, buffers->output, expected,
                                         &used, &made) != LIBDEFLATE_SUCCESS) {
      return outcome(CopyVerdict::Damaged);
    }
    return passes_if(used == length && made == expected &&
                     libdeflate_crc32(0, buffers->output, made) == copy.crc32);
  }
#if KIV_HAVE_ISAL
  if (buffers->streaming == StreamingInflater::Isal) {
    IsalInflater inflater(buffers->isal);
    return run_stream(&inflater, &reader, copy, buffers->output, cancel);
  }
#endif
  z_stream* z = &buffers->inflater;
  if (!buffers->inflater_ready) {
    *z = z_stream{};
    if (inflateInit2(z, -MAX_WBITS) != Z_OK)
      return {verdict(CopyVerdict::Untested), Ending::Refused};
    buffers->inflater_ready = true;
  } else if (inflateReset(z) != Z_OK) {
    return outcome(CopyVerdict::Untested);
  }
  z->avail_in = 0;
  ZlibInflater inflater(z);
  return run_stream(&inflater, &reader, copy, buffers->output, cancel);
}

Outcome test_bzip2(const CopySource& source, const StoredCopy& copy, CopyTestBuffers* buffers,
                   Lease* lease, const CancelFlags& cancel) {
  if (lease->hold(k_bzip2_memory) != Lease::Grant::Held) return without_memory();
  Bunzipper decoder;
  if (!decoder.start()) return {verdict(CopyVerdict::Untested), Ending::Refused};
  ChunkReader reader(source, copy.data_offset, copy.compressed_size, buffers->input);
  return run_stream(&decoder, &reader, copy, buffers->output, cancel);
}

Outcome start_failed(Step started) {
  if (started == Step::Refused) return {verdict(CopyVerdict::Untested), Ending::Refused};
  return outcome(started == Step::Untested ? CopyVerdict::Untested : CopyVerdict::Damaged);
}

Outcome test_lzma(const CopySource& source, const StoredCopy& copy, CopyTestBuffers* buffers,
                  Lease* lease, const CancelFlags& cancel) {
  constexpr std::size_t k_prefix = k_lzma_header_size + k_lzma_properties_size;
  if (copy.compressed_size < k_lzma_header_size) return outcome(CopyVerdict::Damaged);
  ChunkReader reader(source, copy.data_offset, copy.compressed_size, buffers->input);
  const unsigned char* bytes = nullptr;
  std::size_t length = 0;
  if (!reader.next(&bytes, &length)) return unreadable(reader);
  // Other property sizes belong to LZMA variants that this decoder does not know.
  const unsigned properties_size = bytes[2] | (bytes[3] << 8);
  if (properties_size != k_lzma_properties_size) return outcome(CopyVerdict::Untested);
  if (length < k_prefix) return outcome(CopyVerdict::Damaged);
  const unsigned char* properties = bytes + k_lzma_header_size;
  // The first byte is (pb * 5 + lp) * 9 + lc.
  const unsigned packed = properties[0];
  if (packed >= 9 * 5 * 5) return outcome(CopyVerdict::Damaged);
  lzma_options_lzma options{};
  options.lc = packed % 9;
  options.lp = (packed / 9) % 5;
  options.pb = packed / 45;
  // Valid LZMA, but beyond what liblzma decodes.
  if (options.lc + options.lp > LZMA_LCLP_MAX) return outcome(CopyVerdict::Untested);
  // A dictionary larger than the data is never reached back into: the data's own size, or the
  // smallest dictionary, does as well and keeps a large declared size from costing memory.
  std::uint64_t dictionary = properties[1] | (properties[2] << 8) | (properties[3] << 16) |
                             (static_cast<std::uint64_t>(properties[4]) << 24);
  const std::uint64_t enough =
      copy.uncompressed_size < LZMA_DICT_SIZE_MIN ? LZMA_DICT_SIZE_MIN : copy.uncompressed_size;
  if (dictionary > enough) dictionary = enough;
  if (dictionary < LZMA_DICT_SIZE_MIN) dictionary = LZMA_DICT_SIZE_MIN;
  options.dict_size = static_cast<std::uint32_t>(dictionary);
  // The header's size is where the stream ends; flag bit 1 says an end marker follows it.
  options.ext_flags = (copy.flags & k_flag_lzma_end_marker) != 0 ? LZMA_LZMA1EXT_ALLOW_EOPM : 0;
  options.ext_size_low = static_cast<std::uint32_t>(copy.uncompressed_size);
  options.ext_size_high = static_cast<std::uint32_t>(copy.uncompressed_size >> 32);
  const lzma_filter filters[] = {{LZMA_FILTER_LZMA1EXT, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
  if (lease->hold(lzma_raw_decoder_memusage(filters)) != Lease::Grant::Held) {
    return without_memory();
  }
  LzmaDecoder decoder(lease);
  const Step started = decoder.start_raw(filters);
  if (started != Step::Continue) return start_failed(started);
  decoder.feed(bytes + k_prefix, length - k_prefix);
  return run_stream(&decoder, &reader, copy, buffers->output, cancel);
}

Outcome test_xz(const CopySource& source, const StoredCopy& copy, CopyTestBuffers* buffers,
                Lease* lease, const CancelFlags& cancel) {
  std::uint64_t memory = k_xz_start_memory;
  for (;;) {
    if (lease->hold(memory) != Lease::Grant::Held) return without_memory();
    LzmaDecoder decoder(lease);
    const Step started = decoder.start_xz();
    if (started != Step::Continue) return start_failed(started);
    ChunkReader reader(source, copy.data_offset, copy.compressed_size, buffers->input);
    const Outcome tested = run_stream(&decoder, &reader, copy, buffers->output, cancel);
    if (tested.ending != Ending::StartOver) return tested;
    // Each start over asks for more than the one before, so they come to an end.
    memory = decoder.wanted();
  }
}

Outcome test_zstandard(const CopySource& source, const StoredCopy& copy, CopyTestBuffers* buffers,
                       Lease* lease, const CancelFlags& cancel) {
  if (buffers->zstandard == nullptr) buffers->zstandard = make_zstandard_context();
  if (buffers->zstandard == nullptr) return {verdict(CopyVerdict::Untested), Ending::Refused};
  if (ZSTD_isError(ZSTD_DCtx_reset(buffers->zstandard, ZSTD_reset_session_only)) != 0) {
    return outcome(CopyVerdict::Untested);
  }
  ChunkReader reader(source, copy.data_offset, copy.compressed_size, buffers->input);
  ZstandardDecoder decoder(buffers, lease, &reader);
  const Outcome tested = run_stream(&decoder, &reader, copy, buffers->output, cancel);
  // Buffers the budget paid for go with the test; a refused context is made afresh.
  if (buffers->zstandard != nullptr &&
      (tested.ending == Ending::Refused ||
       ZSTD_sizeof_DCtx(buffers->zstandard) > k_zstandard_kept_memory)) {
    ZSTD_freeDCtx(buffers->zstandard);
    buffers->zstandard = nullptr;
  }
  return tested;
}

Outcome test_method(const CopySource& source, const StoredCopy& copy, CopyTestBuffers* buffers,
                    Lease* lease, const CancelFlags& cancel) {
  switch (copy.method) {
    case zip::k_method_stored:
      return test_stored(source, copy, buffers, cancel);
    case zip::k_method_deflated:
      return test_deflated(source, copy, buffers, cancel);
    case zip::k_method_bzip2:
      return test_bzip2(source, copy, buffers, lease, cancel);
    case zip::k_method_lzma:
      return test_lzma(source, copy, buffers, lease, cancel);
    case zip::k_method_zstandard:
      return test_zstandard(source, copy, buffers, lease, cancel);
    case zip::k_method_xz:
      return test_xz(source, copy, buffers, lease, cancel);
    default:
      return outcome(CopyVerdict::Untested);
  }
}

}  // namespace

bool has_streaming_inflater(StreamingInflater inflater) {
  return inflater == StreamingInflater::Zlib || KIV_HAVE_ISAL;
}

CopyTestBuffers* create_copy_test_buffers() {
  return create_copy_test_buffers(has_streaming_inflater(StreamingInflater::Isal)
                                      ? StreamingInflater::Isal
                                      : StreamingInflater::Zlib);
}

CopyTestBuffers* create_copy_test_buffers(StreamingInflater inflater) {
  if (!has_streaming_inflater(inflater)) return nullptr;
  auto* buffers = new (std::nothrow) CopyTestBuffers();
  if (buffers == nullptr) return nullptr;
  buffers->streaming = inflater;
  buffers->input = static_cast<unsigned char*>(std::malloc(k_copy_test_chunk));
  buffers->output = static_cast<unsigned char*>(std::malloc(k_copy_test_chunk));
  buffers->deflate = libdeflate_alloc_decompressor();
  buffers->zstandard = make_zstandard_context();
  bool ready = buffers->input != nullptr && buffers->output != nullptr &&
               buffers->deflate != nullptr && buffers->zstandard != nullptr;
#if KIV_HAVE_ISAL
  if (inflater == StreamingInflater::Isal) {
    buffers->isal = static_cast<inflate_state*>(std::malloc(sizeof(inflate_state)));
    ready = ready && buffers->isal != nullptr;
  }
#endif
  if (!ready) {
    destroy_copy_test_buffers(buffers);
    return nullptr;
  }
  return buffers;
}

void destroy_copy_test_buffers(CopyTestBuffers* buffers) {
  if (buffers == nullptr) return;
  std::free(buffers->input);
  std::free(buffers->output);
  libdeflate_free_decompressor(buffers->deflate);
  if (buffers->inflater_ready) inflateEnd(&buffers->inflater);
#if KIV_HAVE_ISAL
  std::free(buffers->isal);
#endif
  ZSTD_freeDCtx(buffers->zstandard);
  delete buffers;
}

CopyTestResult test_copy(const CopySource& source, const StoredCopy& copy, CopyTestBuffers* buffers,
                         DecoderMemoryBudget* budget, CancelFlags cancel) {
  if ((copy.flags & zip::k_flag_encrypted) != 0) return verdict(CopyVerdict::Untested);
  Outcome tested;
  {
    Lease lease(budget);
    tested = test_method(source, copy, buffers, &lease, cancel);
  }
  if (tested.ending != Ending::Refused) return tested.result;
  // The budget had room but the system did not: once more with no other decoder beside it,
  // so that only a machine that cannot give one decoder the whole budget leaves it untested.
  Lease whole(budget);
  if (!whole.take_whole()) return verdict(CopyVerdict::Untested);
  tested = test_method(source, copy, buffers, &whole, cancel);
  return tested.ending == Ending::Refused ? verdict(CopyVerdict::Untested) : tested.result;
}
