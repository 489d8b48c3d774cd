// The copy tests of a /t run. The workers claim rows of the plan one at a time, in order, and
// publish each row's verdicts in a word of its own, which the writer waits on. Nothing bounds
// how far the workers run ahead: a row's verdicts are one word, and the writer never waits for
// a row it is not about to write.

#include "copy_verifier.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "memory.h"
#include "plan.h"
#include "platform.h"
#include "threads.h"

namespace {

// A row's verdicts in one word: 0 while untested, then a set bit 0, the first copy's verdict
// in bits 1-2, the stand-in's (when it was tested) in bits 3-4, and the error number of a
// failed read from bit 8 on.
constexpr std::uint32_t k_outcome_ready = 1;
constexpr int k_first_shift = 1;
constexpr int k_stand_in_shift = 3;
constexpr int k_error_shift = 8;
constexpr std::uint32_t k_verdict_mask = 3;

std::uint32_t encode(CopyTestResult first, CopyTestResult stand_in) {
  const CopyTestResult& failed = first.verdict == CopyVerdict::Unreadable ? first : stand_in;
  return k_outcome_ready | (static_cast<std::uint32_t>(first.verdict) << k_first_shift) |
         (static_cast<std::uint32_t>(stand_in.verdict) << k_stand_in_shift) |
         (static_cast<std::uint32_t>(failed.read_error) << k_error_shift);
}

// Workers claim rows in batches of this many. A batch's copies of at most k_preloaded_copy
// bytes are read first, each input's in that input's order and those close together in one
// read, into the worker's batch buffer, and tested from there: most entries of an archive of
// small files then cost no read of their own.
constexpr std::int64_t k_batch_rows = 32;
constexpr std::uint64_t k_preloaded_copy = std::uint64_t{64} << 10;
constexpr std::size_t k_batch_bytes = std::size_t{1} << 20;
constexpr std::int64_t k_read_gap = std::int64_t{16} << 10;
constexpr std::int64_t k_read_span = std::int64_t{256} << 10;

// A small copy of a batch, and where its bytes were read to.
struct BatchCopy {
  int input;
  std::int64_t offset;  // of its data in its input
  std::int64_t end;
  std::int64_t row;
  const unsigned char* span = nullptr;  // the read that holds it, or nullptr
  std::int64_t span_offset = 0;
  std::size_t span_length = 0;
};

struct BuffersDeleter {
  void operator()(CopyTestBuffers* buffers) const { destroy_copy_test_buffers(buffers); }
};
using HeldBuffers = std::unique_ptr<CopyTestBuffers, BuffersDeleter>;

// A worker's buffers.
struct Worker {
  HeldBuffers buffers;
  MallocPtr<unsigned char> batch;  // k_batch_bytes
};

// Workers for a machine of `cores`, for copies of `average_copy` bytes on average. Copies of a
// few kilobytes cost their decoder's set-up more than their bytes, and the copy beside the
// tests has cores to spare for them: all but two cores then (tiny100k: 12 workers of 15 kept
// the writer from waiting, where 8 left /t at 1.35 times the plain run). Larger ones share the
// memory bandwidth with the copy (the kernel copies the data from page cache to page cache):
// half the cores then; on the 3,000-file benchmark 8 workers of 15 kept ahead of the writer and
// finished sooner than 11 or 15, which slowed the copy more than they sped the decoding. At
// least one, at most k_max_workers: each holds two chunk buffers and its decoders' states
// (about 4.5 MiB) beside what the decoders take from the shared budget, so that the memory of
// /t stays the budget and a constant on any number of cores.
constexpr int k_max_workers = 12;
constexpr std::int64_t k_small_copies = std::int64_t{16} << 10;
int worker_count_for(int cores, std::int64_t average_copy) {
  if (cores <= 1) return 1;
  const int wanted = average_copy < k_small_copies ? cores - 2 : (cores + 1) / 2;
  return std::clamp(wanted, 1, average_copy < k_small_copies ? k_max_workers : 8);
}

Failure out_of_memory() {
  return Failure::fixed(FailureKind::OutOfMemory, "Out of memory (copy tests)\n");
}

}  // namespace

