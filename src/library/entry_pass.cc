// The entry pass: a loop of wait, lay out and print over the rows of the plan, which says for
// each what goes out (plan.h). Under /t the tests of the copies run ahead in threads of their
// own, and each row waits for its verdicts before it is laid out. The entries are assembled
// and written behind (assembly.h), and a row's line of the table is printed once its entry is
// written whole, so that a run that fails ends its table with the row before the failing one.

#include "entry_pass.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "assembly.h"
#include "copy_verifier.h"
#include "plan.h"
#include "stage_values.h"

namespace {

constexpr char k_left_arrow[] = "\xE2\x86\x90";

// One line of the table, gathered and handed to the report in one piece (a line with a long
// name in several).
class TableLine {
 public:
  explicit TableLine(const RunReport& report) : report_(report) {}
  TableLine(const TableLine&) = delete;
  TableLine& operator=(const TableLine&) = delete;
  ~TableLine() { flush(); }

  void add(const char* text, std::size_t length) {
    if (length > sizeof buffer_ - used_) {
      flush();
      if (length > sizeof buffer_) {
        report_text(report_, text, length);
        return;
      }
    }
    std::memcpy(buffer_ + used_, text, length);
    used_ += length;
  }
  // The text of `format` filled in as printf fills it in; every format here fits the buffer.
  void add_format(const char* format, ...) __attribute__((format(printf, 2, 3))) {
    for (int attempt = 0; attempt < 2; ++attempt) {
      std::va_list arguments;
      va_start(arguments, format);
      const int length = std::vsnprintf(buffer_ + used_, sizeof buffer_ - used_, format, arguments);
      va_end(arguments);
      if (length < 0) return;
      if (static_cast<std::size_t>(length) < sizeof buffer_ - used_) {
        used_ += static_cast<std::size_t>(length);
        return;
      }
      flush();
    }
  }
  void flush() {
    report_text(report_, buffer_, used_);
    used_ = 0;
  }

