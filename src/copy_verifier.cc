// The copy tests of a /t run. The plan lists each output entry's copies in output order; the
// workers claim entries from it one at a time and publish each entry's outcome in a word of
// its own, which the writer waits on. Nothing bounds how far the workers run ahead: an
// outcome is one word, and the writer never waits for an entry it is not about to write.

#include "copy_verifier.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "copy_test.h"
#include "merge.h"
#include "process.h"

namespace {

// One copy: the input that holds it and its entry number there; input -1 for none.
struct CopyRef {
  int input = -1;
  std::int64_t entry = -1;
};

struct OutputCopies {
  CopyRef first;  // the copy the usual rule writes
  CopyRef other;  // the one that stands in for it when it is damaged, if any
};

// An entry's outcome in one word: 0 while untested, then a set bit 0, the first copy's
// verdict in bits 1-2, the other copy's (when it was tested) in bits 3-4, and the error number
// of a failed read from bit 8 on.
constexpr std::uint32_t k_outcome_ready = 1;
constexpr int k_first_shift = 1;
constexpr int k_other_shift = 3;
constexpr int k_error_shift = 8;
constexpr std::uint32_t k_verdict_mask = 3;
constexpr std::uint32_t k_verdict_none = 0xFF;  // decoded from an outcome without that verdict

std::uint32_t encode(CopyTestResult first, bool other_tested, CopyTestResult other) {
  const CopyTestResult& failed = first.verdict == CopyVerdict::Unreadable ? first : other;
  return k_outcome_ready | (static_cast<std::uint32_t>(first.verdict) << k_first_shift) |
         (other_tested ? static_cast<std::uint32_t>(other.verdict) << k_other_shift : 0) |
         (static_cast<std::uint32_t>(failed.read_error) << k_error_shift);
}

struct Worker {
  CopyVerifier* verifier = nullptr;
  CopyTestBuffers* buffers = nullptr;
  pthread_t thread{};
  bool started = false;
};

// Where the copy's local header stands in its input, as messages give it.
std::int64_t header_offset_of(CopyRef copy) {
  const EntryIndex& index = g_run.indexes[copy.input];
  return local_header_offset(record_at(g_run.store, index.record_offsets[copy.entry]),
                             index.data_offsets[copy.entry]);
}

StoredCopy stored_copy_of(CopyRef copy) {
  const EntryIndex& index = g_run.indexes[copy.input];
  const unsigned char* record = record_at(g_run.store, index.record_offsets[copy.entry]);
  StoredCopy stored;
  stored.data_offset = index.data_offsets[copy.entry];
  stored.method = zip::get_u16(record + record_field::method);
  stored.flags = zip::get_u16(record + record_field::flags);
  stored.crc32 = zip::get_u32(record + record_field::crc32);
  stored.compressed_size = record_compressed_size(record);
  stored.uncompressed_size = record_uncompressed_size(record);
  return stored;
}

// The cores this process may run on.
int usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  const int count = CPU_COUNT(&set);
  return count > 0 ? count : 1;
}

// Workers for a machine of `cores`: half of them, at least one. The copy beside them needs
// cores and memory bandwidth of its own (the kernel copies the data from page cache to page
// cache); on the 3,000-file benchmark 8 workers of 15 cores kept ahead of the writer and
// finished sooner than 11 or 15, which slowed the copy more than they sped the decoding.
// At most k_max_workers: each holds two chunk buffers and its decoders' states (about
// 4.5 MiB) beside what the decoders take from the shared budget, so that the memory of /t
// stays the budget and a constant on any number of cores.
constexpr int k_max_workers = 8;
int worker_count_for(int cores) { return cores > 1 ? std::min((cores + 1) / 2, k_max_workers) : 1; }

[[noreturn]] void fail_out_of_memory() { fail_run("Out of memory (copy tests)\n"); }

}  // namespace

