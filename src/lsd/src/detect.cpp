// LSD: a line segment detector with false-detection control (Grompone von Gioi et al., PAMI 2010;
// IPOL 2012). Steps: Gaussian resampling, 2x2 gradient, pseudo-ordering of pixels by gradient norm,
// region growing on level-line angles, rectangle fit, density refinement, NFA validation with
// rectangle improvement. Geometry uses integer pixel centres; output adds the 2x2 window's 0.5.
#include "detect.hpp"

#include "angle.hpp"
#include "lsd.h"
#include "nfa.hpp"
#include "resample.hpp"
#include "sizes.hpp"
#include "wide.hpp"
#include "workspace.hpp"

#include "native/threads.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(LSD_DETECT_WIDE)
#include <immintrin.h>
#endif

// The second build of this file for processors with AVX2 (detect_wide.cpp): every function defined
// below, and only those (all of them internal), takes the target; the headers' inline functions
// and templates above stay compiled for the baseline, so the two builds share no code compiled
// for AVX2.
#if defined(LSD_DETECT_WIDE)
#pragma GCC target("avx2")
#endif

namespace lsd {

// Set by set_fast_refine_angles, for both builds of the detector.
extern std::atomic<bool> g_fast_refine_angles;

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kNotDef = -1024.0;  // outside [-pi, 2pi]: an undefined level-line angle

constexpr std::size_t kRegionStart = 1024;  // region buffer entries reserved at first

// Working memory bound of lsd.h, without the resampler: per pixel at most the gradient and probe
// (24 bytes), bin (4), status (1, of which a bit is used), pixel order (4), region buffer and its
// norms (16), and sorting or the region's copy (8), 57 bytes, within the 69 lsd.h promises; per
// row the column block of the ordering; and the fixed small buffers.
constexpr std::uint64_t kBytesPerPixel = 69;
constexpr std::uint64_t kBytesNeededPerPixel = 57;
constexpr std::uint64_t kBytesPerRow = 64;
constexpr std::uint64_t kFixedBytes = 32 << 10;
static_assert(kBytesPerPixel == LSD_WORK_BYTES_PER_PIXEL);

struct Rect {
  double x1, y1, x2, y2;  // end points, in the frame of region pixels (before the 0.5 shift)
  double width;
  double cx, cy;          // centre
  double theta, dx, dy;   // direction and its unit vector
  double prec;            // angle tolerance for counting aligned pixels
  double p;               // probability of an aligned pixel, for the NFA
};

double angdiff_signed(double a, double b) {
  double d = a - b;
  while (d <= -kPi) d += 2.0 * kPi;
  while (d > kPi) d -= 2.0 * kPi;
  return d;
}

double dist(double x1, double y1, double x2, double y2) {
  return std::sqrt((x2 - x1) * (x2 - x1) + (y2 - y1) * (y2 - y1));
}

// The buffer of at least n elements, kept from an earlier call when large enough; otherwise the old
// one is freed first and the new one holds exactly n, so that a call needs no more than lsd.h says.
template <typename T>
T *at_least(std::vector<T> &v, std::size_t n) {
  if (v.size() < n) {
    v = std::vector<T>();
    v.resize(n);
  }
  return v.data();
}

class Detector {
 public:
  Detector(const Params &params, Workspace &ws)
      : prm_(params), ws_(ws), order_(ws.order), region_(ws.region), grown_(ws.grown) {}

  void run(const double *img, int rows, int cols, const Plan &plan, std::vector<Segment> &out);

 private:
  void prepare(const double *img, int rows, int cols, const Plan &plan);
  unsigned slots_for(const Plan &plan, int cols) const;
  void allocate_gradient(bool count);
  template <typename RowFn>
  [[gnu::noinline]] void gradient(RowFn &&row_of);
  template <typename RowFn>
  void gradient_rows(RowFn &&row_of, int y0, int y1, std::uint32_t *counts) const;
  [[gnu::noinline]] void pseudo_order();
  void order_columns(std::size_t x_begin, std::size_t x_end, std::uint32_t *start, std::uint32_t *order) const;
  void pseudo_order_parallel(unsigned slots);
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
  [[gnu::noinline]] void try_seed(Point s0, std::size_t min_size, std::vector<Segment> &out);
  void grow_region(Point seed, double tol, double cos_tol, double tol_error = 0.0);
  double near_tolerance(Point seed, double *error) const;
  [[gnu::noinline]] double region_angle();
  bool flipped(double theta);
  struct Moments {
    double sum = 0.0, cx = 0.0, cy = 0.0;
    void add(Point q, double w) {
      cx += static_cast<double>(q.x) * w;
      cy += static_cast<double>(q.y) * w;
      sum += w;
    }
  };
  Moments moments();
  bool fit(const Moments &m, Rect &rect);
  bool rectangle(Rect &rect) { return fit(moments(), rect); }
  [[gnu::noinline]] bool refine(Rect &rect);
  // A rectangle as its scan sees it: corners from the one of least x, and for each side (0-3 and
  // 3-2 below, 0-1 and 1-2 above) whether it is vertical and then its lower or upper end.
  struct Scan {
    double vx[4], vy[4];
    int x_first, x_last;
    bool upright[4];
    double end[4];
  };
  Scan scan_of(const Rect &r) const;
  // Chunks of columns a scan takes its bounds for at once.
  static constexpr int kChunk = 64;
  void columns(const Scan &sc, int x0, int len, int *y_first, int *y_last) const;
  template <int kRects, int kTols>
  void count(const Scan (&scans)[kRects], int m, double theta, double dx, double dy, const double (&tols)[kTols],
             int (&n)[kRects], int (&k)[kRects][kTols]) const;
  [[gnu::noinline]] double improve(Rect &rect) const;
  double density(const Rect &rect) const {
    return static_cast<double>(region_.size()) / (dist(rect.x1, rect.y1, rect.x2, rect.y2) * rect.width);
  }

  Params prm_;
  double tau_ = 0.0, p_ = 0.0, rho_ = 0.0, log_nt_ = 0.0;
  NfaCalculator nfa_{0.0, 0.125};
  int xs_ = 0, ys_ = 0;  // size of the analysed (resampled) image
  std::size_t pixels_ = 0;  // xs_ * ys_
  Workspace &ws_;
  Pixel *pix_ = nullptr;  // X x Y row-major
  // Unit vector of each level-line angle in single precision, interleaved, for the aligned test of
  // region growing; (0, 0) where undefined and while the pixel is USED, so that the test rejects
  // USED pixels without a separate, poorly predicted branch on the status.
  float *probe_ = nullptr;
  double cos_tau_ = 0.0;
  // The unit vectors of the probes and of the gradients are within 1e-7 of the exact ones (see
  // grow_region) when every defined norm is far from the range where squares lose precision,
  // which rho guarantees; otherwise every angle test is exact.
  bool vectors_close_ = false;
  // Region angle state of the last grow_region (see region_angle): its members in joining order
  // and the sum of their probes.
  double theta_ = 0.0, sum_cos_ = 0.0, sum_sin_ = 0.0;
  double probe_x_ = 0.0, probe_y_ = 0.0;
  bool theta_known_ = true;
  std::size_t exact_n_ = 0, grown_n_ = 0;
  const Points *members_ = nullptr;
  std::int32_t *bins_ = nullptr;  // x (Y-1), row-major
  // A bit a pixel, set while USED: the seeds' scan reads one for each pixel in gradient order,
  // scattered over the image, and the bits of all of them stay in the nearest caches.
  std::size_t *used_ = nullptr;
  List<std::uint32_t> &order_;
  Points &region_, &grown_;
  // The counting sort of the pixel order, when it is used: one counter per bin (then the bin's
  // first place in the order), and kSpread for undefined pixels, counted by the gradient pass.
  static constexpr std::size_t kSpread = 8;
  #if defined(__SSE2__)
  // Whether the four bins from b on are all -1 (undefined windows).
  static bool four_undefined(const std::int32_t *b) {
    const __m128i b4 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(b));
    return _mm_movemask_epi8(_mm_cmpeq_epi32(b4, _mm_set1_epi32(-1))) == 0xffff;
  }
#endif
#if defined(LSD_DETECT_WIDE)
  // The same for the eight from b on: a long run of undefined windows then takes half the tests.
  static bool eight_undefined(const std::int32_t *b) {
    const __m256i b8 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(b));
    return _mm256_movemask_epi8(_mm256_cmpeq_epi32(b8, _mm256_set1_epi32(-1))) == -1;
  }
#endif
  // The counter of a window of bin b (-1: undefined) at place i of its row or column, for n_bins
  // bins: bucket n_bins - 1 - b, the highest bin first, or one of the kSpread past the end.
  static std::size_t counter_of(std::int32_t b, std::size_t i, std::size_t n_bins) {
    return b >= 0 ? n_bins - 1 - static_cast<std::size_t>(b) : n_bins + (i & (kSpread - 1));
  }
  bool counting_ = false;
  std::vector<std::uint32_t> start_;
  // Slots of the pool that the per-pixel stages were split into (1: all on the calling thread).
  unsigned slots_ = 1;
  // Running counts of one column for count() over several rectangles: (rows + 1) x kMaxTols.
  static constexpr int kMaxTols = 6;
  mutable std::vector<int> cum_;
  // The tolerances of the validation and their cosines, computed once a detection.
  static constexpr int kTolerances = 11;
  double tols_[kTolerances] = {}, cos_tols_[kTolerances] = {};
  double cos_of(double tol) const {
    for (int j = 0; j < kTolerances; ++j)
      if (tols_[j] == tol) return cos_tols_[j];
    return std::cos(tol);
  }
};

// Images below this many analysed pixels stay on the calling thread: waking the pool and the
// extra ring of the resampler cost more than a share of the gradient saves.
constexpr std::size_t kParallelPixels = std::size_t{1} << 16;
// Each slot of a split stage takes at least this many rows.
constexpr int kRowsPerSlot = 64;

