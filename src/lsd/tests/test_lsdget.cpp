// The C ABI: every status code for its input, nothing written on rejection, and the exact result
// file of a step edge.
#include "lsd.h"
#include "native/testing/support.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

namespace {

using korvane::testing::file_exists;
using korvane::testing::read_file;
using korvane::testing::TempDir;

// Arguments of one lsdGet call. The first four have no defaults and are given in braces; the rest
// start at accepted values, so a case changes just what it is about. The pointers are borrowed:
// the image vector and the TempDir must outlive the call.
struct Args {
  double *img;
  int rows, cols;
  char *path;
  double scale = 0.8, sigma_scale = 0.6, ang_th = 22.5, quant = 2.0, eps = 0.0, density_th = 0.7;
  int n_bins = 1024;
  double max_grad = 255.0;
  int call() const {
    // Passed by position: swapping two of the neighbouring doubles would still compile.
    return lsdGet(img, rows, cols, path, scale, sigma_scale, ang_th, quant, eps, density_th, n_bins, max_grad);
  }
};

// A 48 x 64 step edge from black to white at column 32.
std::vector<double> step_edge() {
  std::vector<double> step(48 * 64);
  for (int r = 0; r < 48; ++r)
    for (int c = 0; c < 64; ++c) step[static_cast<std::size_t>(r * 64 + c)] = c < 32 ? 0.0 : 255.0;
  return step;
}

// The change is a plain function pointer, so its lambda can capture nothing; data it needs, such
// as nan_img, sits at namespace scope.
struct Rejection {
  const char *what;
  int expected;
  void (*change)(Args &);
};

double nan_img[4] = {0, 1, NAN, 3};

// Most rows break one argument. "sizes before samples" breaks two, a NaN sample and a huge scale,
// and so pins which status wins.
const Rejection kRejections[] = {
    {"null image", LSD_E_IMAGE_NULL, [](Args &a) { a.img = nullptr; }},
    {"null path", LSD_E_PATH_NULL, [](Args &a) { a.path = nullptr; }},
    {"rows 0", LSD_E_ROWS, [](Args &a) { a.rows = 0; }},
    {"cols -1", LSD_E_COLS, [](Args &a) { a.cols = -1; }},
    {"scale 0", LSD_E_SCALE, [](Args &a) { a.scale = 0; }},
    {"scale inf", LSD_E_SCALE, [](Args &a) { a.scale = INFINITY; }},
    {"sigma_scale nan", LSD_E_SIGMA_SCALE, [](Args &a) { a.sigma_scale = NAN; }},
    {"ang_th 180", LSD_E_ANG_TH, [](Args &a) { a.ang_th = 180; }},
    {"quant -1", LSD_E_QUANT, [](Args &a) { a.quant = -1; }},
    {"density_th 1.01", LSD_E_DENSITY_TH, [](Args &a) { a.density_th = 1.01; }},
    {"n_bins 0", LSD_E_N_BINS, [](Args &a) { a.n_bins = 0; }},
    {"max_grad 0", LSD_E_MAX_GRAD, [](Args &a) { a.max_grad = 0; }},
    {"NaN sample", LSD_E_NONFINITE, [](Args &a) { a.img = nan_img; a.rows = 2; a.cols = 2; }},
    {"huge resampling", LSD_E_TOO_LARGE, [](Args &a) { a.scale = 1e6; }},
    {"huge filter", LSD_E_TOO_LARGE, [](Args &a) { a.sigma_scale = 1e9; }},
    {"sizes before samples", LSD_E_TOO_LARGE, [](Args &a) { a.img = nan_img; a.rows = 2; a.cols = 2; a.scale = 1e6; }},
    {"unwritable path", LSD_E_IO, [](Args &a) { a.path = const_cast<char *>("/nonexistent-dir/x.txt"); }},
};

class LsdGetRejects : public ::testing::TestWithParam<Rejection> {};

TEST_P(LsdGetRejects, WithItsStatusAndWritesNothing) {
  TempDir tmp;
  std::vector<double> step = step_edge();
  Args a{step.data(), 48, 64, tmp.file()};
  // Applied last, over a complete set of accepted arguments, so the status can come only from the
  // change.
  GetParam().change(a);
  EXPECT_EQ(a.call(), GetParam().expected);
  EXPECT_FALSE(file_exists(tmp.file())) << "nothing written on rejection";
}

INSTANTIATE_TEST_SUITE_P(Inputs, LsdGetRejects, ::testing::ValuesIn(kRejections),
                         korvane::testing::ByWhat());

TEST(LsdGet, StepEdgeResultFile) {
  TempDir tmp;
  std::vector<double> step = step_edge();
  Args a{step.data(), 48, 64, tmp.file()};
  // At scale 1 the result stays on the input's pixel grid: the step between columns 31 and 32
  // gives x = 31.5.
  a.scale = 1.0;
  ASSERT_EQ(a.call(), LSD_OK) << "step edge accepted";
  // One segment (31.5, 0.5) -> (31.5, 46.5), width 1, p 1/8, -log10 NFA = 47 log10 8 - log10 NT.
  const std::string text = read_file(tmp.file());
  double v[7];
  int count = 0, dim = 0;
  // Two integers and seven doubles make 9; a shorter parse must stop the test, since v would be
  // partly unset.
  ASSERT_EQ(std::sscanf(text.c_str(), "%d %d %lf %lf %lf %lf %lf %lf %lf", &count, &dim, v, v + 1, v + 2, v + 3, v + 4,
                        v + 5, v + 6),
            9)
      << "result file has count, dim and 7 values: " << text;
  EXPECT_EQ(count, 1);
  EXPECT_EQ(dim, 7);
  // Exact comparison works because all these values are binary fractions.
  EXPECT_TRUE(v[0] == 31.5 && v[1] == 0.5 && v[2] == 31.5 && v[3] == 46.5 && v[4] == 1.0 && v[5] == 0.125)
      << "step edge end points, width and precision: " << text;
  // 47 log10 8 is about 42.445, less 9.760 gives 32.685; the logarithms round, hence a tolerance.
  EXPECT_LT(std::fabs(v[6] - (47 * std::log10(8.0) - 9.759945713556911)), 1e-9) << "step edge NFA";
  // sscanf skips any run of whitespace, so the parse above cannot notice a newline or a double
  // space.
  EXPECT_TRUE(text.find('\n') == std::string::npos && text.find("  ") == std::string::npos)
      << "single spaces only: " << text;

  // An existing file is replaced whole, whether it was empty or longer than the result.
  for (const std::string &before : {std::string(), std::string(3 * text.size(), 'x')}) {
    // The longer content is three times the result, so a write without truncation would leave a
    // tail of x.
    ASSERT_TRUE(korvane::testing::write_file(tmp.file(), before));
    EXPECT_EQ(a.call(), LSD_OK);
    EXPECT_EQ(read_file(tmp.file()), text) << "existing file of " << before.size() << " bytes replaced by the result";
  }
}

}  // namespace
