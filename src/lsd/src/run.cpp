// The driver of one detection: the gradient field and the pixel order, then each FREE seed in
// order grown into a region, fitted, refined and validated; accepted rectangles are the output,
// in input-image pixels.
#include "stages.hpp"

#include <algorithm>

namespace lsd::KORVANE_VARIANT {

constexpr std::size_t kRegionStart = 1024;  // region buffer entries reserved at first

void Detector::run(const double *img, int rows, int cols, const Plan &plan, std::vector<Segment> &out) {
  out.clear();
  tau_ = prm_.ang_th * kPi / 180.0;
  p_ = prm_.ang_th / 180.0;
  rho_ = prm_.quant / std::sin(tau_);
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
  used_ = zeroed(ws_.used, (pixels_ + kWordBits - 1) / kWordBits);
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
  // The probes of seed f and of the pixels above and below it, the first that its growth reads.
  auto fetch_probes = [&](std::size_t f) {
    __builtin_prefetch(&probe_[2 * f]);
    if (f >= X) __builtin_prefetch(&probe_[2 * (f - X)]);
    if (f + X < pixels_) __builtin_prefetch(&probe_[2 * (f + X)]);
  };
  auto fetch = [&](std::size_t from) {
    for (std::size_t j = from; j < std::min(from + kBatch, seeds); ++j) {
      __builtin_prefetch(&used_[order[j] / kWordBits]);
      fetch_probes(order[j]);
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
      if (b + 1 < free_seeds) fetch_probes(batch[b + 1]);
      if (!used(i)) try_seed(Point{static_cast<int>(i % xs_u), static_cast<int>(i / xs_u)}, min_size, out);
    }
  }
}

// Grows the region of a FREE seed and emits its segment if it passes every test.
void Detector::try_seed(Point s0, std::size_t min_size, std::vector<Segment> &out) {
  grow_region(s0, tau_, cos_tols_[0]);  // cos(tau)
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
  add_segment(out, seg);
}

// Whether any of the samples p[0, n) is NaN or infinite: tested without a branch per sample, on
// the exponent bits (all ones for infinities and NaNs), which the compiler vectorises.
bool any_nonfinite(const double *p, std::size_t n) {
  std::uint64_t found = 0;
  for (std::size_t j = 0; j < n; ++j) found |= (((std::bit_cast<std::uint64_t>(p[j]) >> 52) & 0x7ff) + 1) >> 11;
  return found != 0;
}

void run_detector(const double *img, int rows, int cols, const Params &params, const Plan &plan, Workspace &ws,
                  std::vector<Segment> &out) {
  Detector det(params, ws);
  det.run(img, rows, cols, plan, out);
}

}  // namespace lsd::KORVANE_VARIANT
