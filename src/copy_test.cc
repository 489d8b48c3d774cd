// The decoders behind test_copy. Deflated copies that fit one chunk are decoded by libdeflate
// in a single call, about twice as fast as zlib here; larger ones go through zlib's streaming
// inflate, since libdeflate needs the whole input and output at once. bzip2 comes from
// libbz2, LZMA and XZ from liblzma, Zstandard from libzstd, all streamed through the same two
// chunk buffers, and every CRC-32 from libdeflate's.

#include "copy_test.h"

#include <bzlib.h>
#include <libdeflate.h>
#include <lzma.h>
#include <unistd.h>
#include <zlib.h>
#include <zstd.h>
#include <zstd_errors.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

struct CopyTestBuffers {
  unsigned char* input = nullptr;   // k_copy_test_chunk bytes of compressed data
  unsigned char* output = nullptr;  // k_copy_test_chunk bytes of decoded data
  libdeflate_decompressor* deflate = nullptr;
  z_stream inflater{};
  bool inflater_ready = false;
  ZSTD_DCtx* zstandard = nullptr;
};

namespace {

constexpr std::uint16_t k_flag_lzma_end_marker = 0x0002;
// The ZIP LZMA header: version (2 bytes), size of the properties (2 bytes, 5), properties.
constexpr std::size_t k_lzma_header_size = 4;
constexpr std::size_t k_lzma_properties_size = 5;

CopyTestResult verdict(CopyVerdict v) { return {v, 0}; }
CopyTestResult passes_if(bool sound) {
  return verdict(sound ? CopyVerdict::Passed : CopyVerdict::Damaged);
}

bool cancelled(const std::atomic<bool>* cancel) {
  return cancel != nullptr && cancel->load(std::memory_order_relaxed);
}

// Reads a copy's compressed bytes in chunks of up to k_copy_test_chunk into one buffer.
class ChunkReader {
 public:
  ChunkReader(int fd, std::int64_t offset, std::uint64_t length, unsigned char* buffer)
      : fd_(fd), offset_(offset), remaining_(length), buffer_(buffer) {}

  bool done() const { return remaining_ == 0; }
  int error() const { return error_; }

