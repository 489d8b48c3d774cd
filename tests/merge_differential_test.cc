// Matching and selection checked against a plain pairwise walk. The merge looks copies up in a
// hash index; what it must return is exactly what comparing every entry of A with every entry
// of B in order gives: the first matching entry of B with the smallest compressed size (an
// unsigned comparison), taken only when strictly smaller than A's copy, and for the /or pass
// whether any entry of A matches an entry of B. Random entry sets are built directly in a
// header store and the index's answers compared entry by entry with the walk; then random sets
// are written as archives and run through kiv in every mode, its table, counters, hint and
// output archive compared with what the walk predicts. Both are done again under windows of
// modification time, with times that lie close together across the calendar's edges, and the
// walk reads the times through the C library's calendar rather than kiv's.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iterator>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "plan.h"
#include "stage_values.h"
#include "support/kiv_process.h"
#include "support/zip_builder.h"

namespace {

// What /t found of a row's copies, added to an outcome of the match.
EntryOutcome first_damaged(EntryOutcome outcome) {
  outcome.first_damaged = true;
  return outcome;
}
EntryOutcome both_damaged(EntryOutcome outcome) {
  outcome.first_damaged = outcome.stand_in_damaged = true;
  return outcome;
}

// The choice for one row, for every mode and every way its match and its tests can come out.
TEST(EntryDecisionTable, EachModeAndOutcomeGivesItsCopyLineAndCounter) {
  using Copy = EntryDecision::Copy;
  using Line = EntryDecision::Line;
  const EntryOutcome none{false, false, false, false};
  const EntryOutcome a_smaller{true, false, false, false};
  const EntryOutcome tie{true, false, true, false};
  const EntryOutcome b_smaller{true, true, false, false};
  const EntryOutcome mimetype_b_smaller{true, true, false, true};
  const EntryOutcome mimetype_alone{false, false, false, true};
  EntryOutcome only_b;
  only_b.only_b = true;
  struct Case {
    const char* label;
    MergeMode mode;
    EntryOutcome outcome;
    Copy copy;
    Line line;
    std::int64_t MergeCounters::*counter;
  };
  // clang-format off
  const Case cases[] = {
      {"no match",                     MergeMode::Default, none,               Copy::A,    Line::OnlyA,         &MergeCounters::unmatched},
      {"A's copy smaller",             MergeMode::Default, a_smaller,          Copy::A,    Line::Matched,       &MergeCounters::a_better},
      {"a tie",                        MergeMode::Default, tie,                Copy::A,    Line::Matched,       &MergeCounters::tied},
      {"B's copy smaller",             MergeMode::Default, b_smaller,          Copy::B,    Line::BBetter,       &MergeCounters::b_better},
      {"a stored first mimetype",      MergeMode::Default, mimetype_b_smaller, Copy::A,    Line::KeptStored,    &MergeCounters::a_better},
      {"a first mimetype, no match",   MergeMode::Default, mimetype_alone,     Copy::A,    Line::OnlyA,         &MergeCounters::unmatched},
      {"/or as the default",           MergeMode::Or,      b_smaller,          Copy::B,    Line::BBetter,       &MergeCounters::b_better},
      {"/or, no match",                MergeMode::Or,      none,               Copy::A,    Line::OnlyA,         &MergeCounters::unmatched},
      {"/sub leaves out a match",      MergeMode::Sub,     b_smaller,          Copy::None, Line::EliminatedSub, &MergeCounters::unmatched},
      {"/sub leaves out a tie",        MergeMode::Sub,     tie,                Copy::None, Line::EliminatedSub, &MergeCounters::unmatched},
      {"/sub even a stored mimetype",  MergeMode::Sub,     mimetype_b_smaller, Copy::None, Line::EliminatedSub, &MergeCounters::unmatched},
      {"/sub keeps what B lacks",      MergeMode::Sub,     none,               Copy::A,    Line::OnlyA,         &MergeCounters::unmatched},
      {"/and leaves out what B lacks", MergeMode::And,     none,               Copy::None, Line::EliminatedAnd, &MergeCounters::unmatched},
      {"/and, B's copy smaller",       MergeMode::And,     b_smaller,          Copy::B,    Line::BBetter,       &MergeCounters::b_better},
      {"/and, a tie",                  MergeMode::And,     tie,                Copy::A,    Line::Matched,       &MergeCounters::tied},
      {"/or, an entry only B has",     MergeMode::Or,      only_b,             Copy::B,    Line::OnlyB,         nullptr},
      // /t: the copy chosen first is damaged, and perhaps the one that stands in for it too.
      {"B's damaged, A's goes out",    MergeMode::Default, first_damaged(b_smaller),          Copy::A,    Line::BDamaged,    &MergeCounters::a_better},
      {"A's damaged, B's goes out",    MergeMode::Default, first_damaged(a_smaller),          Copy::B,    Line::ADamaged,    &MergeCounters::b_better},
      {"a tie, A's damaged",           MergeMode::Default, first_damaged(tie),                Copy::B,    Line::ADamaged,    &MergeCounters::b_better},
      {"a damaged stored mimetype",    MergeMode::Default, first_damaged(mimetype_b_smaller), Copy::B,    Line::ADamaged,    &MergeCounters::b_better},
      {"only A's, damaged",            MergeMode::Default, first_damaged(none),               Copy::None, Line::NoSoundCopy, nullptr},
      {"both copies damaged",          MergeMode::Default, both_damaged(b_smaller),           Copy::None, Line::NoSoundCopy, nullptr},
      {"both damaged, A's first",      MergeMode::Or,      both_damaged(a_smaller),           Copy::None, Line::NoSoundCopy, nullptr},
      {"only B's, damaged",            MergeMode::Or,      first_damaged(only_b),             Copy::None, Line::NoSoundCopy, nullptr},
      {"/sub: kept only A's, damaged", MergeMode::Sub,     first_damaged(none),               Copy::None, Line::NoSoundCopy, nullptr},
      {"/and: B's damaged",            MergeMode::And,     first_damaged(b_smaller),          Copy::A,    Line::BDamaged,    &MergeCounters::a_better},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const EntryDecision d = decide_entry(c.mode, c.outcome);
    EXPECT_EQ(d.copy, c.copy);
    EXPECT_EQ(d.line, c.line);
    EXPECT_TRUE(d.counter == c.counter);
  }
}

constexpr char k_left_arrow[] = "\xE2\x86\x90";

// The header fields of one stored local header, as the scanner would record them.
struct Fields {
  std::string name;
  std::uint32_t crc = 0;
  std::uint32_t time_date = 0;  // MS-DOS time in the low half, date in the high half
  std::uint64_t compressed = 0;
  std::uint64_t uncompressed = 0;
  std::uint16_t version = 20;
  std::uint16_t flags = 0;
  std::uint16_t method = 8;
  std::uint16_t extra_length = 0;
};

void put_le(std::vector<unsigned char>* out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out->push_back(static_cast<unsigned char>(value >> (8 * i)));
}

// Appends the record of `f` and returns its offset: 26 header bytes, the name, a NUL and the
// tail, where sizes of 0xFFFFFFFF and more stand in 64 bits, their header fields reading
// 0xFFFFFFFF.
std::int64_t append_record(std::vector<unsigned char>* store, const Fields& f) {
  const std::int64_t offset = static_cast<std::int64_t>(store->size());
  const bool compressed_64 = f.compressed >= 0xFFFFFFFF;
  const bool uncompressed_64 = f.uncompressed >= 0xFFFFFFFF;
  put_le(store, f.version, 2);
  put_le(store, f.flags, 2);
  put_le(store, f.method, 2);
  put_le(store, f.time_date, 4);
  put_le(store, f.crc, 4);
  put_le(store, compressed_64 ? 0xFFFFFFFF : f.compressed, 4);
  put_le(store, uncompressed_64 ? 0xFFFFFFFF : f.uncompressed, 4);
  put_le(store, f.name.size(), 2);
  put_le(store, f.extra_length, 2);
  store->insert(store->end(), f.name.begin(), f.name.end());
  store->push_back('\0');
  store->push_back(static_cast<unsigned char>((compressed_64 ? 1 : 0) | (uncompressed_64 ? 2 : 0)));
  if (compressed_64) put_le(store, f.compressed, 8);
  if (uncompressed_64) put_le(store, f.uncompressed, 8);
  return offset;
}

unsigned char fold(unsigned char c) {
  return c >= 'a' && c <= 'z' ? static_cast<unsigned char>(c - 'a' + 'A') : c;
}

// The MS-DOS time and date of `seconds` from 1970 (even, 1980 to 2107).
std::uint32_t reference_dos_time(std::int64_t seconds) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm f{};
  gmtime_r(&t, &f);
  return static_cast<std::uint32_t>(f.tm_sec / 2 | f.tm_min << 5 | f.tm_hour << 11) |
         static_cast<std::uint32_t>(f.tm_mday | (f.tm_mon + 1) << 5 | (f.tm_year - 80) << 9) << 16;
}

