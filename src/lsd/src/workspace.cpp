// Per-thread workspaces: one owner per thread, accounted so that tests can see what is held.
#include "workspace.hpp"

#include "native/memory.hpp"

#include <atomic>
#include <cstdint>

namespace lsd {

namespace {

std::atomic<std::size_t> g_held{0};

// Owns one thread's workspace; the thread's exit destroys it and frees the arrays.
class Owner {
 public:
  Owner() = default;
  Owner(const Owner &) = delete;
  Owner &operator=(const Owner &) = delete;
  ~Owner() { record(0); }

  Workspace &get() { return ws_; }
  void settle(bool keep) {
    if (!keep || ws_.bytes() > kept_workspace_limit()) ws_.release();
    record(ws_.bytes());
  }

 private:
  void record(std::size_t now) {
    g_held.fetch_add(now, std::memory_order_relaxed);
    g_held.fetch_sub(recorded_, std::memory_order_relaxed);
    recorded_ = now;
  }

  Workspace ws_;
  std::size_t recorded_ = 0;
};

thread_local Owner t_owner;

}  // namespace

std::size_t Workspace::bytes() const {
  return pixel.capacity() * sizeof(Pixel) + weight.capacity() * sizeof(double) + probe.capacity() * sizeof(float) + bins.capacity() * sizeof(std::int32_t) +
         used.capacity() * sizeof(std::size_t) + order.capacity() * sizeof(std::uint32_t) + (region.capacity() + grown.capacity()) * sizeof(Point);
}

namespace {

template <typename T>
T *kept_or_exact(std::vector<T> &v, std::size_t n) {
  if (v.size() < n) {
    v = std::vector<T>();
    v.resize(n);
  }
  return v.data();
}

}  // namespace

Pixel *at_least(std::vector<Pixel> &v, std::size_t n) { return kept_or_exact(v, n); }
double *at_least(std::vector<double> &v, std::size_t n) { return kept_or_exact(v, n); }
float *at_least(std::vector<float> &v, std::size_t n) { return kept_or_exact(v, n); }
std::int32_t *at_least(std::vector<std::int32_t> &v, std::size_t n) { return kept_or_exact(v, n); }

std::size_t *zeroed(std::vector<std::size_t> &v, std::size_t n) {
  v.assign(n, 0);
  return v.data();
}

Workspace &thread_workspace() { return t_owner.get(); }

void settle_thread_workspace(bool keep) { t_owner.settle(keep); }

// Kept between calls up to korvane::kept_buffer_limit(): 16 MiB on a board of 512 MiB (a 640 x 480
// image at the default scale takes 6 MiB), 64 MiB at most (a 1920 x 1080 image at the default scale
// takes about 40 MiB).
std::size_t kept_workspace_limit() { return korvane::kept_buffer_limit(); }

#if defined(KORVANE_TESTING)
std::size_t workspace_bytes_held() { return g_held.load(std::memory_order_relaxed); }
#endif

}  // namespace lsd
