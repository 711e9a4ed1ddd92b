// Gaussian resampling of the input image before detection (scale != 1): a separable filter whose
// kernel is rebuilt for every output position, on a mirrored boundary.
#pragma once

#include "sizes.hpp"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace lsd {

// The analysed image and the filter of a resampling (scale != 1).
struct ResamplePlan {
  int xs = 0, ys = 0;  // size of the analysed image
  double sigma = 0.0;
  int half = 0;        // the kernel has 2 * half + 1 taps
};

// Sizes the resampling of a rows x cols image by `scale`: LSD_OK, or LSD_E_TOO_LARGE when the
// analysed image would exceed LSD_MAX_PIXELS or the filter LSD_MAX_FILTER_TAPS multiply-adds.
int plan_resampling(int rows, int cols, double scale, double sigma_scale, ResamplePlan &plan);

// Bytes a Resampler of `plan` allocates at most, saturating (see lsd.h).
std::uint64_t resampler_bytes(const ResamplePlan &plan, int cols);

// Index j folded into [0, len) by mirroring, the edge sample repeated (-1 -> 0, len -> len - 1),
// for any j: kernels may be wider than the image. Requires len >= 1.
int mirror(std::int64_t j, std::int64_t len);

// Filter taps for every output position along one axis: the kernel depends on the fractional
// offset of the output's input abscissa, so it is built once per output position.
struct AxisFilter {
  int taps = 0;
  std::vector<double> weight;  // out_len x taps
  std::vector<int> index;      // out_len x taps, input positions after mirroring
  std::vector<int> first;      // per output: input position of tap 0 before mirroring
};

void build_axis_filter(AxisFilter &f, int out_len, int in_len, double scale, double sigma, int half);

// The filters of one resampling, built once and shared by the Resamplers of its threads.
struct ResampleFilters {
  ResampleFilters(int rows, int cols, double scale, const ResamplePlan &plan);
  ~ResampleFilters();

  int rows, cols;
  std::size_t xs;
  AxisFilter fx, fy;
  std::size_t inner_begin = 0, inner_end = 0;  // outputs whose taps lie inside the input row
};

// Bytes one more Resampler (its rings) allocates, saturating: what each further
// thread of a resampling costs.
std::uint64_t resampler_ring_bytes(const ResamplePlan &plan, int cols);

// Rows of the analysed image J, produced in order: pass A (along x) of the input rows the current
// output row needs, kept in a small ring, then pass B (along y) into a two-row ring. Only a few
// rows are alive at once, instead of two full-size intermediate images. Each thread uses its own
// Resampler; a row's values do not depend on which Resampler made it, nor on the build: V is the
// detector's build whose code it runs (base::Build or avx2::Build, see detect.hpp), compiled in
// that build's resampler.cpp.
template <typename V>
class Resampler {
 public:
  Resampler(const double *img, const ResampleFilters &filters);
  ~Resampler();

  // Row y of J (xs samples), valid until the row after next is asked for.
  const double *row(int y);

 private:
  void pass_a_pair(int r, int r2);
  template <std::size_t kTaps>
  void filter_column(const double *w, double *o) const;
  template <std::size_t kTaps>
  void filter_rows(const double *a, const double *b, double *o, double *o2) const;

  template <typename T>
  using Buffer = std::vector<T, BuildAllocator<T, V>>;

  const double *img_;
  const ResampleFilters &f_;
  std::size_t xs_, slots_ = 0;
  Buffer<double> tmp_, out_;
  Buffer<const double *> rows_;
  Buffer<int> tmp_tag_;
  int out_tag_[2] = {-1, -1};
};

}  // namespace lsd
