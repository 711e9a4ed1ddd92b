// What this machine's memory allows (plain C++, library korvane_native): a buffer larger than the
// memory and swap throws OutOfMemory, a std::bad_alloc with a message (Python MemoryError), since
// it cannot be had and asking for it would at best fail late and at worst bring the out-of-memory
// killer; and how much a buffer kept from one call to the next may hold.
#pragma once

#include <cstddef>
#include <new>
#include <string>
#include <utility>

namespace korvane {

class OutOfMemory : public std::bad_alloc {
 public:
  explicit OutOfMemory(std::string message) : message_(std::move(message)) {}
  const char *what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

// Throws OutOfMemory when `bytes` exceed this machine's physical memory plus swap (no limit when
// they cannot be read).
void require_memory(std::size_t bytes, const char *what);

// The most a buffer that a thread keeps from one call to the next may hold (fresh memory costs a
// page fault per 4 KiB on first touch): 1/32 of the physical memory, at most 64 MiB (16 MiB when the
// memory cannot be read). A larger buffer is freed after its call.
std::size_t kept_buffer_limit();

}  // namespace korvane