// How many slots of the pool the per-pixel stages use. Each further slot costs a ring of the
// resampler, counters of the sort and a column block of the ordering; they are paid from the
// room that lsd.h's 69 bytes a pixel leave above the 57 a detection needs, so the bound holds.
unsigned Detector::slots_for(const Plan &plan, int cols) const {
  if (pixels_ < kParallelPixels || !counting_) return 1;
  unsigned slots = korvane::usable_cpus();
  slots = std::min<unsigned>(slots, static_cast<unsigned>(ys_ / kRowsPerSlot));
  const std::uint64_t per_slot =
      (plan.resample ? resampler_ring_bytes(plan.filter, cols) : 0) +
      sat_mul(4, static_cast<std::uint64_t>(prm_.n_bins) + kSpread) + sat_mul(kBytesPerRow, static_cast<std::uint64_t>(ys_));
  const std::uint64_t room = sat_mul(kBytesPerPixel - kBytesNeededPerPixel, pixels_);
  slots = static_cast<unsigned>(std::min<std::uint64_t>(slots, 1 + room / std::max<std::uint64_t>(per_slot, 1)));
  return std::max(slots, 1u);
}

void Detector::prepare(const double *img, int rows, int cols, const Plan &plan) {
  xs_ = plan.xs;
  ys_ = plan.ys;
  pixels_ = elements<double>(static_cast<std::uint64_t>(xs_), static_cast<std::uint64_t>(ys_));
  // The counting sort's counters take 4 bytes a bin: up to 8 bytes a pixel, as the sort's keys.
  const auto unb = static_cast<std::size_t>(prm_.n_bins);
  counting_ = xs_ >= 2 && ys_ >= 2 && unb <= 2 * static_cast<std::size_t>(xs_ - 1) * static_cast<std::size_t>(ys_ - 1) + 4096;
  slots_ = slots_for(plan, cols);
  if (slots_ == 1) {
    if (!plan.resample) {
      gradient([img, cols](int y) { return img + static_cast<std::size_t>(y) * static_cast<std::size_t>(cols); });
      return;
    }
    const ResampleFilters filters(rows, cols, prm_.scale, plan.filter);
    Resampler sampler(img, filters);
    gradient([&sampler](int y) { return sampler.row(y); });
    return;
  }
  // Split by rows: a window needs its row and the next, which each slot makes for itself (a
  // resampled row is the same whichever resampler makes it). The sort counts for itself.
  allocate_gradient(false);
  const int share = (ys_ + static_cast<int>(slots_) - 1) / static_cast<int>(slots_);
  if (!plan.resample) {
    korvane::run_slots(slots_, [&](unsigned slot) {
      const int y0 = static_cast<int>(slot) * share, y1 = std::min(ys_, y0 + share);
      auto row_of = [img, cols](int y) { return img + static_cast<std::size_t>(y) * static_cast<std::size_t>(cols); };
      if (y0 < y1) gradient_rows(row_of, y0, y1, nullptr);
    });
    return;
  }
  const ResampleFilters filters(rows, cols, prm_.scale, plan.filter);
  korvane::run_slots(slots_, [&](unsigned slot) {
    const int y0 = static_cast<int>(slot) * share, y1 = std::min(ys_, y0 + share);
    if (y0 >= y1) return;
    Resampler sampler(img, filters);
    gradient_rows([&sampler](int y) { return sampler.row(y); }, y0, y1, nullptr);
  });
}

void Detector::allocate_gradient(bool count) {
  const std::size_t total = pixels_;
  pix_ = at_least(ws_.pixel, total);
  probe_ = at_least(ws_.probe, elements<float>(2, total));
  bins_ = at_least(ws_.bins, elements<std::int32_t>(static_cast<std::uint64_t>(xs_ - 1), static_cast<std::uint64_t>(ys_ - 1)));
  if (count) start_.assign(static_cast<std::size_t>(prm_.n_bins) + kSpread, 0);
}

// Gradient, norm and probe of every 2x2 window, and each defined pixel's bin of the
// pseudo-ordering (bins_[y * (X-1) + x], -1 where undefined).
template <typename RowFn>
void Detector::gradient(RowFn &&row_of) {
  allocate_gradient(counting_);
  gradient_rows(row_of, 0, ys_, counting_ ? start_.data() : nullptr);
}

// Rows [y0, y1) of the gradient pass; with `counts`, each window is also counted in its bucket of
// the counting sort. Rows are independent, so ranges may be done by different threads.
template <typename RowFn>
void Detector::gradient_rows(RowFn &&row_of, int y0, int y1, std::uint32_t *counts) const {
  const auto X = static_cast<std::size_t>(xs_);
  const auto W = X - 1;
  const int nb = prm_.n_bins;
  const double scale_bins = static_cast<double>(nb);
  const double top = static_cast<double>(nb - 1);
  const double max_grad = prm_.max_grad;
  const double rho = rho_;
  const auto unb = static_cast<std::size_t>(nb);
  for (int y = y0; y < y1; ++y) {
    Pixel *px = &pix_[static_cast<std::size_t>(y) * X];
    float *probe = &probe_[2 * static_cast<std::size_t>(y) * X];
    if (y + 1 == ys_) {
      // The last row has no 2x2 window.
      std::fill(px, px + X, Pixel{0.0, 0.0});
      std::fill(probe, probe + 2 * X, 0.0f);
      break;
    }
    const double *r0 = row_of(y);
    const double *r1 = row_of(y + 1);
    std::int32_t *bins = &bins_[static_cast<std::size_t>(y) * W];
    // Without a branch on whether a window is defined; the counting is a second loop over the
    // row's bins.
    std::size_t x = gradient_row_wide({r0, r1, W, rho, scale_bins, max_grad, top, px, probe, bins});
#if defined(__SSE2__)
    // Two windows at a time, with the scalar loop's operations in its order (so the same values)
    // and stores laid out as they are: the compiler's own vectorisation of that loop spends most
    // of its instructions on shuffles.
    {
      const __m128d v_rho = _mm_set1_pd(rho), v_max = _mm_set1_pd(std::numeric_limits<double>::max());
      const __m128d v_quarter = _mm_set1_pd(0.25), v_half = _mm_set1_pd(0.5), v_sign = _mm_set1_pd(-0.0);
      const __m128d v_bins = _mm_set1_pd(scale_bins), v_grad = _mm_set1_pd(max_grad), v_top = _mm_set1_pd(top);
      for (; x + 2 <= W; x += 2) {
        const __m128d a0 = _mm_loadu_pd(r0 + x), a1 = _mm_loadu_pd(r0 + x + 1);
        const __m128d b0 = _mm_loadu_pd(r1 + x), b1 = _mm_loadu_pd(r1 + x + 1);
        const __m128d d1 = _mm_sub_pd(b1, a0), d2 = _mm_sub_pd(a1, b0);
        const __m128d gx = _mm_add_pd(d1, d2), gy = _mm_sub_pd(d1, d2);
        const __m128d norm =
            _mm_sqrt_pd(_mm_mul_pd(_mm_add_pd(_mm_mul_pd(gx, gx), _mm_mul_pd(gy, gy)), v_quarter));  // x / 4 exactly
        // norm is >= 0, NaN or infinite: |norm| <= max is norm <= max.
        const __m128d def = _mm_and_pd(_mm_cmpnle_pd(norm, v_rho), _mm_cmple_pd(norm, v_max));
        const __m128d gxd = _mm_and_pd(gx, def), gyd = _mm_and_pd(gy, def);
        _mm_storeu_pd(&px[x].gx, _mm_unpacklo_pd(gxd, gyd));
        _mm_storeu_pd(&px[x + 1].gx, _mm_unpackhi_pd(gxd, gyd));
        const __m128d inv = _mm_and_pd(_mm_div_pd(v_half, norm), def);
        const __m128 ux = _mm_cvtpd_ps(_mm_mul_pd(_mm_xor_pd(gy, v_sign), inv));
        const __m128 uy = _mm_cvtpd_ps(_mm_mul_pd(gx, inv));
        _mm_storeu_ps(&probe[2 * x], _mm_unpacklo_ps(ux, uy));
        // min(v, top) is v < top ? v : top, NaN included.
        const __m128d capped = _mm_min_pd(_mm_div_pd(_mm_mul_pd(norm, v_bins), v_grad), v_top);
        const __m128i b = _mm_cvttpd_epi32(capped);
        const __m128i keep = _mm_shuffle_epi32(_mm_castpd_si128(def), _MM_SHUFFLE(3, 1, 2, 0));
        const __m128i binned = _mm_or_si128(_mm_and_si128(b, keep), _mm_andnot_si128(keep, _mm_set1_epi32(-1)));
        _mm_storel_epi64(reinterpret_cast<__m128i *>(&bins[x]), binned);
      }
    }
#endif
    for (; x < W; ++x) {
      // d1 = A - D, d2 = B - C on the window D=(x,y) B=(x+1,y) C=(x,y+1) A=(x+1,y+1).
      const double d1 = r1[x + 1] - r0[x];
      const double d2 = r0[x + 1] - r1[x];
      const double gx = d1 + d2;
      const double gy = d1 - d2;
      const double norm = std::sqrt((gx * gx + gy * gy) / 4.0);
      // An overflowed norm has no usable direction; it would only poison the rectangle sums.
      const bool def = !(norm <= rho) & (std::fabs(norm) <= std::numeric_limits<double>::max());
      px[x].gx = def ? gx : 0.0;
      px[x].gy = def ? gy : 0.0;
      // (cos, sin) of atan2(gx, -gy) is (-gy, gx) / |g| up to rounding, which the test allows for.
      // Computed for every window and then selected: a branch would stop the vectorisation.
      const double inv0 = 0.5 / norm;
      const double inv = def ? inv0 : 0.0;
      probe[2 * x] = static_cast<float>(-gy * inv);
      probe[2 * x + 1] = static_cast<float>(gx * inv);
      // Truncated by the conversion (the value is >= 0; top is a whole number, so capping before
      // truncating is the same). A NaN or infinite norm is capped to top too, so the conversion
      // is always in range.
      const double v = norm * scale_bins / max_grad;
      const double capped = v < top ? v : top;
      const auto b = static_cast<std::int32_t>(capped);
      bins[x] = def ? b : -1;
    }
    px[X - 1] = Pixel{0.0, 0.0};  // the last column has no window either
    probe[2 * (X - 1)] = 0.0f;
    probe[2 * (X - 1) + 1] = 0.0f;
    if (counts == nullptr) continue;
    // Undefined pixels are spread over kSpread counters, so that they do not form one long chain
    // of increments; eight in a row that are all undefined (in the AVX2 build), then four, are
    // counted at once.
    std::size_t c = 0;
#if defined(LSD_DETECT_WIDE)
    for (; c + 8 <= W; c += 8) {
      if (eight_undefined(&bins[c])) {
        counts[unb] += 8;
        continue;
      }
      for (std::size_t k = c; k < c + 8; ++k) ++counts[counter_of(bins[k], k, unb)];
    }
#endif
#if defined(__SSE2__)
    for (; c + 4 <= W; c += 4) {
      if (four_undefined(&bins[c])) {
        counts[unb] += 4;
        continue;
      }
      for (std::size_t k = c; k < c + 4; ++k) ++counts[counter_of(bins[k], k, unb)];
    }
#endif
    for (; c < W; ++c) ++counts[counter_of(bins[c], c, unb)];
  }
}

