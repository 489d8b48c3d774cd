// The archive writer: local entries, the central directory, the end records (writer.cc).

#pragma once

#include "kiv.h"

// Allocates the OutputPlan with room for every entry the passes can write. Ends the process
// if memory runs out.
OutputPlan* allocate_output_plan(const RunOptions& options, const ScannedInput& a,
                                 const ScannedInput& b);

// Copies the first `length` bytes of A to the output, where nothing has been written yet: the
// bytes before A's first entry (a self-extractor's stub), so that the output is what A was.
// Every offset the output records counts from its first byte. Ends the process on failure.
void write_prefix(const ScannedInput& a);

// Writes one output entry: a fresh local header from the record of the chosen copy and the
// entry's compressed data copied from its input. `a_entry` is the entry of A the output entry
// stands for, whose file's metadata it carries, or k_no_entry for an entry that only B has;
// `b_entry` the entry of B whose copy it carries, or k_no_entry for A's own copy. Ends the
// process on failure.
void write_local_entry(OutputPlan* plan, std::uint32_t a_entry, std::uint32_t b_entry);

// Copies `length` bytes from the current position of `source` to `output` (copy_stream_data).
// Ends the process on a read error, a failed write, or a `source` that ends early;
// `source_path` names the source in the messages.
void append_data(OutputStream* output, InputStream* source, const char* source_path,
                 std::uint64_t length);

// Where the central directory begins in the output: write_end_record needs it.
struct CentralDirectory {
  std::int64_t offset = 0;
};

// Writes the central directory from the OutputPlan at the output's position.
CentralDirectory write_central_directory(const OutputPlan& plan);

// Writes the end record after the central directory `directory` (with ZIP64 records before
// it when a count or an offset does not fit) with A's archive comment, and returns the
// output's size.
std::int64_t write_end_record(const OutputPlan& plan, const CentralDirectory& directory,
                              const ScannedInput& a);

// Flushes and closes the output, syncing it to disk first when `sync`. Ends the process if any
// of it fails, so a caller that returns knows the output is complete.
void close_output(bool sync);
