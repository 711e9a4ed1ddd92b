// The Gaussian resampler's plan and filters: the sizes, and the per-output kernels along each axis
// (the passes over the rows are in resampler.cpp).
#include "resample.hpp"

#include "lsd.h"
#include "sizes.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>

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

// The ring of pass-A rows and the two output rows; then lsd.h's 8 cols + 24 taps + 20 bytes,
// which hold the ring's tags and the row pointers (12 taps + 8) with room to spare.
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
}

ResampleFilters::~ResampleFilters() = default;

}  // namespace lsd