// Pixels from the highest gradient bin down; inside a bin in column-major scan order.
void Detector::pseudo_order() {
  const int nb = prm_.n_bins;
  order_.clear();
  if (xs_ < 2 || ys_ < 2) return;
  if (slots_ > 1) {
    pseudo_order_parallel(slots_);
    return;
  }
  const auto X = static_cast<std::uint32_t>(xs_);
  const auto W = static_cast<std::size_t>(xs_ - 1), H = static_cast<std::size_t>(ys_ - 1);
  const std::int32_t *bins = bins_;
  const auto unb = static_cast<std::size_t>(nb);
  // Bucket nb - 1 - b: the highest bin first, and undefined pixels (b = -1) last, in bucket nb.
  auto bucket = [nb](std::int32_t b) { return static_cast<std::size_t>(nb - 1 - b); };
  if (counting_) {
    // Counting sort without a branch on definedness: undefined pixels all go to one spare slot past
    // the end, which is cut off. Rows are read column by column; a column's rows stay in cache for
    // the next columns.
    std::uint32_t *start = start_.data();
    std::size_t undefined = 0;
    for (std::size_t j = 0; j < kSpread; ++j) undefined += start[unb + j];
    const std::size_t defined = W * H - undefined;
    std::uint32_t acc = 0;
    for (std::size_t j = 0; j < unb; ++j) {
      const std::uint32_t n = start[j];
      start[j] = acc;
      acc += n;
    }
    for (std::size_t j = 0; j < kSpread; ++j) start[unb + j] = static_cast<std::uint32_t>(defined);
    order_.resize_discarding(defined + 1);
    order_columns(0, W, start, order_.data());
    order_.set_size(defined);
    start_ = std::vector<std::uint32_t>();  // its share of the working memory goes to the region copy
  } else {
    // Far more bins than pixels: sort (bin descending, scan position ascending) keys instead.
    std::size_t defined = 0;
    for (std::size_t i = 0; i < W * H; ++i) defined += bins[i] >= 0 ? 1 : 0;
    std::vector<std::uint64_t> keys;
    keys.reserve(defined);
    for (std::size_t x = 0; x < W; ++x) {
      for (std::size_t y = 0; y < H; ++y) {
        const std::int32_t b = bins[y * W + x];
        if (b < 0) continue;
        keys.push_back(static_cast<std::uint64_t>(bucket(b)) << 32 | static_cast<std::uint64_t>(x * H + y));
      }
    }
    std::sort(keys.begin(), keys.end());
    order_.resize_discarding(keys.size());
    for (std::size_t k = 0; k < keys.size(); ++k) {
      const std::size_t i = keys[k] & 0xffffffffu;
      order_[k] = static_cast<std::uint32_t>((i % H) * X + i / H);
    }
  }
}

// Places the defined pixels of columns [x_begin, x_end) in the order: each at start[bucket], which
// then moves on; every undefined pixel is written to the spare slot its counters point at, which
// is cut off. Columns are taken kBlock at a time through a transposed copy, which reads each
// cache line of the bins once instead of once per column; a column's pixels go down the rows.
void Detector::order_columns(std::size_t x_begin, std::size_t x_end, std::uint32_t *start,
                             std::uint32_t *order) const {
  const auto X = static_cast<std::uint32_t>(xs_);
  const auto W = static_cast<std::size_t>(xs_ - 1), H = static_cast<std::size_t>(ys_ - 1);
  const auto unb = static_cast<std::size_t>(prm_.n_bins);
  const std::int32_t *bins = bins_;
  constexpr std::size_t kBlock = 16;
  std::vector<std::int32_t> block(kBlock * H);
  for (std::size_t x0 = x_begin; x0 < x_end; x0 += kBlock) {
    const std::size_t nx = std::min(kBlock, x_end - x0);
    for (std::size_t y = 0; y < H; ++y)
      for (std::size_t j = 0; j < nx; ++j) block[j * H + y] = bins[y * W + x0 + j];
    for (std::size_t j = 0; j < nx; ++j) {
      const std::int32_t *column = &block[j * H];
      std::uint32_t pixel = static_cast<std::uint32_t>(x0 + j);  // y * X + x, the analysed image's index
      auto place = [&](std::size_t y) __attribute__((always_inline)) {
        const std::int32_t b = column[y];
        std::uint32_t &pos = start[counter_of(b, y, unb)];  // undefined: the spare slot
        order[pos] = pixel;
        pos += b >= 0 ? 1 : 0;
      };
      std::size_t y = 0;
#if defined(LSD_DETECT_WIDE)
      for (; y + 8 <= H; y += 8) {
        if (eight_undefined(&column[y])) {
          pixel += 8 * X;
          continue;
        }
        for (std::size_t k = 0; k < 8; ++k, pixel += X) place(y + k);
      }
#endif
#if defined(__SSE2__)
      // Most windows of a photograph are undefined, in runs down the columns: four at a time
      // that are all undefined have nothing to place.
      for (; y + 4 <= H; y += 4) {
        if (four_undefined(&column[y])) {
          pixel += 4 * X;
          continue;
        }
        for (std::size_t k = 0; k < 4; ++k, pixel += X) place(y + k);
      }
#endif
      for (; y < H; ++y, pixel += X) place(y);
    }
  }
}

// The counting sort split by column strips: each slot counts its strip, the strips' places in
// every bucket follow from those counts in strip order, and each slot then places its strip's
// pixels. A bucket holds its pixels in the same column-major order as on one thread.
void Detector::pseudo_order_parallel(unsigned slots) {
  const auto W = static_cast<std::size_t>(xs_ - 1), H = static_cast<std::size_t>(ys_ - 1);
  const auto unb = static_cast<std::size_t>(prm_.n_bins);
  const std::size_t counters = unb + kSpread;
  constexpr std::size_t kStripAlign = 16;
  const std::size_t strip = (W + slots - 1) / slots / kStripAlign * kStripAlign + kStripAlign;
  std::vector<std::uint32_t> start(elements<std::uint32_t>(slots, counters), 0);
  const std::int32_t *bins = bins_;
  korvane::run_slots(slots, [&](unsigned s) {
    const std::size_t x0 = std::min(W, s * strip), x1 = std::min(W, x0 + strip);
    std::uint32_t *count = &start[s * counters];
    for (std::size_t y = 0; y < H; ++y) {
      const std::int32_t *row = &bins[y * W];
      for (std::size_t x = x0; x < x1; ++x) ++count[counter_of(row[x], x, unb)];
    }
  });
  std::size_t defined = 0;
  for (std::size_t j = 0; j < unb; ++j) {
    for (unsigned s = 0; s < slots; ++s) {
      std::uint32_t &c = start[s * counters + j];
      const std::uint32_t n = c;
      c = static_cast<std::uint32_t>(defined);
      defined += n;
    }
  }
  // One spare slot per strip, so that no two threads write the same place.
  for (unsigned s = 0; s < slots; ++s)
    for (std::size_t j = 0; j < kSpread; ++j) start[s * counters + unb + j] = static_cast<std::uint32_t>(defined + s);
  order_.resize_discarding(defined + slots);
  std::uint32_t *order = order_.data();
  korvane::run_slots(slots, [&](unsigned s) {
    const std::size_t x0 = std::min(W, s * strip), x1 = std::min(W, x0 + strip);
    if (x0 < x1) order_columns(x0, x1, &start[s * counters], order);
  });
  order_.set_size(defined);
}

