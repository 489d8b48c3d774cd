// The decoder module on its own: one stored copy in a file, tested through test_copy, for
// every method it decodes, intact and damaged in the ways that matter (a flipped byte in the
// middle, in the last bytes, a cut, sizes and CRC-32 that disagree), and the copies it must
// leave untested.

#include "copy_test.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "support/compressors.h"
#include "support/kiv_process.h"
#include "support/zip_builder.h"

namespace kiv_test {
namespace {

const char* verdict_name(CopyVerdict v) {
  switch (v) {
    case CopyVerdict::Passed:
      return "Passed";
    case CopyVerdict::Damaged:
      return "Damaged";
    case CopyVerdict::Untested:
      return "Untested";
    case CopyVerdict::Unreadable:
      return "Unreadable";
  }
  return "?";
}

constexpr std::int64_t k_prefix = 37;  // the data does not start at offset 0

// A file holding some bytes, then `data`, open for reading, with one buffer set.
class CopyFile {
 public:
  explicit CopyFile(const std::string& data) {
    dir_.write("copy", std::string(k_prefix, 'p') + data);
    fd_ = open(dir_.file("copy").c_str(), O_RDONLY);
    buffers_ = create_copy_test_buffers();
  }
  ~CopyFile() {
    destroy_copy_test_buffers(buffers_);
    if (fd_ >= 0) close(fd_);
  }
  CopyFile(const CopyFile&) = delete;
  CopyFile& operator=(const CopyFile&) = delete;

  CopyTestResult test(const StoredCopy& copy, const std::atomic<bool>* cancel = nullptr) {
    return test_copy(fd_, copy, buffers_, cancel);
  }

