// The output's entries, assembled in worker threads ahead of the writer (assembly.cc). Every
// entry's place in the output is known once its row is decided: its local header's length and
// its data's length come from the plan. The rows are laid out in table order and cut into jobs:
// a window of the output (the local headers and the data of consecutive entries, assembled in a
// buffer of its own by a worker, each input's pieces read in that input's order, nearby ones in
// one read) or the data of one large entry (copied by the writer, in the kernel where it can).
// The writer writes the jobs in order, so that the output grows front to back and a FIFO or a
// device can take it too.

#pragma once

#include <cstdint>
#include <memory>

#include "plan.h"
#include "stage_values.h"

// The first thing that went wrong in writing the entries, at the first row in table order: the
// row's data could not be read whole, or a write failed.
struct AssemblyFailure {
  enum class Kind {
    None,
    ShortInput,
    ReadFailed,
    WriteFailed,
    HeaderWriteFailed,
    Cancelled,
    Internal
  };
  Kind kind = Kind::None;
  std::int64_t row = 0;        // the first row whose entry is not written whole
  const char* path = nullptr;  // ShortInput: the input that ended early
  std::uint64_t missing = 0;   // ShortInput: bytes of the row's data it did not hold
  int error = 0;               // ReadFailed, WriteFailed, HeaderWriteFailed: the error number
};

struct Assembly;

// Ends an assembly: stops its threads, waits for them, and releases it.
struct AssemblyDeleter {
  void operator()(Assembly* assembly) const;
};
using HeldAssembly = std::unique_ptr<Assembly, AssemblyDeleter>;

// Told, as jobs are written, how many rows from the first have their entries in the output's
// file now, whole.
struct RowsWritten {
  void (*call)(void* context, std::int64_t rows) = nullptr;
  void* context = nullptr;
};

// Starts the assembly of the entries of `plan` as `rows` decide them (the marks of /t, which
// the entry pass sets before it adds a row), to be written to `output` from its position now
// on; `rows` gets each written row's offset. Every buffer is allocated before any thread
// starts; worker threads, as many as can start, run with the handled signals blocked.
// `written` hears of the rows as they reach the file. A large entry is copied in pieces, and
// the copy stops between two once `cancel` is set. Fails only when memory runs out.
Result<HeldAssembly> start_assembly(const ScannedInputs& inputs, const HeaderStore& store,
                                    const OutputPlan& plan, WrittenRows* rows,
                                    const RunOutput& output, RowsWritten written,
                                    const std::atomic<bool>& cancel);

// Lays out row `row` after the rows added before it (rows come in table order), as its decision
// stands now (row_decision), notes its local offset and queues it; writes what is assembled
// meanwhile. Returns false once a failure has been found (assembly_failure).
bool add_row(Assembly* assembly, std::int64_t row);

// Writes everything queued and flushes the output, so that every row added is in the file.
// Returns false on a failure.
bool finish_assembly(Assembly* assembly);

// A row whose copy is large can be written before its test has spoken, and taken back out
// should the copy turn out damaged, when the output is a file whose end can be cut back: then
// the copy and its test run side by side. Whether row `row`, as its decision stands now, is
// such a row.
bool can_write_ahead_of_test(const Assembly* assembly, std::int64_t row);

// Adds row `row` as add_row does and writes it with everything queued before it, but holds its
// table line back until confirm_row. False on a failure.
bool add_row_ahead_of_test(Assembly* assembly, std::int64_t row);

// The row added ahead of its test stands: its line can go out.
void confirm_row(Assembly* assembly, std::int64_t row);

// Takes the row added ahead of its test back out of the output, which ends where the row's
// local header began again, so that the row can be added anew with another copy. False on a
// failure.
bool take_back_row(Assembly* assembly, std::int64_t row);

// After a failure: writes what the output buffers to the file, where the file takes it, so
// that every row before the failing one that can be is in the file.
void settle_after_failure(Assembly* assembly);

// The rows, from the first, whose entries are in the output's file, whole: each one's table
// line can go out.
std::int64_t rows_written(const Assembly* assembly);

// The failure found, with its message, as for any copy of data.
Failure assembly_failure(const Assembly* assembly);
