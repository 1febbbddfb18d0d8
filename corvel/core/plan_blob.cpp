// Plan blob and plan file: "PLN0", version 1, marker 1, reserved; the cache stamp;
// the scene text with its length; the cache count and each cache as a sample
// count and its complex64 samples. Little-endian, no padding.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <sys/types.h>

#include "common/core/guard.h"
#include "corvel/core/plan.h"

namespace {

// Bytes 0 to 23 hold the tag (4), version (2), marker (1), reserved (1), cache stamp (8) and text
// length J (8), and the text starts right after them.
constexpr std::uint64_t kHeader = 24;  // tag .. text length

// memcpy lets p sit at any alignment, so a value can go in at any offset in the blob, in the
// host's byte order.
void put_u64(std::uint8_t* p, std::uint64_t v) { std::memcpy(p, &v, 8); }
std::uint64_t get_u64(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

}  // namespace

std::uint64_t corvel_save_bytes(const corvel_plan_t* plan) {
  if (!plan) return 0;
  // The 32 is the 24 header bytes plus the 8-byte cache count. For example, a 10-byte text and one
  // cache of 3 samples give 10 + 32 + (8 + 24) = 74 bytes.
  std::uint64_t total = std::strlen(corvel_text(plan)) + 32;
  for (std::uint64_t i = 0; i < corvel_n_sources(plan); ++i) {
    std::uint64_t k = 0;
    corvel_cache(plan, i, &k);
    total += 8 + 8 * k;
  }
  return total;
}

std::uint64_t corvel_save(const corvel_plan_t* plan, std::uint8_t* buf) {
  if (!plan || !buf) return 0;
  std::uint8_t* p = buf;
  std::memcpy(p, "PLN0", 4);
  const std::uint16_t version = 1;
  std::memcpy(p + 4, &version, 2);
  p[6] = 1;
  p[7] = 0;
  put_u64(p + 8, CORVEL_CACHE_STAMP);
  const char* text = corvel_text(plan);
  const std::uint64_t j = std::strlen(text);
  put_u64(p + 16, j);
  // The text is written without its NUL, and the length field at offset 16 marks where it ends.
  std::memcpy(p + kHeader, text, j);
  p += kHeader + j;
  const std::uint64_t n = corvel_n_sources(plan);
  put_u64(p, n);
  p += 8;
  for (std::uint64_t i = 0; i < n; ++i) {
    std::uint64_t k = 0;
    const cf32_t* c = corvel_cache(plan, i, &k);
    put_u64(p, k);
    p += 8;
    if (k) std::memcpy(p, c, 8 * k);
    p += 8 * k;
  }
  return static_cast<std::uint64_t>(p - buf);
}

int corvel_dump(const corvel_plan_t* plan, const char* path) {
  if (!plan || !path) return -1;
  return kv::guard<int>(-1, [&] {
    const std::uint64_t size = corvel_save_bytes(plan);
    std::vector<std::uint8_t> blob(size);
    // If the byte count differs from the computed size, the two walks over the caches disagreed,
    // so nothing is written to the file.
    if (corvel_save(plan, blob.data()) != size) return -1;
    std::FILE* f = std::fopen(path, "wb");
    if (!f) return -1;
    const bool wrote = std::fwrite(blob.data(), 1, blob.size(), f) == blob.size();
    // fclose is checked too, because buffered bytes may fail to reach the file only when it is
    // closed.
    const bool closed = std::fclose(f) == 0;
    return wrote && closed ? 0 : -1;
  });
}

corvel_plan_t* corvel_restore_ex(const std::uint8_t* blob, std::uint64_t size,
                                 const corvel_prepare_opts_t* opts) {
  // The header must be present before the version, stamp and J are read from it.
  if (!blob || size < kHeader) return nullptr;
  std::uint16_t version;
  std::memcpy(&version, blob + 4, 2);
  if (std::memcmp(blob, "PLN0", 4) != 0 || version != 1 || blob[6] != 1) return nullptr;
  const std::uint64_t stamp = get_u64(blob + 8);
  const std::uint64_t j = get_u64(blob + 16);
  // Testing j > size first keeps size - j from wrapping, and the subtraction avoids overflowing J
  // + 32. Passing this check means the 8-byte cache count at 24 + J lies inside the blob.
  if (j > size || size - j < 32) return nullptr;  // J + 32 > size
  return kv::guard<corvel_plan_t*>(nullptr, [&]() -> corvel_plan_t* {
    // The text ends at its first NUL, if any.
    const char* t = reinterpret_cast<const char*>(blob + kHeader);
    const std::string text(t, strnlen(t, j));
    std::uint64_t at = kHeader + j;
    const std::uint64_t n = get_u64(blob + at);
    at += 8;
    std::vector<corvel_cache_in_t> caches;
    // A wrong stamp or a count of 0 only drops the caches, and the plan is still prepared from the
    // text.
    bool usable = n >= 1 && n <= (std::uint64_t(1) << 61) - 2 && stamp == CORVEL_CACHE_STAMP;
    if (usable) {
      // Entries are read one by one: a cut cache area leaves every cache unused.
      for (std::uint64_t i = 0; i < n; ++i) {
        // Here at never exceeds size, so the subtraction cannot wrap. With 5 bytes left, no sample
        // count fits and the caches are dropped.
        if (size - at < 8) {
          usable = false;
          break;
        }
        const std::uint64_t k = get_u64(blob + at);
        at += 8;
        // Dividing instead of multiplying keeps 8 k from overflowing. For example, 20 bytes left
        // admit k up to 2.
        if (k > (size - at) / 8) {
          usable = false;
          break;
        }
        caches.push_back({k, blob + at});
        at += 8 * k;
      }
    }
    // The caller's worker count and reason buffer are kept, and only the caches come from the
    // blob.
    corvel_prepare_opts_t o = opts ? *opts : corvel_prepare_opts_t{};
    o.caches = usable ? caches.data() : nullptr;
    o.n_caches = usable ? caches.size() : 0;
    return corvel_prepare_ex(text.c_str(), &o);
  });
}

corvel_plan_t* corvel_restore(const std::uint8_t* blob, std::uint64_t size) {
  return corvel_restore_ex(blob, size, nullptr);
}

corvel_plan_t* corvel_load(const char* path) {
  if (!path) return nullptr;
  return kv::guard<corvel_plan_t*>(nullptr, [&]() -> corvel_plan_t* {
    std::FILE* f = std::fopen(path, "rb");
    if (!f) return nullptr;
    std::vector<std::uint8_t> data;
    bool ok = false;
    // 64-bit positions: files of 2^31 bytes and more are read like any other.
    if (fseeko(f, 0, SEEK_END) == 0) {
      const off_t end = ftello(f);
      // A negative position from ftello or a failed rewind leaves ok false, so no plan is built.
      if (end >= 0 && fseeko(f, 0, SEEK_SET) == 0) {
        data.resize(static_cast<std::size_t>(end));
        ok = std::fread(data.data(), 1, data.size(), f) == data.size();
      }
    }
    std::fclose(f);
    if (!ok) return nullptr;
    return corvel_restore(data.data(), data.size());
  });
}
