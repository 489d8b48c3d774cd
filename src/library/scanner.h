// Reading the inputs into the header store and their entry indexes (scanner.cc).

#pragma once

#include "stage_values.h"

// Makes room for entry number `entry` in the arrays of `index`: 4096 entries at first, then
// the smallest power of two above `entry`. Returns false if memory runs out; the arrays held
// so far stay in `index`.
bool grow_entry_index_slow(EntryIndex* index, std::int64_t entry);
inline bool grow_entry_index(EntryIndex* index, std::int64_t entry) {
  return entry < index->capacity || grow_entry_index_slow(index, entry);
}

// Reads A's entries into `store` and A's index, each record with the file's metadata block,
// and B's, with their metadata blocks when `keep_metadata_of_b`. The two are read at once (B in
// a thread of its own, into a store of its own that `store` takes over), but of two inputs that
// cannot be read as scan_archive (below) says, A's failure is the one returned. Both stop with
// cancelled_failure() once `cancel` is set.
Result<ScannedInputs> scan_inputs(const OpenedFiles& opened, HeaderStore* store,
                                  bool keep_metadata_of_b, const std::atomic<bool>& cancel);

// Reads the entries of `input` into `store` and the input's index: those its central
// directory lists, in the order of their local headers, when it ends in an end record;
// otherwise every local header from offset 0 on. A fault of the end records or of the
// directory is reported before any entry's, and of the entries' faults the first in the
// order of their local headers. With
// `keep_metadata` each record gets the file's metadata block. Returns the input's index with
// the bytes before its first entry that an output may keep and its archive comment (kept in
// the store). Fails on end records or a directory that are damaged or can be read two ways, an
// archive split over several disks, a bad signature, a truncated, corrupt or unsupported entry,
// local headers that disagree with the central directory, a read error, more than
// k_max_entries entries, or exhausted memory; what the index and the store hold then is for
// their owner to release. For the tests: the stages call scan_inputs, which keeps A before B.
Result<ScannedInput> scan_archive(const RunInput& input, HeaderStore* store, bool keep_metadata,
                                  const std::atomic<bool>* cancel = nullptr);
