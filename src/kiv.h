// The run's shared types and the functions each module offers the others, in the order a
// run calls them. The whole run state lives in the one RunContext, g_run; modules read and
// change it directly. Every function that can fail reports the failure where it is found
// and ends the process through cleanup_and_exit, so nothing here returns an error code
// except the command-line steps that run before any file is open.
//
// The byte streams (streams.h) and the ZIP format's layouts (zip_format.h) have headers of
// their own: neither knows about a run.

#pragma once

#include <fcntl.h>

#include <csignal>
#include <cstddef>
#include <cstdint>

#include "record.h"
#include "streams.h"
#include "zip_format.h"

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
constexpr std::size_t k_copy_buffer_size = 65536;

// ---------------------------------------------------------------------------------------------
// Entry indexes

// Entry numbers of an input are held in 32 bits where the tables are large (the match index),
// and a free slot needs one value more; an input with more entries is refused.
constexpr std::int64_t k_max_entries = 0xFFFFFFFE;

struct EntryIndex {
  std::int64_t* data_offsets = nullptr;    // file offset of each entry's compressed data
  std::int64_t* record_offsets = nullptr;  // offset of each entry's EntryRecord in the store
  std::int64_t* header_offsets = nullptr;  // file offset of each entry's local header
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

// What find_match prepared for an entry a few entries ahead of the current one, so that the
// look-up's memory is on its way before it is needed (see find_match).
struct MatchLookAhead {
  std::int64_t entry = -1;  // the entry of the looked-up input this is for; -1 for none
  std::uint64_t hash = 0;
  std::int64_t group = -1;  // the group its hash tag points at, or -1
};

inline constexpr int k_match_look_ahead = 32;  // ring size; a power of two above the distance

struct MatchIndex {
  MatchSlot* slots = nullptr;               // open addressing, probed in order
  std::int64_t slot_count = 0;              // about 1.4 times the entry count
  std::uint32_t* entry_group = nullptr;     // group of each entry of the indexed input
  std::uint32_t* group_first = nullptr;     // entry number of each group's first entry
  std::uint32_t* group_smallest = nullptr;  // its first entry of smallest compressed size
  unsigned char* group_taken = nullptr;     // set once an entry of the other input matched
  std::int64_t group_count = 0;
  std::int64_t next_guess = 0;  // entry tried first by the next look-up
  bool guess_missed = false;    // the last look-up did not find its match at next_guess
  MatchLookAhead ahead[k_match_look_ahead];
  std::uint64_t hash_key[4] = {};  // the hash's key, fresh for each index built
};

// Per output entry, in output order: where its local header begins, the record of its copy and
// the record of its file. Allocated once with its final room; never enlarged.
struct OutputPlan {
  std::int64_t* local_offsets = nullptr;   // output offset of each entry's local header
  std::int64_t* record_offsets = nullptr;  // offset of its copy's EntryRecord in the store
  std::int64_t* file_records = nullptr;    // the record of the file whose metadata it carries
  std::int64_t entry_count = 0;            // entries written so far
  std::int64_t capacity = 0;               // room in the arrays
};

struct MergeCounters {
  std::int64_t a_better = 0;   // a match in B, but none smaller than A's copy
  std::int64_t b_better = 0;   // a strictly smaller matching copy in B was written
  std::int64_t tied = 0;       // the smallest match in B is exactly as large as A's copy
  std::int64_t unmatched = 0;  // no match in B; also those that /sub or /and left out
};

// What the scan of one input knows of its central directory, and the reading of it. An input
// that ends in an end record is read through its directory, which lists the entries: each
// central header names the local header of one entry. The headers are read whole first, and
// the entries then taken in the order of their local headers, each paired with its central
// header again.
struct DirectoryReader {
  InputStream stream;        // over the input's descriptor, which it shares and does not own
  bool present = false;      // the input ends in an end record
  bool zip64 = false;        // which leads to a ZIP64 end record
  std::int64_t offset = 0;   // where the central directory begins, the base added
  std::int64_t end = 0;      // where it ends
  std::int64_t records = 0;  // where the end records begin (the ZIP64 one, if any)
  std::int64_t base = 0;     // added to every offset the directory gives (a stub before it)
  std::int64_t entries = 0;  // central headers, as the end record counts them
  // (local-header offset with the base, central header offset) of each central header,
  // sorted by local-header offset
  std::int64_t* by_local_offset = nullptr;
  std::int64_t listed = 0;  // pairs in it
  // Name, extra field and comment of the central header read last.
  unsigned char variable[3 * 0xFFFF];
};

// A's archive comment, which the output carries.
struct ArchiveComment {
  std::uint16_t length = 0;
  unsigned char bytes[zip::k_max_comment_length];
};

// What identifies an input as the file that was read, as it was when opened. Once the output
// is complete, each input's open file must still have the same size and times (the status
// change time may move with the link count alone); and A is replaced only if its path still
// leads to the same file, of the same size and modification time.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t size = 0;
  std::int64_t modified_seconds = 0;
  std::int64_t modified_nanoseconds = 0;
  std::int64_t changed_seconds = 0;  // status change
  std::int64_t changed_nanoseconds = 0;
  std::uint64_t links = 0;
};

