#include "native/memory.hpp"

#include <sys/sysinfo.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>

namespace korvane {

namespace {

// This machine's physical memory and swap in bytes, as the kernel reports them; false when it
// cannot be read.
bool probe_memory(std::uint64_t &physical, std::uint64_t &swap) {
  struct sysinfo info {};
  if (sysinfo(&info) != 0) return false;
  const std::uint64_t unit = info.mem_unit ? info.mem_unit : 1;
  return !__builtin_mul_overflow(static_cast<std::uint64_t>(info.totalram), unit, &physical) &&
         !__builtin_mul_overflow(static_cast<std::uint64_t>(info.totalswap), unit, &swap);
}

// 1.5 GiB, 4.0 PiB: a byte count as a reader takes it in.
std::string in_units(std::uint64_t bytes) {
  const char *units[] = {"bytes", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  double v = static_cast<double>(bytes);
  int u = 0;
  while (v >= 1024.0 && u < 6) {
    v /= 1024.0;
    ++u;
  }
  char text[32];
  std::snprintf(text, sizeof text, u == 0 ? "%.0f %s" : "%.1f %s", v, units[u]);
  return text;
}

}  // namespace

void require_memory(std::size_t bytes, const char *what) {
  std::uint64_t physical = 0, swap = 0, have = 0;
  // Memory that cannot be read sets no limit of ours.
  if (!probe_memory(physical, swap) || __builtin_add_overflow(physical, swap, &have) || bytes <= have) return;
  throw OutOfMemory(std::string(what) + " needs " + in_units(bytes) + ", more than this machine's " +
                    in_units(have) + " of memory and swap");
}

std::size_t kept_buffer_limit() {
  static const std::size_t limit = [] {
    constexpr std::uint64_t kAtMost = std::uint64_t{64} << 20;
    std::uint64_t physical = 0, swap = 0;
    if (!probe_memory(physical, swap) || physical == 0) return static_cast<std::size_t>(kAtMost / 4);
    return static_cast<std::size_t>(std::min(kAtMost, physical / 32));
  }();
  return limit;
}

}  // namespace korvane
