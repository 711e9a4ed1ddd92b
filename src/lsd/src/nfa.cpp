// log Gamma and the binomial tail behind -log10(NFA).
#include "nfa.hpp"

#include <atomic>
#include <limits>
#include <bit>
#include <cstdint>

namespace lsd {

namespace {

constexpr double kLn10 = 2.30258509299404568402;

// log_gamma(m) for whole m below kWholeNumbers, as bit patterns; 0 (the bits of +0.0) until
// computed. Threads that fill an entry at once store the same bits, so relaxed order suffices; a
// value that is itself +0.0 is merely computed again each time.
constexpr int kWholeNumbers = 4096;
std::atomic<std::uint64_t> g_log_gamma_whole[kWholeNumbers];

double log_gamma_whole(int m) {
  if (m >= kWholeNumbers) return log_gamma(static_cast<double>(m));
  std::atomic<std::uint64_t> &slot = g_log_gamma_whole[m];
  std::uint64_t bits = slot.load(std::memory_order_relaxed);
  if (bits == 0) {
    bits = std::bit_cast<std::uint64_t>(log_gamma(static_cast<double>(m)));
    slot.store(bits, std::memory_order_relaxed);
  }
  return std::bit_cast<double>(bits);
}

// Whether the summation stops: err < 0.1 |-log10(tail) - log_nt| tail, with
// err = term ((1 - pow(m, e)) / (1 - m) - 1), as the C library's pow and log10 and these
// operations give it. Decided without either function where bounds leave no doubt, which is
// nearly always:
// - m^e by repeated squaring is within (e + 64) units of rounding (relative) of pow's value, under
//   1e-9 for e <= 2^22, which moves err by no more for 1e-6 <= m <= 0.5 (err = term (m - m^e) /
//   (1 - m), and m^e <= m^2 for e >= 2; e = 1 gives 0 in both); err's own roundings, where "- 1"
//   cancels, stay below 3e-16 / m. Below 2^-61, m^e leaves 1 - m^e = 1 exactly in both.
// - log10(tail) lies within 0.026 of the value from tail's exponent and mantissa f, since
//   f - 1 <= log2(f) <= f - 1 + 0.0861 on [1, 2); the library's log10 is within a few units in
//   the last place of the true value.
// Otherwise (bounds too close to call, or operands outside those ranges) the expression itself.
bool stop_summing(double term, double tail, double m, int e, double log_nt) {
  constexpr double kErrSlack = 1e-8;   // relative, on err
  constexpr double kLogSlack = 1e-9;   // absolute, on log10(tail)
  constexpr double kChord = 0.0861;    // max of log2(f) - (f - 1) on [1, 2]
  constexpr double kLog10Of2 = 0.30102999566398119521;
  const std::uint64_t bits = std::bit_cast<std::uint64_t>(tail);
  const int biased = static_cast<int>((bits >> 52) & 0x7ff);
  const bool in_range = m >= 1e-6 && m <= 0.5 && tail > 0.0 && biased > 0 && biased < 0x7ff && term >= 0.0 &&
                        term <= 1e300 && e >= 1 && e <= (1 << 22);
  if (in_range) {
    double power = 1.0, base = m;
    for (int k = e; k != 0; k >>= 1) {
      if (k & 1) power *= base;
      base *= base;
    }
    const bool negligible = power < 0x1p-61;
    const double err = negligible ? term * ((1.0 - 0.0) / (1.0 - m) - 1.0) : term * ((1.0 - power) / (1.0 - m) - 1.0);
    const double err_lo = negligible ? err : err * (1.0 - kErrSlack);
    const double err_hi = negligible ? err : err * (1.0 + kErrSlack);
    const double f = std::bit_cast<double>((bits & 0x000fffffffffffffull) | 0x3ff0000000000000ull);
    const double log2_lo = static_cast<double>(biased - 1023) + (f - 1.0);
    const double l0 = log2_lo * kLog10Of2 - kLogSlack, l1 = (log2_lo + kChord) * kLog10Of2 + kLogSlack;
    // -log10(tail) - log_nt lies in [-l1 - log_nt, -l0 - log_nt]; its absolute value's range:
    const double d0 = -l1 - log_nt, d1 = -l0 - log_nt;
    if (d0 > 1e-6 || d1 < -1e-6) {
      const double a0 = d0 > 0.0 ? d0 : -d1, a1 = d0 > 0.0 ? d1 : -d0;
      const double rhs_lo = 0.1 * a0 * tail * (1.0 - 1e-14), rhs_hi = 0.1 * a1 * tail * (1.0 + 1e-14);
      if (err_hi < rhs_lo) return true;
      if (err_lo >= rhs_hi) return false;
    }
  }
  const double err = term * ((1.0 - std::pow(m, static_cast<double>(e))) / (1.0 - m) - 1.0);
  return err < 0.1 * std::fabs(-std::log10(tail) - log_nt) * tail;
}

// The tail of neglog_nfa, given the logarithm of its first term.
double neglog_tail(int n, int k, double p, double log_nt, double log1term) {
  const double dn = n, dk = k;
  double term = std::exp(log1term);
  if (approx_equal(term, 0.0)) {
    // The first term underflowed: past the tail's peak it dominates, before it the tail is ~1.
    return dk > dn * p ? -log1term / kLn10 - log_nt : -log_nt;
  }
  double tail = term;
  const double r = p / (1.0 - p);
  for (int i = k + 1; i <= n; ++i) {
    const double b = static_cast<double>(n - i + 1) / static_cast<double>(i);
    const double m = b * r;
    term *= m;
    tail += term;
    if (b < 1.0 && stop_summing(term, tail, m, n - i + 1, log_nt)) break;
  }
  return -std::log10(tail) - log_nt;
}

}  // namespace

// Powers are running products and the Lanczos logarithms one logarithm of a product (at most
// (x+6)^7 < 1e10 for x <= 15): this only moves the last bits of a result that is itself an
// approximation, and it is the hot spot of the NFA.
double log_gamma(double x) {
  if (x > 15.0) {
    const double x3 = x * x * x;
    return 0.918938533204673 + (x - 0.5) * std::log(x) - x +
           0.5 * x * std::log(x * std::sinh(1.0 / x) + 1.0 / (810.0 * x3 * x3));
  }
  static constexpr double q[7] = {75122.6331530, 80916.6278952, 36308.2951477, 8687.24529705,
                                  1168.92649479, 83.8676043424, 2.50662827511};
  double sum = 0.0, power = 1.0, product = 1.0;
  for (int j = 0; j < 7; ++j) {
    sum += q[j] * power;
    power *= x;
    product *= x + static_cast<double>(j);
  }
  return std::log(sum) + (x + 0.5) * std::log(x + 5.5) - (x + 5.5) - std::log(product);
}

// The tail is summed from its first term, each next term from the ratio of consecutive binomial
// coefficients, and stopped once a geometric bound puts the rest under 10 % of the result.
double neglog_nfa(int n, int k, double p, double log_nt) {
  if (n == 0 || k == 0) return -log_nt;
  if (n == k) return -log_nt - static_cast<double>(n) * std::log10(p);
  const double dn = n, dk = k;
  const double log1term = log_gamma(dn + 1.0) - log_gamma(dk + 1.0) - log_gamma(dn - dk + 1.0) +
                          dk * std::log(p) + (dn - dk) * std::log(1.0 - p);
  return neglog_tail(n, k, p, log_nt, log1term);
}

NfaCalculator::NfaCalculator(double log_nt, double p0) : log_nt_(log_nt) {
  double p = p0;
  for (int j = 0; j < kPrecisions; ++j) {
    p_[j] = p;
    log_p_[j] = std::log(p);
    log_q_[j] = std::log(1.0 - p);
    p /= 2.0;
  }
}

// ln of the first term C(n, k) p^k (1 - p)^(n - k) of the tail, as neglog_nfa computes it.
double NfaCalculator::log_first_term(int n, int k, double p) const {
  double log_p = 0.0, log_q = 0.0;
  int j = 0;
  while (j < kPrecisions && p_[j] != p) ++j;
  if (j < kPrecisions) {
    log_p = log_p_[j];
    log_q = log_q_[j];
  } else {
    log_p = std::log(p);
    log_q = std::log(1.0 - p);
  }
  const double dn = n, dk = k;
  // dn + 1, dk + 1 and dn - dk + 1 are the whole numbers n + 1, k + 1 and n - k + 1.
  return log_gamma_whole(n + 1) - log_gamma_whole(k + 1) - log_gamma_whole(n - k + 1) + dk * log_p +
         (dn - dk) * log_q;
}

double NfaCalculator::operator()(int n, int k, double p) const {
  if (n == 0 || k == 0 || n == k) return neglog_nfa(n, k, p, log_nt_);
  return neglog_tail(n, k, p, log_nt_, log_first_term(n, k, p));
}

// The tail sum starts at its first term t = exp(L) and only adds to it, so -log10(tail) - log_nt
// is at most -L / ln 10 - log_nt, up to the rounding of exp and log10 (a few units in the last
// place, far below the margin) and, where t is subnormal (L < -700) and exp's result carries
// less precision, up to 0.01 more. The underflow path returns -L / ln 10 - log_nt itself or
// -log_nt, which the bound also covers (L <= 0 up to the approximation of log Gamma, within the
// margin).
double NfaCalculator::upper_bound(int n, int k, double p) const {
  if (n == 0 || k == 0 || n == k) return std::numeric_limits<double>::infinity();
  const double l = log_first_term(n, k, p);
  const double margin = 1e-9 * (1.0 + std::fabs(l) + std::fabs(log_nt_)) + (l < -700.0 ? 0.01 : 0.0);
  return -l / kLn10 - log_nt_ + margin;
}

}  // namespace lsd