// A file this run made and removes again unless it becomes the result. The signal handlers
// read these, so they are changed only while the handled signals are blocked. The file is named
// by a directory descriptor and a short name in it, so that removing it never needs a path
// longer than the name, and never memory that a handler would have to allocate.
constexpr int k_owned_output = 0;   // the file the output is written to, until it takes its place
constexpr int k_owned_staging = 1;  // the copy of the result beside A (another file system)
constexpr std::size_t k_owned_name_size = 64;
struct OwnedFile {
  int directory = AT_FDCWD;  // the directory `name` is in; kept open by whoever made the file
  char name[k_owned_name_size] = {};
  volatile std::sig_atomic_t owned = 0;
};

struct RunContext {
  InputStream inputs[2];  // A and B, open for reading (command line)
  OutputStream output;    // the output, open for writing (command line)
  // Normalised names of A, B and the output, whole, in memory of the run's (command line).
  char* paths[3] = {nullptr, nullptr, nullptr};
  std::int64_t input_sizes[2] = {0, 0};  // bytes in A and B when opened (command line)
  std::int64_t output_size = 0;          // output size after the end record (writer)
  int temp_fd = -1;                  // descriptor of the fresh temporary output until it is opened
  FileIdentity input_identities[2];  // A and B as opened (command line)
  // Three names: where the output goes, symbolic links followed: the directory, open, and the
  // name in it. The output is written to a file of its own there and renamed to the name once
  // complete (replace).
  int output_directory = -1;
  char* output_name = nullptr;
  bool output_in_place = false;  // the output is an existing FIFO or device, written directly
  OwnedFile owned[2];            // files this run made and still owns (signals)
  EntryIndex indexes[2];         // A's and B's entries (scanner)
  HeaderStore store;             // records of both inputs (scanner)
  DirectoryReader directory;     // the central directory of the input being scanned (scanner)
  ArchiveComment comment_a;      // A's archive comment (scanner)
  std::int64_t prefix_a = 0;     // bytes of A before its first entry, which the output keeps
  MatchIndex match;              // B's entries grouped for matching (merge)
  OutputPlan plan;               // output entries (writer)
  // Block buffer for the copy of the finished result beside A when A lies on another file
  // system (replace).
  alignas(4096) unsigned char copy_buffer[k_copy_buffer_size] = {};

  std::int64_t size_a() const { return input_sizes[k_input_a]; }  // A's size when opened
};

extern RunContext g_run;

// ---------------------------------------------------------------------------------------------
// The process around a run: standard streams (standard_streams.cc), signals and the files the
// run owns (signals.cc)

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed, so that no file the run
// opens becomes a standard stream. Returns false if that cannot be done.
bool open_standard_descriptors();

// Flushes standard output and checks that everything written to it got out. Returns false
// after printing "Cannot write standard output: ..." on standard error.
bool flush_standard_output();

// Ignores SIGPIPE and SIGXFSZ, so that a closed pipe or the file-size limit makes a write fail
// (and be reported) instead of killing the run. SIGINT, SIGTERM, SIGHUP and SIGQUIT then remove
// every file the run owns and end the process with the signal's own status; one of them that
// was ignored when kiv started (nohup, a background job) stays ignored.
void install_signal_handlers();

// Blocks and unblocks SIGINT, SIGTERM, SIGHUP and SIGQUIT. What the run owns changes only
// while they are blocked, together with the step on the files that changes it.
void block_signals();
void unblock_signals();

// Creates a fresh file, empty and for its owner alone, named `prefix` and six random letters
// and digits, in `directory` (a descriptor, or AT_FDCWD), and records it in g_run.owned[slot],
// with no moment at which the file exists unrecorded. `directory` must stay open while the
// file is owned. Returns its descriptor, or -1 with errno set.
// REQUIRES: strlen(prefix) + 6 < k_owned_name_size.
int make_owned_file(int slot, int directory, const char* prefix);