  // Reads the next chunk into the buffer. False when the read fails or the file ends first
  // (error() is then the error number, or 0).
  bool next(const unsigned char** bytes, std::size_t* length) {
    const std::size_t wanted =
        remaining_ < k_copy_test_chunk ? static_cast<std::size_t>(remaining_) : k_copy_test_chunk;
    std::size_t got = 0;
    while (got < wanted) {
      const ssize_t n = pread(fd_, buffer_ + got, wanted - got, offset_ + static_cast<off_t>(got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        error_ = n < 0 ? errno : 0;
        return false;
      }
      got += static_cast<std::size_t>(n);
    }
    offset_ += static_cast<std::int64_t>(got);
    remaining_ -= got;
    *bytes = buffer_;
    *length = got;
    return true;
  }

 private:
  int fd_;
  std::int64_t offset_;
  std::uint64_t remaining_;
  unsigned char* buffer_;
  int error_ = 0;
};

CopyTestResult unreadable(const ChunkReader& reader) {
  return {CopyVerdict::Unreadable, reader.error()};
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
enum class Step { Continue, End, Damaged, Untested };

// Drives a streaming decoder over a copy's bytes. `Decoder` has:
//   void feed(const unsigned char* bytes, std::size_t length)   input for the next steps
//   std::size_t input_left() const                              fed bytes not yet consumed
//   Step step(unsigned char* out, std::size_t room, std::size_t* made)
// The first `length` bytes, already read, are fed first.
template <typename Decoder>
CopyTestResult run_stream(Decoder* decoder, ChunkReader* reader, const StoredCopy& copy,
                          unsigned char* output, const std::atomic<bool>* cancel) {
  OutputCheck out(copy.uncompressed_size);
  bool stalled = false;
  for (;;) {
    if (cancelled(cancel)) return verdict(CopyVerdict::Untested);
    if (decoder->input_left() == 0 && !reader->done()) {
      const unsigned char* bytes = nullptr;
      std::size_t length = 0;
      if (!reader->next(&bytes, &length)) return unreadable(*reader);
      decoder->feed(bytes, length);
    }
    const std::size_t left = decoder->input_left();
    std::size_t made = 0;
    const Step step = decoder->step(output, k_copy_test_chunk, &made);
    if (!out.take(output, made)) return verdict(CopyVerdict::Damaged);
    switch (step) {
      case Step::End:
        return passes_if(out.matches(copy.crc32));
      case Step::Damaged:
        return verdict(CopyVerdict::Damaged);
      case Step::Untested:
        return verdict(CopyVerdict::Untested);
      case Step::Continue:
        break;
    }
    // A decoder that can neither take input nor give output twice in a row has run out of
    // input before its stream ended.
    const bool progress = made > 0 || decoder->input_left() != left;
    if (!progress && stalled) return verdict(CopyVerdict::Damaged);
    stalled = !progress;
  }
}

class Inflater {
 public:
  explicit Inflater(z_stream* z) : z_(z) {}
  void feed(const unsigned char* bytes, std::size_t length) {
    z_->next_in = const_cast<unsigned char*>(bytes);
    z_->avail_in = static_cast<uInt>(length);
  }
  std::size_t input_left() const { return z_->avail_in; }
  Step step(unsigned char* out, std::size_t room, std::size_t* made) {
    z_->next_out = out;
    z_->avail_out = static_cast<uInt>(room);
    const int status = inflate(z_, Z_NO_FLUSH);
    *made = room - z_->avail_out;
    if (status == Z_STREAM_END) return Step::End;
    if (status == Z_OK || status == Z_BUF_ERROR) return Step::Continue;
    if (status == Z_MEM_ERROR) return Step::Untested;
    return Step::Damaged;
  }

 private:
  z_stream* z_;
};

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
  Step step(unsigned char* out, std::size_t room, std::size_t* made) {
    s_.next_out = reinterpret_cast<char*>(out);
    s_.avail_out = static_cast<unsigned>(room);
    const int status = BZ2_bzDecompress(&s_);
    *made = room - s_.avail_out;
    if (status == BZ_STREAM_END) return Step::End;
    if (status == BZ_OK) return Step::Continue;
    if (status == BZ_MEM_ERROR) return Step::Untested;
    return Step::Damaged;
  }

 private:
  bz_stream s_{};
  bool ready_ = false;
};

// LZMA alone (method 14) and XZ (method 95): liblzma's raw LZMA1 decoder and its .xz decoder.
class LzmaDecoder {
 public:
  LzmaDecoder() = default;
  ~LzmaDecoder() { lzma_end(&s_); }
  LzmaDecoder(const LzmaDecoder&) = delete;
  LzmaDecoder& operator=(const LzmaDecoder&) = delete;
  // Each returns Continue when the decoder is ready.
  Step start_raw(const lzma_filter* filters) {
    if (lzma_raw_decoder_memusage(filters) > k_max_decoder_memory) return Step::Untested;
    return started(lzma_raw_decoder(&s_, filters));
  }
  // Without LZMA_CONCATENATED the decoder stops after the first stream.
  Step start_xz() { return started(lzma_stream_decoder(&s_, k_max_decoder_memory, 0)); }
  void feed(const unsigned char* bytes, std::size_t length) {
    s_.next_in = bytes;
    s_.avail_in = length;
  }
  std::size_t input_left() const { return s_.avail_in; }
  Step step(unsigned char* out, std::size_t room, std::size_t* made) {
    s_.next_out = out;
    s_.avail_out = room;
    const lzma_ret status = lzma_code(&s_, LZMA_RUN);
    *made = room - s_.avail_out;
    switch (status) {
      case LZMA_STREAM_END:
        return Step::End;
      case LZMA_OK:
        return Step::Continue;
      case LZMA_MEM_ERROR:
      case LZMA_MEMLIMIT_ERROR:
      case LZMA_OPTIONS_ERROR:  // filters or options this liblzma does not know
        return Step::Untested;
      default:  // LZMA_DATA_ERROR, LZMA_FORMAT_ERROR, LZMA_BUF_ERROR (the input ended)
        return Step::Damaged;
    }
  }

