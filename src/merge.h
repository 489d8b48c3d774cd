// Matching and selection: the copy each entry of A goes out with, the table, the counters
// (merge.cc).

#pragma once

#include "kiv.h"
#include "match_index.h"

// What the match found for one entry of A, as far as the choice of its copy goes.
struct EntryOutcome {
  bool matched = false;                // B has a matching copy
  bool b_smaller = false;              // and its smallest is strictly smaller than A's
  bool tied = false;                   // and its smallest is exactly as large as A's
  bool stored_mimetype_first = false;  // the entry is A's first, a stored "mimetype"
};

// What goes out for one entry of A: which copy (or none), the rest of its table line, and the
// counter it adds one to.
struct EntryDecision {
  enum class Copy { None, A, B };
  enum class Line { EliminatedSub, EliminatedAnd, KeptStored, BBetter, Matched, OnlyA };
  Copy copy;
  Line line;
  std::int64_t MergeCounters::*counter;
};

// The choice for one entry of A under `mode`: under /sub an entry with a match is left out,
// under /and one without; otherwise B's copy where it is strictly smaller (but a stored first
// "mimetype" stays A's), else A's.
EntryDecision decide_entry(MergeMode mode, const EntryOutcome& outcome);

// What the look-up `result` of an entry of A whose own copy has `a_size` bytes says for the
// choice of its copy (decide_entry).
EntryOutcome entry_outcome(const MatchResult& result, std::uint64_t a_size,
                           bool stored_mimetype_first);

// Whether entry `entry` of A is its first and a stored "mimetype", as EPUB and OpenDocument
// files begin. Reads the store.
bool is_first_stored_mimetype(const EntryIndex& a, std::int64_t entry);

// Groups B's entries into the run's match index for the entry pass, and returns it. Ends the
// process if memory runs out.
MatchIndex* index_entries_of_b(const ScannedInput& b);

// Walks A's entries, writes the chosen copies, prints the table and counts the outcomes.
// Looks each entry up in `match`, B's index, and marks there the groups of B it took. Under
// /t each entry waits for the tests of its copies (g_run.verifier) before any of its line is
// printed, and a damaged copy gives way to the other one.
MergeCounters run_entry_pass(const RunOptions& options, const ScannedInput& a,
                             const ScannedInput& b, MatchIndex* match, OutputPlan* plan);

// Under /or: writes every entry of B that matches no entry of A. `match` must be B's index as
// the entry pass left it, with every group that an entry of A took marked. Under /t each
// waits for its test first, which counts in `counters`.
void run_or_pass(const RunOptions& options, const ScannedInput& b, const MatchIndex& match,
                 OutputPlan* plan, MergeCounters* counters);
