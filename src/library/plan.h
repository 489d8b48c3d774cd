// The output decided before any of it is written (plan.cc): the match, the choice of each
// entry's copy and the /or selection, run once, into the rows of the OutputPlan. What the copy
// tests test, what the writer writes and what the table says all come from there.

#pragma once

#include <utility>

#include "match_index.h"
#include "stage_values.h"

// The output decided before any of it is written: one row per line of the table, in table
// order (each entry of A, then under /or each entry that only B has), with the entries of A and
// B that take part and the bits of what the match found (below). Fixed once planned: the copy
// tests, the assembly's threads and the writer all read it, and nobody writes it again. What
// /t finds and where each entry goes are the entry pass's (WrittenRows). Entry numbers fit 32
// bits (k_max_entries), so a row costs 9 bytes.
constexpr std::uint32_t k_no_entry = 0xFFFFFFFF;
struct OutputPlan {
  MergeMode mode = MergeMode::Default;
  std::uint32_t* a_entries = nullptr;  // the entry of A the row stands for, or k_no_entry
  std::uint32_t* b_entries = nullptr;  // B's copy: its smallest match or its B-only entry
  std::uint8_t* outcomes = nullptr;    // what the match found: outcome bits, below
  std::int64_t row_count = 0;
  // Entries of A without a match whose copy in B differs only in a time 2 seconds away, counted
  // in runs that print the hint about the window (MatchTimes::count_near_misses).
  std::int64_t near_misses = 0;
};

void release_output_plan(OutputPlan* plan);

// What the entry pass makes of the plan's rows as it writes them: what /t found of their
// copies, and where each written row's entry begins in the output. Written by the entry pass
// alone, and read by the assembly for the rows handed to it, and by the central directory.
struct WrittenRows {
  std::uint8_t* marks = nullptr;          // /t: the damage bits of each row, or nullptr
  std::int64_t* local_offsets = nullptr;  // output offset of each written row's local header
  std::int64_t entry_count = 0;           // rows written so far: the output's entries

  WrittenRows() = default;
  WrittenRows(WrittenRows&& other) noexcept { swap(other); }
  WrittenRows& operator=(WrittenRows&& other) noexcept {
    WrittenRows moved(std::move(other));
    swap(moved);
    return *this;
  }
  WrittenRows(const WrittenRows&) = delete;
  WrittenRows& operator=(const WrittenRows&) = delete;
  ~WrittenRows();

 private:
  void swap(WrittenRows& other) noexcept {
    std::swap(marks, other.marks);
    std::swap(local_offsets, other.local_offsets);
    std::swap(entry_count, other.entry_count);
  }
};

// Room for the rows of `plan`, with room for /t's marks when `tested`. Fails only when memory
// runs out.
Result<WrittenRows> make_written_rows(const OutputPlan& plan, bool tested);

// What the match found for one row, and what /t found of its first copy: all that the choice
// of its copy depends on.
struct EntryOutcome {
  bool matched = false;           // B has a matching copy
  bool b_smaller = false;         // and its smallest is strictly smaller than A's
  bool tied = false;              // and its smallest is exactly as large as A's
  bool kept_stored = false;       // A's copy is stored and stays so (is_kept_stored)
  bool only_b = false;            // an entry that only B has (/or): its copy is its own
  bool first_damaged = false;     // /t: the copy the row goes out with first is damaged
  bool stand_in_damaged = false;  // /t: and so is the one that stands in for it
};

// What goes out for one row: which copy (or none), the rest of its table line, and the
// counter it adds one to (nullptr: none).
struct EntryDecision {
  enum class Copy { None, A, B };
  enum class Line {
    EliminatedSub,
    EliminatedAnd,
    KeptStored,
    BBetter,
    Matched,
    OnlyA,
    OnlyB,
    BDamaged,  // B's copy was chosen and is damaged: A's goes out
    ADamaged,  // A's copy was chosen and is damaged: B's smallest match goes out
    NoSoundCopy,
  };
  Copy copy = Copy::None;
  Line line = Line::NoSoundCopy;
  std::int64_t MergeCounters::*counter = nullptr;
};

// The choice for one row under `mode`: under /sub an entry with a match is left out, under
// /and one without; otherwise B's copy where it is strictly smaller (but an entry kept stored
// stays A's), else A's. When /t finds the chosen copy damaged, the other one goes
// out (A's in place of B's, B's smallest match in place of A's) and counts for its side; a
// row with no other copy (only A or only B has the file), or whose other copy is damaged too,
// has no sound copy, and the run fails.
constexpr EntryDecision decide_entry(MergeMode mode, const EntryOutcome& outcome) {
  using Copy = EntryDecision::Copy;
  using Line = EntryDecision::Line;
  const EntryDecision no_sound_copy = {Copy::None, Line::NoSoundCopy, nullptr};
  if (outcome.only_b) {
    if (outcome.first_damaged) return no_sound_copy;
    return {Copy::B, Line::OnlyB, nullptr};
  }
  if (mode == MergeMode::Sub && outcome.matched) {
    return {Copy::None, Line::EliminatedSub, &MergeCounters::unmatched};
  }
  if (mode == MergeMode::And && !outcome.matched) {
    return {Copy::None, Line::EliminatedAnd, &MergeCounters::unmatched};
  }
  // Document formats find their media type in a stored first entry at a fixed offset, and
  // Android reads some entries of a package in place; a smaller compressed copy would make the
  // output another kind of file, or a package that no longer installs.
  const bool b_first = outcome.b_smaller && !outcome.kept_stored;
  if (outcome.first_damaged) {
    if (outcome.stand_in_damaged) return no_sound_copy;
    if (b_first) return {Copy::A, Line::BDamaged, &MergeCounters::a_better};
    if (outcome.matched) return {Copy::B, Line::ADamaged, &MergeCounters::b_better};
    return no_sound_copy;
  }
  if (outcome.b_smaller && outcome.kept_stored) {
    return {Copy::A, Line::KeptStored, &MergeCounters::a_better};
  }
  if (outcome.b_smaller) return {Copy::B, Line::BBetter, &MergeCounters::b_better};
  if (outcome.matched) {
    return {Copy::A, Line::Matched, outcome.tied ? &MergeCounters::tied : &MergeCounters::a_better};
  }
  return {Copy::A, Line::OnlyA, &MergeCounters::unmatched};
}

