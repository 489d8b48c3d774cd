// Reading an input into the header store and its entry index (scanner.cc).

#pragma once

#include "kiv.h"

// Makes room for entry number `entry` in the arrays of `index`: 4096 entries at first, then
// the smallest power of two above `entry`. Returns false if memory runs out; the arrays held
// so far stay in `index`.
bool grow_entry_index_slow(EntryIndex* index, std::int64_t entry);
inline bool grow_entry_index(EntryIndex* index, std::int64_t entry) {
  return entry < index->capacity || grow_entry_index_slow(index, entry);
}

// Reads the entries of `input` into `store` and the input's index: those its
// central directory lists, in the order of their local headers, when it ends in an end record;
// otherwise every local header from offset 0 on. With `keep_metadata` each record gets the
// file's metadata block. Returns the input's index with the bytes before its first entry that
// an output may keep and its archive comment (kept in the store). Ends the process on a damaged
// directory, a bad signature, a truncated, corrupt or unsupported entry, local headers that
// disagree with the central directory, a read error, more than k_max_entries entries, or exhausted
// memory.
ScannedInput scan_archive(const RunInput& input, HeaderStore* store, bool keep_metadata);

// Lets go of what the reading of a central directory holds.
void release_directory_reader(DirectoryReader* reader);
