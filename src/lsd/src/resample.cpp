// The Gaussian resampler: per-output kernels along each axis and the two passes over row rings.
#include "resample.hpp"

#include <algorithm>
#include <cmath>

namespace lsd {

int mirror(std::int64_t j, std::int64_t len) {
  const std::int64_t period = 2 * len;
  j %= period;
  if (j < 0) j += period;
  if (j >= len) j = period - 1 - j;
  return static_cast<int>(j);
}

void build_axis_filter(AxisFilter &f, int out_len, int in_len, double scale, double sigma, int half) {
  f.taps = 2 * half + 1;
  const auto total = static_cast<std::size_t>(out_len) * static_cast<std::size_t>(f.taps);
  f.weight.resize(total);
  f.index.resize(total);
  f.first.resize(static_cast<std::size_t>(out_len));
  for (int o = 0; o < out_len; ++o) {
    const double u = static_cast<double>(o) / scale;
    const double c = std::floor(u + 0.5);
    const double m = static_cast<double>(half) + u - c;
    double *w = &f.weight[static_cast<std::size_t>(o) * static_cast<std::size_t>(f.taps)];
    int *ix = &f.index[static_cast<std::size_t>(o) * static_cast<std::size_t>(f.taps)];
    double sum = 0.0;
    for (int i = 0; i < f.taps; ++i) {
      const double d = (static_cast<double>(i) - m) / sigma;
      w[i] = std::exp(-0.5 * d * d);
      sum += w[i];
      ix[i] = mirror(static_cast<std::int64_t>(c) - half + i, in_len);
    }
    for (int i = 0; i < f.taps; ++i) w[i] /= sum;
    f.first[static_cast<std::size_t>(o)] = static_cast<int>(c) - half;
  }
}

Resampler::Resampler(const double *img, int rows, int cols, double scale, double sigma, int half, int xs, int ys)
    : img_(img), cols_(cols), xs_(static_cast<std::size_t>(xs)) {
  build_axis_filter(fx_, xs, cols, scale, sigma, half);
  build_axis_filter(fy_, ys, rows, scale, sigma, half);
  // Input rows are copied with their mirrored margins, so that every output's taps are consecutive
  // samples. Tap positions run from -half to cols + half (the last output's centre is <= cols).
  margin_ = static_cast<std::size_t>(half) + 1;
  padded_.resize(static_cast<std::size_t>(cols) + 2 * margin_);
  for (std::size_t j = 0; j < margin_; ++j) {
    const auto off = static_cast<std::int64_t>(j) + 1;
    left_.push_back(mirror(-off, cols));
    right_.push_back(mirror(static_cast<std::int64_t>(cols) - 1 + off, cols));
  }
  slots_ = static_cast<std::size_t>(fx_.taps) + 2;  // a row's taps span at most `taps` input rows
  tmp_.resize(slots_ * xs_);
  tmp_tag_.assign(slots_, -1);
  out_.resize(2 * xs_);
}

const double *Resampler::row(int y) {
  double *o = &out_[static_cast<std::size_t>(y & 1) * xs_];
  if (out_tag_[y & 1] == y) return o;
  const auto n = static_cast<std::size_t>(fy_.taps);
  const double *w = &fy_.weight[static_cast<std::size_t>(y) * n];
  const int *ix = &fy_.index[static_cast<std::size_t>(y) * n];
  for (std::size_t i = 0; i < n; ++i) pass_a(ix[i]);
  rows_.resize(n);
  for (std::size_t i = 0; i < n; ++i) rows_[i] = &tmp_[(static_cast<std::size_t>(ix[i]) % slots_) * xs_];
  if (n == 7)
    filter_column<7>(w, o);
  else
    filter_column<0>(w, o);
  out_tag_[y & 1] = y;
  return o;
}

// Pass A of input row r into its ring slot, unless it is there already.
void Resampler::pass_a(int r) {
  const std::size_t slot = static_cast<std::size_t>(r) % slots_;
  if (tmp_tag_[slot] == r) return;
  tmp_tag_[slot] = r;
  const double *src = img_ + static_cast<std::size_t>(r) * static_cast<std::size_t>(cols_);
  double *pad = padded_.data();
  std::copy(src, src + cols_, pad + margin_);
  for (std::size_t j = 0; j < margin_; ++j) {
    pad[margin_ - 1 - j] = src[left_[j]];
    pad[margin_ + static_cast<std::size_t>(cols_) + j] = src[right_[j]];
  }
  // pad[p] holds input position p - margin_.
  const double *in = pad + margin_;
  double *o = &tmp_[slot * xs_];
  // The default parameters give 7 taps; a fixed count lets the compiler unroll the sum.
  if (fx_.taps == 7)
    filter_row<7>(in, o);
  else
    filter_row<0>(in, o);
}

// Pass B: each output sums its taps in order from 0.0 in a register, so the output row is written
// once instead of read and written once per tap.
template <std::size_t kTaps>
void Resampler::filter_column(const double *w, double *o) const {
  const std::size_t n = kTaps != 0 ? kTaps : rows_.size();
  const double *const *in = rows_.data();
  for (std::size_t x = 0; x < xs_; ++x) {
    double acc = 0.0;
    for (std::size_t i = 0; i < n; ++i) acc += w[i] * in[i][x];
    o[x] = acc;
  }
}

template <std::size_t kTaps>
void Resampler::filter_row(const double *in, double *o) const {
  const std::size_t n = kTaps != 0 ? kTaps : static_cast<std::size_t>(fx_.taps);
  const double *weight = fx_.weight.data();
  const int *first = fx_.first.data();
  for (std::size_t x = 0; x < xs_; ++x) {
    const double *w = weight + x * n;
    const double *tap = in + first[x];
    double acc = 0.0;
    for (std::size_t i = 0; i < n; ++i) acc += w[i] * tap[i];
    o[x] = acc;
  }
}

}  // namespace lsd
