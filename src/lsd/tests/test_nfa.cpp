// The NFA arithmetic against independent computations: log Gamma against sums of
// logarithms in long double (ln Gamma(n) = ln((n-1)!), ln Gamma(n + 1/2) from the duplication
// formula), and -log10(NFA) against the binomial tail summed term by term in long double.
#include "native/testing/support.hpp"
#include "nfa.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>
#include <vector>

namespace {

using korvane::testing::same_bits;

// ln Gamma(x) is within about 1e-10 of the truth for both approximations; on large values the
// double result itself carries a relative rounding of a few 1e-16.
bool close_log_gamma(double got, long double want) {
  return std::fabs(static_cast<long double>(got) - want) <= 2e-10L + 4e-16L * std::fabs(want);
}

TEST(LogGamma, AtIntegers) {
  long double log_factorial = 0.0L;  // ln((n-1)!)
  for (int n = 1; n <= 2000; ++n) {
    if (n > 1) log_factorial += std::log(static_cast<long double>(n - 1));
    const double got = lsd::log_gamma(n);
    EXPECT_TRUE(close_log_gamma(got, log_factorial))
        << "log_gamma(" << n << ") = " << got << ", ln((n-1)!) = " << static_cast<double>(log_factorial);
  }
}

// Gamma(n + 1/2) = (2n)! sqrt(pi) / (4^n n!).
TEST(LogGamma, AtHalfIntegers) {
  const long double ln_sqrt_pi = 0.5L * std::log(3.14159265358979323846264338327950288L);
  long double ln_2n_fact = 0.0L, ln_n_fact = 0.0L;
  for (int n = 0; n <= 1000; ++n) {
    if (n > 0) {
      ln_2n_fact += std::log(static_cast<long double>(2 * n - 1)) + std::log(static_cast<long double>(2 * n));
      ln_n_fact += std::log(static_cast<long double>(n));
    }
    const long double want = ln_2n_fact + ln_sqrt_pi - n * std::log(4.0L) - ln_n_fact;
    const double got = lsd::log_gamma(n + 0.5);
    EXPECT_TRUE(close_log_gamma(got, want))
        << "log_gamma(" << n << " + 1/2) = " << got << ", want " << static_cast<double>(want);
  }
  // The two approximations meet at 15 without a visible step.
  const double below = lsd::log_gamma(15.0), above = lsd::log_gamma(std::nextafter(15.0, 16.0));
  EXPECT_LT(std::fabs(above - below), 1e-9) << "log_gamma continuous at 15: " << above << " and " << below;
}

// -log10 of the binomial tail sum_{i=k..n} C(n, i) p^i (1-p)^(n-i), every term in long double and
// in logarithms (so that p^n may lie below any floating-point range): the largest term times the
// sum of the terms relative to it.
long double neglog_tail(int n, int k, long double p) {
  std::vector<long double> log_terms;
  long double log_c = 0.0L;  // ln C(n, i)
  for (int i = 0; i <= n; ++i) {
    if (i >= k) log_terms.push_back(log_c + i * std::log(p) + (n - i) * std::log1p(-p));
    log_c += std::log(static_cast<long double>(n - i)) - std::log(static_cast<long double>(i + 1));
  }
  const long double top = *std::max_element(log_terms.begin(), log_terms.end());
  long double sum = 0.0L;
  for (long double t : log_terms) sum += std::exp(t - top);
  return -(top + std::log(sum)) / std::log(10.0L);
}

// The summation stops once the rest of the tail is bounded by 10 % of the result times the sum so
// far, so the value can only be too high, by at most log10(1 + 0.1 |value|); a tail summed to its
// end (or given in closed form) differs only by the rounding of log Gamma.
TEST(NegLogNfa, AgainstDirectSums) {
  const int sizes[] = {1, 2, 3, 5, 10, 20, 47, 100, 401, 1000, 3000};
  const double probabilities[] = {0.125, 0.125 / 32, 0.125 / 1024, 0.25, 0.4};
  const double log_nts[] = {0.0, 9.759945713556911};
  for (int n : sizes) {
    const int ks[] = {0, 1, n / 8, n / 4, n / 3, n / 2, 2 * n / 3, 3 * n / 4, n - 1, n};
    for (int k : ks) {
      if (k < 0 || k > n) continue;
      for (double p : probabilities) {
        for (double log_nt : log_nts) {
          const double got = lsd::neglog_nfa(n, k, p, log_nt);
          const long double want = k == 0 ? -static_cast<long double>(log_nt) : neglog_tail(n, k, p) - log_nt;
          const long double slack = 1e-9L + 1e-12L * std::fabs(want);
          const long double high = std::log10(1.0L + 0.1L * std::fabs(static_cast<long double>(got)));
          const long double diff = static_cast<long double>(got) - want;
          EXPECT_TRUE(std::isfinite(got) && diff >= -slack && diff <= high + slack)
              << "neglog_nfa(" << n << ", " << k << ", " << p << ", " << log_nt << ") = " << got
              << " against the direct tail " << static_cast<double>(want);
          if (k == n || k == 0) {
            EXPECT_LE(std::fabs(diff), slack) << "neglog_nfa(" << n << ", " << k << ", " << p << ", " << log_nt
                                              << ") exact when k = n or k = 0";
          }
        }
      }
    }
  }
}

// The tail summation as the algorithm document states it, each stopping test with the C
// library's pow and log10: neglog_nfa must give exactly these bits.
double neglog_nfa_reference(int n, int k, double p, double log_nt) {
  if (n == 0 || k == 0) return -log_nt;
  if (n == k) return -log_nt - static_cast<double>(n) * std::log10(p);
  const double dn = n, dk = k;
  const double log1term = lsd::log_gamma(dn + 1.0) - lsd::log_gamma(dk + 1.0) - lsd::log_gamma(dn - dk + 1.0) +
                          dk * std::log(p) + (dn - dk) * std::log(1.0 - p);
  double term = std::exp(log1term);
  if (lsd::approx_equal(term, 0.0)) return dk > dn * p ? -log1term / std::log(10.0) - log_nt : -log_nt;
  double tail = term;
  const double r = p / (1.0 - p);
  for (int i = k + 1; i <= n; ++i) {
    const double b = static_cast<double>(n - i + 1) / static_cast<double>(i);
    const double m = b * r;
    term *= m;
    tail += term;
    if (b < 1.0) {
      const double err = term * ((1.0 - std::pow(m, static_cast<double>(n - i + 1))) / (1.0 - m) - 1.0);
      if (err < 0.1 * std::fabs(-std::log10(tail) - log_nt) * tail) break;
    }
  }
  return -std::log10(tail) - log_nt;
}

// neglog_nfa and the detection's NfaCalculator against that reference, bit for bit, over the
// rectangles a detection meets (the eleven precisions, small and large counts, both sides of
// the tail's peak) and random ones; and the calculator's bound above its value.
TEST(NegLogNfa, BitsMatchTheReference) {
  std::mt19937_64 rng(20240613);
  const double log_nts[] = {0.0, 9.759945713556911, 10.799117652638085, 15.2};
  auto one = [&](int n, int k, double p, double log_nt, const lsd::NfaCalculator *calc) {
    const double want = neglog_nfa_reference(n, k, p, log_nt);
    EXPECT_TRUE(same_bits(lsd::neglog_nfa(n, k, p, log_nt), want))
        << "neglog_nfa(" << n << ", " << k << ", " << p << ", " << log_nt << ")";
    if (calc != nullptr) {
      const double table = (*calc)(n, k, p);
      EXPECT_TRUE(same_bits(table, want)) << "NfaCalculator(" << n << ", " << k << ", " << p << "), log NT " << log_nt;
      EXPECT_GE(calc->upper_bound(n, k, p), table) << "NfaCalculator bound above the value at (" << n << ", " << k
                                                   << ", " << p << ")";
    }
  };
  for (double log_nt : log_nts) {
    const lsd::NfaCalculator calc(log_nt, 0.125);
    for (int n = 1; n <= 300; ++n) {
      for (int k = 0; k <= n; k += 1 + n / 40) {
        double p = 0.125;
        for (int j = 0; j < 11; ++j, p /= 2.0) one(n, k, p, log_nt, &calc);
      }
    }
  }
  std::uniform_int_distribution<int> big(1, 200000);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  for (int t = 0; t < 20000; ++t) {
    const int n = t % 2 == 0 ? big(rng) % 3000 + 1 : big(rng);
    const int k = static_cast<int>(unit(rng) * (n + 1)) % (n + 1);
    const double p = t % 3 == 0 ? 0.125 / std::ldexp(1.0, t % 11) : 0.01 + 0.9 * unit(rng);
    one(n, k, p, log_nts[t % 4], nullptr);
  }
}

// Closed forms and the document's values.
TEST(NegLogNfa, KnownCases) {
  // B(2, 1, 1/2) = 3/4: the tail is complete after one ratio step.
  double got = lsd::neglog_nfa(2, 1, 0.5, 0.0);
  EXPECT_LT(std::fabs(got + std::log10(0.75)), 1e-10) << "B(2, 1, 1/2) = 3/4";
  // B(3, 2, 1/4) = 3 (1/16)(3/4) + 1/64 = 10/64.
  got = lsd::neglog_nfa(3, 2, 0.25, 0.0);
  EXPECT_LT(std::fabs(got + std::log10(10.0 / 64.0)), 1e-10) << "B(3, 2, 1/4) = 10/64";
  // n = k: 47 aligned pixels of 47 at p = 1/8 in a 64 x 48 image.
  got = lsd::neglog_nfa(47, 47, 0.125, 9.759945713556911);
  EXPECT_LT(std::fabs(got - 32.685284), 1e-6) << "47 of 47 at p = 1/8";
  // p = 1/256 after five halvings, 10 of 10.
  got = lsd::neglog_nfa(10, 10, 0.125 / 32, 9.759945713556911);
  EXPECT_LT(std::fabs(got - 14.322454), 1e-6) << "10 of 10 at p = 1/256";
  // No aligned pixel, or no pixel: the tail is 1.
  EXPECT_EQ(lsd::neglog_nfa(0, 0, 0.125, 3.5), -3.5) << "empty rectangle";
  EXPECT_EQ(lsd::neglog_nfa(50, 0, 0.125, 3.5), -3.5) << "no aligned pixel";
  // A first term below the double range: past the peak it stands for the tail, whose log10 it
  // misses by log10(1 / (1 - ratio)) at most (here the ratio of successive terms is < 0.016).
  const int n = 3000, k = 2700;
  got = lsd::neglog_nfa(n, k, 0.125, 0.0);
  const long double want = neglog_tail(n, k, 0.125L);
  EXPECT_TRUE(got >= want - 1e-9L && got <= want + 0.01L)
      << "first term below the double range: " << got << " against " << static_cast<double>(want);
  // Before the peak the tail is about 1.
  got = lsd::neglog_nfa(100000, 10, 0.125, 2.0);
  EXPECT_LT(std::fabs(got + 2.0), 1e-12) << "tail from far below the mean: " << got;
}

}  // namespace
