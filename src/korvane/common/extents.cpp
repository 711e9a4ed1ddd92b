/*
 * Converts 64-bit extents and offsets to this platform's size types and combines sizes, throwing
 * where the arithmetic would otherwise wrap. The representability checks share one error path that
 * names the quantity and the word width. The memory check is separate: it compares a finished byte
 * count with the total the system reports and throws its own type.
 */
#include "common/extents.hpp"

#include <sys/sysinfo.h>

#include <cinttypes>
#include <climits>
#include <cstdio>
#include <limits>
#include <stdexcept>

namespace korvane {

namespace {

constexpr int kSizeBits = static_cast<int>(sizeof(std::size_t) * CHAR_BIT);

[[noreturn]] void too_large(const char *what, const std::string &detail) {
  throw std::length_error(std::string(what) + ": " + detail + " does not fit this platform's " +
                          std::to_string(kSizeBits) + "-bit sizes");
}

// 1.5 GiB, 4.0 PiB: a byte count as a reader takes it in.
std::string in_units(std::uint64_t bytes) {
  const char *units[] = {"bytes", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  double v = static_cast<double>(bytes);
  int u = 0;
  // The largest 64-bit count rounds to 2^64 as a double and stops after six divisions at 16.0 EiB,
  // the last unit.
  while (v >= 1024.0 && u < 6) {
    v /= 1024.0;
    ++u;
  }
  char text[32];
  std::snprintf(text, sizeof text, u == 0 ? "%.0f %s" : "%.1f %s", v, units[u]);
  return text;
}

}  // namespace

std::size_t to_size(std::int64_t value, const char *what) {
  if (value < 0) throw std::length_error(std::string(what) + ": negative size " + std::to_string(value));
  // The sign test has to come first: cast to unsigned, -1 becomes 2^64 - 1, which a 64-bit size_t
  // would accept.
  if (static_cast<std::uint64_t>(value) > std::numeric_limits<std::size_t>::max())
    too_large(what, "size " + std::to_string(value));
  return static_cast<std::size_t>(value);
}

std::ptrdiff_t to_offset(std::int64_t value, const char *what) {
  if (value < std::numeric_limits<std::ptrdiff_t>::min() || value > std::numeric_limits<std::ptrdiff_t>::max())
    too_large(what, "offset " + std::to_string(value));
  return static_cast<std::ptrdiff_t>(value);
}

std::size_t checked_product(std::initializer_list<std::size_t> factors, const char *what) {
  std::size_t n = 1;
  bool overflow = false;
  // The flag remembers any overflow, because n wraps and may look valid later: with 64-bit sizes,
  // 2^32 x 2^32 wraps to 0, and 0 x 5 reports nothing.
  for (std::size_t f : factors) overflow |= __builtin_mul_overflow(n, f, &n);
  if (overflow) {
    std::string shape;
    for (std::size_t f : factors) shape += (shape.empty() ? "" : " x ") + std::to_string(f);
    too_large(what, shape);
  }
  return n;
}

std::size_t checked_sum(std::size_t a, std::size_t b, const char *what) {
  std::size_t n = 0;
  if (__builtin_add_overflow(a, b, &n)) too_large(what, std::to_string(a) + " + " + std::to_string(b));
  return n;
}

std::size_t buffer_bytes(std::size_t count, std::size_t element_size, const char *what) {
  std::size_t n = 0;
  // Fitting size_t is not enough: 2^60 elements of 8 bytes make 2^63, which a 64-bit size_t holds
  // but ptrdiff_t does not.
  if (__builtin_mul_overflow(count, element_size, &n) ||
      n > static_cast<std::size_t>(std::numeric_limits<std::ptrdiff_t>::max()))
    too_large(what, "a buffer of " + std::to_string(count) + " elements of " + std::to_string(element_size) +
                        " bytes");
  return n;
}

std::size_t machine_memory() {
  struct sysinfo info {};
  if (sysinfo(&info) != 0) return std::numeric_limits<std::size_t>::max();  // unknown: no limit of ours
  const std::uint64_t unit = info.mem_unit ? info.mem_unit : 1;
  std::uint64_t total = 0;
  // The totals count blocks of mem_unit bytes. Widening before the addition keeps the sum from
  // wrapping where they are 32 bits, and a total beyond size_t saturates.
  if (__builtin_mul_overflow(static_cast<std::uint64_t>(info.totalram) + info.totalswap, unit, &total) ||
      total > std::numeric_limits<std::size_t>::max())
    return std::numeric_limits<std::size_t>::max();
  return static_cast<std::size_t>(total);
}

void require_memory(std::size_t bytes, const char *what) {
  const std::size_t have = machine_memory();
  // Compares with installed, not free, memory; a request equal to the total passes.
  if (bytes > have)
    throw OutOfMemory(std::string(what) + " needs " + in_units(bytes) + ", more than this machine's " +
                      in_units(have) + " of memory and swap");
}

}  // namespace korvane
