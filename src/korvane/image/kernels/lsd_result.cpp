#include "image/kernels/lsd_result.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <memory>

#include <unistd.h>

namespace korvane::image {

namespace {

std::size_t kept_sample_bytes() {
  static const std::size_t limit = [] {
    constexpr std::uint64_t kAtMost = std::uint64_t{64} << 20;
    const long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGESIZE);
    if (pages <= 0 || page <= 0) return static_cast<std::size_t>(kAtMost / 4);
    const std::uint64_t memory = static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page);
    return static_cast<std::size_t>(std::min(kAtMost, memory / 32));
  }();
  return limit;
}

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
  if (b.size * sizeof(double) > kept_sample_bytes()) {
    b.data.reset();
    b.size = 0;
  }
}

bool parse_canonical_result(std::string_view text, ParsedResult &out) {
  std::size_t b = 0, e = text.size();
  while (b < e && is_strip_space(text[b])) ++b;
  while (e > b && is_strip_space(text[e - 1])) --e;
  text = text.substr(b, e - b);
  out.values.clear();
  std::size_t index = 0;
  std::size_t pos = 0;
  while (true) {
    const std::size_t space = text.find(' ', pos);
    const std::string_view tok = text.substr(pos, space == std::string_view::npos ? text.size() - pos : space - pos);
    if (index < 2) {
      std::int64_t v;
      if (tok.empty() || tok.front() == '+' || !parse_whole(tok, v)) return false;
      (index == 0 ? out.count : out.dim) = v;
      // Every value takes at least two characters of the text, which bounds the reservation
      // whatever count and dim claim.
      if (index == 1 && out.count > 0 && out.dim > 0 && out.count <= static_cast<std::int64_t>(text.size()) / out.dim)
        out.values.reserve(static_cast<std::size_t>(out.count * out.dim));
    } else {
      double v;
      if (!plain_float_chars(tok) || !parse_whole(tok, v) || !std::isfinite(v)) return false;
      out.values.push_back(v);
    }
    ++index;
    if (space == std::string_view::npos) break;
    pos = space + 1;
  }
  return index >= 2;
}

}  // namespace korvane::image
