// The buffered streams against the plain truth: random seeks and reads of every size, near,
// behind, far and past the end, must deliver exactly the file's bytes; random writes must
// leave exactly their concatenation.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>

#include "stage_values.h"
#include "support/kiv_process.h"

namespace kiv_test {
namespace {

std::string random_bytes(std::mt19937_64& rng, std::size_t size) {
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(rng());
  return bytes;
}

TEST(InputStream, RandomSeeksAndReadsDeliverTheFilesBytes) {
  ScratchDir dir;
  std::mt19937_64 rng(7);
  const std::string content = random_bytes(rng, 700000);
  dir.write("in.bin", content);
  static InputStream stream;  // large: keep it off the stack
  ASSERT_TRUE(open_input_stream(&stream, dir.file("in.bin").c_str()));

  std::int64_t position = 0;
  std::string got(200000, '\0');
  for (int step = 0; step < 20000; ++step) {
    SCOPED_TRACE("step " + std::to_string(step));
    switch (rng() % 6) {  // where the next read starts, relative to the last one
      case 0:
        position += static_cast<std::int64_t>(rng() % 64);  // within the buffer
        break;
      case 1:
        position += static_cast<std::int64_t>(rng() % 20000);  // a hop ahead
        break;
      case 2:
        position -= static_cast<std::int64_t>(rng() % 70000);  // back, near or not
        break;
      case 3:
        position = static_cast<std::int64_t>(rng() % (content.size() + 100));  // anywhere
        break;
      default:
        break;  // straight on
    }
    if (position < 0) position = 0;
    if (position > static_cast<std::int64_t>(content.size()) + 100) position /= 2;
    seek_input(&stream, position);
    ASSERT_EQ(tell_input(stream), position);
    const std::size_t sizes[] = {1, 4, 26, 300, 5000, 16383, 16384, 65536, 150000};
    const std::size_t length = sizes[rng() % std::size(sizes)];
    std::size_t n = 0;
    if (length <= k_input_buffer_size && rng() % 2 == 0) {
      // A view delivers all or nothing, and moves only past what it delivers.
      const unsigned char* view = view_input(&stream, length);
      if (view != nullptr) {
        n = length;
        std::memcpy(got.data(), view, n);
      } else {
        ASSERT_EQ(tell_input(stream), position);
        n = read_input(&stream, got.data(), length);
      }
    } else {
      n = read_input(&stream, got.data(), length);
    }
    const std::size_t left = position >= static_cast<std::int64_t>(content.size())
                                 ? 0
                                 : content.size() - static_cast<std::size_t>(position);
    ASSERT_EQ(n, std::min(length, left));
    if (n > 0) {
      ASSERT_EQ(got.compare(0, n, content, static_cast<std::size_t>(position), n), 0);
    }
    ASSERT_EQ(stream.error, 0);
    position += static_cast<std::int64_t>(n);
    ASSERT_EQ(tell_input(stream), position);
  }
  close_input_stream(&stream);
}

// What a refill reads, by how reading has moved: sequential reading reads further ahead each
// time, a hop back near the buffer reads a whole buffer around the target, a far hop only what
// the caller wants (for a header, the page or two that hold it), and no refill reads less than
// is needed or more than a buffer holds.
TEST(RefillPolicy, EachWayOfReadingGetsItsRefill) {
  struct Case {
    const char* label;
    InputAccess access;
    std::int64_t position;
    std::size_t buffered, need, expected, last_refill;
    RefillPlan want;
  };
  constexpr std::size_t full = k_input_buffer_size;
  // clang-format off
  const Case cases[] = {
      {"sequential, first time",              InputAccess::Sequential, 1000,   0,   30,   30,    0,     {1000, 4096}},
      {"sequential doubles the last refill",  InputAccess::Sequential, 1000,   0,   30,   30,    8192,  {1000, 16384}},
      {"sequential, at most a buffer",        InputAccess::Sequential, 1000,   0,   30,   30,    full,  {1000, full}},
      {"sequential keeps what is buffered",   InputAccess::Sequential, 1000,   10,  30,   30,    0,     {1000, 4096}},
      {"near reads a buffer around",          InputAccess::Near,       100000, 0,   30,   30,    4096,  {81920, full}},
      {"near the start of the file",          InputAccess::Near,       5000,   0,   30,   30,    4096,  {0, full}},
      {"near, with bytes buffered, as far",   InputAccess::Near,       100000, 10,  30,   30,    4096,  {100000, 4096}},
      {"far, a header: its page",             InputAccess::Far,        100000, 0,   30,   30,    0,     {98304, 4096}},
      {"far, a header across a page's end",   InputAccess::Far,        102390, 0,   30,   30,    0,     {98304, 8192}},
      {"far, one entry's data",               InputAccess::Far,        100000, 0,   1,    20000, 0,     {100000, 20000}},
      {"far, more than a buffer",             InputAccess::Far,        100000, 0,   1,    full * 3, 0,  {100000, full}},
      {"never less than needed",              InputAccess::Far,        100000, 0,   9000, 30,    0,     {100000, 9000}},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const RefillPlan got =
        plan_refill(c.access, c.position, c.buffered, c.need, c.expected, c.last_refill);
    EXPECT_EQ(got.start, c.want.start);
    EXPECT_EQ(got.length, c.want.length);
  }
}

TEST(InputStream, ReadErrorIsKeptAndReported) {
  ScratchDir dir;
  static InputStream stream;
  ASSERT_TRUE(open_input_stream(&stream, dir.path().c_str()));  // a directory reads as EISDIR
  char byte;
  EXPECT_EQ(read_input(&stream, &byte, 1), 0u);
  EXPECT_EQ(stream.error, EISDIR);
  close_input_stream(&stream);
}

TEST(OutputStream, RandomWritesLeaveTheirConcatenation) {
  ScratchDir dir;
  std::mt19937_64 rng(11);
  static OutputStream stream;
  const int fd = open(dir.file("out.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  attach_output_stream(&stream, fd);
  std::string expected;
  const std::size_t sizes[] = {0, 2, 4, 30, 46, 4095, 4096, 65535, 65536, 70000, 300000};
  for (int step = 0; step < 3000; ++step) {
    const std::string piece = random_bytes(rng, sizes[rng() % std::size(sizes)]);
    ASSERT_TRUE(write_output(&stream, piece.data(), piece.size()));
    expected += piece;
    ASSERT_EQ(stream.position, static_cast<std::int64_t>(expected.size()));
  }
  ASSERT_TRUE(flush_output(&stream));
  ASSERT_EQ(close(fd), 0);
  stream.fd = -1;
  EXPECT_EQ(dir.read("out.bin"), expected);
}

// Copies between the streams, through the input's buffer, read straight into the output's and,
// where the files allow it, in the kernel, interleaved with plain writes and with reads that
// leave part of a copy in the input's buffer, must leave exactly the bytes copied.
TEST(CopyStreamData, CopiesLeaveExactlyTheInputsBytesEitherWay) {
  ScratchDir dir;
  std::mt19937_64 rng(13);
  const std::string content = random_bytes(rng, 3000000);
  dir.write("in.bin", content);
  static InputStream input;
  static OutputStream output;
  for (const bool kernel : {true, false}) {
    for (const bool buffered_first : {false, true}) {
      SCOPED_TRACE(std::string(kernel ? "kernel copies allowed" : "no kernel copies") +
                   (buffered_first ? ", a read before each copy" : ", copies alone"));
      ASSERT_TRUE(open_input_stream(&input, dir.file("in.bin").c_str()));
      const int fd = open(dir.file("out.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ASSERT_GE(fd, 0);
      attach_output_stream(&output, fd);
      output.kernel_copy = kernel;
      std::string expected;
      const std::size_t lengths[] = {0,     1,     30,     300,     4096,    65535,
                                     65536, 65537, 200000, 1000001, 1048576, 1500000};
      for (int step = 0; step < 400; ++step) {
        if (rng() % 3 == 0) {
          const std::string piece = random_bytes(rng, rng() % 5000);
          ASSERT_TRUE(write_output(&output, piece.data(), piece.size()));
          expected += piece;
        }
        const std::size_t length = lengths[rng() % std::size(lengths)];
        const std::size_t from = rng() % (content.size() - length);
        if (buffered_first && from >= 10) {
          // A small read just before leaves the copy's first bytes in the input's buffer.
          char before[10];
          seek_input(&input, static_cast<std::int64_t>(from - 10));
          ASSERT_EQ(read_input(&input, before, sizeof before), sizeof before);
          ASSERT_EQ(std::memcmp(before, content.data() + from - 10, sizeof before), 0);
        }
        seek_input(&input, static_cast<std::int64_t>(from));
        std::uint64_t missing = 1;
        ASSERT_EQ(copy_stream_data(&input, &output, length, &missing), CopyResult::Copied);
        EXPECT_EQ(missing, 0u);
        EXPECT_EQ(tell_input(input), static_cast<std::int64_t>(from + length));
        expected.append(content, from, length);
        ASSERT_EQ(output.position, static_cast<std::int64_t>(expected.size()));
      }
      // Past the end of the input the copy stops with what was missing.
      seek_input(&input, static_cast<std::int64_t>(content.size() - 100000));
      std::uint64_t missing = 0;
      EXPECT_EQ(copy_stream_data(&input, &output, 300000, &missing), CopyResult::ShortInput);
      EXPECT_EQ(missing, 200000u);
      expected.append(content, content.size() - 100000, 100000);
      ASSERT_TRUE(flush_output(&output));
      ASSERT_EQ(close(fd), 0);
      output.fd = -1;
      close_input_stream(&input);
      EXPECT_TRUE(dir.read("out.bin") == expected);
    }
  }
}

}  // namespace
}  // namespace kiv_test
