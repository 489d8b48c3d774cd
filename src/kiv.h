// What every stage of a run shares: the options, the values the stages hand each other, and
// the one run state, g_run, which holds only what the clean-up and the signal handlers must
// reach: the streams and descriptors the run has open, the files it owns and the blocks it
// releases. Each stage's functions are declared beside it (command_line.h, scanner.h,
// merge.h, writer.h, replace.h, finish.h, process.h, run.h). Every function that can fail
// reports the failure where it is found and ends the process through cleanup_and_exit (or
// fail_run), so nothing returns an error code except the command-line steps that run before
// any file is open.
//
// The byte streams (streams.h), the ZIP format's layouts (zip_format.h) and the records
// (record.h) have headers of their own: none of them knows about a run.

#pragma once

#include <fcntl.h>
#include <setjmp.h>

#include <csignal>
#include <cstddef>
#include <cstdint>

#include "entry_index.h"
#include "match_index.h"
#include "record.h"
#include "streams.h"
#include "zip_format.h"

// ---------------------------------------------------------------------------------------------
// Options and sizes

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

// The output decided before any of it is written: one row per line of the table, in table
// order (each entry of A, then under /or each entry that only B has), with the entries of A and
// B that take part and the bits of what the match found (plan.h). The copy tests read it to
// learn which copies to test, the writer which copy to write and where, and the central
// directory is written from it. Entry numbers fit 32 bits (k_max_entries), so a row costs 17
// bytes. Allocated once with its final room; never enlarged.
constexpr std::uint32_t k_no_entry = 0xFFFFFFFF;
struct OutputPlan {
  MergeMode mode = MergeMode::Default;
  std::uint32_t* a_entries = nullptr;     // the entry of A the row stands for, or k_no_entry
  std::uint32_t* b_entries = nullptr;     // B's copy: its smallest match or its B-only entry
  std::uint8_t* outcomes = nullptr;       // what the match (and /t) found: outcome bits, plan.h
  std::int64_t* local_offsets = nullptr;  // output offset of each written row's local header
  std::int64_t row_count = 0;
  std::int64_t entry_count = 0;  // rows written so far: the output's entries
  // Entries of A without a match whose copy in B differs only in a time 2 seconds away, counted
  // in runs that print the hint about the window (MatchTimes::count_near_misses).
  std::int64_t near_misses = 0;
};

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

// What a stage has running or allocated that the clean-up must end or release before anything
// else goes, registered by the stage that makes it (hold_for_cleanup), so that the clean-up
// needs to know nothing of the stage. In the order the clean-up releases them.
constexpr int k_cleanup_copy_tests = 0;  // /t's worker threads: they read the inputs
constexpr int k_cleanup_assembly = 1;    // the output's assembly: its threads read them too
constexpr int k_cleanup_scan_of_b = 2;   // B's scan, in a thread beside A's
// The scans' readings of the central directories, A's and B's.
constexpr int k_cleanup_directory_readers[2] = {3, 4};
constexpr int k_cleanup_slots = 5;
struct CleanupHook {
  void (*release)(void*) = nullptr;
  void* object = nullptr;
};

// The archive names the command line gave, normalised: A's, B's and the output's, indexed by
// k_input_a, k_input_b and k_output. Their memory is the run's (g_run.paths).
struct RunNames {
  const char* paths[3] = {nullptr, nullptr, nullptr};
};

// One input as the stages hand it on, from the opening on: its stream, the path its messages
// name, and the index of its entries, which its scan fills. The stream and the index live in
// g_run, where the clean-up closes and releases them; the stages reach them through this alone.
struct RunInput {
  int slot = k_input_a;           // k_input_a or k_input_b
  InputStream* stream = nullptr;  // open for reading; its size measured when it was opened
  const char* path = nullptr;
  EntryIndex* entries = nullptr;
};

// What the scan of one input hands on: its entries and what the output keeps of the archive
// around them. The index's arrays and the comment's bytes live in the run's blocks, which the
// clean-up releases.
struct ScannedInput {
  RunInput input;
  const EntryIndex* entries = nullptr;
  std::int64_t prefix = 0;   // bytes before its first entry (a self-extractor's stub)
  std::int64_t comment = 0;  // where its archive comment stands in the header store
  std::uint16_t comment_length = 0;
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

// A file this run made and removes again unless it becomes the result. The signal handlers
// read these, so they are changed only while the handled signals are blocked. The file is named
// by a directory descriptor and a short name in it, so that removing it never needs a path
// longer than the name, and never memory that a handler would have to allocate.
constexpr int k_owned_output = 0;   // the file the output is written to, until it takes its place
constexpr int k_owned_staging = 1;  // the copy of the result beside A (another file system)
constexpr std::size_t k_owned_name_size = 64;
struct OwnedFile {
  int directory = AT_FDCWD;  // the directory `name` is in; kept open by whoever made the file
  char name[k_owned_name_size] = {};
  volatile std::sig_atomic_t owned = 0;
};

struct RunContext {
  InputStream inputs[2];  // A and B, open for reading (command line)
  OutputStream output;    // the output, open for writing (command line)
  // Normalised names of A, B and the output, whole, in memory of the run's (command line).
  char* paths[3] = {nullptr, nullptr, nullptr};
  // Three names: where the output goes, symbolic links followed: the directory, open, and the
  // name in it. The output is written to a file of its own there and renamed to the name once
  // complete (replace).
  int output_directory = -1;
  char* output_name = nullptr;
  bool output_in_place = false;  // the output is an existing FIFO or device, written directly
  OwnedFile owned[2];            // files this run made and still owns (signals)
  EntryIndex indexes[2];         // A's and B's entries (scanner)
  HeaderStore store;             // records of both inputs (scanner)
  MatchIndex match;              // B's entries grouped for matching (plan)
  OutputPlan plan;               // the output's rows (plan)
  CleanupHook cleanup_hooks[k_cleanup_slots];  // what stages registered (hold_for_cleanup)
};

extern RunContext g_run;

// ---------------------------------------------------------------------------------------------
// Run state and clean-up (run_state.cc)

// Closes every stream and descriptor of g_run, releases every block and returns g_run to its
// empty start-up state. Removes no file, and forgets the files the run owned.
void reset_run_state();

// Removes every file this run made and still owns (never A, never a result that took its
// place or is kept for the user), resets the run state, and exits with status 1 if `failed`,
// else 0.
[[noreturn]] void cleanup_and_exit(bool failed);

// Registers `object` in `slot` (k_cleanup_...) for the clean-up to end with `release` should
// the run end while it exists; its owner takes it back with a null `release` once it has
// released it itself.
void hold_for_cleanup(int slot, void (*release)(void*), void* object);

// A thread beside the main one whose failures are held rather than ending the run: fail_run in
// it stores the message here and jumps back to `resume` (which sigsetjmp set, in the frame
// that started the work), so that the main thread decides when, and whether, to report it.
// Only for work that holds nothing a jump past would leak or leave half done for anyone else.
struct HeldFailure {
  sigjmp_buf resume;
  bool failed = false;
  char* message = nullptr;  // malloc'd (nullptr if memory ran out for it)
};

// Makes fail_run in the calling thread fill `held` and jump to its `resume` from now on;
// nullptr makes it end the run again.
void hold_failures(HeldFailure* held);

// Prints a failure's message (printf-style) on standard error and ends the run through
// cleanup_and_exit with failure.
[[noreturn]] void fail_run(const char* format, ...) __attribute__((format(printf, 1, 2)));
