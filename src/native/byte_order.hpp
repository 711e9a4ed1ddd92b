// Byte order of array data (plain C++, library korvane_native).
#pragma once

#include <bit>

namespace korvane {

// Whether samples of a NumPy byte-order character (dtype.byteorder) are in this machine's order,
// as dtype.isnative says for a plain dtype: '=' (native), '|' (single bytes), or the machine's own
// order spelled out, '<' little or '>' big. Read natively, it costs no attribute lookup.
constexpr bool native_byte_order(char order) {
  constexpr char kMachine = std::endian::native == std::endian::little ? '<' : '>';
  return order == '=' || order == '|' || order == kMachine;
}

}  // namespace korvane
