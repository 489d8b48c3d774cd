// Decides for each entry of A which stored copy goes out: A's own, a smaller identical copy
// from B, or none; prints the entry's line of the table and counts it. Under /or it then adds
// B's entries that match nothing in A.
//
// Sameness is decided from stored header fields alone. The match rule is an equality of
// fields (folded name, uncompressed size, time and date, CRC-32), so B's entries fall into
// groups of mutually matching entries. Each group keeps the first of its entries with the
// smallest compressed size, which is exactly the copy a walk over all of B would choose, and
// one hash look-up per entry replaces that walk.

#include <array>
#include <cassert>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "copy_verifier.h"
#include "kiv.h"

namespace {

// Upper-casing as the POSIX locale does it: a..z become A..Z; every other byte, 0x80 and up
// included, stays as it is.
constexpr std::array<unsigned char, 256> make_upper_table() {
  std::array<unsigned char, 256> table{};
  for (int c = 0; c < 256; ++c) {
    table[static_cast<std::size_t>(c)] =
        static_cast<unsigned char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  }
  return table;
}
constexpr std::array<unsigned char, 256> k_upper = make_upper_table();

constexpr char k_left_arrow[] = "\xE2\x86\x90";

// Prints an entry's name, up to its first NUL, as the table's first column of 40 bytes (a
// longer name is printed whole). Control bytes would let an archive move the cursor, clear
// the screen or forge table lines, so each byte below 0x20 and 0x7F is printed as "^" and the
// byte XOR 0x40 ("^[" for ESC, "^?" for DEL); the padding counts what is printed.
void print_name_column(const unsigned char* name) {
  int printed = 0;
  const unsigned char* plain = name;  // start of the bytes not yet printed that need no escape
  for (const unsigned char* at = name;; ++at) {
    const unsigned char c = *at;
    if (c != 0 && c >= 0x20 && c != 0x7F) continue;
    (void)std::fwrite(plain, 1, static_cast<std::size_t>(at - plain), stdout);
    printed += static_cast<int>(at - plain);
    if (c == 0) break;
    std::putchar('^');
    std::putchar(c ^ 0x40);
    printed += 2;
    plain = at + 1;
  }
  if (printed < 40) std::printf("%*s", 40 - printed, "");
}

std::uint64_t compressed_size_of(const unsigned char* record) {
  return record_compressed_size(record);
}

// Maps eight name bytes so that names equal after ASCII upper-casing map alike: setting bit
// 0x20 in every byte merges each letter's two cases (and merges some other pairs too, which
// only costs a rare extra comparison, since the hash decides nothing on its own).
std::uint64_t fold_word(std::uint64_t word) { return word | 0x2020202020202020ULL; }

std::uint64_t mix(std::uint64_t h, std::uint64_t value) {
  h = (h ^ value) * 0x9e3779b97f4a7c15ULL;
  return h ^ (h >> 32);
}

// Hash of exactly the fields the match rule compares, so that matching entries share it.
std::uint64_t match_hash(const unsigned char* record) {
  const std::uint16_t length = zip::get_u16(record + record_field::name_length);
  const unsigned char* name = record + record_field::name;
  std::uint64_t h = mix(0x243f6a8885a308d3ULL, length);
  std::size_t i = 0;
  for (; i + 8 <= length; i += 8) h = mix(h, fold_word(zip::get_u64(name + i)));
  if (i < length) {
    // The last eight bytes up to the name's end always lie within the record (the header
    // stands before the name), so the tail is one load. Read little-endian, the bytes before
    // the name are the low ones, which the shift drops.
    const std::size_t rest = length - i;
    h = mix(h, fold_word(zip::get_u64(name + length - 8) >> (8 * (8 - rest))));
  }
  const std::uint64_t crc_and_time =
      zip::get_u32(record + record_field::crc32) |
      (static_cast<std::uint64_t>(zip::get_u32(record + record_field::time_date)) << 32);
  return mix(mix(h, record_uncompressed_size(record)), crc_and_time);
}

// Whether `record` is a stored entry named exactly "mimetype", as EPUB and OpenDocument files
// begin.
bool is_stored_mimetype(const unsigned char* record) {
  constexpr char k_name[] = "mimetype";
  return record_name_length(record) == sizeof k_name - 1 &&
         std::memcmp(record + record_field::name, k_name, sizeof k_name - 1) == 0 &&
         zip::get_u16(record + record_field::method) == zip::k_method_stored;
}

// Where the probe for `hash` begins among `slots` slots: its low half scaled to the table,
// which needs no power of two.
std::uint64_t home_slot(std::uint64_t hash, std::uint64_t slots) {
  return ((hash & 0xFFFFFFFF) * slots) >> 32;
}

const unsigned char* entry_record(const HeaderStore& store, const EntryIndex& index,
                                  std::int64_t entry) {
  return record_at(store, index.record_offsets[entry]);
}

// The group of `index` whose entries match `record`, or -1.
std::int64_t find_group(const MatchIndex& match, const HeaderStore& store, const EntryIndex& index,
                        const unsigned char* record, std::uint64_t hash) {
  if (match.slot_count == 0) return -1;
  const std::uint32_t tag = static_cast<std::uint32_t>(hash >> 32);
  const std::uint64_t slots = static_cast<std::uint64_t>(match.slot_count);
  for (std::uint64_t slot = home_slot(hash, slots);; slot = slot + 1 == slots ? 0 : slot + 1) {
    const MatchSlot& here = match.slots[slot];
    if (here.group == 0) return -1;
    if (here.tag == tag &&
        entries_match(record, entry_record(store, index, match.group_first[here.group - 1]))) {
      return here.group - 1;
    }
  }
}

// The group that `hash`'s tag leads to, by tag alone: a guess for look-ahead, where a wrong
// one costs only a wasted prefetch.
std::int64_t group_by_tag(const MatchIndex& match, std::uint64_t hash) {
  const std::uint32_t tag = static_cast<std::uint32_t>(hash >> 32);
  const std::uint64_t slots = static_cast<std::uint64_t>(match.slot_count);
  for (std::uint64_t slot = home_slot(hash, slots);; slot = slot + 1 == slots ? 0 : slot + 1) {
    const MatchSlot& here = match.slots[slot];
    if (here.group == 0) return -1;
    if (here.tag == tag) return here.group - 1;
  }
}

// Distances ahead of the current entry at which each step of a look-up is prefetched: the
// hash's slot, then the group's entries, then their places in the store, then their records.
// Each step needs the one before it to have arrived.
constexpr std::int64_t k_ahead_slot = 16;
constexpr std::int64_t k_ahead_group = 10;
constexpr std::int64_t k_ahead_offsets = 6;
constexpr std::int64_t k_ahead_record = 3;
static_assert(k_ahead_slot < k_match_look_ahead);

MatchLookAhead& look_ahead_of(MatchIndex* match, std::int64_t entry) {
  return match->ahead[entry & (k_match_look_ahead - 1)];
}

// Moves the look-ahead on by one entry, `entry` being the one looked up now. When the inputs
// list their files in another order, every look-up lands at random places of the tables and
// the store, one cache miss after another; started early enough, they overlap.
void look_ahead(MatchIndex* match, const HeaderStore& store, const EntryIndex& a,
                std::int64_t entry, const EntryIndex& b) {
  if (const std::int64_t e = entry + k_ahead_slot; e < a.entry_count) {
    MatchLookAhead& next = look_ahead_of(match, e);
    next.entry = e;
    next.hash = match_hash(entry_record(store, a, e));
    next.group = -1;
    const std::uint64_t slots = static_cast<std::uint64_t>(match->slot_count);
    __builtin_prefetch(&match->slots[home_slot(next.hash, slots)]);
  }
  if (MatchLookAhead& at = look_ahead_of(match, entry + k_ahead_group);
      at.entry == entry + k_ahead_group) {
    at.group = group_by_tag(*match, at.hash);
    if (at.group >= 0) {
      __builtin_prefetch(&match->group_first[at.group]);
      __builtin_prefetch(&match->group_smallest[at.group]);
      __builtin_prefetch(&match->group_taken[at.group]);
    }
  }
  if (const MatchLookAhead& at = look_ahead_of(match, entry + k_ahead_offsets);
      at.entry == entry + k_ahead_offsets && at.group >= 0) {
    __builtin_prefetch(&b.record_offsets[match->group_first[at.group]]);
    __builtin_prefetch(&b.record_offsets[match->group_smallest[at.group]]);
  }
  if (const MatchLookAhead& at = look_ahead_of(match, entry + k_ahead_record);
      at.entry == entry + k_ahead_record && at.group >= 0) {
    __builtin_prefetch(entry_record(store, b, match->group_first[at.group]));
    __builtin_prefetch(entry_record(store, b, match->group_smallest[at.group]));
  }
}

}  // namespace