std::uint32_t dos_time(int year, int month, int day, int hour, int minute, int second) {
  return static_cast<std::uint32_t>(second / 2 | minute << 5 | hour << 11) |
         static_cast<std::uint32_t>(day | month << 5 | (year - 1980) << 9) << 16;
}

// Whether an entry encrypted the traditional way with a data descriptor, which checks its
// password against its time.
bool time_checked(const Fields& f) { return (f.flags & 0x0009) == 0x0009; }

// The match rule, written out on the fields themselves: under a window of `window` seconds,
// times that name moments at most that far apart count as equal, unless either entry checks
// its password against its time.
bool reference_match(const Fields& x, const Fields& y, std::uint32_t window = 0) {
  if (x.name.size() != y.name.size()) return false;
  for (std::size_t i = 0; i < x.name.size(); ++i) {
    if (fold(static_cast<unsigned char>(x.name[i])) !=
        fold(static_cast<unsigned char>(y.name[i]))) {
      return false;
    }
  }
  if (x.uncompressed != y.uncompressed || x.crc != y.crc || ((x.flags ^ y.flags) & 0x0001) != 0) {
    return false;
  }
  if (x.time_date == y.time_date) return true;
  std::int64_t tx = 0;
  std::int64_t ty = 0;
  return !time_checked(x) && !time_checked(y) && kiv_test::reference_seconds(x.time_date, &tx) &&
         kiv_test::reference_seconds(y.time_date, &ty) && (tx > ty ? tx - ty : ty - tx) <= window;
}

// Two inputs laid out as the scanner leaves them: A's records, then B's, in one store.
struct Inputs {
  std::vector<Fields> a, b;
  std::vector<unsigned char> store_bytes;
  std::vector<std::int64_t> records[2], data[2];

  void lay_out() {
    store_bytes.clear();
    for (int input = 0; input < 2; ++input) {
      const std::vector<Fields>& entries = input == 0 ? a : b;
      records[input].clear();
      data[input].clear();
      // Data offsets that differ between every pair of entries, so a wrong pick shows.
      std::int64_t position = input == 0 ? 30 : (std::int64_t{1} << 40) + 30;
      for (const Fields& f : entries) {
        records[input].push_back(append_record(&store_bytes, f));
        data[input].push_back(position + static_cast<std::int64_t>(f.name.size()));
        position += 30 + static_cast<std::int64_t>(f.name.size()) + 7;
      }
    }
  }
  HeaderStore store() {
    HeaderStore s;
    s.buffer = store_bytes.data();
    s.fill = static_cast<std::int64_t>(store_bytes.size());
    s.capacity = s.fill;
    return s;
  }
  EntryIndex index(int input) {
    EntryIndex e;
    e.record_offsets = records[input].data();
    e.data_offsets = data[input].data();
    e.entry_count = static_cast<std::int64_t>(records[input].size());
    e.capacity = e.entry_count;
    return e;
  }
};

// What the walk chose, with the entry number in B of its choice.
struct WalkResult : MatchResult {
  std::int64_t b_entry = -1;         // when b_better
  std::int64_t first_smallest = -1;  // B's first match of the smallest size, when matched
};

// The walk over all of B for entry `i` of A.
WalkResult reference_find(const Inputs& in, std::size_t i, std::uint32_t window = 0) {
  const Fields& x = in.a[i];
  WalkResult r;
  r.source = k_input_a;
  r.record = in.records[0][i];
  r.data_offset = in.data[0][i];
  r.size = x.compressed;
  for (std::size_t j = 0; j < in.b.size(); ++j) {
    const Fields& y = in.b[j];
    if (!reference_match(x, y, window)) continue;
    if (!r.matched || y.compressed < r.smallest_b_size) {
      r.smallest_b_size = y.compressed;
      r.first_smallest = static_cast<std::int64_t>(j);
    }
    r.matched = true;
    if (y.compressed < r.size) {
      r.b_better = true;
      r.source = k_input_b;
      r.record = in.records[1][j];
      r.data_offset = in.data[1][j];
      r.size = y.compressed;
      r.b_entry = static_cast<std::int64_t>(j);
    }
  }
  return r;
}

// Whether any of A's first `looked_up` entries matches entry `j` of B.
bool reference_taken(const Inputs& in, std::size_t j, std::size_t looked_up,
                     std::uint32_t window = 0) {
  for (std::size_t i = 0; i < looked_up; ++i) {
    if (reference_match(in.a[i], in.b[j], window)) return true;
  }
  return false;
}

// Whether entry `i` of A, which has no match under `window`, is one the hint counts: without
// a window of 2 or more, a window of 2 would match it.
bool reference_near_miss(const Inputs& in, std::size_t i, std::uint32_t window) {
  return window < 2 && !reference_find(in, i, window).matched && reference_find(in, i, 2).matched;
}

std::string describe(const Fields& f) {
  std::string s = "\"";
  for (unsigned char c : f.name) {
    if (c >= 0x20 && c < 0x7f && c != '\\' && c != '"') {
      s += static_cast<char>(c);
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      s += hex;
    }
  }
  char rest[96];
  std::snprintf(rest, sizeof rest, "\" crc=%08x td=%08x usize=%llu csize=%llu", f.crc, f.time_date,
                static_cast<unsigned long long>(f.uncompressed),
                static_cast<unsigned long long>(f.compressed));
  return s + rest;
}

// ---------------------------------------------------------------------------------------------
// Random entry sets

// Names that collide in every interesting way: ASCII case variants, bytes that differ from a
// letter by the case bit without being letters, UTF-8 é against É, Latin-1 á against Á, NUL
// bytes inside a name, a name that is only a NUL, and names longer than the table's column.
const std::vector<std::string>& base_names() {
  static const std::vector<std::string> names = {
      "a",
      "b",
      "readme.txt",
      "dir/Sub/File.c",
      "caf\xC3\xA9.txt",
      "caf\xC3\x89.txt",
      "\xC3\xA9",
      "\xC3\x89",
      "\xE1",
      "\xC1",
      "\xFF\xFE",
      std::string("x\0y", 3),
      std::string("x\0z", 3),
      std::string("x\0", 2),
      "x",
      std::string(1, '\0'),
      "[a]",
      "{A}",
      "@",
      "`",
      "^_~",
      "a_very_long_name_that_does_not_fit_the_forty_column_field.txt",
      "exactly_forty_bytes_long_name_0123456789",
  };
  return names;
}

// Times that lie 2 to 6 seconds apart across each edge of the calendar, and times that name
// no moment: for sets that are matched under a window.
const std::vector<std::uint32_t>& near_time_pool() {
  static const std::vector<std::uint32_t> times = {
      dos_time(2024, 3, 15, 10, 59, 58),  dos_time(2024, 3, 15, 11, 0, 0),
      dos_time(2024, 3, 15, 11, 0, 2),    dos_time(2024, 3, 15, 11, 0, 4),
      dos_time(2024, 1, 31, 23, 59, 58),  dos_time(2024, 2, 1, 0, 0, 0),
      dos_time(2024, 2, 29, 23, 59, 58),  dos_time(2024, 3, 1, 0, 0, 2),
      dos_time(2023, 12, 31, 23, 59, 58), dos_time(2024, 1, 1, 0, 0, 0),
      dos_time(1980, 1, 1, 0, 0, 0),      dos_time(2107, 12, 31, 23, 59, 58),
      dos_time(2024, 13, 1, 0, 0, 0),     dos_time(2024, 2, 30, 0, 0, 0),
      dos_time(2023, 2, 29, 0, 0, 0),     dos_time(2024, 3, 15, 24, 0, 0),
      dos_time(2024, 3, 15, 10, 60, 0),   dos_time(2024, 3, 15, 10, 59, 60),
      dos_time(2024, 3, 0, 0, 0, 0),
  };
  return times;
}