// Grows region_ from `seed` over 8-connected FREE pixels whose angle is within `tol` of the running
// region angle and marks them USED; region_angle() then gives the region angle.
//
// The region angle is atan2 of the sums of the member angles' sines and cosines, taken in the
// order the members joined. Those sums (and the angle) are only computed when a test needs them:
// most tests are decided by the dot product of the pixel's single-precision unit vector (its
// probe) with the sum of the members' probes, against cos(tol) times that sum's length, with a
// margin above what the probes can be off by; inside the margin the exact angle test decides, so
// the outcome is always that of the angle test. Regions too small to be kept then never compute
// a sine or cosine. Pixels with an undefined angle or USED have a zero probe and fail the dot
// test. Only valid while tol < pi/2, where the angle test means "angular distance <= tol"; wider
// tolerances use the angle test alone. The probe sum is kept for flipped().
//
// A tol_error above 0 says that tol and cos_tol are within it of the density refinement's exact
// tolerance (see refine): the bounds are widened by it, and the first test they leave undecided
// computes the exact tolerance first.
void Detector::grow_region(Point seed, double tol, double cos_tol, double tol_error) {
  region_.clear();
  region_.push_back(seed);
  const std::size_t s0 = idx(seed.x, seed.y);
  theta_known_ = false;  // the seed's angle until a pixel joins (see region_angle)
  exact_n_ = 0;
  members_ = &region_;
  double px = probe_[2 * s0], py = probe_[2 * s0 + 1];
  mark_used(s0);
  const auto X = static_cast<std::size_t>(xs_);
  const float *probe = probe_;
  // A probe is off its pixel's unit vector by < 1e-7 (single precision), so the probe sum is off
  // the exact sum by < 1e-7 per member: kSlack per member covers that on both sides of the test
  // with room to spare, and kMargin (relative) the rounding of the angle test itself.
  constexpr double kMargin = 1e-5;
  constexpr double kSlack = 4e-7;
  const bool fast = tol >= 0.0 && tol <= 1.5;
  // The bounds' cosines, widened by tol_error for good (they stay valid once tol is exact).
  const double cos_lo = cos_tol - kMargin - tol_error, cos_hi = cos_tol + kMargin + tol_error;
  bool tol_pending = tol_error > 0.0;
  double lo = 0.0, hi = 0.0;
  // The region's size as a double, counted along: converting the unsigned size at every join
  // takes a branch.
  double members = 1.0;
  // The members in locals, kept in region_ where they are read: the stores of the growth may
  // alias the list's size, which would be loaded and stored again at every join otherwise.
  Point *pts = region_.data();
  std::size_t n = 1, cap = region_.capacity();
  const std::size_t pixels = pixels_;
  auto set_bounds = [&] {
    const double len = std::sqrt(px * px + py * py);
    const double slack = kSlack * members;
    lo = fast ? cos_lo * len - slack : -std::numeric_limits<double>::infinity();
    hi = fast ? cos_hi * len + slack : std::numeric_limits<double>::infinity();
  };
  set_bounds();
  auto visit = [&](std::size_t a, int xx, int yy) __attribute__((always_inline)) {
    const double qx = probe[2 * a], qy = probe[2 * a + 1];
    const double dot = qx * px + qy * py;
    // Below lo first: most visits end there (lo < hi).
    if (dot < lo) return;
    if (!(dot > hi)) {
      if (used(a)) return;
      if (tol_pending) [[unlikely]] {
        tol = near_tolerance(seed, nullptr);
        tol_pending = false;
      }
      region_.set_size(n);  // region_angle sums the members so far
      if (!aligned_at(a, region_angle(), tol)) return;
    }
    // Grown by doubling but never past one entry per pixel, which lsd.h counts.
    if (n == cap) [[unlikely]] {
      region_.set_size(n);
      region_.reserve(std::min(2 * cap, pixels));
      pts = region_.data();
      cap = region_.capacity();
    }
    pts[n++] = {xx, yy};
    mark_used(a);
    // The rectangle fit reads the members' gradients next, and the pixel's own neighbours are
    // visited when its turn comes.
    __builtin_prefetch(&pix_[a]);
    if (a >= X) __builtin_prefetch(&probe[2 * (a - X)]);
    if (a + X < pixels) __builtin_prefetch(&probe[2 * (a + X)]);
    px += qx;
    py += qy;
    members += 1.0;
    theta_known_ = false;
    set_bounds();
  };
  // The image's size in locals too.
  const int xs = xs_, ys = ys_;
  for (std::size_t i = 0; i < n; ++i) {
    const Point c = pts[i];
    // 0 < x < xs - 1 and 0 < y < ys - 1 in one unsigned comparison each.
    if (static_cast<unsigned>(c.x - 1) < static_cast<unsigned>(xs - 2) &&
        static_cast<unsigned>(c.y - 1) < static_cast<unsigned>(ys - 2)) {
      // Inside the image: the eight neighbours in the same order as below, without loops (the
      // centre is always USED).
      const std::size_t m = static_cast<std::size_t>(c.y) * X + static_cast<std::size_t>(c.x);
      visit(m - X - 1, c.x - 1, c.y - 1);
      visit(m - 1, c.x - 1, c.y);
      visit(m + X - 1, c.x - 1, c.y + 1);
      visit(m - X, c.x, c.y - 1);
      visit(m + X, c.x, c.y + 1);
      visit(m - X + 1, c.x + 1, c.y - 1);
      visit(m + 1, c.x + 1, c.y);
      visit(m + X + 1, c.x + 1, c.y + 1);
      continue;
    }
    const int x0 = std::max(c.x - 1, 0), x1 = std::min(c.x + 1, xs - 1);
    const int y0 = std::max(c.y - 1, 0), y1 = std::min(c.y + 1, ys - 1);
    for (int xx = x0; xx <= x1; ++xx) {
      std::size_t a = static_cast<std::size_t>(y0) * X + static_cast<std::size_t>(xx);
      for (int yy = y0; yy <= y1; ++yy, a += X) visit(a, xx, yy);
    }
  }
  region_.set_size(n);
  probe_x_ = px;
  probe_y_ = py;
  grown_n_ = n;
}

// The region angle of the region as grown (members_, in joining order): the seed's angle alone,
// or atan2 of the sums of the members' sines and cosines, accumulated in joining order (continued
// from where the last call left them).
double Detector::region_angle() {
  if (theta_known_) return theta_;
  theta_known_ = true;
  const Points &members = *members_;
  if (members.size() == 1) return theta_ = angle_at(idx(members[0].x, members[0].y));
  for (; exact_n_ < members.size(); ++exact_n_) {
    const double a = angle_at(idx(members[exact_n_].x, members[exact_n_].y));
    if (exact_n_ == 0) {
      sum_cos_ = std::cos(a);
      sum_sin_ = std::sin(a);
    } else {
      sum_cos_ += std::cos(a);
      sum_sin_ += std::sin(a);
    }
  }
  theta_ = std::atan2(sum_sin_, sum_cos_);
  return theta_;
}

// Whether a rectangle of direction theta points against the region: |angdiff(theta, region
// angle)| > tau. Decided from the probe sum unless that is too close to call: the probe sum is off
// the sum of the members' unit vectors by at most kSlack per member (see grow_region), which turns
// its direction by less than 2 slack / (|sum| - slack) when |sum| > 4 slack; kAngleEps covers the
// rounding of the angles themselves. So the sines and cosines of the members are only summed for
// the few regions where the difference is that close to tau.
bool Detector::flipped(double theta) {
  constexpr double kSlack = 4e-7;
  constexpr double kAngleEps = 1e-12;
  if (!theta_known_ && vectors_close_) {
    const double slack = kSlack * static_cast<double>(grown_n_);
    const double len = std::sqrt(probe_x_ * probe_x_ + probe_y_ * probe_y_);
    if (len > 4.0 * slack) {
      const double bound = 2.0 * slack / (len - slack) + kAngleEps;
      const double d = std::fabs(angdiff_signed(theta, std::atan2(probe_y_, probe_x_)));
      if (d > tau_ + bound) return true;
      if (d < tau_ - bound) return false;
    }
  }
  return std::fabs(angdiff_signed(theta, region_angle())) > tau_;
}

// The density refinement's tolerance: twice the standard deviation of the angle differences of
// the members near the seed (grown_) to the seed's angle, summed in member order. Without
// `error` the angles are atan2's; with it fast_atan2's, and *error is then a bound on how far the
// result and its cosine can be from the exact ones, or 0 when no bound is given (a difference
// near the wrap at pi, a variance too small for the bound, a result near 0 or 1.5, where
// grow_region's choice of test changes).
double Detector::near_tolerance(Point seed, double *error) const {
  const bool exact = error == nullptr;
  const double a0 = angle_at(idx(seed.x, seed.y));
  double s1 = 0.0, s2 = 0.0;
  bool wraps_clear = true;
  const std::size_t count = grown_.size();
  std::size_t j = 0;
#if defined(__SSE2__)
  // The fast angles two members at a time (the bound below holds for sums in any order).
  if (!exact && count >= 2) {
    const __m128d sign = _mm_set1_pd(-0.0), v_a0 = _mm_set1_pd(a0), pi = _mm_set1_pd(kPi), two_pi = _mm_set1_pd(2.0 * kPi);
    const __m128d minus_pi = _mm_set1_pd(-kPi), wrap_margin = _mm_set1_pd(1e-6);
    __m128d v_s1 = _mm_setzero_pd(), v_s2 = _mm_setzero_pd(), near_wrap = _mm_setzero_pd();
    for (; j + 2 <= count; j += 2) {
      const Pixel &g0 = pix_[idx(grown_[j].x, grown_[j].y)], &g1 = pix_[idx(grown_[j + 1].x, grown_[j + 1].y)];
      const __m128d gx = _mm_set_pd(g1.gx, g0.gx), gy = _mm_set_pd(g1.gy, g0.gy);
      __m128d d = _mm_sub_pd(fast_atan2_pair(gx, _mm_xor_pd(gy, sign)), v_a0);
      near_wrap = _mm_or_pd(near_wrap, _mm_cmple_pd(_mm_andnot_pd(sign, _mm_sub_pd(_mm_andnot_pd(sign, d), pi)), wrap_margin));
      d = _mm_add_pd(d, _mm_and_pd(_mm_cmple_pd(d, minus_pi), two_pi));
      d = _mm_sub_pd(d, _mm_and_pd(_mm_cmpgt_pd(d, pi), two_pi));
      v_s1 = _mm_add_pd(v_s1, d);
      v_s2 = _mm_add_pd(v_s2, _mm_mul_pd(d, d));
    }
    s1 = _mm_cvtsd_f64(v_s1) + _mm_cvtsd_f64(_mm_unpackhi_pd(v_s1, v_s1));
    s2 = _mm_cvtsd_f64(v_s2) + _mm_cvtsd_f64(_mm_unpackhi_pd(v_s2, v_s2));
    wraps_clear = _mm_movemask_pd(near_wrap) == 0;
  }
#endif
  for (; j < count; ++j) {
    const Point q = grown_[j];
    const Pixel &g = pix_[idx(q.x, q.y)];
    const double a = exact ? std::atan2(g.gx, -g.gy) : fast_atan2(g.gx, -g.gy);
    wraps_clear = wraps_clear && std::fabs(std::fabs(a - a0) - kPi) > 1e-6;
    const double d = angdiff_signed(a, a0);
    s1 += d;
    s2 += d * d;
  }
  const double n = static_cast<double>(count);
  const double mean = s1 / n;
  const double var = (s2 - 2.0 * mean * s1) / n + mean * mean;
  const double tau2 = 2.0 * std::sqrt(var);
  if (exact) return tau2;
  // Each difference is within e of the exact one (|d| <= pi); the two sums of n terms then differ
  // by at most e1 = n (e + 7e-16 n) and e2 = n (e (2 pi + e) + 4.4e-15 + 2.3e-15 n), roundings
  // of both sums included; the variance, S2 / n - (S1 / n)^2 up to 4e-14 of rounding in each, by
  // at most ev; and 2 sqrt(var) by 2 ev / sqrt(var - ev) and its own rounding.
  constexpr double e = kFastAtan2Error + 1e-15;
  const double e1n = e + 7e-16 * n, e2n = e * (2.0 * kPi + e) + 4.4e-15 + 2.3e-15 * n;
  const double ev = e2n + 2.0 * kPi * e1n + e1n * e1n + 8e-14;
  *error = 0.0;
  if (wraps_clear && var > 4.0 * ev) {
    const double bound = 2.0 * ev / std::sqrt(var - ev) + 1e-15;
    if (tau2 - bound > 0.0 && tau2 + bound < 1.5) *error = bound;
  }
  return tau2;
}