bool names_equal_folded(const unsigned char* x, const unsigned char* y) {
  const std::uint16_t length = zip::get_u16(x + record_field::name_length);
  if (length != zip::get_u16(y + record_field::name_length)) return false;
  const unsigned char* a = x + record_field::name;
  const unsigned char* b = y + record_field::name;
  if (std::memcmp(a, b, length) == 0) return true;
  for (std::uint16_t i = 0; i < length; ++i) {
    if (a[i] != b[i] && k_upper[a[i]] != k_upper[b[i]]) return false;
  }
  return true;
}

bool entries_match(const unsigned char* x, const unsigned char* y) {
  // The order of the tests does not change the answer; the fixed fields are cheaper.
  return zip::get_u32(x + record_field::crc32) == zip::get_u32(y + record_field::crc32) &&
         record_uncompressed_size(x) == record_uncompressed_size(y) &&
         zip::get_u32(x + record_field::time_date) == zip::get_u32(y + record_field::time_date) &&
         names_equal_folded(x, y);
}

bool build_match_index(MatchIndex* match, const HeaderStore& store, const EntryIndex& index) {
  const std::int64_t count = index.entry_count;
  if (count == 0) return true;
  assert(count <= k_max_entries);
  // Slots for about 1.4 times the entries: probes stay short, and the table small.
  const std::int64_t slots = count + count / 5 * 2 + 16;
  const std::size_t n = static_cast<std::size_t>(count);
  match->slots =
      static_cast<MatchSlot*>(std::calloc(static_cast<std::size_t>(slots), sizeof(MatchSlot)));
  match->entry_group = static_cast<std::uint32_t*>(std::malloc(n * sizeof(std::uint32_t)));
  match->group_first = static_cast<std::uint32_t*>(std::malloc(n * sizeof(std::uint32_t)));
  match->group_smallest = static_cast<std::uint32_t*>(std::malloc(n * sizeof(std::uint32_t)));
  match->group_taken = static_cast<unsigned char*>(std::calloc(n, 1));
  if (match->slots == nullptr || match->entry_group == nullptr || match->group_first == nullptr ||
      match->group_smallest == nullptr || match->group_taken == nullptr) {
    return false;
  }
  match->slot_count = slots;
  const std::uint64_t slot_count = static_cast<std::uint64_t>(slots);
  for (std::int64_t entry = 0; entry < count; ++entry) {
    const unsigned char* record = entry_record(store, index, entry);
    const std::uint64_t hash = match_hash(record);
    const std::uint32_t tag = static_cast<std::uint32_t>(hash >> 32);
    std::uint64_t slot = home_slot(hash, slot_count);
    for (;; slot = slot + 1 == slot_count ? 0 : slot + 1) {
      const MatchSlot& here = match->slots[slot];
      if (here.group == 0) break;
      if (here.tag == tag &&
          entries_match(record, entry_record(store, index, match->group_first[here.group - 1]))) {
        break;
      }
    }
    MatchSlot& found = match->slots[slot];
    if (found.group == 0) {
      const std::uint32_t group = static_cast<std::uint32_t>(match->group_count++);
      found.tag = tag;
      found.group = group + 1;
      match->group_first[group] = static_cast<std::uint32_t>(entry);
      match->group_smallest[group] = static_cast<std::uint32_t>(entry);
    } else {
      // Strictly smaller only: among equal sizes the first entry stays the choice.
      std::uint32_t& smallest = match->group_smallest[found.group - 1];
      if (compressed_size_of(record) < compressed_size_of(entry_record(store, index, smallest))) {
        smallest = static_cast<std::uint32_t>(entry);
      }
    }
    match->entry_group[entry] = found.group - 1;
  }
  return true;
}

