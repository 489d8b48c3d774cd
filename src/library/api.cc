// The library's C interface (kiv.h): a kiv_run is a run state and the options and
// functions its caller gave it; kiv_run_repack runs the run's sequence (run.cc) once and keeps
// what came of it for the caller to read.

#include <kiv.h>

#include <new>
#include <string_view>

#include "plan.h"
#include "record.h"
#include "run.h"
#include "run_state.h"

// Maps a plain C interface onto the C++ run underneath. The setters write to the caller's
// functions and options inside kiv_run, and the lambdas from hooks_for and report_for look those
// functions up at each call, so a setter still takes effect after the run state was built.
// kiv_run_repack passes options and paths to run_repack, then settles the failure and
// wrote_output. The getters read from there: status and message whatever the outcome, but counts,
// saved bytes and entries only once wrote_output is true.
static_assert(std::string_view(KIV_VERSION) == KIV_VERSION_STRING,
              "kiv.h names the version the build has");

namespace {

// The caller's functions, behind the run state's hooks and report.
struct CallerFunctions {
  // Value-initialised, so its function pointers start null, which the lambdas below take as
  // "nothing to call".
  kiv_process_hooks hooks{};
  kiv_text_function print = nullptr;
  kiv_text_function note = nullptr;
  int (*flush)(void* context) = nullptr;
  void* report_context = nullptr;
  int (*confirm)(void* context, const char* path) = nullptr;
  void* confirm_context = nullptr;
  kiv_overwrite overwrite = KIV_OVERWRITE_ASK;
};

// The hooks keep the pointer itself, so `caller` must stay at this address for as long as they are
// used. The lambdas capture nothing and reach it through their context argument; the context they
// pass on is the one the caller supplied with its own hooks.
ProcessHooks hooks_for(CallerFunctions* caller) {
  ProcessHooks hooks;
  hooks.context = caller;
  hooks.block = [](void* context) {
    const kiv_process_hooks& h = static_cast<CallerFunctions*>(context)->hooks;
    if (h.block != nullptr) h.block(h.context);
  };
  hooks.unblock = [](void* context) {
    const kiv_process_hooks& h = static_cast<CallerFunctions*>(context)->hooks;
    if (h.unblock != nullptr) h.unblock(h.context);
  };
  hooks.begin_commit = [](void* context) {
    const kiv_process_hooks& h = static_cast<CallerFunctions*>(context)->hooks;
    if (h.begin_commit != nullptr) h.begin_commit(h.context);
  };
  hooks.end_commit = [](void* context, bool committed) {
    const kiv_process_hooks& h = static_cast<CallerFunctions*>(context)->hooks;
    if (h.end_commit != nullptr) h.end_commit(h.context, committed ? 1 : 0);
  };
  // The caller sees the hold points under its own names: BeforeCopying, for example, arrives as
  // KIV_POINT_PLANNED. A new HoldPoint needs a case here, or it passes without a call.
  hooks.hold = [](void* context, HoldPoint point) {
    const kiv_process_hooks& h = static_cast<CallerFunctions*>(context)->hooks;
    if (h.at == nullptr) return;
    switch (point) {
      case HoldPoint::BeforeCopying:
        h.at(h.context, KIV_POINT_PLANNED);
        break;
      case HoldPoint::BeforeCommit:
        h.at(h.context, KIV_POINT_BEFORE_COMMIT);
        break;
      case HoldPoint::AfterCommit:
        h.at(h.context, KIV_POINT_AFTER_COMMIT);
        break;
    }
  };
  return hooks;
}

// Like hooks_for, this stores the address of `caller`. print, note and flush share report_context,
// while confirm has a context of its own.
RunReport report_for(CallerFunctions* caller) {
  RunReport report;
  report.context = caller;
  report.print = [](void* context, const char* text, std::size_t length) {
    const CallerFunctions* c = static_cast<CallerFunctions*>(context);
    if (c->print != nullptr) c->print(c->report_context, text, length);
  };
  report.note = [](void* context, const char* text, std::size_t length) {
    const CallerFunctions* c = static_cast<CallerFunctions*>(context);
    if (c->note != nullptr) c->note(c->report_context, text, length);
  };
  report.flush = [](void* context) {
    const CallerFunctions* c = static_cast<CallerFunctions*>(context);
    // The C function returns 0 for success, the report wants true. Having no flush function counts
    // as success, since nothing can have failed.
    return c->flush == nullptr || c->flush(c->report_context) == 0;
  };
  report.ask_overwrite = [](void* context, const char* path) {
    const CallerFunctions* c = static_cast<CallerFunctions*>(context);
    // ALWAYS and NEVER settle the question without calling confirm, even when one is set.
    switch (c->overwrite) {
      case KIV_OVERWRITE_ALWAYS:
        return true;
      case KIV_OVERWRITE_NEVER:
        return false;
      case KIV_OVERWRITE_ASK:
        break;
    }
    // Without a confirm function the answer is no, so a caller that sets neither a policy nor a
    // function never agrees to an overwrite.
    return c->confirm != nullptr && c->confirm(c->confirm_context, path) != 0;
  };
  return report;
}

// A kind without a case of its own ends at KIV_ERROR_INTERNAL, so an unmapped failure can't pass
// for KIV_OK.
kiv_status status_of(const Failure& failure) {
  switch (failure.kind()) {
    case FailureKind::None:
      return KIV_OK;
    case FailureKind::Usage:
      return KIV_ERROR_USAGE;
    case FailureKind::OutOfMemory:
      return KIV_ERROR_OUT_OF_MEMORY;
    case FailureKind::CannotOpen:
      return KIV_ERROR_OPEN;
    case FailureKind::CannotCreate:
      return KIV_ERROR_CREATE;
    case FailureKind::ReadFailed:
      return KIV_ERROR_READ;
    case FailureKind::WriteFailed:
      return KIV_ERROR_WRITE;
    case FailureKind::CorruptInput:
      return KIV_ERROR_CORRUPT;
    case FailureKind::Unsupported:
      return KIV_ERROR_UNSUPPORTED;
    case FailureKind::DamagedCopy:
      return KIV_ERROR_DAMAGED;
    case FailureKind::InputChanged:
      return KIV_ERROR_CHANGED;
    case FailureKind::ResultKept:
      return KIV_ERROR_RESULT_KEPT;
    case FailureKind::ReportFailed:
      return KIV_ERROR_REPORT;
    case FailureKind::Cancelled:
      return KIV_ERROR_CANCELLED;
    case FailureKind::Internal:
      break;
  }
  return KIV_ERROR_INTERNAL;
}

kiv_decision decision_of(const EntryDecision& decision) {
  using Line = EntryDecision::Line;
  switch (decision.line) {
    case Line::EliminatedSub:
      return KIV_ELIMINATED_SUB;
    case Line::EliminatedAnd:
      return KIV_ELIMINATED_AND;
    case Line::KeptStored:
      return KIV_KEPT_STORED;
    case Line::BBetter:
      return KIV_B_BETTER;
    case Line::Matched:
      // One line kind covers two public decisions, told apart by the counter the row was charged
      // to: `tied` gives KIV_TIED, any other counter KIV_A_BETTER.
      return decision.counter == &MergeCounters::tied ? KIV_TIED : KIV_A_BETTER;
    case Line::OnlyA:
    case Line::NoSoundCopy:  // no run that wrote its output has one
      break;
    case Line::OnlyB:
      return KIV_ONLY_B;
    case Line::BDamaged:
      return KIV_B_DAMAGED;
    case Line::ADamaged:
      return KIV_A_DAMAGED;
  }
  return KIV_ONLY_A;
}

}  // namespace

