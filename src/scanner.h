// Reading the inputs into the header store and their entry indexes (scanner.cc).

#pragma once

#include "kiv.h"

// Makes room for entry number `entry` in the arrays of `index`: 4096 entries at first, then
// the smallest power of two above `entry`. Returns false if memory runs out; the arrays held
// so far stay in `index`.
bool grow_entry_index_slow(EntryIndex* index, std::int64_t entry);
inline bool grow_entry_index(EntryIndex* index, std::int64_t entry) {
  return entry < index->capacity || grow_entry_index_slow(index, entry);
}

// Reads A's entries into `store` and A's index, each record with the file's metadata block,
// and then B's, with their metadata blocks when `keep_metadata_of_b`: a fault of A is reported
// before anything of B is read. Ends the process on any input that cannot be read as
// scan_archive (scanner_parts.h) says.
ScannedInputs scan_inputs(const OpenedFiles& opened, HeaderStore* store, bool keep_metadata_of_b);