// Stops owning the file of `slot` without removing it: it is the result now, or kept for the
// user. Call with the signals blocked when it goes with a rename.
void disown_file(int slot);

// Removes the file of `slot` if this run still owns it, and stops owning it.
void remove_owned_file(int slot);

// ---------------------------------------------------------------------------------------------
// Run sequence (run.cc)

// Runs the whole program on the command line; returns the exit status of a run that ends
// before any file is opened, and otherwise ends the process itself.
int kiv_main(int argc, char** argv);

// ---------------------------------------------------------------------------------------------
// Command line and file names (command_line.cc)

enum class ArgumentKind { Name, Quiet, Yes, Or, And, Sub, Help, Version, Unknown };

// What one command-line word is: an archive name, one of the switches, or "--help" or
// "--version" (ASCII case ignored). A word that begins with "-" is a switch, known or not. A
// word that begins with "/" is a switch only when it is one of the five ("/q", "/y", "/or",
// "/and", "/sub") or "/" alone (unknown); any other is a path in the root directory, a name.
ArgumentKind classify_argument(const char* word);

// What the command line asks for: a run, the usage text or the version, or nothing more
// because it was refused.
enum class CommandLineRequest { Run, Help, Version, Refused };

// Makes a copy of `text`, whole, the path of `slot` (k_input_a, k_input_b or k_output) in
// g_run.paths, in memory that the run owns until reset_run_state; with `archive_name`, ".zip"
// is appended when its last component has no dot. Returns false when memory runs out.
bool set_run_path(int slot, const char* text, bool archive_name);

// Scans the arguments into `options` and the path slots of g_run. Returns Help or Version when
// either word stands anywhere on the line (the first decides), without scanning further;
// Refused after printing the usage text or "Too many ZIP files specified". Nothing is open
// then.
CommandLineRequest parse_command_line(int argc, char** argv, RunOptions* options);

// Prints the usage text (Help) or "kiv VERSION" (Version) on standard output. Returns false
// after reporting that standard output could not be written.
bool answer_request(CommandLineRequest request);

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

// Opens A and B for reading, measures them and notes their identities, and opens the output
// for writing (open_output_file); each stream is recorded in g_run the moment it is open. In
// the two-name form an A that is not a regular file, links followed, is refused before it is
// opened. Ends the process on failure.
void open_streams();

// ---------------------------------------------------------------------------------------------
// Run state and clean-up (run_state.cc)

// Closes every stream and descriptor of g_run, releases every block and returns g_run to its
// empty start-up state. Removes no file, and forgets the files the run owned.
void reset_run_state();

// Removes every file this run made and still owns (never A, never a result that took its
// place or is kept for the user), resets the run state, and exits with status 1 if `failed`,
// else 0.
[[noreturn]] void cleanup_and_exit(bool failed);

// Prints a failure's message (printf-style) on standard error and ends the run through
// cleanup_and_exit with failure.
[[noreturn]] void fail_run(const char* format, ...) __attribute__((format(printf, 1, 2)));

// ---------------------------------------------------------------------------------------------
// Local-header scanner (scanner.cc)

// Makes room for entry number `entry` in both arrays of `index`: 4096 entries at first, then
// the smallest power of two above `entry`. Returns false if memory runs out; the arrays held
// so far stay in `index`.
bool grow_entry_index_slow(EntryIndex* index, std::int64_t entry);
inline bool grow_entry_index(EntryIndex* index, std::int64_t entry) {
  return entry < index->capacity || grow_entry_index_slow(index, entry);
}

// Reads the entries of input 0 (A) or 1 (B) into the store and that input's index: those its
// central directory lists, in the order of their local headers, when it ends in an end record;
// otherwise every local header from offset 0 on. With `keep_metadata` each record gets the
// file's metadata block. For A, notes the bytes before its first entry (g_run.prefix_a). Ends
// the process on a damaged directory, a bad signature, a truncated, corrupt or unsupported
// entry, local headers that disagree with the central directory, a read error, more than
// k_max_entries entries, or exhausted memory.
void scan_archive(int input, bool keep_metadata);

// Lets go of what the reading of a central directory holds.
void release_directory_reader(DirectoryReader* reader);

// ---------------------------------------------------------------------------------------------
// Matching and selection (merge.cc)

struct MatchResult {
  bool matched = false;               // at least one entry of B matches
  bool b_better = false;              // the chosen copy comes from B
  int source = k_input_a;             // input whose stream holds the chosen copy
  std::int64_t record = 0;            // EntryRecord of the chosen copy
  std::int64_t data_offset = 0;       // file offset of the chosen copy's compressed data
  std::uint64_t size = 0;             // compressed size of the chosen copy
  std::uint64_t smallest_b_size = 0;  // smallest compressed size among B's matches
};