// Must not be copied or moved: `state` would go on pointing at the `caller` of the old object.
// Callers hold it by pointer only, from kiv_run_new to kiv_run_free.
struct kiv_run {
  kiv_run() : state(hooks_for(&caller), report_for(&caller)) {}

  CallerFunctions caller;
  RunContext state;  // after `caller`, whose address its hooks and report hold
  RunOptions options;
  Failure failure;
  bool used = false;
  bool wrote_output = false;  // the run got as far as a complete output: its results stand
};

// The functions have the C linkage of their declarations in kiv.h.

unsigned kiv_version_number(void) { return KIV_VERSION_NUMBER; }

const char* kiv_version_string(void) { return KIV_VERSION_STRING; }

// Returns null when there is no memory for the run, rather than throwing through a C caller.
kiv_run* kiv_run_new(void) { return new (std::nothrow) kiv_run(); }

void kiv_run_free(kiv_run* run) { delete run; }

void kiv_run_set_mode(kiv_run* run, kiv_mode mode) {
  // A mode out of range is ignored and the earlier one stays.
  if (mode < KIV_MODE_DEFAULT || mode > KIV_MODE_SUB) return;
  // The number is carried over as it is, so kiv_mode and MergeMode must keep the same values in
  // step.
  run->options.mode = static_cast<MergeMode>(mode);
}

void kiv_run_set_test(kiv_run* run, int test) { run->options.test = test != 0; }

void kiv_run_set_quiet(kiv_run* run, int quiet) { run->options.quiet = quiet != 0; }

void kiv_run_set_overwrite(kiv_run* run, kiv_overwrite overwrite) {
  run->caller.overwrite = overwrite;
}

int kiv_run_set_modify_window(kiv_run* run, uint32_t seconds) {
  // 86400 seconds, one day, is still accepted; 86401 returns -1 and leaves the earlier window in
  // place.
  if (seconds > 86400) return -1;
  run->options.modify_window = seconds;
  return 0;
}

void kiv_run_set_report(kiv_run* run, kiv_text_function print, kiv_text_function note,
                        int (*flush)(void* context), void* context) {
  run->caller.print = print;
  run->caller.note = note;
  run->caller.flush = flush;
  run->caller.report_context = context;
}

void kiv_run_set_confirm(kiv_run* run, int (*confirm)(void* context, const char* path),
                         void* context) {
  run->caller.confirm = confirm;
  run->caller.confirm_context = context;
}

