// The entry pass: a loop of wait, lay out and print over the rows of the plan, which says for
// each what goes out (plan.h). Under /t the tests of the copies run ahead in threads of their
// own, and each row waits for its verdicts before it is laid out. The entries are assembled
// and written behind (assembly.h), and a row's line of the table is printed once its entry is
// written whole, so that a run that fails ends its table with the row before the failing one.

#include "merge.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "assembly.h"
#include "copy_verifier.h"
#include "kiv.h"
#include "plan.h"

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

const unsigned char* entry_record(const ScannedInput& input, const HeaderStore& store,
                                  std::uint32_t entry) {
  return entry == k_no_entry ? nullptr : record_at(store, input.entries->record_offsets[entry]);
}

// What the verdicts of row `row`'s copies leave: they are marked in the plan, a damaged copy
// and an untested one written are counted, and the row's decision is returned. A row without
// a sound copy, or whose test could not read its copy, gets the decision NoSoundCopy and
// `*failed` set; the caller writes and prints what comes before it, then fail_on_verdicts
// ends the run.
EntryDecision take_verdicts(const RowVerdicts& verdicts, OutputPlan* plan, std::int64_t row,
                            MergeCounters* counters, bool* failed) {
  *failed =
      verdicts.first == CopyVerdict::Unreadable || verdicts.stand_in == CopyVerdict::Unreadable;
  if (*failed) return {};
  CopyVerdict written = verdicts.first;
  if (verdicts.first == CopyVerdict::Damaged) {
    mark_damaged(plan, row, verdicts.stand_in == CopyVerdict::Damaged);
    if (row_decision(*plan, row).line == EntryDecision::Line::NoSoundCopy) {
      *failed = true;
      return {};
    }
    ++counters->damaged;
    written = verdicts.stand_in;
  }
  if (written == CopyVerdict::Untested) ++counters->untested;
  return row_decision(*plan, row);
}

// Ends the run for row `row`, whose verdicts left it without a copy to write: the copy tested
// first is damaged and nothing stands in for it, or a test could not read its copy.
[[noreturn]] void fail_on_verdicts(CopyTests* tests, const ScannedInputs& inputs,
                                   const HeaderStore& store, const OutputPlan& plan,
                                   std::int64_t row, const RowVerdicts& verdicts) {
  if (verdicts.first == CopyVerdict::Unreadable || verdicts.stand_in == CopyVerdict::Unreadable) {
    fail_unreadable_copy(tests, row, verdicts);
  }
  const CopyRef first = row_copies(plan, row).first;
  const ScannedInput& input = first.input == k_input_b ? inputs.b : inputs.a;
  const std::int64_t offset =
      local_header_offset(record_at(store, input.entries->record_offsets[first.entry]),
                          input.entries->data_offsets[first.entry]);
  fail_run("Corrupt entry in %s at offset %ld: its data does not match its CRC-32 and size\n",
           input.input.path, static_cast<long>(offset));
}

// Prints the rest of a row's line, after its name: `a` and `b` are the records of A's and B's
// copies that take part (nullptr for none).
void print_line_end(EntryDecision::Line line, const unsigned char* a, const unsigned char* b) {
  using Line = EntryDecision::Line;
  const std::uint64_t a_size = a != nullptr ? record_compressed_size(a) : 0;
  const std::uint64_t b_size = b != nullptr ? record_compressed_size(b) : 0;
  switch (line) {
    case Line::EliminatedSub:
      std::fputs("  eliminated (/sub)\n", stdout);
      break;
    case Line::EliminatedAnd:
      std::fputs("  eliminated (/and)\n", stdout);
      break;
    case Line::KeptStored:
      std::printf("  %10" PRIu64 "  %s  (kept stored)\n", a_size, k_left_arrow);
      break;
    case Line::BBetter:
      std::printf("           %10" PRIu64 "  %s better by %" PRIu64 "\n", b_size, k_left_arrow,
                  a_size - b_size);
      break;
    case Line::Matched:
      std::printf("  %10" PRIu64 "  %s\n", a_size, k_left_arrow);
      break;
    case Line::OnlyA:
      std::printf("  %10" PRIu64 "  (only A)\n", a_size);
      break;
    case Line::OnlyB:
      std::printf("           %10" PRIu64 "  (only B)\n", b_size);
      break;
    case Line::BDamaged:
      std::printf("  %10" PRIu64 "  %s  (B's copy damaged)\n", a_size, k_left_arrow);
      break;
    case Line::ADamaged:
      std::printf("           %10" PRIu64 "  %s  (A's copy damaged)\n", b_size, k_left_arrow);
      break;
    case Line::NoSoundCopy:  // the run ended before
      break;
  }
}

