// The gradient and level-line field: each 2x2 window's gradient, the unit vector of its
// level-line angle (the probe), and its bin of the pseudo-ordering, from the analysed image's rows
// as the input or the resampler hands them over; split by rows over the pool on large images.
#include "stages.hpp"

#include "resample.hpp"
#include "sizes.hpp"

#include "native/threads.hpp"

#include <algorithm>
#include <limits>

namespace lsd::KORVANE_VARIANT {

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
  // The pass counts for the sort on one slot; split, the sort counts for itself.
  const bool count = counting_ && slots_ == 1;
  pix_ = at_least(ws_.pixel, pixels_);
  probe_ = at_least(ws_.probe, elements<float>(2, pixels_));
  bins_ = at_least(ws_.bins, elements<std::int32_t>(static_cast<std::uint64_t>(xs_ - 1), static_cast<std::uint64_t>(ys_ - 1)));
  if (count) start_.assign(unb + kSpread, 0);
  std::uint32_t *counts = count ? start_.data() : nullptr;
  // Split by rows: a window needs its row and the next, which each slot makes for itself (a
  // resampled row is the same whichever resampler makes it).
  const int share = (ys_ + static_cast<int>(slots_) - 1) / static_cast<int>(slots_);
  auto by_slots = [&](auto &&rows_y0_y1) {
    auto task = [&](unsigned slot) {
      const int y0 = static_cast<int>(slot) * share, y1 = std::min(ys_, y0 + share);
      if (y0 < y1) rows_y0_y1(y0, y1);
    };
    if (slots_ == 1)
      task(0);
    else
      in_slots(slots_, task);
  };
  if (!plan.resample) {
    auto row_of = [img, cols](int y) { return img + static_cast<std::size_t>(y) * static_cast<std::size_t>(cols); };
    by_slots([&](int y0, int y1) { gradient_rows(row_of, y0, y1, counts); });
    return;
  }
  const ResampleFilters filters(rows, cols, prm_.scale, plan.filter);
  by_slots([&](int y0, int y1) {
    Resampler<Build> sampler(img, filters);
    gradient_rows([&sampler](int y) { return sampler.row(y); }, y0, y1, counts);
  });
}

// Rows [y0, y1) of the gradient pass: gradient and probe of every 2x2 window, and each defined
// pixel's bin of the pseudo-ordering (bins_[y * (X-1) + x], -1 where undefined); with `counts`,
// each window is also counted in its bucket of the counting sort. Rows are independent, so ranges
// may be done by different threads.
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
    std::size_t x = 0;
#if defined(__AVX2__)
    // Four windows at a time, with the scalar loop's operations (so the same values) and stores
    // laid out as it makes them; the compiler's own vectorisation of that loop takes half as long
    // again.
    {
      const __m256d v_rho = _mm256_set1_pd(rho), v_max = _mm256_set1_pd(std::numeric_limits<double>::max());
      const __m256d v_quarter = _mm256_set1_pd(0.25), v_half = _mm256_set1_pd(0.5), v_sign = _mm256_set1_pd(-0.0);
      const __m256d v_bins = _mm256_set1_pd(scale_bins), v_grad = _mm256_set1_pd(max_grad);
      const __m256d v_top = _mm256_set1_pd(top), v_none = _mm256_set1_pd(-1.0);
      for (; x + 4 <= W; x += 4) {
        const __m256d a0 = _mm256_loadu_pd(r0 + x), a1 = _mm256_loadu_pd(r0 + x + 1);
        const __m256d b0 = _mm256_loadu_pd(r1 + x), b1 = _mm256_loadu_pd(r1 + x + 1);
        const __m256d d1 = _mm256_sub_pd(b1, a0), d2 = _mm256_sub_pd(a1, b0);
        const __m256d gx = _mm256_add_pd(d1, d2), gy = _mm256_sub_pd(d1, d2);
        const __m256d norm =
            _mm256_sqrt_pd(_mm256_mul_pd(_mm256_add_pd(_mm256_mul_pd(gx, gx), _mm256_mul_pd(gy, gy)), v_quarter));
        // x * 0.25 is x / 4 exactly; norm is >= 0, NaN or infinite, so |norm| <= max is norm <= max.
        const __m256d def = _mm256_and_pd(_mm256_cmp_pd(norm, v_rho, _CMP_NLE_UQ), _mm256_cmp_pd(norm, v_max, _CMP_LE_OQ));
        const __m256d gxd = _mm256_and_pd(gx, def), gyd = _mm256_and_pd(gy, def);
        // Lanes (0, 2) and (1, 3) of the unpacks, put back in window order.
        const __m256d lo = _mm256_unpacklo_pd(gxd, gyd), hi = _mm256_unpackhi_pd(gxd, gyd);
        _mm256_storeu_pd(&px[x].gx, _mm256_permute2f128_pd(lo, hi, 0x20));
        _mm256_storeu_pd(&px[x + 2].gx, _mm256_permute2f128_pd(lo, hi, 0x31));
        const __m256d inv = _mm256_and_pd(_mm256_div_pd(v_half, norm), def);
        const __m128 ux = _mm256_cvtpd_ps(_mm256_mul_pd(_mm256_xor_pd(gy, v_sign), inv));
        const __m128 uy = _mm256_cvtpd_ps(_mm256_mul_pd(gx, inv));
        _mm_storeu_ps(&probe[2 * x], _mm_unpacklo_ps(ux, uy));
        _mm_storeu_ps(&probe[2 * x + 4], _mm_unpackhi_ps(ux, uy));
        // The capped value where defined, else -1, truncated: the scalar loop's bin or its -1
        // (min(v, top) is v < top ? v : top, NaN included).
        const __m256d capped = _mm256_min_pd(_mm256_div_pd(_mm256_mul_pd(norm, v_bins), v_grad), v_top);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(&bins[x]), _mm256_cvttpd_epi32(_mm256_blendv_pd(v_none, capped, def)));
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
    count_bins(bins, 0, W, counts, unb);
  }
}

}  // namespace lsd::KORVANE_VARIANT
