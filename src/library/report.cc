// The run's report, formatted here and handed to the caller's functions.

#include "report.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace {

// Formats into a buffer on the stack, or into memory of its own when the text is longer (a
// long name or path), and hands the text to `emit`. Text that finds no memory is dropped.
__attribute__((format(printf, 3, 0))) void emit_formatted(
    const RunReport& report, void (*emit)(void* context, const char* text, std::size_t length),
    const char* format, std::va_list arguments) {
  if (emit == nullptr) return;
  char local[512];
  std::va_list again;
  va_copy(again, arguments);
  const int length = std::vsnprintf(local, sizeof local, format, arguments);
  if (length < 0) {
    va_end(again);
    return;
  }
  if (static_cast<std::size_t>(length) < sizeof local) {
    emit(report.context, local, static_cast<std::size_t>(length));
  } else if (char* text = static_cast<char*>(std::malloc(static_cast<std::size_t>(length) + 1))) {
    (void)std::vsnprintf(text, static_cast<std::size_t>(length) + 1, format, again);
    emit(report.context, text, static_cast<std::size_t>(length));
    std::free(text);
  }
  va_end(again);
}

}  // namespace

void report_text(const RunReport& report, const char* text, std::size_t length) {
  if (report.print != nullptr && length > 0) report.print(report.context, text, length);
}

void report_printf(const RunReport& report, const char* format, ...) {
  std::va_list arguments;
  va_start(arguments, format);
  emit_formatted(report, report.print, format, arguments);
  va_end(arguments);
}

void report_note(const RunReport& report, const char* format, ...) {
  std::va_list arguments;
  va_start(arguments, format);
  emit_formatted(report, report.note, format, arguments);
  va_end(arguments);
}

bool report_flush(const RunReport& report) {
  return report.flush == nullptr || report.flush(report.context);
}

bool report_ask_overwrite(const RunReport& report, const char* path) {
  return report.ask_overwrite == nullptr || report.ask_overwrite(report.context, path);
}