void release_match_index(MatchIndex* match) {
  std::free(match->slots);
  std::free(match->entry_group);
  std::free(match->group_first);
  std::free(match->group_smallest);
  std::free(match->group_taken);
  *match = MatchIndex{};
}

MatchResult find_match(MatchIndex* match, const HeaderStore& store, const EntryIndex& a,
                       std::int64_t entry, const EntryIndex& b) {
  const unsigned char* x = entry_record(store, a, entry);
  MatchResult result;
  result.source = k_input_a;
  result.record = a.record_offsets[entry];
  result.data_offset = a.data_offsets[entry];
  result.size = compressed_size_of(x);

  // Two archives of the same files mostly list them in the same order, so the entry after
  // the last one found is tried first: it lies next in memory, where a hash look-up lands
  // anywhere. Any entry of a group answers for the whole group.
  if (match->slot_count == 0) return result;
  // Look-ahead costs a hash per entry, which the guess saves while it holds.
  if (match->guess_missed) look_ahead(match, store, a, entry, b);
  std::int64_t group = -1;
  const std::int64_t guess = match->next_guess;
  if (guess < b.entry_count && entries_match(x, entry_record(store, b, guess))) {
    match->guess_missed = false;
    group = match->entry_group[guess];
    match->next_guess = guess + 1;
  } else {
    match->guess_missed = true;
    const MatchLookAhead& ahead = look_ahead_of(match, entry);
    const std::uint64_t hash = ahead.entry == entry ? ahead.hash : match_hash(x);
    group = find_group(*match, store, b, x, hash);
    if (group < 0) return result;
    match->next_guess = match->group_first[group] + 1;
  }
  match->group_taken[group] = 1;
  const std::int64_t smallest = match->group_smallest[group];
  result.matched = true;
  result.smallest_b_size = compressed_size_of(entry_record(store, b, smallest));
  result.b_entry = smallest;
  if (result.smallest_b_size < result.size) {
    result.b_better = true;
    result.source = k_input_b;
    result.record = b.record_offsets[smallest];
    result.data_offset = b.data_offsets[smallest];
    result.size = result.smallest_b_size;
  }
  return result;
}

