// Buffered input and output streams over file descriptors. Inputs are read with pread at the
// stream's own position, so seeking is bookkeeping: a seek within the buffer costs nothing and
// a far one costs nothing until the next read. Outputs are written strictly in order.

#include "streams.h"

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// After a far seek, a refill fetches only this much (or what the read needs): scanning an
// archive of large entries reads one header per seek, not a whole buffer of data. Refills
// around a target start on a multiple of it.
constexpr std::size_t k_first_refill = 4096;
// A read of at least this much that finds the buffer empty goes straight to the caller.
constexpr std::size_t k_direct_read = 16384;
constexpr std::size_t k_write_alignment = 4096;
// Data of at least this much is copied in the kernel where it can be, which copies a large
// piece faster than a read and a write do; below it the two system calls each copy_file_range
// takes and its setup cost more than the read and write (an entry of 100 KiB copied in the
// kernel took a third longer than read straight into the output's buffer and written).
constexpr std::uint64_t k_kernel_copy_least = std::uint64_t{1} << 20;
static_assert(k_output_buffer_size % k_write_alignment == 0);

// Writes all `length` bytes to the stream's file, counting in `in_file` what each write put
// there, so that after a failure it still says how much the file holds.
bool write_all(OutputStream* stream, const unsigned char* bytes, std::size_t length) {
  std::size_t done = 0;
  while (done < length) {
    const ssize_t written = write(stream->fd, bytes + done, length - done);
    if (written < 0) {
      if (errno == EINTR) continue;
      stream->error = errno;
      return false;
    }
    done += static_cast<std::size_t>(written);
    stream->in_file += written;
  }
  return true;
}

// write_all for the bytes of two pieces, in order, in as few system calls as the file allows.
bool write_all_vector(OutputStream* stream, const iovec (&pieces)[2]) {
  iovec left[2] = {pieces[0], pieces[1]};
  int first = left[0].iov_len == 0 ? 1 : 0;
  while (first < 2) {
    const ssize_t written = writev(stream->fd, left + first, 2 - first);
    if (written < 0) {
      if (errno == EINTR) continue;
      stream->error = errno;
      return false;
    }
    stream->in_file += written;
    std::size_t done = static_cast<std::size_t>(written);
    while (first < 2 && done >= left[first].iov_len) {
      done -= left[first].iov_len;
      ++first;
    }
    if (first < 2) {
      left[first].iov_base = static_cast<unsigned char*>(left[first].iov_base) + done;
      left[first].iov_len -= done;
    }
  }
  return true;
}

}  // namespace