struct Generator {
  std::mt19937 rng;
  bool huge;                // compressed sizes of 2 GiB and more, for sets that never reach a file
  bool near_times = false;  // times from near_time_pool, and copies a few seconds off

  explicit Generator(std::uint32_t seed, bool with_huge) : rng(seed), huge(with_huge) {}

  std::uint32_t below(std::uint32_t n) {
    return std::uniform_int_distribution<std::uint32_t>(0, n - 1)(rng);
  }
  bool chance(std::uint32_t percent) { return below(100) < percent; }
  template <typename T>
  T pick(const std::vector<T>& from) {
    return from[below(static_cast<std::uint32_t>(from.size()))];
  }

  std::string flip_case(std::string name) {
    for (char& c : name) {
      if (((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) && chance(40)) c ^= 0x20;
    }
    return name;
  }

  std::uint32_t small_size() {
    return pick<std::uint32_t>({0, 1, 2, 5, 5, 10, 10, 100, 1000, 4096, 70000});
  }
  std::uint64_t any_size() {
    if (huge && chance(30)) {
      return pick<std::uint64_t>({0x7FFFFFFF, 0x80000000, 0x80000001, 0xFFFFFFFE, 0xFFFFFFFF,
                                  0x100000000, 0x100000005, 0x1FFFFFFFF});
    }
    return small_size();
  }

  Fields fresh() {
    Fields f;
    f.name = flip_case(pick(base_names()));
    f.crc = pick<std::uint32_t>({0x12345678, 0x12345679, 0});
    f.time_date = near_times ? pick(near_time_pool())
                             : pick<std::uint32_t>({0x5A216000, 0x5A216001, 0x5A226000});
    // Sizes that differ only above 32 bits must not match.
    f.uncompressed = huge ? pick<std::uint64_t>({0, 10, 0x80000000, 0x10000000A, 0xFFFFFFFF})
                          : pick<std::uint64_t>({0, 10, 0x80000000});
    f.compressed = any_size();
    f.version = pick<std::uint16_t>({10, 20, 45});
    // Under a window, also entries that check their password against their time.
    f.flags = near_times ? pick<std::uint16_t>({0, 1, 0x800, 0x0009})
                         : pick<std::uint16_t>({0, 1, 0x800});
    f.method = pick<std::uint16_t>({0, 8, 12});
    f.extra_length = pick<std::uint16_t>({0, 4, 28});
    return f;
  }

  // Another stored copy of `f`: mostly the same file (name case, compressed size and the
  // fields the rule ignores free to differ), sometimes one compared field off.
  Fields copy_of(const Fields& f) {
    Fields g = f;
    if (chance(60)) g.name = flip_case(g.name);
    if (chance(70)) g.compressed = any_size();
    if (chance(30)) g.method = pick<std::uint16_t>({0, 8, 14});
    if (chance(20)) g.flags ^= 0x0001;
    if (chance(20)) g.extra_length = 9;
    if (near_times && chance(50)) {
      std::int64_t t = 0;
      if (kiv_test::reference_seconds(g.time_date, &t) && chance(80)) {
        const std::int64_t moved = t + pick<std::int64_t>({-4, -2, 2, 2, 4, 6, 3600, 86400});
        std::int64_t first = 0;
        std::int64_t last = 0;
        kiv_test::reference_seconds(dos_time(1980, 1, 1, 0, 0, 0), &first);
        kiv_test::reference_seconds(dos_time(2107, 12, 31, 23, 59, 58), &last);
        if (moved >= first && moved <= last) g.time_date = reference_dos_time(moved);
      } else {
        g.time_date = pick(near_time_pool());
      }
    }
    if (chance(25)) {
      switch (below(5)) {
        case 0:
          g.crc ^= 0x80000000;
          break;
        case 1:  // the time alone
          g.time_date ^= 0x00000001;
          break;
        case 2:  // the date alone
          g.time_date ^= 0x00010000;
          break;
        case 3:
          g.uncompressed += huge && chance(50) ? std::uint64_t{1} << 32 : 1;
          break;
        default:
          g.name += "\xC3\xA9";
          break;
      }
    }
    return g;
  }

  // Archives on disk must hold sound entries: stored data that is not encrypted has equal
  // sizes, or the scan refuses it.
  Fields sound(Fields f) const {
    if (!huge && f.method == 0 && (f.flags & 1) == 0 && f.compressed != f.uncompressed)
      f.method = 8;
    return f;
  }

  Inputs make(std::size_t a_count, std::size_t b_count) {
    Inputs in;
    for (std::size_t i = 0; i < a_count; ++i) {
      in.a.push_back(sound(!in.a.empty() && chance(20) ? copy_of(pick(in.a)) : fresh()));
    }
    for (std::size_t j = 0; j < b_count; ++j) {
      if (!in.a.empty() && chance(55)) {
        in.b.push_back(sound(copy_of(pick(in.a))));
      } else if (!in.b.empty() && chance(30)) {
        in.b.push_back(sound(copy_of(pick(in.b))));
      } else {
        in.b.push_back(sound(fresh()));
      }
    }
    return in;
  }
};

// How often the random sets reached each case, so that a generator that stops producing one
// shows up as a failure rather than as silent loss of coverage.
struct Reached {
  int unmatched = 0, tied = 0, a_better = 0, b_better = 0;
  int several_matches = 0;   // more than one entry of B matched
  int first_of_equal = 0;    // the chosen copy had an equal-size match after it
  int top_bit_larger = 0;    // a match of 2 GiB or more lost against a smaller A copy
  int nul_name_matched = 0;  // a name holding a NUL byte matched
  int taken = 0, not_taken = 0;
  int near_misses = 0;              // no match, but a window of 2 would have found one
  int window_matches = 0;           // matched only because of the window
  int window_chose_other_time = 0;  // the chosen smallest copy has another time than A's
  int time_checked_kept_apart = 0;  // a copy of another time within the window did not match
                                    // because one of the two checks its password by its time
};

void tally(const Inputs& in, std::size_t i, const WalkResult& r, Reached* reached,
           std::uint32_t window = 0) {
  if (reference_near_miss(in, i, window)) ++reached->near_misses;
  if (window >= 2) {
    if (r.matched && !reference_find(in, i).matched) ++reached->window_matches;
    if (r.matched &&
        in.b[static_cast<std::size_t>(r.first_smallest)].time_date != in.a[i].time_date) {
      ++reached->window_chose_other_time;
    }
    for (const Fields& y : in.b) {
      Fields untimed_x = in.a[i];
      Fields untimed_y = y;
      untimed_x.flags &= 0xFFF7;
      untimed_y.flags &= 0xFFF7;
      if (!reference_match(in.a[i], y, window) && reference_match(untimed_x, untimed_y, window)) {
        ++reached->time_checked_kept_apart;
      }
    }
  }
  if (!r.matched) {
    ++reached->unmatched;
    return;
  }
  ++(r.b_better                                ? reached->b_better
     : r.smallest_b_size == in.a[i].compressed ? reached->tied
                                               : reached->a_better);
  int matches = 0;
  for (std::size_t j = 0; j < in.b.size(); ++j) {
    if (!reference_match(in.a[i], in.b[j], window)) continue;
    ++matches;
    if (r.b_better && static_cast<std::int64_t>(j) > r.b_entry && in.b[j].compressed == r.size) {
      ++reached->first_of_equal;
    }
    if (in.b[j].compressed >= 0x80000000u && in.a[i].compressed < 0x80000000u) {
      ++reached->top_bit_larger;
    }
  }
  if (matches > 1) ++reached->several_matches;
  if (in.a[i].name.find('\0') != std::string::npos) ++reached->nul_name_matched;
}

// Compares the index's answers with the walk for every entry of A and B, under a window of
// `window` seconds. Looks up A's entries in order and checks taken_by_other for all of B after
// each look-up, so that an entry marked too early or too late shows. Without a window of 2 or
// more, each entry without a match must say whether a window of 2 would have found one.
void expect_index_agrees(Inputs& in, const std::string& label, Reached* reached,
                         std::uint32_t window = 0) {
  in.lay_out();
  const HeaderStore store = in.store();
  const EntryIndex a = in.index(0);
  const EntryIndex b = in.index(1);
  MatchIndex match;
  MatchTimes times;
  times.window = window;
  times.count_near_misses = true;
  ASSERT_TRUE(build_match_index(&match, store, b, times)) << label;
  const bool check_taken_each_step = in.a.size() * in.b.size() <= 20000;

  for (std::size_t i = 0; i < in.a.size(); ++i) {
    const MatchResult got = find_match(&match, store, a, static_cast<std::int64_t>(i), b);
    const WalkResult want = reference_find(in, i, window);
    std::string where = label + ", A entry " + std::to_string(i) + " " + describe(in.a[i]);
    if (want.b_better) where += ", B entry wanted " + describe(in.b[want.b_entry]);
    ASSERT_EQ(got.matched, want.matched) << where;
    ASSERT_EQ(got.b_better, want.b_better) << where;
    ASSERT_EQ(got.source, want.source) << where;
    ASSERT_EQ(got.record, want.record) << where;
    ASSERT_EQ(got.data_offset, want.data_offset) << where;
    ASSERT_EQ(got.size, want.size) << where;
    if (want.matched) {
      ASSERT_EQ(got.smallest_b_size, want.smallest_b_size) << where;
    }
    // The copy that stands in for A's when /t finds A's damaged.
    ASSERT_EQ(got.b_entry, want.first_smallest) << where;
    ASSERT_EQ(got.near_miss, reference_near_miss(in, i, window)) << where;
    tally(in, i, want, reached, window);

    if (check_taken_each_step || i + 1 == in.a.size()) {
      for (std::size_t j = 0; j < in.b.size(); ++j) {
        const bool want_taken = reference_taken(in, j, i + 1, window);
        ASSERT_EQ(taken_by_other(match, static_cast<std::int64_t>(j)), want_taken)
            << label << ", B entry " << j << " " << describe(in.b[j]) << " after " << i + 1
            << " look-ups";
        ++(want_taken ? reached->taken : reached->not_taken);
      }
    }
  }
  if (in.a.empty()) {
    for (std::size_t j = 0; j < in.b.size(); ++j) {
      ASSERT_FALSE(taken_by_other(match, static_cast<std::int64_t>(j))) << label;
    }
  }
  release_match_index(&match);
}

// ---------------------------------------------------------------------------------------------
// The passes, run for real: the same sets as archives through the kiv binary

std::string shown(const std::string& name) { return name.substr(0, name.find('\0')); }

std::string pad40(const std::string& text) {
  return text.size() >= 40 ? text : text + std::string(40 - text.size(), ' ');
}

std::string field10(std::uint64_t value) {
  const std::string digits = std::to_string(value);
  return std::string(10 - digits.size(), ' ') + digits;
}

// The stored entry for `f`, its data a pattern that names the input and the entry, so that
// the output shows which copy was taken.
kiv_test::ZipEntry zip_entry_of(const Fields& f, int input, std::size_t entry) {
  kiv_test::ZipEntry e;
  e.name = f.name;
  e.version_needed = f.version;
  e.flags = f.flags;
  e.method = f.method;
  e.time = static_cast<std::uint16_t>(f.time_date & 0xFFFF);
  e.date = static_cast<std::uint16_t>(f.time_date >> 16);
  e.crc = f.crc;
  e.compressed_size = static_cast<std::uint32_t>(f.compressed);
  e.uncompressed_size = static_cast<std::uint32_t>(f.uncompressed);
  e.extra = std::string(f.extra_length, '\x5a');
  if ((f.flags & 0x0008) != 0) e.descriptor = kiv_test::Descriptor::Signed;
  const std::string tag = (input == 0 ? "A" : "B") + std::to_string(entry) + ";";
  while (e.data.size() < f.compressed) e.data += tag;
  e.data.resize(f.compressed);
  return e;
}

struct PassOutcome {
  std::string out;                          // the table and the summary
  std::string err;                          // the hint, if any
  std::vector<kiv_test::ZipEntry> written;  // in output order
};

// What the walk says a run in `mode` under a window of `window` seconds must print (without
// the savings line) and write. B's copy carries A's file with A's time.
PassOutcome predict(const Inputs& in, MergeMode mode, std::uint32_t window = 0) {
  PassOutcome p;
  MergeCounters c;
  p.out = pad40("a.zip") + "  b.zip\n";
  unsigned near_misses = 0;
  for (std::size_t i = 0; i < in.a.size(); ++i) {
    const WalkResult r = reference_find(in, i, window);
    if (reference_near_miss(in, i, window)) ++near_misses;
    const std::uint64_t a_size = in.a[i].compressed;
    p.out += pad40(shown(in.a[i].name));
    if (mode == MergeMode::Sub && r.matched) {
      ++c.unmatched;
      p.out += "  eliminated (/sub)\n";
    } else if (mode == MergeMode::And && !r.matched) {
      ++c.unmatched;
      p.out += "  eliminated (/and)\n";
    } else if (r.b_better) {
      ++c.b_better;
      const std::size_t j = static_cast<std::size_t>(r.b_entry);
      kiv_test::ZipEntry written = zip_entry_of(in.b[j], 1, j);
      written.time = static_cast<std::uint16_t>(in.a[i].time_date & 0xFFFF);
      written.date = static_cast<std::uint16_t>(in.a[i].time_date >> 16);
      p.written.push_back(written);
      p.out += "           " + field10(r.size) + "  " + k_left_arrow + " better by " +
               std::to_string(a_size - r.size) + "\n";
    } else if (r.matched) {
      ++(r.smallest_b_size == a_size ? c.tied : c.a_better);
      p.written.push_back(zip_entry_of(in.a[i], 0, i));
      p.out += "  " + field10(a_size) + "  " + k_left_arrow + "\n";
    } else {
      ++c.unmatched;
      p.written.push_back(zip_entry_of(in.a[i], 0, i));
      p.out += "  " + field10(a_size) + "  (only A)\n";
    }
  }
  if (mode == MergeMode::Or) {
    for (std::size_t j = 0; j < in.b.size(); ++j) {
      if (reference_taken(in, j, in.a.size(), window)) continue;
      p.written.push_back(zip_entry_of(in.b[j], 1, j));
      p.out +=
          pad40(shown(in.b[j].name)) + "           " + field10(in.b[j].compressed) + "  (only B)\n";
    }
  }
  p.out += "\nA better   : " + std::to_string(c.a_better) +
           "\nB better   : " + std::to_string(c.b_better) +
           "\nTied       : " + std::to_string(c.tied) +
           "\nUnmatched  : " + std::to_string(c.unmatched) + "\n\n";
  if (near_misses > 0) {
    p.err =
        "Note: entries of A that differ from a copy in B only in modification time, by 2 "
        "seconds or less: " +
        std::to_string(near_misses) + " (--modify-window=2 counts them as the same files)\n";
  }
  return p;
}

const char* mode_switch(MergeMode mode) {
  switch (mode) {
    case MergeMode::Default:
      return "";
    case MergeMode::Or:
      return "/or";
    case MergeMode::And:
      return "/and";
    case MergeMode::Sub:
      return "/sub";
  }
  return "?";
}

// The boundaries kiv keeps for the `written` entries when A, whose entries `a` begin at
// `offsets`, is aligned: every stored entry with data at a multiple of 4, and four of them at
// least (these archives have no padding); none when it is not. A stored copy goes out at a
// multiple of 4 (a ".so" file at 4096), anything else on no boundary.
std::vector<std::uint16_t> boundaries_if_aligned(const std::vector<kiv_test::ZipEntry>& a,
                                                 const std::vector<std::uint64_t>& offsets,
                                                 const std::vector<kiv_test::ZipEntry>& written) {
  int stored = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].method != 0 || a[i].data.empty()) continue;
    ++stored;
    if ((offsets[i] + 30 + a[i].name.size() + a[i].extra.size()) % 4 != 0) return {};
  }
  if (stored < 4) return {};
  std::vector<std::uint16_t> boundaries;
  for (const kiv_test::ZipEntry& e : written) {
    const bool library = e.name.size() >= 3 && e.name.compare(e.name.size() - 3, 3, ".so") == 0;
    boundaries.push_back(e.method != 0 ? 0 : library ? 4096 : 4);
  }
  return boundaries;
}