// True when the two records' names have the same length and are equal byte for byte after
// ASCII upper-casing.
bool names_equal_folded(const unsigned char* x, const unsigned char* y);

// The match rule: equal folded names, uncompressed sizes, time and date, and CRC-32.
bool entries_match(const unsigned char* x, const unsigned char* y);

// Upper-cases the ASCII letters among eight name bytes at once and leaves every other byte as
// it is, as the match rule compares names.
std::uint64_t fold_name_word(std::uint64_t word);

// The index's hash of `record`: of exactly what the match rule compares, the name with its
// ASCII letters upper-cased and every other byte as it is, so that matching entries hash
// alike; keyed with `match.hash_key`, so that which names share a value cannot be foreseen.
std::uint64_t match_hash(const MatchIndex& match, const unsigned char* record);

// Gives `match` a fresh hash key from the system's random source.
void seed_match_hash(MatchIndex* match);

// Groups the entries of `index` (at most k_max_entries) by the match rule, under a fresh
// hash key. Returns false if memory runs out; what was allocated stays in `match` for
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

// Groups B's entries into `match` for the entry pass. Ends the process if memory runs out.
void index_entries_of_b(MatchIndex* match);

// Walks A's entries, writes the chosen copies, prints the table and counts the outcomes.
// Looks each entry up in `match`, B's index, and marks there the groups of B it took.
void run_entry_pass(const RunOptions& options, MatchIndex* match, MergeCounters* counters);

// Under /or: writes every entry of B that matches no entry of A. `match` must be B's index as
// the entry pass left it, with every group that an entry of A took marked.
void run_or_pass(const RunOptions& options, const MatchIndex& match);

// ---------------------------------------------------------------------------------------------
// Archive writer (writer.cc)

// Allocates the OutputPlan with room for every entry the passes can write. Ends the process
// if memory runs out.
void allocate_output_plan(const RunOptions& options);

// Copies the first `length` bytes of A to the output, where nothing has been written yet: the
// bytes before A's first entry (a self-extractor's stub), so that the output is what A was.
// Every offset the output records counts from its first byte. Ends the process on failure.
void write_prefix(std::int64_t length);

// Writes one output entry: a fresh local header from the record at `record` (the chosen copy)
// and the entry's compressed data copied from input `source` at `data_offset`. The record at
// `file` is the file the entry stands for, whose metadata the entry carries: A's entry for
// every entry of A, B's own for an entry that only B has. Ends the process on failure.
void write_local_entry(std::int64_t record, int source, std::int64_t data_offset,
                       std::int64_t file);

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
CentralDirectory write_central_directory();

// Writes the end record after the central directory `directory` (with ZIP64 records before
// it when a count or an offset does not fit), and sets g_run.output_size.
void write_end_record(const CentralDirectory& directory);

// Flushes and closes the output, syncing it to disk first when `sync`. Ends the process if any
// of it fails, so a caller that returns knows the output is complete.
void close_output(bool sync);

// ---------------------------------------------------------------------------------------------
// Putting a finished output in its place (replace.cc)

// Three names: opens the file the output is written to. An existing FIFO, device or directory
// at the output path is opened there as it is (and is never removed); otherwise a fresh file
// of this run's, with a short name, in the directory of the output's final path (links
// followed, into g_run.output_directory and g_run.output_name), with the mode, owner and
// group the output is to have. Ends the process on failure.
int open_output_file();

// Three names: renames the complete output into its final path. Returns false, with errno set
// and the output still owned, when that fails.
bool put_output_in_place();

enum class Replacement { Done, Failed, Changed };

// Two names: puts the finished temporary output in the place of the file A's path leads to,
// with A's mode and, when the system allows, its owner and group. Changed: A is no longer the
// file that was read. Failed: errno tells why. In both, A is untouched and the result is still
// at the temporary path.
Replacement replace_archive_a();

// ---------------------------------------------------------------------------------------------
// Run completion (finish.cc)

// Ends the run when an input is no longer as it was when opened: A (three names only), then B,
// each through its open descriptor, must have the same size, modification time and status
// change time. Prints "PATH changed during the run" for the first that differs, and the
// clean-up removes the output this run made. Call once the output is complete.
void check_inputs_unchanged(const RunOptions& options);

// Prints the summary and the savings line, then in the two-name form puts the result in A's
// place or discards it, and ends the process.
[[noreturn]] void finish_run(const RunOptions& options, const MergeCounters& counters);