ssize_t pread_fully(int fd, unsigned char* into, std::size_t length, std::int64_t offset) {
  std::size_t done = 0;
  while (done < length) {
    const ssize_t got = pread(fd, into + done, length - done, offset + static_cast<off_t>(done));
    if (got < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  return static_cast<ssize_t>(done);
}

bool write_fully(int fd, const void* bytes, std::size_t length) {
  const unsigned char* next = static_cast<const unsigned char*>(bytes);
  while (length > 0) {
    const ssize_t written = write(fd, next, length);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    next += written;
    length -= static_cast<std::size_t>(written);
  }
  return true;
}

bool open_input_stream(InputStream* stream, const char* path) {
  // Without O_NONBLOCK, opening a FIFO waits for a writer, possibly for ever, although an
  // input that cannot seek fails as soon as it is measured. Reads block again afterwards.
  const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  const int flags = fcntl(fd, F_GETFL);
  if (flags == -1 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == -1) {
    const int error = errno;
    close(fd);
    errno = error;
    return false;
  }
  share_input_stream(stream, fd);
  return true;
}

void share_input_stream(InputStream* stream, int fd) {
  stream->fd = fd;
  stream->buffer_start = 0;
  stream->buffer_length = 0;
  stream->cursor = 0;
  stream->access = InputAccess::Far;
  stream->last_refill = 0;
  stream->error = 0;
}

void detach_input_stream(InputStream* stream) { share_input_stream(stream, -1); }

void discard_input_buffer(InputStream* stream) { share_input_stream(stream, stream->fd); }

namespace {}  // namespace

RefillPlan plan_refill(InputAccess access, std::int64_t position, std::size_t buffered,
                       std::size_t need, std::size_t expected, std::size_t last_refill) {
  RefillPlan plan{position, 0};
  if (access == InputAccess::Sequential) {
    // Reading ran off the end of the buffer: read further ahead each time it does so again,
    // as a long run of small entries is worth few reads, while the tail of one entry's data
    // is not worth a whole buffer.
    plan.length = last_refill * 2;
    if (plan.length < k_first_refill) plan.length = k_first_refill;
  } else if (access == InputAccess::Near && buffered == 0) {
    // Reading hops about close to where it was, as when one archive's entries are taken in
    // another archive's order: a whole buffer around the target holds its neighbours on
    // both sides, and each read costs more than copying a buffer.
    plan.length = k_input_buffer_size;
    plan.start = position - static_cast<std::int64_t>(k_input_buffer_size / 4);
    if (plan.start < 0) plan.start = 0;
    plan.start -= plan.start % static_cast<std::int64_t>(k_first_refill);
  } else if (expected > need) {
    // After a far hop only what is wanted: one entry's data,
    plan.length = expected;
  } else if (need <= k_first_refill && buffered == 0) {
    // or a header of the next entry: the page that holds it (and the next one, where the
    // header runs into it), which is all the file system reads for it anyway, and what a
    // reader ahead of the scan read for it.
    const std::int64_t page = static_cast<std::int64_t>(k_first_refill);
    plan.start = position - position % page;
    plan.length = static_cast<std::size_t>(position - plan.start) + need <= k_first_refill
                      ? k_first_refill
                      : 2 * k_first_refill;
  } else {
    plan.length = k_first_refill;
  }
  if (plan.length < need) plan.length = need;
  if (plan.length > k_input_buffer_size) plan.length = k_input_buffer_size;
  // What is buffered at the position stays, and the read continues after it.
  if (plan.start == position && plan.length < buffered) plan.length = buffered;
  return plan;
}

namespace {

// Makes at least `need` bytes (at most a buffer's worth) stand in the buffer at the stream's
// position, keeping what is buffered there and reading on after it; `expected` is how much the
// caller means to read from there, when it knows. Returns the bytes now available, fewer
// only at the end of the file or after a failed read (which sets `error`).
std::size_t fill_input(InputStream* stream, std::size_t need, std::size_t expected) {
  const std::size_t buffered = stream->buffer_length - stream->cursor;
  if (buffered >= need) return buffered;
  if (stream->error != 0) return buffered;
  const std::int64_t position = tell_input(*stream);
  const RefillPlan plan =
      plan_refill(stream->access, position, buffered, need, expected, stream->last_refill);
  const std::int64_t start = plan.start;
  const std::size_t refill = plan.length;
  // What is buffered moves to the front and the read continues after it.
  if (start == position && buffered > 0) {
    std::memmove(stream->buffer, stream->buffer + stream->cursor, buffered);
  }
  const std::size_t kept = start == position ? buffered : 0;
  const std::int64_t read_from = start + static_cast<std::int64_t>(kept);
  stream->last_refill = refill;
  const ssize_t got = pread_fully(stream->fd, stream->buffer + kept, refill - kept, read_from);
  stream->access = InputAccess::Sequential;
  if (got < 0) {
    stream->error = errno;
    // The buffered bytes stay readable up to the failure.
    if (kept > 0) {
      stream->buffer_start = position;
      stream->buffer_length = kept;
      stream->cursor = 0;
    }
    return kept;
  }
  const std::int64_t end = read_from + got;
  if (end <= position) {  // the file ends before the position
    stream->buffer_start = position;
    stream->buffer_length = 0;
    stream->cursor = 0;
    return 0;
  }
  stream->buffer_start = start;
  stream->buffer_length = kept + static_cast<std::size_t>(got);
  stream->cursor = static_cast<std::size_t>(position - start);
  return stream->buffer_length - stream->cursor;
}

// Reads `length` bytes at the stream's position, whose buffer is empty, straight into `into`,
// and moves past them. Returns fewer at the end of the file or on a failure, which sets `error`.
std::size_t read_input_direct(InputStream* stream, unsigned char* into, std::size_t length) {
  const std::int64_t position = tell_input(*stream);
  const ssize_t got = pread_fully(stream->fd, into, length, position);
  if (got < 0) {
    stream->error = errno;
    return 0;
  }
  stream->buffer_start = position + got;
  stream->buffer_length = 0;
  stream->cursor = 0;
  stream->access = InputAccess::Sequential;
  stream->last_refill = 0;  // what follows bulk data is its tail, not worth a buffer
  return static_cast<std::size_t>(got);
}

}  // namespace

std::size_t read_input_slow(InputStream* stream, void* into, std::size_t length) {
  unsigned char* out = static_cast<unsigned char*>(into);
  std::size_t done = 0;
  while (done < length) {
    const std::size_t buffered = stream->buffer_length - stream->cursor;
    if (buffered > 0) {
      const std::size_t take = buffered < length - done ? buffered : length - done;
      std::memcpy(out + done, stream->buffer + stream->cursor, take);
      stream->cursor += take;
      done += take;
      continue;
    }
    if (stream->error != 0) break;
    const std::size_t want = length - done;
    if (want >= k_direct_read) {
      const std::size_t got = read_input_direct(stream, out + done, want);
      done += got;
      if (got < want) break;
      continue;
    }
    if (fill_input(stream, 1, want) == 0) break;
  }
  if (stream->error != 0) errno = stream->error;
  return done;
}

const unsigned char* view_input_slow(InputStream* stream, std::size_t length) {
  if (fill_input(stream, length, length) < length) {
    if (stream->error != 0) errno = stream->error;
    return nullptr;
  }
  const unsigned char* bytes = stream->buffer + stream->cursor;
  stream->cursor += length;
  return bytes;
}

void seek_input_slow(InputStream* stream, std::int64_t offset) {
  const std::int64_t end = stream->buffer_start + static_cast<std::int64_t>(stream->buffer_length);
  // A short hop past the buffer is reading running on (a scan stepping over a small entry);
  // a hop back into the last buffer's neighbourhood is reading hopping about near it; a long
  // hop forward, as a scan makes over a large entry's data, wants only a header next.
  if (offset > end && offset - end < static_cast<std::int64_t>(k_direct_read)) {
    stream->access = InputAccess::Sequential;
  } else if (offset < stream->buffer_start &&
             offset >= stream->buffer_start - static_cast<std::int64_t>(k_input_buffer_size)) {
    stream->access = InputAccess::Near;
  } else {
    stream->access = InputAccess::Far;
    stream->last_refill = 0;
  }
  stream->buffer_start = offset;
  stream->buffer_length = 0;
  stream->cursor = 0;
}

void close_input_stream(InputStream* stream) {
  if (stream->fd >= 0) {
    (void)close(stream->fd);  // nothing was written through it; a failure loses nothing
  }
  detach_input_stream(stream);
  stream->size = 0;
}

void attach_output_stream(OutputStream* stream, int fd) {
  stream->fd = fd;
  stream->position = 0;
  stream->fill = 0;
  stream->in_file = 0;
  stream->error = 0;
  stream->kernel_copy = true;
}

bool flush_output(OutputStream* stream) {
  if (stream->error != 0) {
    errno = stream->error;
    return false;
  }
  const bool ok = write_all(stream, stream->buffer, stream->fill);
  stream->fill = 0;
  return ok;
}

bool write_output_slow(OutputStream* stream, const void* bytes, std::size_t length) {
  if (stream->error != 0) {
    errno = stream->error;
    return false;
  }
  const unsigned char* in = static_cast<const unsigned char*>(bytes);
  // Every write but the last ends on a multiple of k_write_alignment in the file, so that a
  // large write never begins inside a page: writes that begin inside a page cost the kernel a
  // third more. The buffer starts where the file stands, which a whole flush may have left
  // anywhere.
  const std::int64_t buffer_offset = stream->position - static_cast<std::int64_t>(stream->fill);
  const std::size_t misaligned = static_cast<std::size_t>(buffer_offset) % k_write_alignment;
  std::size_t taken = 0;
  if (length >= k_direct_write) {
    const std::size_t total = misaligned + stream->fill + length;
    taken = total - total % k_write_alignment - misaligned - stream->fill;
    const iovec pieces[2] = {{stream->buffer, stream->fill},
                             {const_cast<unsigned char*>(in), taken}};
    if (!write_all_vector(stream, pieces)) return false;
    std::memcpy(stream->buffer, in + taken, length - taken);
    stream->fill = length - taken;
  } else {
    taken = k_output_buffer_size - stream->fill;
    std::memcpy(stream->buffer + stream->fill, in, taken);
    // The buffer is full: write it up to its last page boundary in the file and keep the rest.
    const std::size_t written = k_output_buffer_size - misaligned;
    if (!write_all(stream, stream->buffer, written)) return false;
    std::memmove(stream->buffer, stream->buffer + written, misaligned);
    std::memcpy(stream->buffer + misaligned, in + taken, length - taken);
    stream->fill = misaligned + length - taken;
  }
  stream->position += static_cast<std::int64_t>(length);
  return true;
}

unsigned char* output_space_slow(OutputStream* stream, std::size_t length) {
  if (stream->error != 0) {
    errno = stream->error;
    return nullptr;
  }
  // The buffer is written up to its last page boundary in the file, as write_output does,
  // and the rest moves to its front.
  const std::int64_t buffer_offset = stream->position - static_cast<std::int64_t>(stream->fill);
  const std::size_t misaligned = static_cast<std::size_t>(buffer_offset) % k_write_alignment;
  const std::size_t end = misaligned + stream->fill;
  const std::size_t written = end - end % k_write_alignment - misaligned;
  if (written > 0) {
    if (!write_all(stream, stream->buffer, written)) return nullptr;
    std::memmove(stream->buffer, stream->buffer + written, stream->fill - written);
    stream->fill -= written;
  }
  if (length > k_output_buffer_size - stream->fill && !flush_output(stream)) return nullptr;
  return stream->buffer + stream->fill;
}

void abandon_output_stream(OutputStream* stream) {
  if (stream->fd < 0) return;
  (void)close(stream->fd);  // the output is being given up; its contents no longer matter
  stream->fd = -1;
  stream->fill = 0;
}

namespace {

#if defined(KIV_HAVE_COPY_FILE_RANGE)
// Whether a failed copy in the kernel means that it cannot copy between these two files at all
// (other file systems, a FIFO or device, a system without the call), rather than that this
// copy failed.
bool kernel_copy_unsupported(int error) {
  return error == EXDEV || error == EINVAL || error == ENOSYS || error == EOPNOTSUPP ||
         error == EBADF || error == ETXTBSY || error == EPERM || error == ENOTSUP;
}
#endif

// Copies up to `length` bytes from `input`'s position through the kernel, without passing
// them through this process, and returns how many it copied; 0 when the kernel copied
// nothing, for whatever reason (the caller then copies the rest itself, and learns why).
std::uint64_t copy_in_kernel(InputStream* input, OutputStream* output, std::uint64_t length) {
#if defined(KIV_HAVE_COPY_FILE_RANGE)
  if (!flush_output(output)) return 0;
  off_t from = tell_input(*input);
  std::uint64_t copied = 0;
  while (copied < length) {
    const std::uint64_t left = length - copied;
    const std::size_t chunk =
        left < (std::uint64_t{1} << 30) ? static_cast<std::size_t>(left) : std::size_t{1} << 30;
    const ssize_t got = copy_file_range(input->fd, &from, output->fd, nullptr, chunk, 0);
    if (got > 0) {
      copied += static_cast<std::uint64_t>(got);
      output->position += got;
      output->in_file += got;
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && kernel_copy_unsupported(errno)) output->kernel_copy = false;
    break;
  }
  seek_input(input, from);
  return copied;
#else
  (void)input;
  (void)length;
  output->kernel_copy = false;
  return 0;
#endif
}

}  // namespace

namespace {

// How a copy ends when the input delivers nothing more: `remaining` bytes missing, the input
// at its end or its read failed.
CopyResult input_ended(const InputStream& input, std::uint64_t remaining, std::uint64_t* missing) {
  *missing = remaining;
  if (input.error == 0) return CopyResult::ShortInput;
  errno = input.error;
  return CopyResult::ReadFailed;
}

// The other two ways a piece of data goes from an input to the output, beside the kernel's copy
// (copy_in_kernel), each returning the bytes it moved: straight from the file into the
// output's buffer, and through the input's buffer. Each moves at least one byte unless the
// input has ended or failed, or a write failed.

std::uint64_t read_into_output(InputStream* input, OutputStream* output, std::uint64_t remaining) {
  if (output_space(output, k_direct_read) == nullptr) return 0;
  const std::size_t room = k_output_buffer_size - output->fill;
  const std::size_t want = remaining < room ? static_cast<std::size_t>(remaining) : room;
  const std::size_t got = read_input_direct(input, output->buffer + output->fill, want);
  commit_output(output, got);
  return got;
}

std::uint64_t copy_through_buffer(InputStream* input, OutputStream* output,
                                  std::uint64_t remaining) {
  std::size_t available = input->buffer_length - input->cursor;
  if (available == 0) {
    const std::size_t want =
        remaining < k_input_buffer_size ? static_cast<std::size_t>(remaining) : k_input_buffer_size;
    available = fill_input(input, 1, want);
    if (available == 0) return 0;
  }
  const std::size_t take = remaining < available ? static_cast<std::size_t>(remaining) : available;
  if (!write_output(output, input->buffer + input->cursor, take)) return 0;
  input->cursor += take;
  return take;
}

}  // namespace

CopyResult copy_stream_data(InputStream* input, OutputStream* output, std::uint64_t length,
                            std::uint64_t* missing) {
  std::uint64_t remaining = length;
  while (remaining > 0) {
    // Large data beyond the input's buffer goes through the kernel where it can, else is read
    // straight into the output's buffer, one copy in and one out; the rest, and what the input
    // has buffered, goes through the input's buffer.
    const bool buffered = input->buffer_length > input->cursor;
    std::uint64_t moved = 0;
    if (!buffered && output->kernel_copy && remaining >= k_kernel_copy_least) {
      moved = copy_in_kernel(input, output, remaining);
      if (output->error != 0) return CopyResult::WriteFailed;
    }
    // Nothing through the kernel (it cannot copy here, or the input ended): one of the others
    // finds out which.
    if (moved == 0) {
      moved = !buffered && remaining >= k_direct_read
                  ? read_into_output(input, output, remaining)
                  : copy_through_buffer(input, output, remaining);
    }
    if (output->error != 0) return CopyResult::WriteFailed;
    if (moved == 0) return input_ended(*input, remaining, missing);
    remaining -= moved;
  }
  *missing = 0;
  return CopyResult::Copied;
}