// The tests of a run. The workers read the constant parts and the atomics; the writer waits on
// a row's word and reads nothing else the workers write.
struct CopyTests {
  const OutputPlan* plan = nullptr;
  const ScannedInput* inputs[2] = {nullptr, nullptr};
  const HeaderStore* store = nullptr;
  const std::atomic<bool>* run_cancel = nullptr;           // the run's cancel flag
  std::unique_ptr<std::atomic<std::uint32_t>[]> outcomes;  // per row
  std::atomic<std::int64_t> next{0};                       // the next row no worker has claimed
  std::unique_ptr<Worker[]> workers;                       // the workers' buffers
  int worker_count = 0;                                    // the workers that run
  HeldBuffers own;             // the writer's buffers when no worker could start
  DecoderMemoryBudget budget;  // the memory all the decoders share
  // Last: its threads end before anything they use goes. Its stop flag cancels the tests in
  // progress, and stopping it abandons the budget, so that a worker waiting for decoder memory
  // stops waiting.
  ThreadGroup threads;

  // A test stops when the tests are no longer wanted or the run is cancelled.
  CancelFlags cancel() const { return {threads.stop_flag(), run_cancel}; }
};

namespace {

const unsigned char* record_of(const CopyTests& tests, CopyRef copy) {
  const EntryIndex& index = *tests.inputs[copy.input]->entries;
  return record_at(*tests.store, index.record_offsets[copy.entry]);
}

// Where the copy's local header stands in its input, as messages give it.
std::int64_t header_offset_of(const CopyTests& tests, CopyRef copy) {
  return local_header_offset(record_of(tests, copy),
                             tests.inputs[copy.input]->entries->data_offsets[copy.entry]);
}

StoredCopy stored_copy_of(const CopyTests& tests, CopyRef copy) {
  const unsigned char* record = record_of(tests, copy);
  StoredCopy stored;
  stored.data_offset = tests.inputs[copy.input]->entries->data_offsets[copy.entry];
  stored.method = zip::get_u16(record + record_field::method);
  stored.flags = zip::get_u16(record + record_field::flags);
  stored.crc32 = zip::get_u32(record + record_field::crc32);
  stored.compressed_size = record_compressed_size(record);
  stored.uncompressed_size = record_uncompressed_size(record);
  return stored;
}

int fd_of(const CopyTests& tests, CopyRef copy) {
  return tests.inputs[copy.input]->input.stream->fd;
}

CopyTestResult test_one(CopyTests* tests, CopyRef copy, CopyTestBuffers* buffers) {
  return test_copy(CopySource{fd_of(*tests, copy)}, stored_copy_of(*tests, copy), buffers,
                   &tests->budget, tests->cancel());
}

// Tests the copies of row `row` and publishes its verdicts; a row that goes out with no copy
// has none to wait for.
void publish(CopyTests* tests, std::int64_t row, CopyTestResult first, CopyTestResult stand_in) {
  std::atomic<std::uint32_t>& outcome = tests->outcomes[row];
  outcome.store(encode(first, stand_in), std::memory_order_release);
  outcome.notify_one();
}

// Tests the copies of row `row`, its first one from `source` (its file, perhaps with its bytes
// read already), and publishes its verdicts; a row that goes out with no copy has none to wait
// for.
void test_row(CopyTests* tests, std::int64_t row, const RowCopies& copies, const CopySource& source,
              CopyTestBuffers* buffers) {
  if (copies.first.input < 0) return;
  const CopyTestResult first = test_copy(source, stored_copy_of(*tests, copies.first), buffers,
                                         &tests->budget, tests->cancel());
  CopyTestResult stand_in;
  if (first.verdict == CopyVerdict::Damaged && copies.stand_in.input >= 0) {
    stand_in = test_one(tests, copies.stand_in, buffers);
  }
  publish(tests, row, first, stand_in);
}

void test_row(CopyTests* tests, std::int64_t row, CopyTestBuffers* buffers) {
  const RowCopies copies = row_copies(*tests->plan, row);
  if (copies.first.input < 0) return;
  test_row(tests, row, copies, CopySource{fd_of(*tests, copies.first)}, buffers);
}

// Reads the small first copies of `count` of them, sorted by input and offset, into the
// worker's batch buffer, those close together in one read, as far as the buffer holds them.
void read_batch(const CopyTests& tests, Worker* worker, BatchCopy* copies, std::size_t count) {
  std::size_t used = 0;
  std::size_t i = 0;
  while (i < count) {
    const std::int64_t start = copies[i].offset;
    std::int64_t end = copies[i].end;
    std::size_t j = i + 1;
    while (j < count && copies[j].input == copies[i].input &&
           copies[j].offset - end <= k_read_gap &&
           std::max(end, copies[j].end) - start <= k_read_span) {
      end = std::max(end, copies[j].end);
      ++j;
    }
    const std::size_t length = static_cast<std::size_t>(end - start);
    if (length > k_batch_bytes - used) return;  // the rest read themselves
    unsigned char* into = worker->batch.get() + used;
    const ssize_t got =
        pread_fully(tests.inputs[copies[i].input]->input.stream->fd, into, length, start);
    // What could not be read is read again by its test, which then says why.
    for (std::size_t k = i; k < j && got > 0; ++k) {
      if (copies[k].end - start > got) continue;
      copies[k].span = into;
      copies[k].span_offset = start;
      copies[k].span_length = static_cast<std::size_t>(got);
    }
    used += length;
    i = j;
  }
}

// Tests the rows from `first_row` up to `end_row` (at most k_batch_rows of them), their small
// first copies read together first.
void test_batch(CopyTests* tests, Worker* worker, std::int64_t first_row, std::int64_t end_row) {
  RowCopies copies[k_batch_rows];
  BatchCopy small[k_batch_rows];
  std::size_t count = 0;
  for (std::int64_t row = first_row; row < end_row; ++row) {
    const RowCopies& row_copies_now = copies[row - first_row] = row_copies(*tests->plan, row);
    const CopyRef first = row_copies_now.first;
    if (first.input < 0) continue;
    const std::uint64_t size = record_compressed_size(record_of(*tests, first));
    if (size > k_preloaded_copy) continue;
    const std::int64_t offset = tests->inputs[first.input]->entries->data_offsets[first.entry];
    small[count++] = {first.input, offset, offset + static_cast<std::int64_t>(size), row};
  }
  std::sort(small, small + count, [](const BatchCopy& x, const BatchCopy& y) {
    return x.input != y.input ? x.input < y.input : x.offset < y.offset;
  });
  read_batch(*tests, worker, small, count);
  const BatchCopy* read_for[k_batch_rows] = {};
  for (std::size_t i = 0; i < count; ++i) {
    if (small[i].span != nullptr) read_for[small[i].row - first_row] = &small[i];
  }
  for (std::int64_t row = first_row; row < end_row; ++row) {
    const RowCopies& row_copies_now = copies[row - first_row];
    if (row_copies_now.first.input < 0) continue;
    CopySource source{fd_of(*tests, row_copies_now.first)};
    if (const BatchCopy* read = read_for[row - first_row]; read != nullptr) {
      source.preloaded_offset = read->span_offset;
      source.preloaded = read->span;
      source.preloaded_length = read->span_length;
    }
    test_row(tests, row, row_copies_now, source, worker->buffers.get());
  }
}

// Whether the first copy of row `row` is large, or it has none: a batch ends before it, since
// its test takes long and the rows after it would wait for it.
bool is_small_row(const CopyTests& tests, std::int64_t row) {
  const CopyRef first = row_copies(*tests.plan, row).first;
  return first.input < 0 || record_compressed_size(record_of(tests, first)) <= k_preloaded_copy;
}

// Claims the next batch: up to k_batch_rows rows from the first not claimed, ending before a
// large one (a large one alone makes a batch). Returns its first row; `*end` is past its last.
std::int64_t claim_batch(CopyTests* tests, std::int64_t* end) {
  const std::int64_t rows = tests->plan->row_count;
  std::int64_t first = tests->next.load(std::memory_order_relaxed);
  for (;;) {
    if (first >= rows) return first;
    std::int64_t last = first + 1;
    if (is_small_row(*tests, first)) {
      const std::int64_t most = std::min(first + k_batch_rows, rows);
      while (last < most && is_small_row(*tests, last)) ++last;
    }
    if (tests->next.compare_exchange_weak(first, last, std::memory_order_relaxed)) {
      *end = last;
      return first;
    }
  }
}

void run_worker(void* context, int index) {
  CopyTests* tests = static_cast<CopyTests*>(context);
  Worker* worker = &tests->workers[index];
  while (!tests->cancel().raised()) {
    std::int64_t end = 0;
    const std::int64_t row = claim_batch(tests, &end);
    if (row >= tests->plan->row_count) break;
    test_batch(tests, worker, row, end);
  }
}

void abandon_budget(void* context) { static_cast<CopyTests*>(context)->budget.abandon(); }

}  // namespace

