// The planning stage: every row of the output decided before any of it is written. B's entries
// are grouped once into the match index, each entry of A is looked up there once, and the
// entries of B that no entry of A took are the /or rows; the index goes again once the rows
// stand. A row keeps the entries that take part and the bits of what the match found, from
// which decide_entry gives its copy, its line and its counter whenever they are wanted.

#include "plan.h"

#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

using namespace outcome_bit;

std::uint8_t bit_if(bool set, std::uint8_t bit) { return set ? bit : 0; }

const unsigned char* entry_record(const HeaderStore& store, const EntryIndex& index,
                                  std::int64_t entry) {
  return record_at(store, index.record_offsets[entry]);
}

// Whether `record` is a stored entry named exactly "mimetype", as EPUB and OpenDocument files
// begin.
bool is_stored_mimetype(const unsigned char* record) {
  constexpr char k_name[] = "mimetype";
  return record_name_length(record) == sizeof k_name - 1 &&
         std::memcmp(record + record_field::name, k_name, sizeof k_name - 1) == 0 &&
         zip::get_u16(record + record_field::method) == zip::k_method_stored;
}

// Whether `record` is stored and names an entry of an Android package that Android reads in
// place: its resource table "resources.arsc" at the root, or a native library
// "lib/<abi>/<name>.so", which a package may have loaded straight from the archive.
bool is_stored_in_place(const unsigned char* record) {
  if (zip::get_u16(record + record_field::method) != zip::k_method_stored) return false;
  const std::string_view name(reinterpret_cast<const char*>(record + record_field::name),
                              record_name_length(record));
  if (name == "resources.arsc") return true;
  constexpr std::string_view k_lib = "lib/";
  constexpr std::string_view k_so = ".so";
  if (name.size() <= k_lib.size() + k_so.size() || !name.starts_with(k_lib) ||
      !name.ends_with(k_so)) {
    return false;
  }
  const std::string_view rest = name.substr(k_lib.size());  // "<abi>/<name>.so"
  const std::size_t slash = rest.find('/');
  return slash != 0 && slash != std::string_view::npos &&
         rest.find('/', slash + 1) == std::string_view::npos &&
         rest.size() - slash - 1 > k_so.size();
}

template <typename T>
T* allocate_array(std::int64_t count) {
  // Never none, which malloc may refuse.
  return static_cast<T*>(std::malloc(static_cast<std::size_t>(count + 1) * sizeof(T)));
}

}  // namespace

void release_output_plan(OutputPlan* plan) {
  std::free(plan->a_entries);
  std::free(plan->b_entries);
  std::free(plan->outcomes);
  *plan = OutputPlan{};
}

WrittenRows::~WrittenRows() {
  std::free(marks);
  std::free(local_offsets);
}

Result<WrittenRows> make_written_rows(const OutputPlan& plan, bool tested) {
  WrittenRows rows;
  rows.local_offsets = allocate_array<std::int64_t>(plan.row_count);
  if (tested) {
    rows.marks = static_cast<std::uint8_t*>(
        std::calloc(static_cast<std::size_t>(plan.row_count) + 1, sizeof(std::uint8_t)));
  }
  if (rows.local_offsets == nullptr || (tested && rows.marks == nullptr)) {
    return Failure::fixed(FailureKind::OutOfMemory, "Out of memory (output arrays)\n");
  }
  return rows;
}

void mark_untested(WrittenRows* rows, std::int64_t row) {
  rows->marks[row] = static_cast<std::uint8_t>(rows->marks[row] | k_untested);
}

void mark_damaged(WrittenRows* rows, std::int64_t row, bool stand_in_damaged) {
  rows->marks[row] = static_cast<std::uint8_t>(rows->marks[row] | k_first_damaged |
                                               bit_if(stand_in_damaged, k_stand_in_damaged));
}

CopyRef row_copy(const OutputPlan& plan, std::int64_t row, EntryDecision::Copy copy) {
  switch (copy) {
    case EntryDecision::Copy::A:
      return {k_input_a, plan.a_entries[row]};
    case EntryDecision::Copy::B:
      return {k_input_b, plan.b_entries[row]};
    case EntryDecision::Copy::None:
      break;
  }
  return {};
}