 private:
  static Step started(lzma_ret status) {
    if (status == LZMA_OK) return Step::Continue;
    return status == LZMA_MEM_ERROR || status == LZMA_MEMLIMIT_ERROR || status == LZMA_OPTIONS_ERROR
               ? Step::Untested
               : Step::Damaged;
  }
  lzma_stream s_ = LZMA_STREAM_INIT;
};

class ZstandardDecoder {
 public:
  explicit ZstandardDecoder(ZSTD_DCtx* context) : context_(context) {}
  void feed(const unsigned char* bytes, std::size_t length) { in_ = {bytes, length, 0}; }
  std::size_t input_left() const { return in_.size - in_.pos; }
  // The decoder writes through `out`, behind the void pointer of its buffer.
  // NOLINTNEXTLINE(readability-non-const-parameter)
  Step step(unsigned char* out, std::size_t room, std::size_t* made) {
    ZSTD_outBuffer output = {out, room, 0};
    const std::size_t status = ZSTD_decompressStream(context_, &output, &in_);
    *made = output.pos;
    if (ZSTD_isError(status) != 0) {
      const ZSTD_ErrorCode code = ZSTD_getErrorCode(status);
      return code == ZSTD_error_frameParameter_windowTooLarge ||
                     code == ZSTD_error_memory_allocation
                 ? Step::Untested
                 : Step::Damaged;
    }
    // 0: the first frame is decoded and flushed; whatever follows it is not looked at.
    return status == 0 ? Step::End : Step::Continue;
  }

