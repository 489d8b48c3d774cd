// The assembly of the output's entries. The writer (the main thread) lays the rows out as they
// come and cuts them into jobs in a ring: windows of the output, each filled by a worker in a
// buffer of its own, and the data of single large entries, which the writer copies itself. The
// writer writes the jobs strictly in order; the workers fill windows ahead of it, as many as
// the ring holds.
//
// A worker builds a window's local headers from the records and reads its entries' data with
// pread, each input's pieces in that input's order and those that lie close together in one
// read: a window's entries taken from A lie in A's order, and those taken from B in B's own
// order only when B lists its files as A does. Reading the pieces in their input's order, on
// several workers at once, is what makes B's order cost little.

#include "assembly.h"

#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "memory.h"
#include "plan.h"
#include "platform.h"
#include "thread_safety.h"
#include "threads.h"
#include "writer.h"

namespace {

// A window holds this many bytes of the output at most: a local header (at most 30 bytes and
// two fields of 64 KiB), data below k_large_data and a data descriptor always fit one.
constexpr std::size_t k_window_size = std::size_t{1} << 20;
// Data of at least this many bytes is a job of its own, which the writer copies from the input
// to the output straight away, in the kernel where it can.
constexpr std::uint64_t k_large_data = std::uint64_t{512} << 10;
static_assert(k_large_data + zip::local_header::size + 2 * std::uint64_t{0xFFFF} + 24 <=
              k_window_size);
// A window holds at most this many rows, so that a worker's list of pieces has a bound.
constexpr std::int64_t k_window_rows = 16384;
// Pieces of one input at most this far apart are read together, through a worker's span
// buffer: reading the gap costs less than another system call.
constexpr std::uint64_t k_read_gap = std::uint64_t{16} << 10;
constexpr std::size_t k_span_size = std::size_t{256} << 10;
// Workers beside the writer, which writes every byte: beyond this many the writer is the limit.
constexpr int k_most_workers = 4;
// A window for each worker, one being written and one being laid out keep the writer fed.
constexpr int k_most_jobs = k_most_workers + 2;
// Jobs written whose bytes may still wait in the output's buffer, noted until the file holds
// them; when more are waiting, the buffer is written out.
constexpr int k_waiting_marks = 64;
// The read-ahead asks for each input's pieces in that input's order, those at most this far
// apart together, and at most this much at once, so that it can stop soon when told to.
constexpr std::int64_t k_hint_gap = std::int64_t{256} << 10;
constexpr std::int64_t k_hint_step = std::int64_t{4} << 20;
// Once this much more of the output is written, a thread asks the system to start writing it
// back to the disk, which the sync or the rename over another file would otherwise ask for all
// at once at the end; a large entry is copied in pieces of this size for it.
constexpr std::int64_t k_writeback_step = std::int64_t{32} << 20;
// Without that writeback, a large entry is still copied in pieces, so that a cancelled run
// stops between two; the kernel copies fewer larger pieces faster, and one of these takes
// a fraction of a second.
constexpr std::int64_t k_cancel_step = std::int64_t{256} << 20;

// One entry's data in a window: where it lies in its input and where it goes in the window.
struct Piece {
  int input;
  std::int64_t offset;
  std::size_t length;
  std::size_t at;
  std::int64_t row;
};

enum class JobKind { Window, Large };
enum class JobState { Free, Queued, Claimed, Ready };

struct Job {
  JobKind kind = JobKind::Window;
  JobState state = JobState::Free;
  std::int64_t output_offset = 0;  // where its bytes begin in the output
  std::int64_t first_row = 0;      // Window: the rows laid out in it; Large: its row alone
  std::int64_t end_row = 0;
  std::int64_t whole_rows = 0;      // once it is written, the rows before this one are whole
  std::size_t length = 0;           // Window: bytes in the buffer
  bool has_data = false;            // Window: it holds some entry's data
  unsigned char* buffer = nullptr;  // Window: k_window_size bytes
  AssemblyFailure failure;          // Window: the first failure of its assembly
};

// A worker's lists and buffers (and the writer's, when it assembles windows itself).
struct Worker {
  MallocPtr<Piece> pieces;  // k_window_rows of them
  MallocPtr<unsigned char> span;
};

// Once the output's file holds `end` bytes, the rows before `rows` are whole in it.
struct WrittenMark {
  std::int64_t end;
  std::int64_t rows;
};

}  // namespace

