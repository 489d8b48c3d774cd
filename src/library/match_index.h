// The grouping of one input's entries by what the match rule compares, and the look-up of
// an entry of the other input in it (match_index.cc). Also the rule's reading of MS-DOS times
// as moments, for a window within which two modification times count as equal.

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

// How the look-ups of an index compare modification times (build_match_index).
struct MatchTimes {
  // Times up to this many seconds apart count as equal. MS-DOS times step by two seconds, so
  // below 2 only equal times match, and the look-ups are those of no window.
  std::uint32_t window = 0;
  // Without a window: tell of each entry that finds no match whether the window of 2 seconds
  // would have found one (MatchResult::near_miss).
  bool count_near_misses = false;
};

// Bits of MatchIndex::group_flags.
inline constexpr unsigned char k_group_taken = 0x01;  // an entry of the other input matched
// Every entry of the group checks its password against its time (checks_password_by_time),
// so that none matches an entry of another time.
inline constexpr unsigned char k_group_time_checked = 0x02;

// Under a window of 2 seconds or more, the entries of the indexed input whose times can match
// another time: valid, and not checking a password against them. They are grouped by file,
// everything the rule compares but the time, and each file's entries stand in the order of
// their times, so that the entries that match one time are a run of positions, found by
// binary search; a tree over the positions gives each run's smallest copy, and the runs that
// entries of the other input took are marked through a chain of unmarked positions. Position
// counts and entry numbers fit 32 bits (k_max_entries).
struct MatchWindow {
  std::uint32_t seconds = 0;            // the window: times this far apart count as equal
  MatchSlot* slots = nullptr;           // open addressing by the file's hash, as MatchIndex's
  std::int64_t slot_count = 0;          // about 1.4 times the indexed input's entries
  std::uint32_t* file_start = nullptr;  // first position of each file; one more at the end
  std::int64_t file_count = 0;
  std::uint32_t* entries = nullptr;   // the entry at each position
  std::uint32_t* times = nullptr;     // its time, in seconds from 1980 (dos_time_seconds)
  std::uint64_t* sizes = nullptr;     // its compressed size
  std::uint32_t* position = nullptr;  // each entry's position, or k_no_position
  std::uint32_t* best = nullptr;      // tree: the best position below each node, 1 the root
  std::uint32_t* unmarked = nullptr;  // the next position not yet matched, at or after each
  std::int64_t position_count = 0;
  std::int64_t tree_leaves = 0;  // the first leaf of `best`: the position count, at least 1
};
inline constexpr std::uint32_t k_no_position = 0xFFFFFFFF;

struct MatchIndex {
  MatchSlot* slots = nullptr;               // open addressing, probed in order
  std::int64_t slot_count = 0;              // about 1.4 times the entry count
  std::uint32_t* entry_group = nullptr;     // group of each entry of the indexed input
  std::uint32_t* group_first = nullptr;     // entry number of each group's first entry
  std::uint32_t* group_smallest = nullptr;  // its first entry of smallest compressed size
  unsigned char* group_flags = nullptr;     // k_group_taken, k_group_time_checked
  std::int64_t group_count = 0;
  std::int64_t next_guess = 0;  // entry tried first by the next look-up
  bool guess_missed = false;    // the last look-up did not find its match at next_guess
  MatchLookAhead ahead[k_match_look_ahead];
  std::uint64_t hash_key[4] = {};  // the hash's key, fresh for each index built
  bool count_near_misses = false;  // MatchTimes::count_near_misses
  bool windowed = false;           // look-ups go through `window`
  MatchWindow window;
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
  // Unmatched, but with MatchTimes::count_near_misses B has a copy that differs only in a time
  // 2 seconds away, which a window of 2 would match.
  bool near_miss = false;
};

// The moment that an MS-DOS time and date (`time_date`: the time in the low half, the date in
// the high half, as in a header) name, in seconds from 1980-01-01 00:00:00, in `*seconds`.
// False for a time or date that names none: month 0 or 13 to 15, day 0 or past its month's
// end, hour 24 to 31, minute 60 to 63, or seconds field 30 or 31.
bool dos_time_seconds(std::uint32_t time_date, std::uint32_t* seconds);

// The MS-DOS time and date of the moment `seconds` from 1980-01-01 00:00:00 (an even number),
// in `*time_date`. False before 1980 or past 2107-12-31 23:59:58, which no MS-DOS time names.
bool dos_time_at(std::int64_t seconds, std::uint32_t* time_date);

// Whether two MS-DOS times and dates count as equal under a window of `window` seconds: the
// same 32 bits, or both naming a moment (dos_time_seconds) and at most `window` seconds apart.
bool times_within(std::uint32_t x, std::uint32_t y, std::uint32_t window);

// Whether the entry of `record` checks its password against its modification time, which then
// cannot change beside its data: encrypted the traditional way with a data descriptor (flag
// bit 3), readers compare the high byte of the time with the last byte of its encryption
// header.
bool checks_password_by_time(const unsigned char* record);

// Whether two records name the same file in everything the match rule compares apart from
// the time and date: folded names, uncompressed sizes and CRC-32 equal, both encrypted or
// neither.
bool files_match(const unsigned char* x, const unsigned char* y);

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
// hash key, for look-ups that compare times as `times` says. Returns false if memory runs
// out; what was allocated stays in `match` for release_match_index.
bool build_match_index(MatchIndex* match, const HeaderStore& store, const EntryIndex& index,
                       const MatchTimes& times = {});
void release_match_index(MatchIndex* match);

// Chooses the copy of entry `entry` of `a` to write: the first entry of `b` of smallest
// compressed size among those that match it, if strictly smaller, else A's own copy. `match`
// indexes `b`; the entries that match are marked as taken. Under a window, an entry matches
// one of another time when the two are files_match, their times times_within the window, and
// neither checks_password_by_time.
MatchResult find_match(MatchIndex* match, const HeaderStore& store, const EntryIndex& a,
                       std::int64_t entry, const EntryIndex& b);

// Whether any entry looked up by find_match matched entry `entry` of the indexed input.
bool taken_by_other(const MatchIndex& match, std::int64_t entry);
