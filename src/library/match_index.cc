// The match index: B's entries grouped by what the match rule compares, and the look-up of an
// entry of A in it (match_index.h).
//
// The match rule is an equality of fields (folded name, uncompressed size, time and date,
// CRC-32), so B's entries fall into groups of mutually matching entries. Each group keeps the
// first of its entries with the smallest compressed size, which is exactly the copy a walk over
// all of B would choose, and one hash look-up per entry replaces that walk.
//
// A window makes times that are close count as equal, which is no equality: 0:00:00 matches
// 0:00:02 and 0:00:02 matches 0:00:04, but 0:00:00 does not match 0:00:04. So the groups stay
// as they are, for the times that match only themselves and for equal times, and beside them
// the entries whose times can match others are grouped by file, everything but the time, in
// the order of their times (MatchWindow): the entries within the window of a time are a run
// of positions there, and its smallest copy comes from a tree over the positions, so that a
// look-up costs a hash and a few steps however many copies of the file B holds.

#include "match_index.h"

#include <unistd.h>

#if defined(KIV_HAVE_SSE2)
#include <emmintrin.h>
#endif

#include <algorithm>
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
std::uint64_t probe_slots(const MatchSlot* table, std::int64_t slot_count, std::uint64_t hash,
                          Accepts accepts) {
  const std::uint32_t tag = static_cast<std::uint32_t>(hash >> 32);
  const std::uint64_t slots = static_cast<std::uint64_t>(slot_count);
  for (std::uint64_t slot = home_slot(hash, slots);; slot = slot + 1 == slots ? 0 : slot + 1) {
    const MatchSlot& here = table[slot];
    if (here.group == 0 || (here.tag == tag && accepts(here.group - 1))) return slot;
  }
}

