// Shared types of kiv and the functions each module offers the others, in the order a run
// calls them. The whole run state lives in the one RunContext, g_run; modules read and
// change it directly. Every function that can fail reports the failure where it is found
// and ends the process through cleanup_and_exit, so nothing here returns an error code
// except the command-line steps that run before any file is open.

#pragma once

#include <sys/types.h>

#include <cstdint>
#include <cstdio>

static_assert(sizeof(off_t) == 8, "kiv needs 64-bit file offsets");

// ---------------------------------------------------------------------------------------------
// Options and sizes

enum class MergeMode { Default = 0, Or = 1, And = 2, Sub = 3 };

struct RunOptions {
  bool quiet = false;                   // /q: no table, summary or savings line
  bool assume_yes = false;              // /y: never ask before overwriting the output
  MergeMode mode = MergeMode::Default;  // /or, /and, /sub; the last one given wins
  int name_count = 0;                   // archive names given, 0..3
};

constexpr int k_input_a = 0;  // input selector and slot of A
constexpr int k_input_b = 1;  // input selector and slot of B
constexpr int k_output = 2;   // slot of the output
constexpr int k_path_size = 1024;
constexpr std::size_t k_copy_buffer_size = 65536;

// ---------------------------------------------------------------------------------------------
// Stored local headers

// An EntryRecord is a byte range in the HeaderStore: the 26 bytes that follow a local header's
// signature, exactly as the input has them, then the name and a NUL (27 + n bytes). Records
// are named by their offset in the store, never by address, because the store moves when it
// grows. These are the field offsets inside a record; all fields are little-endian.
namespace record_field {
constexpr int version_needed = 0;      // 2 bytes
constexpr int flags = 2;               // 2 bytes
constexpr int method = 4;              // 2 bytes
constexpr int time_date = 6;           // 4 bytes: MS-DOS time, then date
constexpr int crc32 = 10;              // 4 bytes
constexpr int compressed_size = 14;    // 4 bytes
constexpr int uncompressed_size = 18;  // 4 bytes
constexpr int name_length = 22;        // 2 bytes
constexpr int extra_length = 24;       // 2 bytes, of the input's local header
constexpr int name = 26;               // name_length bytes, then a NUL
}  // namespace record_field
constexpr int k_header_bytes = 26;     // the part of a local header after its signature
constexpr int k_record_overhead = 27;  // header bytes plus the NUL after the name

struct HeaderStore {
  unsigned char* buffer = nullptr;  // records of A, then of B, back to back
  std::int64_t fill = 0;            // bytes in use
  std::int64_t capacity = 0;        // bytes allocated
};

struct EntryIndex {
  std::int64_t* data_offsets = nullptr;    // file offset of each entry's compressed data
  std::int64_t* record_offsets = nullptr;  // offset of each entry's EntryRecord in the store
  std::int64_t entry_count = 0;            // entries recorded
  std::int64_t capacity = 0;               // room in both arrays
};

// Groups an input's entries by what the match rule compares, so that one look-up answers what
// a walk over the whole input would. A group holds every entry of the indexed input that
// matches its first entry; since the rule is an equality of fields, all members match one
// another.
struct MatchSlot {
  std::uint32_t tag;    // high half of the group's hash
  std::uint32_t group;  // group number + 1; 0 marks a free slot
};

struct MatchIndex {
  MatchSlot* slots = nullptr;               // open addressing, probed in order
  std::int64_t slot_count = 0;              // a power of two, at least twice the entry count
  std::uint32_t* entry_group = nullptr;     // group of each entry of the indexed input
  std::uint32_t* group_first = nullptr;     // entry number of each group's first entry
  std::uint32_t* group_smallest = nullptr;  // its first entry of smallest compressed size
  unsigned char* group_taken = nullptr;     // set once an entry of the other input matched
  std::int64_t group_count = 0;
  std::int64_t next_guess = 0;  // entry tried first by the next look-up
};

