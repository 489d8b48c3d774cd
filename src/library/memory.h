// Blocks of malloc'd memory held by their owner, released when it goes. kiv allocates with
// malloc and its kin (never with a throwing new), so that memory that runs out is a failure
// the run reports rather than an exception.

#pragma once

#include <cstddef>
#include <cstdlib>
#include <memory>

struct FreeDeleter {
  void operator()(void* block) const noexcept { std::free(block); }
};

// A block of Ts from malloc; nullptr for none.
template <typename T>
using MallocPtr = std::unique_ptr<T, FreeDeleter>;

// Room for `count` Ts, uninitialised; nullptr when memory runs out.
template <typename T>
MallocPtr<T> allocate_block(std::size_t count) {
  return MallocPtr<T>(static_cast<T*>(std::malloc(count > 0 ? count * sizeof(T) : 1)));
}
