// The planning stage: every row of the output decided before any of it is written. B's entries
// are grouped once into the match index, each entry of A is looked up there once, and the
// entries of B that no entry of A took are the /or rows; the index goes again once the rows
// stand. A row keeps the entries that take part and the bits of what the match found, from
// which decide_entry gives its copy, its line and its counter whenever they are wanted.

#include "plan.h"

#include <cstdlib>
#include <cstring>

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

template <typename T>
T* allocate_array(std::int64_t count) {
  // Never none, which malloc may refuse.
  return static_cast<T*>(std::malloc(static_cast<std::size_t>(count + 1) * sizeof(T)));
}

}  // namespace

void mark_damaged(OutputPlan* plan, std::int64_t row, bool stand_in_damaged) {
  plan->outcomes[row] = static_cast<std::uint8_t>(plan->outcomes[row] | k_first_damaged |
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
  EntryOutcome outcome = row_outcome(plan, row);
  outcome.first_damaged = outcome.stand_in_damaged = false;
  const EntryDecision first = decide_entry(plan.mode, outcome);
  if (first.copy == EntryDecision::Copy::None) return {};
  outcome.first_damaged = true;
  return {row_copy(plan, row, first.copy),
          row_copy(plan, row, decide_entry(plan.mode, outcome).copy)};
}

bool is_first_stored_mimetype(const HeaderStore& store, const EntryIndex& a, std::int64_t entry) {
  return entry == 0 && is_stored_mimetype(entry_record(store, a, 0));
}

OutputPlan* plan_output(const RunOptions& options, const ScannedInputs& inputs,
                        const HeaderStore& store, MatchIndex* match, OutputPlan* plan) {
  const EntryIndex& a = *inputs.a.entries;
  const EntryIndex& b = *inputs.b.entries;
  MatchTimes times;
  times.window = options.modify_window;
  // The hint after the summary tells of copies that a window of 2 seconds would match, in a
  // run that has no such window and prints a summary.
  times.count_near_misses = !options.quiet && options.modify_window < 2;
  if (!build_match_index(match, store, b, times)) fail_run("Out of memory (match index)\n");
  const bool or_mode = options.mode == MergeMode::Or;
  const std::int64_t room = a.entry_count + (or_mode ? b.entry_count : 0);
  plan->mode = options.mode;
  plan->a_entries = allocate_array<std::uint32_t>(room);
  plan->b_entries = allocate_array<std::uint32_t>(room);
  plan->outcomes = allocate_array<std::uint8_t>(room);
  if (plan->a_entries == nullptr || plan->b_entries == nullptr || plan->outcomes == nullptr) {
    fail_run("Out of memory (output arrays)\n");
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
        bit_if(is_first_stored_mimetype(store, a, entry), k_stored_mimetype_first));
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
  // The index has done its work; the offsets take less room than it.
  release_match_index(match);
  plan->local_offsets = allocate_array<std::int64_t>(row);
  if (plan->local_offsets == nullptr) fail_run("Out of memory (output arrays)\n");
  return plan;
}