 private:
  const RunReport& report_;
  char buffer_[512];
  std::size_t used_ = 0;
};

// Adds an entry's name, up to its first NUL, as the table's first column of 40 bytes (a
// longer name is printed whole). Control bytes would let an archive move the cursor, clear
// the screen or forge table lines, so each byte below 0x20 and 0x7F is printed as "^" and the
// byte XOR 0x40 ("^[" for ESC, "^?" for DEL); the padding counts what is printed.
void add_name_column(TableLine* line, const unsigned char* name) {
  int printed = 0;
  const unsigned char* plain = name;  // start of the bytes not yet printed that need no escape
  for (const unsigned char* at = name;; ++at) {
    const unsigned char c = *at;
    if (c != 0 && c >= 0x20 && c != 0x7F) continue;
    line->add(reinterpret_cast<const char*>(plain), static_cast<std::size_t>(at - plain));
    printed += static_cast<int>(at - plain);
    if (c == 0) break;
    const char escaped[2] = {'^', static_cast<char>(c ^ 0x40)};
    line->add(escaped, sizeof escaped);
    printed += 2;
    plain = at + 1;
  }
  constexpr char k_blanks[] = "                                        ";
  static_assert(sizeof k_blanks - 1 == 40);
  if (printed < 40) line->add(k_blanks, static_cast<std::size_t>(40 - printed));
}

const unsigned char* entry_record(const ScannedInput& input, const HeaderStore& store,
                                  std::uint32_t entry) {
  return entry == k_no_entry ? nullptr : record_at(store, input.entries->record_offsets[entry]);
}

// What the verdicts of row `row`'s copies leave: they are marked in `rows`, a damaged copy and
// an untested one written are counted, and the row's decision is returned. A row without a
// sound copy, or whose test could not read its copy, gets the decision NoSoundCopy and
// `*failed` set; the caller writes and prints what comes before it, then fails with
// verdict_failure.
EntryDecision take_verdicts(const RowVerdicts& verdicts, const OutputPlan& plan, WrittenRows* rows,
                            std::int64_t row, MergeCounters* counters, bool* failed) {
  *failed =
      verdicts.first == CopyVerdict::Unreadable || verdicts.stand_in == CopyVerdict::Unreadable;
  if (*failed) return {};
  CopyVerdict written = verdicts.first;
  if (verdicts.first == CopyVerdict::Damaged) {
    mark_damaged(rows, row, verdicts.stand_in == CopyVerdict::Damaged);
    if (row_decision(plan, *rows, row).line == EntryDecision::Line::NoSoundCopy) {
      *failed = true;
      return {};
    }
    ++counters->damaged;
    written = verdicts.stand_in;
  }
  if (written == CopyVerdict::Untested) {
    ++counters->untested;
    mark_untested(rows, row);
  }
  return row_decision(plan, *rows, row);
}

// The failure of row `row`, whose verdicts left it without a copy to write: the copy tested
// first is damaged and nothing stands in for it, or a test could not read its copy.
Failure verdict_failure(const CopyTests* tests, const ScannedInputs& inputs,
                        const HeaderStore& store, const OutputPlan& plan, std::int64_t row,
                        const RowVerdicts& verdicts) {
  if (verdicts.first == CopyVerdict::Unreadable || verdicts.stand_in == CopyVerdict::Unreadable) {
    return unreadable_copy_failure(tests, row, verdicts);
  }
  const CopyRef first = row_copies(plan, row).first;
  const ScannedInput& input = first.input == k_input_b ? inputs.b : inputs.a;
  const std::int64_t offset =
      local_header_offset(record_at(store, input.entries->record_offsets[first.entry]),
                          input.entries->data_offsets[first.entry]);
  return Failure::at(FailureKind::DamagedCopy, offset,
                     "Corrupt entry in %s at offset %ld: its data does not match its CRC-32 and "
                     "size\n",
                     input.input.path, static_cast<long>(offset));
}

// Adds the rest of a row's line, after its name: `a` and `b` are the records of A's and B's
// copies that take part (nullptr for none).
void add_line_end(TableLine* line, EntryDecision::Line kind, const unsigned char* a,
                  const unsigned char* b) {
  using Line = EntryDecision::Line;
  const std::uint64_t a_size = a != nullptr ? record_compressed_size(a) : 0;
  const std::uint64_t b_size = b != nullptr ? record_compressed_size(b) : 0;
  switch (kind) {
    case Line::EliminatedSub:
      line->add_format("  eliminated (/sub)\n");
      break;
    case Line::EliminatedAnd:
      line->add_format("  eliminated (/and)\n");
      break;
    case Line::KeptStored:
      line->add_format("  %10" PRIu64 "  %s  (kept stored)\n", a_size, k_left_arrow);
      break;
    case Line::BBetter:
      line->add_format("           %10" PRIu64 "  %s better by %" PRIu64 "\n", b_size, k_left_arrow,
                       a_size - b_size);
      break;
    case Line::Matched:
      line->add_format("  %10" PRIu64 "  %s\n", a_size, k_left_arrow);
      break;
    case Line::OnlyA:
      line->add_format("  %10" PRIu64 "  (only A)\n", a_size);
      break;
    case Line::OnlyB:
      line->add_format("           %10" PRIu64 "  (only B)\n", b_size);
      break;
    case Line::BDamaged:
      line->add_format("  %10" PRIu64 "  %s  (B's copy damaged)\n", a_size, k_left_arrow);
      break;
    case Line::ADamaged:
      line->add_format("           %10" PRIu64 "  %s  (A's copy damaged)\n", b_size, k_left_arrow);
      break;
    case Line::NoSoundCopy:  // the run ended before
      break;
  }
}

// The table's lines, printed as the rows' entries reach the file.
struct LinePrinter {
  const ScannedInputs* inputs;
  const HeaderStore* store;
  const OutputPlan* plan;
  const WrittenRows* rows;
  const RunReport* report;
  bool quiet;
  std::int64_t printed = 0;  // rows whose lines are out

