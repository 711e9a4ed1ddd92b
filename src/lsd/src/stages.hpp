// What the stages of one detection share: the constants of the call, the gradient field with each
// pixel's status, the pixel order, the region being grown and its rectangle. Each stage is one
// file, in the order a detection runs them:
//   gradient.cpp   the resampling hand-off, the gradient and the level-line field
//   order.cpp      the pseudo-ordering of the pixels by gradient norm
//   grow.cpp       region growing and the region angle
//   rectangle.cpp  the rectangle fit of a region
//   refine.cpp     the density test and the region refinement
//   improve.cpp    the NFA of rectangles and the rectangle improvement
//   run.cpp        the driver: the seeds in order, each through the stages above, and the output
// These sources and resampler.cpp (the resampler's passes) are compiled once per instruction-set
// variant (see cmake/korvane_variants.cmake), so everything here lives in lsd::KORVANE_VARIANT;
// run.cpp defines the entry points that detect.hpp declares for each.
#pragma once

#include "detect.hpp"
#include "nfa.hpp"
#include "sizes.hpp"
#include "workspace.hpp"

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>

// The x86 builds' vector loops, in the stage files.
#if defined(__SSE2__)
#include <immintrin.h>
#endif

namespace lsd::KORVANE_VARIANT {

inline constexpr double kPi = 3.14159265358979323846;
inline constexpr double kNotDef = -1024.0;  // outside [-pi, 2pi]: an undefined level-line angle

inline double angdiff_signed(double a, double b) {
  double d = a - b;
  while (d <= -kPi) d += 2.0 * kPi;
  while (d > kPi) d -= 2.0 * kPi;
  return d;
}

inline double dist(double x1, double y1, double x2, double y2) {
  return std::sqrt((x2 - x1) * (x2 - x1) + (y2 - y1) * (y2 - y1));
}

#if defined(__AVX2__)
// Whether the eight bins from b on are all -1 (undefined windows).
inline bool eight_undefined(const std::int32_t *b) {
  const __m256i b8 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(b));
  return _mm256_movemask_epi8(_mm256_cmpeq_epi32(b8, _mm256_set1_epi32(-1))) == -1;
}
#endif

// A buffer of this build (see BuildAllocator).
template <typename T>
using Buffer = std::vector<T, BuildAllocator<T, Build>>;

// korvane::run_slots for a task of this build (see lsd::run_in_slots).
template <typename Fn>
void in_slots(unsigned slots, Fn &task) {
  run_in_slots(slots, [](void *fn, unsigned slot) { (*static_cast<Fn *>(fn))(slot); }, &task);
}

struct Rect {
  double x1, y1, x2, y2;  // end points, in the frame of region pixels (before the 0.5 shift)
  double width;
  double cx, cy;          // centre
  double theta, dx, dy;   // direction and its unit vector
  double prec;            // angle tolerance for counting aligned pixels
  double p;               // probability of an aligned pixel, for the NFA
};

// The weighted sums over a region, in member order, that the rectangle fit starts from.
struct Moments {
  double sum = 0.0, cx = 0.0, cy = 0.0;
  void add(Point q, double w) {
    cx += static_cast<double>(q.x) * w;
    cy += static_cast<double>(q.y) * w;
    sum += w;
  }
};

// A rectangle as its scan sees it: corners from the one of least x, and for each side (0-3 and
// 3-2 below, 0-1 and 1-2 above) whether it is vertical and then its lower or upper end.
struct Scan {
  double vx[4], vy[4];
  int x_first, x_last;
  bool upright[4];
  double end[4];
};

// One detection: its state, plain data, and its stages, each defined in the file named above it.
struct Detector {
  Detector(const Params &params, Workspace &ws)
      : prm_(params), ws_(ws), order_(ws.order), region_(ws.region), grown_(ws.grown) {}

  // --- run.cpp: the driver
  void run(const double *img, int rows, int cols, const Plan &plan, std::vector<Segment> &out);
  [[gnu::noinline]] void try_seed(Point s0, std::size_t min_size, std::vector<Segment> &out);

  // --- gradient.cpp
  void prepare(const double *img, int rows, int cols, const Plan &plan);
  unsigned slots_for(const Plan &plan, int cols) const;
  template <typename RowFn>
  void gradient_rows(RowFn &&row_of, int y0, int y1, std::uint32_t *counts) const;

  // --- order.cpp
  [[gnu::noinline]] void pseudo_order();
  void order_columns(std::size_t x_begin, std::size_t x_end, std::uint32_t *start, std::uint32_t *order) const;
  void pseudo_order_parallel(unsigned slots);