// The assembly's state. The writer (the thread that calls the functions of assembly.h) owns
// everything but what `lock` guards; the workers, the read-ahead and the flusher read the
// constant parts (set before they start) and touch the jobs only as the ring hands them out.
struct Assembly {
  // Set before any thread starts, constant after.
  const ScannedInputs* inputs = nullptr;
  const HeaderStore* store = nullptr;
  const OutputPlan* plan = nullptr;
  WrittenRows* rows = nullptr;  // the writer writes the offsets; the workers read the offsets and
                                // marks of the rows of the jobs handed to them
  RunOutput output;
  const ScannedInput* sources[2] = {nullptr, nullptr};
  const std::atomic<bool>* cancel = nullptr;  // the run's: large copies stop between pieces
  int job_count = 0;
  bool output_can_be_cut = false;  // the output is a regular file
  RowsWritten on_written;

  // The ring of jobs: job number n lives in slot n % job_count. Jobs below `written` are
  // written; below `dispatched`, handed to the workers; below `claimed`, taken by one. A job
  // from Queued to Ready is its worker's; the writer lays out the open one and writes the
  // Ready ones; `state` itself changes under the lock.
  Job* jobs = nullptr;
  // On a cache line apart from the constants above, which every worker reads for every row,
  // and from the writer's own fields below, which change with every row.
  alignas(64) Mutex lock;
  std::condition_variable work;   // a job dispatched, or the end
  std::condition_variable ready;  // a job assembled
  std::int64_t written KIV_GUARDED_BY(lock) = 0;
  std::int64_t dispatched KIV_GUARDED_BY(lock) = 0;
  std::int64_t claimed KIV_GUARDED_BY(lock) = 0;
  int worker_count = 0;  // the workers that run; set before any job is dispatched

  // The writeback of what is written, when the output is a regular file.
  std::condition_variable flush_wanted;              // more written, or the end
  std::int64_t written_to KIV_GUARDED_BY(lock) = 0;  // what the writer has handed to the file
  std::int64_t flushed_to KIV_GUARDED_BY(lock) = 0;  // what the flusher asked to be written back
  bool flusher_started = false;

  // The writer's alone.
  alignas(64) Job* open = nullptr;       // the window being laid out, not dispatched yet
  std::int64_t next_offset = 0;          // where the next entry's local header goes
  std::int64_t whole_rows = 0;           // the rows before it are handed to the output stream whole
  std::int64_t file_rows = 0;            // the rows before it are in the output's file whole
  WrittenMark waiting[k_waiting_marks];  // written jobs whose ends the file may not hold yet
  int waiting_count = 0;
  std::int64_t held_row = INT64_MAX;  // a row added ahead of its test: no line from it on
  AssemblyFailure failure;

  // Memory, released after the threads below have ended.
  Job job_slots[k_most_jobs];
  MallocPtr<unsigned char> windows[k_most_jobs];
  Worker workers[k_most_workers];
  Worker own;                         // the writer's, when no worker runs
  MallocPtr<unsigned char> taken[2];  // read-ahead: a bit per entry the output takes, A's, B's

  // The threads, last of all: they end, in the reverse order of their start, before anything
  // they use goes.
  ThreadGroup worker_threads;
  ThreadGroup read_ahead_threads;  // one for each input
  ThreadGroup flusher_thread;
};