 private:
  ScratchDir dir_;
  int fd_ = -1;
  CopyTestBuffers* buffers_ = nullptr;
};

StoredCopy copy_of(const std::string& content, std::uint16_t method, const std::string& data,
                   std::uint16_t flags = 0) {
  StoredCopy c;
  c.data_offset = k_prefix;
  c.method = method;
  c.flags = flags;
  c.crc32 = crc32_of(content);
  c.compressed_size = data.size();
  c.uncompressed_size = content.size();
  return c;
}

const char* tested(const std::string& data, const StoredCopy& copy) {
  CopyFile file(data);
  return verdict_name(file.test(copy).verdict);
}

struct Method {
  const char* label;
  std::uint16_t method;
  std::uint16_t flags;
  std::function<std::string(const std::string&)> encode;
  bool takes_trailing_bytes;  // bytes after the stream's end are allowed
};

const std::vector<Method>& methods() {
  static const std::vector<Method> rows = {
      {"stored", 0, 0, [](const std::string& s) { return s; }, false},
      {"deflate", 8, 0, [](const std::string& s) { return deflate_bytes(s, 9); }, true},
      {"bzip2", 12, 0, bzip2_bytes, true},
      {"lzma", 14, 0, [](const std::string& s) { return lzma_bytes(s, false); }, true},
      {"lzma with end marker", 14, 2, [](const std::string& s) { return lzma_bytes(s, true); },
       true},
      {"zstd", 93, 0, [](const std::string& s) { return zstd_bytes(s); }, true},
      {"xz", 95, 0, xz_bytes, true},
  };
  return rows;
}

// Each method at two sizes: one that fits a chunk (libdeflate's one call for deflate) and
// one of several chunks (zlib's stream, and every other decoder fed more than once).
const std::size_t k_sizes[] = {70000, 2 * k_copy_test_chunk + 12345};

TEST(CopyTest, EveryMethodPassesIntactAndCatchesEachKindOfDamage) {
  for (const std::size_t size : k_sizes) {
    const std::string content = sample_text(size, static_cast<std::uint32_t>(size));
    for (const Method& m : methods()) {
      SCOPED_TRACE(std::string(m.label) + ", " + std::to_string(size) + " bytes");
      const std::string data = m.encode(content);
      ASSERT_GT(data.size(), 64u);
      const StoredCopy copy = copy_of(content, m.method, data, m.flags);
      EXPECT_STREQ(tested(data, copy), "Passed");

      std::string middle = data;
      middle[data.size() / 2] ^= 0x10;
      EXPECT_STREQ(tested(middle, copy), "Damaged") << "a byte flipped in the middle";
      // Near the end: for deflate only the CRC-32 can tell, for the others their own checks
      // or the decoding.
      std::string last = data;
      last[data.size() - 3] ^= 0x01;
      EXPECT_STREQ(tested(last, copy), "Damaged") << "a bit flipped in the last bytes";

      StoredCopy cut = copy;
      cut.compressed_size -= 7;
      if (m.method == 0) cut.uncompressed_size -= 7;
      EXPECT_STREQ(tested(data, cut), "Damaged") << "the stream cut short";
      StoredCopy longer = copy;
      ++longer.uncompressed_size;
      EXPECT_STREQ(tested(data, longer), "Damaged") << "an uncompressed size one too large";
      StoredCopy shorter = copy;
      --shorter.uncompressed_size;
      EXPECT_STREQ(tested(data, shorter), "Damaged") << "an uncompressed size one too small";
      StoredCopy crc = copy;
      crc.crc32 ^= 0x80000000u;
      EXPECT_STREQ(tested(data, crc), "Damaged") << "another CRC-32";

      if (m.takes_trailing_bytes) {
        const std::string padded = data + std::string(100, '\x55');
        StoredCopy with_tail = copy_of(content, m.method, padded, m.flags);
        EXPECT_STREQ(tested(padded, with_tail), "Passed") << "bytes after the stream";
      }
    }
  }
}

TEST(CopyTest, InvalidStreamsAreDamaged) {
  const std::string content = sample_text(5000, 7);
  // A deflate block of the reserved type 3, a bzip2 stream without its magic, LZMA properties
  // no LZMA has, and headers of neither Zstandard nor XZ.
  struct Case {
    const char* label;
    std::uint16_t method;
    std::string data;
  } cases[] = {
      {"deflate block type 3", 8, "\x07" + std::string(40, 'x')},
      {"bzip2 without magic", 12, "BZx9" + std::string(40, 'x')},
      {"lzma properties past 224", 14,
       std::string("\x09\x14\x05\x00\xE1\x00\x00\x10\x00", 9) + std::string(40, 'x')},
      {"lzma header cut", 14, std::string("\x09\x14", 2)},
      {"zstd magic wrong", 93, std::string(40, 'x')},
      {"xz magic wrong", 95, std::string(40, 'x')},
  };
  for (const Case& c : cases) {
    EXPECT_STREQ(tested(c.data, copy_of(content, c.method, c.data)), "Damaged") << c.label;
  }
}

TEST(CopyTest, OutputPastTheHeaderSizeIsDamagedInBothDeflatePaths) {
  // A stream that decodes to far more than the header says, read in one call and in chunks.
  const std::string content(20 * k_copy_test_chunk, 'z');
  const std::string data = deflate_bytes(content, 9);
  for (const std::uint64_t claimed : {std::uint64_t{1000}, 3 * std::uint64_t{k_copy_test_chunk}}) {
    StoredCopy copy = copy_of(content, 8, data);
    copy.uncompressed_size = claimed;
    EXPECT_STREQ(tested(data, copy), "Damaged") << claimed;
  }
}

TEST(CopyTest, OnlyTheFirstZstandardFrameAndXzStreamAreDecoded) {
  const std::string first = sample_text(3000, 1), second = sample_text(4000, 2);
  for (const auto& [method, encode] :
       std::vector<std::pair<std::uint16_t, std::function<std::string(const std::string&)>>>{
           {93, [](const std::string& s) { return zstd_bytes(s); }}, {95, xz_bytes}}) {
    const std::string data = encode(first) + encode(second);
    EXPECT_STREQ(tested(data, copy_of(first, method, data)), "Passed") << method;
    EXPECT_STREQ(tested(data, copy_of(first + second, method, data)), "Damaged") << method;
  }
}

TEST(CopyTest, EmptyContentPassesByItsCrcAlone) {
  // Whatever the method and the bytes, even a method without a decoder.
  for (const int method : {0, 8, 9, 12, 14, 93, 95, 98}) {
    StoredCopy copy = copy_of("", static_cast<std::uint16_t>(method), "garbage");
    EXPECT_STREQ(tested("garbage", copy), "Passed") << method;
    copy.crc32 = 1;
    EXPECT_STREQ(tested("garbage", copy), "Damaged") << method;
  }
}

TEST(CopyTest, EncryptedEntriesAndOtherMethodsAreUntested) {
  const std::string content = sample_text(2000, 3);
  const std::string data = deflate_bytes(content);
  EXPECT_STREQ(tested(data, copy_of(content, 8, data, 0x0001)), "Untested") << "encrypted";
  EXPECT_STREQ(tested(content, copy_of(content, 0, content, 0x0001)), "Untested");
  for (const int method : {1, 6, 9, 10, 18, 19, 96, 97, 98}) {
    EXPECT_STREQ(tested(data, copy_of(content, static_cast<std::uint16_t>(method), data)),
                 "Untested")
        << method;
  }
}

TEST(CopyTest, DecodersThatWouldNeedTooMuchMemoryAreUntested) {
  const std::string content = sample_text(50000, 4);
  // A Zstandard frame whose window is 2^28 bytes, and an XZ block whose dictionary is
  // 4 GiB - 1: beyond what a decoder may take.
  const std::string wide = zstd_bytes(content, k_max_zstandard_window_log + 1);
  EXPECT_STREQ(tested(wide, copy_of(content, 93, wide)), "Untested");
  const std::string within = zstd_bytes(content, k_max_zstandard_window_log);
  EXPECT_STREQ(tested(within, copy_of(content, 93, within)), "Passed");
  const std::string xz = with_xz_dictionary(xz_bytes(content), 40);
  EXPECT_STREQ(tested(xz, copy_of(content, 95, xz)), "Untested");
}

TEST(CopyTest, AnLzmaDictionaryLargerThanTheDataCostsNothing) {
  // 4 GiB - 1 declared, for 50 kB of data: decoded with a dictionary of the data's size.
  const std::string content = sample_text(50000, 5);
  std::string data = lzma_bytes(content, false);
  for (int i = 5; i < 9; ++i) data[i] = '\xFF';
  EXPECT_STREQ(tested(data, copy_of(content, 14, data)), "Passed");
}

TEST(CopyTest, AnLzmaEndMarkerMustBeAnnounced) {
  const std::string content = sample_text(8000, 6);
  const std::string marked = lzma_bytes(content, true);
  EXPECT_STREQ(tested(marked, copy_of(content, 14, marked, 0x0002)), "Passed");
  // Flag bit 1 announces a marker that need not come, once the size is reached.
  const std::string plain = lzma_bytes(content, false);
  EXPECT_STREQ(tested(plain, copy_of(content, 14, plain, 0x0002)), "Passed");
  // A marker nobody announced is not part of an LZMA stream of known size.
  EXPECT_STREQ(tested(marked, copy_of(content, 14, marked, 0)), "Damaged");
}

TEST(CopyTest, ReadFailuresAreReportedNotJudged) {
  const std::string content = sample_text(3000, 8);
  const std::string data = deflate_bytes(content);
  CopyFile file(data);
  // The file ends inside the data.
  StoredCopy past = copy_of(content, 8, data);
  past.data_offset = 40;
  const CopyTestResult ended = file.test(past);
  EXPECT_STREQ(verdict_name(ended.verdict), "Unreadable");
  EXPECT_EQ(ended.read_error, 0);
  CopyTestBuffers* buffers = create_copy_test_buffers();
  const CopyTestResult bad = test_copy(-1, copy_of(content, 8, data), buffers);
  destroy_copy_test_buffers(buffers);
  EXPECT_STREQ(verdict_name(bad.verdict), "Unreadable");
  EXPECT_EQ(bad.read_error, EBADF);
}

TEST(CopyTest, ACancelledTestStopsUntested) {
  const std::string content = sample_text(3 * k_copy_test_chunk, 9);
  const std::string data = bzip2_bytes(content);
  CopyFile file(data);
  std::atomic<bool> cancel{true};
  EXPECT_STREQ(verdict_name(file.test(copy_of(content, 12, data), &cancel).verdict), "Untested");
  cancel = false;
  EXPECT_STREQ(verdict_name(file.test(copy_of(content, 12, data), &cancel).verdict), "Passed");
}

}  // namespace
}  // namespace kiv_test