  // --- grow.cpp
  // A probe is off its pixel's unit vector by < 1e-7 (single precision), so the probe sum is off
  // the exact sum by < 1e-7 per member: this much per member covers that with room to spare.
  static constexpr double kProbeSlack = 4e-7;
  void grow_region(Point seed, double tol, double cos_tol, double tol_error = 0.0);
  [[gnu::noinline]] double region_angle();

  // --- rectangle.cpp
  Moments moments();
  bool fit(const Moments &m, Rect &rect);
  bool rectangle(Rect &rect) { return fit(moments(), rect); }
  bool flipped(double theta);

  // --- refine.cpp
  [[gnu::noinline]] bool refine(Rect &rect);
  double near_tolerance(Point seed, double *error) const;
  double density(const Rect &rect) const {
    return static_cast<double>(region_.size()) / (dist(rect.x1, rect.y1, rect.x2, rect.y2) * rect.width);
  }

  // --- improve.cpp
  [[gnu::noinline]] double improve(Rect &rect) const;
  Scan scan_of(const Rect &r) const;
  // Chunks of columns a scan takes its bounds for at once.
  static constexpr int kChunk = 64;
  void columns(const Scan &sc, int x0, int len, int *y_first, int *y_last) const;
  template <int kRects, int kTols>
  void count(const Scan (&scans)[kRects], int m, double theta, double dx, double dy, const double (&tols)[kTols],
             int (&n)[kRects], int (&k)[kRects][kTols]) const;

  // --- The pixels: gradient, level-line angle and status.
  // Written without early exits: the outcome is close to random per pixel, so one combined test
  // costs far fewer branch mispredictions than three.
  bool aligned_at(std::size_t i, double theta, double tol) const {
    const double a = angle_at(i);
    return (a != kNotDef) & (angle_distance(theta, a) <= tol);
  }
  static double angle_distance(double theta, double a) {
    const double d0 = std::fabs(theta - a);
    // d = d0 > 3pi/2 ? |d0 - 2pi| : d0, chosen by a bit mask: the compiler keeps a conditional
    // branch here otherwise, and it is mispredicted about as often as taken.
    const double wrapped = std::fabs(d0 - 2.0 * kPi);
    const std::uint64_t take = 0 - static_cast<std::uint64_t>(d0 > 1.5 * kPi);
    return std::bit_cast<double>((std::bit_cast<std::uint64_t>(wrapped) & take) |
                                 (std::bit_cast<std::uint64_t>(d0) & ~take));
  }
  // The status of pixel i: USED or not, one bit of a machine word.
  static constexpr std::size_t kWordBits = 8 * sizeof(std::size_t);
  bool used(std::size_t i) const { return ((used_[i / kWordBits] >> (i % kWordBits)) & 1u) != 0; }
  void mark_used(std::size_t i) {
    used_[i / kWordBits] |= std::size_t{1} << (i % kWordBits);
    probe_[2 * i] = 0.0f;
    probe_[2 * i + 1] = 0.0f;
  }
  // The gradient norm as the gradient pass computes it: 0 where undefined.
  static double norm_of(const Pixel &q) { return std::sqrt((q.gx * q.gx + q.gy * q.gy) / 4.0); }
  // The probe comes back as the gradient pass made it from the pixel's norm (a region pixel is
  // defined), or, where that one may be less precise, from the angle.
  void mark_free(std::size_t i, double norm) {
    used_[i / kWordBits] &= ~(std::size_t{1} << (i % kWordBits));
    const Pixel &q = pix_[i];
    if (vectors_close_) {
      const double inv = 0.5 / norm;
      probe_[2 * i] = static_cast<float>(-q.gy * inv);
      probe_[2 * i + 1] = static_cast<float>(q.gx * inv);
    } else {
      probe_[2 * i] = static_cast<float>(std::cos(angle_at(i)));
      probe_[2 * i + 1] = static_cast<float>(std::sin(angle_at(i)));
    }
  }
  static bool defined(const Pixel &q) { return (q.gx != 0.0) | (q.gy != 0.0); }
  // The level-line angle atan2(gx, -gy) of pixel i, or kNotDef. Only the few tests that bounds
  // leave undecided need it (see grow_region and count), so it is not kept.
  double angle_at(std::size_t i) const {
    const Pixel &q = pix_[i];
    return defined(q) ? std::atan2(q.gx, -q.gy) : kNotDef;
  }
  std::size_t idx(int x, int y) const {
    return static_cast<std::size_t>(y) * static_cast<std::size_t>(xs_) + static_cast<std::size_t>(x);
  }
  // The tolerances of the validation and their cosines, computed once a detection.
  static constexpr int kTolerances = 11;
  double cos_of(double tol) const {
    for (int j = 0; j < kTolerances; ++j)
      if (tols_[j] == tol) return cos_tols_[j];
    return std::cos(tol);
  }

