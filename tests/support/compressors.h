// Test-only encoders for the methods that /t decodes, through the same libraries kiv links:
// each returns the bytes a ZIP entry of that method stores, so that tests can build entries
// (with zip_builder's raw entries) of methods that no ZIP tool on the machine writes, and
// damage them at known places.

#pragma once

#include <cstdint>
#include <string>

#include "support/zip_builder.h"

namespace kiv_test {

std::string deflate_bytes(const std::string& content, int level = 6);  // raw deflate
std::string bzip2_bytes(const std::string& content);
// ZIP's LZMA: version, properties size and the 5 properties, then the LZMA1 data, with an end
// marker when `end_marker` (which an entry announces with flag bit 1).
std::string lzma_bytes(const std::string& content, bool end_marker);
// One Zstandard frame; with `window_log` the frame is written without its content size and
// with that window, as a streaming compressor leaves it.
std::string zstd_bytes(const std::string& content, int window_log = 0);
// One XZ stream of one block, at xz's preset `preset` (its dictionary: 256 KiB at 0, 1 MiB at
// 1, 8 MiB at 6).
std::string xz_bytes(const std::string& content, int preset = 1);
// A Zstandard skippable frame (magic 0x184D2A50 + `variant`) holding `content`.
std::string zstd_skippable_frame(const std::string& content, unsigned variant = 0);

// `xz` (one stream of one block with an LZMA2 filter) with its dictionary size changed to
// `dictionary_code` (the filter's property byte: 40 for 4 GiB - 1), block header CRC fixed.
std::string with_xz_dictionary(std::string xz, unsigned char dictionary_code);

// An entry named `name` whose stored bytes are `data`, holding `content` by method `method`:
// CRC-32 and sizes from them, flags `flags`.
ZipEntry method_entry(const std::string& name, const std::string& content, std::uint16_t method,
                      const std::string& data, std::uint16_t flags = 0);

// Some bytes that compress, but not to nothing: words from a seeded generator.
std::string sample_text(std::size_t length, std::uint32_t seed);

}  // namespace kiv_test