  // Prints the lines of the rows from the first not printed up to `end`.
  void print_until(std::int64_t end) {
    if (quiet) return;
    for (; printed < end; ++printed) {
      const unsigned char* a = entry_record(inputs->a, *store, plan->a_entries[printed]);
      const unsigned char* b = entry_record(inputs->b, *store, plan->b_entries[printed]);
      // A row of A's names A's entry, even when B's copy goes out.
      TableLine line(*report);
      add_name_column(&line, (a != nullptr ? a : b) + record_field::name);
      add_line_end(&line, row_decision(*plan, *rows, printed).line, a, b);
    }
  }
  static void rows_written(void* printer, std::int64_t rows) {
    static_cast<LinePrinter*>(printer)->print_until(rows);
  }
};

// The pass itself, over a started assembly and, under /t, the tests.
Failure write_rows(const OutputPlan& plan, WrittenRows* rows, Assembly* assembly, CopyTests* tests,
                   const ScannedInputs& inputs, const HeaderStore& store,
                   const std::atomic<bool>& cancel, MergeCounters* counters) {
  for (std::int64_t row = 0; row < plan.row_count; ++row) {
    if (cancel_requested(cancel)) return cancelled_failure();
    EntryDecision decision = row_decision(plan, *rows, row);
    bool added = false;
    if (tests != nullptr && decision.copy != EntryDecision::Copy::None) {
      // A large copy is written while it is tested, and taken back out if it is damaged.
      const bool ahead = can_write_ahead_of_test(assembly, row);
      if (ahead && !add_row_ahead_of_test(assembly, row)) return assembly_failure(assembly);
      const RowVerdicts verdicts = await_row_test(tests, row);
      bool failed = false;
      decision = take_verdicts(verdicts, plan, rows, row, counters, &failed);
      added = ahead && !failed && verdicts.first != CopyVerdict::Damaged;
      if (ahead && !added && !take_back_row(assembly, row)) return assembly_failure(assembly);
      if (added) confirm_row(assembly, row);
      if (failed) {
        if (!finish_assembly(assembly)) return assembly_failure(assembly);
        return verdict_failure(tests, inputs, store, plan, row, verdicts);
      }
    }
    if (decision.counter != nullptr) ++(counters->*decision.counter);
    if (!added && !add_row(assembly, row)) return assembly_failure(assembly);
  }
  if (!finish_assembly(assembly)) return assembly_failure(assembly);
  return {};
}

}  // namespace

Result<MergeCounters> run_entry_pass(const RunOptions& options, const ScannedInputs& inputs,
                                     const HeaderStore& store, const OutputPlan& plan,
                                     WrittenRows* rows, const RunOutput& output,
                                     const RunReport& report, const std::atomic<bool>& cancel) {
  LinePrinter printer = {&inputs, &store, &plan, rows, &report, options.quiet};
  // The assembly's windows before the tests' decoders: the memory each takes is then the same
  // in every run, and so is whether a decoder finds room beside them.
  Result<HeldAssembly> started_assembly = start_assembly(
      inputs, store, plan, rows, output, {LinePrinter::rows_written, &printer}, cancel);
  if (!started_assembly.ok()) return started_assembly.take_failure();
  Assembly* assembly = started_assembly.value().get();
  // /t: the copies are tested from the plan ahead of this pass, until it is over. The tests
  // end before the assembly.
  HeldCopyTests tests;
  if (options.test) {
    Result<HeldCopyTests> started = start_copy_tests(plan, inputs, store, cancel);
    if (!started.ok()) return started.take_failure();
    tests = std::move(started.value());
  }
  if (!options.quiet) {
    report_printf(report, "%-40s  %s\n", inputs.a.input.path, inputs.b.input.path);
  }
  MergeCounters counters;
  counters.near_misses = plan.near_misses;
  if (Failure failure =
          write_rows(plan, rows, assembly, tests.get(), inputs, store, cancel, &counters)) {
    // Whatever fails, the rows before the failing one that are in the file get their lines.
    settle_after_failure(assembly);
    printer.print_until(rows_written(assembly));
    return failure;
  }
  printer.print_until(rows_written(assembly));
  return counters;
}
