// The run's side of /t: which copies each output entry has, tested in worker threads ahead of
// the writer, and the verdict the writer waits for, entry by entry in output order.
//
// The copies of an output entry are the one the usual rule writes, tested first, and the
// other one, tested only when the first is damaged: A's when B's was chosen, B's smallest
// matching copy (the first of that size in B) when A's was. Entries are independent, so the
// workers take them in output order as they finish, each with its own buffers, reading the
// inputs' shared descriptors with pread. They read the header store and the entry indexes,
// which no one changes once the scans are done, and nothing else of the run.

#pragma once

#include <cstdint>

#include "kiv.h"

// Finds the copies of every output entry, as the passes will write them: find_match for each
// entry of A (which marks the groups of B it takes, as the entry pass does again), then under
// /or B's entries that match nothing. Starts worker threads, one for every two cores the run
// may use (at least one, at most eight), up to one per entry, with the handled signals blocked in
// them, and records the verifier in g_run.verifier. Ends the process if memory runs out.
void start_copy_tests(const RunOptions& options, const ScannedInput& a, const ScannedInput& b,
                      MatchIndex* match);

// What became of an output entry's copies.
struct EntryTest {
  bool other_written = false;  // the first copy is damaged; the other one stands in for it
};

// Waits for the tests of output entry `output_entry` (the entries are awaited in order) and
// counts in `counters` the damaged copy and whether the copy to be written is untested. When
// no copy of the entry passes or can go untested, prints "Corrupt entry in PATH at offset N:
// its data does not match its CRC-32 and size" for the copy tested first and ends the
// process; a read error ends it with "Cannot read PATH: ...".
EntryTest await_entry_test(CopyVerifier* verifier, std::int64_t output_entry,
                           MergeCounters* counters);

// Stops the worker threads, abandoning the tests they are in, and releases the verifier;
// `*verifier` becomes nullptr. Does nothing when it is nullptr already.
void release_copy_verifier(CopyVerifier** verifier);
