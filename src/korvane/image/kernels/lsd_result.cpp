#include "image/kernels/lsd_result.hpp"

#include "native/memory.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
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

bool parse_canonical_result(std::string_view text, ParsedResult &out) {
  std::size_t b = 0, e = text.size();
  while (b < e && is_strip_space(text[b])) ++b;
  while (e > b && is_strip_space(text[e - 1])) --e;
  text = text.substr(b, e - b);
  out.values.clear();
  const char *p = text.data(), *const end = p + text.size();
  // Reads the token at p and steps past the space after it: false unless from_chars takes all of
  // it. It takes no '+', '_' or white space, only what int() and float() read to the same value,
  // and besides that inf and nan, which the values refuse.
  auto take = [&p, end](auto &value) {
    const auto res = std::from_chars(p, end, value);
    if (res.ec != std::errc() || (res.ptr != end && *res.ptr != ' ')) return false;
    p = res.ptr == end ? end : res.ptr + 1;
    return true;
  };
  if (!take(out.count) || p == end || !take(out.dim)) return false;
  // Every value takes at least two characters of the text, which bounds the reservation whatever
  // count and dim claim.
  if (out.count > 0 && out.dim > 0 && out.count <= static_cast<std::int64_t>(text.size()) / out.dim)
    out.values.reserve(static_cast<std::size_t>(out.count * out.dim));
  while (p != end) {
    double v;
    if (!take(v) || !std::isfinite(v)) return false;
    out.values.push_back(v);
  }
  return true;
}

}  // namespace korvane::image
