// Decides for each entry of A which stored copy goes out: A's own, a smaller identical copy
// from B, or none; prints the entry's line of the table and counts it. Under /or it then adds
// B's entries that match nothing in A.
//
// Sameness is decided from stored header fields alone. The match rule is an equality of
// fields (folded name, uncompressed size, time and date, CRC-32), so B's entries fall into
// groups of mutually matching entries. Each group keeps the first of its entries with the
// smallest compressed size, which is exactly the copy a walk over all of B would choose, and
// one hash look-up per entry replaces that walk.

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <array>
#include <cassert>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "copy_verifier.h"
#include "kiv.h"
#include "merge.h"
#include "writer.h"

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

// Sixteen name bytes, folded as fold_name_word does, as two little-endian words.
struct FoldedBlock {
  std::uint64_t low;
  std::uint64_t high;
};

FoldedBlock load_folded_block(const unsigned char* bytes) {
#if defined(__SSE2__)
  // Sixteen bytes at once: moved by 0x80 - 'a', the letters a..z are the 26 smallest signed
  // bytes, and nothing else is.
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes));
  const __m128i moved = _mm_add_epi8(v, _mm_set1_epi8(static_cast<char>(0x80 - 'a')));
  const __m128i lower = _mm_cmplt_epi8(moved, _mm_set1_epi8(static_cast<char>(-128 + 26)));
  const __m128i folded = _mm_xor_si128(v, _mm_and_si128(lower, _mm_set1_epi8(0x20)));
  return {static_cast<std::uint64_t>(_mm_cvtsi128_si64(folded)),
          static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(folded, folded)))};
#else
  return {fold_name_word(zip::get_u64(bytes)), fold_name_word(zip::get_u64(bytes + 8))};
#endif
}

__extension__ typedef unsigned __int128 Product;