void kiv_run_set_process_hooks(kiv_run* run, const kiv_process_hooks* hooks) {
  // The struct is copied, so the caller's may go after this call, but what its pointers refer to
  // must last as long as the run uses it. Null removes all hooks.
  run->caller.hooks = hooks != nullptr ? *hooks : kiv_process_hooks{};
}

kiv_status kiv_run_repack(kiv_run* run, const char* a, const char* b, const char* output) {
  if (run->used) {
    // The stored failure is left alone, so kiv_run_status still describes the first call, not this
    // one.
    return KIV_ERROR_RUN_USED;
  }
  // Set before the paths are checked: a call refused for a null archive uses the run up too.
  run->used = true;
  if (a == nullptr || b == nullptr) {
    run->failure = Failure::fixed(FailureKind::Usage, "Two archives are needed, A and B\n");
    return status_of(run->failure);
  }
  // Without an output the count is 2 and paths[2] below is null; with one it is 3.
  run->options.name_count = output != nullptr ? 3 : 2;
  // The question is answered through the report, after the run's own look at the path.
  run->options.assume_yes = false;
  const char* const paths[3] = {a, b, output};
  run->failure = run_repack(&run->state, run->options, paths);
  // A failure after the output was complete does not void the results. With an output_size of
  // 1000, ReportFailed leaves counts and entries readable, whereas WriteFailed hides them.
  run->wrote_output = run->state.output_size >= 0 &&
                      (!run->failure || run->failure.kind() == FailureKind::ResultKept ||
                       run->failure.kind() == FailureKind::ReportFailed);
  // Nothing of the run's files outlasts the call: what it read and decided stays to be read.
  run->state.release_files();
  return status_of(run->failure);
}

// The store is atomic, so another thread may call this while kiv_run_repack is running. Relaxed
// order is enough because the flag publishes no other data.
void kiv_run_cancel(kiv_run* run) { run->state.cancelled.store(true, std::memory_order_relaxed); }

void kiv_run_remove_files(const kiv_run* run) { run->state.owned.remove_all_now(); }

kiv_status kiv_run_status(const kiv_run* run) { return status_of(run->failure); }

const char* kiv_run_message(const kiv_run* run) { return run->failure.message(); }

int64_t kiv_run_offset(const kiv_run* run) { return run->failure.offset(); }

void kiv_run_counts(const kiv_run* run, kiv_counts* counts) {
  *counts = kiv_counts{};
  if (!run->wrote_output) return;
  const MergeCounters& c = run->state.counters;
  *counts = {c.a_better, c.b_better, c.tied, c.unmatched, c.damaged, c.untested};
}

int64_t kiv_run_saved(const kiv_run* run) { return run->wrote_output ? run->state.saved : 0; }

// Unlike the getters around it, this does not depend on wrote_output.
int kiv_run_replaced_a(const kiv_run* run) { return run->state.replaced_a ? 1 : 0; }

// Zero without a complete output, which also makes kiv_run_entry refuse every index.
size_t kiv_run_entry_count(const kiv_run* run) {
  return run->wrote_output ? static_cast<size_t>(run->state.plan.row_count) : 0;
}

int kiv_run_entry(const kiv_run* run, size_t index, kiv_entry* entry) {
  // Checked before anything is read from the plan; on -1 `entry` is left untouched.
  if (index >= kiv_run_entry_count(run)) return -1;
  const RunContext& state = run->state;
  const OutputPlan& plan = state.plan;
  const auto row = static_cast<std::int64_t>(index);
  // Goes from an entry's number to its record: the input's index gives the offset, the store the
  // address. k_no_entry means that the input has no entry in this row, and becomes null.
  const auto record_of = [&](int input, std::uint32_t number) -> const unsigned char* {
    if (number == k_no_entry) return nullptr;
    return record_at(state.store, state.indexes[input].record_offsets[number]);
  };
  const unsigned char* a = record_of(k_input_a, plan.a_entries[row]);
  const unsigned char* b = record_of(k_input_b, plan.b_entries[row]);
  // Relies on each row having an entry from at least one input; when both have one, A's name is
  // given.
  const unsigned char* named = a != nullptr ? a : b;
  const EntryDecision& decision = row_decision(plan, state.rows, row);
  *entry = kiv_entry{};
  // Points into the run's record store, not to a copy, so it must not be used after kiv_run_free.
  // Its end is given by name_length.
  entry->name = reinterpret_cast<const char*>(named + record_field::name);
  entry->name_length = record_name_length(named);
  entry->decision = decision_of(decision);
  entry->copy = decision.copy == EntryDecision::Copy::A   ? KIV_COPY_A
                : decision.copy == EntryDecision::Copy::B ? KIV_COPY_B
                                                          : KIV_COPY_NONE;
  entry->has_a = a != nullptr ? 1 : 0;
  entry->has_b = b != nullptr ? 1 : 0;
  // A size of 0 can mean an absent entry or an empty one; has_a and has_b tell which.
  entry->a_size = a != nullptr ? record_compressed_size(a) : 0;
  entry->b_size = b != nullptr ? record_compressed_size(b) : 0;
  entry->untested = row_untested(state.rows, row) ? 1 : 0;
  return 0;
}