RowCopies row_copies(const OutputPlan& plan, std::int64_t row) {
  // As planned: the marks of /t are not the plan's, and the copies tested are the same
  // whatever the tests find.
  EntryOutcome outcome = outcome_of_bits(plan.outcomes[row]);
  const EntryDecision first = decide_entry(plan.mode, outcome);
  if (first.copy == EntryDecision::Copy::None) return {};
  outcome.first_damaged = true;
  return {row_copy(plan, row, first.copy),
          row_copy(plan, row, decide_entry(plan.mode, outcome).copy)};
}

bool is_first_stored_mimetype(const HeaderStore& store, const EntryIndex& a, std::int64_t entry) {
  return entry == 0 && is_stored_mimetype(entry_record(store, a, 0));
}

bool is_kept_stored(const HeaderStore& store, const EntryIndex& a, std::int64_t entry,
                    bool package) {
  return is_first_stored_mimetype(store, a, entry) ||
         (package && is_stored_in_place(entry_record(store, a, entry)));
}

namespace {

// The match index of one planning, released whichever way the planning ends.
struct HeldMatchIndex {
  MatchIndex index;
  HeldMatchIndex() = default;
  HeldMatchIndex(const HeldMatchIndex&) = delete;
  HeldMatchIndex& operator=(const HeldMatchIndex&) = delete;
  ~HeldMatchIndex() { release_match_index(&index); }
};

}  // namespace

Failure plan_output(const RunOptions& options, const ScannedInputs& inputs,
                    const HeaderStore& store, OutputPlan* plan) {
  const EntryIndex& a = *inputs.a.entries;
  const EntryIndex& b = *inputs.b.entries;
  HeldMatchIndex held;
  MatchIndex* match = &held.index;
  MatchTimes times;
  times.window = options.modify_window;
  // The hint after the summary tells of copies that a window of 2 seconds would match, in a
  // run that has no such window and prints a summary.
  times.count_near_misses = !options.quiet && options.modify_window < 2;
  if (!build_match_index(match, store, b, times)) {
    return Failure::fixed(FailureKind::OutOfMemory, "Out of memory (match index)\n");
  }
  const bool or_mode = options.mode == MergeMode::Or;
  const std::int64_t room = a.entry_count + (or_mode ? b.entry_count : 0);
  plan->mode = options.mode;
  plan->a_entries = allocate_array<std::uint32_t>(room);
  plan->b_entries = allocate_array<std::uint32_t>(room);
  plan->outcomes = allocate_array<std::uint8_t>(room);
  if (plan->a_entries == nullptr || plan->b_entries == nullptr || plan->outcomes == nullptr) {
    return Failure::fixed(FailureKind::OutOfMemory, "Out of memory (output arrays)\n");
  }

  std::int64_t row = 0;
  for (std::int64_t entry = 0; entry < a.entry_count; ++entry, ++row) {
    // Marks in the index the group of B it takes, which the /or selection reads.
    const MatchResult result = find_match(match, store, a, entry, b);
    const std::uint64_t a_size = record_compressed_size(entry_record(store, a, entry));
    plan->a_entries[row] = static_cast<std::uint32_t>(entry);
    plan->b_entries[row] =
        result.b_entry >= 0 ? static_cast<std::uint32_t>(result.b_entry) : k_no_entry;
    plan->outcomes[row] = static_cast<std::uint8_t>(
        bit_if(result.matched, k_matched) | bit_if(result.b_better, k_b_smaller) |
        bit_if(result.matched && result.smallest_b_size == a_size, k_tied) |
        bit_if((entry == 0 || inputs.a.android_package) &&
                   is_kept_stored(store, a, entry, inputs.a.android_package),
               k_kept_stored));
    if (result.near_miss) ++plan->near_misses;
  }
  if (or_mode) {
    // Every entry of A has been looked up, so an entry of B that no entry of A took matches
    // nothing in A.
    for (std::int64_t entry = 0; entry < b.entry_count; ++entry) {
      if (taken_by_other(*match, entry)) continue;
      plan->a_entries[row] = k_no_entry;
      plan->b_entries[row] = static_cast<std::uint32_t>(entry);
      plan->outcomes[row] = k_only_b;
      ++row;
    }
  }
  plan->row_count = row;
  return {};
}
