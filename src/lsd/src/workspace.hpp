// The per-pixel arrays of a detection, kept by each calling thread from one call to the next.
#pragma once

#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

namespace lsd {

struct Point {
  int x, y;
};

// What a detection keeps of one window of the analysed image: its gradient (twice the 2x2
// differences), or (0, 0) where the level-line angle is undefined (a defined gradient has a norm
// above rho >= 0, so it is never zero). The norm, the angle and the unit vector are computed
// from it where needed, with the same operations as the gradient pass.
struct Pixel {
  double gx, gy;
};

// A list whose new entries are not initialised (the pixel order and the region buffers are
// written before they are read), grown only as told.
template <typename T>
class List {
 public:
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return cap_; }
  T *data() { return data_.get(); }
  const T *data() const { return data_.get(); }
  T &operator[](std::size_t i) { return data_[i]; }
  const T &operator[](std::size_t i) const { return data_[i]; }
  const T *begin() const { return data_.get(); }
  const T *end() const { return data_.get() + size_; }
  T &back() { return data_[size_ - 1]; }
  void clear() { size_ = 0; }
  void pop_back() { --size_; }
  void push_back(T v) {
    if (size_ == cap_) reserve(cap_ == 0 ? 1 : 2 * cap_);
    data_[size_++] = v;
  }
  void set_size(std::size_t n) { size_ = n; }  // n <= capacity(); entries past the old size are as they were
  // Room for n entries, keeping the current ones (the old storage goes once they are copied).
  void reserve(std::size_t n) {
    if (n <= cap_) return;
    std::unique_ptr<T[]> bigger(new T[n]);
    // A plain loop: GCC 14 cannot see size_ <= cap_ < n through std::copy's memmove and warns.
    for (std::size_t i = 0; i < size_; ++i) bigger[i] = data_[i];
    data_ = std::move(bigger);
    cap_ = n;
  }
  // n entries, the old ones not kept: a smaller buffer is freed before the new one is made.
  void resize_discarding(std::size_t n) {
    if (n > cap_) {
      data_.reset();
      cap_ = 0;
      data_.reset(new T[n]);
      cap_ = n;
    }
    size_ = n;
  }
  void assign(const T *first, const T *last) {
    resize_discarding(static_cast<std::size_t>(last - first));
    std::copy(first, last, data_.get());
  }

 private:
  std::unique_ptr<T[]> data_;
  std::size_t size_ = 0, cap_ = 0;
};

using Points = List<Point>;

// Fresh memory costs a page fault per 4 KiB page on first touch, as much time as several steps of
// the detection together on a 512 x 512 image, so each thread keeps its arrays for the next call
// up to a size limit. Buffers only grow; every call overwrites what it reads.
struct Workspace {
  std::vector<Pixel> pixel;
  std::vector<double> weight;  // the region's gradient norms, for the rectangle fit
  std::vector<float> probe;
  std::vector<std::int32_t> bins;
  std::vector<std::size_t> used;  // the USED status, a bit a pixel
  List<std::uint32_t> order;  // pixel indices y * X + x
  Points region, grown;

  std::size_t bytes() const;
  void release() { *this = Workspace(); }
};

// The buffer of at least n elements, kept from an earlier call when large enough; otherwise the old
// one is freed first and the new one holds exactly n, so that a call needs no more than lsd.h says.
// Out of line, as the other buffers of a workspace: every build of the detector uses them.
Pixel *at_least(std::vector<Pixel> &v, std::size_t n);
double *at_least(std::vector<double> &v, std::size_t n);
float *at_least(std::vector<float> &v, std::size_t n);
std::int32_t *at_least(std::vector<std::int32_t> &v, std::size_t n);
// n words of zeros in v (the USED bits of a detection).
std::size_t *zeroed(std::vector<std::size_t> &v, std::size_t n);

// The calling thread's workspace, created empty on first use and freed when the thread ends.
Workspace &thread_workspace();

// Ends a call on the calling thread's workspace: it is kept for the next call when it holds at
// most kept_workspace_limit() bytes (or `keep` is false: after a failure), and freed otherwise.
void settle_thread_workspace(bool keep);

// Bytes a thread's workspace may keep between calls.
std::size_t kept_workspace_limit();

#if defined(KORVANE_TESTING)
// Test switch: the bytes that the workspaces of all threads hold between calls.
std::size_t workspace_bytes_held();
#endif

}  // namespace lsd