// The weighted sums over region_, in member order, that the rectangle fit starts from; each
// member's weight (its gradient norm) is left in ws_.weight at the member's place.
Detector::Moments Detector::moments() {
  // Grown by doubling, and never past one entry per pixel.
  if (ws_.weight.size() < region_.size())
    at_least(ws_.weight, std::min(std::max(region_.size(), 2 * ws_.weight.size()), pixels_));
  double *weight = ws_.weight.data();
  Moments m;
  std::size_t j = 0;
#if defined(LSD_DETECT_WIDE)
  // Four members' norms at once, with norm_of's operations (so the same weights); the sums stay
  // in joining order.
  const Point *pts = region_.data();
  for (; j + 4 <= region_.size(); j += 4) {
    const Pixel &p0 = pix_[idx(pts[j].x, pts[j].y)], &p1 = pix_[idx(pts[j + 1].x, pts[j + 1].y)];
    const Pixel &p2 = pix_[idx(pts[j + 2].x, pts[j + 2].y)], &p3 = pix_[idx(pts[j + 3].x, pts[j + 3].y)];
    const __m256d gx = _mm256_setr_pd(p0.gx, p1.gx, p2.gx, p3.gx), gy = _mm256_setr_pd(p0.gy, p1.gy, p2.gy, p3.gy);
    const __m256d squares = _mm256_add_pd(_mm256_mul_pd(gx, gx), _mm256_mul_pd(gy, gy));
    _mm256_storeu_pd(&weight[j], _mm256_sqrt_pd(_mm256_div_pd(squares, _mm256_set1_pd(4.0))));
    for (std::size_t k = j; k < j + 4; ++k) m.add(pts[k], weight[k]);
  }
#endif
  for (; j < region_.size(); ++j) {
    const Point q = region_[j];
    const double w = norm_of(pix_[idx(q.x, q.y)]);
    weight[j] = w;
    m.add(q, w);
  }
  return m;
}

// Fits the rectangle of region_ (weights = gradient norm) from its moments. False when the fit is
// not finite, which only extreme sample values can cause.
bool Detector::fit(const Moments &m, Rect &rect) {
  const double cx = m.cx / m.sum, cy = m.cy / m.sum;
  const double *weight = ws_.weight.data();
  double ixx = 0.0, iyy = 0.0, ixy = 0.0;
  for (std::size_t j = 0; j < region_.size(); ++j) {
    const Point q = region_[j];
    const double w = weight[j];
    const double ex = static_cast<double>(q.x) - cx, ey = static_cast<double>(q.y) - cy;
    ixx += ey * ey * w;
    iyy += ex * ex * w;
    ixy -= ex * ey * w;
  }
  const double lambda = 0.5 * (ixx + iyy - std::sqrt((ixx - iyy) * (ixx - iyy) + 4.0 * ixy * ixy));
  double theta = std::fabs(ixx) > std::fabs(iyy) ? std::atan2(lambda - ixx, ixy) : std::atan2(ixy, lambda - iyy);
  if (flipped(theta)) theta += kPi;
  const double dx = std::cos(theta), dy = std::sin(theta);
  // Extremes do not depend on the order they are taken in, so two halves run side by side. (The
  // starting 0.0 is never replaced by a -0.0, so even the zero's sign is the same.)
  double l_min[2] = {0.0, 0.0}, l_max[2] = {0.0, 0.0}, w_min[2] = {0.0, 0.0}, w_max[2] = {0.0, 0.0};
  const std::size_t n = region_.size();
  std::size_t j = 0;
#if defined(__SSE2__)
  // The two halves as the two lanes of a vector (even members low, odd high), kept in registers:
  // as arrays indexed by j & 1 they go through the stack at every member. _mm_min_pd(v, m) is
  // v < m ? v : m and _mm_max_pd(v, m) is v > m ? v : m, which is std::min(m, v) and
  // std::max(m, v), NaN and zeros' signs included.
  {
    const __m128d v_cx = _mm_set1_pd(cx), v_cy = _mm_set1_pd(cy), v_dx = _mm_set1_pd(dx), v_dy = _mm_set1_pd(dy);
    const __m128d sign = _mm_set1_pd(-0.0);
    __m128d lmin = _mm_setzero_pd(), lmax = lmin, wmin = lmin, wmax = lmin;
    const Point *pts = region_.data();
    for (; j + 2 <= n; j += 2) {
      const __m128i xy = _mm_loadu_si128(reinterpret_cast<const __m128i *>(&pts[j]));  // x0 y0 x1 y1
      const __m128d ex = _mm_sub_pd(_mm_cvtepi32_pd(_mm_shuffle_epi32(xy, _MM_SHUFFLE(3, 1, 2, 0))), v_cx);
      const __m128d ey = _mm_sub_pd(_mm_cvtepi32_pd(_mm_shuffle_epi32(xy, _MM_SHUFFLE(2, 0, 3, 1))), v_cy);
      const __m128d l = _mm_add_pd(_mm_mul_pd(ex, v_dx), _mm_mul_pd(ey, v_dy));
      const __m128d w = _mm_add_pd(_mm_mul_pd(_mm_xor_pd(ex, sign), v_dy), _mm_mul_pd(ey, v_dx));
      lmin = _mm_min_pd(l, lmin);
      lmax = _mm_max_pd(l, lmax);
      wmin = _mm_min_pd(w, wmin);
      wmax = _mm_max_pd(w, wmax);
    }
    _mm_storeu_pd(l_min, lmin);
    _mm_storeu_pd(l_max, lmax);
    _mm_storeu_pd(w_min, wmin);
    _mm_storeu_pd(w_max, wmax);
  }
#endif
  for (; j < n; ++j) {
    const Point q = region_[j];
    const double ex = static_cast<double>(q.x) - cx, ey = static_cast<double>(q.y) - cy;
    const double l = ex * dx + ey * dy;
    const double w = -ex * dy + ey * dx;
    const std::size_t h = j & 1;
    l_min[h] = std::min(l_min[h], l);
    l_max[h] = std::max(l_max[h], l);
    w_min[h] = std::min(w_min[h], w);
    w_max[h] = std::max(w_max[h], w);
  }
  const double lo = std::min(l_min[0], l_min[1]), hi = std::max(l_max[0], l_max[1]);
  const double wlo = std::min(w_min[0], w_min[1]), whi = std::max(w_max[0], w_max[1]);
  rect.x1 = cx + lo * dx;
  rect.y1 = cy + lo * dy;
  rect.x2 = cx + hi * dx;
  rect.y2 = cy + hi * dy;
  rect.width = std::max(whi - wlo, 1.0);
  rect.cx = cx;
  rect.cy = cy;
  rect.theta = theta;
  rect.dx = dx;
  rect.dy = dy;
  rect.prec = tau_;
  rect.p = p_;
  return std::isfinite(rect.x1) && std::isfinite(rect.y1) && std::isfinite(rect.x2) &&
         std::isfinite(rect.y2) && std::isfinite(rect.width) && std::isfinite(theta);
}

namespace {

// dist() from a pixel to whole-number points compares with a radius through the square of the
// distance, a whole number: sqrt is monotonic, so dist <= r exactly when the square is at most
// the largest whole m with sqrt(m) <= r (as the library's sqrt rounds), and dist < r when it is at
// most the largest with sqrt(m) < r. Radii here are below the image's diagonal.
double squares_within(double r, bool strict) {
  if (!(r > 0.0)) return -1.0;
  auto inside = [&](double m) { return strict ? std::sqrt(m) < r : std::sqrt(m) <= r; };
  double m = std::floor(std::min(r * r, 0x1p52));
  while (inside(m + 1.0)) m += 1.0;
  while (m >= 0.0 && !inside(m)) m -= 1.0;
  return m;
}

double square_dist(Point a, Point b) {
  const double dx = static_cast<double>(b.x) - static_cast<double>(a.x);
  const double dy = static_cast<double>(b.y) - static_cast<double>(a.y);
  return dx * dx + dy * dy;
}

}  // namespace

// Density test; on failure, regrow with a tolerance from the angles near the seed, then shrink the
// region around the seed until dense enough. Pixels dropped are set FREE again.
bool Detector::refine(Rect &rect) {
  const double dth = prm_.density_th;
  if (density(rect) >= dth) return true;
  const Point seed = region_[0];
  // The norms of the last fit belong to region_ as it is.
  const double *weight = ws_.weight.data();
  const double near = squares_within(rect.width, true);
  // The members near the seed, in member order, go to grown_ (free until the regrowth is done).
  grown_.resize_discarding(region_.size());
  std::size_t near_n = 0;
  for (std::size_t j = 0; j < region_.size(); ++j) {
    const Point q = region_[j];
    mark_free(idx(q.x, q.y), weight[j]);
    if (square_dist(seed, q) <= near) grown_[near_n++] = q;
  }
  grown_.set_size(near_n);
  // The regrowth's tolerance from fast angles, within tol_error of the exact one, which the
  // regrowth only needs for the few tests its bounds leave undecided (see grow_region).
  double tol_error = 0.0;
  double tau2 = g_fast_refine_angles.load(std::memory_order_relaxed) ? near_tolerance(seed, &tol_error) : 0.0;
  if (tol_error == 0.0) tau2 = near_tolerance(seed, nullptr);
  grow_region(seed, tau2, std::cos(tau2), tol_error);
  if (region_.size() < 2) return false;
  if (!rectangle(rect)) return false;
  if (density(rect) >= dth) return true;

  // The region angle stays that of the region as grown: the members it is summed over are copied
  // before any is dropped, in case it is still to be computed.
  if (!theta_known_) {
    grown_.assign(region_.begin(), region_.end());
    members_ = &grown_;
  }

  double rad = std::max(dist(seed.x, seed.y, rect.x1, rect.y1), dist(seed.x, seed.y, rect.x2, rect.y2));
  double *w = ws_.weight.data();
  while (density(rect) < dth) {
    rad *= 0.75;
    const double keep = squares_within(rad, false);
    // Dropped members are replaced by the last one (their norms alike); a member kept at place i
    // keeps that place from then on, so the moments of the next fit are summed here, in order.
    Moments m;
    for (std::size_t i = 0; i < region_.size();) {
      const Point q = region_[i];
      if (square_dist(seed, q) > keep) {
        mark_free(idx(q.x, q.y), w[i]);
        region_[i] = region_.back();
        w[i] = w[region_.size() - 1];
        region_.pop_back();
      } else {
        m.add(q, w[i]);
        ++i;
      }
    }
    if (region_.size() < 2) return false;
    if (!fit(m, rect)) return false;
  }
  return true;
}