// Writes `in` as a.zip and b.zip and runs kiv on them in every mode, with and without /q,
// comparing standard output and error and the output archive with the walk's prediction.
// With `window`, the runs are given --modify-window with it.
void expect_runs_agree(Inputs& in, bool also_quiet, const std::string& label,
                       std::optional<std::uint32_t> window = std::nullopt) {
  in.lay_out();
  kiv_test::ScratchDir dir;
  std::vector<kiv_test::ZipEntry> a, b;
  for (std::size_t i = 0; i < in.a.size(); ++i) a.push_back(zip_entry_of(in.a[i], 0, i));
  for (std::size_t j = 0; j < in.b.size(); ++j) b.push_back(zip_entry_of(in.b[j], 1, j));
  std::vector<std::uint64_t> a_offsets;
  const std::string a_bytes = kiv_test::build_zip(a, {}, &a_offsets);
  dir.write("a.zip", a_bytes);
  dir.write("b.zip", kiv_test::build_zip(b));

  for (MergeMode mode : {MergeMode::Default, MergeMode::Or, MergeMode::And, MergeMode::Sub}) {
    const PassOutcome want = predict(in, mode, window.value_or(0));
    const std::vector<std::uint16_t> boundaries = boundaries_if_aligned(a, a_offsets, want.written);
    const std::string archive = boundaries.empty()
                                    ? kiv_test::expected_output(want.written)
                                    : kiv_test::expected_aligned_output(want.written, boundaries);
    std::string out = want.out;
    if (mode == MergeMode::Default) {
      const long saved = static_cast<long>(a_bytes.size()) - static_cast<long>(archive.size());
      out += saved > 0 ? "Saved " + std::to_string(saved) + " bytes \xE2\x86\x92 a.zip\n"
                       : std::string("No size improvement.\n");
    }
    for (bool quiet : {false, true}) {
      if (quiet && !also_quiet) continue;
      std::vector<std::string> args = {"/y", "a.zip", "b.zip", "out.zip"};
      if (mode != MergeMode::Default) args.insert(args.begin(), mode_switch(mode));
      if (quiet) args.insert(args.begin(), "/q");
      if (window) args.insert(args.begin() + 1, "--modify-window=" + std::to_string(*window));
      const std::string where = label + ", kiv" + [&] {
        std::string words;
        for (const std::string& w : args) words += " " + w;
        return words;
      }();
      const kiv_test::RunResult r = kiv_test::run_kiv(args, dir.path());
      ASSERT_EQ(r.status, 0) << where << "\n" << r.err;
      ASSERT_EQ(r.err, quiet ? std::string() : want.err) << where;
      ASSERT_EQ(r.out, quiet ? std::string() : out) << where;
      ASSERT_EQ(dir.read("out.zip"), archive) << where;
    }
  }
}

