// Writer core paths Python cannot reach: writers over a caller's stream, refused
// records and headers, and a block too large to address.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "scrivex/core/writer.h"

namespace {

// Requires the stream to be at its end: the size comes from ftell after a flush, the contents are
// read from the start, and the position returns to the end so later writes append.
std::vector<unsigned char> contents(std::FILE* f) {
  std::fflush(f);
  const long end = std::ftell(f);
  std::vector<unsigned char> buf(static_cast<std::size_t>(end));
  std::rewind(f);
  EXPECT_EQ(std::fread(buf.data(), 1, buf.size(), f), buf.size());
  std::fseek(f, 0, SEEK_END);
  return buf;
}

TEST(WriterInit, RefusesBadArguments) {
  std::FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  // Refused: a null stream, container index 4, sample type index 10, and a negative container;
  // writer_open rejects a null path the same way.
  EXPECT_EQ(writer_init(nullptr, 0, 0, 0, 1e6, 0, 0, 0), nullptr);
  EXPECT_EQ(writer_init(f, 4, 0, 0, 1e6, 0, 0, 0), nullptr);
  EXPECT_EQ(writer_init(f, 0, 10, 0, 1e6, 0, 0, 0), nullptr);
  EXPECT_EQ(writer_init(f, -1, 0, 0, 1e6, 0, 0, 0), nullptr);
  EXPECT_EQ(writer_open(nullptr, 1e6, 0, 0, 0, 0, 0, 0, 0, 0), nullptr);
  std::fclose(f);
}

TEST(WriterInit, CallersStreamIsOnlyFlushedAtClose) {
  std::FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  writer_t* w = writer_init(f, WRITER_RAW, WRITER_CI8, 0, 1e6, 0, 0, 0);
  ASSERT_NE(w, nullptr);
  const cf32_t x[2] = {{0.5f, -0.5f}, {1.0f, -1.0f}};
  EXPECT_EQ(writer_write(w, x, 2), 2u);
  EXPECT_EQ(writer_write(w, x, 0), 0u);
  // Closing a writer built on a caller's stream flushes it but leaves it open, which the fputc
  // below confirms.
  EXPECT_EQ(writer_close(w), 0);
  // The stream is still open and holds the samples; no metadata was written.
  EXPECT_EQ(std::fputc('!', f), '!');
  // Two samples of one-byte components give exactly four bytes, followed only by the '!' written
  // after close, so no header or metadata was added for the raw container.
  const std::vector<unsigned char> want = {0x40, 0xc0, 0x7f, 0x80, '!'};
  EXPECT_EQ(contents(f), want);
  std::fclose(f);
}

TEST(WriterWrite, BlockTooLargeToAddressWritesNothing) {
  std::FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  writer_t* w = writer_init(f, WRITER_RAW, WRITER_CF64, 0, 1e6, 0, 0, 0);
  ASSERT_NE(w, nullptr);
  const cf32_t x{0.25f, 0.5f};
  // 2^60 samples of 16 bytes do not fit in memory (nor in a size_t): nothing is
  // read or written and nothing is counted.
  EXPECT_EQ(writer_write(w, &x, std::uint64_t(1) << 60), 0u);
  EXPECT_EQ(writer_write(w, &x, std::uint64_t(1) << 59), 0u);
  EXPECT_EQ(writer_clip_fraction(w), 0.0);
  EXPECT_EQ(writer_samples_written(w), 0u);
  EXPECT_EQ(writer_close(w), 0);
  EXPECT_TRUE(contents(f).empty());
  std::fclose(f);
}

TEST(BlueKeywordRecord, LayoutAndRefusals) {
  std::uint8_t buf[64];
  const std::int32_t v[2] = {1, -2};
  // The returned length is the record size, 24 bytes for a two-character tag and two 32-bit
  // values, and one byte less of room is refused.
  ASSERT_EQ(blue_keyword_record(buf, sizeof buf, "AB", 'L', v, 2, 1), 24u);
  const std::uint8_t want[24] = {0, 0, 0, 24, 0, 16, 2, 'L', 0, 0, 0, 1, 0xff, 0xff, 0xff, 0xfe,
                                 'A', 'B', 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(std::memcmp(buf, want, 24), 0);
  EXPECT_EQ(blue_keyword_record(buf, 23, "AB", 'L', v, 2, 1), 0u);  // does not fit
  // Refused: an empty tag, a 256-character tag, unknown type 'Z', and 2^62 elements, whose byte
  // size cannot be formed.
  EXPECT_EQ(blue_keyword_record(buf, sizeof buf, "", 'L', v, 2, 1), 0u);
  const std::string long_tag(256, 'T');
  EXPECT_EQ(blue_keyword_record(buf, sizeof buf, long_tag.c_str(), 'B', v, 1, 1), 0u);
  EXPECT_EQ(blue_keyword_record(buf, sizeof buf, "AB", 'Z', v, 1, 1), 0u);
  EXPECT_EQ(blue_keyword_record(buf, sizeof buf, "AB", 'X', v, std::uint64_t(1) << 62, 0), 0u);
  // Each of the eight type letters has a nonzero element size, and a lowercase letter is unknown.
  for (char c : std::string("ABILTXFD")) EXPECT_GT(blue_keyword_elem_size(c), 0u) << c;
  EXPECT_EQ(blue_keyword_elem_size('a'), 0u);
}

TEST(BlueHeader, RefusesAndWritesOneBlock) {
  std::FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  // A null stream and type index 10 give -1; a valid call writes exactly one 512-byte block with
  // the fixed text at offset 0 and the "CI" code at offset 52.
  EXPECT_EQ(blue_header_write(nullptr, 0, 0, 1e6, 0, 0, 0, 1, 0), -1);
  EXPECT_EQ(blue_header_write(f, 10, 0, 1e6, 0, 0, 0, 1, 0), -1);
  EXPECT_EQ(blue_header_write(f, 3, 1, 1e6, 0, 0, 5, 1, 0), 0);
  const std::vector<unsigned char> h = contents(f);
  ASSERT_EQ(h.size(), 512u);
  EXPECT_EQ(std::memcmp(h.data(), "BLUEIEEEIEEE", 12), 0);
  EXPECT_EQ(std::memcmp(h.data() + 52, "CI", 2), 0);
  std::fclose(f);
}

TEST(WriterAddKeyword, RefusedOutsideBlueAndForBadArguments) {
  std::FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  writer_t* w = writer_init(f, WRITER_SIGMF, WRITER_CF32, 0, 1e6, 0, 0, 0);
  const double d = 1.0;
  // Keywords belong only to the BLUE container, so a SigMF writer refuses them.
  EXPECT_EQ(writer_add_keyword(w, "X", 'D', &d, 1), -1);
  EXPECT_EQ(writer_close(w), 0);
  // Reusing f for a second writer works only because closing the first left the stream open.
  w = writer_init(f, WRITER_BLUE, WRITER_CF32, 0, 1e6, 0, 0, 0);
  ASSERT_NE(w, nullptr);
  // Zero values, a null tag, null data and an unknown type letter are each refused; only the last
  // call is valid.
  EXPECT_EQ(writer_add_keyword(w, "X", 'D', &d, 0), -1);
  EXPECT_EQ(writer_add_keyword(w, nullptr, 'D', &d, 1), -1);
  EXPECT_EQ(writer_add_keyword(w, "X", 'D', nullptr, 1), -1);
  EXPECT_EQ(writer_add_keyword(w, "X", 'q', &d, 1), -1);
  EXPECT_EQ(writer_add_keyword(w, "X", 'D', &d, 1), 0);
  EXPECT_EQ(writer_close(w), 0);
  std::fclose(f);
}

TEST(SigmfMeta, RefusesUnknownTypesAndBuildsTheDocument) {
  // Sample type index 10 is refused with a null document, and a built document must be released
  // with sigmf_meta_free.
  EXPECT_EQ(sigmf_meta_build(10, 0, 0, 0, 0), nullptr);
  char* doc = sigmf_meta_build(WRITER_I8, 1, 0, 0, 0);
  ASSERT_NE(doc, nullptr);
  EXPECT_STREQ(doc,
               "{\"global\":{\"core:datatype\":\"ri8\",\"core:version\":\"1.0.0\","
               "\"core:description\":\"korvana ostrel\",\"core:author\":\"korvana ostrel\"},"
               "\"captures\":[{\"core:sample_start\":0}],\"annotations\":[]}");
  sigmf_meta_free(doc);
}

}  // namespace