namespace {

// clamp(ceil(v), 0, count) and clamp(floor(v), -1, count - 1) for a finite v, as ints: compared
// with the range first and truncated inside it, where truncation is the floor. A few instructions
// instead of the long inline sequences of ceil and floor without SSE4.1.
int first_index(double v, int count) {
  if (!(v > 0.0)) return 0;
  if (v > static_cast<double>(count)) return count;
  const int t = static_cast<int>(v);
  return t + (static_cast<double>(t) < v ? 1 : 0);
}

int last_index(double v, int count) {
  if (v < 0.0) return -1;
  if (v >= static_cast<double>(count - 1)) return count - 1;
  return static_cast<int>(v);
}

}  // namespace

// The columns of a rectangle's pixels (closed, inside the image), as the scan of a rectangle
// visits them: its corners ordered from the one of least x, and the range of columns.
Detector::Scan Detector::scan_of(const Rect &r) const {
  const double hw = r.width / 2.0;
  const double cxs[4] = {r.x1 - r.dy * hw, r.x2 - r.dy * hw, r.x2 + r.dy * hw, r.x1 + r.dy * hw};
  const double cys[4] = {r.y1 + r.dx * hw, r.y2 + r.dx * hw, r.y2 - r.dx * hw, r.y1 - r.dx * hw};
  int o;
  if (r.x1 < r.x2 && r.y1 <= r.y2) o = 0;
  else if (r.x1 >= r.x2 && r.y1 < r.y2) o = 1;
  else if (r.x1 > r.x2 && r.y1 >= r.y2) o = 2;
  else o = 3;
  Scan sc;
  for (int i = 0; i < 4; ++i) {
    sc.vx[i] = cxs[(o + i) % 4];
    sc.vy[i] = cys[(o + i) % 4];
  }
  const int sides[4][2] = {{0, 3}, {3, 2}, {0, 1}, {1, 2}};
  for (int e = 0; e < 4; ++e) {
    const int a = sides[e][0], b = sides[e][1];
    sc.upright[e] = approx_equal(sc.vx[a], sc.vx[b]);
    sc.end[e] = e < 2 ? std::min(sc.vy[a], sc.vy[b]) : std::max(sc.vy[a], sc.vy[b]);
  }
  sc.x_first = first_index(sc.vx[0], xs_);
  sc.x_last = last_index(sc.vx[2], xs_);
  return sc;
}

namespace {

// y on side e of a scan at the columns x0 .. x1 (out[x - base]): the side's end when it is
// vertical, else vy[a] + (x - vx[a]) * (vy[b] - vy[a]) / (vx[b] - vx[a]), two columns at a time
// with the same operations.
void side_values(bool upright, double end, double xa, double ya, double xb, double yb, int x0, int x1, int base,
                 double *out) {
  if (upright) {
    for (int x = x0; x <= x1; ++x) out[x - base] = end;
    return;
  }
  const double num = yb - ya, den = xb - xa;
  int x = x0;
#if defined(__SSE2__)
  const __m128d v_xa = _mm_set1_pd(xa), v_ya = _mm_set1_pd(ya), v_num = _mm_set1_pd(num), v_den = _mm_set1_pd(den);
  __m128d xd = _mm_set_pd(static_cast<double>(x0 + 1), static_cast<double>(x0));
  const __m128d two = _mm_set1_pd(2.0);
  for (; x + 1 <= x1; x += 2, xd = _mm_add_pd(xd, two))
    _mm_storeu_pd(&out[x - base], _mm_add_pd(v_ya, _mm_div_pd(_mm_mul_pd(_mm_sub_pd(xd, v_xa), v_num), v_den)));
#endif
  for (; x <= x1; ++x) out[x - base] = ya + (static_cast<double>(x) - xa) * num / den;
}

// The first column x of [lo, hi + 1] with !(x < v): x < v is x < ceil(v) for whole x.
int first_not_below(double v, int lo, int hi) {
  const double c = std::ceil(v);
  if (!(c > static_cast<double>(lo))) return lo;
  if (c > static_cast<double>(hi)) return hi + 1;
  return static_cast<int>(c);
}

}  // namespace

// Rows [y_first, y_last] of the columns x0 .. x0 + len - 1 of a rectangle (y_first > y_last where
// a column holds none), as its scan visits them: the lower bound on side 0-3 up to vx[3] and on
// 3-2 from there, the upper bound on side 0-1 up to vx[1] and on 1-2 from there.
void Detector::columns(const Scan &sc, int x0, int len, int *y_first, int *y_last) const {
  const int a = std::max(x0, sc.x_first), b = std::min(x0 + len - 1, sc.x_last);
  // Columns outside the rectangle hold none.
  const int inside = a <= b ? a - x0 : len, after = a <= b ? b - x0 + 1 : len;
  for (int i = 0; i < inside; ++i) {
    y_first[i] = 1;
    y_last[i] = 0;
  }
  for (int i = after; i < len; ++i) {
    y_first[i] = 1;
    y_last[i] = 0;
  }
  if (a > b) return;
  const double *vx = sc.vx, *vy = sc.vy;
  double ylo[kChunk], yhi[kChunk];
  const int s3 = first_not_below(vx[3], a, b), s1 = first_not_below(vx[1], a, b);
  side_values(sc.upright[0], sc.end[0], vx[0], vy[0], vx[3], vy[3], a, s3 - 1, x0, ylo);
  side_values(sc.upright[1], sc.end[1], vx[3], vy[3], vx[2], vy[2], s3, b, x0, ylo);
  side_values(sc.upright[2], sc.end[2], vx[0], vy[0], vx[1], vy[1], a, s1 - 1, x0, yhi);
  side_values(sc.upright[3], sc.end[3], vx[1], vy[1], vx[2], vy[2], s1, b, x0, yhi);
  int x = a;
#if defined(__SSE2__)
  // first_index and last_index two columns at a time: clamped to the image's rows first, where
  // truncation is the floor (a NaN bound is caught by the test of ylo <= yhi).
  {
    const __m128d zero = _mm_setzero_pd(), rows = _mm_set1_pd(static_cast<double>(ys_));
    const __m128d last_row = _mm_set1_pd(static_cast<double>(ys_ - 1));
    for (; x + 1 <= b; x += 2) {
      const int i = x - x0;
      const __m128d lo = _mm_loadu_pd(&ylo[i]), hi = _mm_loadu_pd(&yhi[i]);
      const __m128d lo_c = _mm_min_pd(_mm_and_pd(_mm_cmpgt_pd(lo, zero), lo), rows);
      const __m128i lo_t = _mm_cvttpd_epi32(lo_c);
      const __m128i up = _mm_castpd_si128(_mm_cmplt_pd(_mm_cvtepi32_pd(lo_t), lo_c));
      // The compare's 64-bit lanes as 32-bit ones: -1 adds one.
      const __m128i first = _mm_sub_epi32(lo_t, _mm_shuffle_epi32(up, _MM_SHUFFLE(3, 1, 2, 0)));
      const __m128i hi_t = _mm_cvttpd_epi32(_mm_min_pd(hi, last_row));
      const __m128i below = _mm_shuffle_epi32(_mm_castpd_si128(_mm_cmplt_pd(hi, zero)), _MM_SHUFFLE(3, 1, 2, 0));
      const __m128i last = _mm_or_si128(_mm_andnot_si128(below, hi_t), below);  // -1 below row 0
      // Columns whose bounds cross (or are not numbers) hold none.
      const __m128i none = _mm_shuffle_epi32(_mm_castpd_si128(_mm_cmpnle_pd(lo, hi)), _MM_SHUFFLE(3, 1, 2, 0));
      const __m128i one = _mm_set1_epi32(1);
      _mm_storel_epi64(reinterpret_cast<__m128i *>(&y_first[i]),
                       _mm_or_si128(_mm_andnot_si128(none, first), _mm_and_si128(none, one)));
      _mm_storel_epi64(reinterpret_cast<__m128i *>(&y_last[i]), _mm_andnot_si128(none, last));
    }
  }
#endif
  for (; x <= b; ++x) {
    const int i = x - x0;
    if (!(ylo[i] <= yhi[i])) continue;
    y_first[i] = first_index(ylo[i], ys_);
    y_last[i] = last_index(yhi[i], ys_);
  }
}

// Six bits spread to the low bytes of a word, bit t to byte t.
constexpr std::array<std::uint64_t, 64> kByteOfBit = [] {
  std::array<std::uint64_t, 64> t{};
  for (unsigned m = 0; m < 64; ++m)
    for (unsigned b = 0; b < 6; ++b) t[m] |= static_cast<std::uint64_t>((m >> b) & 1u) << (8 * b);
  return t;
}();