 private:
  ZSTD_DCtx* context_;
  ZSTD_inBuffer in_ = {nullptr, 0, 0};
};

CopyTestResult test_stored(int fd, const StoredCopy& copy, CopyTestBuffers* buffers,
                           const std::atomic<bool>* cancel) {
  if (copy.compressed_size != copy.uncompressed_size) return verdict(CopyVerdict::Damaged);
  ChunkReader reader(fd, copy.data_offset, copy.compressed_size, buffers->input);
  OutputCheck out(copy.uncompressed_size);
  while (!reader.done()) {
    if (cancelled(cancel)) return verdict(CopyVerdict::Untested);
    const unsigned char* bytes = nullptr;
    std::size_t length = 0;
    if (!reader.next(&bytes, &length)) return unreadable(reader);
    (void)out.take(bytes, length);  // never more than the size: the two sizes are equal
  }
  return passes_if(out.matches(copy.crc32));
}

CopyTestResult test_deflated(int fd, const StoredCopy& copy, CopyTestBuffers* buffers,
                             const std::atomic<bool>* cancel) {
  ChunkReader reader(fd, copy.data_offset, copy.compressed_size, buffers->input);
  if (copy.compressed_size <= k_copy_test_chunk && copy.uncompressed_size <= k_copy_test_chunk) {
    const unsigned char* bytes = nullptr;
    std::size_t length = 0;
    if (copy.compressed_size > 0 && !reader.next(&bytes, &length)) return unreadable(reader);
    const std::size_t expected = static_cast<std::size_t>(copy.uncompressed_size);
    std::size_t used = 0;
    std::size_t made = 0;
    // Room for exactly the expected size: more output is "insufficient space", less is a
    // shorter `made`.
    if (libdeflate_deflate_decompress_ex(buffers->deflate, bytes, length, buffers->output, expected,
                                         &used, &made) != LIBDEFLATE_SUCCESS) {
      return verdict(CopyVerdict::Damaged);
    }
    return passes_if(made == expected && libdeflate_crc32(0, buffers->output, made) == copy.crc32);
  }
  z_stream* z = &buffers->inflater;
  if (!buffers->inflater_ready) {
    *z = z_stream{};
    if (inflateInit2(z, -MAX_WBITS) != Z_OK) return verdict(CopyVerdict::Untested);
    buffers->inflater_ready = true;
  } else if (inflateReset(z) != Z_OK) {
    return verdict(CopyVerdict::Untested);
  }
  z->avail_in = 0;
  Inflater inflater(z);
  return run_stream(&inflater, &reader, copy, buffers->output, cancel);
}

CopyTestResult test_bzip2(int fd, const StoredCopy& copy, CopyTestBuffers* buffers,
                          const std::atomic<bool>* cancel) {
  Bunzipper decoder;
  if (!decoder.start()) return verdict(CopyVerdict::Untested);
  ChunkReader reader(fd, copy.data_offset, copy.compressed_size, buffers->input);
  return run_stream(&decoder, &reader, copy, buffers->output, cancel);
}

CopyTestResult test_lzma(int fd, const StoredCopy& copy, CopyTestBuffers* buffers,
                         const std::atomic<bool>* cancel) {
  constexpr std::size_t k_prefix = k_lzma_header_size + k_lzma_properties_size;
  if (copy.compressed_size < k_lzma_header_size) return verdict(CopyVerdict::Damaged);
  ChunkReader reader(fd, copy.data_offset, copy.compressed_size, buffers->input);
  const unsigned char* bytes = nullptr;
  std::size_t length = 0;
  if (!reader.next(&bytes, &length)) return unreadable(reader);
  // Other property sizes belong to LZMA variants that this decoder does not know.
  const unsigned properties_size = bytes[2] | (bytes[3] << 8);
  if (properties_size != k_lzma_properties_size) return verdict(CopyVerdict::Untested);
  if (length < k_prefix) return verdict(CopyVerdict::Damaged);
  const unsigned char* properties = bytes + k_lzma_header_size;
  // The first byte is (pb * 5 + lp) * 9 + lc.
  const unsigned packed = properties[0];
  if (packed >= 9 * 5 * 5) return verdict(CopyVerdict::Damaged);
  lzma_options_lzma options{};
  options.lc = packed % 9;
  options.lp = (packed / 9) % 5;
  options.pb = packed / 45;
  // Valid LZMA, but beyond what liblzma decodes.
  if (options.lc + options.lp > LZMA_LCLP_MAX) return verdict(CopyVerdict::Untested);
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
  LzmaDecoder decoder;
  const Step started = decoder.start_raw(filters);
  if (started != Step::Continue) {
    return verdict(started == Step::Untested ? CopyVerdict::Untested : CopyVerdict::Damaged);
  }
  decoder.feed(bytes + k_prefix, length - k_prefix);
  return run_stream(&decoder, &reader, copy, buffers->output, cancel);
}

CopyTestResult test_xz(int fd, const StoredCopy& copy, CopyTestBuffers* buffers,
                       const std::atomic<bool>* cancel) {
  LzmaDecoder decoder;
  const Step started = decoder.start_xz();
  if (started != Step::Continue) {
    return verdict(started == Step::Untested ? CopyVerdict::Untested : CopyVerdict::Damaged);
  }
  ChunkReader reader(fd, copy.data_offset, copy.compressed_size, buffers->input);
  return run_stream(&decoder, &reader, copy, buffers->output, cancel);
}

CopyTestResult test_zstandard(int fd, const StoredCopy& copy, CopyTestBuffers* buffers,
                              const std::atomic<bool>* cancel) {
  if (ZSTD_isError(ZSTD_DCtx_reset(buffers->zstandard, ZSTD_reset_session_only)) != 0) {
    return verdict(CopyVerdict::Untested);
  }
  ZstandardDecoder decoder(buffers->zstandard);
  ChunkReader reader(fd, copy.data_offset, copy.compressed_size, buffers->input);
  return run_stream(&decoder, &reader, copy, buffers->output, cancel);
}

}  // namespace

CopyTestBuffers* create_copy_test_buffers() {
  auto* buffers = new (std::nothrow) CopyTestBuffers();
  if (buffers == nullptr) return nullptr;
  buffers->input = static_cast<unsigned char*>(std::malloc(k_copy_test_chunk));
  buffers->output = static_cast<unsigned char*>(std::malloc(k_copy_test_chunk));
  buffers->deflate = libdeflate_alloc_decompressor();
  buffers->zstandard = ZSTD_createDCtx();
  if (buffers->input == nullptr || buffers->output == nullptr || buffers->deflate == nullptr ||
      buffers->zstandard == nullptr ||
      ZSTD_isError(ZSTD_DCtx_setParameter(buffers->zstandard, ZSTD_d_windowLogMax,
                                          k_max_zstandard_window_log)) != 0) {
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
  ZSTD_freeDCtx(buffers->zstandard);
  delete buffers;
}

CopyTestResult test_copy(int fd, const StoredCopy& copy, CopyTestBuffers* buffers,
                         const std::atomic<bool>* cancel) {
  // Nothing to decode: only the empty data's CRC-32 will do.
  if (copy.uncompressed_size == 0) return passes_if(copy.crc32 == 0);
  if ((copy.flags & zip::k_flag_encrypted) != 0) return verdict(CopyVerdict::Untested);
  switch (copy.method) {
    case zip::k_method_stored:
      return test_stored(fd, copy, buffers, cancel);
    case zip::k_method_deflated:
      return test_deflated(fd, copy, buffers, cancel);
    case zip::k_method_bzip2:
      return test_bzip2(fd, copy, buffers, cancel);
    case zip::k_method_lzma:
      return test_lzma(fd, copy, buffers, cancel);
    case zip::k_method_zstandard:
      return test_zstandard(fd, copy, buffers, cancel);
    case zip::k_method_xz:
      return test_xz(fd, copy, buffers, cancel);
    default:
      return verdict(CopyVerdict::Untested);
  }
}
