#include "image/kernels/lsd_result.hpp"

#include "common/decimal.hpp"
#include "native/memory.hpp"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>

namespace korvane::image {

namespace {

// Uninitialised storage: every call overwrites the samples it hands over.
struct SampleBuffer {
  std::unique_ptr<double[]> data;
  std::size_t size = 0;
};

thread_local SampleBuffer t_samples;

// The ASCII characters str.strip() removes (it removes more outside ASCII, which is never canonical).
bool is_strip_space(char c) {
  return c == ' ' || (c >= '\t' && c <= '\r') || (c >= '\x1c' && c <= '\x1f');
}

// A token the interpreter's float() reads to the same value from_chars gives: digits, one optional
// leading '-', '.', and an exponent. Anything else (inf, nan, '+', '_', white space) is not canonical.
bool plain_float_chars(std::string_view tok) {
  for (char c : tok) {
    if (!((c >= '0' && c <= '9') || c == '.' || c == '-' || c == 'e' || c == 'E' || c == '+')) return false;
  }
  return !tok.empty() && tok.front() != '+';
}

template <typename T>
bool parse_whole(std::string_view tok, T &value) {
  const char *end = tok.data() + tok.size();
  const auto res = std::from_chars(tok.data(), end, value);
  return res.ec == std::errc() && res.ptr == end;
}

using korvane::kPow10;

#if defined(__SIZEOF_INT128__)
using u128 = unsigned __int128;

int bit_width(u128 n) {
  const auto high = static_cast<std::uint64_t>(n >> 64);
  return static_cast<int>(high != 0 ? 64 + std::bit_width(high) : std::bit_width(static_cast<std::uint64_t>(n)));
}

// w 10^q (w > 0, |q| <= 19) as the nearest double, ties to even, from exact integers: the product
// itself for q >= 0 (below 10^38), and for q < 0 a quotient of 63 or 64 bits with its remainder.
double nearest_double(std::uint64_t w, int q) {
  std::uint64_t mant;
  int exp2;  // the value is mant 2^exp2, mant rounded to 53 bits
  if (q >= 0) {
    const u128 n = u128{w} * kPow10[q];
    const int bits = bit_width(n);
    if (bits <= 53) return static_cast<double>(static_cast<std::uint64_t>(n));
    const int shift = bits - 53;
    mant = static_cast<std::uint64_t>(n >> shift);
    const u128 rest = n & ((u128{1} << shift) - 1), half = u128{1} << (shift - 1);
    mant += (rest > half || (rest == half && (mant & 1) != 0)) ? 1 : 0;
    exp2 = shift;
  } else {
    const std::uint64_t d = kPow10[-q];
    // w 2^s / d lies in [2^62, 2^64), and w 2^s < 2^127.
    const int s = 63 - static_cast<int>(std::bit_width(w)) + static_cast<int>(std::bit_width(d));
    const u128 n = u128{w} << s;
    std::uint64_t quo, rem;
#if defined(__x86_64__)
    // One 128-by-64-bit division: the quotient fits in 64 bits.
    __asm__("divq %4" : "=a"(quo), "=d"(rem) : "a"(static_cast<std::uint64_t>(n)), "d"(static_cast<std::uint64_t>(n >> 64)), "rm"(d));
#else
    quo = static_cast<std::uint64_t>(n / d);
    rem = static_cast<std::uint64_t>(n - u128{quo} * d);
#endif
    const int shift = static_cast<int>(std::bit_width(quo)) - 53;
    mant = quo >> shift;
    const std::uint64_t rest = quo & ((std::uint64_t{1} << shift) - 1), half = std::uint64_t{1} << (shift - 1);
    mant += (rest > half || (rest == half && (rem != 0 || (mant & 1) != 0))) ? 1 : 0;
    exp2 = shift - s;
  }
  if (mant == std::uint64_t{1} << 53) {
    mant >>= 1;
    ++exp2;
  }
  // Between 1e-19 and 1e38: a normal double.
  const auto biased = static_cast<std::uint64_t>(exp2 + 52 + 1023);
  return std::bit_cast<double>(biased << 52 | (mant & ((std::uint64_t{1} << 52) - 1)));
}
#endif

#if defined(__SIZEOF_INT128__)
bool is_digit(char c) { return static_cast<unsigned char>(c - '0') < 10; }

// Eight bytes of the text at once, as one word with the first byte lowest.
std::uint64_t load8(const char *p) {
  std::uint64_t chunk;
  std::memcpy(&chunk, p, 8);
  if constexpr (std::endian::native == std::endian::big) chunk = __builtin_bswap64(chunk);
  return chunk;
}

// Non-zero exactly in the bytes of `chunk` up to the first that is not a digit (0x30..0x39: the
// high nibble is 3 and stays 3 when 6 is added); bytes after it may be marked either way, as a
// carry from it may reach them.
std::uint64_t non_digits(std::uint64_t chunk) {
  constexpr std::uint64_t kHigh = 0xF0F0F0F0F0F0F0F0u, kThrees = 0x3030303030303030u;
  return ((chunk & kHigh) ^ kThrees) | (((chunk + 0x0606060606060606u) & kHigh) ^ kThrees);
}

// The value of eight digit bytes, the first most significant.
std::uint64_t eight_digit_value(std::uint64_t chunk) {
  chunk -= 0x3030303030303030u;
  chunk = chunk * 10 + (chunk >> 8);  // pairs in every other byte
  return (((chunk & 0x000000FF000000FFu) * (100 + (std::uint64_t{1000000} << 32))) +
          (((chunk >> 16) & 0x000000FF000000FFu) * (1 + (std::uint64_t{10000} << 32)))) >>
         32;
}

// Appends the digits at p to w and returns where they end; `count` grows by their number. Eight
// bytes are read at a time while the text has them: a run of k < 8 digits is shifted up and led
// by '0's to make eight.
const char *take_digits(const char *p, const char *end, std::uint64_t &w, int &count) {
  while (end - p >= 8) {
    const std::uint64_t chunk = load8(p), marks = non_digits(chunk);
    if (marks == 0) {
      w = w * 100000000u + eight_digit_value(chunk);  // wraps only past 19 digits, which the caller refuses
      count += 8;
      p += 8;
      continue;
    }
    const int k = std::countr_zero(marks) >> 3;
    if (k > 0) {
      const int pad = 8 * (8 - k);
      w = w * kPow10[k] + eight_digit_value(chunk << pad | 0x3030303030303030u >> (64 - pad));
      count += k;
      p += k;
    }
    return p;
  }
  for (; p != end && is_digit(*p); ++p, ++count) w = w * 10 + static_cast<std::uint64_t>(*p - '0');
  return p;
}
#endif

// A value token of the form lsdGet writes ('-'? digits ('.' digits)? ([eE] [+-]? digits)?, ending
// at a space or at `end`) converted by nearest_double, and the end of the token; nullptr for every
// other token, and for values of more than 19 significant digits or beyond 10^+-19, which
// from_chars then reads.
const char *own_decimal(const char *p, const char *end, double &value) {
#if defined(__SIZEOF_INT128__)
  const bool negative = p != end && *p == '-';
  if (negative) ++p;
  std::uint64_t w = 0;
  int significant = 0, q = 0;  // w holds the digits from the first non-zero one on
  const char *first = p;
  while (p != end && *p == '0') ++p;
  p = take_digits(p, end, w, significant);
  if (p == first) return nullptr;
  if (p != end && *p == '.') {
    first = ++p;
    if (significant == 0)
      for (; p != end && *p == '0'; ++p) --q;
    const char *digits = p;
    p = take_digits(p, end, w, significant);
    q -= static_cast<int>(p - digits);
    if (p == first) return nullptr;
  }
  if (p != end && (*p == 'e' || *p == 'E')) {
    ++p;
    const bool down = p != end && *p == '-';
    if (p != end && (*p == '-' || *p == '+')) ++p;
    int exponent = 0;
    first = p;
    for (; p != end && is_digit(*p) && p - first < 4; ++p) exponent = exponent * 10 + (*p - '0');
    if (p == first || (p != end && is_digit(*p))) return nullptr;
    q += down ? -exponent : exponent;
  }
  if ((p != end && *p != ' ') || significant > 19) return nullptr;
  if (w == 0) {
    value = negative ? -0.0 : 0.0;
    return p;
  }
  if (q < -19 || q > 19) return nullptr;
  const double v = nearest_double(w, q);
  value = negative ? -v : v;
  return p;
#else
  (void)p;
  (void)end;
  (void)value;
  return nullptr;
#endif
}

}  // namespace

double *thread_sample_buffer(std::size_t n) {
  SampleBuffer &b = t_samples;
  if (b.size < n) {
    b.data.reset();  // the old buffer goes first, so that two are never held at once
    b.size = 0;
    b.data.reset(new double[n]);
    b.size = n;
  }
  return b.data.get();
}

void settle_thread_sample_buffer() {
  SampleBuffer &b = t_samples;
  if (b.size * sizeof(double) > korvane::kept_buffer_limit()) {
    b.data.reset();
    b.size = 0;
  }
}

bool read_own_decimal(std::string_view tok, double &value) {
  const char *end = tok.data() + tok.size();
  return own_decimal(tok.data(), end, value) == end;
}

bool parse_canonical_result(std::string_view text, ParsedResult &out) {
  std::size_t b = 0, e = text.size();
  while (b < e && is_strip_space(text[b])) ++b;
  while (e > b && is_strip_space(text[e - 1])) --e;
  text = text.substr(b, e - b);
  out.values.clear();
  std::size_t pos = 0;
  for (int index = 0; index < 2; ++index) {
    const std::size_t space = text.find(' ', pos);
    const std::string_view tok = text.substr(pos, space == std::string_view::npos ? text.size() - pos : space - pos);
    std::int64_t v;
    if (tok.empty() || tok.front() == '+' || !parse_whole(tok, v)) return false;
    (index == 0 ? out.count : out.dim) = v;
    if (space == std::string_view::npos) return index == 1;
    pos = space + 1;
  }
  // Every value takes at least two characters of the text, which bounds the reservation whatever
  // count and dim claim.
  if (out.count > 0 && out.dim > 0 && out.count <= static_cast<std::int64_t>(text.size()) / out.dim)
    out.values.reserve(static_cast<std::size_t>(out.count * out.dim));
  const char *p = text.data() + pos, *const end = text.data() + text.size();
  for (;;) {
    double v;
    const char *after = own_decimal(p, end, v);
    if (after == nullptr) {
      const auto *space = static_cast<const char *>(std::memchr(p, ' ', static_cast<std::size_t>(end - p)));
      after = space != nullptr ? space : end;
      const std::string_view tok(p, static_cast<std::size_t>(after - p));
      if (!plain_float_chars(tok) || !parse_whole(tok, v) || !std::isfinite(v)) return false;
    }
    out.values.push_back(v);
    if (after == end) return true;
    p = after + 1;
  }
}

}  // namespace korvane::image
