// The output decided before any of it is written (plan.cc): the match, the choice of each
// entry's copy and the /or selection, run once, into the rows of the OutputPlan (kiv.h). What
// the copy tests test, what the writer writes and what the table says all come from there.

#pragma once

#include "kiv.h"
#include "match_index.h"

// What the match found for one row, and what /t found of its first copy: all that the choice
// of its copy depends on.
struct EntryOutcome {
  bool matched = false;                // B has a matching copy
  bool b_smaller = false;              // and its smallest is strictly smaller than A's
  bool tied = false;                   // and its smallest is exactly as large as A's
  bool stored_mimetype_first = false;  // the entry is A's first, a stored "mimetype"
  bool only_b = false;                 // an entry that only B has (/or): its copy is its own
  bool first_damaged = false;          // /t: the copy the row goes out with first is damaged
  bool stand_in_damaged = false;       // /t: and so is the one that stands in for it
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
  Copy copy;
  Line line;
  std::int64_t MergeCounters::*counter;
};

// The choice for one row under `mode`: under /sub an entry with a match is left out, under
// /and one without; otherwise B's copy where it is strictly smaller (but a stored first
// "mimetype" stays A's), else A's. When /t finds the chosen copy damaged, the other one goes
// out (A's in place of B's, B's smallest match in place of A's) and counts for its side; a
// row with no other copy (only A or only B has the file), or whose other copy is damaged too,
// has no sound copy, and the run fails.
EntryDecision decide_entry(MergeMode mode, const EntryOutcome& outcome);

// The outcome of row `row`, as planned and as /t has marked it since.
EntryOutcome row_outcome(const OutputPlan& plan, std::int64_t row);

// What row `row` goes out with now: decide_entry of its outcome.
inline EntryDecision row_decision(const OutputPlan& plan, std::int64_t row) {
  return decide_entry(plan.mode, row_outcome(plan, row));
}

// Marks what /t found of the copies of row `row`: its first copy damaged, and its stand-in too
// when `stand_in_damaged`. The row goes out as decide_entry says of that from then on.
void mark_damaged(OutputPlan* plan, std::int64_t row, bool stand_in_damaged);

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

// Decides the whole output into `plan`: B's entries grouped into `match`, each entry of A
// looked up there once and its copy chosen, then under /or the entries of B that match
// nothing in A. `match` is released again before this returns. Ends the process if memory
// runs out.
OutputPlan* plan_output(const RunOptions& options, const ScannedInputs& inputs,
                        const HeaderStore& store, MatchIndex* match, OutputPlan* plan);

// Whether entry `entry` of A is its first and a stored "mimetype", as EPUB and OpenDocument
// files begin.
bool is_first_stored_mimetype(const HeaderStore& store, const EntryIndex& a, std::int64_t entry);
