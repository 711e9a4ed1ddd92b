// Native checks that the detector's AVX2 build gives what the baseline build gives, bit for bit:
// the gradient, probes and bins a detection leaves in its workspace, and its segments, on images of every width remainder, with and without
// resampling, with overflowing and tiny gradients, capped bins and bins beyond the pixels; and the
// check of the samples for NaN and infinity. (The resampler's rows are checked on both builds
// against the filter summed from its taps in test_resample.)
#include "checks.hpp"
#include "detect.hpp"
#include "workspace.hpp"

#include "lsd.h"

#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

using lsd_test::check;

struct Outcome {
  std::vector<lsd::Segment> segments;
  std::vector<lsd::Pixel> pixel;
  std::vector<float> probe;
  std::vector<std::int32_t> bins;
};

Outcome run(const std::vector<double> &img, int rows, int cols, const lsd::Params &prm, bool wide) {
  lsd::set_wide_vectors(wide);
  Outcome o;
  lsd::Plan plan;
  check(lsd::plan_detection(rows, cols, prm, plan) == LSD_OK, "plan");
  check(lsd::detect(img.data(), rows, cols, prm, o.segments) == LSD_OK, "detect");
  // The workspace still holds what the gradient pass wrote (it is kept at these sizes).
  const lsd::Workspace &ws = lsd::thread_workspace();
  const auto X = static_cast<std::size_t>(plan.xs), Y = static_cast<std::size_t>(plan.ys);
  o.pixel.assign(ws.pixel.begin(), ws.pixel.begin() + static_cast<std::ptrdiff_t>(X * Y));
  o.probe.assign(ws.probe.begin(), ws.probe.begin() + static_cast<std::ptrdiff_t>(2 * X * Y));
  const std::size_t windows = X >= 2 && Y >= 2 ? (X - 1) * (Y - 1) : 0;
  o.bins.assign(ws.bins.begin(), ws.bins.begin() + static_cast<std::ptrdiff_t>(windows));
  return o;
}

template <typename T>
bool same_bytes(const std::vector<T> &a, const std::vector<T> &b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0);
}

// Noise with a few bright bars, so that segments are found too; `amplitude` sets the gradients.
std::vector<double> image(int rows, int cols, double amplitude, std::mt19937 &rng) {
  std::uniform_real_distribution<double> noise(0.0, 1.0);
  std::vector<double> img(static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols));
  for (int y = 0; y < rows; ++y)
    for (int x = 0; x < cols; ++x) {
      const bool bar = (x / 5) % 3 == 0 || (x + y) % 17 < 3;
      img[static_cast<std::size_t>(y) * static_cast<std::size_t>(cols) + static_cast<std::size_t>(x)] =
          amplitude * ((bar ? 0.8 : 0.1) + 0.2 * noise(rng));
    }
  return img;
}

void compare(int rows, int cols, double amplitude, const lsd::Params &prm, const std::string &what, std::mt19937 &rng) {
  const std::vector<double> img = image(rows, cols, amplitude, rng);
  const Outcome base = run(img, rows, cols, prm, false), wide = run(img, rows, cols, prm, true);
  const std::string name = what + ", " + std::to_string(rows) + " x " + std::to_string(cols);
  check(same_bytes(base.pixel, wide.pixel), name + ": gradient");
  check(same_bytes(base.probe, wide.probe), name + ": probes");
  check(same_bytes(base.bins, wide.bins), name + ": bins");
  check(lsd_test::same(base.segments, wide.segments), name + ": segments");
}

// Samples that are NaN or infinite are found at every place of a vector and of the check's
// blocks of 512, on both paths; the extremes of the finite ones are not.
void nonfinite_samples() {
  const double bad[] = {std::numeric_limits<double>::quiet_NaN(), -std::numeric_limits<double>::quiet_NaN(),
                        std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()};
  for (bool wide : {false, true}) {
    lsd::set_wide_vectors(wide);
    const std::string path = wide ? "wide" : "baseline";
    for (int n : {1, 2, 3, 4, 5, 7, 8, 9, 511, 512, 513, 1030}) {
      std::vector<double> img(static_cast<std::size_t>(n));
      for (int i = 0; i < n; ++i)
        img[static_cast<std::size_t>(i)] = i % 4 == 0   ? std::numeric_limits<double>::max()
                                           : i % 4 == 1 ? -std::numeric_limits<double>::denorm_min()
                                           : i % 4 == 2 ? -0.0
                                                        : -std::numeric_limits<double>::max();
      const lsd::Params prm;
      check(lsd::check_arguments(img.data(), 1, n, prm) == LSD_OK, path + ": finite extremes, " + std::to_string(n));
      for (int at : {0, 1, 2, 3, n / 2, n - 1, 511, 512, 1027}) {
        if (at >= n) continue;
        for (double v : bad) {
          const double kept = img[static_cast<std::size_t>(at)];
          img[static_cast<std::size_t>(at)] = v;
          check(lsd::check_arguments(img.data(), 1, n, prm) == LSD_E_NONFINITE,
                path + ": " + std::to_string(v) + " at " + std::to_string(at) + " of " + std::to_string(n));
          img[static_cast<std::size_t>(at)] = kept;
        }
      }
    }
  }
}

}  // namespace

int main() {
  if (!lsd::set_wide_vectors(true)) std::printf("this processor has no AVX2 build: the baseline is compared with itself\n");
  std::mt19937 rng(5);
  lsd::Params defaults;
  lsd::Params unscaled;
  unscaled.scale = 1.0;
  lsd::Params wide_kernel;  // the resampler's general tap count
  wide_kernel.scale = 0.5;
  wide_kernel.sigma_scale = 1.0;
  // Every remainder of the width modulo the vectors' 4 and 8 windows, with and without resampling.
  for (int cols = 2; cols <= 19; ++cols) {
    compare(23, cols, 255.0, defaults, "defaults", rng);
    compare(23, cols, 255.0, unscaled, "scale 1", rng);
  }
  for (int cols : {64, 301}) {
    compare(97, cols, 255.0, defaults, "defaults", rng);
    compare(97, cols, 255.0, wide_kernel, "scale 0.5, sigma 1", rng);
  }
  // Large enough for the per-pixel stages to be split over the pool.
  compare(300, 280, 255.0, unscaled, "scale 1, split", rng);
  // Every window defined (rho 0), bins capped at the top (max_grad below the gradients), and more
  // bins than pixels (the key sort instead of the counting sort).
  lsd::Params all_defined = unscaled;
  all_defined.quant = 0.0;
  lsd::Params capped = defaults;
  capped.max_grad = 1.0;
  capped.n_bins = 7;
  lsd::Params many_bins = unscaled;
  many_bins.n_bins = 1 << 20;
  compare(41, 37, 255.0, all_defined, "quant 0", rng);
  compare(41, 37, 255.0, capped, "max_grad 1, 7 bins", rng);
  compare(41, 37, 255.0, many_bins, "2^20 bins", rng);
  // Norms that overflow to infinity (undefined windows) and norms near the subnormal range.
  compare(41, 37, 1e308, unscaled, "samples near the largest double", rng);
  lsd::Params tiny = unscaled;
  tiny.quant = 1e-300;
  compare(41, 37, 1e-154, tiny, "samples whose squares are subnormal", rng);
  nonfinite_samples();
  lsd::set_wide_vectors(true);
  return lsd_test::report();
}