namespace {

bool is_large(const OutputEntry& entry) { return entry.data_length >= k_large_data; }

int input_of(const Assembly& assembly, const OutputEntry& entry) {
  return entry.source == assembly.sources[k_input_b] ? k_input_b : k_input_a;
}

// Keeps the failure of the earliest row.
void note_failure(AssemblyFailure* kept, const AssemblyFailure& found) {
  if (kept->kind == AssemblyFailure::Kind::None || found.row < kept->row) *kept = found;
}

// Reads the pieces `first` to `first + count` of one input, sorted by their offsets there,
// into the window, those close together in one read.
void read_pieces(Assembly* assembly, Worker* worker, Job* job, const Piece* first,
                 std::size_t count) {
  const ScannedInput& source = *assembly->sources[first->input];
  const int fd = source.input.stream->fd;
  std::size_t i = 0;
  while (i < count) {
    const std::int64_t start = first[i].offset;
    std::int64_t end = start + static_cast<std::int64_t>(first[i].length);
    std::size_t j = i + 1;
    while (j < count && first[j].offset - end <= static_cast<std::int64_t>(k_read_gap)) {
      const std::int64_t piece_end = first[j].offset + static_cast<std::int64_t>(first[j].length);
      const std::int64_t span_end = std::max(end, piece_end);
      if (span_end - start > static_cast<std::int64_t>(k_span_size)) break;
      end = span_end;
      ++j;
    }
    // A piece alone goes straight to its place; several together through the span buffer.
    const bool alone = j == i + 1;
    unsigned char* into = alone ? job->buffer + first[i].at : worker->span.get();
    const std::size_t length = static_cast<std::size_t>(end - start);
    const ssize_t got = pread_fully(fd, into, length, start);
    const int error = got < 0 ? errno : 0;
    const std::int64_t available = got < 0 ? start : start + got;
    for (std::size_t k = i; k < j; ++k) {
      const Piece& piece = first[k];
      const std::int64_t piece_end = piece.offset + static_cast<std::int64_t>(piece.length);
      if (piece_end <= available) {
        if (!alone) {
          std::memcpy(job->buffer + piece.at, worker->span.get() + (piece.offset - start),
                      piece.length);
        }
        continue;
      }
      AssemblyFailure failure;
      failure.row = piece.row;
      if (got < 0) {
        failure.kind = AssemblyFailure::Kind::ReadFailed;
        failure.error = error;
      } else {
        failure.kind = AssemblyFailure::Kind::ShortInput;
        failure.path = source.input.path;
        failure.missing = static_cast<std::uint64_t>(piece_end - std::max(piece.offset, available));
      }
      note_failure(&job->failure, failure);
    }
    i = j;
  }
}

// Fills window `job`: the local headers of its rows and the data of those whose data is not
// large, each input's pieces in that input's order.
void assemble_window(Assembly* assembly, Worker* worker, Job* job) {
  const OutputPlan& plan = *assembly->plan;
  const WrittenRows& rows = *assembly->rows;
  std::size_t count = 0;
  Piece* pieces = worker->pieces.get();
  for (std::int64_t row = job->first_row; row < job->end_row; ++row) {
    if (row_decision(plan, rows, row).copy == EntryDecision::Copy::None) continue;
    const OutputEntry entry =
        output_entry(*assembly->inputs, *assembly->store, plan, rows, row, rows.local_offsets[row]);
    const std::size_t at = static_cast<std::size_t>(rows.local_offsets[row] - job->output_offset);
    const bool descriptor_here = entry.descriptor_length > 0 && !is_large(entry);
    if (!build_local_header(entry, job->buffer + at) ||
        (descriptor_here &&
         !build_data_descriptor(entry, job->buffer + at + entry.header_length +
                                           static_cast<std::size_t>(entry.data_length)))) {
      AssemblyFailure failure;
      failure.kind = AssemblyFailure::Kind::Internal;
      failure.row = row;
      note_failure(&job->failure, failure);
    }
    if (entry.data_length == 0 || is_large(entry)) continue;
    pieces[count++] = {input_of(*assembly, entry), entry.data_offset,
                       static_cast<std::size_t>(entry.data_length), at + entry.header_length, row};
  }
  // A's pieces first, each input's in the order of their offsets; mostly they are in that
  // order already.
  const auto before = [](const Piece& x, const Piece& y) {
    return x.input != y.input ? x.input < y.input : x.offset < y.offset;
  };
  if (!std::is_sorted(pieces, pieces + count, before)) std::sort(pieces, pieces + count, before);
  std::size_t i = 0;
  while (i < count) {
    std::size_t j = i;
    while (j < count && pieces[j].input == pieces[i].input) ++j;
    read_pieces(assembly, worker, job, pieces + i, j - i);
    i = j;
  }
}

void run_worker(void* context, int index) {
  Assembly* assembly = static_cast<Assembly*>(context);
  Worker* worker = &assembly->workers[index];
  MutexLock hold(assembly->lock);
  for (;;) {
    while (!assembly->worker_threads.stop_requested() &&
           assembly->claimed == assembly->dispatched) {
      hold.wait(assembly->work);
    }
    if (assembly->worker_threads.stop_requested()) return;
    Job* job = &assembly->jobs[assembly->claimed++ % assembly->job_count];
    job->state = JobState::Claimed;
    hold.unlock();
    if (job->kind == JobKind::Window) assemble_window(assembly, worker, job);
    hold.lock();
    job->state = JobState::Ready;
    assembly->ready.notify_all();
  }
}

bool make_worker_buffers(Worker* worker) {
  worker->pieces = allocate_block<Piece>(static_cast<std::size_t>(k_window_rows));
  worker->span = allocate_block<unsigned char>(k_span_size);
  return worker->pieces != nullptr && worker->span != nullptr;
}

Failure out_of_memory() {
  return Failure::fixed(FailureKind::OutOfMemory, "Out of memory (output windows)\n");
}

// Wakes the threads that wait on `condition` under the assembly's lock, once their group has
// been told to stop.
template <std::condition_variable Assembly::*condition>
void wake_all(void* context) {
  Assembly* assembly = static_cast<Assembly*>(context);
  { const MutexLock hold(assembly->lock); }
  (assembly->*condition).notify_all();
}

// Tells the flusher how far the output's file now holds what was written.
void note_written(Assembly* assembly) {
  if (!assembly->flusher_started) return;
  const OutputStream& output = *assembly->output.stream;
  const std::int64_t to = output.position - static_cast<std::int64_t>(output.fill);
  bool wake = false;
  {
    const MutexLock hold(assembly->lock);
    assembly->written_to = to;
    wake = to - assembly->flushed_to >= k_writeback_step;
  }
  if (wake) assembly->flush_wanted.notify_one();
}

void run_flusher(void* context, int /*index*/) {
  Assembly* assembly = static_cast<Assembly*>(context);
  const int fd = assembly->output.stream->fd;
  MutexLock hold(assembly->lock);
  for (;;) {
    while (!assembly->flusher_thread.stop_requested() &&
           assembly->written_to - assembly->flushed_to < k_writeback_step) {
      hold.wait(assembly->flush_wanted);
    }
    if (assembly->flusher_thread.stop_requested()) return;
    const std::int64_t from = assembly->flushed_to;
    const std::int64_t to = assembly->written_to;
    assembly->flushed_to = to;
    hold.unlock();
    start_writeback(fd, from, to - from);
    hold.lock();
  }
}

// What the output's file holds, as far as writes are known to have gone through.
std::int64_t file_holds(const Assembly& assembly) { return assembly.output.stream->in_file; }

// Moves file_rows on past the written jobs whose bytes the file holds now.
void count_rows_in_file(Assembly* assembly) {
  const std::int64_t holds = file_holds(*assembly);
  int done = 0;
  while (done < assembly->waiting_count && assembly->waiting[done].end <= holds) {
    assembly->file_rows = assembly->waiting[done].rows;
    ++done;
  }
  if (done == 0) return;
  std::memmove(assembly->waiting, assembly->waiting + done,
               static_cast<std::size_t>(assembly->waiting_count - done) * sizeof(WrittenMark));
  assembly->waiting_count -= done;
}

// Notes that the rows before `rows` are handed to the output stream whole, and counts those
// the file holds. A mark waits until the file holds its end; when too many wait, the stream's
// buffer is written out. False when that write fails.
bool note_whole_rows(Assembly* assembly, std::int64_t rows) {
  assembly->whole_rows = rows;
  if (assembly->waiting_count == k_waiting_marks) {
    const bool flushed = flush_output(assembly->output.stream);
    count_rows_in_file(assembly);
    if (!flushed) return false;
  }
  assembly->waiting[assembly->waiting_count++] = {assembly->output.stream->position, rows};
  count_rows_in_file(assembly);
  return true;
}

void tell_rows_written(Assembly* assembly) {
  if (assembly->on_written.call != nullptr) {
    assembly->on_written.call(assembly->on_written.context,
                              std::min(assembly->file_rows, assembly->held_row));
  }
}

// Writes window `job`, whose turn it is, to the output. False on a failure, which it notes; the
// rows before the failing one are handed to the output stream whole first.
bool write_window(Assembly* assembly, Job* job) {
  OutputStream* output = assembly->output.stream;
  std::size_t length = job->length;
  if (job->failure.kind != AssemblyFailure::Kind::None) {
    length = static_cast<std::size_t>(assembly->rows->local_offsets[job->failure.row] -
                                      job->output_offset);
  }
  AssemblyFailure failure;
  if (!write_output(output, job->buffer, length)) {
    failure.kind = job->has_data ? AssemblyFailure::Kind::WriteFailed
                                 : AssemblyFailure::Kind::HeaderWriteFailed;
    failure.row = assembly->whole_rows;
    failure.error = errno;
    assembly->failure = failure;
    return false;
  }
  if (job->failure.kind != AssemblyFailure::Kind::None) {
    assembly->failure = job->failure;
    (void)note_whole_rows(assembly, job->failure.row);
    return false;
  }
  if (!note_whole_rows(assembly, job->whole_rows)) {
    failure.kind = AssemblyFailure::Kind::WriteFailed;
    failure.row = assembly->file_rows;
    failure.error = errno;
    assembly->failure = failure;
    return false;
  }
  note_written(assembly);
  return true;
}

// Writes the data of the large entry of job `job`, whose turn it is, and its data descriptor.
// False on a failure, which it notes.
bool write_large_entry(Assembly* assembly, Job* job) {
  OutputStream* output = assembly->output.stream;
  const std::int64_t row = job->first_row;
  const OutputEntry entry = output_entry(*assembly->inputs, *assembly->store, *assembly->plan,
                                         *assembly->rows, row, assembly->rows->local_offsets[row]);
  // What the output buffers goes to the file first (as the copy in the kernel needs anyway),
  // and the lines of the rows before this one with it: they need not wait for a large copy.
  const bool flushed = flush_output(output);
  const int flush_error = errno;
  count_rows_in_file(assembly);
  tell_rows_written(assembly);
  CopyResult result = CopyResult::Copied;
  if (!flushed) {
    errno = flush_error;  // printing the lines may have changed it
    result = CopyResult::WriteFailed;
  }
  InputStream* input = entry.source->input.stream;
  seek_input(input, entry.data_offset);
  std::uint64_t missing = 0;
  // In pieces, so that the writeback of each can start while the next is copied, and a
  // cancelled run stops between two.
  const std::uint64_t step = assembly->flusher_started ? k_writeback_step : k_cancel_step;
  bool cancelled = false;
  for (std::uint64_t done = 0; done < entry.data_length && result == CopyResult::Copied;) {
    if (cancel_requested(*assembly->cancel)) {
      cancelled = true;
      break;
    }
    const std::uint64_t piece = std::min<std::uint64_t>(entry.data_length - done, step);
    result = copy_stream_data(input, output, piece, &missing);
    done += piece;
    if (result == CopyResult::ShortInput) missing += entry.data_length - done;
    note_written(assembly);
  }
  // The stream's buffer must not serve a later read from what it holds now.
  discard_input_buffer(input);
  if (cancelled) {
    AssemblyFailure failure;
    failure.kind = AssemblyFailure::Kind::Cancelled;
    failure.row = row;
    assembly->failure = failure;
    return false;
  }
  if (result == CopyResult::Copied && entry.descriptor_length > 0) {
    unsigned char descriptor[24];
    if (entry.descriptor_length > sizeof descriptor || !build_data_descriptor(entry, descriptor)) {
      AssemblyFailure failure;
      failure.kind = AssemblyFailure::Kind::Internal;
      failure.row = row;
      assembly->failure = failure;
      return false;
    }
    if (!write_output(output, descriptor, entry.descriptor_length)) {
      result = CopyResult::WriteFailed;
    }
  }
  if (result == CopyResult::Copied && !note_whole_rows(assembly, job->whole_rows)) {
    result = CopyResult::WriteFailed;
  }
  if (result == CopyResult::Copied) return true;
  AssemblyFailure failure;
  failure.row = row;
  failure.error = errno;
  if (result == CopyResult::ShortInput) {
    failure.kind = AssemblyFailure::Kind::ShortInput;
    failure.path = entry.source->input.path;
    failure.missing = missing;
  } else {
    failure.kind = result == CopyResult::ReadFailed ? AssemblyFailure::Kind::ReadFailed
                                                    : AssemblyFailure::Kind::WriteFailed;
  }
  assembly->failure = failure;
  return false;
}

// Writes the jobs that are ready, in order, and when `until` jobs are not all written yet,
// waits for them. False on a failure.
bool write_jobs(Assembly* assembly, std::int64_t until) {
  for (;;) {
    Job* job = nullptr;
    {
      MutexLock hold(assembly->lock);
      if (assembly->written >= until) return true;
      job = &assembly->jobs[assembly->written % assembly->job_count];
      while (job->state != JobState::Ready) hold.wait(assembly->ready);
    }
    const bool ok = job->kind == JobKind::Window ? write_window(assembly, job)
                                                 : write_large_entry(assembly, job);
    if (!ok) return false;
    {
      const MutexLock hold(assembly->lock);
      job->state = JobState::Free;
      ++assembly->written;
    }
    tell_rows_written(assembly);
  }
}

// Hands the open window or job `job` to the workers (or, without workers, assembles it).
void dispatch(Assembly* assembly, Job* job) {
  if (assembly->worker_count == 0) {
    if (job->kind == JobKind::Window) assemble_window(assembly, &assembly->own, job);
    const MutexLock hold(assembly->lock);
    job->state = JobState::Ready;
    ++assembly->dispatched;
    ++assembly->claimed;
    return;
  }
  {
    const MutexLock hold(assembly->lock);
    job->state = JobState::Queued;
    ++assembly->dispatched;
  }
  assembly->work.notify_one();
}

// The next free job, once the ring has room: the oldest job is written first when it has not.
// nullptr on a failure.
Job* next_job(Assembly* assembly, JobKind kind) {
  std::int64_t dispatched = 0;
  std::int64_t written = 0;
  {
    const MutexLock hold(assembly->lock);
    dispatched = assembly->dispatched;
    written = assembly->written;
  }
  if (dispatched - written == assembly->job_count && !write_jobs(assembly, written + 1)) {
    return nullptr;
  }
  Job* job = &assembly->jobs[dispatched % assembly->job_count];
  unsigned char* buffer = job->buffer;
  *job = Job{};
  job->buffer = buffer;
  job->kind = kind;
  job->output_offset = assembly->next_offset;
  return job;
}

// Dispatches the open window, if there is one.
void close_window(Assembly* assembly) {
  Job* open = assembly->open;
  if (open == nullptr) return;
  assembly->open = nullptr;
  dispatch(assembly, open);
}

bool is_taken(const unsigned char* taken, std::int64_t entry) {
  return (taken[entry >> 3] & (1U << (entry & 7))) != 0;
}

// Asks the system to read ahead, in one input's order, the data of that input which the
// output takes: from a cold cache the workers then find it there rather than each wait for the
// disk, in whatever order they read.
void run_read_ahead(void* context, int input) {
  const Assembly* assembly = static_cast<const Assembly*>(context);
  const ScannedInput& source = *assembly->sources[input];
  const unsigned char* taken = assembly->taken[input].get();
  const EntryIndex& index = *source.entries;
  const int fd = source.input.stream->fd;
  // Seeing the flag late costs one more hint at most.
  const auto stopping = [&] { return assembly->read_ahead_threads.stop_requested(); };
  std::int64_t start = 0;
  std::int64_t end = 0;  // the range to ask for next, [start, end)
  const auto ask = [&] {
    for (std::int64_t at = start; at < end && !stopping(); at += k_hint_step) {
      hint_will_need(fd, at, std::min(k_hint_step, end - at));
    }
  };
  for (std::int64_t entry = 0; entry < index.entry_count && !stopping(); ++entry) {
    if (!is_taken(taken, entry)) continue;
    const std::int64_t from = index.data_offsets[entry];
    const std::int64_t to = from + static_cast<std::int64_t>(record_compressed_size(
                                       record_at(*assembly->store, index.record_offsets[entry])));
    if (end > start && from - end <= k_hint_gap && to - start <= k_hint_step) {
      end = std::max(end, to);
      continue;
    }
    ask();
    start = from;
    end = to;
  }
  ask();
}

// Starts the read-ahead of each input's data that the plan takes, where the system takes hints.
void start_read_ahead_of_copies(Assembly* assembly) {
  if (!k_read_ahead_hints) return;
  const OutputPlan& plan = *assembly->plan;
  for (int input = k_input_a; input <= k_input_b; ++input) {
    const std::int64_t entries = assembly->sources[input]->entries->entry_count;
    assembly->taken[input].reset(
        static_cast<unsigned char*>(std::calloc(static_cast<std::size_t>(entries / 8 + 1), 1)));
    if (assembly->taken[input] == nullptr) return;  // a hint, no more
  }
  for (std::int64_t row = 0; row < plan.row_count; ++row) {
    const CopyRef copy = row_copy(plan, row, row_decision(plan, *assembly->rows, row).copy);
    if (copy.input < 0) continue;
    assembly->taken[copy.input].get()[copy.entry >> 3] |=
        static_cast<unsigned char>(1U << (copy.entry & 7));
  }
  (void)assembly->read_ahead_threads.start(2, run_read_ahead, assembly);
}

}  // namespace