// The table's lines, printed as the rows' entries are written.
struct LinePrinter {
  const ScannedInputs* inputs;
  const HeaderStore* store;
  const OutputPlan* plan;
  bool quiet;
  std::int64_t printed = 0;  // rows whose lines are out

  // Prints the lines of the rows from the first not printed up to `end`.
  void print_until(std::int64_t end) {
    if (quiet) return;
    for (; printed < end; ++printed) {
      const unsigned char* a = entry_record(inputs->a, *store, plan->a_entries[printed]);
      const unsigned char* b = entry_record(inputs->b, *store, plan->b_entries[printed]);
      // A row of A's names A's entry, even when B's copy goes out.
      print_name_column((a != nullptr ? a : b) + record_field::name);
      print_line_end(row_decision(*plan, printed).line, a, b);
    }
  }
  static void rows_written(void* printer, std::int64_t rows) {
    static_cast<LinePrinter*>(printer)->print_until(rows);
  }
};

}  // namespace

MergeCounters run_entry_pass(const RunOptions& options, const ScannedInputs& inputs,
                             const HeaderStore& store, OutputPlan* plan, const RunOutput& output) {
  // /t: the copies are tested from the plan ahead of this pass, until it is over.
  CopyTests* tests = options.test ? start_copy_tests(*plan, inputs, store) : nullptr;
  LinePrinter printer = {&inputs, &store, plan, options.quiet};
  Assembly* assembly =
      start_assembly(inputs, store, plan, output, {LinePrinter::rows_written, &printer});
  MergeCounters counters;
  counters.near_misses = plan->near_misses;
  if (!options.quiet) std::printf("%-40s  %s\n", inputs.a.input.path, inputs.b.input.path);
  // Whatever fails, the rows before the failing one are written and their lines printed first.
  const auto fail_after_written = [&] {
    printer.print_until(rows_written(assembly));
    fail_assembly(assembly);
  };

  for (std::int64_t row = 0; row < plan->row_count; ++row) {
    EntryDecision decision = row_decision(*plan, row);
    bool added = false;
    if (tests != nullptr && decision.copy != EntryDecision::Copy::None) {
      // A large copy is written while it is tested, and taken back out if it is damaged.
      const bool ahead = can_write_ahead_of_test(assembly, row);
      if (ahead && !add_row_ahead_of_test(assembly, row)) fail_after_written();
      const RowVerdicts verdicts = await_row_test(tests, row);
      bool failed = false;
      decision = take_verdicts(verdicts, plan, row, &counters, &failed);
      added = ahead && !failed && verdicts.first != CopyVerdict::Damaged;
      if (ahead && !added && !take_back_row(assembly, row)) fail_after_written();
      if (added) confirm_row(assembly, row);
      if (failed) {
        if (!finish_assembly(assembly)) fail_after_written();
        printer.print_until(row);
        fail_on_verdicts(tests, inputs, store, *plan, row, verdicts);
      }
    }
    if (decision.counter != nullptr) ++(counters.*decision.counter);
    if (!added && !add_row(assembly, row)) fail_after_written();
  }
  if (!finish_assembly(assembly)) fail_after_written();
  printer.print_until(plan->row_count);
  end_assembly(assembly);
  end_copy_tests(tests);
  return counters;
}
