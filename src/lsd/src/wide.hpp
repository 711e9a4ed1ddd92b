// AVX2 paths of the per-pixel stages (the sample check, both passes of the resampler and the
// gradient) for processors that have it, chosen at run time: the library itself is built for the
// baseline of its target. Each computes lane by lane the same operations in the same order as the
// baseline code, so the results have the same bits; the baseline code finishes whatever a wide
// path leaves (its return value says how far it got).
#pragma once

#include <cstddef>
#include <cstdint>

#include "workspace.hpp"

// The detector has a second build for AVX2 (detect_wide.cpp) where the compiler can target it
// for the functions of one file (GCC's target pragma).
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define LSD_WIDE_DETECTOR 1
#endif

namespace lsd {

// Whether the wide paths are in use: on processors that have them, unless a test turned them off.
bool wide_vectors();

// Turns the wide paths on (where the processor has them) or off, and returns whether they were
// in use: the native tests compare both paths.
bool set_wide_vectors(bool on);

// The gradient pass of one row's windows (see Detector::gradient_rows), four at a time from the
// first; the windows done, a multiple of four (0 without the wide paths).
struct GradientRow {
  const double *r0, *r1;   // the row and the next
  std::size_t windows;     // windows of the row: its width - 1
  double rho, scale_bins, max_grad, top;
  Pixel *pix;              // each window's gradient
  float *probe;            // the two probe values of each window
  std::int32_t *bins;      // each window's bin, -1 where undefined
};
std::size_t gradient_row_wide(const GradientRow &row);

// Pass B of the resampler: o[x] = sum over i < taps of w[i] * in[i][x], summed from 0.0 in tap
// order, four outputs at a time from the first; the outputs done (0 without the wide paths).
std::size_t column_sum_wide(const double *const *in, const double *w, std::size_t taps, std::size_t count, double *o);

// Pass A of the resampler for the outputs [begin, end) whose taps lie inside the input rows a and
// b of `cols` samples: o[x] = sum over i < taps of weight[x * taps + i] * a[first[x] + i], and o2[x]
// likewise from b, summed from 0.0 in tap order; the first output left to do (begin without the
// wide paths). weight holds the taps of at least `end` outputs.
std::size_t pair_rows_wide(const double *weight, const int *first, std::size_t taps, std::size_t begin, std::size_t end,
                           std::size_t cols, const double *a, const double *b, double *o, double *o2);

// Whether any of the first samples of p[0, n) is NaN or infinite, four at a time from the first;
// the samples looked at, a multiple of four (0 without the wide paths).
std::size_t nonfinite_wide(const double *p, std::size_t n, bool &found);

}  // namespace lsd
