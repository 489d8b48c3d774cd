// The grouping of one input's entries by what the match rule compares, and the look-up of
// an entry of the other input in it (match_index.cc).

#pragma once

#include <cstdint>

#include "entry_index.h"
#include "record.h"

// Groups an input's entries by what the match rule compares, so that one look-up answers what
// a walk over the whole input would. A group holds every entry of the indexed input that
// matches its first entry; since the rule is an equality of fields, all members match one
// another.
struct MatchSlot {
  std::uint32_t tag;    // high half of the group's hash
  std::uint32_t group;  // group number + 1; 0 marks a free slot
};

// What find_match prepared for an entry a few entries ahead of the current one, so that the
// look-up's memory is on its way before it is needed (see find_match).
struct MatchLookAhead {
  std::int64_t entry = -1;  // the entry of the looked-up input this is for; -1 for none
  std::uint64_t hash = 0;
  std::int64_t group = -1;  // the group its hash tag points at, or -1
};

inline constexpr int k_match_look_ahead = 32;  // ring size; a power of two above the distance

struct MatchIndex {
  MatchSlot* slots = nullptr;               // open addressing, probed in order
  std::int64_t slot_count = 0;              // about 1.4 times the entry count
  std::uint32_t* entry_group = nullptr;     // group of each entry of the indexed input
  std::uint32_t* group_first = nullptr;     // entry number of each group's first entry
  std::uint32_t* group_smallest = nullptr;  // its first entry of smallest compressed size
  unsigned char* group_taken = nullptr;     // set once an entry of the other input matched
  std::int64_t group_count = 0;
  std::int64_t next_guess = 0;  // entry tried first by the next look-up
  bool guess_missed = false;    // the last look-up did not find its match at next_guess
  MatchLookAhead ahead[k_match_look_ahead];
  std::uint64_t hash_key[4] = {};  // the hash's key, fresh for each index built
};

struct MatchResult {
  bool matched = false;               // at least one entry of B matches
  bool b_better = false;              // the chosen copy comes from B
  int source = k_input_a;             // input whose stream holds the chosen copy
  std::int64_t record = 0;            // EntryRecord of the chosen copy
  std::int64_t data_offset = 0;       // file offset of the chosen copy's compressed data
  std::uint64_t size = 0;             // compressed size of the chosen copy
  std::uint64_t smallest_b_size = 0;  // smallest compressed size among B's matches
  std::int64_t b_entry = -1;          // B's entry of that size (the first), or -1 unmatched
};

// True when the two records' names have the same length and are equal byte for byte after
// ASCII upper-casing.
bool names_equal_folded(const unsigned char* x, const unsigned char* y);

// The match rule: equal folded names, uncompressed sizes, time and date, and CRC-32, and both
// encrypted or neither.
bool entries_match(const unsigned char* x, const unsigned char* y);

// Upper-cases the ASCII letters among eight name bytes at once and leaves every other byte as
// it is, as the match rule compares names.
std::uint64_t fold_name_word(std::uint64_t word);

// Sixteen name bytes, folded as fold_name_word does, as two little-endian words.
struct FoldedBlock {
  std::uint64_t low;
  std::uint64_t high;
};

// Folds the sixteen name bytes at `bytes`, eight at a time with fold_name_word: what the
// index's hash reads where SSE2 is missing.
FoldedBlock fold_name_block(const unsigned char* bytes);

#if defined(KIV_HAVE_SSE2)
// The same fold, in one SSE2 register, which the hash reads where the build has SSE2.
FoldedBlock fold_name_block_sse2(const unsigned char* bytes);
#endif

// The index's hash of `record`: of exactly what the match rule compares, the name with its
// ASCII letters upper-cased and every other byte as it is, so that matching entries hash
// alike; keyed with `match.hash_key`, so that which names share a value cannot be foreseen.
std::uint64_t match_hash(const MatchIndex& match, const unsigned char* record);

// Gives `match` a fresh hash key from the system's random source.
void seed_match_hash(MatchIndex* match);

// Groups the entries of `index` (at most k_max_entries) by the match rule, under a fresh
// hash key. Returns false if memory runs out; what was allocated stays in `match` for
// release_match_index.
bool build_match_index(MatchIndex* match, const HeaderStore& store, const EntryIndex& index);
void release_match_index(MatchIndex* match);

// Chooses the copy of entry `entry` of `a` to write: the first entry of `b` of smallest
// compressed size among those that match it, if strictly smaller, else A's own copy. `match`
// indexes `b`; the group found is marked as taken.
MatchResult find_match(MatchIndex* match, const HeaderStore& store, const EntryIndex& a,
                       std::int64_t entry, const EntryIndex& b);

// Whether any entry looked up by find_match matched entry `entry` of the indexed input.
bool taken_by_other(const MatchIndex& match, std::int64_t entry);
