// The match index: B's entries grouped by what the match rule compares, and the look-up of an
// entry of A in it (match_index.h).
//
// The match rule is an equality of fields (folded name, uncompressed size, time and date,
// CRC-32), so B's entries fall into groups of mutually matching entries. Each group keeps the
// first of its entries with the smallest compressed size, which is exactly the copy a walk over
// all of B would choose, and one hash look-up per entry replaces that walk.

#include "match_index.h"

#include <unistd.h>

#if defined(KIV_HAVE_SSE2)
#include <emmintrin.h>
#endif

#include <array>
#include <cassert>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "platform.h"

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

std::uint64_t compressed_size_of(const unsigned char* record) {
  return record_compressed_size(record);
}

FoldedBlock load_folded_block(const unsigned char* bytes) {
#if defined(KIV_HAVE_SSE2)
  return fold_name_block_sse2(bytes);
#else
  return fold_name_block(bytes);
#endif
}

__extension__ typedef unsigned __int128 Product;

// The full 128-bit product of `a` and `b`, its halves folded together. With a factor that
// depends on a secret key, which inputs meet in one value cannot be foreseen.
std::uint64_t mix(std::uint64_t a, std::uint64_t b) {
  const Product product = static_cast<Product>(a) * b;
  return static_cast<std::uint64_t>(product) ^ static_cast<std::uint64_t>(product >> 64);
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

// The group of `index` whose entries match `record`, or -1.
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

FoldedBlock fold_name_block(const unsigned char* bytes) {
  return {fold_name_word(zip::get_u64(bytes)), fold_name_word(zip::get_u64(bytes + 8))};
}

#if defined(KIV_HAVE_SSE2)
FoldedBlock fold_name_block_sse2(const unsigned char* bytes) {
  // Sixteen bytes at once: moved by 0x80 - 'a', the letters a..z are the 26 smallest signed
  // bytes, and nothing else is.
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes));
  const __m128i moved = _mm_add_epi8(v, _mm_set1_epi8(static_cast<char>(0x80 - 'a')));
  const __m128i lower = _mm_cmplt_epi8(moved, _mm_set1_epi8(static_cast<char>(-128 + 26)));
  const __m128i folded = _mm_xor_si128(v, _mm_and_si128(lower, _mm_set1_epi8(0x20)));
  return {static_cast<std::uint64_t>(_mm_cvtsi128_si64(folded)),
          static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(folded, folded)))};
}
#endif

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
  if (!fill_random_bytes(match->hash_key, sizeof match->hash_key)) {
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
  // The order of the tests does not change the answer; the fixed fields are cheaper. A copy
  // that needs a password is no stand-in for one that does not, either way round: taken, it
  // would lock a file of A away, or put an encrypted file of A in the clear.
  const std::uint16_t encrypted = zip::k_flag_encrypted;
  return zip::get_u32(x + record_field::crc32) == zip::get_u32(y + record_field::crc32) &&
         (zip::get_u16(x + record_field::flags) & encrypted) ==
             (zip::get_u16(y + record_field::flags) & encrypted) &&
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