EntryRule entry_rule(const RunOptions& options, const MatchResult& result, std::int64_t entry) {
  if (options.mode == MergeMode::Sub && result.matched) return EntryRule::SubEliminated;
  if (options.mode == MergeMode::And && !result.matched) return EntryRule::AndEliminated;
  // Document formats find their media type in a stored first entry at a fixed offset; a
  // smaller compressed copy would make the output another kind of file.
  if (result.b_better && entry == 0 &&
      is_stored_mimetype(entry_record(g_run.store, g_run.indexes[k_input_a], 0))) {
    return EntryRule::KeptStored;
  }
  if (result.b_better) return EntryRule::BBetter;
  return result.matched ? EntryRule::Matched : EntryRule::OnlyA;
}

bool taken_by_other(const MatchIndex& match, std::int64_t entry) {
  return match.group_taken[match.entry_group[entry]] != 0;
}

void index_entries_of_b(MatchIndex* match) {
  if (!build_match_index(match, g_run.store, g_run.indexes[k_input_b])) {
    std::fputs("Out of memory (match index)\n", stderr);
    cleanup_and_exit(true);
  }
}

void run_entry_pass(const RunOptions& options, MatchIndex* match, MergeCounters* counters) {
  const EntryIndex& a = g_run.indexes[k_input_a];
  const EntryIndex& b = g_run.indexes[k_input_b];
  const bool quiet = options.quiet;
  if (!quiet) std::printf("%-40s  %s\n", g_run.paths[k_input_a], g_run.paths[k_input_b]);

  for (std::int64_t entry = 0; entry < a.entry_count; ++entry) {
    const MatchResult result = find_match(match, g_run.store, a, entry, b);
    const EntryRule rule = entry_rule(options, result, entry);
    const std::int64_t file = a.record_offsets[entry];
    const std::uint64_t a_size = compressed_size_of(entry_record(g_run.store, a, entry));
    const bool written = rule != EntryRule::SubEliminated && rule != EntryRule::AndEliminated;

    // /t: the entry's copies are tested before any of its line is printed, so that a run that
    // fails here ends its table with the entry before.
    if (g_run.verifier != nullptr && written &&
        await_entry_test(g_run.verifier, g_run.plan.entry_count, counters).other_written) {
      if (!quiet) print_name_column(entry_record(g_run.store, a, entry) + record_field::name);
      if (rule == EntryRule::BBetter) {
        write_local_entry(file, k_input_a, a.data_offsets[entry], file);
        ++counters->a_better;
        if (!quiet) std::printf("  %10" PRIu64 "  %s  (B's copy damaged)\n", a_size, k_left_arrow);
      } else {
        const std::int64_t other = result.b_entry;
        write_local_entry(b.record_offsets[other], k_input_b, b.data_offsets[other], file);
        ++counters->b_better;
        if (!quiet) {
          std::printf("           %10" PRIu64 "  %s  (A's copy damaged)\n", result.smallest_b_size,
                      k_left_arrow);
        }
      }
      continue;
    }

    if (!quiet) print_name_column(entry_record(g_run.store, a, entry) + record_field::name);
    switch (rule) {
      case EntryRule::SubEliminated:
        if (!quiet) std::fputs("  eliminated (/sub)\n", stdout);
        ++counters->unmatched;
        break;
      case EntryRule::AndEliminated:
        if (!quiet) std::fputs("  eliminated (/and)\n", stdout);
        ++counters->unmatched;
        break;
      case EntryRule::KeptStored:
        write_local_entry(file, k_input_a, a.data_offsets[entry], file);
        ++counters->a_better;
        if (!quiet) std::printf("  %10" PRIu64 "  %s  (kept stored)\n", a_size, k_left_arrow);
        break;
      case EntryRule::BBetter:
        write_local_entry(result.record, result.source, result.data_offset, file);
        ++counters->b_better;
        if (!quiet) {
          std::printf("           %10" PRIu64 "  %s better by %" PRIu64 "\n", result.size,
                      k_left_arrow, a_size - result.size);
        }
        break;
      case EntryRule::Matched:
        write_local_entry(result.record, result.source, result.data_offset, file);
        if (result.smallest_b_size == a_size) {
          ++counters->tied;
        } else {
          ++counters->a_better;
        }
        if (!quiet) std::printf("  %10" PRIu64 "  %s\n", a_size, k_left_arrow);
        break;
      case EntryRule::OnlyA:
        write_local_entry(result.record, result.source, result.data_offset, file);
        ++counters->unmatched;
        if (!quiet) std::printf("  %10" PRIu64 "  (only A)\n", a_size);
        break;
    }
  }
}

void run_or_pass(const RunOptions& options, const MatchIndex& match, MergeCounters* counters) {
  if (options.mode != MergeMode::Or) return;
  const EntryIndex& b = g_run.indexes[k_input_b];
  // Every entry of A was looked up in the entry pass, so a group of B that no entry of A
  // took is a set of entries that match nothing in A.
  for (std::int64_t entry = 0; entry < b.entry_count; ++entry) {
    if (taken_by_other(match, entry)) continue;
    const unsigned char* y = entry_record(g_run.store, b, entry);
    // Its only copy: one that is damaged fails the run.
    if (g_run.verifier != nullptr) {
      (void)await_entry_test(g_run.verifier, g_run.plan.entry_count, counters);
    }
    if (!options.quiet) {
      print_name_column(y + record_field::name);
      std::printf("           %10" PRIu64 "  (only B)\n", compressed_size_of(y));
    }
    write_local_entry(b.record_offsets[entry], k_input_b, b.data_offsets[entry],
                      b.record_offsets[entry]);
  }
}