struct CopyVerifier {
  OutputCopies* copies = nullptr;  // per output entry, in output order
  std::int64_t count = 0;          // output entries
  std::atomic<std::uint32_t>* outcomes = nullptr;
  std::atomic<std::int64_t> next{0};  // the next entry no worker has claimed
  std::atomic<bool> cancel{false};
  int fds[2] = {-1, -1};      // A's and B's descriptors
  Worker* workers = nullptr;  // worker_count of them
  int worker_count = 0;
  CopyTestBuffers* own = nullptr;  // the writer's buffers when no worker could start
  DecoderMemoryBudget budget;      // the memory all the decoders share
};

namespace {

// Tests the copies of entry `entry` and publishes its outcome.
void test_entry(CopyVerifier* verifier, std::int64_t entry, CopyTestBuffers* buffers) {
  const OutputCopies& copies = verifier->copies[entry];
  const CopyTestResult first =
      test_copy(verifier->fds[copies.first.input], stored_copy_of(copies.first), buffers,
                &verifier->budget, &verifier->cancel);
  CopyTestResult other;
  const bool try_other = first.verdict == CopyVerdict::Damaged && copies.other.input >= 0;
  if (try_other) {
    other = test_copy(verifier->fds[copies.other.input], stored_copy_of(copies.other), buffers,
                      &verifier->budget, &verifier->cancel);
  }
  std::atomic<std::uint32_t>& outcome = verifier->outcomes[entry];
  outcome.store(encode(first, try_other, other), std::memory_order_release);
  outcome.notify_one();
}

extern "C" void* run_worker(void* argument) {
  Worker* worker = static_cast<Worker*>(argument);
  CopyVerifier* verifier = worker->verifier;
  while (!verifier->cancel.load(std::memory_order_relaxed)) {
    const std::int64_t entry = verifier->next.fetch_add(1, std::memory_order_relaxed);
    if (entry >= verifier->count) break;
    test_entry(verifier, entry, worker->buffers);
  }
  return nullptr;
}

void add_copies(CopyVerifier* verifier, CopyRef first, CopyRef other) {
  verifier->copies[verifier->count++] = {first, other};
}

}  // namespace

void start_copy_tests(const RunOptions& options, const ScannedInput& scanned_a,
                      const ScannedInput& scanned_b, MatchIndex* match) {
  const EntryIndex& a = *scanned_a.entries;
  const EntryIndex& b = *scanned_b.entries;
  auto* verifier = new (std::nothrow) CopyVerifier();
  if (verifier == nullptr) fail_out_of_memory();
  g_run.verifier = verifier;
  // Room for every entry the passes can write, and never none, which malloc may refuse.
  const std::size_t room = static_cast<std::size_t>(
      a.entry_count + (options.mode == MergeMode::Or ? b.entry_count : 0) + 1);
  verifier->copies = static_cast<OutputCopies*>(std::malloc(room * sizeof(OutputCopies)));
  verifier->outcomes = new (std::nothrow) std::atomic<std::uint32_t>[room]();
  if (verifier->copies == nullptr || verifier->outcomes == nullptr) fail_out_of_memory();

  for (std::int64_t entry = 0; entry < a.entry_count; ++entry) {
    const MatchResult result = find_match(match, g_run.store, a, entry, b);
    const CopyRef own = {k_input_a, entry};
    const CopyRef b_copy = {result.b_entry >= 0 ? k_input_b : -1, result.b_entry};
    const std::uint64_t a_size =
        record_compressed_size(record_at(g_run.store, a.record_offsets[entry]));
    const EntryDecision decision = decide_entry(
        options.mode, entry_outcome(result, a_size, is_first_stored_mimetype(a, entry)));
    switch (decision.copy) {
      case EntryDecision::Copy::None:
        break;
      case EntryDecision::Copy::B:
        add_copies(verifier, b_copy, own);
        break;
      case EntryDecision::Copy::A:
        add_copies(verifier, own, b_copy);
        break;
    }
  }
  if (options.mode == MergeMode::Or) {
    for (std::int64_t entry = 0; entry < b.entry_count; ++entry) {
      if (!taken_by_other(*match, entry)) add_copies(verifier, {k_input_b, entry}, {});
    }
  }
  verifier->fds[k_input_a] = g_run.inputs[k_input_a].fd;
  verifier->fds[k_input_b] = g_run.inputs[k_input_b].fd;

  std::int64_t wanted = worker_count_for(usable_cores());
  if (wanted > verifier->count) wanted = verifier->count;
  if (wanted == 0) return;
  verifier->workers = new (std::nothrow) Worker[static_cast<std::size_t>(wanted)];
  if (verifier->workers == nullptr) fail_out_of_memory();
  // Signals go to the writer's thread alone: it owns the files the handler removes, and it
  // blocks them around each change to what it owns.
  block_signals();
  for (std::int64_t i = 0; i < wanted; ++i) {
    Worker& worker = verifier->workers[i];
    worker.verifier = verifier;
    worker.buffers = create_copy_test_buffers();
    if (worker.buffers == nullptr) break;
    worker.started = pthread_create(&worker.thread, nullptr, run_worker, &worker) == 0;
    if (!worker.started) {
      destroy_copy_test_buffers(worker.buffers);
      worker.buffers = nullptr;
      break;
    }
    ++verifier->worker_count;
  }
  unblock_signals();
  // Without a worker the writer tests each entry itself when it comes to it.
  if (verifier->worker_count == 0) {
    verifier->own = create_copy_test_buffers();
    if (verifier->own == nullptr) fail_out_of_memory();
  }
}

