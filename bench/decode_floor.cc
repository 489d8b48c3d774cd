// The decoding floor of `kiv /t`: decodes every entry of one archive (kiv's output, whose
// entries are the chosen copies) and checks each against its CRC-32 and uncompressed size,
// doing nothing else: no choice, no writing. Stored entries go through a CRC-32 alone,
// deflated ones through the decoder that --decoder names:
//   libdeflate  one call per entry, whole entries in memory, in buffers sized for the largest
//               entry: the fastest decoder here, for sets of moderate entries (the 3,000-file
//               set's are at most 1.3 MB), not for archives of huge ones;
//   zlib, isal  zlib's or ISA-L's streaming inflate, through 2 MiB chunks of input and output
//               (isal where the header was found when this was built);
//   kiv         what kiv /t does: libdeflate for entries whose sizes both fit 2 MiB, ISA-L's
//               stream (or zlib's without it) for the others. The default.
// Entries are spread over threads that take the next one as they finish. With --largest only
// the largest entry is decoded: one core's time for it.
//
//   decode_floor [--threads N] [--decoder NAME] [--largest] ARCHIVE
//
// Prints the entries and bytes decoded, the entries that failed and the wall time; exits 1
// when any entry fails, 2 on a usage or read error. The archive is read through its central
// directory (classic or ZIP64 end records, ZIP64 sizes and offsets in central headers).

#include <fcntl.h>
#include <libdeflate.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>
#if __has_include(<isa-l/igzip_lib.h>)
#include <isa-l/igzip_lib.h>
#define HAVE_ISAL 1
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Entry {
  std::uint64_t header_offset = 0;
  std::uint64_t compressed_size = 0;
  std::uint64_t uncompressed_size = 0;
  std::uint32_t crc = 0;
  std::uint16_t method = 0;
};

std::uint32_t u16(const unsigned char* p) { return p[0] | (p[1] << 8); }
std::uint32_t u32(const unsigned char* p) { return u16(p) | (u16(p + 2) << 16); }
std::uint64_t u64(const unsigned char* p) {
  return u32(p) | (static_cast<std::uint64_t>(u32(p + 4)) << 32);
}

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "decode_floor: %s\n", what.c_str());
  std::exit(2);
}

void read_at(int fd, std::uint64_t offset, void* into, std::size_t length) {
  std::size_t done = 0;
  while (done < length) {
    const ssize_t got = pread(fd, static_cast<char*>(into) + done, length - done,
                              static_cast<off_t>(offset + done));
    if (got <= 0) fail("cannot read the archive");
    done += static_cast<std::size_t>(got);
  }
}

std::vector<Entry> read_directory(int fd, std::uint64_t size) {
  const std::uint64_t tail_length = std::min<std::uint64_t>(size, 22 + 65535);
  std::vector<unsigned char> tail(tail_length);
  read_at(fd, size - tail_length, tail.data(), tail_length);
  std::int64_t end = -1;
  for (std::int64_t at = static_cast<std::int64_t>(tail_length) - 22; at >= 0; --at) {
    if (u32(&tail[at]) == 0x06054b50) {
      end = at;
      break;
    }
  }
  if (end < 0) fail("no end record");
  std::uint64_t count = u16(&tail[end + 10]);
  std::uint64_t directory_size = u32(&tail[end + 12]);
  std::uint64_t directory_offset = u32(&tail[end + 16]);
  const std::uint64_t end_offset = size - tail_length + static_cast<std::uint64_t>(end);
  if (end_offset >= 20) {
    unsigned char locator[20];
    read_at(fd, end_offset - 20, locator, 20);
    if (u32(locator) == 0x07064b50) {
      unsigned char zip64[56];
      read_at(fd, u64(locator + 8), zip64, 56);
      count = u64(zip64 + 32);
      directory_size = u64(zip64 + 40);
      directory_offset = u64(zip64 + 48);
    }
  }
  std::vector<unsigned char> directory(directory_size);
  read_at(fd, directory_offset, directory.data(), directory_size);
  std::vector<Entry> entries;
  std::size_t at = 0;
  for (std::uint64_t i = 0; i < count; ++i) {
    if (at + 46 > directory.size() || u32(&directory[at]) != 0x02014b50) fail("bad directory");
    const unsigned char* h = &directory[at];
    Entry e;
    e.method = static_cast<std::uint16_t>(u16(h + 10));
    e.crc = u32(h + 16);
    e.compressed_size = u32(h + 20);
    e.uncompressed_size = u32(h + 24);
    e.header_offset = u32(h + 42);
    const std::size_t name = u16(h + 28), extra = u16(h + 30), comment = u16(h + 32);
    // A ZIP64 field lists the members that hold their sentinel, in this order.
    for (std::size_t x = at + 46 + name; x + 4 <= at + 46 + name + extra;) {
      const std::size_t length = u16(&directory[x + 2]);
      if (u16(&directory[x]) == 1) {
        const unsigned char* v = &directory[x + 4];
        if (e.uncompressed_size == 0xFFFFFFFF) e.uncompressed_size = u64(v), v += 8;
        if (e.compressed_size == 0xFFFFFFFF) e.compressed_size = u64(v), v += 8;
        if (e.header_offset == 0xFFFFFFFF) e.header_offset = u64(v);
      }
      x += 4 + length;
    }
    entries.push_back(e);
    at += 46 + name + extra + comment;
  }
  return entries;
}

