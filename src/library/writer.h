// The archive writer: local entries, the central directory, the end records (writer.cc).

#pragma once

#include "plan.h"
#include "stage_values.h"

// Copies A's prefix to the output, where nothing has been written yet: the bytes before A's
// first entry (a self-extractor's stub), so that the output is what A was. Every offset the
// output records counts from its first byte.
Failure write_prefix(const RunOutput& output, const ScannedInput& a);

// What the output entry of a written row of the plan is made of: the copy its decision names
// now (row_decision, plan.h, with the marks of `rows`), with the metadata of the file the row
// stands for (A's entry, or B's for an entry only B has).
struct OutputEntry {
  const ScannedInput* source = nullptr;  // the input that holds the copy
  std::int64_t data_offset = 0;          // where the copy's compressed data begins there
  std::uint64_t data_length = 0;         // its compressed size
  const unsigned char* copy = nullptr;   // the copy's record
  const unsigned char* file = nullptr;   // the record of the file
  std::size_t header_length = 0;         // the entry's fresh local header
  std::size_t descriptor_length = 0;     // the data descriptor after its data, or 0
  std::uint16_t alignment = 0;           // the boundary its data starts at, or 0 (none kept)
  std::uint16_t padding_length = 0;      // the alignment field that takes it there, or 0
  // The local header's extra field, as worked out for its length: the file's metadata fields
  // that go in it, and whether a ZIP64 field goes before them.
  const unsigned char* local_fields = nullptr;
  std::uint16_t local_fields_length = 0;
  bool zip64 = false;
};

// The entry of row `row` when its local header goes at `local_offset` in the output. When A
// is aligned, a stored copy's data starts at a multiple of 4, and a stored ".so" file's at a
// memory page's (4096, or the larger alignment that A's own entry of it named), through an
// alignment field after the header's other fields.
OutputEntry output_entry(const ScannedInputs& inputs, const HeaderStore& store,
                         const OutputPlan& plan, const WrittenRows& rows, std::int64_t row,
                         std::int64_t local_offset);

// Builds the fresh local header of `entry` in its header_length bytes at `at`: the copy's
// header fields and name, a ZIP64 field where its sizes need one, the file's local metadata
// fields, the alignment field. Safe in any thread; writes nothing past the room, and returns
// false only if the fields did not fill it exactly, which the lengths' common origin rules out.
bool build_local_header(const OutputEntry& entry, unsigned char* at);

// Builds the data descriptor of `entry` in its descriptor_length bytes at `at`: the signature,
// the CRC-32 and both sizes, 8 bytes each where its local header has a ZIP64 field. The same
// promise as build_local_header's.
bool build_data_descriptor(const OutputEntry& entry, unsigned char* at);

// Copies `length` bytes from the current position of `source` to `output` (copy_stream_data).
// Fails on a read error, a failed write, or a `source` that ends early; `source_path` names
// the source in the messages.
Failure append_data(OutputStream* output, InputStream* source, const char* source_path,
                    std::uint64_t length);

// Where the central directory begins in the output: write_end_record needs it.
struct CentralDirectory {
  std::int64_t offset = 0;
};

// Writes the central directory at the output's position: a central header for each row of
// `plan` that was written, at the offset `rows` gives it, in order.
Result<CentralDirectory> write_central_directory(const RunOutput& output,
                                                 const ScannedInputs& inputs,
                                                 const HeaderStore& store, const OutputPlan& plan,
                                                 const WrittenRows& rows);

// Writes the end record after the central directory `directory` of `rows.entry_count` entries
// (with ZIP64 records before it when a count or an offset does not fit) with A's archive
// comment, and returns the output's size.
Result<std::int64_t> write_end_record(const RunOutput& output, const WrittenRows& rows,
                                      const CentralDirectory& directory, const ScannedInput& a,
                                      const HeaderStore& store);

// Flushes and closes the output, syncing it to disk first when `sync`. A caller that gets no
// failure knows the output is complete.
Failure close_output(const RunOutput& output, bool sync);
