// Pure helpers of the line segment detector's call: samples to doubles, and the result file's text
// to numbers. No Python types, so native tests can link them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace korvane::image {

// Copies rows [r0, r1) of a strided plane of `cols` columns into `out` (row r at out + r * cols),
// each sample converted to double as C++ converts it (the same value NumPy's tolist() and
// ctypes.c_double give). Threads may copy disjoint row ranges at once.
template <typename T>
void plane_rows_to_doubles(const std::byte *data, std::ptrdiff_t r0, std::ptrdiff_t r1, std::ptrdiff_t cols,
                           std::ptrdiff_t row_stride, std::ptrdiff_t col_stride, double *out) {
  for (std::ptrdiff_t r = r0; r < r1; ++r) {
    const std::byte *row = data + r * row_stride;
    double *o = out + r * cols;
    if (col_stride == static_cast<std::ptrdiff_t>(sizeof(T))) {
      const T *src = reinterpret_cast<const T *>(row);
      for (std::ptrdiff_t c = 0; c < cols; ++c) o[c] = static_cast<double>(src[c]);
    } else {
      for (std::ptrdiff_t c = 0; c < cols; ++c)
        o[c] = static_cast<double>(*reinterpret_cast<const T *>(row + c * col_stride));
    }
  }
}

// The calling thread's buffer of `n` doubles for the samples handed to lsdGet, kept from one call
// to the next while it holds at most 1/32 of the physical memory and 64 MiB (as liblsd keeps its
// own arrays): fresh memory costs a page fault per 4 KiB on first touch, which at 1920 x 1080
// takes longer than converting the samples. Its contents are left as they are; valid until the
// thread's next call. Throws std::bad_alloc when memory runs out.
double *thread_sample_buffer(std::size_t n);

// Frees the calling thread's buffer when it is over that limit (after each call).
void settle_thread_sample_buffer();

// The result text in the canonical form lsdGet writes: after removing surrounding ASCII white
// space, "count dim v v ..." separated by single spaces, every token a plain decimal number.
struct ParsedResult {
  std::int64_t count = 0, dim = 0;
  std::vector<double> values;
};

// True and fills `out` when `text` is in that canonical form (decimal integers for count and dim,
// decimal floating-point tokens without sign prefix '+', special names or digit separators). False
// for anything else, which the caller then parses the interpreter's way, getting its exact errors.
bool parse_canonical_result(std::string_view text, ParsedResult &out);

}  // namespace korvane::image
