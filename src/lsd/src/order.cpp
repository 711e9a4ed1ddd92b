// The pseudo-ordering: pixels from the highest gradient bin down, inside a bin in column-major
// scan order; a counting sort (split by column strips on large images), or a sort of keys when
// the bins far outnumber the pixels.
#include "stages.hpp"

#include "sizes.hpp"

#include <algorithm>

namespace lsd::KORVANE_VARIANT {

void Detector::pseudo_order() {
  order_.clear();
  if (xs_ < 2 || ys_ < 2) return;
  if (slots_ > 1) {
    pseudo_order_parallel(slots_);
    return;
  }
  const auto X = static_cast<std::uint32_t>(xs_);
  const auto W = static_cast<std::size_t>(xs_ - 1), H = static_cast<std::size_t>(ys_ - 1);
  const std::int32_t *bins = bins_;
  const auto unb = static_cast<std::size_t>(prm_.n_bins);
  if (counting_) {
    // Counting sort without a branch on definedness: undefined pixels all go to one spare slot past
    // the end, which is cut off.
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
    start_ = Buffer<std::uint32_t>();  // its share of the working memory goes to the region copy
  } else {
    // Far more bins than pixels: sort (bin descending, scan position ascending) keys instead.
    std::size_t defined = 0;
    for (std::size_t i = 0; i < W * H; ++i) defined += bins[i] >= 0 ? 1 : 0;
    Buffer<std::uint64_t> keys;
    keys.reserve(defined);
    for (std::size_t x = 0; x < W; ++x) {
      for (std::size_t y = 0; y < H; ++y) {
        const std::int32_t b = bins[y * W + x];
        if (b < 0) continue;
        keys.push_back(static_cast<std::uint64_t>(counter_of(b, 0, unb)) << 32 | static_cast<std::uint64_t>(x * H + y));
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
  Buffer<std::int32_t> block(kBlock * H);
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
#if defined(__AVX2__)
      // Most windows of a photograph are undefined, in runs down the columns: eight at a time
      // that are all undefined have nothing to place.
      for (; y + 8 <= H; y += 8) {
        if (eight_undefined(&column[y])) {
          pixel += 8 * X;
          continue;
        }
        for (std::size_t k = 0; k < 8; ++k, pixel += X) place(y + k);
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
  Buffer<std::uint32_t> start(elements<std::uint32_t>(slots, counters), 0);
  const std::int32_t *bins = bins_;
  auto count_strip = [&](unsigned s) {
    const std::size_t x0 = std::min(W, s * strip), x1 = std::min(W, x0 + strip);
    std::uint32_t *count = &start[s * counters];
    for (std::size_t y = 0; y < H; ++y) count_bins(&bins[y * W], x0, x1, count, unb);
  };
  in_slots(slots, count_strip);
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
  auto place_strip = [&](unsigned s) {
    const std::size_t x0 = std::min(W, s * strip), x1 = std::min(W, x0 + strip);
    if (x0 < x1) order_columns(x0, x1, &start[s * counters], order);
  };
  in_slots(slots, place_strip);
  order_.set_size(defined);
}

}  // namespace lsd::KORVANE_VARIANT