void AssemblyDeleter::operator()(Assembly* assembly) const { delete assembly; }

Result<HeldAssembly> start_assembly(const ScannedInputs& inputs, const HeaderStore& store,
                                    const OutputPlan& plan, WrittenRows* rows,
                                    const RunOutput& output, RowsWritten written,
                                    const std::atomic<bool>& cancel) {
  HeldAssembly assembly(new (std::nothrow) Assembly());
  if (assembly == nullptr) return out_of_memory();
  assembly->inputs = &inputs;
  assembly->store = &store;
  assembly->plan = &plan;
  assembly->rows = rows;
  assembly->output = output;
  assembly->on_written = written;
  assembly->cancel = &cancel;
  assembly->sources[k_input_a] = &inputs.a;
  assembly->sources[k_input_b] = &inputs.b;
  assembly->next_offset = output.stream->position;

  // One core writes; the others, up to a few, assemble. On one core the writer does both.
  const int cores = usable_cores();
  const int workers = std::max(std::min(k_most_workers, cores - 1), 0);
  assembly->job_count = workers + 2;
  assembly->jobs = assembly->job_slots;
  for (int i = 0; i < assembly->job_count; ++i) {
    assembly->windows[i] = allocate_block<unsigned char>(k_window_size);
    if (assembly->windows[i] == nullptr) return out_of_memory();
    assembly->jobs[i].buffer = assembly->windows[i].get();
  }
  for (int i = 0; i < workers; ++i) {
    if (!make_worker_buffers(&assembly->workers[i])) return out_of_memory();
  }
  if (workers == 0 && !make_worker_buffers(&assembly->own)) return out_of_memory();
  struct stat st;
  assembly->output_can_be_cut = fstat(output.stream->fd, &st) == 0 && S_ISREG(st.st_mode);

  // Every buffer is in hand: the threads now.
  assembly->worker_threads.set_wake(wake_all<&Assembly::work>, assembly.get());
  assembly->worker_count = assembly->worker_threads.start(workers, run_worker, assembly.get());
  if (assembly->worker_count == 0 && workers > 0 && !make_worker_buffers(&assembly->own)) {
    return out_of_memory();
  }
  start_read_ahead_of_copies(assembly.get());
  // Only for an output that the system is to write to the disk at its end anyway: started
  // early, that writing overlaps the copying; for another, it would only compete with it.
  if (k_early_writeback && assembly->output_can_be_cut && output.replaces_a_file) {
    {
      const MutexLock hold(assembly->lock);
      assembly->flushed_to = assembly->written_to = output.stream->position;
    }
    assembly->flusher_thread.set_wake(wake_all<&Assembly::flush_wanted>, assembly.get());
    assembly->flusher_started = assembly->flusher_thread.start(1, run_flusher, assembly.get()) == 1;
  }
  return assembly;
}

