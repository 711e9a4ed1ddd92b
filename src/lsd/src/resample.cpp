// The Gaussian resampler: per-output kernels along each axis and the two passes over row rings.
#include "resample.hpp"

#include "lsd.h"
#include "sizes.hpp"
#include "wide.hpp"

#include <algorithm>
#include <cstddef>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <cmath>

namespace lsd {

int plan_resampling(int rows, int cols, double scale, double sigma_scale, ResamplePlan &plan) {
  const double xd = std::ceil(static_cast<double>(cols) * scale);
  const double yd = std::ceil(static_cast<double>(rows) * scale);
  if (!(xd * yd <= static_cast<double>(LSD_MAX_PIXELS))) return LSD_E_TOO_LARGE;
  const double sigma = scale < 1.0 ? sigma_scale / scale : sigma_scale;
  // Weights below 1e-3 of the peak are dropped: exp(-h^2 / (2 sigma^2)) = 1e-3.
  const double half_d = std::ceil(sigma * std::sqrt(2.0 * 3.0 * std::log(10.0)));
  const double taps_d = 2.0 * half_d + 1.0;
  const double work = taps_d * (xd * static_cast<double>(rows) + xd * yd);
  if (!(work <= static_cast<double>(LSD_MAX_FILTER_TAPS))) return LSD_E_TOO_LARGE;
  // Both sizes are at most LSD_MAX_PIXELS and the taps at most LSD_MAX_FILTER_TAPS / 2: all fit an int.
  plan.xs = static_cast<int>(xd);
  plan.ys = static_cast<int>(yd);
  plan.sigma = sigma;
  plan.half = static_cast<int>(half_d);
  return LSD_OK;
}

// Filters: weight, index (12 bytes a tap) and first position of every output; then one
// Resampler's rings.
std::uint64_t resampler_bytes(const ResamplePlan &plan, int cols) {
  const auto x = static_cast<std::uint64_t>(plan.xs), y = static_cast<std::uint64_t>(plan.ys);
  const std::uint64_t taps = 2 * static_cast<std::uint64_t>(plan.half) + 1;
  const std::uint64_t filters = sat_mul(x + y, sat_add(sat_mul(12, taps), 4));
  return sat_add(filters, resampler_ring_bytes(plan, cols));
}

// The ring of pass-A rows with its tags, the two output rows; the padded input row and its
// margins; the row pointers.
std::uint64_t resampler_ring_bytes(const ResamplePlan &plan, int cols) {
  const auto x = static_cast<std::uint64_t>(plan.xs);
  const std::uint64_t taps = 2 * static_cast<std::uint64_t>(plan.half) + 1;
  const std::uint64_t rings = sat_mul(sat_mul(8, x), taps + 4);
  const std::uint64_t row = sat_add(sat_mul(8, static_cast<std::uint64_t>(cols)), sat_add(sat_mul(24, taps), 20));
  return sat_add(rings, row);
}

int mirror(std::int64_t j, std::int64_t len) {
  const std::int64_t period = 2 * len;
  j %= period;
  if (j < 0) j += period;
  if (j >= len) j = period - 1 - j;
  return static_cast<int>(j);
}

void build_axis_filter(AxisFilter &f, int out_len, int in_len, double scale, double sigma, int half) {
  f.taps = 2 * half + 1;
  f.weight.resize(elements<double>(static_cast<std::uint64_t>(out_len), static_cast<std::uint64_t>(f.taps)));
  f.index.resize(elements<int>(static_cast<std::uint64_t>(out_len), static_cast<std::uint64_t>(f.taps)));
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

ResampleFilters::ResampleFilters(int in_rows, int in_cols, double scale, const ResamplePlan &plan)
    : rows(in_rows), cols(in_cols), xs(static_cast<std::size_t>(plan.xs)) {
  const int half = plan.half;
  build_axis_filter(fx, plan.xs, cols, scale, plan.sigma, half);
  build_axis_filter(fy, plan.ys, in_rows, scale, plan.sigma, half);
  // Outputs [inner_begin, inner_end) have all their taps inside the row (first is nondecreasing).
  while (inner_begin < xs && fx.first[inner_begin] < 0) ++inner_begin;
  inner_end = std::max(inner_begin, xs);
  while (inner_end > inner_begin && fx.first[inner_end - 1] + fx.taps > cols) --inner_end;
  // Input rows are copied with their mirrored margins, so that every output's taps are consecutive
  // samples. Tap positions run from -half to cols + half (the last output's centre is <= cols).
  margin = static_cast<std::size_t>(half) + 1;
  left.reserve(margin);
  right.reserve(margin);
  for (std::size_t j = 0; j < margin; ++j) {
    const auto off = static_cast<std::int64_t>(j) + 1;
    left.push_back(mirror(-off, cols));
    right.push_back(mirror(static_cast<std::int64_t>(cols) - 1 + off, cols));
  }
}

Resampler::Resampler(const double *img, const ResampleFilters &filters)
    : img_(img), f_(filters), xs_(filters.xs) {
  padded_.resize(elements<double>(static_cast<std::uint64_t>(f_.cols) + 2 * static_cast<std::uint64_t>(f_.margin)));
  slots_ = static_cast<std::size_t>(f_.fx.taps) + 2;  // a row's taps span at most `taps` input rows
  tmp_.resize(elements<double>(slots_, xs_));
  tmp_tag_.assign(slots_, -1);
  out_.resize(elements<double>(2, xs_));
}

const double *Resampler::row(int y) {
  double *o = &out_[static_cast<std::size_t>(y & 1) * xs_];
  if (out_tag_[y & 1] == y) return o;
  const auto n = static_cast<std::size_t>(f_.fy.taps);
  const double *w = &f_.fy.weight[static_cast<std::size_t>(y) * n];
  const int *ix = &f_.fy.index[static_cast<std::size_t>(y) * n];
  // Input rows not in the ring yet are filtered two at a time; one left over goes with the row
  // after it, which the next output rows need. That row's slot holds a row more than a kernel's
  // span above this one, which neither this output nor a later one reads.
  int waiting = -1;
  for (std::size_t i = 0; i < n; ++i) {
    const int r = ix[i];
    if (tmp_tag_[static_cast<std::size_t>(r) % slots_] == r || r == waiting) continue;
    if (waiting < 0) {
      waiting = r;
      continue;
    }
    pass_a_pair(waiting, r);
    waiting = -1;
  }
  if (waiting >= 0) {
    const int next = waiting + 1;
    if (next < f_.rows && tmp_tag_[static_cast<std::size_t>(next) % slots_] != next)
      pass_a_pair(waiting, next);
    else
      pass_a(waiting);
  }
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
  const std::size_t cols = static_cast<std::size_t>(f_.cols), margin = f_.margin;
  const double *src = img_ + static_cast<std::size_t>(r) * cols;
  double *pad = padded_.data();
  std::copy(src, src + cols, pad + margin);
  for (std::size_t j = 0; j < margin; ++j) {
    pad[margin - 1 - j] = src[f_.left[j]];
    pad[margin + cols + j] = src[f_.right[j]];
  }
  // pad[p] holds input position p - margin.
  const double *in = pad + margin;
  double *o = &tmp_[slot * xs_];
  // The default parameters give 7 taps; a fixed count lets the compiler unroll the sum.
  if (f_.fx.taps == 7)
    filter_row<7>(in, o);
  else
    filter_row<0>(in, o);
}

// Pass A of the two rows r and r2 (neither in the ring) at once, each tap of the two as one vector.
// Outputs whose taps all lie inside the row read the input rows themselves; the few at the ends
// take their taps' mirrored positions from the filter, so no padded copy is needed.
void Resampler::pass_a_pair(int r, int r2) {
  const std::size_t slot = static_cast<std::size_t>(r) % slots_, slot2 = static_cast<std::size_t>(r2) % slots_;
  tmp_tag_[slot] = r;
  tmp_tag_[slot2] = r2;
  const auto cols = static_cast<std::size_t>(f_.cols);
  const double *a = img_ + static_cast<std::size_t>(r) * cols, *b = img_ + static_cast<std::size_t>(r2) * cols;
  if (f_.fx.taps == 7)
    filter_rows<7>(a, b, &tmp_[slot * xs_], &tmp_[slot2 * xs_]);
  else
    filter_rows<0>(a, b, &tmp_[slot * xs_], &tmp_[slot2 * xs_]);
}

// Pass B: each output sums its taps in order from 0.0 in a register, so the output row is written
// once instead of read and written once per tap.
template <std::size_t kTaps>
void Resampler::filter_column(const double *w, double *o) const {
  const std::size_t n = kTaps != 0 ? kTaps : rows_.size();
  const double *const *in = rows_.data();
  for (std::size_t x = column_sum_wide(in, w, n, xs_, o); x < xs_; ++x) {
    double acc = 0.0;
    for (std::size_t i = 0; i < n; ++i) acc += w[i] * in[i][x];
    o[x] = acc;
  }
}

// filter_row of the two input rows a and b, each sum with the same operations in the same order.
template <std::size_t kTaps>
void Resampler::filter_rows(const double *a, const double *b, double *o, double *o2) const {
  const std::size_t n = kTaps != 0 ? kTaps : static_cast<std::size_t>(f_.fx.taps);
  const double *weight = f_.fx.weight.data();
  const int *first = f_.fx.first.data();
  const int *index = f_.fx.index.data();
  auto mirrored = [&](std::size_t x) {
    const double *w = weight + x * n;
    const int *ix = index + x * n;
    double acc = 0.0, acc2 = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      acc += w[i] * a[ix[i]];
      acc2 += w[i] * b[ix[i]];
    }
    o[x] = acc;
    o2[x] = acc2;
  };
  const std::size_t begin = f_.inner_begin, end = f_.inner_end;
  for (std::size_t x = 0; x < begin; ++x) mirrored(x);
  for (std::size_t x = pair_rows_wide(weight, first, n, begin, end, static_cast<std::size_t>(f_.cols), a, b, o, o2); x < end; ++x) {
    const double *w = weight + x * n;
    const double *ta = a + first[x], *tb = b + first[x];
#if defined(__SSE2__)
    __m128d acc = _mm_setzero_pd();
    for (std::size_t i = 0; i < n; ++i)
      acc = _mm_add_pd(acc, _mm_mul_pd(_mm_set1_pd(w[i]), _mm_loadh_pd(_mm_load_sd(ta + i), tb + i)));
    _mm_storel_pd(&o[x], acc);
    _mm_storeh_pd(&o2[x], acc);
#else
    double acc = 0.0, acc2 = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      acc += w[i] * ta[i];
      acc2 += w[i] * tb[i];
    }
    o[x] = acc;
    o2[x] = acc2;
#endif
  }
  for (std::size_t x = end; x < xs_; ++x) mirrored(x);
}

template <std::size_t kTaps>
void Resampler::filter_row(const double *in, double *o) const {
  const std::size_t n = kTaps != 0 ? kTaps : static_cast<std::size_t>(f_.fx.taps);
  const double *weight = f_.fx.weight.data();
  const int *first = f_.fx.first.data();
  for (std::size_t x = 0; x < xs_; ++x) {
    const double *w = weight + x * n;
    const double *tap = in + first[x];
    double acc = 0.0;
    for (std::size_t i = 0; i < n; ++i) acc += w[i] * tap[i];
    o[x] = acc;
  }
}

}  // namespace lsd