// For m <= kRects rectangles of the same direction theta (unit vector dx, dy): the pixels of each
// (n[j]) and how many of those are aligned with theta at each tolerance (k[j][t]). One pass over
// the columns of all of them tests each pixel once, however many rectangles and tolerances hold
// it, so the rectangles that one improvement step tries cost one scan.
template <int kRects, int kTols>
void Detector::count(const Scan (&scans)[kRects], int m, double theta, double dx, double dy,
                     const double (&tols)[kTols], int (&n)[kRects], int (&k)[kRects][kTols]) const {
  static_assert(kTols <= kMaxTols);
  // A pixel is tested on its gradient g: |g| cos(a - theta) is s = gx dy - gy dx up to a few
  // rounding errors, and for tol < pi/2 the angle test is s >= cos(tol) |g|, that is s > 0 and
  // s^2 >= cos(tol)^2 |g|^2, which needs no square root. Within kDotMargin (on the cosine) of the
  // threshold the angle itself decides, so most pixels never need their arc tangent.
  constexpr double kDotMargin = 1e-9;
  bool by_vector = vectors_close_;
  double lo2[kTols], hi2[kTols];
  for (int t = 0; t < kTols; ++t) {
    by_vector = by_vector && tols[t] >= 0.0 && tols[t] <= 1.5;
    const double c = cos_of(tols[t]);
    lo2[t] = (c - kDotMargin) * (c - kDotMargin);
    hi2[t] = (c + kDotMargin) * (c + kDotMargin);
  }
  int x_lo = std::numeric_limits<int>::max(), x_hi = std::numeric_limits<int>::min();
  for (int j = 0; j < m; ++j) {
    n[j] = 0;
    for (int t = 0; t < kTols; ++t) k[j][t] = 0;
    x_lo = std::min(x_lo, scans[j].x_first);
    x_hi = std::max(x_hi, scans[j].x_last);
  }
  int firsts[kRects][kChunk], lasts[kRects][kChunk];
  for (int x = x_lo; x <= x_hi; ++x) {
    const int in_chunk = (x - x_lo) % kChunk;
    if (in_chunk == 0)
      for (int j = 0; j < m; ++j) columns(scans[j], x, std::min(kChunk, x_hi - x + 1), firsts[j], lasts[j]);
    int y_first[kRects], y_last[kRects];
    int y_lo = std::numeric_limits<int>::max(), y_hi = std::numeric_limits<int>::min();
    for (int j = 0; j < m; ++j) {
      y_first[j] = firsts[j][in_chunk];
      y_last[j] = lasts[j][in_chunk];
      if (y_first[j] > y_last[j]) continue;
      n[j] += y_last[j] - y_first[j] + 1;
      y_lo = std::min(y_lo, y_first[j]);
      y_hi = std::max(y_hi, y_last[j]);
    }
    // Whether pixel (x, y) is aligned at each tolerance.
    auto test = [&](int y, int (&add)[kTols]) __attribute__((always_inline)) {
      const std::size_t i = idx(x, y);
      // An undefined pixel has the gradient (0, 0), which no test finds aligned (and whose
      // angle, kNotDef, is far from every direction): no branch on it is needed.
      const Pixel &q = pix_[i];
      bool unsure = true;
      if (by_vector) {
        const double v = q.gx * dy - q.gy * dx;
        const double v2 = v * v, g2 = q.gx * q.gx + q.gy * q.gy;
        unsure = false;
#if defined(__SSE2__)
        if constexpr (kTols == 1) {
          // The same tests through masks: compiled as written, the outcome (close to random per
          // pixel) takes a mispredicted branch every few pixels.
          const __m128d vs = _mm_set_sd(v), v2s = _mm_set_sd(v2), g2s = _mm_set_sd(g2), zero = _mm_setzero_pd();
          const int above = _mm_movemask_pd(
              _mm_and_pd(_mm_cmpgt_sd(vs, zero), _mm_cmplt_sd(_mm_mul_sd(_mm_set_sd(hi2[0]), g2s), v2s)));
          const int below = _mm_movemask_pd(
              _mm_or_pd(_mm_cmple_sd(vs, zero), _mm_cmplt_sd(v2s, _mm_mul_sd(_mm_set_sd(lo2[0]), g2s))));
          add[0] = above & 1;
          unsure = ((above | below) & 1) == 0;
        } else
#endif
          for (int t = 0; t < kTols; ++t) {
            const bool above = (v > 0.0) & (v2 > hi2[t] * g2), below = (v <= 0.0) | (v2 < lo2[t] * g2);
            add[t] = above ? 1 : 0;
            unsure |= !above & !below;
          }
      }
      if (unsure) {
        const double d = angle_distance(theta, angle_at(i));
        for (int t = 0; t < kTols; ++t) add[t] = d <= tols[t] ? 1 : 0;
      }
    };
    if (kRects == 1) {
#if defined(__SSE2__)
      if (kTols == 6 && by_vector) {
        // The six tests two tolerances a vector, their outcomes as bits; the counts are summed in
        // the bytes of one word, one byte a tolerance, emptied before a byte can overflow.
        std::uint64_t packed = 0;
        int room = 255;
        for (int y = y_lo; y <= y_hi; ++y) {
          const std::size_t i = idx(x, y);
          const Pixel &q = pix_[i];
          const double v = q.gx * dy - q.gy * dx;
          const double v2 = v * v, g2 = q.gx * q.gx + q.gy * q.gy;
          const __m128d vv = _mm_set1_pd(v2), gg = _mm_set1_pd(g2);
          unsigned above = 0, below = 0;
#if defined(LSD_DETECT_WIDE)
          // Four tolerances a vector, then two.
          {
            const __m256d vv4 = _mm256_set1_pd(v2), gg4 = _mm256_set1_pd(g2);
            const __m256d h = _mm256_mul_pd(_mm256_loadu_pd(&hi2[0]), gg4), l = _mm256_mul_pd(_mm256_loadu_pd(&lo2[0]), gg4);
            above = static_cast<unsigned>(_mm256_movemask_pd(_mm256_cmp_pd(h, vv4, _CMP_LT_OQ)));
            below = static_cast<unsigned>(_mm256_movemask_pd(_mm256_cmp_pd(vv4, l, _CMP_LT_OQ)));
          }
          for (int t = 4; t < 6; t += 2) {
#else
          for (int t = 0; t < 6; t += 2) {
#endif
            const __m128d h = _mm_mul_pd(_mm_loadu_pd(&hi2[t]), gg), l = _mm_mul_pd(_mm_loadu_pd(&lo2[t]), gg);
            above |= static_cast<unsigned>(_mm_movemask_pd(_mm_cmplt_pd(h, vv))) << t;
            below |= static_cast<unsigned>(_mm_movemask_pd(_mm_cmplt_pd(vv, l))) << t;
          }
          if (!(v > 0.0)) {
            above = 0;
            below = 0x3f;
          }
          unsigned bits = above;
          if ((above | below) != 0x3f) [[unlikely]] {
            const double d = angle_distance(theta, angle_at(i));
            bits = 0;
            for (int t = 0; t < 6; ++t) bits |= (d <= tols[t] ? 1u : 0u) << t;
          }
          packed += kByteOfBit[bits];
          if (--room == 0) {
            for (int t = 0; t < 6; ++t) k[0][t] += static_cast<int>((packed >> (8 * t)) & 0xff);
            packed = 0;
            room = 255;
          }
        }
        for (int t = 0; t < 6; ++t) k[0][t] += static_cast<int>((packed >> (8 * t)) & 0xff);
        continue;
      }
#endif
      for (int y = y_lo; y <= y_hi; ++y) {
        int add[kTols];
        test(y, add);
        for (int t = 0; t < kTols; ++t) k[0][t] += add[t];
      }
      continue;
    }
    // Several rectangles: the column's running counts, from which each rectangle takes the
    // difference over its own rows (counts are whole numbers, so the sums are the same).
    int *cum = cum_.data();
    int run[kTols] = {};
    for (int y = y_lo; y <= y_hi; ++y) {
      int add[kTols];
      test(y, add);
      int *c = &cum[static_cast<std::size_t>(y - y_lo) * kTols];
      for (int t = 0; t < kTols; ++t) {
        c[t] = run[t];
        run[t] += add[t];
      }
    }
    if (y_lo > y_hi) continue;
    int *c_end = &cum[static_cast<std::size_t>(y_hi + 1 - y_lo) * kTols];
    for (int t = 0; t < kTols; ++t) c_end[t] = run[t];
    for (int j = 0; j < m; ++j) {
      if (y_first[j] > y_last[j]) continue;
      const int *top = &cum[static_cast<std::size_t>(y_first[j] - y_lo) * kTols];
      const int *bottom = &cum[static_cast<std::size_t>(y_last[j] + 1 - y_lo) * kTols];
      for (int t = 0; t < kTols; ++t) k[j][t] += bottom[t] - top[t];
    }
  }
}

// Tries finer precisions, thinner rectangles and one-sided shifts; keeps whatever raises -log10(NFA).
// Each step's rectangles follow from where the step starts, whatever their NFA, so each step
// counts all of them in one scan; the first scan also counts the first finer precisions.
double Detector::improve(Rect &rect) const {
  const double eps = prm_.eps;
  // Whether rect (and with it v) has changed since the first scan.
  bool changed = false;
  // The same rectangle at five halved precisions, from the counts k[1..5] at their tolerances.
  auto finer = [&](int n, const int *k, double &v) {
    double pi = rect.p;
    Rect best = rect;
    for (int i = 0; i < 5; ++i) {
      pi /= 2.0;
      // Most of the values tried cannot beat v: a bound from the first term of the tail says so
      // at the cost of a few look-ups, and the value itself is then not needed.
      if (nfa_.upper_bound(n, k[i], pi) <= v) continue;
      const double t = nfa_(n, k[i], pi);
      if (t > v) {
        best.p = pi;
        best.prec = pi * kPi;
        v = t;
        changed = true;
      }
    }
    rect = best;
  };
  auto halved_tolerances = [&](double (&tols)[6]) {
    double pi = rect.p;
    tols[0] = rect.prec;
    for (int i = 1; i < 6; ++i) {
      pi /= 2.0;
      tols[i] = pi * kPi;
    }
  };
  double tols[6];
  halved_tolerances(tols);
  const Scan one[1] = {scan_of(rect)};
  int n1[1], k6[1][6];
  count(one, 1, rect.theta, rect.dx, rect.dy, tols, n1, k6);
  double v = nfa_(n1[0], k6[0][0], rect.p);
  if (v > eps) return v;
  finer(n1[0], &k6[0][1], v);
  if (v > eps) return v;

  auto shrink = [&](double side) {
    Rect r[5];
    Scan scans[5];
    int m = 0;
    Rect cur = rect;
    for (int i = 0; i < 5; ++i) {
      if (cur.width - 0.5 < 0.5) continue;
      if (side != 0.0) {
        cur.x1 += -side * cur.dy * 0.25;
        cur.y1 += side * cur.dx * 0.25;
        cur.x2 += -side * cur.dy * 0.25;
        cur.y2 += side * cur.dx * 0.25;
      }
      cur.width -= 0.5;
      r[m] = cur;
      scans[m] = scan_of(cur);
      ++m;
    }
    if (m == 0) return;
    const double tol[1] = {rect.prec};
    int n[5], k[5][1];
    count(scans, m, rect.theta, rect.dx, rect.dy, tol, n, k);
    for (int j = 0; j < m; ++j) {
      if (nfa_.upper_bound(n[j], k[j][0], r[j].p) <= v) continue;  // cannot beat v (see finer)
      const double t = nfa_(n[j], k[j][0], r[j].p);
      if (t > v) {
        rect = r[j];
        v = t;
        changed = true;
      }
    }
  };
  shrink(0.0);
  if (v > eps) return v;
  shrink(1.0);
  if (v > eps) return v;
  shrink(-1.0);
  if (v > eps) return v;
  // The rectangle of the first scan, unchanged: its finer precisions were tried then.
  if (!changed) return v;
  halved_tolerances(tols);
  const Scan last[1] = {scan_of(rect)};
  count(last, 1, rect.theta, rect.dx, rect.dy, tols, n1, k6);
  finer(n1[0], &k6[0][1], v);
  return v;
}

void Detector::run(const double *img, int rows, int cols, const Plan &plan, std::vector<Segment> &out) {
  out.clear();
  tau_ = prm_.ang_th * kPi / 180.0;
  p_ = prm_.ang_th / 180.0;
  rho_ = prm_.quant / std::sin(tau_);
  cos_tau_ = std::cos(tau_);
  // Defined norms above 1e-140 keep the squares of the gradient far from the subnormal range.
  vectors_close_ = rho_ >= 1e-140;
  prepare(img, rows, cols, plan);
  pseudo_order();
  // After the ordering, whose column blocks it takes the place of.
  cum_.assign(static_cast<std::size_t>(ys_ + 1) * kMaxTols, 0);
  log_nt_ = 5.0 * (std::log10(static_cast<double>(xs_)) + std::log10(static_cast<double>(ys_))) / 2.0 +
            std::log10(11.0);
  nfa_ = NfaCalculator(log_nt_, p_);
  // The tolerances the validation counts at: tau, then pi times p halved again and again.
  tols_[0] = tau_;
  double pi = p_;
  for (int j = 1; j < kTolerances; ++j) {
    pi /= 2.0;
    tols_[j] = pi * kPi;
  }
  for (int j = 0; j < kTolerances; ++j) cos_tols_[j] = std::cos(tols_[j]);
  const double min_size_d = std::trunc(-log_nt_ / std::log10(p_));
  const auto min_size = static_cast<std::size_t>(std::max(min_size_d, 2.0));
  ws_.used.assign((pixels_ + kWordBits - 1) / kWordBits, 0);
  used_ = ws_.used.data();
  region_.reserve(kRegionStart);

  // Seeds come in gradient order, scattered over the image, and most of them have joined a region
  // before their turn. They are taken kBatch at a time: the FREE ones are picked out without a
  // branch (their status and the probes around them were fetched while the batch before was
  // grown), and each is checked again before it grows, since the regions grown in between may
  // have taken it; that check is nearly always passed, so it is well predicted.
  constexpr std::size_t kBatch = 16;
  const auto X = static_cast<std::size_t>(xs_);
  const auto xs_u = static_cast<std::uint32_t>(xs_);
  const std::size_t seeds = order_.size();
  const std::uint32_t *order = order_.data();
  auto fetch = [&](std::size_t from) {
    for (std::size_t j = from; j < std::min(from + kBatch, seeds); ++j) {
      const std::size_t f = order[j];
      __builtin_prefetch(&used_[f / kWordBits]);
      __builtin_prefetch(&probe_[2 * f]);
      if (f >= X) __builtin_prefetch(&probe_[2 * (f - X)]);
      if (f + X < pixels_) __builtin_prefetch(&probe_[2 * (f + X)]);
    }
  };
  fetch(0);
  std::uint32_t batch[kBatch];
  for (std::size_t k0 = 0; k0 < seeds; k0 += kBatch) {
    const std::size_t end = std::min(k0 + kBatch, seeds);
    std::size_t free_seeds = 0;
    for (std::size_t k = k0; k < end; ++k) {
      batch[free_seeds] = order[k];
      free_seeds += used(order[k]) ? 0 : 1;
    }
    fetch(end);
    for (std::size_t b = 0; b < free_seeds; ++b) {
      // Seeds in order_ all have a defined angle.
      const std::uint32_t i = batch[b];
      if (b + 1 < free_seeds) {
        const std::size_t f = batch[b + 1];
        __builtin_prefetch(&probe_[2 * f]);
        if (f >= X) __builtin_prefetch(&probe_[2 * (f - X)]);
        if (f + X < pixels_) __builtin_prefetch(&probe_[2 * (f + X)]);
      }
      if (!used(i)) try_seed(Point{static_cast<int>(i % xs_u), static_cast<int>(i / xs_u)}, min_size, out);
    }
  }
}

// Grows the region of a FREE seed and emits its segment if it passes every test.
void Detector::try_seed(Point s0, std::size_t min_size, std::vector<Segment> &out) {
  grow_region(s0, tau_, cos_tau_);
  if (region_.size() < min_size) return;
  Rect rect;
  if (!rectangle(rect)) return;
  if (!refine(rect)) return;
  const double v = improve(rect);
  if (!(v > prm_.eps)) return;
  const double s = prm_.scale;
  Segment seg;
  seg.x1 = rect.x1 + 0.5;
  seg.y1 = rect.y1 + 0.5;
  seg.x2 = rect.x2 + 0.5;
  seg.y2 = rect.y2 + 0.5;
  seg.width = rect.width;
  if (s != 1.0) {
    seg.x1 /= s;
    seg.y1 /= s;
    seg.x2 /= s;
    seg.y2 /= s;
    seg.width /= s;
  }
  seg.p = rect.p;
  seg.log_nfa = v;
  out.push_back(seg);
}

}  // namespace

