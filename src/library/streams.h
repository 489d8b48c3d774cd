// Buffered streams over file descriptors, with 64-bit seek and tell. kiv keeps its own rather
// than stdio's: a seek within the buffer costs no system call (stdio re-syncs the descriptor on
// every seek), a read after a far seek fetches only what it needs, and long reads and writes
// bypass the buffer. A stream that fails keeps the error number of its failure. Buffers are
// page-aligned: the kernel copies to and from page-aligned memory faster.
//
// Nothing here knows about a run or about ZIP; the streams are plain byte streams.

#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

static_assert(sizeof(off_t) == 8, "kiv needs 64-bit file offsets");

constexpr std::size_t k_input_buffer_size = 65536;
constexpr std::size_t k_output_buffer_size = 262144;
// A write of at least this much goes straight to the file, together with what is buffered.
constexpr std::size_t k_direct_write = 65536;

// How reading has moved lately, which decides what a refill fetches: more and more from the
// position while reading runs on; a whole buffer around it after a seek near the buffer; only
// what is needed after a seek far from it.
enum class InputAccess { Sequential, Near, Far };

// What one refill of an input's buffer reads: `length` bytes of the file from `start`.
struct RefillPlan {
  std::int64_t start;
  std::size_t length;
};

// The refill policy: what to read when `need` bytes (at most a buffer's worth) are wanted at
// `position`, where `buffered` bytes already stand, the caller means to read `expected` bytes
// from there when it knows, reading has moved as `access` says, and the refill before asked
// for `last_refill` bytes. A plan that starts at `position` keeps what is buffered and reads
// on after it; one that starts before it reads the whole range afresh.
RefillPlan plan_refill(InputAccess access, std::int64_t position, std::size_t buffered,
                       std::size_t need, std::size_t expected, std::size_t last_refill);

struct InputStream {
  int fd = -1;                            // -1 while not open
  std::int64_t size = 0;                  // the file's size, as measured when it was opened
  std::int64_t buffer_start = 0;          // file offset of buffer[0]
  std::size_t buffer_length = 0;          // valid bytes in the buffer
  std::size_t cursor = 0;                 // next byte to deliver; the stream's position is
                                          // buffer_start + cursor
  InputAccess access = InputAccess::Far;  // how the next refill is sized
  std::size_t last_refill = 0;            // bytes the last refill asked for
  int error = 0;                          // error number of a failed read, else 0
  alignas(4096) unsigned char buffer[k_input_buffer_size];
};

struct OutputStream {
  int fd = -1;                // -1 while not open
  std::int64_t position = 0;  // bytes accepted so far: the offset of the next byte
  std::size_t fill = 0;       // bytes in the buffer, not yet written
  std::int64_t in_file = 0;   // bytes the file is known to hold: those of every write that
                              // went through (a failed write may have left some more)
  int error = 0;              // error number of a failed write, else 0
  bool kernel_copy = true;    // large copies may go through the kernel until it refuses one
  alignas(4096) unsigned char buffer[k_output_buffer_size];
};

// Opens `path` for reading. Returns false, with errno set, if it cannot be opened.
bool open_input_stream(InputStream* stream, const char* path);

// The part of read_input that refills the buffer or reads past it.
std::size_t read_input_slow(InputStream* stream, void* into, std::size_t length);

// Reads up to `length` bytes at the stream's position. Returns fewer only at the end of the
// file or on a read error, which sets `error`.
inline std::size_t read_input(InputStream* stream, void* into, std::size_t length) {
  if (length <= stream->buffer_length - stream->cursor) {
    __builtin_memcpy(into, stream->buffer + stream->cursor, length);
    stream->cursor += length;
    return length;
  }
  return read_input_slow(stream, into, length);
}

// The part of view_input that refills the buffer.
const unsigned char* view_input_slow(InputStream* stream, std::size_t length);

// Returns the `length` bytes at the stream's position, where they lie in the buffer, and moves
// past them; nullptr when the file ends first or a read fails (which sets `error`). The bytes
// are good until the stream is used again. REQUIRES: length <= k_input_buffer_size.
inline const unsigned char* view_input(InputStream* stream, std::size_t length) {
  if (length <= stream->buffer_length - stream->cursor) {
    const unsigned char* bytes = stream->buffer + stream->cursor;
    stream->cursor += length;
    return bytes;
  }
  return view_input_slow(stream, length);
}

