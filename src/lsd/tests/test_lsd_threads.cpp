// Native checks of the stages split over the pool: the segments are the same, bit for bit and in
// the same order, on one CPU and on all of them, and when several threads detect at once (run under
// ThreadSanitizer, this also shows that the slots write disjoint memory).
#include "detect.hpp"
#include "lsd.h"
#include "checks.hpp"

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <thread>
#include <vector>

namespace {

using lsd_test::check;
using lsd_test::same;

// Bright and dark bars of random direction on a noisy grey, large enough to be split.
std::vector<double> bars(int rows, int cols, std::uint32_t seed) {
  std::uint32_t state = seed;
  auto next = [&] {
    state = state * 1664525u + 1013904223u;
    return static_cast<double>(state >> 8) / static_cast<double>(1u << 24);
  };
  std::vector<double> img(static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols));
  for (double &v : img) v = 100.0 + 8.0 * next();
  for (int b = 0; b < 30; ++b) {
    const double cx = next() * cols, cy = next() * rows, a = next() * 3.14159, len = 40 + next() * 200;
    const double level = next() < 0.5 ? 20.0 : 230.0, half = 1.5 + 4.0 * next();
    const double ux = std::cos(a), uy = std::sin(a);
    for (int r = 0; r < rows; ++r)
      for (int c = 0; c < cols; ++c) {
        const double dx = c - cx, dy = r - cy;
        if (std::fabs(dx * ux + dy * uy) <= len / 2 && std::fabs(-dx * uy + dy * ux) <= half)
          img[static_cast<std::size_t>(r) * static_cast<std::size_t>(cols) + static_cast<std::size_t>(c)] = level;
      }
  }
  return img;
}

std::vector<lsd::Segment> detect(const std::vector<double> &img, int rows, int cols, const lsd::Params &p) {
  std::vector<lsd::Segment> out;
  check(lsd::detect(img.data(), rows, cols, p, out) == LSD_OK, "detection");
  return out;
}

// The calling thread's mask decides how many slots a call uses.
std::vector<lsd::Segment> on_one_cpu(const std::vector<double> &img, int rows, int cols, const lsd::Params &p) {
  cpu_set_t all, one;
  CPU_ZERO(&all);
  sched_getaffinity(0, sizeof all, &all);
  CPU_ZERO(&one);
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &all)) {
      CPU_SET(c, &one);
      break;
    }
  sched_setaffinity(0, sizeof one, &one);
  std::vector<lsd::Segment> out = detect(img, rows, cols, p);
  sched_setaffinity(0, sizeof all, &all);
  return out;
}

void one_cpu_and_all_agree() {
  const int rows = 600, cols = 700;
  const std::vector<double> img = bars(rows, cols, 7);
  lsd::Params wide_bins;
  wide_bins.n_bins = 1 << 21;  // more bins than pixels: the comparison sort
  lsd::Params unscaled;
  unscaled.scale = 1.0;
  for (const lsd::Params &p : {lsd::Params{}, unscaled, wide_bins}) {
    const std::vector<lsd::Segment> one = on_one_cpu(img, rows, cols, p);
    check(one.size() > 10, "segments found");
    check(same(one, detect(img, rows, cols, p)), "one CPU and all CPUs give the same segments");
  }
}

void threads_at_once_agree() {
  const int rows = 640, cols = 640;
  const std::vector<double> img = bars(rows, cols, 11);
  const std::vector<lsd::Segment> alone = on_one_cpu(img, rows, cols, lsd::Params{});
  constexpr int kThreads = 4;
  std::vector<std::vector<lsd::Segment>> found(kThreads);
  std::vector<int> status(kThreads, LSD_OK);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      const auto i = static_cast<std::size_t>(t);
      for (int round = 0; round < 3 && status[i] == LSD_OK; ++round)
        status[i] = lsd::detect(img.data(), rows, cols, lsd::Params{}, found[i]);
    });
  for (std::thread &t : threads) t.join();
  for (int t = 0; t < kThreads; ++t) {
    check(status[static_cast<std::size_t>(t)] == LSD_OK, "detection in a thread");
    check(same(found[static_cast<std::size_t>(t)], alone), "a thread among others gets what one thread gets alone");
  }
}

// The pool's workers do not survive fork(): the child starts a pool of its own.
void a_forked_child_detects_as_its_parent() {
  const int rows = 600, cols = 640;
  const std::vector<double> img = bars(rows, cols, 5);
  const std::vector<lsd::Segment> parent = detect(img, rows, cols, lsd::Params{});  // the pool is running
  const pid_t pid = fork();
  if (pid == 0) {
    std::vector<lsd::Segment> child;
    const int status = lsd::detect(img.data(), rows, cols, lsd::Params{}, child);
    _exit(status == LSD_OK && same(child, parent) ? 0 : 1);
  }
  int status = 0;
  check(pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0,
        "a forked child gets the parent's segments");
}

}  // namespace

int main() {
  one_cpu_and_all_agree();
  threads_at_once_agree();
#if !defined(__SANITIZE_THREAD__)
  // ThreadSanitizer cannot start threads in the child of a multi-threaded process.
  a_forked_child_detects_as_its_parent();
#endif
  return lsd_test::report();
}
