// Where a run's report goes (report.cc): the table, the summary and the savings line for the
// user's standard output, the notes for standard error, and the overwrite question. The run
// prints nothing itself; its caller says how each reaches the user.

#pragma once

#include <cstddef>

struct RunReport {
  void* context = nullptr;
  // Text for the user's standard output, in pieces, in order. None: the text goes nowhere.
  void (*print)(void* context, const char* text, std::size_t length) = nullptr;
  // A line for standard error that does not end the run. None: it goes nowhere.
  void (*note)(void* context, const char* text, std::size_t length) = nullptr;
  // Called before anything is decided about the result: false when what was printed did not
  // reach the user, and the run fails (the caller has said why). None: always true.
  bool (*flush)(void* context) = nullptr;
  // Whether the file that stands at `path` may be overwritten. None: yes.
  bool (*ask_overwrite)(void* context, const char* path) = nullptr;
};

// Prints `length` bytes of `text` through `report`.
void report_text(const RunReport& report, const char* text, std::size_t length);

// Prints the text of `format` filled in as printf fills it in through `report`.
void report_printf(const RunReport& report, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

// Notes the line of `format` filled in through `report`.
void report_note(const RunReport& report, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

bool report_flush(const RunReport& report);
bool report_ask_overwrite(const RunReport& report, const char* path);
