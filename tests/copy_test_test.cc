// The decoder module on its own: one stored copy in a file, tested through test_copy, for
// every method it decodes (deflate through each streaming inflater the build has), intact and
// damaged in the ways that matter (a flipped byte in the middle, in the last bytes, a cut,
// bytes after the end, sizes and CRC-32 that disagree), empty entries, copies of several
// Zstandard frames or XZ streams, the copies it must leave untested, and the memory budget the
// decoders share: a copy waits for its memory rather than going untested.

#include "copy_test.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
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
  explicit CopyFile(const std::string& data, StreamingInflater inflater = StreamingInflater::Zlib) {
    dir_.write("copy", std::string(k_prefix, 'p') + data);
    fd_ = open(dir_.file("copy").c_str(), O_RDONLY);
    buffers_ = create_copy_test_buffers(inflater);
  }
  ~CopyFile() {
    destroy_copy_test_buffers(buffers_);
    if (fd_ >= 0) close(fd_);
  }
  CopyFile(const CopyFile&) = delete;
  CopyFile& operator=(const CopyFile&) = delete;

  CopyTestResult test(const StoredCopy& copy, DecoderMemoryBudget* budget,
                      const std::atomic<bool>* cancel = nullptr) {
    return test_copy(fd_, copy, buffers_, budget, cancel);
  }
  CopyTestResult test(const StoredCopy& copy) {
    DecoderMemoryBudget budget;
    return test(copy, &budget);
  }
  // With `bytes` given as the file's bytes from `offset` on, read already.
  CopyTestResult test_preloaded(const StoredCopy& copy, std::int64_t offset,
                                const std::string& bytes) {
    DecoderMemoryBudget budget;
    const CopySource source = {fd_, offset, reinterpret_cast<const unsigned char*>(bytes.data()),
                               bytes.size()};
    return test_copy(source, copy, buffers_, &budget);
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

const char* tested(const std::string& data, const StoredCopy& copy,
                   StreamingInflater inflater = StreamingInflater::Zlib) {
  CopyFile file(data, inflater);
  return verdict_name(file.test(copy).verdict);
}

const char* tested_within(const std::string& data, const StoredCopy& copy,
                          std::uint64_t budget_size) {
  CopyFile file(data);
  DecoderMemoryBudget budget(budget_size);
  return verdict_name(file.test(copy, &budget).verdict);
}

// The streaming inflaters of this build: large deflated copies are tested through each.
std::vector<StreamingInflater> inflaters() {
  std::vector<StreamingInflater> all = {StreamingInflater::Zlib};
  if (has_streaming_inflater(StreamingInflater::Isal)) all.push_back(StreamingInflater::Isal);
  return all;
}

const char* inflater_name(StreamingInflater inflater) {
  return inflater == StreamingInflater::Isal ? "ISA-L" : "zlib";
}

struct Method {
  std::string label;
  std::uint16_t method;
  std::uint16_t flags;
  std::function<std::string(const std::string&)> encode;
  StreamingInflater inflater = StreamingInflater::Zlib;
};

std::vector<Method> methods() {
  std::vector<Method> rows = {
      {"stored", 0, 0, [](const std::string& s) { return s; }},
      {"bzip2", 12, 0, bzip2_bytes},
      {"lzma", 14, 0, [](const std::string& s) { return lzma_bytes(s, false); }},
      {"lzma with end marker", 14, 2, [](const std::string& s) { return lzma_bytes(s, true); }},
      {"zstd", 93, 0, [](const std::string& s) { return zstd_bytes(s); }},
      {"xz", 95, 0, [](const std::string& s) { return xz_bytes(s); }},
  };
  for (const StreamingInflater inflater : inflaters()) {
    rows.push_back({std::string("deflate, streamed by ") + inflater_name(inflater), 8, 0,
                    [](const std::string& s) { return deflate_bytes(s, 9); }, inflater});
  }
  return rows;
}

// Each method at two sizes: one that fits a chunk (libdeflate's one call for deflate) and
// one of several chunks (the streaming inflaters, and every other decoder fed more than once).
const std::size_t k_sizes[] = {70000, 2 * k_copy_test_chunk + 12345};

TEST(CopyTest, EveryMethodPassesIntactAndCatchesEachKindOfDamage) {
  for (const std::size_t size : k_sizes) {
    const std::string content = sample_text(size, static_cast<std::uint32_t>(size));
    for (const Method& m : methods()) {
      SCOPED_TRACE(m.label + ", " + std::to_string(size) + " bytes");
      const auto verdict = [&](const std::string& data, const StoredCopy& copy) {
        return tested(data, copy, m.inflater);
      };
      const std::string data = m.encode(content);
      ASSERT_GT(data.size(), 64u);
      const StoredCopy copy = copy_of(content, m.method, data, m.flags);
      EXPECT_STREQ(verdict(data, copy), "Passed");

      std::string middle = data;
      middle[data.size() / 2] ^= 0x10;
      EXPECT_STREQ(verdict(middle, copy), "Damaged") << "a byte flipped in the middle";
      // Near the end: for deflate only the CRC-32 can tell, for the others their own checks
      // or the decoding.
      std::string last = data;
      last[data.size() - 3] ^= 0x01;
      EXPECT_STREQ(verdict(last, copy), "Damaged") << "a bit flipped in the last bytes";

      StoredCopy cut = copy;
      cut.compressed_size -= 7;
      if (m.method == 0) cut.uncompressed_size -= 7;
      EXPECT_STREQ(verdict(data, cut), "Damaged") << "the stream cut short";
      StoredCopy longer = copy;
      ++longer.uncompressed_size;
      EXPECT_STREQ(verdict(data, longer), "Damaged") << "an uncompressed size one too large";
      StoredCopy shorter = copy;
      --shorter.uncompressed_size;
      EXPECT_STREQ(verdict(data, shorter), "Damaged") << "an uncompressed size one too small";
      StoredCopy crc = copy;
      crc.crc32 ^= 0x80000000u;
      EXPECT_STREQ(verdict(data, crc), "Damaged") << "another CRC-32";

      if (m.method != 0) {
        // Bytes the stream does not take, which 7-Zip and bsdtar refuse; for deflate past the
        // inflater's read-ahead too.
        for (const std::size_t extra : {1, 100}) {
          const std::string padded = data + std::string(extra, '\x55');
          EXPECT_STREQ(verdict(padded, copy_of(content, m.method, padded, m.flags)), "Damaged")
              << extra << " bytes after the stream";
        }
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

TEST(CopyTest, OutputPastTheHeaderSizeIsDamagedInEveryDeflatePath) {
  // A stream that decodes to far more than the header says, read in one call and in chunks.
  const std::string content(20 * k_copy_test_chunk, 'z');
  const std::string data = deflate_bytes(content, 9);
  for (const StreamingInflater inflater : inflaters()) {
    for (const std::uint64_t claimed :
         {std::uint64_t{1000}, 3 * std::uint64_t{k_copy_test_chunk}}) {
      StoredCopy copy = copy_of(content, 8, data);
      copy.uncompressed_size = claimed;
      EXPECT_STREQ(tested(data, copy, inflater), "Damaged")
          << claimed << " by " << inflater_name(inflater);
    }
  }
}

TEST(CopyTest, EveryZstandardFrameAndXzStreamIsDecoded) {
  const std::string first = sample_text(3000, 1), second = sample_text(4000, 2);
  const std::string both = first + second;
  const std::string z1 = zstd_bytes(first), z2 = zstd_bytes(second);
  const std::string x1 = xz_bytes(first), x2 = xz_bytes(second, 0);
  const std::string pad(4, '\0');
  struct Case {
    const char* label;
    std::uint16_t method;
    std::string data;
    std::string content;
    const char* verdict;
  } cases[] = {
      {"zstd: two frames", 93, z1 + z2, both, "Passed"},
      {"zstd: two frames against the first one's header", 93, z1 + z2, first, "Damaged"},
      {"zstd: a skippable frame first", 93, zstd_skippable_frame("index") + z1, first, "Passed"},
      {"zstd: skippable frames between and after", 93,
       z1 + zstd_skippable_frame("", 15) + z2 + zstd_skippable_frame("end", 3), both, "Passed"},
      {"zstd: the second frame cut short", 93, z1 + z2.substr(0, z2.size() - 4), both, "Damaged"},
      {"zstd: a frame's header cut", 93, z1 + z2.substr(0, 3), first, "Damaged"},
      {"zstd: zeros after the last frame", 93, z1 + pad, first, "Damaged"},
      {"zstd: a skippable frame running past the end", 93,
       z1 + zstd_skippable_frame("abcdef").substr(0, 10), first, "Damaged"},
      {"xz: two streams", 95, x1 + x2, both, "Passed"},
      {"xz: two streams with padding between and after", 95, x1 + pad + pad + x2 + pad, both,
       "Passed"},
      {"xz: two streams against the first one's header", 95, x1 + x2, first, "Damaged"},
      {"xz: padding not in fours", 95, x1 + std::string(3, '\0'), first, "Damaged"},
      {"xz: bytes after the last stream", 95, x1 + "junk", first, "Damaged"},
      {"xz: the second stream cut short", 95, x1 + x2.substr(0, x2.size() - 2), both, "Damaged"},
  };
  for (const Case& c : cases) {
    EXPECT_STREQ(tested(c.data, copy_of(c.content, c.method, c.data)), c.verdict) << c.label;
  }
  // Frames that stand across a chunk's end, their headers too: every frame is a chunk and a
  // half long (stored blocks of random bytes), so one frame in two has its header at the
  // chunk's end or just past it.
  std::string random(k_copy_test_chunk + k_copy_test_chunk / 2, '\0');
  std::uint32_t x = 12345;
  for (char& c : random) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  std::string frames, content;
  for (int i = 0; i < 4; ++i) {
    frames += zstd_bytes(random);
    content += random;
    frames += zstd_skippable_frame(std::string(static_cast<std::size_t>(i) * 7, 's'));
  }
  EXPECT_STREQ(tested(frames, copy_of(content, 93, frames)), "Passed") << "frames across chunks";
}

TEST(CopyTest, AnEmptyEntryIsACompleteStreamOfNothing) {
  struct Case {
    const char* label;
    std::uint16_t method;
    std::uint16_t flags;
    std::string data;
    const char* verdict;
  } cases[] = {
      {"stored, no bytes", 0, 0, "", "Passed"},
      {"stored, one byte", 0, 0, "x", "Damaged"},
      // What zlib, Python's zipfile and bsdtar write, and what Go writes (an empty stored
      // block).
      {"deflate 03 00", 8, 0, std::string("\x03\x00", 2), "Passed"},
      {"deflate, a final empty stored block", 8, 0, std::string("\x01\x00\x00\xFF\xFF", 5),
       "Passed"},
      {"deflate 0xFF", 8, 0, "\xFF", "Damaged"},
      {"deflate, no bytes", 8, 0, "", "Damaged"},
      {"deflate 03 00 and a byte more", 8, 0, std::string("\x03\x00\x00", 3), "Damaged"},
      {"bzip2, an empty stream", 12, 0, bzip2_bytes(""), "Passed"},
      {"bzip2, no bytes", 12, 0, "", "Damaged"},
      {"lzma, an empty stream", 14, 0, lzma_bytes("", false), "Passed"},
      {"lzma, an end marker alone (Python's zipfile)", 14, 2, lzma_bytes("", true), "Passed"},
      {"lzma, properties alone", 14, 0, lzma_bytes("", false).substr(0, 9), "Damaged"},
      {"zstd, an empty frame", 93, 0, zstd_bytes(""), "Passed"},
      {"zstd, a skippable frame alone", 93, 0, zstd_skippable_frame("x"), "Passed"},
      {"zstd, no bytes", 93, 0, "", "Damaged"},
      {"xz, an empty stream", 95, 0, xz_bytes(""), "Passed"},
      {"xz, no bytes", 95, 0, "", "Damaged"},
      {"a method without a decoder", 98, 0, "garbage", "Untested"},
      {"encrypted", 8, 1, "garbage", "Untested"},
  };
  for (const Case& c : cases) {
    StoredCopy copy = copy_of("", c.method, c.data, c.flags);
    EXPECT_STREQ(tested(c.data, copy), c.verdict) << c.label;
    if (std::string(c.verdict) == "Passed") {
      copy.crc32 = 1;
      EXPECT_STREQ(tested(c.data, copy), "Damaged") << c.label << ", CRC-32 1";
    }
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

// An LZMA copy of `content` whose properties declare a dictionary of `dictionary` bytes.
std::string lzma_declaring(const std::string& content, std::uint32_t dictionary) {
  std::string data = lzma_bytes(content, false);
  for (int i = 0; i < 4; ++i) data[5 + i] = static_cast<char>(dictionary >> (8 * i));
  return data;
}

TEST(CopyTest, ADecoderLargerThanTheWholeBudgetIsUntestedAndOneWithinItPasses) {
  const std::string content = sample_text(50000, 4);
  // A Zstandard frame without its content size takes its window and two blocks; an XZ block
  // its dictionary, 4 GiB - 1 here.
  const std::string wide = zstd_bytes(content, 28);
  EXPECT_STREQ(tested(wide, copy_of(content, 93, wide)), "Untested");
  const std::string within = zstd_bytes(content, 27);
  EXPECT_STREQ(tested(within, copy_of(content, 93, within)), "Passed");
  const std::string xz = with_xz_dictionary(xz_bytes(content), 40);
  EXPECT_STREQ(tested(xz, copy_of(content, 95, xz)), "Untested");

  // Against a budget of 16 MiB: each method's decoder of about 1 MiB and about 32 MiB, and
  // bzip2's 3.7 MB against a budget of 2 MiB.
  const std::uint64_t budget = std::uint64_t{16} << 20;
  const std::string large = sample_text(std::size_t{33} << 20, 5);
  struct Case {
    const char* label;
    std::string content;
    std::uint16_t method;
    std::string data;
    std::uint64_t budget;
    const char* verdict;
  } cases[] = {
      {"zstd, window 2^20", content, 93, zstd_bytes(content, 20), budget, "Passed"},
      {"zstd, window 2^25", content, 93, zstd_bytes(content, 25), budget, "Untested"},
      {"zstd, a second frame with window 2^25", content + content, 93,
       zstd_bytes(content, 20) + zstd_bytes(content, 25), budget, "Untested"},
      // 0: 256 KiB, 30: 128 MiB (with_xz_dictionary's codes).
      {"xz, 256 KiB", content, 95, xz_bytes(content, 0), budget, "Passed"},
      {"xz, 128 MiB", content, 95, with_xz_dictionary(xz_bytes(content, 0), 30), budget,
       "Untested"},
      {"xz, 128 MiB in the second stream", content + content, 95,
       xz_bytes(content, 0) + with_xz_dictionary(xz_bytes(content, 0), 30), budget, "Untested"},
      // LZMA takes no more dictionary than the data needs.
      {"lzma, 64 MiB declared for 50 kB", content, 14, lzma_declaring(content, 64u << 20), budget,
       "Passed"},
      {"lzma, 64 MiB declared for 33 MiB", large, 14, lzma_declaring(large, 64u << 20), budget,
       "Untested"},
      {"bzip2 within 4 MiB", content, 12, bzip2_bytes(content), 4u << 20, "Passed"},
      {"bzip2 beyond 2 MiB", content, 12, bzip2_bytes(content), 2u << 20, "Untested"},
  };
  for (const Case& c : cases) {
    EXPECT_STREQ(tested_within(c.data, copy_of(c.content, c.method, c.data), c.budget), c.verdict)
        << c.label;
  }
}

TEST(CopyTest, AnLzmaDictionaryLargerThanTheDataCostsNothing) {
  // 4 GiB - 1 declared, for 50 kB of data: decoded with a dictionary of the data's size.
  const std::string content = sample_text(50000, 5);
  const std::string data = lzma_declaring(content, 0xFFFFFFFFu);
  EXPECT_STREQ(tested(data, copy_of(content, 14, data)), "Passed");
}

// A test of one copy in a thread of its own, against a budget the test holds part of.
class BlockedTest {
 public:
  BlockedTest(const std::string& data, const StoredCopy& copy, DecoderMemoryBudget* budget)
      : file_(data), thread_([this, copy, budget] {
          result_ = file_.test(copy, budget).verdict;
          done_ = true;
        }) {}
  ~BlockedTest() {
    if (thread_.joinable()) thread_.join();
  }
  BlockedTest(const BlockedTest&) = delete;
  BlockedTest& operator=(const BlockedTest&) = delete;

  bool done() const { return done_; }
  const char* verdict() {
    thread_.join();
    return verdict_name(result_);
  }

 private:
  CopyFile file_;
  CopyVerdict result_ = CopyVerdict::Unreadable;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// Waits, for at most a minute, until a request of the budget's waits.
bool someone_waits(const DecoderMemoryBudget& budget) {
  for (int i = 0; i < 6000 && budget.waiting() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return budget.waiting() > 0;
}

TEST(CopyTest, ACopyWaitsUntilItsDecoderFitsTheBudget) {
  const std::string content = sample_text(60000, 10);
  const std::string small_x = xz_bytes(content, 0), small_z = zstd_bytes(content, 18);
  const std::uint64_t mib = std::uint64_t{1} << 20;
  // The test holds 9 MiB of 16 while the copy's decoder needs 8 MiB and a little from the
  // start, or only for its second stream or frame, once it has decoded the first with less:
  // XZ then starts over, Zstandard lets its context go, and either waits holding nothing.
  // bzip2 needs 3.7 MB, the LZMA decoder of 60 kB some 90 kB.
  struct Case {
    const char* label;
    std::string content;
    std::uint16_t method;
    std::string data;
    std::uint64_t held;
  } cases[] = {
      {"bzip2", content, 12, bzip2_bytes(content), 13 * mib},
      {"lzma", content, 14, lzma_bytes(content, false), 16 * mib},
      {"xz", content, 95, with_xz_dictionary(small_x, 22), 9 * mib},  // 22: 8 MiB
      {"xz, the second stream", content + content, 95, small_x + with_xz_dictionary(small_x, 22),
       9 * mib},
      {"zstd", content, 93, zstd_bytes(content, 23), 9 * mib},
      {"zstd, the second frame", content + content, 93, small_z + zstd_bytes(content, 23), 9 * mib},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    DecoderMemoryBudget budget(16 * mib);
    ASSERT_TRUE(budget.acquire(c.held));
    BlockedTest test(c.data, copy_of(c.content, c.method, c.data), &budget);
    ASSERT_TRUE(someone_waits(budget));
    EXPECT_FALSE(test.done());
    budget.release(c.held);
    EXPECT_STREQ(test.verdict(), "Passed");
    EXPECT_EQ(budget.held(), 0u) << "the decoder's memory given back";
  }
}

TEST(CopyTest, AnAbandonedBudgetEndsTheWaitUntested) {
  const std::string content = sample_text(60000, 11);
  const std::string data = bzip2_bytes(content);
  DecoderMemoryBudget budget(std::uint64_t{4} << 20);
  ASSERT_TRUE(budget.acquire(budget.total()));
  BlockedTest test(data, copy_of(content, 12, data), &budget);
  ASSERT_TRUE(someone_waits(budget));
  budget.abandon();
  EXPECT_STREQ(test.verdict(), "Untested");
  EXPECT_FALSE(budget.acquire(1));
}

TEST(CopyTest, TheBudgetServesRequestsInTheirOrder) {
  // A large request that waits is not passed over by a small one that would fit.
  DecoderMemoryBudget budget(10);
  ASSERT_TRUE(budget.acquire(6));
  std::atomic<bool> large_held{false};
  std::thread large([&] {
    ASSERT_TRUE(budget.acquire(8));
    large_held = true;
  });
  ASSERT_TRUE(someone_waits(budget));
  EXPECT_FALSE(budget.try_acquire(1)) << "the small one goes after the large one";
  budget.release(6);
  large.join();
  EXPECT_TRUE(large_held);
  EXPECT_TRUE(budget.try_acquire(2));
  EXPECT_FALSE(budget.try_acquire(1));
  EXPECT_EQ(budget.held(), 10u);
}

// Limits this process's address space to what is in use now, from the sizes of its mappings,
// and `more`. False if it cannot tell what is in use or set the limit.
bool limit_address_space_beyond_use(std::uint64_t more) {
  std::uint64_t used = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    unsigned long pages = 0;
    if (std::fscanf(f, "%lu", &pages) == 1) {
      used = static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(getpagesize());
    }
    std::fclose(f);
  }
  rlimit limit{};
  limit.rlim_cur = limit.rlim_max = used + more;
  return used != 0 && setrlimit(RLIMIT_AS, &limit) == 0;
}

TEST(CopyTest, ADecoderTheSystemRefusesIsUntestedNotDamaged) {
  if (k_sanitizer_reserves_address_space) {
    GTEST_SKIP() << "a sanitizer's reserved address space leaves no room for an address limit";
  }
  // An XZ block whose dictionary (128 MiB) the budget allows but a process limited to 64 MiB
  // more address space than it has cannot allocate; without the limit it passes.
  const std::string content = sample_text(20000, 12);
  const std::string data = with_xz_dictionary(xz_bytes(content, 0), 30);
  const StoredCopy copy = copy_of(content, 95, data);
  EXPECT_STREQ(tested(data, copy), "Passed");
  CopyFile file(data);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (!limit_address_space_beyond_use(std::uint64_t{64} << 20)) _exit(2);
    _exit(file.test(copy).verdict == CopyVerdict::Untested ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// The same decoder refused only because another holder of the budget takes memory beside it:
// it is tried once more when it can have the budget to itself, and passes.
TEST(CopyTest, ADecoderRefusedBesideAnotherHolderPassesWhenTriedAlone) {
  if (k_sanitizer_reserves_address_space) {
    GTEST_SKIP() << "a sanitizer's reserved address space leaves no room for an address limit";
  }
  const std::string content = sample_text(20000, 13);
  const std::string data = with_xz_dictionary(xz_bytes(content, 0), 30);
  const StoredCopy copy = copy_of(content, 95, data);
  CopyFile file(data);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Room for the decoder (its 128 MiB dictionary and what it needs besides), but not beside
    // the 512 MiB that the other holder of the budget takes, although its share of the budget
    // leaves the decoder's free.
    constexpr std::size_t k_other_memory = std::size_t{512} << 20;
    constexpr std::uint64_t k_other_share = std::uint64_t{16} << 20;
    DecoderMemoryBudget budget;
    if (!budget.try_acquire(k_other_share)) _exit(2);
    void* other = std::malloc(k_other_memory);
    if (other == nullptr) _exit(2);
    std::memset(other, 1, 4096);
    std::atomic<bool> retried{false};
    std::thread holder([&] {
      // Lets go of its memory, then of its share, once the refused decoder waits for the
      // whole budget (or, should it never, after a while).
      const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (budget.waiting() == 0 && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      retried = budget.waiting() > 0;
      std::free(other);
      budget.release(k_other_share);
    });
    // 64 MiB of address space beyond what is in use, the other holder's memory included: far
    // less than the decoder takes, until the other's memory goes.
    if (!limit_address_space_beyond_use(std::uint64_t{64} << 20)) _exit(2);
    const CopyVerdict verdict = file.test(copy, &budget).verdict;
    holder.join();
    _exit(verdict == CopyVerdict::Passed && retried ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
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
  DecoderMemoryBudget budget;
  const CopyTestResult bad = test_copy(-1, copy_of(content, 8, data), buffers, &budget);
  destroy_copy_test_buffers(buffers);
  EXPECT_STREQ(verdict_name(bad.verdict), "Unreadable");
  EXPECT_EQ(bad.read_error, EBADF);
}

TEST(CopyTest, ACancelledTestStopsUntested) {
  const std::string content = sample_text(3 * k_copy_test_chunk, 9);
  const std::string data = bzip2_bytes(content);
  CopyFile file(data);
  DecoderMemoryBudget budget;
  std::atomic<bool> cancel{true};
  EXPECT_STREQ(verdict_name(file.test(copy_of(content, 12, data), &budget, &cancel).verdict),
               "Untested");
  cancel = false;
  EXPECT_STREQ(verdict_name(file.test(copy_of(content, 12, data), &budget, &cancel).verdict),
               "Passed");
  EXPECT_EQ(budget.held(), 0u);
}

// Bytes read already stand for the file's wherever they hold the whole copy, and only there:
// given a damaged version of them, a sound copy in the file tests damaged, and sound bytes
// that miss the copy's last byte leave it to the file.
TEST(CopyTest, BytesReadAlreadyStandForTheFileWhereTheyHoldTheCopy) {
  const std::string content = sample_text(20000, 71);
  const std::string data = deflate_bytes(content, 6);
  CopyFile file(data);
  const StoredCopy copy = copy_of(content, 8, data);
  std::string damaged = data;
  damaged[damaged.size() / 2] ^= 0x10;
  const std::string before(5, 'x');
  EXPECT_EQ(file.test_preloaded(copy, k_prefix, data).verdict, CopyVerdict::Passed);
  EXPECT_EQ(file.test_preloaded(copy, k_prefix, damaged).verdict, CopyVerdict::Damaged);
  EXPECT_EQ(file.test_preloaded(copy, k_prefix - 5, before + damaged).verdict,
            CopyVerdict::Damaged);
  EXPECT_EQ(file.test_preloaded(copy, k_prefix, damaged.substr(0, damaged.size() - 1)).verdict,
            CopyVerdict::Passed);
  EXPECT_EQ(file.test_preloaded(copy, k_prefix + 1, damaged.substr(1)).verdict,
            CopyVerdict::Passed);
}

}  // namespace
}  // namespace kiv_test
