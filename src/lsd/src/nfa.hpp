// The NFA arithmetic of the detector: log Gamma and -log10 of the number of false alarms of a
// rectangle (the binomial tail under the a contrario model).
#pragma once

#include <algorithm>
#include <cfloat>
#include <cmath>

namespace lsd {

// a == b up to a relative tolerance of 100 machine epsilons (absolute below DBL_MIN).
inline bool approx_equal(double a, double b) {
  if (a == b) return true;
  double m = std::max(std::fabs(a), std::fabs(b));
  if (m < DBL_MIN) m = DBL_MIN;
  return std::fabs(a - b) / m <= 100.0 * DBL_EPSILON;
}

// ln Gamma(x) for x > 0: Windschitl's approximation above 15, Lanczos' at and below; both within
// about 1e-10 of the true value there.
double log_gamma(double x);

// -log10(NFA) of a rectangle of n pixels of which k are aligned, each with probability p under
// the a contrario model, among 10^log_nt tests: -log10(B(n, k, p)) - log_nt with B the binomial
// tail. Requires 0 <= k <= n and 0 < p < 1.
double neglog_nfa(int n, int k, double p, double log_nt);

// neglog_nfa for the rectangles of one detection, to the same bits: log Gamma of whole numbers
// comes from a table shared by all threads and filled on first use, and the logarithms of p and
// 1 - p for p = p0 / 2^j (the precisions a detection tries) are computed once.
class NfaCalculator {
 public:
  NfaCalculator(double log_nt, double p0);
  double operator()(int n, int k, double p) const;
  // A value that operator()(n, k, p) never exceeds, at the cost of a few table look-ups: the
  // tail is at least its first term. +infinity where no bound is given (n = k, n = 0, k = 0).
  double upper_bound(int n, int k, double p) const;

 private:
  double log_first_term(int n, int k, double p) const;
  static constexpr int kPrecisions = 11;
  double log_nt_;
  double p_[kPrecisions], log_p_[kPrecisions], log_q_[kPrecisions];
};

}  // namespace lsd
