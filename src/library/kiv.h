/* kiv: re-packs a ZIP archive A with the smaller stored copy of each of its files from a
 * second archive B, copying compressed bytes verbatim. This is the library's C interface; the
 * program kiv is its first user.
 *
 * Stability: this header is the contract. Within major version 1 every function, type, enum
 * value and struct layout declared here keeps its meaning and its binary form; new functions
 * and new enum values may be added, never taken away or changed. Nothing else of the library
 * (its C++ internals, the symbols it does not declare here) is part of the contract.
 *
 * Use: make a run (kiv_run_new), set what it is to do and how it reports (kiv_run_set_...),
 * re-pack once (kiv_run_repack), read what came of it (kiv_run_status, kiv_run_message,
 * kiv_run_counts, kiv_run_entry, ...), and free it (kiv_run_free). Runs are independent:
 * several may go on at once in threads of one process, each with its own kiv_run. A run holds
 * no process-global state, installs no signal handler, reads no standard input and writes
 * nothing to standard output or standard error itself: whatever it reports goes through the
 * functions its caller gives it.
 *
 * The files: kiv_run_repack reads A and B and writes the output to a file of its own beside
 * the output's path (three names), or to a fresh temporary file in /tmp that then replaces A
 * (two names: `output` is NULL), renamed into place once complete, so that no reader ever sees
 * half an archive. Whichever way a run ends, every file it made and did not put in place is
 * removed before kiv_run_repack returns, and A is never touched unless it is replaced whole.
 *
 * Signals: a write to a FIFO output whose reader has gone raises SIGPIPE, and one past the
 * file-size limit SIGXFSZ; a caller that wants those to fail the run instead of ending the
 * process ignores them. A program that ends on a signal and wants the run's files gone hands
 * kiv_run_remove_files to its handler, and keeps the handler out while the run changes them
 * (kiv_process_hooks).
 */
#ifndef KIV_H
#define KIV_H

#include <stddef.h>
#include <stdint.h>

#if defined(KIV_BUILDING_LIBRARY) && defined(__GNUC__)
#define KIV_API __attribute__((visibility("default")))
#else
#define KIV_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

#define KIV_VERSION_MAJOR 1
#define KIV_VERSION_MINOR 0
#define KIV_VERSION_PATCH 0
/* MAJOR * 10000 + MINOR * 100 + PATCH */
#define KIV_VERSION_NUMBER (KIV_VERSION_MAJOR * 10000 + KIV_VERSION_MINOR * 100 + KIV_VERSION_PATCH)
#define KIV_VERSION_STRING "1.0.0"

/* The library's version, as KIV_VERSION_NUMBER and KIV_VERSION_STRING give it. A program
 * built against one header may run with a later library of the same major version. */
KIV_API unsigned kiv_version_number(void);
KIV_API const char* kiv_version_string(void);

/* ---------------------------------------------------------------------------------------- */
/* What a run does */

/* Which entries go out. */
typedef enum kiv_mode {
  KIV_MODE_DEFAULT = 0, /* every file of A, each with its smaller copy */
  KIV_MODE_OR = 1,      /* and the files only B has */
  KIV_MODE_AND = 2,     /* only the files both have, each with its smaller copy */
  KIV_MODE_SUB = 3      /* only the files B does not have */
} kiv_mode;

/* What to do when a file stands at the output path (in the two-name form, the run's own
 * temporary file does). */
typedef enum kiv_overwrite {
  KIV_OVERWRITE_ASK = 0,    /* ask the confirm function (kiv_run_set_confirm); without one, no */
  KIV_OVERWRITE_ALWAYS = 1, /* overwrite without asking */
  KIV_OVERWRITE_NEVER = 2   /* fail with KIV_ERROR_USAGE, "Aborted." */
} kiv_overwrite;

typedef struct kiv_run kiv_run;

/* A fresh run: the default mode, no tests, no modification window, KIV_OVERWRITE_ASK, a
 * report that goes nowhere. NULL when memory runs out. */
KIV_API kiv_run* kiv_run_new(void);

/* Frees a run and everything it holds. Call it once, when nothing else uses the run. NULL is
 * allowed. */
KIV_API void kiv_run_free(kiv_run* run);

KIV_API void kiv_run_set_mode(kiv_run* run, kiv_mode mode);
/* Nonzero: every copy that goes into the output is first decoded and checked against its
 * CRC-32 and size, and a damaged one gives way to the other copy. */
