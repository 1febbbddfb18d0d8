// Double-mapped sample ring: capacities, refusals, wrap-around reads, reset, and the
// copying ring that stands in where the double mapping cannot be made.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "spectral/core/ring.h"

namespace {

using Create = ring_t* (*)(std::uint64_t);

// Sample i holds (from + i, -(from + i)), so any value read back shows its place in the stream.
// For example, ramp(480, 2) gives (480, -480) and (481, -481).
std::vector<cf32_t> ramp(std::uint64_t from, std::uint64_t count) {
  std::vector<cf32_t> v(count);
  for (std::uint64_t i = 0; i < count; ++i)
    v[i] = {static_cast<float>(from + i), -static_cast<float>(from + i)};
  return v;
}

// Parameterised over the constructor, so each TEST_P below runs once against ring_create and once
// against ring_create_copying.
class RingTest : public ::testing::TestWithParam<Create> {};

TEST_P(RingTest, CapacityIsThePowerOfTwoAtLeast512) {
  // Requests are rounded up to a power of two, with 512 as the floor. So 0 and 8 give 512, 513
  // gives 1024, and 5000 gives 8192 because 4096 is too small.
  for (auto [ask, cap] : std::vector<std::pair<std::uint64_t, std::uint64_t>>{
           {0, 512}, {8, 512}, {512, 512}, {513, 1024}, {5000, 8192}}) {
    ring_t* r = GetParam()(ask);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(ring_capacity(r), cap) << ask;
    EXPECT_EQ(ring_readable(r), 0u);
    ring_destroy(r);
  }
  // A request one past 2^28 is expected to be refused with a null ring rather than rounded up.
  EXPECT_EQ(GetParam()((std::uint64_t{1} << 28) + 1), nullptr);
}

TEST_P(RingTest, OversizeAndOverfullWritesAreRefusedAndCounted) {
  ring_t* r = GetParam()(512);
  auto big = ramp(0, 600);
  // A write is taken whole or not at all. The 600 samples exceed the 512 capacity, so nothing is
  // stored and all 600 are counted as dropped.
  EXPECT_EQ(ring_write(r, big.data(), 600), 0u);
  EXPECT_EQ(ring_dropped(r), 600u);
  EXPECT_EQ(ring_readable(r), 0u);
  EXPECT_EQ(ring_write(r, big.data(), 500), 500u);
  EXPECT_EQ(ring_write(r, big.data(), 13), 0u);  // 12 free
  // The refused 13 are added to the earlier 600.
  EXPECT_EQ(ring_dropped(r), 613u);
  // A write that fills the ring exactly is accepted, and readable then equals capacity.
  EXPECT_EQ(ring_write(r, big.data(), 12), 12u);
  EXPECT_EQ(ring_readable(r), 512u);
  ring_destroy(r);
}

TEST_P(RingTest, WrappedRunReadsContiguously) {
  ring_t* r = GetParam()(512);
  auto a = ramp(0, 500), b = ramp(500, 400);
  ASSERT_EQ(ring_write(r, a.data(), 500), 500u);
  // Leaves 20 samples at buffer positions 480..499. The next 400 therefore run past the end of the
  // 512-slot buffer and wrap.
  ring_consume(r, 480);
  ASSERT_EQ(ring_write(r, b.data(), 400), 400u);
  ASSERT_EQ(ring_readable(r), 420u);
  // The 420-sample view crosses the wrap point, yet it must read as one contiguous array in stream
  // order.
  const cf32_t* p = ring_peek(r, 420);
  for (std::uint64_t i = 0; i < 420; ++i) {
    ASSERT_EQ(p[i].re, static_cast<float>(480 + i)) << i;
    ASSERT_EQ(p[i].im, -static_cast<float>(480 + i)) << i;
  }
  auto c = ramp(900, 100);
  EXPECT_EQ(ring_write(r, c.data(), 100), 0u);  // 92 free
  // Nothing was dropped before in this ring, so the count is exactly this refused write.
  EXPECT_EQ(ring_dropped(r), 100u);
  ring_destroy(r);
}

TEST_P(RingTest, ManyLapsKeepTheStreamInOrder) {
  ring_t* r = GetParam()(512);
  std::uint64_t written = 0, read = 0;
  for (int step = 0; step < 400; ++step) {
    // Write sizes cycle through 1..300, so some writes are refused when the ring is too full.
    const std::uint64_t w = 1 + (step * 37) % 300;
    auto v = ramp(written, w);
    // Only accepted writes advance the ramp origin, so the expected stream stays gap-free.
    if (ring_write(r, v.data(), w) == w) written += w;
    // Consuming half of what waits plus one drains the ring steadily. k exceeds readable only when
    // the ring is empty.
    const std::uint64_t k = ring_readable(r) / 2 + 1;
    if (k <= ring_readable(r)) {
      const cf32_t* p = ring_peek(r, k);
      for (std::uint64_t i = 0; i < k; ++i) ASSERT_EQ(p[i].re, static_cast<float>(read + i));
      ring_consume(r, k);
      read += k;
    }
  }
  // More than four laps of the 512-slot buffer must have been read in order.
  EXPECT_GT(read, 4 * 512u);
  ring_destroy(r);
}

TEST_P(RingTest, ConsumeBeyondWaitingChangesNothing) {
  ring_t* r = GetParam()(512);
  auto v = ramp(0, 10);
  ring_write(r, v.data(), 10);
  // A consume larger than what waits is ignored entirely, not clamped.
  ring_consume(r, 11);
  EXPECT_EQ(ring_readable(r), 10u);
  EXPECT_EQ(ring_peek(r, 10)[0].re, 0.0f);
  ring_destroy(r);
}

TEST_P(RingTest, ResetEmptiesAndKeepsDropped) {
  ring_t* r = GetParam()(512);
  auto v = ramp(0, 600);
  // This 600 is refused and counted as dropped. The 300 that follow are accepted.
  ring_write(r, v.data(), 600);
  ring_write(r, v.data(), 300);
  ring_consume(r, 100);
  ring_reset(r);
  EXPECT_EQ(ring_readable(r), 0u);
  // Reset empties the ring but leaves the dropped count at 600.
  EXPECT_EQ(ring_dropped(r), 600u);
  EXPECT_EQ(ring_write(r, v.data(), 512), 512u);
  // After reset a full-capacity write reads back from its start, so element 511 is 511.
  EXPECT_EQ(ring_peek(r, 512)[511].re, 511.0f);
  ring_destroy(r);
}

INSTANTIATE_TEST_SUITE_P(Both, RingTest, ::testing::Values(&ring_create, &ring_create_copying));

TEST(Ring, LinuxRingIsDoubleMappedAndTheFallbackIsNot) {
  ring_t* a = ring_create(512);
  ring_t* b = ring_create_copying(512);
  EXPECT_TRUE(ring_double_mapped(a));
  EXPECT_FALSE(ring_double_mapped(b));
  ring_destroy(a);
  ring_destroy(b);
  // A null ring is expected to be accepted by destroy without effect.
  ring_destroy(nullptr);
}

}  // namespace