  // --- The constants of the call.
  Params prm_;
  double tau_ = 0.0, p_ = 0.0, rho_ = 0.0, log_nt_ = 0.0;
  double tols_[kTolerances] = {}, cos_tols_[kTolerances] = {};
  NfaCalculator nfa_{0.0, 0.125};
  // The unit vectors of the probes and of the gradients are within 1e-7 of the exact ones (see
  // grow_region) when every defined norm is far from the range where squares lose precision,
  // which rho guarantees; otherwise every angle test is exact.
  bool vectors_close_ = false;

  // --- The gradient field (gradient.cpp) and the pixel order (order.cpp).
  int xs_ = 0, ys_ = 0;  // size of the analysed (resampled) image
  std::size_t pixels_ = 0;  // xs_ * ys_
  Workspace &ws_;
  Pixel *pix_ = nullptr;  // X x Y row-major
  // Unit vector of each level-line angle in single precision, interleaved, for the aligned test of
  // region growing; (0, 0) where undefined and while the pixel is USED, so that the test rejects
  // USED pixels without a separate, poorly predicted branch on the status.
  float *probe_ = nullptr;
  std::int32_t *bins_ = nullptr;  // x (Y-1), row-major
  // A bit a pixel, set while USED: the seeds' scan reads one for each pixel in gradient order,
  // scattered over the image, and the bits of all of them stay in the nearest caches.
  std::size_t *used_ = nullptr;
  List<std::uint32_t> &order_;
  // The counting sort of the pixel order, when it is used: one counter per bin (then the bin's
  // first place in the order), and kSpread for undefined pixels, counted by the gradient pass.
  static constexpr std::size_t kSpread = 8;
  // The counter of a window of bin b (-1: undefined) at place i of its row or column, for n_bins
  // bins: bucket n_bins - 1 - b, the highest bin first, or one of the kSpread past the end.
  static std::size_t counter_of(std::int32_t b, std::size_t i, std::size_t n_bins) {
    return b >= 0 ? n_bins - 1 - static_cast<std::size_t>(b) : n_bins + (i & (kSpread - 1));
  }
  // Counts bins[from, to) of a row, for the gradient pass and the split sort. Undefined pixels are
  // spread over the kSpread counters, so that they do not form one long chain of increments, and
  // eight in a row that are all undefined (in the AVX2 build) are counted at once. Inlined: as a
  // call from the gradient pass, it costs two to three percent of a detection.
  [[gnu::always_inline]] static void count_bins(const std::int32_t *bins, std::size_t from, std::size_t to,
                                                std::uint32_t *counts, std::size_t n_bins) {
    std::size_t c = from;
#if defined(__AVX2__)
    for (; c + 8 <= to; c += 8) {
      if (eight_undefined(&bins[c])) {
        counts[n_bins] += 8;
        continue;
      }
      for (std::size_t k = c; k < c + 8; ++k) ++counts[counter_of(bins[k], k, n_bins)];
    }
#endif
    for (; c < to; ++c) ++counts[counter_of(bins[c], c, n_bins)];
  }
  bool counting_ = false;
  Buffer<std::uint32_t> start_;
  // Slots of the pool that the per-pixel stages were split into (1: all on the calling thread).
  unsigned slots_ = 1;

  // --- The region (grow.cpp) and its refinement (refine.cpp).
  Points &region_, &grown_;
  // Region angle state of the last grow_region (see region_angle): its members in joining order
  // and the sum of their probes.
  double theta_ = 0.0, sum_cos_ = 0.0, sum_sin_ = 0.0;
  double probe_x_ = 0.0, probe_y_ = 0.0;
  bool theta_known_ = true;
  std::size_t exact_n_ = 0, grown_n_ = 0;
  const Points *members_ = nullptr;

  // --- The rectangles' scans (improve.cpp): running counts of one column for count() over
  // several rectangles, (rows + 1) x kMaxTols.
  static constexpr int kMaxTols = 6;
  mutable Buffer<int> cum_;
};

}  // namespace lsd::KORVANE_VARIANT