// ---------------------------------------------------------------------------------------------

TEST(MergeDifferential, IndexAgreesWithPairwiseWalkOnRandomSmallSets) {
  Reached reached;
  for (std::uint32_t seed = 1; seed <= 3000; ++seed) {
    Generator gen(seed, /*with_huge=*/true);
    const std::size_t a_count = gen.below(25);
    const std::size_t b_count = gen.below(25);
    Inputs in = gen.make(a_count, b_count);
    ASSERT_NO_FATAL_FAILURE(expect_index_agrees(in, "seed " + std::to_string(seed), &reached));
  }
  EXPECT_GT(reached.unmatched, 100);
  EXPECT_GT(reached.tied, 100);
  EXPECT_GT(reached.a_better, 100);
  EXPECT_GT(reached.b_better, 100);
  EXPECT_GT(reached.several_matches, 100);
  EXPECT_GT(reached.first_of_equal, 20);
  EXPECT_GT(reached.top_bit_larger, 100);
  EXPECT_GT(reached.nul_name_matched, 50);
  EXPECT_GT(reached.taken, 100);
  EXPECT_GT(reached.not_taken, 100);
}

// Large sets fill the hash table's slots, so that look-ups run through long probe chains and
// groups of different keys sit side by side.
TEST(MergeDifferential, IndexAgreesWithPairwiseWalkOnLargeSets) {
  for (std::uint32_t seed = 1; seed <= 6; ++seed) {
    Generator gen(1000000 + seed, /*with_huge=*/true);
    Inputs in = gen.make(1500, 2500);
    // Many distinct names as well as the colliding ones.
    for (std::size_t k = 0; k < in.a.size(); k += 3) in.a[k].name += std::to_string(k % 700);
    for (std::size_t k = 0; k < in.b.size(); k += 2) in.b[k].name += std::to_string(k % 900);
    Reached reached;
    ASSERT_NO_FATAL_FAILURE(
        expect_index_agrees(in, "large seed " + std::to_string(seed), &reached));
    EXPECT_GT(reached.b_better + reached.tied + reached.a_better, 100);
    EXPECT_GT(reached.unmatched, 100);
  }
}

TEST(MergeDifferential, RunsAgreeWithPairwiseWalkInEveryMode) {
  for (std::uint32_t seed = 1; seed <= 160; ++seed) {
    Generator gen(500000 + seed, /*with_huge=*/false);
    const std::size_t a_count = gen.below(16);
    const std::size_t b_count = gen.below(16);
    Inputs in = gen.make(a_count, b_count);
    ASSERT_NO_FATAL_FAILURE(
        expect_runs_agree(in, /*also_quiet=*/seed % 5 == 0, "seed " + std::to_string(seed)));
  }
}

// Sets whose times lie close together across the calendar's edges, under windows below 2
// seconds (the hint's near misses), of 2 seconds and more, and of a day.
TEST(MergeDifferential, IndexAgreesWithPairwiseWalkUnderAWindow) {
  const std::uint32_t windows[] = {0, 1, 2, 3, 4, 6, 3600, 86400};
  Reached reached;
  for (std::uint32_t seed = 1; seed <= 3000; ++seed) {
    Generator gen(2000000 + seed, /*with_huge=*/true);
    gen.near_times = true;
    const std::size_t a_count = gen.below(25);
    const std::size_t b_count = gen.below(25);
    Inputs in = gen.make(a_count, b_count);
    const std::uint32_t window = windows[seed % std::size(windows)];
    ASSERT_NO_FATAL_FAILURE(expect_index_agrees(
        in, "seed " + std::to_string(seed) + ", window " + std::to_string(window), &reached,
        window));
  }
  EXPECT_GT(reached.near_misses, 100);
  EXPECT_GT(reached.window_matches, 100);
  EXPECT_GT(reached.window_chose_other_time, 100);
  EXPECT_GT(reached.time_checked_kept_apart, 50);
  EXPECT_GT(reached.several_matches, 100);
  EXPECT_GT(reached.first_of_equal, 20);
  EXPECT_GT(reached.b_better, 100);
  EXPECT_GT(reached.taken, 100);
  EXPECT_GT(reached.not_taken, 100);
}

