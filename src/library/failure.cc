// Failures and their messages.

#include "failure.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr char k_no_memory_for_message[] = "Out of memory (messages)\n";

// The message of `format` and `arguments` in memory of its own, or nullptr.
__attribute__((format(printf, 1, 0))) char* format_message(const char* format,
                                                           std::va_list arguments) {
  // Measuring uses up `arguments`, so the second pass, which writes, needs a list of its own.
  std::va_list again;
  va_copy(again, arguments);
  const int length = std::vsnprintf(nullptr, 0, format, arguments);
  // The length leaves out the terminator: "ab\n" measures 3 and takes 4 bytes. A negative length,
  // a formatting error, ends in nullptr just as failed memory does.
  char* message = length >= 0 ? static_cast<char*>(std::malloc(length + 1)) : nullptr;
  if (message != nullptr) (void)std::vsnprintf(message, length + 1, format, again);
  va_end(again);
  return message;
}

}  // namespace

// Only for a message from malloc: the destructor tests owned_ first, since freeing a constant is
// undefined.
void Failure::release() {
  std::free(const_cast<char*>(message_));
  message_ = nullptr;
  owned_ = false;
}

Failure Failure::formatted(FailureKind kind, std::int64_t offset, const char* format,
                           std::va_list arguments) {
  Failure failure;
  failure.kind_ = kind;
  failure.offset_ = offset;
  char* message = format_message(format, arguments);
  failure.message_ = message != nullptr ? message : k_no_memory_for_message;
  // The fallback constant stays unowned, so the destructor leaves it alone.
  failure.owned_ = message != nullptr;
  return failure;
}

Failure Failure::of(FailureKind kind, const char* format, ...) {
  std::va_list arguments;
  va_start(arguments, format);
  Failure failure = formatted(kind, -1, format, arguments);
  va_end(arguments);
  return failure;
}

Failure Failure::at(FailureKind kind, std::int64_t offset, const char* format, ...) {
  std::va_list arguments;
  va_start(arguments, format);
  Failure failure = formatted(kind, offset, format, arguments);
  va_end(arguments);
  return failure;
}

Failure Failure::system(FailureKind kind, const char* prefix, int error) {
  // As an argument, not the format, a prefix holding "%" prints unchanged.
  return of(kind, "%s: %s\n", prefix, std::strerror(error));
}

// Keeps the pointer without copying, so `message` must outlive the failure and whatever it is
// moved into.
Failure Failure::fixed(FailureKind kind, const char* message) {
  Failure failure;
  failure.kind_ = kind;
  failure.message_ = message;
  return failure;
}