// The part of seek_input that leaves the buffer.
void seek_input_slow(InputStream* stream, std::int64_t offset);

// Moves the stream's position to `offset`; reading from there tells whether it exists.
inline void seek_input(InputStream* stream, std::int64_t offset) {
  const std::uint64_t into = static_cast<std::uint64_t>(offset - stream->buffer_start);
  if (into <= stream->buffer_length) {
    stream->cursor = static_cast<std::size_t>(into);
    return;
  }
  seek_input_slow(stream, offset);
}

inline std::int64_t tell_input(const InputStream& stream) {
  return stream.buffer_start + static_cast<std::int64_t>(stream.cursor);
}

// Reads through `fd`, which the stream does not own, from offset 0: several streams can read
// one file at their own positions. Let go of it with detach_input_stream, not by closing.
void share_input_stream(InputStream* stream, int fd);
void detach_input_stream(InputStream* stream);

// Forgets what the buffer holds, so that the next read comes from the file as it is then.
void discard_input_buffer(InputStream* stream);

// Closes the descriptor if it is open; the stream can be opened again afterwards.
void close_input_stream(InputStream* stream);

// Takes `fd` as the output stream's descriptor, at position 0 with an empty buffer.
void attach_output_stream(OutputStream* stream, int fd);

// Writes whatever the buffer holds. Returns false, with errno and `error` set, on failure.
bool flush_output(OutputStream* stream);

// The part of write_output that writes to the file.
bool write_output_slow(OutputStream* stream, const void* bytes, std::size_t length);

// Queues `length` bytes for the output. Returns false, with errno and `error` set, when a
// write to the file fails.
inline bool write_output(OutputStream* stream, const void* bytes, std::size_t length) {
  if (length < k_direct_write && length <= k_output_buffer_size - stream->fill &&
      stream->error == 0) {
    __builtin_memcpy(stream->buffer + stream->fill, bytes, length);
    stream->fill += length;
    stream->position += static_cast<std::int64_t>(length);
    return true;
  }
  return write_output_slow(stream, bytes, length);
}

// The part of output_space that makes room.
unsigned char* output_space_slow(OutputStream* stream, std::size_t length);

// Returns room for `length` bytes at the end of the buffer, for bytes built in place and then
// queued with commit_output; writes out what is buffered first where the room is short.
// Returns nullptr, with errno and `error` set, when that write fails.
// REQUIRES: length <= k_output_buffer_size.
inline unsigned char* output_space(OutputStream* stream, std::size_t length) {
  if (length <= k_output_buffer_size - stream->fill && stream->error == 0) {
    return stream->buffer + stream->fill;
  }
  return output_space_slow(stream, length);
}

// Queues the `length` bytes built in the room that output_space returned.
inline void commit_output(OutputStream* stream, std::size_t length) {
  stream->fill += length;
  stream->position += static_cast<std::int64_t>(length);
}

// Closes the descriptor without writing what is buffered; for the way out after a failure.
void abandon_output_stream(OutputStream* stream);

// How a copy of file data between two streams ended.
enum class CopyResult { Copied, ShortInput, ReadFailed, WriteFailed };

// Copies `length` bytes from the input's position to the output: through the input's buffer
// for small amounts, read straight into the output's buffer for larger ones and, where the
// system can, in the kernel for the largest (the output then starts at a fresh write). Stops at the
// end of the input (ShortInput, with `*missing` the bytes not copied) or at a failure (errno and
// the stream's `error` set); the input's position is past what was copied.
CopyResult copy_stream_data(InputStream* input, OutputStream* output, std::uint64_t length,
                            std::uint64_t* missing);

// Reads up to `length` bytes of `fd` at `offset`, going on after interruptions and short
// reads. Returns the bytes read (fewer at the end of the file), or -1 with errno set. Any
// number of threads may read one descriptor this way at once.
ssize_t pread_fully(int fd, unsigned char* into, std::size_t length, std::int64_t offset);

// Writes all `length` bytes to `fd`, going on after interruptions and partial writes.
// Returns false, with errno set, when a write fails.
bool write_fully(int fd, const void* bytes, std::size_t length);
