/*
 * Turns content held in memory into the compressed bytes that tests store in ZIP entries, using
 * zlib, bzip2, liblzma and zstd. The functions share no state: one that calls a library allocates
 * its output at a worst-case size, compresses into it and cuts it to the length written, and a
 * failed compression throws std::runtime_error. with_xz_dictionary patches bytes such as xz_bytes
 * returns, and method_entry joins compressed bytes with the content they came from.
 */
#include "support/compressors.h"

#include <bzlib.h>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

#include <stdexcept>

namespace kiv_test {

std::string deflate_bytes(const std::string& content, int level) {
  z_stream z{};
  // Negative window bits select raw deflate: no zlib header and no Adler-32 trailer.
  if (deflateInit2(&z, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2");
  }
  // The bound depends on the stream's settings, so it is asked for after deflateInit2. With room
  // for the worst case, the single Z_FINISH call below can reach Z_STREAM_END without a loop that
  // supplies more output.
  std::string out(deflateBound(&z, content.size()) + 16, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(content.data()));
  z.avail_in = static_cast<uInt>(content.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  if (deflate(&z, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("deflate");
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

std::string bzip2_bytes(const std::string& content) {
  // bzip2 asks for 1% more than the input plus 600 bytes; 1000 bytes of content get 1000 + 10 +
  // 700 = 1710.
  std::string out(content.size() + content.size() / 100 + 700, '\0');
  // Holds the capacity going in and the compressed length coming out.
  unsigned length = static_cast<unsigned>(out.size());
  if (BZ2_bzBuffToBuffCompress(out.data(), &length, const_cast<char*>(content.data()),
                               static_cast<unsigned>(content.size()), 9, 0, 0) != BZ_OK) {
    throw std::runtime_error("BZ2_bzBuffToBuffCompress");
  }
  out.resize(length);
  return out;
}

std::string lzma_bytes(const std::string& content, bool end_marker) {
  lzma_options_lzma options;
  if (lzma_lzma_preset(&options, 1)) throw std::runtime_error("lzma_lzma_preset");
  options.dict_size = 1 << 20;
  options.ext_flags = end_marker ? LZMA_LZMA1EXT_ALLOW_EOPM : 0;
  const lzma_filter filters[] = {{LZMA_FILTER_LZMA1EXT, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
  lzma_stream s = LZMA_STREAM_INIT;
  if (lzma_raw_encoder(&s, filters) != LZMA_OK) throw std::runtime_error("lzma_raw_encoder");
  // The room is an estimate, half as much again plus 1 KiB. If it ran out, lzma_code would not
  // return LZMA_STREAM_END and the call would throw rather than return cut data.
  std::string data(content.size() + content.size() / 2 + 1024, '\0');
  s.next_in = reinterpret_cast<const std::uint8_t*>(content.data());
  s.avail_in = content.size();
  s.next_out = reinterpret_cast<std::uint8_t*>(data.data());
  s.avail_out = data.size();
  if (lzma_code(&s, LZMA_FINISH) != LZMA_STREAM_END) throw std::runtime_error("lzma_code");
  data.resize(data.size() - s.avail_out);
  lzma_end(&s);
  // Packs the three LZMA parameters into one byte: with pb 2, lp 0 and lc 3 it is (2 * 5 + 0) * 9
  // + 3 = 93.
  const unsigned packed = (options.pb * 5 + options.lp) * 9 + options.lc;
  std::string header = {9, 20, 5, 0, static_cast<char>(packed)};
  // The dictionary size goes out lowest byte first: 1 << 20 becomes 00 00 10 00.
  for (int i = 0; i < 4; ++i) header.push_back(static_cast<char>(options.dict_size >> (8 * i)));
  return header + data;
}

std::string zstd_bytes(const std::string& content, int window_log) {
  ZSTD_CCtx* context = ZSTD_createCCtx();
  std::string out(ZSTD_compressBound(content.size()) + 64, '\0');
  ZSTD_CCtx_setParameter(context, ZSTD_c_compressionLevel, 3);
  std::size_t length = 0;
  if (window_log == 0) {
    length = ZSTD_compress2(context, out.data(), out.size(), content.data(), content.size());
  } else {
    // A stream of unknown length: the frame's header gives the window rather than the size.
    ZSTD_CCtx_setParameter(context, ZSTD_c_windowLog, window_log);
    ZSTD_CCtx_setParameter(context, ZSTD_c_contentSizeFlag, 0);
    // Handed over before the end is announced, the input's size stays unknown to the encoder,
    // which would otherwise shrink the window to it.
    ZSTD_inBuffer in = {content.data(), content.size(), 0};
    ZSTD_outBuffer o = {out.data(), out.size(), 0};
    std::size_t left = ZSTD_compressStream2(context, &o, &in, ZSTD_e_continue);
    // One call may take only part of the input, so this repeats until all of it is consumed.
    while (!ZSTD_isError(left) && in.pos < in.size) {
      left = ZSTD_compressStream2(context, &o, &in, ZSTD_e_continue);
    }
    do {
      // With ZSTD_e_end the result is the number of bytes still to flush; 0 means the frame is
      // complete. An error from the loop above skips the call and ends this loop too.
      if (!ZSTD_isError(left)) left = ZSTD_compressStream2(context, &o, &in, ZSTD_e_end);
    } while (!ZSTD_isError(left) && left != 0);
    // An error code travels in `length`, so that the context is freed before the shared check
    // below throws.
    length = ZSTD_isError(left) ? left : o.pos;
  }
  ZSTD_freeCCtx(context);
  if (ZSTD_isError(length)) throw std::runtime_error("ZSTD_compress2");
  out.resize(length);
  return out;
}

std::string xz_bytes(const std::string& content, int preset) {
  std::string out(lzma_stream_buffer_bound(content.size()), '\0');
  // liblzma takes this as the position to write at and advances it, so it has to start at 0.
  std::size_t length = 0;
  if (lzma_easy_buffer_encode(static_cast<std::uint32_t>(preset), LZMA_CHECK_CRC64, nullptr,
                              reinterpret_cast<const std::uint8_t*>(content.data()), content.size(),
                              reinterpret_cast<std::uint8_t*>(out.data()), &length,
                              out.size()) != LZMA_OK) {
    throw std::runtime_error("lzma_easy_buffer_encode");
  }
  out.resize(length);
  return out;
}

std::string zstd_skippable_frame(const std::string& content, unsigned variant) {
  std::string out;
  // `variant` should be 0 to 15, as the format reserves sixteen magic numbers. Both words are
  // written lowest byte first, so variant 0 starts with 50 2A 4D 18.
  const std::uint32_t words[] = {0x184D2A50u + variant, static_cast<std::uint32_t>(content.size())};
  for (const std::uint32_t w : words) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(w >> (8 * i)));
  }
  return out + content;
}

std::string with_xz_dictionary(std::string xz, unsigned char dictionary_code) {
  // The stream header is 12 bytes; the block header follows: its size byte ((size / 4) - 1),
  // flags (one filter, no sizes for an easy-encoded block... sizes may be present), then the
  // filter flags: id 0x21 (LZMA2), properties size 1, the dictionary byte.
  const std::size_t block = 12;
  // A size byte of 2 means (2 + 1) * 4 = 12 bytes, the last four of them the header's CRC.
  const std::size_t header_size = (std::size_t{static_cast<unsigned char>(xz[block])} + 1) * 4;
  const std::size_t id = xz.find("\x21\x01", block + 2);
  // The dictionary byte has to lie before the CRC; a match further on would be compressed data
  // that happens to look like the filter's id.
  if (id == std::string::npos || id + 2 >= block + header_size - 4) {
    throw std::runtime_error("no LZMA2 filter in the block header");
  }
  xz[id + 2] = static_cast<char>(dictionary_code);
  // XZ uses the same CRC-32 as zlib, over the header without its last four bytes. Left stale, it
  // would make a decoder reject the header before it considers the dictionary size.
  const std::uint32_t crc = static_cast<std::uint32_t>(crc32(
      0, reinterpret_cast<const Bytef*>(xz.data() + block), static_cast<uInt>(header_size - 4)));
  for (int i = 0; i < 4; ++i) xz[block + header_size - 4 + i] = static_cast<char>(crc >> (8 * i));
  return xz;
}

ZipEntry method_entry(const std::string& name, const std::string& content, std::uint16_t method,
                      const std::string& data, std::uint16_t flags) {
  // The CRC-32 is that of the uncompressed content, not of the stored bytes.
  ZipEntry e = raw_entry(name, static_cast<std::uint32_t>(data.size()),
                         static_cast<std::uint32_t>(content.size()), crc32_of(content));
  e.data = data;
  e.method = method;
  e.flags = flags;
  e.content = content;
  e.version_needed = method == 0 ? 10 : 20;
  return e;
}

std::string sample_text(std::size_t length, std::uint32_t seed) {
  static const char* const words[] = {"alpha ", "beta ", "gamma ", "delta ", "epsilon ",
                                      "zeta ",  "eta ",  "theta ", "iota ",  "kappa\n"};
  std::string out;
  out.reserve(length + 16);
  // The added 1 keeps seed 0 from giving a state of 0, which the shifts and xors below could never
  // leave.
  std::uint32_t x = seed * 2654435761u + 1;
  while (out.size() < length) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    out += words[x % 10];
    // Numbers strewn between the words keep the text from being too regular.
    if (x % 7 == 0) out += std::to_string(x % 1000);
  }
  // The last word or number may overshoot `length`.
  out.resize(length);
  return out;
}

}  // namespace kiv_test