KIV_API void kiv_run_set_test(kiv_run* run, int test);
/* Nonzero: no table, summary or savings line is reported (print is never called). */
KIV_API void kiv_run_set_quiet(kiv_run* run, int quiet);
KIV_API void kiv_run_set_overwrite(kiv_run* run, kiv_overwrite overwrite);
/* Copies whose modification times are up to `seconds` apart count as the same file. Returns
 * 0, or -1 (and changes nothing) for more than 86400 seconds. */
KIV_API int kiv_run_set_modify_window(kiv_run* run, uint32_t seconds);

/* ---------------------------------------------------------------------------------------- */
/* How a run reports */

/* `length` bytes of text, not terminated. */
typedef void (*kiv_text_function)(void* context, const char* text, size_t length);

/* The report: `print` gets the text a terminal shows on standard output (the table, line by
 * line as each entry is in the output, the summary and the savings line), `note` the lines it
 * shows on standard error that do not end the run (a hint). `flush` is called once before
 * anything is decided about the result: nonzero says what was printed did not reach its
 * reader, and the run fails with KIV_ERROR_REPORT (and the message ""; the caller has said
 * why). Any of them may be NULL. They are called on the thread that called kiv_run_repack. */
KIV_API void kiv_run_set_report(kiv_run* run, kiv_text_function print, kiv_text_function note,
                                int (*flush)(void* context), void* context);

/* The overwrite question for a file that stands at `path`: nonzero lets the run overwrite it.
 * Asked at most once, before any file is opened, under KIV_OVERWRITE_ASK. */
KIV_API void kiv_run_set_confirm(kiv_run* run, int (*confirm)(void* context, const char* path),
                                 void* context);

/* Moments of a run its caller may act on. */
typedef enum kiv_point {
  KIV_POINT_PLANNED = 0,       /* both inputs read and the output decided; nothing written */
  KIV_POINT_BEFORE_COMMIT = 1, /* the result is about to be put in place */
  KIV_POINT_AFTER_COMMIT = 2   /* it is in place: the run has succeeded */
} kiv_point;

/* For a program whose signal handler removes the run's files (kiv_run_remove_files): `block`
 * and `unblock` (which nest) keep the handler out while the run changes what it owns; the
 * commit point, where the result is put in place, begins with `begin_commit` (which keeps the
 * handler out, and may let a signal that is pending end the process there) and ends with
 * `end_commit`, `committed` nonzero when the result is in place and the run has nothing left
 * to undo. `at` is told of each kiv_point. Each may be NULL; a caller without such a handler
 * needs none. All are called on the thread that called kiv_run_repack. The struct is copied. */
typedef struct kiv_process_hooks {
  void* context;
  void (*block)(void* context);
  void (*unblock)(void* context);
  void (*begin_commit)(void* context);
  void (*end_commit)(void* context, int committed);
  void (*at)(void* context, kiv_point point);
} kiv_process_hooks;

KIV_API void kiv_run_set_process_hooks(kiv_run* run, const kiv_process_hooks* hooks);

/* ---------------------------------------------------------------------------------------- */
/* Running */

typedef enum kiv_status {
  KIV_OK = 0,
  KIV_ERROR_USAGE = 1,         /* the request cannot be run as given (names, the question) */
  KIV_ERROR_OUT_OF_MEMORY = 2, /* memory ran out */
  KIV_ERROR_OPEN = 3,          /* an input cannot be opened or measured */
  KIV_ERROR_CREATE = 4,        /* the output cannot be created or put in place */
  KIV_ERROR_READ = 5,          /* an input could not be read */
  KIV_ERROR_WRITE = 6,         /* the output could not be written (a full disk, a size limit) */
  KIV_ERROR_CORRUPT = 7,       /* an input is no archive that can be read one way */
  KIV_ERROR_UNSUPPORTED = 8,   /* an input holds what kiv does not re-pack */
  KIV_ERROR_DAMAGED = 9,       /* under test: no sound copy of a file */
  KIV_ERROR_CHANGED = 10,      /* an input changed while it was read */
  KIV_ERROR_RESULT_KEPT = 11,  /* the result could not replace A; the message says where it is */
  KIV_ERROR_REPORT = 12,       /* the report's flush failed */
  KIV_ERROR_CANCELLED = 13,    /* kiv_run_cancel */
  KIV_ERROR_INTERNAL = 14,     /* a fault of kiv's own */
  KIV_ERROR_RUN_USED = 15      /* kiv_run_repack was called on this run before */
} kiv_status;

