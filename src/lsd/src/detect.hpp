// The detector behind lsdGet, as a C++ interface the native tests and the fuzz target link directly.
#pragma once

#include "resample.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace lsd {

struct Workspace;

struct Params {
  double scale = 0.8;
  double sigma_scale = 0.6;
  double ang_th = 22.5;
  double quant = 2.0;
  double eps = 0.0;
  double density_th = 0.7;
  int n_bins = 1024;
  double max_grad = 255.0;
};

// One detected segment in input-image pixels (origin at the centre of the top-left pixel).
struct Segment {
  double x1, y1, x2, y2;
  double width;
  double p;        // angle precision that validated the segment
  double log_nfa;  // -log10(NFA)
};

// Values per segment in the result file.
inline constexpr int kSegmentValues = 7;

// The sizes of one detection, fixed before anything is allocated.
struct Plan {
  int xs = 0, ys = 0;            // the analysed image
  bool resample = false;         // scale != 1
  ResamplePlan filter;           // when resampling
  std::uint64_t work_bytes = 0;  // the working memory bound of lsd.h
};

// Sizes a detection of a rows x cols image (rows, cols >= 1, parameters valid): LSD_OK, or
// LSD_E_TOO_LARGE when the input cannot be addressed or a limit of lsd.h is exceeded.
int plan_detection(int rows, int cols, const Params &params, Plan &plan);

// Checks the arguments as lsdGet does and returns its status code (LSD_OK when all are valid). The
// samples are checked for finiteness only when `img` is not null.
int check_arguments(const double *img, int rows, int cols, const Params &params);

// Detects the segments of a rows x cols image, in detection order. The arguments must have passed
// check_arguments. Returns LSD_OK, or LSD_E_TOO_LARGE when the size limits are exceeded (nothing
// is allocated then); throws std::bad_alloc when memory runs out.
int detect(const double *img, int rows, int cols, const Params &params, std::vector<Segment> &out);

#if defined(KORVANE_TESTING)
// Test switch: whether the density refinement starts its regrowth from fast angles (the outcome is
// the same either way); returns the previous setting.
bool set_fast_refine_angles(bool on);
extern std::atomic<bool> g_fast_refine_angles;

// Test switch: detections take the AVX2 build (where the processor has it) or the baseline one;
// returns whether they took the AVX2 build before.
bool set_wide_vectors(bool on);
#endif

// The result-file text: "count dim v v ...", single spaces, no line break.
void format_result(const std::vector<Segment> &segments, std::vector<char> &text);

// What the builds of the detector share, out of line so that none compiles its own copy (see
// cmake/korvane_variants.cmake): appending to the caller's output, and korvane::run_slots, whose
// std::function they would otherwise construct: task(context, slot) for every slot.
void add_segment(std::vector<Segment> &out, const Segment &segment);
void run_in_slots(unsigned slots, void (*task)(void *context, unsigned slot), void *context);

// The detector's builds (korvane_variants in CMakeLists.txt): the stages of stages.hpp compiled as
// lsd::base and, on x86-64, lsd::avx2; detect() and check_arguments() take one per call. A
// Resampler<Build> is the resampler of that build.
namespace base {
struct Build;
void run_detector(const double *img, int rows, int cols, const Params &params, const Plan &plan, Workspace &ws,
                  std::vector<Segment> &out);
// Whether any of the samples p[0, n) is NaN or infinite.
bool any_nonfinite(const double *p, std::size_t n);
}  // namespace base
#if defined(__x86_64__)
namespace avx2 {
struct Build;
void run_detector(const double *img, int rows, int cols, const Params &params, const Plan &plan, Workspace &ws,
                  std::vector<Segment> &out);
bool any_nonfinite(const double *p, std::size_t n);
}  // namespace avx2
#else
namespace avx2 = base;  // only the baseline is built here
#endif

}  // namespace lsd
