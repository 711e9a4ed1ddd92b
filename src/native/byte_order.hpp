// Byte order of array data (plain C++, library korvane_native).
#pragma once

#include <bit>

namespace korvane {

// dtype.isnative of a plain dtype, from its dtype.byteorder: '=' (native), '|' (single bytes), or
// the machine's own order spelled out ('<' little, '>' big).
constexpr bool native_byte_order(char order) {
  constexpr char kMachine = std::endian::native == std::endian::little ? '<' : '>';
  return order == '=' || order == '|' || order == kMachine;
}

}  // namespace korvane