enum class Decoder { Libdeflate, Zlib, Isal, Kiv };

// kiv's chunk: the streaming decoders read and write through buffers of this size.
constexpr std::size_t k_chunk = std::size_t{2} << 20;

// One thread's buffers, allocated once and never cleared: the floor pays for no more than the
// decoding. Whole-entry buffers are sized for the largest entry when libdeflate takes entries
// of any size, for a chunk otherwise.
struct Worker {
  Worker(std::size_t in_size, std::size_t out_size)
      : in(new unsigned char[in_size]), out(new unsigned char[out_size]), out_size(out_size) {}
  std::unique_ptr<unsigned char[]> in, out;
  std::size_t out_size;
  libdeflate_decompressor* decompressor = libdeflate_alloc_decompressor();
  z_stream z{};
  bool z_ready = false;
#ifdef HAVE_ISAL
  inflate_state isal{};
#endif
  ~Worker() {
    libdeflate_free_decompressor(decompressor);
    if (z_ready) inflateEnd(&z);
  }
};

// Streams entry `e`, whose data begins at `data`, through a chunk of input and one of output.
bool inflate_streamed(int fd, Worker* w, const Entry& e, std::uint64_t data, Decoder decoder) {
  if (decoder == Decoder::Zlib) {
    if (!w->z_ready) {
      if (inflateInit2(&w->z, -15) != Z_OK) fail("inflateInit2");
      w->z_ready = true;
    } else {
      inflateReset(&w->z);
    }
  }
#ifdef HAVE_ISAL
  if (decoder == Decoder::Isal) {
    isal_inflate_init(&w->isal);
    w->isal.crc_flag = ISAL_DEFLATE;
  }
#endif
  std::uint64_t left = e.compressed_size, total = 0;
  std::uint32_t crc = 0;
  std::size_t available = 0;
  const unsigned char* next = nullptr;
  for (;;) {
    if (available == 0 && left > 0) {
      const std::size_t length = static_cast<std::size_t>(std::min<std::uint64_t>(left, k_chunk));
      read_at(fd, data, w->in.get(), length);
      data += length;
      left -= length;
      next = w->in.get();
      available = length;
    }
    std::size_t made = 0;
    bool ended = false;
    if (decoder == Decoder::Zlib) {
      w->z.next_in = const_cast<unsigned char*>(next);
      w->z.avail_in = static_cast<uInt>(available);
      w->z.next_out = w->out.get();
      w->z.avail_out = static_cast<uInt>(k_chunk);
      const int status = inflate(&w->z, Z_NO_FLUSH);
      if (status != Z_OK && status != Z_STREAM_END && status != Z_BUF_ERROR) return false;
      made = k_chunk - w->z.avail_out;
      next = w->z.next_in;
      available = w->z.avail_in;
      ended = status == Z_STREAM_END;
      if (status == Z_BUF_ERROR && made == 0 && left == 0) return false;
    } else {
#ifdef HAVE_ISAL
      w->isal.next_in = const_cast<unsigned char*>(next);
      w->isal.avail_in = static_cast<std::uint32_t>(available);
      w->isal.next_out = w->out.get();
      w->isal.avail_out = static_cast<std::uint32_t>(k_chunk);
      const int status = isal_inflate(&w->isal);
      if (status < 0) return false;
      made = k_chunk - w->isal.avail_out;
      next = w->isal.next_in;
      available = w->isal.avail_in;
      ended = w->isal.block_state == ISAL_BLOCK_FINISH;
      if (!ended && made == 0 && available == 0 && left == 0) return false;
#endif
    }
    crc = static_cast<std::uint32_t>(libdeflate_crc32(crc, w->out.get(), made));
    total += made;
    if (total > e.uncompressed_size) return false;
    if (ended) break;
  }
  return total == e.uncompressed_size && crc == e.crc;
}