bool add_row(Assembly* assembly, std::int64_t row) {
  if (assembly->failure.kind != AssemblyFailure::Kind::None) return false;
  const OutputPlan& plan = *assembly->plan;
  WrittenRows* rows = assembly->rows;
  const bool written = row_decision(plan, *rows, row).copy != EntryDecision::Copy::None;
  OutputEntry entry;
  std::size_t room = 0;  // what the row takes in a window
  if (written) {
    entry =
        output_entry(*assembly->inputs, *assembly->store, plan, *rows, row, assembly->next_offset);
    room =
        entry.header_length + (is_large(entry) ? 0 : entry.data_length + entry.descriptor_length);
  }
  Job* open = assembly->open;
  if (open != nullptr &&
      (open->length + room > k_window_size || open->end_row - open->first_row == k_window_rows)) {
    close_window(assembly);
    open = nullptr;
  }
  if (open == nullptr) {
    open = next_job(assembly, JobKind::Window);
    if (open == nullptr) return false;
    open->first_row = open->end_row = open->whole_rows = row;
    assembly->open = open;
  }
  open->end_row = row + 1;
  open->whole_rows = row + 1;
  if (!written) return true;

  rows->local_offsets[row] = assembly->next_offset;
  ++rows->entry_count;
  open->length += room;
  open->has_data = open->has_data || (entry.data_length > 0 && !is_large(entry));
  assembly->next_offset +=
      static_cast<std::int64_t>(entry.header_length + entry.data_length + entry.descriptor_length);
  if (!is_large(entry)) return true;

  // The header closes its window; the data is a job of its own, and the row is whole with it.
  open->whole_rows = row;
  close_window(assembly);
  Job* large = next_job(assembly, JobKind::Large);
  if (large == nullptr) return false;
  large->output_offset = assembly->next_offset -
                         static_cast<std::int64_t>(entry.data_length + entry.descriptor_length);
  large->first_row = row;
  large->end_row = large->whole_rows = row + 1;
  dispatch(assembly, large);
  return true;
}