// A row's outcome as the plan keeps it: one bit each.
namespace outcome_bit {
constexpr std::uint8_t k_matched = 0x01;
constexpr std::uint8_t k_b_smaller = 0x02;
constexpr std::uint8_t k_tied = 0x04;
constexpr std::uint8_t k_kept_stored = 0x08;
constexpr std::uint8_t k_only_b = 0x10;
constexpr std::uint8_t k_first_damaged = 0x20;
constexpr std::uint8_t k_stand_in_damaged = 0x40;
constexpr int k_combinations = 0x80;
// Beside the outcome, in /t's marks alone and outside what decides a row: its copy went out
// untested.
constexpr std::uint8_t k_untested = 0x80;
}  // namespace outcome_bit

constexpr EntryOutcome outcome_of_bits(std::uint8_t bits) {
  using namespace outcome_bit;
  EntryOutcome outcome;
  outcome.matched = (bits & k_matched) != 0;
  outcome.b_smaller = (bits & k_b_smaller) != 0;
  outcome.tied = (bits & k_tied) != 0;
  outcome.kept_stored = (bits & k_kept_stored) != 0;
  outcome.only_b = (bits & k_only_b) != 0;
  outcome.first_damaged = (bits & k_first_damaged) != 0;
  outcome.stand_in_damaged = (bits & k_stand_in_damaged) != 0;
  return outcome;
}

// decide_entry of every mode and every row's bits, worked out once: the passes over the rows
// ask for each row's decision several times.
struct RowDecisions {
  EntryDecision of[4][outcome_bit::k_combinations];
};
inline constexpr RowDecisions k_row_decisions = [] {
  RowDecisions table{};
  for (int mode = 0; mode < 4; ++mode) {
    for (int bits = 0; bits < outcome_bit::k_combinations; ++bits) {
      table.of[mode][bits] = decide_entry(static_cast<MergeMode>(mode),
                                          outcome_of_bits(static_cast<std::uint8_t>(bits)));
    }
  }
  return table;
}();

// The outcome bits of row `row`, as planned and as /t has marked it since.
inline std::uint8_t row_bits(const OutputPlan& plan, const WrittenRows& rows, std::int64_t row) {
  return rows.marks == nullptr ? plan.outcomes[row]
                               : static_cast<std::uint8_t>(plan.outcomes[row] | rows.marks[row]);
}

// What row `row` goes out with now: decide_entry of its outcome.
inline const EntryDecision& row_decision(const OutputPlan& plan, const WrittenRows& rows,
                                         std::int64_t row) {
  return k_row_decisions.of[static_cast<int>(plan.mode)][row_bits(plan, rows, row) & 0x7F];
}

// Marks what /t found of the copies of row `row`: its first copy damaged, and its stand-in too
// when `stand_in_damaged`. The row goes out as decide_entry says of that from then on.
// REQUIRES: `rows` has marks.
void mark_damaged(WrittenRows* rows, std::int64_t row, bool stand_in_damaged);

// Marks the copy that row `row` goes out with as one /t could not test. Its decision stays.
// REQUIRES: `rows` has marks.
void mark_untested(WrittenRows* rows, std::int64_t row);

// Whether row `row` went out with a copy /t could not test.
inline bool row_untested(const WrittenRows& rows, std::int64_t row) {
  return rows.marks != nullptr && (rows.marks[row] & outcome_bit::k_untested) != 0;
}

// One stored copy: the input that holds it and its entry number there; input -1 for none.
struct CopyRef {
  int input = -1;
  std::int64_t entry = -1;
};

// The copy that `copy` names for row `row`.
CopyRef row_copy(const OutputPlan& plan, std::int64_t row, EntryDecision::Copy copy);

// The copies of row `row` that /t tests: the one it goes out with first, and the one that
// stands in for it when that is damaged (input -1 when there is none). A row that goes out
// with no copy has neither.
struct RowCopies {
  CopyRef first;
  CopyRef stand_in;
};
RowCopies row_copies(const OutputPlan& plan, std::int64_t row);

// Decides the whole output into `plan`: B's entries grouped into a match index, each entry of
// A looked up there once and its copy chosen, then under /or the entries of B that match
// nothing in A. The index is released again before this returns. Fails only when memory runs
// out; what `plan` holds then is for release_output_plan.
Failure plan_output(const RunOptions& options, const ScannedInputs& inputs,
                    const HeaderStore& store, OutputPlan* plan);

// Whether entry `entry` of A is its first and a stored "mimetype", as EPUB and OpenDocument
// files begin.
bool is_first_stored_mimetype(const HeaderStore& store, const EntryIndex& a, std::int64_t entry);

// Whether entry `entry` of A stays stored whatever B has: a stored first "mimetype", or, when
// A is an Android package (`package`), a stored entry that Android reads in place:
// "resources.arsc" at the root, or a native library "lib/<abi>/<name>.so".
bool is_kept_stored(const HeaderStore& store, const EntryIndex& a, std::int64_t entry,
                    bool package);