// One local-header offset and one record offset per output entry, in output order. Allocated
// once with its final room; never enlarged.
struct OutputPlan {
  std::int64_t* local_offsets = nullptr;   // output offset of each entry's local header
  std::int64_t* record_offsets = nullptr;  // offset of that entry's EntryRecord in the store
  std::int64_t entry_count = 0;            // entries written so far
  std::int64_t capacity = 0;               // room in both arrays
};

struct MergeCounters {
  std::int64_t a_better = 0;   // a match in B, but none smaller than A's copy
  std::int64_t b_better = 0;   // a strictly smaller matching copy in B was written
  std::int64_t tied = 0;       // the smallest match in B is exactly as large as A's copy
  std::int64_t unmatched = 0;  // no match in B; also those that /sub or /and left out
};

// Buffered streams over file descriptors, with 64-bit seek and tell. kiv keeps its own rather
// than stdio's: a seek within the buffer costs no system call (stdio re-syncs the descriptor on
// every seek), a read after a far seek fetches only what it needs, and long reads and writes
// bypass the buffer. A stream that fails keeps the error number of its failure. Buffers are
// page-aligned: the kernel copies to and from page-aligned memory faster.
constexpr std::size_t k_input_buffer_size = 65536;
constexpr std::size_t k_output_buffer_size = 262144;
// A write of at least this much goes straight to the file, together with what is buffered.
constexpr std::size_t k_direct_write = 65536;

// How reading has moved lately, which decides what a refill fetches: more and more from the
// position while reading runs on; a whole buffer around it after a seek near the buffer; only
// what is needed after a seek far from it.
enum class InputAccess { Sequential, Near, Far };

struct InputStream {
  int fd = -1;                            // -1 while not open
  std::int64_t buffer_start = 0;          // file offset of buffer[0]
  std::size_t buffer_length = 0;          // valid bytes in the buffer
  std::size_t cursor = 0;                 // next byte to deliver; the stream's position is
                                          // buffer_start + cursor
  InputAccess access = InputAccess::Far;  // how the next refill is sized
  std::size_t last_refill = 0;            // bytes the last refill asked for
  int error = 0;                          // error number of a failed read, else 0
  alignas(4096) unsigned char buffer[k_input_buffer_size];
};

struct OutputStream {
  int fd = -1;                // -1 while not open
  std::int64_t position = 0;  // bytes accepted so far: the offset of the next byte
  std::size_t fill = 0;       // bytes in the buffer, not yet written
  int error = 0;              // error number of a failed write, else 0
  alignas(4096) unsigned char buffer[k_output_buffer_size];
};

struct RunContext {
  InputStream inputs[2];                 // A and B, open for reading (command line)
  OutputStream output;                   // the output, open for writing (command line)
  char paths[3][k_path_size] = {};       // normalised names of A, B, output (command line)
  std::int64_t input_sizes[2] = {0, 0};  // bytes in A and B when opened (command line)
  std::int64_t size_a = 0;               // A's size, measured at open (command line)
  std::int64_t output_size = 0;          // output size after the end record (writer)
  int temp_fd = -1;           // descriptor of the fresh temporary output until it is opened
  bool output_owned = false;  // this run created or truncated the file at the output path
  EntryIndex indexes[2];      // A's and B's entries (scanner)
  HeaderStore store;          // records of both inputs (scanner)
  MatchIndex match;           // B's entries grouped for matching (merge)
  OutputPlan plan;            // output entries (writer)
  alignas(4096) unsigned char copy_buffer[k_copy_buffer_size] = {};  // used only by append_data
};

extern RunContext g_run;

// ---------------------------------------------------------------------------------------------
// Little-endian fields of records and headers

