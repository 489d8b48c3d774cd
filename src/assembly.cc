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
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "plan.h"
#include "platform.h"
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
// The read-ahead asks for each input's pieces in that input's order, those at most this far
// apart together, and at most this much at once, so that it can stop soon when told to.
constexpr std::int64_t k_hint_gap = std::int64_t{256} << 10;
constexpr std::int64_t k_hint_step = std::int64_t{4} << 20;
// Once this much more of the output is written, a thread asks the system to start writing it
// back to the disk, which the sync or the rename over another file would otherwise ask for all
// at once at the end; a large entry is copied in pieces of this size for it.
constexpr std::int64_t k_writeback_step = std::int64_t{32} << 20;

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

struct Worker {
  Assembly* assembly = nullptr;
  pthread_t thread{};
  Piece* pieces = nullptr;  // k_window_rows of them
  unsigned char* span = nullptr;
};

// A thread that asks the system to read ahead, in one input's order, the data of that input
// which the output takes: from a cold cache the workers then find it there rather than each
// wait for the disk, in whatever order they read.
struct CopyReadAhead {
  Assembly* assembly = nullptr;
  int input = k_input_a;
  unsigned char* taken = nullptr;  // a bit per entry of the input: the output takes its data
  pthread_t thread{};
  bool started = false;
};

}  // namespace

struct Assembly {
  const ScannedInputs* inputs = nullptr;
  const HeaderStore* store = nullptr;
  OutputPlan* plan = nullptr;
  RunOutput output;
  const ScannedInput* sources[2] = {nullptr, nullptr};

  // The ring of jobs: job number n lives in slot n % job_count. Jobs below `written` are
  // written; below `dispatched`, handed to the workers; below `claimed`, taken by one.
  Job* jobs = nullptr;
  int job_count = 0;
  std::int64_t written = 0;
  std::int64_t dispatched = 0;
  std::int64_t claimed = 0;
  std::mutex lock;
  std::condition_variable work;   // a job dispatched, or the end
  std::condition_variable ready;  // a job assembled
  std::atomic<bool> stopping{false};

  Worker* workers = nullptr;
  int worker_count = 0;
  Worker own;                   // the writer's lists and buffers, when it assembles windows itself
  CopyReadAhead read_ahead[2];  // A's and B's

  // The writeback of what is written, when the output is a regular file.
  pthread_t flusher{};
  bool flusher_started = false;
  std::condition_variable flush_wanted;  // more written, or the end
  std::int64_t written_to = 0;           // what the writer has handed to the file
  std::int64_t flushed_to = 0;           // what the flusher has asked to be written back