void CopyTestsDeleter::operator()(CopyTests* tests) const { delete tests; }

Result<HeldCopyTests> start_copy_tests(const OutputPlan& plan, const ScannedInputs& inputs,
                                       const HeaderStore& store, const std::atomic<bool>& cancel) {
  HeldCopyTests tests(new (std::nothrow) CopyTests());
  if (tests == nullptr) return out_of_memory();
  tests->plan = &plan;
  tests->inputs[k_input_a] = &inputs.a;
  tests->inputs[k_input_b] = &inputs.b;
  tests->store = &store;
  tests->run_cancel = &cancel;
  tests->outcomes.reset(new (
      std::nothrow) std::atomic<std::uint32_t>[static_cast<std::size_t>(plan.row_count + 1)]());
  if (tests->outcomes == nullptr) return out_of_memory();

  // The inputs' bytes for each of their entries, as near as the copies' sizes come cheaply.
  const std::int64_t entries = inputs.a.entries->entry_count + inputs.b.entries->entry_count;
  const std::int64_t bytes = inputs.a.input.stream->size + inputs.b.input.stream->size;
  std::int64_t wanted = worker_count_for(usable_cores(), entries > 0 ? bytes / entries : 0);
  if (wanted > plan.row_count) wanted = plan.row_count;
  int ready = 0;  // workers with their buffers
  if (wanted > 0) {
    tests->workers.reset(new (std::nothrow) Worker[static_cast<std::size_t>(wanted)]);
    if (tests->workers == nullptr) return out_of_memory();
  }
  for (; ready < wanted; ++ready) {
    Worker& worker = tests->workers[ready];
    worker.buffers.reset(create_copy_test_buffers());
    worker.batch = allocate_block<unsigned char>(k_batch_bytes);
    if (worker.buffers == nullptr || worker.batch == nullptr) break;
  }
  tests->threads.set_wake(abandon_budget, tests.get());
  tests->worker_count = tests->threads.start(ready, run_worker, tests.get());
  // Without a worker the writer tests each row itself when it comes to it.
  if (tests->worker_count == 0) {
    tests->own.reset(create_copy_test_buffers());
    if (tests->own == nullptr) return out_of_memory();
  }
  return tests;
}