template <typename Accepts>
std::uint64_t probe(const MatchIndex& match, std::uint64_t hash, Accepts accepts) {
  return probe_slots(match.slots, match.slot_count, hash, accepts);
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
      __builtin_prefetch(&match->group_flags[at.group]);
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

namespace {

// The hash's state once it has read a record's name and uncompressed size: all that it reads
// but the CRC-32 and the time, which come last so that one state gives the hash of any time.
std::uint64_t hash_name_and_size(const std::uint64_t* key, const unsigned char* record) {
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
  return mix(record_uncompressed_size(record) ^ key[2], h ^ key[3]);
}

// The hash of `record`, whose name and size left `state`, as if its time were `time_date`.
std::uint64_t hash_with_time(const std::uint64_t* key, std::uint64_t state,
                             const unsigned char* record, std::uint32_t time_date) {
  const std::uint64_t crc_and_time =
      zip::get_u32(record + record_field::crc32) | (static_cast<std::uint64_t>(time_date) << 32);
  return mix(crc_and_time ^ key[3], state ^ key[1]);
}

// The hash of a record's file, everything the rule compares but the time: that of all its
// times at once, which the window's table is keyed with.
std::uint64_t file_hash(const std::uint64_t* key, const unsigned char* record) {
  return hash_with_time(key, hash_name_and_size(key, record), record, 0);
}

}  // namespace

std::uint64_t match_hash(const MatchIndex& match, const unsigned char* record) {
  const std::uint64_t* key = match.hash_key;
  return hash_with_time(key, hash_name_and_size(key, record), record,
                        zip::get_u32(record + record_field::time_date));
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

bool files_match(const unsigned char* x, const unsigned char* y) {
  const std::uint16_t encrypted = zip::k_flag_encrypted;
  return zip::get_u32(x + record_field::crc32) == zip::get_u32(y + record_field::crc32) &&
         (zip::get_u16(x + record_field::flags) & encrypted) ==
             (zip::get_u16(y + record_field::flags) & encrypted) &&
         record_uncompressed_size(x) == record_uncompressed_size(y) && names_equal_folded(x, y);
}

bool checks_password_by_time(const unsigned char* record) {
  return record_keeps_descriptor(zip::get_u16(record + record_field::flags));
}

namespace {

constexpr std::int64_t k_seconds_per_day = 86400;
constexpr int k_dos_first_year = 1980;
constexpr int k_dos_last_year = 1980 + 127;
// Days from 0000-03-01, where the calendar's cycles begin, to 1980-01-01.
constexpr std::int64_t k_days_to_1980 = 723120;

bool is_leap_year(int year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

int days_in_month(int year, int month) {
  constexpr int k_days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && is_leap_year(year) ? 29 : k_days[month - 1];
}

// Days from 1980-01-01 to the date, by the proleptic Gregorian calendar: years counted from
// March, so that a leap day ends its year, in whole cycles of 400 years.
std::int64_t days_since_1980(int year, int month, int day) {
  const int y = month <= 2 ? year - 1 : year;
  const int era = y / 400;  // no year before 1980 comes here
  const int year_of_era = y - era * 400;
  const int day_of_year = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const int day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return std::int64_t{era} * 146097 + day_of_era - k_days_to_1980;
}

}  // namespace

bool dos_time_seconds(std::uint32_t time_date, std::uint32_t* seconds) {
  const std::int64_t second = std::int64_t{time_date & 0x1F} * 2;
  const std::int64_t minute = (time_date >> 5) & 0x3F;
  const std::int64_t hour = (time_date >> 11) & 0x1F;
  const int day = static_cast<int>((time_date >> 16) & 0x1F);
  const int month = static_cast<int>((time_date >> 21) & 0x0F);
  const int year = k_dos_first_year + static_cast<int>(time_date >> 25);
  if (second > 58 || minute > 59 || hour > 23 || month < 1 || month > 12 || day < 1 ||
      day > days_in_month(year, month)) {
    return false;
  }
  // 128 years of seconds stay below 2^32.
  *seconds = static_cast<std::uint32_t>(days_since_1980(year, month, day) * k_seconds_per_day +
                                        hour * 3600 + minute * 60 + second);
  return true;
}

bool dos_time_at(std::int64_t seconds, std::uint32_t* time_date) {
  assert(seconds % 2 == 0);
  if (seconds < 0) return false;
  // The inverse of days_since_1980.
  const std::int64_t days = seconds / k_seconds_per_day + k_days_to_1980;
  const std::int64_t era = days / 146097;
  const std::int64_t day_of_era = days - era * 146097;
  const std::int64_t year_of_era =
      (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const std::int64_t day_of_year =
      day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const std::int64_t shifted_month = (5 * day_of_year + 2) / 153;  // 0 for March
  const std::int64_t day = day_of_year - (153 * shifted_month + 2) / 5 + 1;
  const std::int64_t month = shifted_month < 10 ? shifted_month + 3 : shifted_month - 9;
  const std::int64_t year = year_of_era + era * 400 + (month <= 2 ? 1 : 0);
  if (year > k_dos_last_year) return false;
  const std::int64_t in_day = seconds % k_seconds_per_day;
  const std::uint32_t time = static_cast<std::uint32_t>(
      ((in_day / 3600) << 11) | ((in_day / 60 % 60) << 5) | (in_day % 60 / 2));
  const std::uint32_t date =
      static_cast<std::uint32_t>(((year - k_dos_first_year) << 9) | (month << 5) | day);
  *time_date = time | (date << 16);
  return true;
}

namespace {

// Whether two moments, in seconds, count as the same under a window of `window` seconds. Every
// comparison of times under a window comes down to this one.
bool moments_within(std::uint32_t x, std::uint32_t y, std::uint32_t window) {
  const std::int64_t apart = std::int64_t{x} - std::int64_t{y};
  return (apart < 0 ? -apart : apart) <= std::int64_t{window};
}

}  // namespace

bool times_within(std::uint32_t x, std::uint32_t y, std::uint32_t window) {
  if (x == y) return true;
  std::uint32_t x_seconds = 0;
  std::uint32_t y_seconds = 0;
  if (!dos_time_seconds(x, &x_seconds) || !dos_time_seconds(y, &y_seconds)) return false;
  return moments_within(x_seconds, y_seconds, window);
}

namespace {

std::uint32_t time_date_of(const unsigned char* record) {
  return zip::get_u32(record + record_field::time_date);
}

// The time of `record` in seconds from 1980, when it may match another time: it names a
// moment, and the entry does not check its password against it.
bool free_time_of(const unsigned char* record, std::uint32_t* seconds) {
  return !checks_password_by_time(record) && dos_time_seconds(time_date_of(record), seconds);
}

// Of two positions of `window` (k_no_position for none), the one of the smaller copy, or of
// equal ones the earlier entry.
std::uint32_t better_position(const MatchWindow& window, std::uint32_t p, std::uint32_t q) {
  if (p == k_no_position) return q;
  if (q == k_no_position) return p;
  const bool q_better =
      window.sizes[q] < window.sizes[p] ||
      (window.sizes[q] == window.sizes[p] && window.entries[q] < window.entries[p]);
  return q_better ? q : p;
}

// The position of the best copy among positions [lo, hi), climbing the tree from the leaves.
std::uint32_t best_position(const MatchWindow& window, std::int64_t lo, std::int64_t hi) {
  std::uint32_t best = k_no_position;
  for (std::int64_t l = lo + window.tree_leaves, r = hi + window.tree_leaves; l < r;
       l >>= 1, r >>= 1) {
    if ((l & 1) != 0) best = better_position(window, best, window.best[l++]);
    if ((r & 1) != 0) best = better_position(window, best, window.best[--r]);
  }
  return best;
}

// The first position from `p` on that no look-up has marked yet, shortening the chain behind
// it as it goes.
std::uint32_t first_unmarked(MatchWindow* window, std::uint32_t p) {
  std::uint32_t* next = window->unmarked;
  while (next[p] != p) {
    next[p] = next[next[p]];
    p = next[p];
  }
  return p;
}

// Marks positions [lo, hi) as taken. Each position is marked once, and the chain steps over
// marked ones, so that the marks of all look-ups together cost about one step per position.
void mark_positions(MatchWindow* window, std::uint32_t lo, std::uint32_t hi) {
  for (std::uint32_t p = first_unmarked(window, lo); p < hi; p = first_unmarked(window, p + 1)) {
    window->unmarked[p] = p + 1;
  }
}

// Builds `match->window` over the entries of `index` whose times can match another time.
// Returns false if memory runs out; what is allocated then stays in the window for
// release_match_index.
bool build_window(MatchIndex* match, const HeaderStore& store, const EntryIndex& index,
                  std::uint32_t seconds) {
  MatchWindow& window = match->window;
  window.seconds = seconds;
  const std::int64_t count = index.entry_count;
  const std::size_t n = static_cast<std::size_t>(count);
  const std::int64_t slots = count + count / 5 * 2 + 16;
  window.slots =
      static_cast<MatchSlot*>(std::calloc(static_cast<std::size_t>(slots), sizeof(MatchSlot)));
  window.file_start = static_cast<std::uint32_t*>(std::malloc((n + 1) * sizeof(std::uint32_t)));
  window.entries = static_cast<std::uint32_t*>(std::malloc(n * sizeof(std::uint32_t)));
  window.times = static_cast<std::uint32_t*>(std::malloc(n * sizeof(std::uint32_t)));
  window.sizes = static_cast<std::uint64_t*>(std::malloc(n * sizeof(std::uint64_t)));
  window.position = static_cast<std::uint32_t*>(std::malloc(n * sizeof(std::uint32_t)));
  window.best = static_cast<std::uint32_t*>(std::malloc(2 * (n + 1) * sizeof(std::uint32_t)));
  window.unmarked = static_cast<std::uint32_t*>(std::malloc((n + 1) * sizeof(std::uint32_t)));
  // Each entry's file while they are counted, then each file's next free position.
  std::uint32_t* entry_file = static_cast<std::uint32_t*>(std::malloc(n * sizeof(std::uint32_t)));
  std::uint32_t* file_first = static_cast<std::uint32_t*>(std::malloc(n * sizeof(std::uint32_t)));
  const bool allocated = window.slots != nullptr && window.file_start != nullptr &&
                         window.entries != nullptr && window.times != nullptr &&
                         window.sizes != nullptr && window.position != nullptr &&
                         window.best != nullptr && window.unmarked != nullptr &&
                         entry_file != nullptr && file_first != nullptr;
  if (!allocated) {
    std::free(entry_file);
    std::free(file_first);
    return false;
  }
  window.slot_count = slots;

  // Each entry's file, and how many entries each file has. Until the entries are placed, an
  // entry's time stands where its position will.
  std::int64_t positions = 0;
  for (std::int64_t entry = 0; entry < count; ++entry) {
    const unsigned char* record = entry_record(store, index, entry);
    std::uint32_t time = 0;
    if (!free_time_of(record, &time)) {
      entry_file[entry] = k_no_position;
      window.position[entry] = k_no_position;
      continue;
    }
    window.position[entry] = time;
    const std::uint64_t hash = file_hash(match->hash_key, record);
    const std::uint64_t slot = probe_slots(window.slots, slots, hash, [&](std::uint32_t file) {
      return files_match(record, entry_record(store, index, file_first[file]));
    });
    MatchSlot& found = window.slots[slot];
    if (found.group == 0) {
      const std::uint32_t file = static_cast<std::uint32_t>(window.file_count++);
      found.tag = static_cast<std::uint32_t>(hash >> 32);
      found.group = file + 1;
      file_first[file] = static_cast<std::uint32_t>(entry);
      window.file_start[file] = 0;
    }
    entry_file[entry] = found.group - 1;
    ++window.file_start[found.group - 1];
    ++positions;
  }
  std::uint32_t* next_free = file_first;  // its first entries are not needed any more
  std::uint32_t start = 0;
  for (std::int64_t file = 0; file < window.file_count; ++file) {
    const std::uint32_t size = window.file_start[file];
    window.file_start[file] = next_free[file] = start;
    start += size;
  }
  window.file_start[window.file_count] = start;
  window.position_count = positions;

  // Each file's entries, in the order of their times, and of the entries at one time.
  for (std::int64_t entry = 0; entry < count; ++entry) {
    if (entry_file[entry] != k_no_position) {
      window.entries[next_free[entry_file[entry]]++] = static_cast<std::uint32_t>(entry);
    }
  }
  std::free(entry_file);
  std::free(file_first);
  const std::uint32_t* time_of = window.position;
  for (std::int64_t file = 0; file < window.file_count; ++file) {
    std::uint32_t* first = window.entries + window.file_start[file];
    std::uint32_t* last = window.entries + window.file_start[file + 1];
    if (last - first > 1) {
      std::sort(first, last, [time_of](std::uint32_t x, std::uint32_t y) {
        return time_of[x] != time_of[y] ? time_of[x] < time_of[y] : x < y;
      });
    }
  }
  for (std::int64_t p = 0; p < positions; ++p) {
    const std::uint32_t entry = window.entries[p];
    window.times[p] = time_of[entry];
    window.sizes[p] = compressed_size_of(entry_record(store, index, entry));
  }
  for (std::int64_t p = 0; p < positions; ++p) {
    window.position[window.entries[p]] = static_cast<std::uint32_t>(p);
  }

  // The tree's leaves are the positions, each node the better of its two children.
  window.tree_leaves = positions > 0 ? positions : 1;
  for (std::int64_t leaf = 0; leaf < window.tree_leaves; ++leaf) {
    window.best[window.tree_leaves + leaf] =
        leaf < positions ? static_cast<std::uint32_t>(leaf) : k_no_position;
  }
  for (std::int64_t node = window.tree_leaves - 1; node >= 1; --node) {
    window.best[node] = better_position(window, window.best[2 * node], window.best[2 * node + 1]);
  }
  for (std::int64_t p = 0; p <= positions; ++p) window.unmarked[p] = static_cast<std::uint32_t>(p);
  match->windowed = true;
  return true;
}

}  // namespace

bool build_match_index(MatchIndex* match, const HeaderStore& store, const EntryIndex& index,
                       const MatchTimes& times) {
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
  match->group_flags = static_cast<unsigned char*>(std::calloc(n, 1));
  if (match->slots == nullptr || match->entry_group == nullptr || match->group_first == nullptr ||
      match->group_smallest == nullptr || match->group_flags == nullptr) {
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
      if (checks_password_by_time(record)) match->group_flags[group] = k_group_time_checked;
    } else {
      // Strictly smaller only: among equal sizes the first entry stays the choice.
      std::uint32_t& smallest = match->group_smallest[found.group - 1];
      if (compressed_size_of(record) < compressed_size_of(entry_record(store, index, smallest))) {
        smallest = static_cast<std::uint32_t>(entry);
      }
      if (!checks_password_by_time(record)) {
        match->group_flags[found.group - 1] &= static_cast<unsigned char>(~k_group_time_checked);
      }
    }
    match->entry_group[entry] = found.group - 1;
  }
  // Below two seconds a window matches nothing more than equal times do.
  if (times.window >= 2) return build_window(match, store, index, times.window);
  match->count_near_misses = times.count_near_misses;
  return true;
}

void release_match_index(MatchIndex* match) {
  std::free(match->slots);
  std::free(match->entry_group);
  std::free(match->group_first);
  std::free(match->group_smallest);
  std::free(match->group_flags);
  MatchWindow& window = match->window;
  std::free(window.slots);
  std::free(window.file_start);
  std::free(window.entries);
  std::free(window.times);
  std::free(window.sizes);
  std::free(window.position);
  std::free(window.best);
  std::free(window.unmarked);
  *match = MatchIndex{};
}

namespace {

// Makes entry `smallest` of `b`, of compressed size `size`, the smallest match that `result`
// reports, and the chosen copy when it is strictly smaller than A's.
void take_copy(const EntryIndex& b, std::int64_t smallest, std::uint64_t size,
               MatchResult* result) {
  result->matched = true;
  result->b_entry = smallest;
  result->smallest_b_size = size;
  if (size < result->size) {
    result->b_better = true;
    result->source = k_input_b;
    result->record = b.record_offsets[smallest];
    result->data_offset = b.data_offsets[smallest];
    result->size = size;
  }
}

// Whether `b` holds a copy of `x` that matches it in everything but a time 2 seconds away, as
// a window of 2 would find it: the groups of the two times that are, among copies whose times
// may differ from x's.
bool has_near_copy(const MatchIndex& match, const HeaderStore& store, const EntryIndex& b,
                   const unsigned char* x) {
  std::uint32_t seconds = 0;
  if (!free_time_of(x, &seconds)) return false;
  const std::uint64_t state = hash_name_and_size(match.hash_key, x);
  for (const int apart : {-2, 2}) {
    std::uint32_t near = 0;
    if (!dos_time_at(std::int64_t{seconds} + apart, &near)) continue;
    const std::uint64_t hash = hash_with_time(match.hash_key, state, x, near);
    const std::uint64_t slot = probe(match, hash, [&](std::uint32_t group) {
      const unsigned char* y = entry_record(store, b, match.group_first[group]);
      return time_date_of(y) == near && files_match(x, y);
    });
    const std::uint32_t group = match.slots[slot].group;
    if (group != 0 && (match.group_flags[group - 1] & k_group_time_checked) == 0) return true;
  }
  return false;
}

// find_match under a window, for `x`, whose own copy `result` holds: B's copies of x's time,
// whatever they check their passwords with, and those whose times may differ, within the
// window of x's own when that may differ too.
MatchResult find_in_window(MatchIndex* match, const HeaderStore& store, const unsigned char* x,
                           const EntryIndex& b, MatchResult result) {
  const std::uint64_t state = hash_name_and_size(match->hash_key, x);
  std::int64_t best_entry = -1;
  std::uint64_t best_size = 0;
  const std::int64_t group =
      find_group(*match, store, b, x, hash_with_time(match->hash_key, state, x, time_date_of(x)));
  if (group >= 0) {
    match->group_flags[group] |= k_group_taken;
    best_entry = match->group_smallest[group];
    best_size = compressed_size_of(entry_record(store, b, best_entry));
  }
  MatchWindow& window = match->window;
  std::uint32_t seconds = 0;
  if (window.position_count > 0 && free_time_of(x, &seconds)) {
    const std::uint64_t slot =
        probe_slots(window.slots, window.slot_count, hash_with_time(match->hash_key, state, x, 0),
                    [&](std::uint32_t file) {
                      const std::uint32_t first = window.entries[window.file_start[file]];
                      return files_match(x, entry_record(store, b, first));
                    });
    if (const std::uint32_t file = window.slots[slot].group; file != 0) {
      // The file's times ascend: those before the window, the window's, those after it.
      const std::uint32_t* first = window.times + window.file_start[file - 1];
      const std::uint32_t* last = window.times + window.file_start[file];
      const std::uint32_t* lo = std::partition_point(first, last, [&](std::uint32_t t) {
        return t < seconds && !moments_within(t, seconds, window.seconds);
      });
      const std::uint32_t* hi = std::partition_point(lo, last, [&](std::uint32_t t) {
        return t <= seconds || moments_within(t, seconds, window.seconds);
      });
      if (lo < hi) {
        const std::uint32_t lo_position = static_cast<std::uint32_t>(lo - window.times);
        const std::uint32_t hi_position = static_cast<std::uint32_t>(hi - window.times);
        const std::uint32_t p = best_position(window, lo_position, hi_position);
        const std::int64_t entry = window.entries[p];
        if (best_entry < 0 || window.sizes[p] < best_size ||
            (window.sizes[p] == best_size && entry < best_entry)) {
          best_entry = entry;
          best_size = window.sizes[p];
        }
        mark_positions(&window, lo_position, hi_position);
      }
    }
  }
  if (best_entry >= 0) take_copy(b, best_entry, best_size, &result);
  return result;
}

}  // namespace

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
  if (match->windowed) return find_in_window(match, store, x, b, result);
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
    if (group < 0) {
      result.near_miss = match->count_near_misses && has_near_copy(*match, store, b, x);
      return result;
    }
    match->next_guess = match->group_first[group] + 1;
  }
  match->group_flags[group] |= k_group_taken;
  const std::int64_t smallest = match->group_smallest[group];
  take_copy(b, smallest, compressed_size_of(entry_record(store, b, smallest)), &result);
  return result;
}

bool taken_by_other(const MatchIndex& match, std::int64_t entry) {
  if ((match.group_flags[match.entry_group[entry]] & k_group_taken) != 0) return true;
  if (!match.windowed) return false;
  const std::uint32_t p = match.window.position[entry];
  return p != k_no_position && match.window.unmarked[p] != p;
}