  // The writer's side.
  Job* open = nullptr;           // the window being laid out, not dispatched yet
  std::int64_t next_offset = 0;  // where the next entry's local header goes
  std::int64_t whole_rows = 0;
  std::int64_t held_row = INT64_MAX;  // a row added ahead of its test: no line from it on
  bool output_can_be_cut = false;     // the output is a regular file
  RowsWritten on_written;
  AssemblyFailure failure;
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
    unsigned char* into = alone ? job->buffer + first[i].at : worker->span;
    const std::size_t length = static_cast<std::size_t>(end - start);
    const ssize_t got = pread_fully(fd, into, length, start);
    const int error = got < 0 ? errno : 0;
    const std::int64_t available = got < 0 ? start : start + got;
    for (std::size_t k = i; k < j; ++k) {
      const Piece& piece = first[k];
      const std::int64_t piece_end = piece.offset + static_cast<std::int64_t>(piece.length);
      if (piece_end <= available) {
        if (!alone) {
          std::memcpy(job->buffer + piece.at, worker->span + (piece.offset - start), piece.length);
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
  std::size_t count = 0;
  for (std::int64_t row = job->first_row; row < job->end_row; ++row) {
    if (row_decision(plan, row).copy == EntryDecision::Copy::None) continue;
    const OutputEntry entry =
        output_entry(*assembly->inputs, *assembly->store, plan, row, plan.local_offsets[row]);
    const std::size_t at = static_cast<std::size_t>(plan.local_offsets[row] - job->output_offset);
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
    worker->pieces[count++] = {input_of(*assembly, entry), entry.data_offset,
                               static_cast<std::size_t>(entry.data_length),
                               at + entry.header_length, row};
  }
  // A's pieces first, each input's in the order of their offsets; mostly they are in that
  // order already.
  Piece* pieces = worker->pieces;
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

void* run_worker(void* argument) {
  Worker* worker = static_cast<Worker*>(argument);
  Assembly* assembly = worker->assembly;
  std::unique_lock<std::mutex> hold(assembly->lock);
  for (;;) {
    assembly->work.wait(
        hold, [&] { return assembly->stopping || assembly->claimed < assembly->dispatched; });
    if (assembly->stopping) return nullptr;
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
  worker->pieces =
      static_cast<Piece*>(std::malloc(static_cast<std::size_t>(k_window_rows) * sizeof(Piece)));
  worker->span = static_cast<unsigned char*>(std::malloc(k_span_size));
  return worker->pieces != nullptr && worker->span != nullptr;
}

void free_worker_buffers(Worker* worker) {
  std::free(worker->pieces);
  std::free(worker->span);
  worker->pieces = nullptr;
  worker->span = nullptr;
}

[[noreturn]] void fail_out_of_memory() { fail_run("Out of memory (output windows)\n"); }

void release_assembly(void* assembly) { end_assembly(static_cast<Assembly*>(assembly)); }

// Tells the flusher how far the output's file now holds what was written.
void note_written(Assembly* assembly) {
  if (!assembly->flusher_started) return;
  const OutputStream& output = *assembly->output.stream;
  const std::int64_t to = output.position - static_cast<std::int64_t>(output.fill);
  bool wake = false;
  {
    const std::lock_guard<std::mutex> hold(assembly->lock);
    assembly->written_to = to;
    wake = to - assembly->flushed_to >= k_writeback_step;
  }
  if (wake) assembly->flush_wanted.notify_one();
}

void* run_flusher(void* argument) {
  Assembly* assembly = static_cast<Assembly*>(argument);
  const int fd = assembly->output.stream->fd;
  std::unique_lock<std::mutex> hold(assembly->lock);
  for (;;) {
    assembly->flush_wanted.wait(hold, [&] {
      return assembly->stopping || assembly->written_to - assembly->flushed_to >= k_writeback_step;
    });
    if (assembly->stopping) return nullptr;
    const std::int64_t from = assembly->flushed_to;
    const std::int64_t to = assembly->written_to;
    assembly->flushed_to = to;
    hold.unlock();
    start_writeback(fd, from, to - from);
    hold.lock();
  }
}

// Writes job `job`, whose turn it is, to the output. False on a failure, which it notes; the
// rows before the failing one are written whole first.
bool write_job(Assembly* assembly, Job* job) {
  OutputStream* output = assembly->output.stream;
  if (job->kind == JobKind::Window) {
    std::size_t length = job->length;
    if (job->failure.kind != AssemblyFailure::Kind::None) {
      length = static_cast<std::size_t>(assembly->plan->local_offsets[job->failure.row] -
                                        job->output_offset);
    }
    if (!write_output(output, job->buffer, length)) {
      AssemblyFailure failure;
      failure.kind = job->has_data ? AssemblyFailure::Kind::WriteFailed
                                   : AssemblyFailure::Kind::HeaderWriteFailed;
      failure.row = assembly->whole_rows;
      failure.error = errno;
      assembly->failure = failure;
      return false;
    }
    if (job->failure.kind != AssemblyFailure::Kind::None) {
      assembly->whole_rows = job->failure.row;
      assembly->failure = job->failure;
      return false;
    }
    assembly->whole_rows = job->whole_rows;
    note_written(assembly);
    return true;
  }
  const std::int64_t row = job->first_row;
  const OutputEntry entry = output_entry(*assembly->inputs, *assembly->store, *assembly->plan, row,
                                         assembly->plan->local_offsets[row]);
  InputStream* input = entry.source->input.stream;
  seek_input(input, entry.data_offset);
  std::uint64_t missing = 0;
  CopyResult result = CopyResult::Copied;
  // In pieces where the writeback is started early, so that each one's can start while the
  // next is copied.
  for (std::uint64_t done = 0; done < entry.data_length && result == CopyResult::Copied;) {
    const std::uint64_t piece =
        assembly->flusher_started
            ? std::min<std::uint64_t>(entry.data_length - done, k_writeback_step)
            : entry.data_length - done;
    result = copy_stream_data(input, output, piece, &missing);
    done += piece;
    if (result == CopyResult::ShortInput) missing += entry.data_length - done;
    note_written(assembly);
  }
  // The stream's buffer must not serve a later read from what it holds now.
  discard_input_buffer(input);
  if (result == CopyResult::Copied && entry.descriptor_length > 0) {
    unsigned char descriptor[24];
    if (entry.descriptor_length > sizeof descriptor || !build_data_descriptor(entry, descriptor)) {
      AssemblyFailure failure;
      failure.kind = AssemblyFailure::Kind::Internal;
      failure.row = row;
      assembly->failure = failure;
      return false;
    }
    if (!write_output(output, descriptor, entry.descriptor_length))
      result = CopyResult::WriteFailed;
  }
  if (result == CopyResult::Copied) {
    assembly->whole_rows = job->whole_rows;
    return true;
  }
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

void tell_rows_written(Assembly* assembly) {
  if (assembly->on_written.call != nullptr) {
    assembly->on_written.call(assembly->on_written.context,
                              std::min(assembly->whole_rows, assembly->held_row));
  }
}

// Writes the jobs that are ready, in order, and when `until` jobs are not all written yet,
// waits for them. False on a failure.
bool write_jobs(Assembly* assembly, std::int64_t until) {
  while (assembly->written < until) {
    Job* job = &assembly->jobs[assembly->written % assembly->job_count];
    {
      std::unique_lock<std::mutex> hold(assembly->lock);
      assembly->ready.wait(hold, [&] { return job->state == JobState::Ready; });
    }
    if (!write_job(assembly, job)) return false;
    {
      const std::lock_guard<std::mutex> hold(assembly->lock);
      job->state = JobState::Free;
      ++assembly->written;
    }
    tell_rows_written(assembly);
  }
  return true;
}

// Hands the open window or job `job` to the workers (or, without workers, assembles it).
void dispatch(Assembly* assembly, Job* job) {
  if (assembly->worker_count == 0) {
    if (job->kind == JobKind::Window) assemble_window(assembly, &assembly->own, job);
    const std::lock_guard<std::mutex> hold(assembly->lock);
    job->state = JobState::Ready;
    ++assembly->dispatched;
    ++assembly->claimed;
    return;
  }
  {
    const std::lock_guard<std::mutex> hold(assembly->lock);
    job->state = JobState::Queued;
    ++assembly->dispatched;
  }
  assembly->work.notify_one();
}

// The next free job, once the ring has room: the oldest job is written first when it has not.
// nullptr on a failure.
Job* next_job(Assembly* assembly, JobKind kind) {
  if (assembly->dispatched - assembly->written == assembly->job_count &&
      !write_jobs(assembly, assembly->written + 1)) {
    return nullptr;
  }
  Job* job = &assembly->jobs[assembly->dispatched % assembly->job_count];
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

void* run_read_ahead(void* argument) {
  const CopyReadAhead* ahead = static_cast<const CopyReadAhead*>(argument);
  const Assembly* assembly = ahead->assembly;
  const ScannedInput& source = *assembly->sources[ahead->input];
  const EntryIndex& index = *source.entries;
  const int fd = source.input.stream->fd;
  // Seeing the flag late costs one more hint at most.
  const auto stopping = [&] { return assembly->stopping.load(std::memory_order_relaxed); };
  std::int64_t start = 0;
  std::int64_t end = 0;  // the range to ask for next, [start, end)
  const auto ask = [&] {
    for (std::int64_t at = start; at < end && !stopping(); at += k_hint_step) {
      hint_will_need(fd, at, std::min(k_hint_step, end - at));
    }
  };
  for (std::int64_t entry = 0; entry < index.entry_count && !stopping(); ++entry) {
    if (!is_taken(ahead->taken, entry)) continue;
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
  return nullptr;
}

// Starts the read-ahead of each input's data that the plan takes, where the system takes hints.
void start_read_ahead_of_copies(Assembly* assembly) {
  if (!k_read_ahead_hints) return;
  const OutputPlan& plan = *assembly->plan;
  for (int input = k_input_a; input <= k_input_b; ++input) {
    CopyReadAhead& ahead = assembly->read_ahead[input];
    const std::int64_t entries = assembly->sources[input]->entries->entry_count;
    ahead.taken =
        static_cast<unsigned char*>(std::calloc(static_cast<std::size_t>(entries / 8 + 1), 1));
    if (ahead.taken == nullptr) return;  // a hint, no more
  }
  for (std::int64_t row = 0; row < plan.row_count; ++row) {
    const CopyRef copy = row_copy(plan, row, row_decision(plan, row).copy);
    if (copy.input < 0) continue;
    assembly->read_ahead[copy.input].taken[copy.entry >> 3] |=
        static_cast<unsigned char>(1U << (copy.entry & 7));
  }
  for (int input = k_input_a; input <= k_input_b; ++input) {
    CopyReadAhead& ahead = assembly->read_ahead[input];
    ahead.assembly = assembly;
    ahead.input = input;
    ahead.started = start_thread(&ahead.thread, run_read_ahead, &ahead);
  }
}

}  // namespace

Assembly* start_assembly(const ScannedInputs& inputs, const HeaderStore& store, OutputPlan* plan,
                         const RunOutput& output, RowsWritten written) {
  auto* assembly = new (std::nothrow) Assembly();
  if (assembly == nullptr) fail_out_of_memory();
  hold_for_cleanup(k_cleanup_assembly, release_assembly, assembly);
  assembly->inputs = &inputs;
  assembly->store = &store;
  assembly->plan = plan;
  assembly->output = output;
  assembly->on_written = written;
  assembly->sources[k_input_a] = &inputs.a;
  assembly->sources[k_input_b] = &inputs.b;
  assembly->next_offset = output.stream->position;

  // One core writes; the others, up to a few, assemble. On one core the writer does both.
  const int cores = usable_cores();
  const int workers = std::min(k_most_workers, cores - 1);
  // A window for each worker, one being written and one being laid out keep the writer fed.
  assembly->job_count = std::max(workers, 0) + 2;
  assembly->jobs = new (std::nothrow) Job[static_cast<std::size_t>(assembly->job_count)];
  if (assembly->jobs == nullptr) fail_out_of_memory();
  for (int i = 0; i < assembly->job_count; ++i) {
    assembly->jobs[i].buffer = static_cast<unsigned char*>(std::malloc(k_window_size));
    if (assembly->jobs[i].buffer == nullptr) fail_out_of_memory();
  }
  if (workers > 0) {
    assembly->workers = new (std::nothrow) Worker[static_cast<std::size_t>(workers)];
    if (assembly->workers == nullptr) fail_out_of_memory();
  }
  for (int i = 0; i < workers; ++i) {
    Worker& worker = assembly->workers[i];
    worker.assembly = assembly;
    if (!make_worker_buffers(&worker)) fail_out_of_memory();
    if (!start_thread(&worker.thread, run_worker, &worker)) {
      free_worker_buffers(&worker);
      break;
    }
    ++assembly->worker_count;
  }
  if (assembly->worker_count == 0 && !make_worker_buffers(&assembly->own)) fail_out_of_memory();
  start_read_ahead_of_copies(assembly);
  struct stat st;
  assembly->output_can_be_cut = fstat(output.stream->fd, &st) == 0 && S_ISREG(st.st_mode);
  // Only for an output that the system is to write to the disk at its end anyway: started
  // early, that writing overlaps the copying; for another, it would only compete with it.
  if (k_early_writeback && assembly->output_can_be_cut && output.replaces_a_file) {
    assembly->flushed_to = assembly->written_to = output.stream->position;
    assembly->flusher_started = start_thread(&assembly->flusher, run_flusher, assembly);
  }
  return assembly;
}

bool add_row(Assembly* assembly, std::int64_t row) {
  if (assembly->failure.kind != AssemblyFailure::Kind::None) return false;
  OutputPlan* plan = assembly->plan;
  const bool written = row_decision(*plan, row).copy != EntryDecision::Copy::None;
  OutputEntry entry;
  std::size_t room = 0;  // what the row takes in a window
  if (written) {
    entry = output_entry(*assembly->inputs, *assembly->store, *plan, row, assembly->next_offset);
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

  plan->local_offsets[row] = assembly->next_offset;
  ++plan->entry_count;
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
  return write_jobs(assembly, assembly->dispatched);
}

bool can_write_ahead_of_test(const Assembly* assembly, std::int64_t row) {
  if (!assembly->output_can_be_cut ||
      row_decision(*assembly->plan, row).copy == EntryDecision::Copy::None) {
    return false;
  }
  return is_large(output_entry(*assembly->inputs, *assembly->store, *assembly->plan, row,
                               assembly->next_offset));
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
  OutputPlan* plan = assembly->plan;
  const std::int64_t offset = plan->local_offsets[row];
  // Everything up to the row's end is written (add_row_ahead_of_test), and nothing after it.
  if (!flush_output(output) || ftruncate(output->fd, offset) != 0 ||
      lseek(output->fd, offset, SEEK_SET) != offset) {
    AssemblyFailure failure;
    failure.kind = AssemblyFailure::Kind::WriteFailed;
    failure.row = row;
    failure.error = errno;
    assembly->failure = failure;
    return false;
  }
  output->position = offset;
  assembly->next_offset = offset;
  assembly->whole_rows = row;
  --plan->entry_count;
  const std::lock_guard<std::mutex> hold(assembly->lock);
  assembly->written_to = std::min(assembly->written_to, offset);
  assembly->flushed_to = std::min(assembly->flushed_to, offset);
  return true;
}

std::int64_t rows_written(const Assembly* assembly) {
  // Written jobs advance it; a job being written is not counted until it is whole, nor a row
  // added ahead of its test.
  return std::min(assembly->whole_rows, assembly->held_row);
}

void fail_assembly(const Assembly* assembly) {
  const AssemblyFailure& failure = assembly->failure;
  switch (failure.kind) {
    case AssemblyFailure::Kind::ShortInput:
      // The scan saw this data within the input, so the input has shrunk or changed since:
      // the entry would be short while its headers claim the full size.
      fail_run("Short read in append_data from %s (%lu bytes missing)\n", failure.path,
               static_cast<unsigned long>(failure.missing));
    case AssemblyFailure::Kind::ReadFailed:
      errno = failure.error;
      std::perror("append_data read error");
      break;
    case AssemblyFailure::Kind::WriteFailed:
      errno = failure.error;
      std::perror("append_data write error");
      break;
    case AssemblyFailure::Kind::HeaderWriteFailed:
      fail_run("Cannot write %s: %s\n", assembly->output.path, std::strerror(failure.error));
    case AssemblyFailure::Kind::Internal:
    case AssemblyFailure::Kind::None:
      fail_run("Internal error: a header ran past the room reserved for it\n");
  }
  cleanup_and_exit(true);
}

void end_assembly(Assembly* assembly) {
  if (assembly == nullptr) return;
  hold_for_cleanup(k_cleanup_assembly, nullptr, nullptr);
  {
    const std::lock_guard<std::mutex> hold(assembly->lock);
    assembly->stopping = true;
  }
  assembly->work.notify_all();
  for (int i = 0; i < assembly->worker_count; ++i) {
    (void)pthread_join(assembly->workers[i].thread, nullptr);
    free_worker_buffers(&assembly->workers[i]);
  }
  assembly->flush_wanted.notify_all();
  if (assembly->flusher_started) (void)pthread_join(assembly->flusher, nullptr);
  for (CopyReadAhead& ahead : assembly->read_ahead) {
    if (ahead.started) (void)pthread_join(ahead.thread, nullptr);
    std::free(ahead.taken);
  }
  free_worker_buffers(&assembly->own);
  delete[] assembly->workers;
  if (assembly->jobs != nullptr) {
    for (int i = 0; i < assembly->job_count; ++i) std::free(assembly->jobs[i].buffer);
  }
  delete[] assembly->jobs;
  delete assembly;
}