/* Re-packs A (`a`) with B (`b`) into `output`, or, with `output` NULL, into a temporary file
 * that replaces A (in the default mode only when it is smaller). The paths are used as given.
 * Blocks until the run is over; returns its status, which kiv_run_status gives again. Once per
 * run. */
KIV_API kiv_status kiv_run_repack(kiv_run* run, const char* a, const char* b, const char* output);

/* Asks the run to stop: it stops at its next step, removes what it made and returns
 * KIV_ERROR_CANCELLED, unless its result is in place already. Safe from any thread and from a
 * signal handler. */
KIV_API void kiv_run_cancel(kiv_run* run);

/* Removes every file the run made and still owns, with nothing but unlinkat: safe in a signal
 * handler, for a program that then ends. */
KIV_API void kiv_run_remove_files(const kiv_run* run);

/* ---------------------------------------------------------------------------------------- */
/* What came of it */

KIV_API kiv_status kiv_run_status(const kiv_run* run);
/* The failure's message as the program prints it (a whole line, with its newline), "" when
 * the run succeeded or has not run. Good until the run is freed. */
KIV_API const char* kiv_run_message(const kiv_run* run);
/* Where in an input the failure was found, where one applies; else -1. */
KIV_API int64_t kiv_run_offset(const kiv_run* run);

/* The table's counts. */
typedef struct kiv_counts {
  int64_t a_better;  /* a match in B, none smaller than A's copy */
  int64_t b_better;  /* a smaller matching copy in B went out */
  int64_t tied;      /* B's smallest match exactly as large as A's copy */
  int64_t unmatched; /* no match in B; also those left out by KIV_MODE_SUB or KIV_MODE_AND */
  int64_t damaged;   /* under test: copies found damaged, the other written instead */
  int64_t untested;  /* under test: copies written that could not be tested */
} kiv_counts;

/* The counts of a run that wrote its output; all 0 otherwise. */
KIV_API void kiv_run_counts(const kiv_run* run, kiv_counts* counts);
/* A's size less the output's, in bytes (negative when the output is larger); 0 when the run
 * wrote no output. */
KIV_API int64_t kiv_run_saved(const kiv_run* run);
/* In the two-name form: nonzero when the result replaced A. */
KIV_API int kiv_run_replaced_a(const kiv_run* run);

/* Which copy of a file went out. */
typedef enum kiv_copy { KIV_COPY_NONE = 0, KIV_COPY_A = 1, KIV_COPY_B = 2 } kiv_copy;

/* What was decided for one file: the table's lines. */
typedef enum kiv_decision {
  KIV_ONLY_A = 0,         /* no match in B: A's copy */
  KIV_A_BETTER = 1,       /* B's matches are larger: A's copy */
  KIV_TIED = 2,           /* B's smallest match is as large: A's copy */
  KIV_B_BETTER = 3,       /* B's copy is smaller, and went out */
  KIV_KEPT_STORED = 4,    /* B's copy is smaller, but A's stays stored (a document's media
                             type, a package's entries read in place) */
  KIV_ONLY_B = 5,         /* KIV_MODE_OR: a file only B has */
  KIV_ELIMINATED_SUB = 6, /* KIV_MODE_SUB: left out, B has it */
  KIV_ELIMINATED_AND = 7, /* KIV_MODE_AND: left out, B does not have it */
  KIV_B_DAMAGED = 8,      /* under test: B's smaller copy is damaged, A's went out */
  KIV_A_DAMAGED = 9       /* under test: A's copy is damaged, B's went out */
} kiv_decision;

typedef struct kiv_entry {
  const char* name;   /* as the archive stores it (A's; B's for KIV_ONLY_B), good until the
                         run is freed */
  size_t name_length; /* bytes of name, which may hold any byte */
  kiv_decision decision;
  kiv_copy copy;   /* the copy that went out, or none */
  int has_a;       /* A has the file: a_size is its copy's */
  int has_b;       /* B has a matching copy: b_size is its smallest one's */
  uint64_t a_size; /* compressed sizes */
  uint64_t b_size;
  int untested; /* under test: the copy that went out could not be tested */
} kiv_entry;

/* The files of a run that wrote its output, one per line of its table, in the table's order;
 * 0 otherwise. */
KIV_API size_t kiv_run_entry_count(const kiv_run* run);
/* Fills `entry` with file number `index`. Returns 0, or -1 when there is no such file. */
KIV_API int kiv_run_entry(const kiv_run* run, size_t index, kiv_entry* entry);

#ifdef __cplusplus
}
#endif

#endif /* KIV_H */
