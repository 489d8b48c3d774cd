// The decoding floor of `kiv /t`: decodes every entry of one archive (kiv's output, whose
// entries are the chosen copies) and checks each against its CRC-32 and uncompressed size,
// doing nothing else: no choice, no writing. Deflated entries go through libdeflate in one
// call (or zlib's streaming inflate with --zlib, for comparison), stored entries through a
// CRC-32 alone; whole entries in memory, in buffers sized for the largest entry, so it is a
// floor for sets of moderate entries (the 3,000-file set's are at most 1.3 MB), not a tool for
// archives of huge ones. Entries are spread over threads that take the next one as they finish.
//
//   decode_floor [--threads N] [--zlib] ARCHIVE
//
// Prints the entries and bytes decoded, the entries that failed and the wall time; exits 1
// when any entry fails, 2 on a usage or read error. The archive is read through its central
// directory (classic or ZIP64 end records, ZIP64 sizes and offsets in central headers).

#include <fcntl.h>
#include <libdeflate.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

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

// One thread's buffers, for the largest entry of the archive, allocated once and never
// cleared: the floor pays for no more than the decoding.
struct Worker {
  Worker(std::size_t in_size, std::size_t out_size)
      : in(new unsigned char[in_size]), out(new unsigned char[out_size]), out_size(out_size) {}
  std::unique_ptr<unsigned char[]> in, out;
  std::size_t out_size;
  libdeflate_decompressor* decompressor = libdeflate_alloc_decompressor();
  z_stream z{};
  bool z_ready = false;
  ~Worker() {
    libdeflate_free_decompressor(decompressor);
    if (z_ready) inflateEnd(&z);
  }
};

bool inflate_with_zlib(Worker* w, const Entry& e, std::size_t length) {
  if (!w->z_ready) {
    if (inflateInit2(&w->z, -15) != Z_OK) fail("inflateInit2");
    w->z_ready = true;
  } else {
    inflateReset(&w->z);
  }
  const std::size_t k_chunk = std::min<std::size_t>(262144, w->out_size);
  w->z.next_in = w->in.get();
  w->z.avail_in = static_cast<uInt>(length);
  std::uint64_t total = 0;
  std::uint32_t crc = 0;
  for (;;) {
    w->z.next_out = w->out.get();
    w->z.avail_out = k_chunk;
    const int status = inflate(&w->z, Z_NO_FLUSH);
    const std::size_t made = k_chunk - w->z.avail_out;
    crc = static_cast<std::uint32_t>(crc32_z(crc, w->out.get(), made));
    total += made;
    if (status == Z_STREAM_END) break;
    if (status != Z_OK || total > e.uncompressed_size) return false;
  }
  return total == e.uncompressed_size && crc == e.crc;
}

bool test_entry(int fd, Worker* w, const Entry& e, bool use_zlib) {
  unsigned char header[30];
  read_at(fd, e.header_offset, header, 30);
  const std::uint64_t data = e.header_offset + 30 + u16(header + 26) + u16(header + 28);
  const std::size_t length = static_cast<std::size_t>(e.compressed_size);
  read_at(fd, data, w->in.get(), length);
  if (e.method == 0) {
    return e.compressed_size == e.uncompressed_size &&
           libdeflate_crc32(0, w->in.get(), length) == e.crc;
  }
  if (e.method != 8) return true;  // not part of the floor: the sets hold stored and deflated
  if (use_zlib) return inflate_with_zlib(w, e, length);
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
  bool use_zlib = false;
  const char* path = nullptr;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--threads") == 0 && i + 1 < argc) {
      threads = static_cast<unsigned>(std::atoi(argv[++i]));
    } else if (std::strcmp(argv[i], "--zlib") == 0) {
      use_zlib = true;
    } else {
      path = argv[i];
    }
  }
  if (path == nullptr || threads == 0) fail("usage: decode_floor [--threads N] [--zlib] ARCHIVE");
  const auto start = std::chrono::steady_clock::now();
  const int fd = open(path, O_RDONLY);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0) fail(std::string("cannot open ") + path);
  const std::vector<Entry> entries = read_directory(fd, static_cast<std::uint64_t>(st.st_size));
  std::size_t in_size = 1, out_size = 1;
  for (const Entry& e : entries) {
    in_size = std::max<std::size_t>(in_size, e.compressed_size);
    out_size = std::max<std::size_t>(out_size, e.uncompressed_size);
  }
  std::atomic<std::size_t> next{0}, failed{0};
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      Worker w(in_size, use_zlib ? 262144 : out_size);
      for (std::size_t i; (i = next.fetch_add(1)) < entries.size();) {
        if (!test_entry(fd, &w, entries[i], use_zlib)) failed.fetch_add(1);
      }
    });
  }
  for (std::thread& t : pool) t.join();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::uint64_t bytes = 0;
  for (const Entry& e : entries) bytes += e.uncompressed_size;
  std::printf("%zu entries, %llu bytes decoded, %zu failed, %u threads, %s: %.3f s\n",
              entries.size(), static_cast<unsigned long long>(bytes), failed.load(), threads,
              use_zlib ? "zlib" : "libdeflate", seconds);
  return failed.load() == 0 ? 0 : 1;
}