EntryTest await_entry_test(CopyVerifier* verifier, std::int64_t output_entry,
                           MergeCounters* counters) {
  assert(output_entry < verifier->count);
  std::atomic<std::uint32_t>& word = verifier->outcomes[output_entry];
  if (verifier->worker_count == 0) test_entry(verifier, output_entry, verifier->own);
  std::uint32_t outcome = word.load(std::memory_order_acquire);
  while (outcome == 0) {
    word.wait(0, std::memory_order_acquire);
    outcome = word.load(std::memory_order_acquire);
  }
  const OutputCopies& copies = verifier->copies[output_entry];
  const auto first = static_cast<CopyVerdict>((outcome >> k_first_shift) & k_verdict_mask);
  const bool other_tested = first == CopyVerdict::Damaged && copies.other.input >= 0;
  const auto other = static_cast<CopyVerdict>(
      other_tested ? (outcome >> k_other_shift) & k_verdict_mask : k_verdict_none);
  const int error = static_cast<int>(outcome >> k_error_shift);

  const CopyRef failed_read = first == CopyVerdict::Unreadable ? copies.first : copies.other;
  if (first == CopyVerdict::Unreadable || other == CopyVerdict::Unreadable) {
    const char* path = g_run.paths[failed_read.input];
    if (error != 0) {
      std::fprintf(stderr, "Cannot read %s: %s\n", path, std::strerror(error));
    } else {
      std::fprintf(stderr, "Cannot read %s: the file ends inside the entry at offset %ld\n", path,
                   static_cast<long>(header_offset_of(failed_read)));
    }
    cleanup_and_exit(true);
  }
  EntryTest test;
  CopyVerdict written = first;
  if (first == CopyVerdict::Damaged) {
    if (!other_tested || other == CopyVerdict::Damaged) {
      const CopyRef copy = copies.first;
      std::fprintf(stderr,
                   "Corrupt entry in %s at offset %ld: its data does not match its CRC-32 and "
                   "size\n",
                   g_run.paths[copy.input], static_cast<long>(header_offset_of(copy)));
      cleanup_and_exit(true);
    }
    ++counters->damaged;
    test.other_written = true;
    written = other;
  }
  if (written == CopyVerdict::Untested) ++counters->untested;
  return test;
}

void release_copy_verifier(CopyVerifier** verifier_slot) {
  CopyVerifier* verifier = *verifier_slot;
  if (verifier == nullptr) return;
  verifier->cancel.store(true, std::memory_order_relaxed);
  verifier->budget.abandon();  // a worker waiting for decoder memory stops waiting
  for (int i = 0; i < verifier->worker_count; ++i) {
    Worker& worker = verifier->workers[i];
    if (worker.started) (void)pthread_join(worker.thread, nullptr);
    destroy_copy_test_buffers(worker.buffers);
  }
  delete[] verifier->workers;
  destroy_copy_test_buffers(verifier->own);
  delete[] verifier->outcomes;
  std::free(verifier->copies);
  delete verifier;
  *verifier_slot = nullptr;
}
