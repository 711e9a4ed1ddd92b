// The result file's text on its own: liblsd writing the numbers of a detection (format_result) and
// the binding reading them back (parse_canonical_result), in ns per value, median of 31 rounds.
// The segments come from detecting on a seeded 1920 x 1080 image of rotated gratings and noise.
//
// Built by hand (one command line) against the package's build, with its release flags:
//   g++ -O3 -DNDEBUG -std=c++20 -Isrc/lsd/include -Isrc/lsd/src -Isrc/korvane -Isrc bench/bench_result_text.cpp
//     src/lsd/src/lsd_get.cpp src/korvane/image/kernels/lsd_result.cpp build/release/src/lsd/liblsd_core.a
//     build/release/src/native/libkorvane_native.a -lpthread -o build/bench_result_text
//   taskset -c 12 build/bench_result_text
#include "detect.hpp"
#include "image/kernels/lsd_result.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <random>
#include <string_view>
#include <vector>

namespace {

std::vector<double> test_image(int rows, int cols) {
  std::mt19937_64 rng(20270103);
  std::normal_distribution<double> noise(0.0, 6.0);
  std::vector<double> img(static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols));
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < cols; ++c) {
      const double a = std::sin(0.11 * c + 0.07 * r), b = std::sin(0.05 * c - 0.13 * r);
      img[static_cast<std::size_t>(r) * static_cast<std::size_t>(cols) + static_cast<std::size_t>(c)] =
          std::clamp(128.0 + 60.0 * (a > 0 ? 1 : -1) + 30.0 * b + noise(rng), 0.0, 255.0);
    }
  return img;
}

template <typename F>
double median_ns(F &&f) {
  std::vector<double> t;
  f();
  for (int i = 0; i < 31; ++i) {
    const auto start = std::chrono::steady_clock::now();
    f();
    t.push_back(std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count());
  }
  std::nth_element(t.begin(), t.begin() + 15, t.end());
  return t[15];
}

}  // namespace

int main() {
  constexpr int kRows = 1080, kCols = 1920;
  const std::vector<double> img = test_image(kRows, kCols);
  std::vector<lsd::Segment> segments;
  if (lsd::detect(img.data(), kRows, kCols, lsd::Params{}, segments) != 0) return 1;
  // Ten copies, so that one round takes long enough to time.
  std::vector<lsd::Segment> many;
  for (int i = 0; i < 10; ++i) many.insert(many.end(), segments.begin(), segments.end());
  const double values = static_cast<double>(many.size() * lsd::kSegmentValues);

  std::vector<char> text;
  const double write = median_ns([&] { lsd::format_result(many, text); });
  const std::string_view view(text.data(), text.size());
  korvane::image::ParsedResult parsed;
  bool ok = true;
  const double read = median_ns([&] { ok = ok && korvane::image::parse_canonical_result(view, parsed); });
  if (!ok || parsed.values.size() != many.size() * lsd::kSegmentValues) return 1;
  std::printf("%zu segments x 10, %zu bytes of text\n", segments.size(), text.size());
  std::printf("write  %7.2f ns per value\nread   %7.2f ns per value\n", write / values, read / values);
  return 0;
}
