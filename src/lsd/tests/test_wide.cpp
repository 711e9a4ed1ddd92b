// The detector's AVX2 build gives what the baseline build gives, bit for bit: the gradient, probes
// and bins a detection leaves in its workspace, and its segments, on images of every width
// remainder, with and without resampling, with overflowing and tiny gradients, capped bins and bins
// beyond the pixels; and the check of the samples for NaN and infinity. (The resampler's rows are
// checked on both builds against the filter summed from its taps in test_resample.)
#include "detect.hpp"
#include "native/testing/support.hpp"
#include "workspace.hpp"

#include "lsd.h"

#include <gtest/gtest.h>

#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

using korvane::testing::same_bytes;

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
  EXPECT_EQ(lsd::plan_detection(rows, cols, prm, plan), LSD_OK) << "plan";
  EXPECT_EQ(lsd::detect(img.data(), rows, cols, prm, o.segments), LSD_OK) << "detect";
  // The workspace still holds what the gradient pass wrote (it is kept at these sizes).
  const lsd::Workspace &ws = lsd::thread_workspace();
  const auto X = static_cast<std::size_t>(plan.xs), Y = static_cast<std::size_t>(plan.ys);
  o.pixel.assign(ws.pixel.begin(), ws.pixel.begin() + static_cast<std::ptrdiff_t>(X * Y));
  o.probe.assign(ws.probe.begin(), ws.probe.begin() + static_cast<std::ptrdiff_t>(2 * X * Y));
  const std::size_t windows = X >= 2 && Y >= 2 ? (X - 1) * (Y - 1) : 0;
  o.bins.assign(ws.bins.begin(), ws.bins.begin() + static_cast<std::ptrdiff_t>(windows));
  return o;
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

struct Case {
  int rows, cols;
  double amplitude;
  lsd::Params prm;
  std::string what;
};

// The images of the comparison, each a near-copy of the others in all but its shape or parameters.
std::vector<Case> cases() {
  lsd::Params defaults;
  lsd::Params unscaled;
  unscaled.scale = 1.0;
  lsd::Params wide_kernel;  // the resampler's general tap count
  wide_kernel.scale = 0.5;
  wide_kernel.sigma_scale = 1.0;
  std::vector<Case> all;
  // Every remainder of the width modulo the vectors' 4 and 8 windows, with and without resampling.
  for (int cols = 2; cols <= 19; ++cols) {
    all.push_back({23, cols, 255.0, defaults, "defaults"});
    all.push_back({23, cols, 255.0, unscaled, "scale 1"});
  }
  for (int cols : {64, 301}) {
    all.push_back({97, cols, 255.0, defaults, "defaults"});
    all.push_back({97, cols, 255.0, wide_kernel, "scale 0.5, sigma 1"});
  }
  // Large enough for the per-pixel stages to be split over the pool.
  all.push_back({300, 280, 255.0, unscaled, "scale 1, split"});
  // Every window defined (rho 0), bins capped at the top (max_grad below the gradients), and more
  // bins than pixels (the key sort instead of the counting sort).
  lsd::Params all_defined = unscaled;
  all_defined.quant = 0.0;
  lsd::Params capped = defaults;
  capped.max_grad = 1.0;
  capped.n_bins = 7;
  lsd::Params many_bins = unscaled;
  many_bins.n_bins = 1 << 20;
  all.push_back({41, 37, 255.0, all_defined, "quant 0"});
  all.push_back({41, 37, 255.0, capped, "max_grad 1, 7 bins"});
  all.push_back({41, 37, 255.0, many_bins, "2^20 bins"});
  // Norms that overflow to infinity (undefined windows) and norms near the subnormal range.
  all.push_back({41, 37, 1e308, unscaled, "samples near the largest double"});
  lsd::Params tiny = unscaled;
  tiny.quant = 1e-300;
  all.push_back({41, 37, 1e-154, tiny, "samples whose squares are subnormal"});
  return all;
}

// Each test leaves the AVX2 build chosen, as a process starts.
class WideBuild : public ::testing::Test {
 protected:
  void TearDown() override { lsd::set_wide_vectors(true); }
};

// Where the processor has no AVX2 build, the baseline is compared with itself.
class WideBuildAgrees : public ::testing::TestWithParam<Case> {
 protected:
  void TearDown() override { lsd::set_wide_vectors(true); }
};

TEST_P(WideBuildAgrees, WithTheBaseline) {
  const Case &c = GetParam();
  std::mt19937 rng(5);
  const std::vector<double> img = image(c.rows, c.cols, c.amplitude, rng);
  const Outcome base = run(img, c.rows, c.cols, c.prm, false), wide = run(img, c.rows, c.cols, c.prm, true);
  EXPECT_TRUE(same_bytes(base.pixel, wide.pixel)) << "gradient";
  EXPECT_TRUE(same_bytes(base.probe, wide.probe)) << "probes";
  EXPECT_TRUE(same_bytes(base.bins, wide.bins)) << "bins";
  EXPECT_TRUE(same_bytes(base.segments, wide.segments)) << "segments";
}

INSTANTIATE_TEST_SUITE_P(Images, WideBuildAgrees, ::testing::ValuesIn(cases()), [](const auto &param_info) {
  return korvane::testing::test_name(param_info.param.what + ", " + std::to_string(param_info.param.rows) + " x " +
                                     std::to_string(param_info.param.cols));
});

// Samples that are NaN or infinite are found at every place of a vector and of the check's
// blocks of 512, on both paths; the extremes of the finite ones are not.
TEST_F(WideBuild, FindsNonFiniteSamples) {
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
      EXPECT_EQ(lsd::check_arguments(img.data(), 1, n, prm), LSD_OK) << path << ": finite extremes, " << n;
      for (int at : {0, 1, 2, 3, n / 2, n - 1, 511, 512, 1027}) {
        if (at >= n) continue;
        for (double v : bad) {
          const double kept = img[static_cast<std::size_t>(at)];
          img[static_cast<std::size_t>(at)] = v;
          EXPECT_EQ(lsd::check_arguments(img.data(), 1, n, prm), LSD_E_NONFINITE)
              << path << ": " << v << " at " << at << " of " << n;
          img[static_cast<std::size_t>(at)] = kept;
        }
      }
    }
  }
}

}  // namespace
