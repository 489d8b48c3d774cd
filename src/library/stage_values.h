// The values the stages of a run hand each other: the options, the inputs as opened and as
// scanned, the output, and the counters of the table. Each stage's functions are declared
// beside it (opening.h, scanner.h, plan.h, entry_pass.h, writer.h, replace.h, finish.h); what
// the run holds for its whole length, and releases at its end, is the run state (run_state.h),
// which only the run's sequence (run.cc) sees. Every function that can fail returns its
// failure (failure.h) to its caller.
//
// The byte streams (streams.h), the ZIP format's layouts (zip_format.h) and the records
// (record.h) have headers of their own: none of them knows about a run.

#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "entry_index.h"
#include "failure.h"
#include "record.h"
#include "streams.h"
#include "zip_format.h"

// ---------------------------------------------------------------------------------------------
// Options

enum class MergeMode { Default = 0, Or = 1, And = 2, Sub = 3 };

struct RunOptions {
  bool quiet = false;                   // /q: no table, summary or savings line
  bool assume_yes = false;              // /y: never ask before overwriting the output
  MergeMode mode = MergeMode::Default;  // /or, /and, /sub; the last one given wins
  bool test = false;                    // /t: test each copy before it is written
  int name_count = 0;                   // archive names given, 0..3
  // --modify-window=N: modification times up to N seconds apart count as equal; 0..86400,
  // the last one given wins.
  std::uint32_t modify_window = 0;
};

// The archive names of the run, normalised: A's, B's and the output's, indexed by k_input_a,
// k_input_b and k_output. Their memory is the run state's.
struct RunNames {
  const char* paths[3] = {nullptr, nullptr, nullptr};
};

// ---------------------------------------------------------------------------------------------
// Inputs and output

// One input as the stages hand it on, from the opening on: its stream, the path its messages
// name, and the index of its entries, which its scan fills. The stream and the index are the
// run state's; the stages reach them through this alone.
struct RunInput {
  int slot = k_input_a;           // k_input_a or k_input_b
  InputStream* stream = nullptr;  // open for reading; its size measured when it was opened
  const char* path = nullptr;
  EntryIndex* entries = nullptr;
};

// What the scan of one input hands on: its entries and what the output keeps of the archive
// around them. The index's arrays and the comment's bytes are the run state's.
struct ScannedInput {
  RunInput input;
  const EntryIndex* entries = nullptr;
  std::int64_t prefix = 0;   // bytes before its first entry (a self-extractor's stub)
  std::int64_t comment = 0;  // where its archive comment stands in the header store
  std::uint16_t comment_length = 0;
  // An Android package: an entry named AndroidManifest.xml stands at its root.
  bool android_package = false;
  // Aligned: every stored entry with data starts it at a multiple of 4, and one of them has
  // alignment padding in its local header or there are four of them at least (fewer could
  // stand so by chance). An output of an aligned A stays aligned.
  bool aligned = false;
};

// What the scans hand on: A's and B's, A scanned first.
struct ScannedInputs {
  ScannedInput a;
  ScannedInput b;
};

// What identifies an input as the file that was read, as it was when opened. Once the output
// is complete, each input's open file must still have the same size and times (the status
// change time may move with the link count alone); and A is replaced only if its path still
// leads to the same file, of the same size and modification time.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t size = 0;
  std::int64_t modified_seconds = 0;
  std::int64_t modified_nanoseconds = 0;
  std::int64_t changed_seconds = 0;  // status change
  std::int64_t changed_nanoseconds = 0;
  std::uint64_t links = 0;
};

// The output as the stages hand it on: its stream and the path its messages name.
struct RunOutput {
  OutputStream* stream = nullptr;
  const char* path = nullptr;
  // Once complete, it is renamed over a file that stands there now (A, or an old output): the
  // system then writes it to the disk at once (a sync, or the file system's own rule for a
  // file renamed over another), and its writeback is best started while it is written.
  bool replaces_a_file = false;
};

// What the opening made: A and B, open, and each one's identity as it was opened, against
// which the run checks it before it finishes; and the output, open for writing.
struct OpenedFiles {
  RunInput inputs[2];          // A and B
  FileIdentity identities[2];  // A and B
  RunOutput output;
};

// ---------------------------------------------------------------------------------------------
// The table's counters

struct MergeCounters {
  std::int64_t a_better = 0;   // a match in B, but none smaller than A's copy
  std::int64_t b_better = 0;   // a strictly smaller matching copy in B was written
  std::int64_t tied = 0;       // the smallest match in B is exactly as large as A's copy
  std::int64_t unmatched = 0;  // no match in B; also those that /sub or /and left out
  std::int64_t damaged = 0;    // /t: copies found damaged, another copy written instead
  std::int64_t untested = 0;   // /t: copies written that could not be tested
  // OutputPlan::near_misses, for the hint after the summary.
  std::int64_t near_misses = 0;
};

// ---------------------------------------------------------------------------------------------
// Cancellation

// Whether the run's caller has asked it to stop (its cancel flag, set from any thread or a
// signal handler): the stages look at it at each step and end with cancelled_failure().
inline bool cancel_requested(const std::atomic<bool>& cancel) {
  return cancel.load(std::memory_order_relaxed);
}

inline Failure cancelled_failure() { return Failure::fixed(FailureKind::Cancelled, "cancelled\n"); }