// The full 128-bit product of `a` and `b`, its halves folded together. With a factor that
// depends on a secret key, which inputs meet in one value cannot be foreseen.
std::uint64_t mix(std::uint64_t a, std::uint64_t b) {
  const Product product = static_cast<Product>(a) * b;
  return static_cast<std::uint64_t>(product) ^ static_cast<std::uint64_t>(product >> 64);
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
// The slot where the probe for `hash` ends: the first from the hash's home slot on that is free
// or holds a group with the hash's tag that `accepts`. Every look-up of the table goes this way.
template <typename Accepts>
std::uint64_t probe(const MatchIndex& match, std::uint64_t hash, Accepts accepts) {
  const std::uint32_t tag = static_cast<std::uint32_t>(hash >> 32);
  const std::uint64_t slots = static_cast<std::uint64_t>(match.slot_count);
  for (std::uint64_t slot = home_slot(hash, slots);; slot = slot + 1 == slots ? 0 : slot + 1) {
    const MatchSlot& here = match.slots[slot];
    if (here.group == 0 || (here.tag == tag && accepts(here.group - 1))) return slot;
  }
}

std::int64_t find_group(const MatchIndex& match, const HeaderStore& store, const EntryIndex& index,
                        const unsigned char* record, std::uint64_t hash) {
  if (match.slot_count == 0) return -1;
  const std::uint64_t slot = probe(match, hash, [&](std::uint32_t group) {
    return entries_match(record, entry_record(store, index, match.group_first[group]));
  });
  return static_cast<std::int64_t>(match.slots[slot].group) - 1;
}

// The group that `hash`'s tag leads to, by tag alone: a guess for look-ahead, where a wrong
// one costs only a wasted prefetch.
std::int64_t group_by_tag(const MatchIndex& match, std::uint64_t hash) {
  const std::uint64_t slot = probe(match, hash, [](std::uint32_t) { return true; });
  return static_cast<std::int64_t>(match.slots[slot].group) - 1;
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
    next.hash = match_hash(*match, entry_record(store, a, e));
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

// A byte is a lower-case letter when its high bit is clear and its low seven bits, offset so
// that 'a' and '{' land on bit 7, carry there for 'a' but not for '{'. No lane carries into
// the next, since every sum stays below 0x100.
std::uint64_t fold_name_word(std::uint64_t word) {
  constexpr std::uint64_t k_lanes = 0x0101010101010101ULL;
  constexpr std::uint64_t k_high = 0x80 * k_lanes;
  const std::uint64_t low = word & ~k_high;
  const std::uint64_t from_a = low + (0x80 - 'a') * k_lanes;      // bit 7 set from 'a' up
  const std::uint64_t past_z = low + (0x80 - 'z' - 1) * k_lanes;  // bit 7 set past 'z'
  const std::uint64_t lower = from_a & ~past_z & ~word & k_high;
  return word ^ (lower >> 2);  // bit 7 of a lane moved to its bit 5, the case bit
}

std::uint64_t match_hash(const MatchIndex& match, const unsigned char* record) {
  const std::uint64_t* key = match.hash_key;
  const std::uint16_t length = zip::get_u16(record + record_field::name_length);
  const unsigned char* name = record + record_field::name;
  // Sixteen name bytes per product, the state entering one factor and a key the other.
  std::uint64_t h = key[0] ^ length;
  std::size_t i = 0;
  for (; i + 16 <= length; i += 16) {
    const FoldedBlock block = load_folded_block(name + i);
    h = mix(block.low ^ key[1], block.high ^ h);
  }
  if (i < length) {
    // The last sixteen bytes up to the name's end, one load: they overlap the block before
    // them (the length is in the hash already), or, in a name shorter than that, begin in
    // the header that stands before the name in every record, whose bytes are cleared.
    FoldedBlock block = load_folded_block(name + length - 16);
    if (length < 16) {
      const unsigned before = 16U - length;  // 1..15 bytes, the low ones read little-endian
      if (before >= 8) {
        block.low = 0;
        block.high &= ~std::uint64_t{0} << (8 * (before - 8));
      } else {
        block.low &= ~std::uint64_t{0} << (8 * before);
      }
    }
    h = mix(block.low ^ key[1], block.high ^ h ^ key[2]);
  }
  const std::uint64_t crc_and_time =
      zip::get_u32(record + record_field::crc32) |
      (static_cast<std::uint64_t>(zip::get_u32(record + record_field::time_date)) << 32);
  h = mix(record_uncompressed_size(record) ^ key[2], h ^ key[3]);
  return mix(crc_and_time ^ key[3], h ^ key[1]);
}

void seed_match_hash(MatchIndex* match) {
  unsigned char* key = reinterpret_cast<unsigned char*>(match->hash_key);
  constexpr std::size_t k_key_bytes = sizeof match->hash_key;
  std::size_t got = 0;
  while (got < k_key_bytes) {
    const ssize_t n = getrandom(key + got, k_key_bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got < k_key_bytes) {
    // A system without getrandom (an old kernel, a filter that refuses the call).
    const int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      while (got < k_key_bytes) {
        const ssize_t n = read(fd, key + got, k_key_bytes - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
      }
      (void)close(fd);
    }
  }
  if (got < k_key_bytes) {
    // No random source at all: the clock and the process still make a key that differs from
    // run to run, which is the best left. The hash decides nothing on its own, so any key
    // gives the same result.
    timespec now{};
    (void)clock_gettime(CLOCK_REALTIME, &now);
    std::uint64_t state = static_cast<std::uint64_t>(now.tv_nsec) ^
                          (static_cast<std::uint64_t>(now.tv_sec) << 20) ^
                          (static_cast<std::uint64_t>(getpid()) << 44);
    for (std::uint64_t& word : match->hash_key) {
      state += 0x9e3779b97f4a7c15ULL;
      word = mix(state ^ 0xbf58476d1ce4e5b9ULL, state ^ 0x94d049bb133111ebULL);
    }
  }
}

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
  seed_match_hash(match);
  for (std::int64_t entry = 0; entry < count; ++entry) {
    const unsigned char* record = entry_record(store, index, entry);
    const std::uint64_t hash = match_hash(*match, record);
    const std::uint64_t slot = probe(*match, hash, [&](std::uint32_t group) {
      return entries_match(record, entry_record(store, index, match->group_first[group]));
    });
    MatchSlot& found = match->slots[slot];
    if (found.group == 0) {
      const std::uint32_t group = static_cast<std::uint32_t>(match->group_count++);
      found.tag = static_cast<std::uint32_t>(hash >> 32);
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
    const std::uint64_t hash = ahead.entry == entry ? ahead.hash : match_hash(*match, x);
    group = find_group(*match, store, b, x, hash);
    if (group < 0) return result;
    match->next_guess = match->group_first[group] + 1;
  }
  match->group_taken[group] = 1;
  const std::int64_t smallest = match->group_smallest[group];
  result.matched = true;
  result.b_entry = smallest;
  result.smallest_b_size = compressed_size_of(entry_record(store, b, smallest));
  if (result.smallest_b_size < result.size) {
    result.b_better = true;
    result.source = k_input_b;
    result.record = b.record_offsets[smallest];
    result.data_offset = b.data_offsets[smallest];
    result.size = result.smallest_b_size;
  }
  return result;
}

bool taken_by_other(const MatchIndex& match, std::int64_t entry) {
  return match.group_taken[match.entry_group[entry]] != 0;
}

EntryDecision decide_entry(MergeMode mode, const EntryOutcome& outcome) {
  using Line = EntryDecision::Line;
  if (mode == MergeMode::Sub && outcome.matched) {
    return {EntryDecision::Copy::None, Line::EliminatedSub, &MergeCounters::unmatched};
  }
  if (mode == MergeMode::And && !outcome.matched) {
    return {EntryDecision::Copy::None, Line::EliminatedAnd, &MergeCounters::unmatched};
  }
  if (outcome.b_smaller && outcome.stored_mimetype_first) {
    // Document formats find their media type in a stored first entry at a fixed offset; a
    // smaller compressed copy would make the output another kind of file.
    return {EntryDecision::Copy::A, Line::KeptStored, &MergeCounters::a_better};
  }
  if (outcome.b_smaller) return {EntryDecision::Copy::B, Line::BBetter, &MergeCounters::b_better};
  if (outcome.matched) {
    return {EntryDecision::Copy::A, Line::Matched,
            outcome.tied ? &MergeCounters::tied : &MergeCounters::a_better};
  }
  return {EntryDecision::Copy::A, Line::OnlyA, &MergeCounters::unmatched};
}

MatchIndex* index_entries_of_b(const ScannedInput& b) {
  if (!build_match_index(&g_run.match, g_run.store, *b.entries)) {
    fail_run("Out of memory (match index)\n");
  }
  return &g_run.match;
}

EntryOutcome entry_outcome(const MatchResult& result, std::uint64_t a_size,
                           bool stored_mimetype_first) {
  return {result.matched, result.b_better, result.matched && result.smallest_b_size == a_size,
          stored_mimetype_first};
}

bool is_first_stored_mimetype(const EntryIndex& a, std::int64_t entry) {
  return entry == 0 && is_stored_mimetype(entry_record(g_run.store, a, 0));
}

MergeCounters run_entry_pass(const RunOptions& options, const ScannedInput& scanned_a,
                             const ScannedInput& scanned_b, MatchIndex* match, OutputPlan* plan) {
  const EntryIndex& a = *scanned_a.entries;
  const EntryIndex& b = *scanned_b.entries;
  const bool quiet = options.quiet;
  MergeCounters counters;
  if (!quiet) std::printf("%-40s  %s\n", g_run.paths[k_input_a], g_run.paths[k_input_b]);

  for (std::int64_t entry = 0; entry < a.entry_count; ++entry) {
    const unsigned char* x = entry_record(g_run.store, a, entry);
    const MatchResult result = find_match(match, g_run.store, a, entry, b);
    const std::uint32_t a_entry = static_cast<std::uint32_t>(entry);
    const std::uint64_t a_size = compressed_size_of(x);
    const EntryDecision decision = decide_entry(
        options.mode, entry_outcome(result, a_size, is_first_stored_mimetype(a, entry)));

    // /t: the entry's copies are tested before any of its line is printed, so that a run that
    // fails here ends its table with the entry before. When the copy chosen is damaged, the
    // other one goes out in its place.
    if (g_run.verifier != nullptr && decision.copy != EntryDecision::Copy::None &&
        await_entry_test(g_run.verifier, plan->entry_count, &counters).other_written) {
      if (!quiet) print_name_column(x + record_field::name);
      if (decision.copy == EntryDecision::Copy::B) {
        write_local_entry(plan, a_entry, k_no_entry);
        ++counters.a_better;
        if (!quiet) std::printf("  %10" PRIu64 "  %s  (B's copy damaged)\n", a_size, k_left_arrow);
      } else {
        write_local_entry(plan, a_entry, static_cast<std::uint32_t>(result.b_entry));
        ++counters.b_better;
        if (!quiet) {
          std::printf("           %10" PRIu64 "  %s  (A's copy damaged)\n", result.smallest_b_size,
                      k_left_arrow);
        }
      }
      continue;
    }

    if (!quiet) print_name_column(x + record_field::name);
    if (decision.copy == EntryDecision::Copy::A) {
      write_local_entry(plan, a_entry, k_no_entry);
    } else if (decision.copy == EntryDecision::Copy::B) {
      write_local_entry(plan, a_entry, static_cast<std::uint32_t>(result.b_entry));
    }
    ++(counters.*decision.counter);
    if (quiet) continue;
    switch (decision.line) {
      case EntryDecision::Line::EliminatedSub:
        std::fputs("  eliminated (/sub)\n", stdout);
        break;
      case EntryDecision::Line::EliminatedAnd:
        std::fputs("  eliminated (/and)\n", stdout);
        break;
      case EntryDecision::Line::KeptStored:
        std::printf("  %10" PRIu64 "  %s  (kept stored)\n", a_size, k_left_arrow);
        break;
      case EntryDecision::Line::BBetter:
        std::printf("           %10" PRIu64 "  %s better by %" PRIu64 "\n", result.size,
                    k_left_arrow, a_size - result.size);
        break;
      case EntryDecision::Line::Matched:
        std::printf("  %10" PRIu64 "  %s\n", a_size, k_left_arrow);
        break;
      case EntryDecision::Line::OnlyA:
        std::printf("  %10" PRIu64 "  (only A)\n", a_size);
        break;
    }
  }
  return counters;
}

void run_or_pass(const RunOptions& options, const ScannedInput& scanned_b, const MatchIndex& match,
                 OutputPlan* plan, MergeCounters* counters) {
  if (options.mode != MergeMode::Or) return;
  const EntryIndex& b = *scanned_b.entries;
  // Every entry of A was looked up in the entry pass, so a group of B that no entry of A
  // took is a set of entries that match nothing in A.
  for (std::int64_t entry = 0; entry < b.entry_count; ++entry) {
    if (taken_by_other(match, entry)) continue;
    const unsigned char* y = entry_record(g_run.store, b, entry);
    // Its only copy: one that is damaged fails the run.
    if (g_run.verifier != nullptr) {
      (void)await_entry_test(g_run.verifier, plan->entry_count, counters);
    }
    if (!options.quiet) {
      print_name_column(y + record_field::name);
      std::printf("           %10" PRIu64 "  (only B)\n", compressed_size_of(y));
    }
    write_local_entry(plan, k_no_entry, static_cast<std::uint32_t>(entry));
  }
}