bool finish_assembly(Assembly* assembly) {
  if (assembly->failure.kind != AssemblyFailure::Kind::None) return false;
  close_window(assembly);
  std::int64_t dispatched = 0;
  {
    const MutexLock hold(assembly->lock);
    dispatched = assembly->dispatched;
  }
  if (!write_jobs(assembly, dispatched)) return false;
  // Every row's bytes in the file, so that every line can go out.
  const bool flushed = flush_output(assembly->output.stream);
  count_rows_in_file(assembly);
  if (!flushed) {
    AssemblyFailure failure;
    failure.kind = AssemblyFailure::Kind::WriteFailed;
    failure.row = assembly->file_rows;
    failure.error = errno;
    assembly->failure = failure;
    return false;
  }
  tell_rows_written(assembly);
  return true;
}

bool can_write_ahead_of_test(const Assembly* assembly, std::int64_t row) {
  if (!assembly->output_can_be_cut ||
      row_decision(*assembly->plan, *assembly->rows, row).copy == EntryDecision::Copy::None) {
    return false;
  }
  return is_large(output_entry(*assembly->inputs, *assembly->store, *assembly->plan,
                               *assembly->rows, row, assembly->next_offset));
}

bool add_row_ahead_of_test(Assembly* assembly, std::int64_t row) {
  assembly->held_row = row;
  return add_row(assembly, row) && finish_assembly(assembly);
}