// Many copies of few files, at times up to hours apart: the copies within a window of one
// time are long runs that overlap other look-ups' runs, which the index's tree and its marks
// must answer as the walk does.
TEST(MergeDifferential, IndexAgreesWithPairwiseWalkUnderAWindowOnManyCopiesOfFewFiles) {
  const std::uint32_t windows[] = {60, 600, 3600, 86400};
  std::int64_t base = 0;
  ASSERT_TRUE(kiv_test::reference_seconds(dos_time(2024, 2, 29, 22, 0, 0), &base));
  for (std::uint32_t seed = 1; seed <= 4; ++seed) {
    Generator gen(3000000 + seed, /*with_huge=*/false);
    gen.near_times = true;
    std::vector<Fields> files;
    for (int k = 0; k < 12; ++k) files.push_back(gen.fresh());
    Inputs in;
    const auto copy = [&] {
      Fields f = gen.pick(files);
      f.name = gen.flip_case(f.name);
      f.compressed = gen.small_size();
      if (gen.chance(80))
        f.time_date = reference_dos_time(base + 2 * std::int64_t{gen.below(5400)});
      return f;
    };
    for (int i = 0; i < 1500; ++i) in.a.push_back(copy());
    for (int j = 0; j < 2500; ++j) in.b.push_back(copy());
    const std::uint32_t window = windows[seed - 1];
    Reached reached;
    ASSERT_NO_FATAL_FAILURE(expect_index_agrees(
        in, "many copies, seed " + std::to_string(seed) + ", window " + std::to_string(window),
        &reached, window));
    EXPECT_GT(reached.window_chose_other_time, 500);
    EXPECT_GT(reached.several_matches, 500);
    EXPECT_GT(reached.unmatched, 10);
  }
}

TEST(MergeDifferential, RunsAgreeWithPairwiseWalkUnderAWindow) {
  const std::uint32_t windows[] = {0, 1, 2, 4, 86400};
  for (std::uint32_t seed = 1; seed <= 100; ++seed) {
    Generator gen(4000000 + seed, /*with_huge=*/false);
    gen.near_times = true;
    const std::size_t a_count = gen.below(16);
    const std::size_t b_count = gen.below(16);
    Inputs in = gen.make(a_count, b_count);
    const std::uint32_t window = windows[seed % std::size(windows)];
    ASSERT_NO_FATAL_FAILURE(expect_runs_agree(
        in, /*also_quiet=*/seed % 3 == 0,
        "seed " + std::to_string(seed) + ", window " + std::to_string(window), window));
  }
}

// The cases the random sets may hit only by luck, each with the walk's answer spelled out.
TEST(MergeDifferential, ChosenCopyInHandPickedSets) {
  const Fields base{"File.txt", 0xCAFEF00D, 0x5A216000, 100, 500};
  auto with = [&](const std::string& name, std::uint64_t compressed) {
    Fields f = base;
    f.name = name;
    f.compressed = compressed;
    return f;
  };
  struct Case {
    const char* label;
    bool matched;
    bool b_better;
    std::int64_t b_entry;    // when b_better
    std::uint64_t size;      // of the chosen copy
    std::uint64_t smallest;  // when matched
    std::vector<Fields> b;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"no B entries", false, false, -1, 100, 0, {}},
      {"tie keeps A", true, false, -1, 100, 100, {with("FILE.TXT", 100)}},
      {"larger B copy", true, false, -1, 100, 120, {with("file.txt", 120)}},
      {"90, 80, 80: the first 80", true, true, 1, 80, 80,
       {with("file.txt", 90), with("FILE.txt", 80), with("File.TXT", 80)}},
      {"80 after a larger one and before a tie", true, true, 2, 80, 80,
       {with("x", 1), with("FILE.TXT", 150), with("file.txt", 80), with("File.txt", 100)}},
      {"top bit set is larger, not smaller", true, false, -1, 100, 0x80000000,
       {with("File.txt", 0x80000000)}},
      {"0xFFFFFFFF is larger", true, false, -1, 100, 0x7FFFFFFF,
       {with("File.txt", 0xFFFFFFFF), with("File.txt", 0x7FFFFFFF)}},
      {"top-bit copy before a smaller one", true, true, 1, 99, 99,
       {with("File.txt", 0x80000000), with("file.TXT", 99)}},
      {"zero-size copy", true, true, 1, 0, 0, {with("FILE.TXT", 7), with("file.txt", 0)}},
      {"4 GiB and more is larger, not its low 32 bits", true, false, -1, 100, 0x100000000,
       {with("File.txt", 0x100000063), with("file.txt", 0x100000000)}},
      {"non-ASCII case is not folded", false, false, -1, 100, 0, {with("File.txt\xC3\xA9", 1)}},
  };
  // clang-format on
  for (const Case& c : cases) {
    Inputs in;
    in.a = {base};
    in.b = c.b;
    in.lay_out();
    const HeaderStore store = in.store();
    const EntryIndex a = in.index(0);
    const EntryIndex b = in.index(1);
    MatchIndex match;
    ASSERT_TRUE(build_match_index(&match, store, b));
    const MatchResult r = find_match(&match, store, a, 0, b);
    EXPECT_EQ(r.matched, c.matched) << c.label;
    EXPECT_EQ(r.b_better, c.b_better) << c.label;
    EXPECT_EQ(r.size, c.size) << c.label;
    if (c.matched) {
      EXPECT_EQ(r.smallest_b_size, c.smallest) << c.label;
    }
    if (c.b_better) {
      EXPECT_EQ(r.source, k_input_b) << c.label;
      EXPECT_EQ(r.record, in.records[1][static_cast<std::size_t>(c.b_entry)]) << c.label;
      EXPECT_EQ(r.data_offset, in.data[1][static_cast<std::size_t>(c.b_entry)]) << c.label;
    } else {
      EXPECT_EQ(r.source, k_input_a) << c.label;
      EXPECT_EQ(r.record, in.records[0][0]) << c.label;
      EXPECT_EQ(r.data_offset, in.data[0][0]) << c.label;
    }
    release_match_index(&match);
  }
}

// ---------------------------------------------------------------------------------------------
// The match rule itself

std::vector<unsigned char> record_of(const Fields& f) {
  std::vector<unsigned char> bytes;
  append_record(&bytes, f);
  return bytes;
}

TEST(MatchRule, NamesFoldOnlyAsciiLettersForEveryBytePair) {
  Fields x{"?"}, y{"?"};
  for (int c = 0; c < 256; ++c) {
    for (int d = 0; d < 256; ++d) {
      x.name = std::string(1, static_cast<char>(c)) + "-";
      y.name = std::string(1, static_cast<char>(d)) + "-";
      const bool want = fold(static_cast<unsigned char>(c)) == fold(static_cast<unsigned char>(d));
      ASSERT_EQ(names_equal_folded(record_of(x).data(), record_of(y).data()), want)
          << "bytes " << c << " and " << d;
    }
  }
}

TEST(MatchRule, NameComparisonTable) {
  struct Row {
    std::string x, y;
    bool equal;
  };
  const std::vector<Row> rows = {
      {"readme.txt", "README.TXT", true},
      {"ReadMe.Txt", "rEADmE.tXT", true},
      {"a", "ab", false},
      {"ab", "a", false},
      {std::string("a\0", 2), "a", false},  // the NUL is part of the stored length
      {std::string("a\0b", 3), std::string("A\0B", 3), true},
      {std::string("a\0b", 3), std::string("a\0c", 3), false},  // compared past the NUL
      {std::string("\0x", 2), std::string("\0X", 2), true},
      {"caf\xC3\xA9", "CAF\xC3\xA9", true},
      {"caf\xC3\xA9", "caf\xC3\x89", false},  // é against É
      {"\xE1", "\xC1", false},                // Latin-1 á against Á
      {"[", "{", false},
      {"@", "`", false},
      {"^", "~", false},
      {"_", "\x7f", false},
      {std::string(300, 'q'), std::string(300, 'Q'), true},
      {std::string(300, 'q'), std::string(299, 'Q') + "R", false},
  };
  for (const Row& row : rows) {
    const Fields x{row.x}, y{row.y};
    EXPECT_EQ(names_equal_folded(record_of(x).data(), record_of(y).data()), row.equal)
        << describe(x) << " against " << describe(y);
    EXPECT_EQ(names_equal_folded(record_of(y).data(), record_of(x).data()), row.equal)
        << describe(y) << " against " << describe(x);
  }
}

