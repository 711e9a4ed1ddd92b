// The detector's entry points, built once: argument checks, the sizes of a detection, and the
// choice of the detector's build for the processor, once per call (the stages are in stages.hpp).
#include "detect.hpp"

#include "lsd.h"
#include "sizes.hpp"
#include "workspace.hpp"

#include "native/isa.hpp"
#include "native/threads.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>

namespace lsd {

static_assert(kBytesPerPixel == LSD_WORK_BYTES_PER_PIXEL);

namespace {

#if defined(KORVANE_TESTING)
std::atomic<bool> g_avx2_on{true};
#endif

// Whether this call takes the AVX2 build: on processors that have it, unless a test turned it off.
bool use_avx2() {
#if defined(KORVANE_TESTING)
  if (!g_avx2_on.load(std::memory_order_relaxed)) return false;
#endif
  return korvane::native::has_avx2();
}

}  // namespace

#if defined(KORVANE_TESTING)
std::atomic<bool> g_fast_refine_angles{true};

bool set_fast_refine_angles(bool on) { return g_fast_refine_angles.exchange(on); }

bool set_wide_vectors(bool on) {
  const bool was = use_avx2();
  g_avx2_on.store(on, std::memory_order_relaxed);
  return was;
}
#endif

void add_segment(std::vector<Segment> &out, const Segment &segment) { out.push_back(segment); }

void run_in_slots(unsigned slots, void (*task)(void *context, unsigned slot), void *context) {
  korvane::run_slots(slots, [task, context](unsigned slot) { task(context, slot); });
}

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
    // Blocks of samples, large images on the pool.
    const auto nonfinite = use_avx2() ? avx2::any_nonfinite : base::any_nonfinite;
    constexpr std::size_t kBlock = 512;
    constexpr std::size_t kBlocksPerShare = 512;  // 2^18 samples, a fraction of a millisecond
    std::atomic<bool> bad{false};
    korvane::parallel_for((total + kBlock - 1) / kBlock, kBlocksPerShare, [&](std::size_t b0, std::size_t b1) {
      for (std::size_t i = b0 * kBlock; i < std::min(total, b1 * kBlock) && !bad.load(std::memory_order_relaxed);
           i += kBlock) {
        if (nonfinite(img + i, std::min(total, i + kBlock) - i)) bad.store(true, std::memory_order_relaxed);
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
    if (use_avx2())
      avx2::run_detector(img, rows, cols, params, plan, ws, out);
    else
      base::run_detector(img, rows, cols, params, plan, ws, out);
  } catch (...) {
    settle_thread_workspace(false);
    throw;
  }
  settle_thread_workspace(true);
  return LSD_OK;
}

}  // namespace lsd