void confirm_row(Assembly* assembly, std::int64_t row) {
  if (assembly->held_row != row) return;
  assembly->held_row = INT64_MAX;
  tell_rows_written(assembly);
}

bool take_back_row(Assembly* assembly, std::int64_t row) {
  assembly->held_row = INT64_MAX;
  OutputStream* output = assembly->output.stream;
  WrittenRows* rows = assembly->rows;
  const std::int64_t offset = rows->local_offsets[row];
  // Everything up to the row's end is in the file (add_row_ahead_of_test), and nothing after it.
  if (!flush_output(output) || ftruncate(output->fd, offset) != 0 ||
      lseek(output->fd, offset, SEEK_SET) != offset) {
    AssemblyFailure failure;
    failure.kind = AssemblyFailure::Kind::WriteFailed;
    failure.row = row;
    failure.error = errno;
    assembly->failure = failure;
    return false;
  }
  output->position = output->in_file = offset;
  assembly->next_offset = offset;
  assembly->whole_rows = assembly->file_rows = row;
  assembly->waiting_count = 0;
  --rows->entry_count;
  const MutexLock hold(assembly->lock);
  assembly->written_to = std::min(assembly->written_to, offset);
  assembly->flushed_to = std::min(assembly->flushed_to, offset);
  return true;
}