// The detector of this build: run_detector here, run_detector_wide in detect_wide.cpp.
void run_detector(const double *img, int rows, int cols, const Params &params, const Plan &plan, Workspace &ws,
                  std::vector<Segment> &out);
void run_detector_wide(const double *img, int rows, int cols, const Params &params, const Plan &plan, Workspace &ws,
                       std::vector<Segment> &out);
#if defined(LSD_DETECT_WIDE)
#define LSD_RUN_DETECTOR run_detector_wide
#else
#define LSD_RUN_DETECTOR run_detector
#endif
void LSD_RUN_DETECTOR(const double *img, int rows, int cols, const Params &params, const Plan &plan, Workspace &ws,
                      std::vector<Segment> &out) {
  Detector det(params, ws);
  det.run(img, rows, cols, plan, out);
}
#undef LSD_RUN_DETECTOR

#if !defined(LSD_DETECT_WIDE)

std::atomic<bool> g_fast_refine_angles{true};

bool set_fast_refine_angles(bool on) { return g_fast_refine_angles.exchange(on); }

int plan_detection(int rows, int cols, const Params &prm, Plan &plan) {
  plan = Plan{};
  const auto r = static_cast<std::uint64_t>(rows), c = static_cast<std::uint64_t>(cols);
  // The input must be addressable at all before any sample is read.
  if (sat_mul(sat_mul(r, c), sizeof(double)) > static_cast<std::uint64_t>(std::numeric_limits<std::ptrdiff_t>::max()))
    return LSD_E_TOO_LARGE;
  std::uint64_t bytes = 0;
  if (prm.scale == 1.0) {
    if (r * c > static_cast<std::uint64_t>(LSD_MAX_PIXELS)) return LSD_E_TOO_LARGE;
    plan.xs = cols;
    plan.ys = rows;
  } else {
    const int planned = plan_resampling(rows, cols, prm.scale, prm.sigma_scale, plan.filter);
    if (planned != LSD_OK) return planned;
    plan.resample = true;
    plan.xs = plan.filter.xs;
    plan.ys = plan.filter.ys;
    bytes = resampler_bytes(plan.filter, cols);
  }
  const auto x = static_cast<std::uint64_t>(plan.xs), y = static_cast<std::uint64_t>(plan.ys);
  bytes = sat_add(bytes, sat_add(sat_mul(kBytesPerPixel, sat_mul(x, y)), sat_add(sat_mul(kBytesPerRow, y), kFixedBytes)));
  plan.work_bytes = bytes;
  return bytes <= static_cast<std::uint64_t>(LSD_MAX_WORK_BYTES) ? LSD_OK : LSD_E_TOO_LARGE;
}

int check_arguments(const double *img, int rows, int cols, const Params &prm) {
  if (rows < 1) return LSD_E_ROWS;
  if (cols < 1) return LSD_E_COLS;
  if (!(prm.scale > 0.0) || !std::isfinite(prm.scale)) return LSD_E_SCALE;
  if (!(prm.sigma_scale > 0.0) || !std::isfinite(prm.sigma_scale)) return LSD_E_SIGMA_SCALE;
  if (!(prm.ang_th > 0.0 && prm.ang_th < 180.0)) return LSD_E_ANG_TH;
  if (!(prm.quant >= 0.0) || !std::isfinite(prm.quant)) return LSD_E_QUANT;
  if (!(prm.density_th >= 0.0 && prm.density_th <= 1.0)) return LSD_E_DENSITY_TH;
  if (prm.n_bins < 1) return LSD_E_N_BINS;
  if (!(prm.max_grad > 0.0)) return LSD_E_MAX_GRAD;
  // The sizes before the samples: a buffer too large to detect on is never read.
  Plan plan;
  const int planned = plan_detection(rows, cols, prm, plan);
  if (planned != LSD_OK) return planned;
  if (img != nullptr) {
    // The plan found rows * cols samples addressable, so the count fits a size_t.
    const auto total = static_cast<std::size_t>(static_cast<std::uint64_t>(rows) * static_cast<std::uint64_t>(cols));
    // Blocks of samples tested without a branch per sample, on the exponent bits (all ones for
    // infinities and NaNs), which the compiler vectorises; large images on the pool.
    constexpr std::size_t kBlock = 512;
    constexpr std::size_t kBlocksPerShare = 512;  // 2^18 samples, a fraction of a millisecond
    std::atomic<bool> bad{false};
    korvane::parallel_for((total + kBlock - 1) / kBlock, kBlocksPerShare, [&](std::size_t b0, std::size_t b1) {
      for (std::size_t i = b0 * kBlock; i < std::min(total, b1 * kBlock) && !bad.load(std::memory_order_relaxed);
           i += kBlock) {
        const std::size_t end = std::min(total, i + kBlock);
        bool wide_found = false;
        const std::size_t wide_done = nonfinite_wide(img + i, end - i, wide_found);
        std::uint64_t found = wide_found ? 1 : 0;
        for (std::size_t j = i + wide_done; j < end; ++j)
          found |= (((std::bit_cast<std::uint64_t>(img[j]) >> 52) & 0x7ff) + 1) >> 11;
        if (found != 0) bad.store(true, std::memory_order_relaxed);
      }
    });
    if (bad.load()) return LSD_E_NONFINITE;
  }
  return LSD_OK;
}

int detect(const double *img, int rows, int cols, const Params &params, std::vector<Segment> &out) {
  out.clear();
  Plan plan;
  const int planned = plan_detection(rows, cols, params, plan);
  if (planned != LSD_OK) return planned;
  Workspace &ws = thread_workspace();
  try {
#if defined(LSD_WIDE_DETECTOR)
    if (wide_vectors())
      run_detector_wide(img, rows, cols, params, plan, ws, out);
    else
#endif
      run_detector(img, rows, cols, params, plan, ws, out);
  } catch (...) {
    settle_thread_workspace(false);
    throw;
  }
  settle_thread_workspace(true);
  return LSD_OK;
}

#endif

}  // namespace lsd