inline std::uint16_t get_u16(const unsigned char* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
inline std::uint32_t get_u32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// The record at `offset` in `store`. The pointer is good only until the store grows.
inline const unsigned char* record_at(const HeaderStore& store, std::int64_t offset) {
  return store.buffer + offset;
}

// ---------------------------------------------------------------------------------------------
// Buffered streams (streams.cc)

// Opens `path` for reading. Returns false, with errno set, if it cannot be opened.
bool open_input_stream(InputStream* stream, const char* path);

std::size_t read_input_slow(InputStream* stream, void* into, std::size_t length);

// Reads up to `length` bytes at the stream's position. Returns fewer only at the end of the
// file or on a read error, which sets `error`.
inline std::size_t read_input(InputStream* stream, void* into, std::size_t length) {
  if (length <= stream->buffer_length - stream->cursor) {
    __builtin_memcpy(into, stream->buffer + stream->cursor, length);
    stream->cursor += length;
    return length;
  }
  return read_input_slow(stream, into, length);
}

// Moves the stream's position to `offset`; reading from there tells whether it exists.
void seek_input(InputStream* stream, std::int64_t offset);

inline std::int64_t tell_input(const InputStream& stream) {
  return stream.buffer_start + static_cast<std::int64_t>(stream.cursor);
}

void close_input_stream(InputStream* stream);

// Takes `fd` as the output stream's descriptor.
void attach_output_stream(OutputStream* stream, int fd);

// Writes whatever the buffer holds. Returns false, with errno and `error` set, on failure.
bool flush_output(OutputStream* stream);
bool write_output_slow(OutputStream* stream, const void* bytes, std::size_t length);

// Queues `length` bytes for the output. Returns false, with errno and `error` set, when a
// write to the file fails.
inline bool write_output(OutputStream* stream, const void* bytes, std::size_t length) {
  if (length < k_direct_write && length <= k_output_buffer_size - stream->fill &&
      stream->error == 0) {
    __builtin_memcpy(stream->buffer + stream->fill, bytes, length);
    stream->fill += length;
    stream->position += static_cast<std::int64_t>(length);
    return true;
  }
  return write_output_slow(stream, bytes, length);
}

// Closes the descriptor without writing what is buffered; for the way out after a failure.
void abandon_output_stream(OutputStream* stream);

// ---------------------------------------------------------------------------------------------
// Run sequence (run.cc)

// Runs the whole program on the command line; returns the exit status of a run that ends
// before any file is opened, and otherwise ends the process itself.
int kiv_main(int argc, char** argv);

// ---------------------------------------------------------------------------------------------
// Command line and file names (command_line.cc)

enum class ArgumentKind { Name, Quiet, Yes, Or, And, Sub, Unknown };

// What one command-line word is: an archive name or one of the switches. A word that begins
// with "/" or "-" is a switch, except that a word beginning with "/" that holds a further "/"
// is a path and so a name.
ArgumentKind classify_argument(const char* word);

// Stores `text` in `slot` (k_path_size bytes), cut to k_path_size - 1 bytes and NUL-ended,
// and appends as much of ".zip" as fits when its last component has no dot.
void normalise_archive_name(char* slot, const char* text);

// Scans the arguments into `options` and the path slots of g_run. Returns false after printing
// the usage text or "Too many ZIP files specified"; nothing is open then.
bool parse_command_line(int argc, char** argv, RunOptions* options);

// Two-name form: creates the fresh temporary output in /tmp and keeps its descriptor in
// g_run.temp_fd. Returns false after reporting that it could not be created.
bool make_temporary_output();

// Refuses an output that names A or B, by text (ASCII case ignored) or, when it exists, by
// being the same file. Returns false after printing the refusal.
bool check_output_differs();

// Asks before overwriting a file that stands at the output path, unless /y. Returns false
// after printing "Aborted." for any answer but y or Y.
bool confirm_overwrite(const RunOptions& options);

// Removes the temporary output created by this run when the run ends before opening files.
void discard_temporary_output();

// Opens A and B for reading, measures them, and opens the output for writing; each stream is
// recorded in g_run the moment it is open. Ends the process on failure.
void open_streams();

// ---------------------------------------------------------------------------------------------
// Run state and clean-up (run_state.cc)

// Closes the three streams, releases every block, removes the output after a failure if this
// run created or truncated it, and exits with status 1 if `failed`, else 0.
[[noreturn]] void cleanup_and_exit(bool failed);

// ---------------------------------------------------------------------------------------------
// Local-header scanner (scanner.cc)

// Makes room for entry number `entry` in both arrays of `index`: 4096 entries at first, then
// the smallest power of two above `entry`. Returns false if memory runs out; the arrays held
// so far stay in `index`.
bool grow_entry_index(EntryIndex* index, std::int64_t entry);

// Makes room for `bytes` more bytes in `store`, doubling from 262144. Returns false if memory
// runs out; the old buffer stays in `store`.
bool grow_header_store(HeaderStore* store, std::int64_t bytes);

// Reads every local header of input 0 (A) or 1 (B) from offset 0 into the store and that
// input's index. Ends the process on a bad signature, a truncated or unsupported entry, a
// read error, or exhausted memory.
void scan_archive(int input);

// ---------------------------------------------------------------------------------------------
// Matching and selection (merge.cc)

struct MatchResult {
  bool matched = false;               // at least one entry of B matches
  bool b_better = false;              // the chosen copy comes from B
  int source = k_input_a;             // input whose stream holds the chosen copy
  std::int64_t record = 0;            // EntryRecord of the chosen copy
  std::int64_t data_offset = 0;       // file offset of the chosen copy's compressed data
  std::uint32_t size = 0;             // compressed size of the chosen copy
  std::uint32_t smallest_b_size = 0;  // smallest compressed size among B's matches
  std::int64_t b_entry = -1;          // entry number in B of the chosen copy when b_better
};

// True when the two records' names have the same length and are equal byte for byte after
// ASCII upper-casing.
bool names_equal_folded(const unsigned char* x, const unsigned char* y);

// The match rule: equal folded names, uncompressed sizes, time and date, and CRC-32.
bool entries_match(const unsigned char* x, const unsigned char* y);

// Groups the entries of `index` by the match rule. Returns false if memory runs out (or the
// input has 2^32 entries or more); what was allocated stays in `match` for
// release_match_index.
bool build_match_index(MatchIndex* match, const HeaderStore& store, const EntryIndex& index);
void release_match_index(MatchIndex* match);

// Chooses the copy of entry `entry` of `a` to write: the first entry of `b` of smallest
// compressed size among those that match it, if strictly smaller, else A's own copy. `match`
// indexes `b`; the group found is marked as taken.
MatchResult find_match(MatchIndex* match, const HeaderStore& store, const EntryIndex& a,
                       std::int64_t entry, const EntryIndex& b);

// Whether any entry looked up by find_match matched entry `entry` of the indexed input.
bool taken_by_other(const MatchIndex& match, std::int64_t entry);

// Walks A's entries, writes the chosen copies, prints the table and counts the outcomes.
void run_entry_pass(const RunOptions& options, MergeCounters* counters);

// Under /or: writes every entry of B that matches no entry of A, after the entry pass.
void run_or_pass(const RunOptions& options);

// ---------------------------------------------------------------------------------------------
// Archive writer (writer.cc)

// Allocates the OutputPlan with room for every entry the passes can write. Ends the process
// if memory runs out.
void allocate_output_plan(const RunOptions& options);

// Writes one output entry: a fresh local header from the record at `record` and the entry's
// compressed data copied from input `source` at `data_offset`. Ends the process on failure.
void write_local_entry(std::int64_t record, int source, std::int64_t data_offset);

// Copies `length` bytes from the current position of `source` to `output` through the run's
// copy buffer. Ends the process on a read error, a failed write, or a `source` that ends
// early.
void append_data(OutputStream* output, InputStream* source, std::uint32_t length);

// Writes the central directory from the OutputPlan, then the end record (with ZIP64 records
// before it when a count or an offset does not fit), and sets g_run.output_size.
void write_central_directory();
void write_end_record();

// Flushes and closes the output, syncing it to disk first when `sync`. Ends the process if any
// of it fails, so a caller that returns knows the output is complete.
void close_output(bool sync);

// ---------------------------------------------------------------------------------------------
// Run completion (finish.cc)

// Prints the summary and the savings line, then in the two-name form puts the result in A's
// place or discards it, and ends the process.
[[noreturn]] void finish_run(const RunOptions& options, const MergeCounters& counters);