TEST(MatchRule, EachComparedFieldBreaksAMatchAndNoOtherDoes) {
  const Fields base{"Dir/File.bin", 0xA1B2C3D4, 0x5A216000, 1234, 5678, 20, 0, 8, 0};
  struct Row {
    const char* label;
    void (*change)(Fields*);
    bool match;
  };
  const std::vector<Row> rows = {
      {"identical", [](Fields*) {}, true},
      {"name case", [](Fields* f) { f->name = "DIR/file.BIN"; }, true},
      {"name byte", [](Fields* f) { f->name = "Dir/File.bim"; }, false},
      {"name length", [](Fields* f) { f->name = "Dir/File.bin "; }, false},
      {"crc", [](Fields* f) { f->crc ^= 1; }, false},
      {"crc top bit", [](Fields* f) { f->crc ^= 0x80000000; }, false},
      {"time", [](Fields* f) { f->time_date ^= 0x00000001; }, false},
      {"date", [](Fields* f) { f->time_date ^= 0x00010000; }, false},
      {"uncompressed size", [](Fields* f) { f->uncompressed += 1; }, false},
      {"uncompressed size high byte", [](Fields* f) { f->uncompressed ^= 0x01000000; }, false},
      {"uncompressed size above 32 bits",
       [](Fields* f) { f->uncompressed += std::uint64_t{1} << 32; }, false},
      {"compressed size", [](Fields* f) { f->compressed = 0xFFFFFFFF; }, true},
      {"method", [](Fields* f) { f->method = 0; }, true},
      {"flags other than encryption", [](Fields* f) { f->flags = 0x080E; }, true},
      {"encryption flag", [](Fields* f) { f->flags = 0x0001; }, false},
      {"version needed", [](Fields* f) { f->version = 45; }, true},
      {"extra field length", [](Fields* f) { f->extra_length = 36; }, true},
  };
  for (const Row& row : rows) {
    Fields other = base;
    row.change(&other);
    EXPECT_EQ(entries_match(record_of(base).data(), record_of(other).data()), row.match)
        << row.label;
    EXPECT_EQ(entries_match(record_of(other).data(), record_of(base).data()), row.match)
        << row.label;
    EXPECT_EQ(reference_match(base, other), row.match) << "reference, " << row.label;
  }
}

// Two times as moments under a window: date and time together, across each edge of the
// calendar, and a time or date that names no moment matching only its own 32 bits.
TEST(MatchRule, TimesCountAsEqualWithinTheWindowAsMoments) {
  const std::uint32_t noon = dos_time(2024, 3, 15, 12, 0, 0);
  struct Row {
    const char* label;
    std::uint32_t x, y;
    std::uint32_t window;
    bool within;
  };
  // clang-format off
  const std::vector<Row> rows = {
      {"equal",                  noon, noon, 0, true},
      {"equal, a window",        noon, noon, 2, true},
      {"2 s apart, no window",   noon, dos_time(2024, 3, 15, 12, 0, 2), 0, false},
      {"2 s apart, window 1",    noon, dos_time(2024, 3, 15, 12, 0, 2), 1, false},
      {"2 s apart",              noon, dos_time(2024, 3, 15, 12, 0, 2), 2, true},
      {"across a minute",        dos_time(2024, 3, 15, 12, 0, 58), dos_time(2024, 3, 15, 12, 1, 0), 2, true},
      {"across an hour",         dos_time(2024, 3, 15, 12, 59, 58), dos_time(2024, 3, 15, 13, 0, 0), 2, true},
      {"across a day",           dos_time(2024, 3, 15, 23, 59, 58), dos_time(2024, 3, 16, 0, 0, 0), 2, true},
      {"the time field alone is a day off", dos_time(2024, 3, 15, 23, 59, 58), dos_time(2024, 3, 15, 0, 0, 0), 2, false},
      {"across a month's end",   dos_time(2024, 4, 30, 23, 59, 58), dos_time(2024, 5, 1, 0, 0, 0), 2, true},
      {"across a year's end",    dos_time(2023, 12, 31, 23, 59, 58), dos_time(2024, 1, 1, 0, 0, 0), 2, true},
      {"onto a leap day",        dos_time(2024, 2, 28, 23, 59, 58), dos_time(2024, 2, 29, 0, 0, 0), 2, true},
      {"off a leap day",         dos_time(2024, 2, 29, 23, 59, 58), dos_time(2024, 3, 1, 0, 0, 0), 2, true},
      {"no leap day in 2023",    dos_time(2023, 2, 28, 23, 59, 58), dos_time(2023, 3, 1, 0, 0, 0), 2, true},
      {"no leap day in 2100",    dos_time(2100, 2, 28, 23, 59, 58), dos_time(2100, 3, 1, 0, 0, 0), 2, true},
      {"a leap day in 2000",     dos_time(2000, 2, 29, 23, 59, 58), dos_time(2000, 3, 1, 0, 0, 0), 2, true},
      {"4 s apart, window 2",    noon, dos_time(2024, 3, 15, 12, 0, 4), 2, false},
      {"4 s apart, window 3",    noon, dos_time(2024, 3, 15, 12, 0, 4), 3, false},
      {"4 s apart, window 4",    noon, dos_time(2024, 3, 15, 12, 0, 4), 4, true},
      {"a day apart, window 86400", noon, dos_time(2024, 3, 16, 12, 0, 0), 86400, true},
      {"a day and 2 s apart",    noon, dos_time(2024, 3, 16, 12, 0, 2), 86400, false},
      {"a year apart",           noon, dos_time(2025, 3, 15, 12, 0, 0), 86400, false},
      {"the first and last moments", dos_time(1980, 1, 1, 0, 0, 0), dos_time(2107, 12, 31, 23, 59, 58), 86400, false},
      {"month 0",                dos_time(2024, 0, 15, 12, 0, 0), noon, 86400, false},
      {"month 13",               dos_time(2024, 13, 1, 0, 0, 0), dos_time(2024, 12, 31, 23, 59, 58), 86400, false},
      {"month 15",               dos_time(2024, 15, 1, 0, 0, 0), noon, 86400, false},
      {"day 0",                  dos_time(2024, 3, 0, 0, 0, 0), dos_time(2024, 2, 29, 23, 59, 58), 86400, false},
      {"30 April",               dos_time(2024, 4, 30, 12, 0, 0), dos_time(2024, 4, 30, 12, 0, 2), 2, true},
      {"31 April",               dos_time(2024, 4, 31, 0, 0, 0), dos_time(2024, 5, 1, 0, 0, 0), 86400, false},
      {"29 February 2023",       dos_time(2023, 2, 29, 0, 0, 0), dos_time(2023, 3, 1, 0, 0, 0), 86400, false},
      {"29 February 2100",       dos_time(2100, 2, 29, 0, 0, 0), dos_time(2100, 3, 1, 0, 0, 0), 86400, false},
      {"30 February 2024",       dos_time(2024, 2, 30, 0, 0, 0), dos_time(2024, 3, 1, 0, 0, 0), 86400, false},
      {"hour 24",                dos_time(2024, 3, 15, 24, 0, 0), dos_time(2024, 3, 16, 0, 0, 0), 86400, false},
      {"hour 31",                dos_time(2024, 3, 15, 31, 0, 0), noon, 86400, false},
      {"minute 60",              dos_time(2024, 3, 15, 11, 60, 0), noon, 86400, false},
      {"minute 63",              dos_time(2024, 3, 15, 11, 63, 0), noon, 86400, false},
      {"seconds field 30",       dos_time(2024, 3, 15, 11, 59, 60), noon, 86400, false},
      {"seconds field 31",       dos_time(2024, 3, 15, 11, 59, 62), noon, 86400, false},
      {"invalid, equal bits",    dos_time(2024, 13, 31, 25, 61, 62), dos_time(2024, 13, 31, 25, 61, 62), 0, true},
      {"both invalid, close",    dos_time(2024, 3, 15, 24, 0, 0), dos_time(2024, 3, 15, 24, 0, 2), 86400, false},
      {"all bits clear",         0, dos_time(1980, 1, 1, 0, 0, 0), 86400, false},
  };
  // clang-format on
  for (const Row& row : rows) {
    EXPECT_EQ(times_within(row.x, row.y, row.window), row.within) << row.label;
    EXPECT_EQ(times_within(row.y, row.x, row.window), row.within) << row.label << ", reversed";
  }
}

