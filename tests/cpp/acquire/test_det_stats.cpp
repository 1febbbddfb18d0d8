// Detection statistics: reference values, an independent evaluation of the Marcum
// Q-function and the incomplete gamma function, and the shape of the look-count design.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "acquire/core/det_stats.h"

namespace {

struct MarcumCase {
  int m;
  double a, b, q;
};

// Q_M(a, b) = ncx2.sf(b**2, 2*M, a**2) (or chi2.sf(b**2, 2*M) at a = 0), evaluated
// with SciPy 1.17.1: print('%.17g' % scipy.stats.ncx2.sf(b*b, 2*M, a*a)).
const MarcumCase kMarcum[] = {
    {1, 0.5, 1, 0.64271423027254371},
    {1, 1, 1, 0.73287980379682027},
    {1, 2, 3, 0.21436208816264943},
    {1, 3, 1.5, 0.95922004002155348},
    {2, 1, 2, 0.5301469080839657},
    {4, 2, 4, 0.21567696816977133},
    {8, 3, 5, 0.45903792809895971},
    {16, 4, 7, 0.43586973157665793},
    {32, 0.5, 8.5, 0.23102877717249881},
    {50, 10, 12, 0.99332266779786027},
    {100, 5, 15, 0.4869143540399738},
    {3, 20, 22, 0.029998207587372202},
    {10, 30, 25, 0.99999995516904228},
    {1, 0.1, 5, 3.9626401534420642e-06},
    {200, 8, 21, 0.75694617738928782},
    {1, 0.0, 2, 0.1353352832366127},
    {5, 0.0, 3, 0.53210357637471506},
    {20, 0.0, 7, 0.15561016429536609},
};

struct GammaCase {
  int a;
  double x, q;
};

// Q(a, x) = scipy.special.gammaincc(a, x), SciPy 1.17.1.
const GammaCase kGamma[] = {
    {1, 0.5, 0.60653065971263342},  {1, 3, 0.049787068367863951},
    {2, 1, 0.73575888234288467},    {5, 4.5, 0.53210357637471506},
    {10, 12, 0.24239216167051245},  {30, 25, 0.81789608402254488},
    {100, 110, 0.15827867006008706}, {1000, 1050, 0.058671111377318057},
};

TEST(DetStats, GammaQMatchesScipy) {
  for (const auto& c : kGamma) {
    SCOPED_TRACE(testing::Message() << "a=" << c.a << " x=" << c.x);
    EXPECT_NEAR(det_gamma_q(c.a, c.x), c.q, 1e-12 + 1e-10 * c.q);
  }
  EXPECT_EQ(det_gamma_q(3, 0.0), 1.0);
  EXPECT_EQ(det_gamma_q(3, -2.0), 1.0);
}

TEST(DetStats, MarcumQMatchesScipy) {
  for (const auto& c : kMarcum) {
    SCOPED_TRACE(testing::Message() << "M=" << c.m << " a=" << c.a << " b=" << c.b);
    EXPECT_NEAR(det_marcum_q(c.m, c.a, c.b), c.q, 1e-12 + 1e-9 * c.q);
  }
}

TEST(DetStats, MarcumQEdges) {
  // No threshold: certain detection, exactly.
  for (double b : {0.0, -1.0, -1e300}) {
    EXPECT_EQ(det_marcum_q(1, 2.0, b), 1.0);
    EXPECT_EQ(det_marcum_q(7, 0.0, b), 1.0);
  }
  // No signal: the central chi-square tail, exp(-b^2/2) for one look.
  for (double b : {0.3, 1.0, 2.5, 6.0}) {
    for (int m : {1, 2, 9}) EXPECT_EQ(det_marcum_q(m, 0.0, b), det_gamma_q(m, b * b / 2));
    EXPECT_NEAR(det_marcum_q(1, 0.0, b), std::exp(-b * b / 2), 1e-15);
  }
  // Far above the threshold the Gaussian tail short cut answers 1 exactly.
  EXPECT_EQ(det_marcum_q(1, 1e6, 10.0), 1.0);
  EXPECT_EQ(det_marcum_q(40, 200.0, 20.0), 1.0);
  // Beyond the Poisson sum's range: the normal tail, without overflow.
  EXPECT_NEAR(det_marcum_q(1, 1e6, 1e6), 0.5, 1e-3);
  EXPECT_LT(det_marcum_q(1, 1e6, 1e6 + 50.0), 1e-100);
}

TEST(DetStats, ReferenceValues) {
  EXPECT_DOUBLE_EQ(det_rayleigh_threshold(1e-3), 3.7169221888498383);
  EXPECT_NEAR(det_marcum_q(1, 1.0, 1.0), 0.73288, 5e-6);
  EXPECT_NEAR(det_threshold_noncoh(1e-3, 2), 4.29730, 5e-6);
  EXPECT_EQ(det_n_noncoh(2.0, 80, 0.9, 1e-3, 100000), 1);
  EXPECT_EQ(det_n_noncoh(0.1, 80, 0.9, 1e-3, 100000), 48);
  EXPECT_EQ(det_n_noncoh(0.05, 80, 0.9, 1e-3, 100000), 557);
  EXPECT_EQ(det_n_noncoh(0.05, 800, 0.9, 1e-3, 100000), 12);
}

TEST(DetStats, ThresholdHoldsItsFalseAlarmRate) {
  for (double pfa : {1e-1, 1e-3, 1e-6}) {
    // One look is the Rayleigh threshold itself, without bisection.
    EXPECT_EQ(det_threshold_noncoh(pfa, 1), det_rayleigh_threshold(pfa));
    EXPECT_EQ(det_threshold_noncoh(pfa, 0), det_rayleigh_threshold(pfa));
    for (int m : {1, 2, 10, 300}) {
      SCOPED_TRACE(testing::Message() << "pfa=" << pfa << " M=" << m);
      const double t = det_threshold_noncoh(pfa, m);
      EXPECT_NEAR(det_marcum_q(m, 0.0, t), pfa, 1e-9 * pfa);
    }
  }
}

TEST(DetStats, PdIsMarcumAtTheScaledSnr) {
  const double t = det_threshold_noncoh(1e-3, 4);
  EXPECT_EQ(det_pd_noncoh(0.2, 80, 4, t), det_marcum_q(4, std::sqrt(2.0 * 4 * 80) * 0.2, t));
  EXPECT_EQ(det_pd_noncoh(0.0, 80, 4, t), det_marcum_q(4, 0.0, t));
}

TEST(DetStats, LookCountLimits) {
  EXPECT_EQ(det_n_noncoh(1e3, 80, 0.9, 1e-3, 100000), 1);
  EXPECT_EQ(det_n_noncoh(INFINITY, 80, 0.9, 1e-3, 100000), 1);
  // Without signal the detection probability is pfa at every look count.
  EXPECT_EQ(det_n_noncoh(0.0, 80, 0.9, 1e-3, 100000), -1);
  EXPECT_EQ(det_n_noncoh(0.0, 80, 0.5, 0.1, 1000), -1);
  // A target the cap cannot reach, and a cap of one look.
  EXPECT_EQ(det_n_noncoh(0.05, 80, 0.9, 1e-3, 100), -1);
  EXPECT_EQ(det_n_noncoh(2.0, 80, 0.9, 1e-3, 1), 1);
  EXPECT_EQ(det_n_noncoh(0.01, 80, 0.9, 1e-3, 1), -1);
}

// The returned M meets the target at its own threshold and M - 1 does not.
TEST(DetStats, LookCountIsTheSmallestThatMeetsTheTarget) {
  for (double snr : {0.3, 0.1, 0.05}) {
    const int m = det_n_noncoh(snr, 80, 0.9, 1e-3, 100000);
    ASSERT_GT(m, 1);
    EXPECT_GE(det_pd_noncoh(snr, 80, m, det_threshold_noncoh(1e-3, m)), 0.9);
    EXPECT_LT(det_pd_noncoh(snr, 80, m - 1, det_threshold_noncoh(1e-3, m - 1)), 0.9);
  }
}

TEST(DetStats, LookCountIsMonotone) {
  // Raising pd never lowers the count.
  for (double snr : {0.3, 0.1, 0.05}) {
    int last = 0;
    for (double pd : {0.1, 0.3, 0.5, 0.7, 0.9, 0.99, 0.999}) {
      const int m = det_n_noncoh(snr, 80, pd, 1e-3, 100000);
      SCOPED_TRACE(testing::Message() << "snr=" << snr << " pd=" << pd);
      ASSERT_GT(m, 0);
      EXPECT_GE(m, last);
      last = m;
    }
  }
  // Lowering pfa never lowers the count.
  for (double snr : {0.3, 0.1}) {
    int last = 0;
    for (double pfa : {0.3, 1e-1, 1e-2, 1e-3, 1e-5, 1e-8}) {
      const int m = det_n_noncoh(snr, 80, 0.9, pfa, 100000);
      SCOPED_TRACE(testing::Message() << "snr=" << snr << " pfa=" << pfa);
      EXPECT_GE(m, last);
      last = m;
    }
  }
  // Lowering the SNR or the samples per look never lowers it either.
  int last = 0;
  for (double snr : {1.0, 0.5, 0.2, 0.1, 0.07, 0.05, 0.03}) {
    const int m = det_n_noncoh(snr, 80, 0.9, 1e-3, 100000);
    EXPECT_GE(m, last);
    last = m;
  }
  last = 0;
  for (int n : {4000, 800, 200, 80, 20}) {
    const int m = det_n_noncoh(0.1, n, 0.9, 1e-3, 100000);
    EXPECT_GE(m, last);
    last = m;
  }
}

}  // namespace
