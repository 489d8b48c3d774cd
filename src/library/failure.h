// How a run fails: a value that each stage hands back to the one that called it, up to the
// caller of the run, which reports it. A failure carries its kind, the message the user sees
// (a whole line, as printed on standard error) and, where one applies, the offset in an input
// it names. Nothing here knows about a run.

#pragma once

#include <cstdarg>
#include <cstdint>
#include <utility>

// What kind of failure it is, as a caller that does not read messages tells them apart.
enum class FailureKind {
  None = 0,
  Usage,         // the request cannot be run as given (names, paths, the answer to a question)
  OutOfMemory,   // memory ran out
  CannotOpen,    // an input cannot be opened or read from the start
  CannotCreate,  // the output cannot be created or put in place
  ReadFailed,    // an input could not be read
  WriteFailed,   // the output could not be written (a full disk, the file-size limit)
  CorruptInput,  // an input is no archive kiv can read one way
  Unsupported,   // an input holds something kiv does not re-pack
  DamagedCopy,   // /t: no sound copy of a file
  InputChanged,  // an input changed while it was read
  ResultKept,    // the result could not replace A and is kept where the message says
  ReportFailed,  // the caller could not take what the run reported (standard output)
  Cancelled,     // the caller asked the run to stop
  Internal,      // a fault of kiv's own
};

class [[nodiscard]] Failure {
 public:
  Failure() = default;
  Failure(Failure&& other) noexcept { swap(other); }
  Failure& operator=(Failure&& other) noexcept {
    Failure moved(std::move(other));
    swap(moved);
    return *this;
  }
  Failure(const Failure&) = delete;
  Failure& operator=(const Failure&) = delete;
  // Inline, so that the many functions that return no failure cost no call to end one.
  ~Failure() {
    if (owned_) release();
  }

  // A failure whose message is `format` filled in as printf fills it in. A message that finds
  // no memory is "Out of memory (messages)".
  static Failure of(FailureKind kind, const char* format, ...)
      __attribute__((format(printf, 2, 3)));
  // The same, naming the offset in an input where the fault was found.
  static Failure at(FailureKind kind, std::int64_t offset, const char* format, ...)
      __attribute__((format(printf, 3, 4)));
  // "PREFIX: the system's text for `error`", as perror prints it.
  static Failure system(FailureKind kind, const char* prefix, int error);
  // A message that is a constant, which needs no memory: the failures of memory itself.
  static Failure fixed(FailureKind kind, const char* message);

  // Whether this is a failure at all: a default one is none.
  explicit operator bool() const { return kind_ != FailureKind::None; }
  FailureKind kind() const { return kind_; }
  // The whole message with its newline; "" for none.
  const char* message() const { return message_ != nullptr ? message_ : ""; }
  std::int64_t offset() const { return offset_; }  // -1 where none applies

 private:
  void release();  // frees the message, which is the failure's own
  // A failure of `kind` at `offset` whose message is `format` filled in with `arguments`.
  static Failure formatted(FailureKind kind, std::int64_t offset, const char* format,
                           std::va_list arguments) __attribute__((format(printf, 3, 0)));
  void swap(Failure& other) noexcept {
    std::swap(kind_, other.kind_);
    std::swap(message_, other.message_);
    std::swap(owned_, other.owned_);
    std::swap(offset_, other.offset_);
  }
  FailureKind kind_ = FailureKind::None;
  const char* message_ = nullptr;
  bool owned_ = false;  // message_ is malloc'd
  std::int64_t offset_ = -1;
};

// What a stage makes, or its failure. T must be default-constructible and movable.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}              // NOLINT(google-explicit-constructor)
  Result(Failure failure) : failure_(std::move(failure)) {}  // NOLINT
  bool ok() const { return !failure_; }
  T& value() { return value_; }
  const T& value() const { return value_; }
  Failure take_failure() { return std::move(failure_); }
  const Failure& failure() const { return failure_; }

 private:
  T value_{};
  Failure failure_;
};