// Every date field value with a valid time, and every time field value on a leap day and a
// month's last day, read as moments by kiv and by the C library's calendar: the same valid
// ones, the same seconds apart, and each valid one written back to its own bits.
TEST(MatchRule, EveryDateAndTimeReadsAsTheCalendarReadsIt) {
  std::int64_t epoch_1980 = 0;
  ASSERT_TRUE(kiv_test::reference_seconds(dos_time(1980, 1, 1, 0, 0, 0), &epoch_1980));
  const auto check = [&](std::uint32_t time_date) -> ::testing::AssertionResult {
    std::uint32_t seconds = 0;
    std::int64_t want = 0;
    const bool valid = dos_time_seconds(time_date, &seconds);
    if (valid != kiv_test::reference_seconds(time_date, &want)) {
      return ::testing::AssertionFailure() << std::hex << time_date << " valid " << valid;
    }
    if (!valid) return ::testing::AssertionSuccess();
    std::uint32_t back = 0;
    if (seconds != want - epoch_1980 || !dos_time_at(seconds, &back) || back != time_date) {
      return ::testing::AssertionFailure()
             << std::hex << time_date << ": " << std::dec << seconds << " s, wanted "
             << want - epoch_1980 << ", written back as " << std::hex << back;
    }
    return ::testing::AssertionSuccess();
  };
  for (std::uint32_t date = 0; date <= 0xFFFF; ++date) {
    for (const std::uint32_t time : {0x0000u, 0xBF7Du}) {  // 00:00:00 and 23:59:58
      ASSERT_TRUE(check(date << 16 | time));
    }
  }
  for (std::uint32_t time = 0; time <= 0xFFFF; ++time) {
    for (const std::uint32_t date :
         {dos_time(2024, 2, 29, 0, 0, 0) >> 16, dos_time(2107, 12, 31, 0, 0, 0) >> 16}) {
      ASSERT_TRUE(check(date << 16 | time));
    }
  }
  std::uint32_t none = 0;
  EXPECT_FALSE(dos_time_at(-2, &none));
  EXPECT_FALSE(dos_time_at(std::int64_t{128} * 366 * 86400, &none));
  std::uint32_t last = 0;
  ASSERT_TRUE(dos_time_seconds(dos_time(2107, 12, 31, 23, 59, 58), &last));
  EXPECT_FALSE(dos_time_at(std::int64_t{last} + 2, &none));
  EXPECT_TRUE(dos_time_at(0, &none));
  EXPECT_EQ(none, dos_time(1980, 1, 1, 0, 0, 0));
}

// ---------------------------------------------------------------------------------------------
// The match index's hash

// The hash must fold exactly what the rule folds. For every byte value at every place of names
// of lengths that reach each way the hash reads them (whole 16-byte blocks, an overlapping last
// word, a short tail), names whose bytes match hash alike, and the 230 classes of bytes the rule
// tells apart give 230 different hashes: '@' and '`', '[' and '{' among them.
TEST(MatchHash, NamesHashAlikeExactlyWhenTheRuleFoldsThemTogether) {
  MatchIndex match;
  seed_match_hash(&match);
  Fields f{"", 0x1234, 0x5A216000, 10, 20};
  for (const std::size_t length : {1, 7, 8, 9, 15, 16, 17, 20, 24, 31, 32, 40}) {
    for (std::size_t at = 0; at < length; ++at) {
      std::map<unsigned char, std::uint64_t> class_hash;  // by folded byte
      std::set<std::uint64_t> distinct;
      for (int c = 0; c < 256; ++c) {
        f.name = std::string(length, 'k');
        f.name[at] = static_cast<char>(c);
        const std::uint64_t hash = match_hash(match, record_of(f).data());
        const unsigned char folded = fold(static_cast<unsigned char>(c));
        const auto [it, fresh] = class_hash.emplace(folded, hash);
        ASSERT_EQ(it->second, hash) << "byte " << c << " hashes unlike byte " << int{folded}
                                    << ", at " << at << " of " << length;
        if (fresh) distinct.insert(hash);
      }
      ASSERT_EQ(class_hash.size(), 230u);
      ASSERT_EQ(distinct.size(), 230u)
          << "bytes the rule tells apart were folded together, at " << at << " of " << length;
    }
  }
  const Fields upper{"Dir/ReadMe.TXT@[x]", 1, 2, 3, 4};
  const Fields lower{"dir/readme.txt@[X]", 1, 2, 3, 4};
  const Fields other{"dir/readme.txt`{x}", 1, 2, 3, 4};
  EXPECT_EQ(match_hash(match, record_of(upper).data()), match_hash(match, record_of(lower).data()));
  EXPECT_NE(match_hash(match, record_of(upper).data()), match_hash(match, record_of(other).data()));
}

// The eight-byte fold behind the hash where sixteen bytes are not folded at once: each byte
// value in each lane, beside neighbours at the edges of the letters.
TEST(MatchHash, TheWordFoldUpperCasesLettersOnlyInEveryLane) {
  for (int lane = 0; lane < 8; ++lane) {
    for (int c = 0; c < 256; ++c) {
      for (const int neighbour : {0x00, 0x40, 0x60, 0x61, 0x7A, 0x7B, 0x80, 0xE1, 0xFF}) {
        std::uint64_t word = 0;
        std::uint64_t want = 0;
        for (int at = 0; at < 8; ++at) {
          const int byte = at == lane ? c : neighbour;
          word |= static_cast<std::uint64_t>(byte) << (8 * at);
          want |= static_cast<std::uint64_t>(fold(static_cast<unsigned char>(byte))) << (8 * at);
        }
        ASSERT_EQ(fold_name_word(word), want) << "byte " << c << " in lane " << lane;
      }
    }
  }
}

// The two folds of sixteen name bytes the hash reads with, SSE2's where the build has it and
// the word fold elsewhere, agree byte for byte with the rule's fold and so with each other:
// every byte value at every place of a block, beside neighbours at the edges of the letters,
// and a million random blocks, half of them of bytes near the letters.
TEST(MatchHash, TheSse2FoldAndTheWordFoldAgreeOnEveryBlock) {
#if !defined(KIV_HAVE_SSE2)
  GTEST_SKIP() << "this build has the word fold alone";
#else
  unsigned char block[16];
  const auto check = [&block]() -> ::testing::AssertionResult {
    std::uint64_t want[2] = {0, 0};
    for (int at = 0; at < 16; ++at) {
      want[at / 8] |= static_cast<std::uint64_t>(fold(block[at])) << (8 * (at % 8));
    }
    const FoldedBlock words = fold_name_block(block);
    const FoldedBlock sse2 = fold_name_block_sse2(block);
    if (words.low == want[0] && words.high == want[1] && sse2.low == want[0] &&
        sse2.high == want[1]) {
      return ::testing::AssertionSuccess();
    }
    std::ostringstream message;
    message << "block" << std::hex;
    for (const unsigned char b : block) message << " " << int{b};
    message << ": words " << words.low << " " << words.high << ", SSE2 " << sse2.low << " "
            << sse2.high << ", wanted " << want[0] << " " << want[1];
    return ::testing::AssertionFailure() << message.str();
  };
  for (int at = 0; at < 16; ++at) {
    for (int c = 0; c < 256; ++c) {
      for (const int neighbour :
           {0x00, 0x40, 0x41, 0x5A, 0x5B, 0x60, 0x61, 0x7A, 0x7B, 0x80, 0xC1, 0xE1, 0xFA, 0xFF}) {
        std::memset(block, neighbour, sizeof block);
        block[at] = static_cast<unsigned char>(c);
        ASSERT_TRUE(check());
      }
    }
  }
  std::mt19937_64 rng(16);
  for (int i = 0; i < 1000000; ++i) {
    for (unsigned char& b : block) {
      const std::uint64_t r = rng();
      b = static_cast<unsigned char>(i % 2 == 0 ? r : 0x3C + r % 0x48);  // 0x3C..0x83
    }
    ASSERT_TRUE(check());
  }
#endif
}

// Each index gets a key of its own, so that which names share a hash differs from run to run.
TEST(MatchHash, EachIndexIsSeededAfresh) {
  MatchIndex first, second;
  seed_match_hash(&first);
  seed_match_hash(&second);
  EXPECT_FALSE(std::equal(std::begin(first.hash_key), std::end(first.hash_key),
                          std::begin(second.hash_key)));
  const Fields f{"same.txt", 1, 2, 3, 4};
  EXPECT_NE(match_hash(first, record_of(f).data()), match_hash(second, record_of(f).data()));
}

}  // namespace