bool test_entry(int fd, Worker* w, const Entry& e, Decoder decoder) {
  unsigned char header[30];
  read_at(fd, e.header_offset, header, 30);
  const std::uint64_t data = e.header_offset + 30 + u16(header + 26) + u16(header + 28);
  if (e.method == 0) {
    if (e.compressed_size != e.uncompressed_size) return false;
    std::uint32_t crc = 0;
    for (std::uint64_t done = 0; done < e.compressed_size;) {
      const std::size_t length =
          static_cast<std::size_t>(std::min<std::uint64_t>(e.compressed_size - done, k_chunk));
      read_at(fd, data + done, w->in.get(), length);
      crc = static_cast<std::uint32_t>(libdeflate_crc32(crc, w->in.get(), length));
      done += length;
    }
    return crc == e.crc;
  }
  if (e.method != 8) return true;  // not part of the floor: the sets hold stored and deflated
  if (decoder == Decoder::Kiv) {
    const bool fits = e.compressed_size <= k_chunk && e.uncompressed_size <= k_chunk;
#ifdef HAVE_ISAL
    decoder = fits ? Decoder::Libdeflate : Decoder::Isal;
#else
    decoder = fits ? Decoder::Libdeflate : Decoder::Zlib;
#endif
  }
  if (decoder != Decoder::Libdeflate) return inflate_streamed(fd, w, e, data, decoder);
  const std::size_t length = static_cast<std::size_t>(e.compressed_size);
  read_at(fd, data, w->in.get(), length);
  const std::size_t expected = static_cast<std::size_t>(e.uncompressed_size);
  std::size_t made = 0;
  if (libdeflate_deflate_decompress(w->decompressor, w->in.get(), length, w->out.get(), expected,
                                    &made) != LIBDEFLATE_SUCCESS) {
    return false;
  }
  return made == expected && libdeflate_crc32(0, w->out.get(), made) == e.crc;
}

}  // namespace

int main(int argc, char** argv) {
  unsigned threads = std::thread::hardware_concurrency();
  Decoder decoder = Decoder::Kiv;
  bool largest = false;
  const char* path = nullptr;
  const char* usage =
      "usage: decode_floor [--threads N] [--decoder libdeflate|zlib|isal|kiv] [--largest] ARCHIVE";
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--threads") == 0 && i + 1 < argc) {
      threads = static_cast<unsigned>(std::atoi(argv[++i]));
    } else if (std::strcmp(argv[i], "--decoder") == 0 && i + 1 < argc) {
      const std::string name = argv[++i];
      if (name == "libdeflate") {
        decoder = Decoder::Libdeflate;
      } else if (name == "zlib") {
        decoder = Decoder::Zlib;
      } else if (name == "kiv") {
        decoder = Decoder::Kiv;
#ifdef HAVE_ISAL
      } else if (name == "isal") {
        decoder = Decoder::Isal;
#endif
      } else {
        fail(usage);
      }
    } else if (std::strcmp(argv[i], "--largest") == 0) {
      largest = true;
    } else {
      path = argv[i];
    }
  }
  if (path == nullptr || threads == 0) fail(usage);
  const auto start = std::chrono::steady_clock::now();
  const int fd = open(path, O_RDONLY);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0) fail(std::string("cannot open ") + path);
  std::vector<Entry> entries = read_directory(fd, static_cast<std::uint64_t>(st.st_size));
  if (largest && !entries.empty()) {
    const Entry biggest = *std::max_element(
        entries.begin(), entries.end(),
        [](const Entry& x, const Entry& y) { return x.uncompressed_size < y.uncompressed_size; });
    entries = {biggest};
    threads = 1;
  }
  std::size_t in_size = k_chunk, out_size = k_chunk;
  for (const Entry& e : entries) {
    if (decoder == Decoder::Libdeflate) {
      in_size = std::max<std::size_t>(in_size, e.compressed_size);
      out_size = std::max<std::size_t>(out_size, e.uncompressed_size);
    }
  }
  std::atomic<std::size_t> next{0}, failed{0};
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      Worker w(in_size, out_size);
      for (std::size_t i; (i = next.fetch_add(1)) < entries.size();) {
        if (!test_entry(fd, &w, entries[i], decoder)) failed.fetch_add(1);
      }
    });
  }
  for (std::thread& t : pool) t.join();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::uint64_t bytes = 0;
  for (const Entry& e : entries) bytes += e.uncompressed_size;
  const char* names[] = {"libdeflate", "zlib", "isal", "kiv's decoders"};
  std::printf("%zu entries, %llu bytes decoded, %zu failed, %u threads, %s: %.3f s\n",
              entries.size(), static_cast<unsigned long long>(bytes), failed.load(), threads,
              names[static_cast<int>(decoder)], seconds);
  return failed.load() == 0 ? 0 : 1;
}
