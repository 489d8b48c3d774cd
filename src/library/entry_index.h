// The index of one input's entries: where each entry's record and data are, in file order.

#pragma once

#include <cstdint>

constexpr int k_input_a = 0;  // input selector and slot of A
constexpr int k_input_b = 1;  // input selector and slot of B
constexpr int k_output = 2;   // slot of the output

// Entry numbers of an input are held in 32 bits where the tables are large (the match index),
// and a free slot needs one value more; an input with more entries is refused.
constexpr std::int64_t k_max_entries = 0xFFFFFFFE;

// Where an entry's local header stands is not kept: its data begins right after the header's
// fixed part, name and extra field, whose lengths the entry's record holds
// (local_header_offset in record.h). A's and B's indexes are filled at once by two threads, each
// entry's count and offsets stored as it is read: a cache line of its own each keeps one
// thread's stores from stalling the other's.
struct alignas(64) EntryIndex {
  std::int64_t* data_offsets = nullptr;    // file offset of each entry's compressed data
  std::int64_t* record_offsets = nullptr;  // offset of each entry's EntryRecord in the store
  std::int64_t entry_count = 0;            // entries recorded
  std::int64_t capacity = 0;               // room in the arrays
};
