// Decides for each entry of A which stored copy goes out: A's own, a smaller identical copy
// from B, or none; prints the entry's line of the table and counts it. Under /or it then adds
// B's entries that match nothing in A. Sameness is decided from stored header fields alone,
// through the match index (match_index.h).

#include "merge.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "copy_verifier.h"
#include "kiv.h"
#include "writer.h"

namespace {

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

// Whether `record` is a stored entry named exactly "mimetype", as EPUB and OpenDocument files
// begin.
bool is_stored_mimetype(const unsigned char* record) {
  constexpr char k_name[] = "mimetype";
  return record_name_length(record) == sizeof k_name - 1 &&
         std::memcmp(record + record_field::name, k_name, sizeof k_name - 1) == 0 &&
         zip::get_u16(record + record_field::method) == zip::k_method_stored;
}

const unsigned char* entry_record(const HeaderStore& store, const EntryIndex& index,
                                  std::int64_t entry) {
  return record_at(store, index.record_offsets[entry]);
}

}  // namespace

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
