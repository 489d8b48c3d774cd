// What one run holds from its start to its end (run_state.cc): its streams and descriptors,
// its names, the files it made and still owns, the inputs' indexes and records, and the plan.
// The run's sequence (run.cc) makes one RunContext, hands the stages the parts they work on,
// and lets it go at the end; its destructor releases everything and removes every file the
// run still owns, whichever way the run ends. Nothing of it is global: several runs can go
// on at once, each with its own.

#pragma once

#include <fcntl.h>

#include <atomic>
#include <csignal>
#include <cstddef>
#include <cstdint>

#include "plan.h"
#include "report.h"
#include "stage_values.h"

// Moments at which a test may hold a run: once the output is planned, before any entry is
// written; and at the commit point, with the signals blocked, before the result is put in
// place and once it is.
enum class HoldPoint { BeforeCopying, BeforeCommit, AfterCommit };

// What the process around a run does when the run changes the files it owns, for a program
// whose signal handler removes them (ProcessHooks of the program: signals.cc). Each function
// may be null: a caller without such a handler needs none.
struct ProcessHooks {
  void* context = nullptr;
  // The handler is held back from `block` to `unblock`, which nest: the files the run owns
  // change only in between, together with the step on the files that changes them.
  void (*block)(void* context) = nullptr;
  void (*unblock)(void* context) = nullptr;
  // The commit point, the step that puts a result in place. begin_commit blocks the handler;
  // a signal that is pending then cancels the run there, as it would have before. Between the
  // two the run makes its result the one that stays (a rename) and, when that worked, stops
  // owning its file; end_commit(context, true) then marks the run as one that has succeeded
  // and has nothing left to undo; end_commit(context, false) only unblocks again.
  void (*begin_commit)(void* context) = nullptr;
  void (*end_commit)(void* context, bool committed) = nullptr;
  // A test's hold on the run at `point`.
  void (*hold)(void* context, HoldPoint point) = nullptr;
};

// A file this run made and removes again unless it becomes the result. The file is named by a
// directory descriptor and a short name in it, so that removing it never needs a path longer
// than the name, and never memory that a signal handler would have to allocate.
constexpr int k_owned_output = 0;   // the file the output is written to, until it takes its place
constexpr int k_owned_staging = 1;  // the copy of the result beside A (another file system)
constexpr std::size_t k_owned_name_size = 64;
struct OwnedFile {
  int directory = AT_FDCWD;  // the directory `name` is in; kept open by whoever made the file
  char name[k_owned_name_size] = {};
  volatile std::sig_atomic_t owned = 0;
};

// The files a run owns. A program's signal handler may read them at any moment (through
// remove_all_now); they change only between the hooks' block and unblock.
class OwnedFiles {
 public:
  // `cancel` is the run's cancel flag, which the commit point looks at.
  OwnedFiles(const ProcessHooks* hooks, const std::atomic<bool>* cancel)
      : hooks_(hooks), cancel_(cancel) {}
  OwnedFiles(const OwnedFiles&) = delete;
  OwnedFiles& operator=(const OwnedFiles&) = delete;

  // Creates a fresh file, empty and for its owner alone, named `prefix` and six random letters
  // and digits, in `directory` (a descriptor, or AT_FDCWD), and records it as the file of
  // `slot`, with no moment at which the file exists unrecorded. `directory` must stay open
  // while the file is owned. Returns its descriptor, or -1 with errno set.
  // REQUIRES: strlen(prefix) + 6 < k_owned_name_size.
  int make(int slot, int directory, const char* prefix);

  // Stops owning the file of `slot` without removing it: it is the result now, or kept for
  // the user.
  void disown(int slot);

  // Removes the file of `slot` if the run still owns it, and stops owning it.
  void remove(int slot);

  const OwnedFile& file(int slot) const { return files_[slot]; }

  // The commit point (ProcessHooks): begin, then end with whether the file of `slot` became
  // the result, in which case the run stops owning it. begin_commit returns false when the run
  // is cancelled: then nothing may be put in place, and end_commit(slot, false) follows.
  bool begin_commit();
  void end_commit(int slot, bool committed);

  // Removes every file still owned, with nothing but unlinkat: safe in a signal handler.
  void remove_all_now() const;

  // Forgets every file, removing none.
  void forget_all();

  const ProcessHooks& hooks() const { return *hooks_; }

 private:
  void fill_random_letters(char* into);

  const ProcessHooks* hooks_;
  const std::atomic<bool>* cancel_;
  OwnedFile files_[2];
  std::uint64_t name_state_ = 0;  // mixes the random bytes of each fresh name
};

// The hooks' block and unblock, each where there is one.
void block_handler(const ProcessHooks& hooks);
void unblock_handler(const ProcessHooks& hooks);
// The test's hold at `point`, where there is one.
void hold_run(const ProcessHooks& hooks, HoldPoint point);

// Everything one run holds. The stages get the parts they work on from the run's sequence;
// the destructor closes every stream and descriptor, releases every block and removes every
// file the run still owns (never A, never a result that took its place or is kept for the
// user), the last with the handler held back.
struct RunContext {
  RunContext(const ProcessHooks& process_hooks, const RunReport& run_report)
      : hooks(process_hooks), report(run_report), owned(&hooks, &cancelled) {}
  ~RunContext();
  RunContext(const RunContext&) = delete;
  RunContext& operator=(const RunContext&) = delete;

  ProcessHooks hooks;
  RunReport report;
  InputStream inputs[2];  // A and B, open for reading (opening)
  OutputStream output;    // the output, open for writing (opening)
  // Normalised names of A, B and the output, whole, malloc'd (opening).
  char* paths[3] = {nullptr, nullptr, nullptr};
  // Three names: where the output goes, symbolic links followed: the directory, open, and the
  // name in it. The output is written to a file of its own there and renamed to the name once
  // complete (replace).
  int output_directory = -1;
  char* output_name = nullptr;
  bool output_in_place = false;  // the output is an existing FIFO or device, written directly
  OwnedFiles owned;              // files this run made and still owns
  EntryIndex indexes[2];         // A's and B's entries (scanner)
  HeaderStore store;             // records of both inputs (scanner)
  OutputPlan plan;               // the output's rows (plan)
  WrittenRows rows;              // what the entry pass made of them (entry pass)
  // What came of the run, for its caller once it is over.
  MergeCounters counters;         // the table's (entry pass)
  std::int64_t output_size = -1;  // the output's size once its end record is written
  std::int64_t saved = 0;         // then A's size less the output's
  bool replaced_a = false;        // two names: the result took A's place (finish)
  // Set by the run's caller, from any thread or a signal handler, to stop the run at its next
  // step. Every step of every thread reads it: on a cache line of its own, no store nearby
  // (another allocation's) makes those reads wait.
  alignas(64) std::atomic<bool> cancelled{false};

  // Removes every file the run still owns and closes every stream and descriptor, keeping
  // what it read and decided (the records, the plan, the rows) for its caller to look at. The
  // destructor does it too, for a run whose caller did not.
  void release_files();
};

// Makes a copy of `path`, whole, the path of `slot` (k_input_a, k_input_b or k_output) in
// `run`, in place of the one it had. Returns the copy, or nullptr when memory runs out.
const char* set_run_path(RunContext* run, int slot, const char* path);