void settle_after_failure(Assembly* assembly) {
  // A write that fails has counted what went through, and no more.
  (void)flush_output(assembly->output.stream);
  count_rows_in_file(assembly);
}

std::int64_t rows_written(const Assembly* assembly) {
  // A row whose bytes are still in the output's buffer is not counted until the file holds
  // them, nor a row added ahead of its test.
  return std::min(assembly->file_rows, assembly->held_row);
}

Failure assembly_failure(const Assembly* assembly) {
  const AssemblyFailure& failure = assembly->failure;
  switch (failure.kind) {
    case AssemblyFailure::Kind::ShortInput:
      // The scan saw this data within the input, so the input has shrunk or changed since:
      // the entry would be short while its headers claim the full size.
      return Failure::of(FailureKind::ReadFailed,
                         "Short read in append_data from %s (%lu bytes missing)\n", failure.path,
                         static_cast<unsigned long>(failure.missing));
    case AssemblyFailure::Kind::ReadFailed:
      return Failure::system(FailureKind::ReadFailed, "append_data read error", failure.error);
    case AssemblyFailure::Kind::WriteFailed:
      return Failure::system(FailureKind::WriteFailed, "append_data write error", failure.error);
    case AssemblyFailure::Kind::HeaderWriteFailed:
      return Failure::of(FailureKind::WriteFailed, "Cannot write %s: %s\n", assembly->output.path,
                         std::strerror(failure.error));
    case AssemblyFailure::Kind::Cancelled:
      return cancelled_failure();
    case AssemblyFailure::Kind::Internal:
    case AssemblyFailure::Kind::None:
      break;
  }
  return Failure::fixed(FailureKind::Internal,
                        "Internal error: a header ran past the room reserved for it\n");
}