RowVerdicts await_row_test(CopyTests* tests, std::int64_t row) {
  std::atomic<std::uint32_t>& word = tests->outcomes[row];
  if (tests->worker_count == 0) test_row(tests, row, tests->own.get());
  std::uint32_t outcome = word.load(std::memory_order_acquire);
  while (outcome == 0) {
    word.wait(0, std::memory_order_acquire);
    outcome = word.load(std::memory_order_acquire);
  }
  RowVerdicts verdicts;
  verdicts.first = static_cast<CopyVerdict>((outcome >> k_first_shift) & k_verdict_mask);
  verdicts.stand_in = static_cast<CopyVerdict>((outcome >> k_stand_in_shift) & k_verdict_mask);
  verdicts.read_error = static_cast<int>(outcome >> k_error_shift);
  return verdicts;
}

Failure unreadable_copy_failure(const CopyTests* tests, std::int64_t row,
                                const RowVerdicts& verdicts) {
  const RowCopies copies = row_copies(*tests->plan, row);
  const CopyRef failed = verdicts.first == CopyVerdict::Unreadable ? copies.first : copies.stand_in;
  const char* path = tests->inputs[failed.input]->input.path;
  if (verdicts.read_error != 0) {
    return Failure::of(FailureKind::ReadFailed, "Cannot read %s: %s\n", path,
                       std::strerror(verdicts.read_error));
  }
  const std::int64_t offset = header_offset_of(*tests, failed);
  return Failure::at(FailureKind::ReadFailed, offset,
                     "Cannot read %s: the file ends inside the entry at offset %ld\n", path,
                     static_cast<long>(offset));
}
