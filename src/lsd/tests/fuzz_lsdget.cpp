// Bounded randomized fuzzing of lsdGet: random sizes, parameters (valid, invalid, non-finite,
// extreme), pixel contents and pointers, for a given number of seconds. Built with AddressSanitizer
// and UndefinedBehaviorSanitizer by mk/lsd.mk; any memory error or undefined behaviour aborts the
// run. Every successful call's result file is checked against the documented format.
#include "lsd.h"
#include "native/testing/support.hpp"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

// Every random choice of the run is drawn from this one generator, which main seeds once, so the
// same seed replays the same sequence of inputs and the time limit only decides how far it gets.
// Adding, removing or reordering a draw changes the inputs that follow it.
std::mt19937_64 rng;

double uniform(double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(rng); }
// Gives 0 to n - 1; n must be positive, as 0 would divide by zero.
int pick(int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); }

// A parameter near its usual value most of the time, otherwise something hostile.
double hostile(double usual, double lo, double hi) {
  // Draws 7 to 11 reach the default: a usual 22.5 then becomes something from 5.625 up to 45.
  switch (pick(12)) {
    case 0: return std::numeric_limits<double>::quiet_NaN();
    case 1: return pick(2) ? INFINITY : -INFINITY;
    case 2: return 0.0;
    case 3: return -uniform(0, 10);
    case 4: return pick(2) ? 1e300 : 1e-300;
    case 5: return lo;
    case 6: return hi;
    default: return usual * uniform(0.25, 2.0);
  }
}

void fill_image(std::vector<double> &img, int rows, int cols) {
  const int kind = pick(8);
  // Both overflow in gradient arithmetic, at different steps: 1e308 minus -1e308 is already
  // infinite, while 1e154 minus -1e154 is a finite 2e154 whose square is not.
  const double big = pick(2) ? 1e308 : 1e154;
  for (int r = 0; r < rows; ++r) {
    for (int c = 0; c < cols; ++c) {
      double v;
      switch (kind) {
        case 0: v = 128.0; break;
        case 1: v = uniform(0, 255); break;
        case 2: v = c < cols / 2 ? 0.0 : 255.0; break;
        case 3: v = ((r / 4 + c / 4) % 2) ? big : -big; break;
        case 4: v = (r * 7 + c * 3) % 256; break;
        case 5: v = uniform(-1e10, 1e10); break;
        case 6: v = std::fabs(r - rows / 2.0) + std::fabs(c - cols / 2.0) < rows / 3.0 ? 200 : 10; break;
        // The smallest subnormal is 2^-1074, so these samples are whole multiples of it from 0 to
        // 16.
        default: v = std::ldexp(uniform(0, 1), -1070); break;  // subnormals
      }
      img[static_cast<std::size_t>(r) * static_cast<std::size_t>(cols) + static_cast<std::size_t>(c)] = v;
    }
  }
  // One image in 40 gets a single non-finite sample, whatever its kind.
  if (pick(40) == 0 && !img.empty()) img[static_cast<std::size_t>(rng() % img.size())] = pick(2) ? NAN : INFINITY;
}

// Checks "count dim v ..." with dim 7 and count * dim finite numbers.
bool well_formed(const char *path) {
  const std::string text = korvane::testing::read_file(path);
  if (text.empty() || text.find('\n') != std::string::npos || text.find("  ") != std::string::npos) return false;
  char *end = nullptr;
  const long count = std::strtol(text.c_str(), &end, 10);
  const long dim = std::strtol(end, &end, 10);
  if (count < 0 || dim != 7) return false;
  for (long i = 0; i < count * dim; ++i) {
    char *next = nullptr;
    const double v = std::strtod(end, &next);
    if (next == end || !std::isfinite(v)) return false;
    end = next;
  }
  return *end == '\0';
}

}  // namespace

int main(int argc, char **argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 20.0;
  rng.seed(argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 12345);
  korvane::testing::TempDir tmp;
  char *path = tmp.file();
  const auto start = std::chrono::steady_clock::now();
  long runs = 0, ok = 0, rejected = 0;
  long by_status[LSD_E_INTERNAL + 1] = {};
  std::vector<double> img;
  while (std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() < seconds) {
    int rows = pick(10) == 0 ? pick(5) - 2 : 1 + pick(pick(4) == 0 ? 200 : 48);
    int cols = pick(10) == 0 ? pick(5) - 2 : 1 + pick(pick(4) == 0 ? 200 : 48);
    const std::size_t n = rows > 0 && cols > 0 ? static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols) : 0;
    img.assign(n, 0.0);
    if (n) fill_image(img, rows, cols);
    // A one-element buffer stands in when the sizes are invalid: lsdGet must not read it then.
    double dummy = 0.0;
    double *data = pick(30) == 0 ? nullptr : (n ? img.data() : &dummy);
    char bad_path[] = "/nonexistent-dir/out.txt";
    char *out = pick(30) == 0 ? nullptr : (pick(30) == 0 ? bad_path : path);
    const double scale = pick(3) ? (pick(2) ? 0.8 : 1.0) : hostile(0.8, 1e-3, 4.0);
    const double sigma_scale = pick(3) ? 0.6 : hostile(0.6, 1e-3, 5.0);
    const double ang_th = pick(3) ? 22.5 : hostile(22.5, 1e-6, 179.999);
    const double quant = pick(3) ? 2.0 : hostile(2.0, 0.0, 50.0);
    const double eps = pick(3) ? 0.0 : hostile(1.0, -1e9, 1e9);
    const double density_th = pick(3) ? 0.7 : hostile(0.7, 0.0, 1.0);
    const int n_bins = pick(3) ? 1024 : (pick(2) ? pick(3) - 1 : (pick(2) ? 1 << 30 : 1 + pick(100000)));
    const double max_grad = pick(3) ? 255.0 : hostile(255.0, 1e-300, 1e300);
    alarm(60);  // a call that hangs ends the run (SIGALRM terminates the process)
    const int status = lsdGet(data, rows, cols, out, scale, sigma_scale, ang_th, quant, eps, density_th, n_bins,
                              max_grad);
    alarm(0);
    ++runs;
    if (status < 0 || status > LSD_E_INTERNAL) {
      std::fprintf(stderr, "unknown status %d\n", status);
      return 1;
    }
    ++by_status[status];
    if (status == LSD_OK) {
      ++ok;
      if (out == path && !well_formed(path)) {
        std::fprintf(stderr, "malformed result file after run %ld\n", runs);
        return 1;
      }
    } else {
      ++rejected;
    }
  }
  std::printf("lsdGet fuzz: %ld inputs in %.0f s (%ld detected, %ld rejected), no sanitizer finding\n", runs,
              seconds, ok, rejected);
  std::printf("  by status:");
  for (int s = 0; s <= LSD_E_INTERNAL; ++s)
    if (by_status[s]) std::printf(" %d:%ld", s, by_status[s]);
  std::printf("\n");
  return 0;
}
