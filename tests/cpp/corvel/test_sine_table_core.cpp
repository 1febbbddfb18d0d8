// The sine table's one-time construction under concurrent first use: threads that
// race for it all get the same, completely built table. Its own executable, so no
// earlier test has built the table already.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>
#include <vector>

#include "corvel/core/sine_table.h"

TEST(SineTable, ConcurrentFirstUseBuildsOneCompleteTable) {
  constexpr int kThreads = 8;
  std::atomic<int> ready{0};
  std::vector<const float*> got(kThreads, nullptr);
  std::vector<double> sums(kThreads, 0.0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      ready.fetch_add(1);
      while (ready.load() < kThreads) {
      }
      const float* tab = sine_table();
      got[t] = tab;
      double s = 0.0;
      for (std::uint32_t k = 0; k < SINE_TABLE_SIZE; ++k) s += std::fabs(tab[k]);
      sums[t] = s;
    });
  }
  for (auto& th : threads) th.join();
  // The mean of |sin| over a full turn is 2 / pi.
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(got[t], got[0]);
    EXPECT_NEAR(sums[t] / SINE_TABLE_SIZE, 2.0 / M_PI, 1e-6);
  }
}
