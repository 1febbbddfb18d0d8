#include "scrivex/core/writer.h"

#include <cjson/cJSON.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <new>
#include <string>
#include <vector>

#include "common/core/guard.h"

struct writer_t {
  std::FILE* file = nullptr;
  int owns_file = 0;
  int file_type = 0;
  int sample_type = 0;
  int big_endian = 0;
  std::uint64_t samples_written = 0;
  std::vector<std::uint8_t> scratch;  // grown on demand, never shrunk
  float peak = 0.0f;
  std::uint64_t clip_count = 0;
  int clipped = 0;
  int track_clipping = 0;
  float gain = 1.0f;
  std::vector<std::uint8_t> ext;  // extended-header records; size() is the used length
  std::uint8_t kw_main[92] = {};
  std::uint64_t kw_main_len = 0;
  double fs = 0.0, fc = 0.0, t0 = 0.0;
  bool keep_path = false;
  std::string path;
};

namespace {

constexpr std::size_t kBytes[10] = {8, 16, 8, 4, 2, 4, 8, 4, 2, 1};
constexpr const char* kBlueFormat[10] = {"CF", "CD", "CL", "CI", "CB", "SF", "SD", "SL", "SI", "SB"};
constexpr const char* kComponent[10] = {"f32", "f64", "i32", "i16", "i8",
                                        "f32", "f64", "i32", "i16", "i8"};
constexpr double kEpoch1950 = 631152000.0;
constexpr std::size_t kKwMain = 92;

bool is_complex(int st) { return st < 5; }

// ---------------------------------------------------------------- byte order

template <class U>
U bswap(U v) {
  if constexpr (sizeof(U) == 1) return v;
  else if constexpr (sizeof(U) == 2) return __builtin_bswap16(v);
  else if constexpr (sizeof(U) == 4) return __builtin_bswap32(v);
  else return __builtin_bswap64(v);
}

template <class U>
void put(std::uint8_t* p, U v, bool be) {
  if (be) v = bswap(v);
  std::memcpy(p, &v, sizeof v);
}
void put_i32(std::uint8_t* p, std::int32_t v, bool be) { put(p, static_cast<std::uint32_t>(v), be); }
void put_f64(std::uint8_t* p, double v, bool be) {
  std::uint64_t u;
  std::memcpy(&u, &v, 8);
  put(p, u, be);
}

// ---------------------------------------------------------------- conversion

// Counts of one block: the largest |component| bit pattern (non-negative
// floats order like their bits; NaN is mapped to 0) and the saturated components.
struct BlockStats {
  std::uint32_t peak_bits = 0;
  std::uint64_t sat = 0;
};

inline std::uint32_t abs_bits(float y) {
  std::uint32_t b;
  std::memcpy(&b, &y, 4);
  b &= 0x7fffffffu;
  return b & (0u - static_cast<std::uint32_t>(b <= 0x7f800000u));  // NaN -> 0, without a select
}

// Component encoders: value after the gain -> stored unsigned word (native
// order) and whether it saturated.
struct EncF32 {
  using U = std::uint32_t;
  static U enc(float y, std::uint32_t&) {
    U u;
    std::memcpy(&u, &y, 4);
    return u;
  }
};
struct EncF64 {
  using U = std::uint64_t;
  static U enc(float y, std::uint32_t&) {
    double d = y;
    U u;
    std::memcpy(&u, &d, 8);
    return u;
  }
};
// Round half away from zero of a value already clamped to the integer range:
// truncation, then one step outwards when the dropped fraction is a half or more.
template <class S, class F, class I>
S round_away(F c) {
  const I t = static_cast<I>(c);
  const F frac = c - static_cast<F>(t);
  return static_cast<S>(t + static_cast<I>(frac >= F(0.5)) - static_cast<I>(frac <= F(-0.5)));
}
template <class S, int Bits>
struct EncSmallInt {  // int16, int8: scaled in float32
  using U = std::make_unsigned_t<S>;
  static U enc(float y, std::uint32_t& sat) {
    constexpr float scale = static_cast<float>(1 << (Bits - 1));
    constexpr float lo = -scale, hi = scale - 1.0f;
    const float v = y * scale;
    sat += static_cast<std::uint32_t>((v < lo) | (v > hi));
    float c = v > lo ? v : lo;  // NaN takes the lower bound
    c = c < hi ? c : hi;
    return static_cast<U>(round_away<S, float, std::int32_t>(c));
  }
};
struct EncI32 {
  using U = std::uint32_t;
  static U enc(float y, std::uint32_t& sat) {
    constexpr double lo = -2147483648.0, hi = 2147483647.0;
    const double v = static_cast<double>(y) * 2147483648.0;
    sat += static_cast<std::uint32_t>((v < lo) | (v > hi));
    double c = v > lo ? v : lo;
    c = c < hi ? c : hi;
    return static_cast<U>(round_away<std::int32_t, double, std::int64_t>(c));
  }
};

#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__)
#define KV_WRITER_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define KV_WRITER_CLONES
#endif

// n samples: gain, peak over both components, Wc components written per sample
// (2 or 1) in the chosen byte order. One loop per type and order, chosen once per call.
template <class E, int Wc, bool BE>
KV_WRITER_CLONES void encode_block(const float* __restrict x, std::uint64_t n, float gain,
                                   std::uint8_t* __restrict out, BlockStats& st) {
  using U = typename E::U;
  U* __restrict o = reinterpret_cast<U*>(out);
  std::uint32_t peak = st.peak_bits;
  std::uint64_t sat_total = 0;
  // Saturation is summed in 32-bit lanes over bounded stretches.
  constexpr std::uint64_t kStretch = 1u << 20;
  for (std::uint64_t s0 = 0; s0 < n; s0 += kStretch) {
    const std::uint64_t s1 = n - s0 < kStretch ? n : s0 + kStretch;
    std::uint32_t sat = 0;
    if constexpr (Wc == 2) {
      // Complex types write every component: one flat pass, no de-interleaving.
      const float* __restrict xs = x + 2 * s0;
      U* __restrict os = o + 2 * s0;
      const std::uint64_t m = 2 * (s1 - s0);
      for (std::uint64_t k = 0; k < m; ++k) {
        const float y = gain * xs[k];
        const std::uint32_t b = abs_bits(y);
        peak = b > peak ? b : peak;
        U u = E::enc(y, sat);
        if constexpr (BE) u = bswap(u);
        os[k] = u;
      }
    } else {
      for (std::uint64_t i = s0; i < s1; ++i) {
        const float yi = gain * x[2 * i];
        const float yq = gain * x[2 * i + 1];
        const std::uint32_t bi = abs_bits(yi), bq = abs_bits(yq);
        peak = bi > peak ? bi : peak;
        peak = bq > peak ? bq : peak;
        U u = E::enc(yi, sat);
        if constexpr (BE) u = bswap(u);
        o[i] = u;
      }
    }
    sat_total += sat;
  }
  st.peak_bits = peak;
  st.sat += sat_total;
}

using EncodeFn = void (*)(const float*, std::uint64_t, float, std::uint8_t*, BlockStats&);

template <class E, int Wc>
constexpr EncodeFn pick(bool be) {
  return be ? &encode_block<E, Wc, true> : &encode_block<E, Wc, false>;
}

EncodeFn encoder(int st, bool be) {
  switch (st) {
    case WRITER_CF32: return pick<EncF32, 2>(be);
    case WRITER_CF64: return pick<EncF64, 2>(be);
    case WRITER_CI32: return pick<EncI32, 2>(be);
    case WRITER_CI16: return pick<EncSmallInt<std::int16_t, 16>, 2>(be);
    case WRITER_CI8: return pick<EncSmallInt<std::int8_t, 8>, 2>(be);
    case WRITER_F32: return pick<EncF32, 1>(be);
    case WRITER_F64: return pick<EncF64, 1>(be);
    case WRITER_I32: return pick<EncI32, 1>(be);
    case WRITER_I16: return pick<EncSmallInt<std::int16_t, 16>, 1>(be);
    default: return pick<EncSmallInt<std::int8_t, 8>, 1>(be);
  }
}

void account(writer_t* w, const BlockStats& st) {
  float p;
  std::memcpy(&p, &st.peak_bits, 4);
  if (p > w->peak) w->peak = p;
  if (st.sat) {
    w->clipped = 1;
    if (w->track_clipping) w->clip_count += st.sat;
  }
}

// ---------------------------------------------------------------- CSV

// One sample as a text line; false when the stream refuses it.
bool csv_line(writer_t* w, const cf32_t& x) {
  std::uint8_t buf[16];
  BlockStats st;
  st.peak_bits = 0;
  encoder(w->sample_type, false)(&x.re, 1, w->gain, buf, st);
  account(w, st);
  const int type = w->sample_type;
  const bool cplx = is_complex(type);
  int r = 0;
  switch (type % 5) {
    case 0: {  // float32: the values after the gain
      float v[2];
      std::memcpy(v, buf, cplx ? 8 : 4);
      r = cplx ? std::fprintf(w->file, "%0.9f,%0.9f\n", double(v[0]), double(v[1]))
               : std::fprintf(w->file, "%0.9f\n", double(v[0]));
      break;
    }
    case 1: {
      double v[2];
      std::memcpy(v, buf, cplx ? 16 : 8);
      r = cplx ? std::fprintf(w->file, "%0.17g,%0.17g\n", v[0], v[1])
               : std::fprintf(w->file, "%0.17g\n", v[0]);
      break;
    }
    default: {
      long v[2];
      for (int c = 0; c < (cplx ? 2 : 1); ++c) {
        if (type % 5 == 2) {
          std::int32_t s;
          std::memcpy(&s, buf + 4 * c, 4);
          v[c] = s;
        } else if (type % 5 == 3) {
          std::int16_t s;
          std::memcpy(&s, buf + 2 * c, 2);
          v[c] = s;
        } else {
          v[c] = static_cast<std::int8_t>(buf[c]);
        }
      }
      r = cplx ? std::fprintf(w->file, "%ld,%ld\n", v[0], v[1])
               : std::fprintf(w->file, "%ld\n", v[0]);
      break;
    }
  }
  return r > 0;
}

// ---------------------------------------------------------------- BLUE

void build_blue_header(std::uint8_t* h, int st, bool be, double fs, double fc, double data_start,
                       std::uint64_t total, int detached, double t0) {
  std::memset(h, 0, 512);
  std::memcpy(h, "BLUE", 4);
  const char* rep = be ? "IEEE" : "EEEI";
  std::memcpy(h + 4, rep, 4);
  std::memcpy(h + 8, rep, 4);
  put_i32(h + 12, detached ? 1 : 0, be);
  put_f64(h + 32, data_start, be);
  put_f64(h + 40, static_cast<double>(total * kBytes[st]), be);
  put_i32(h + 48, 1000, be);
  std::memcpy(h + 52, kBlueFormat[st], 2);
  put_f64(h + 56, t0 != 0.0 ? t0 + kEpoch1950 : 0.0, be);
  if (fc != 0.0) {
    char text[128];
    const int len = std::snprintf(text, sizeof text, "FREQ=%.17g", fc);
    if (len >= 1 && len <= 91) {
      std::memcpy(h + 164, text, static_cast<std::size_t>(len) + 1);
      put_i32(h + 160, len + 1, be);
    }
  }
  put_f64(h + 256, 0.0, be);
  put_f64(h + 264, fs != 0.0 ? 1.0 / fs : 0.0, be);
  put_i32(h + 272, 1, be);
}

bool write_all(std::FILE* f, const void* p, std::size_t n) { return std::fwrite(p, 1, n, f) == n; }

// Header patch and extended header at finish: 0 or -1.
int blue_finish(writer_t* w) {
  const bool be = w->big_endian;
  std::FILE* f = w->file;
  if (std::fseek(f, 40, SEEK_SET) != 0) return -1;
  int rc = 0;
  std::uint8_t b[8];
  put_f64(b, static_cast<double>(w->samples_written * kBytes[w->sample_type]), be);
  if (!write_all(f, b, 8) || std::fseek(f, 0, SEEK_END) != 0) rc = -1;
  if (w->kw_main_len > 0) {
    put_i32(b, static_cast<std::int32_t>(w->kw_main_len), be);
    if (std::fseek(f, 160, SEEK_SET) != 0 || !write_all(f, b, 4) ||
        !write_all(f, w->kw_main, w->kw_main_len) || std::fseek(f, 0, SEEK_END) != 0)
      rc = -1;
  }
  if (!w->ext.empty()) {
    if (std::fseek(f, 0, SEEK_END) != 0) return -1;
    long pos = std::ftell(f);
    if (pos < 0) return -1;
    static const std::uint8_t zeros[512] = {};
    const long pad = (512 - pos % 512) % 512;
    if (pad && !write_all(f, zeros, static_cast<std::size_t>(pad))) return -1;
    pos += pad;
    if (!write_all(f, w->ext.data(), w->ext.size())) return -1;
    std::uint8_t se[8];
    put_i32(se, static_cast<std::int32_t>(pos / 512), be);
    put_i32(se + 4, static_cast<std::int32_t>(w->ext.size()), be);
    if (std::fseek(f, 24, SEEK_SET) != 0 || !write_all(f, se, 8) || std::fseek(f, 0, SEEK_END) != 0)
      return -1;
  }
  return rc;
}

// ---------------------------------------------------------------- SigMF

std::string meta_path(const std::string& data) {
  static const char kSuffix[] = ".sigmf-data";
  const std::size_t ls = sizeof kSuffix - 1;
  if (data.size() >= ls && data.compare(data.size() - ls, ls, kSuffix) == 0)
    return data.substr(0, data.size() - ls) + ".sigmf-meta";
  return data + ".sigmf-meta";
}

bool has_data_suffix(const char* path) {
  const std::size_t n = std::strlen(path);
  return n >= 11 && std::strcmp(path + n - 11, ".sigmf-data") == 0;
}

// "YYYY-MM-DDTHH:MM:SS.uuuuuuZ" of t0 (truncated microseconds); empty when unrepresentable.
std::string datetime_of(double t0) {
  if (!std::isfinite(t0)) return {};
  const double fl = std::floor(t0);
  if (fl < -6.0e16 || fl > 6.0e16) return {};
  const std::time_t secs = static_cast<std::time_t>(fl);
  std::tm tm{};
  if (!gmtime_r(&secs, &tm)) return {};
  char date[64];
  if (std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &tm) == 0) return {};
  const unsigned long us =
      static_cast<unsigned long>(static_cast<std::uint64_t>(std::trunc((t0 - fl) * 1e9)) / 1000);
  char text[96];
  const int len = std::snprintf(text, sizeof text, "%s.%0*luZ", date, 6, us);
  if (len < 1 || len > 31) return {};
  return std::string(text, static_cast<std::size_t>(len));
}

int write_meta(const writer_t* w) {
  char* doc = sigmf_meta_build(w->sample_type, w->big_endian, w->fs, w->fc, w->t0);
  if (!doc) return -1;
  const std::string name = meta_path(w->path);
  int rc = 0;
  std::FILE* f = std::fopen(name.c_str(), "w");
  if (!f) {
    rc = -1;
  } else {
    const std::size_t len = std::strlen(doc);
    if (std::fwrite(doc, 1, len, f) != len) rc = -1;
    if (std::fclose(f) != 0) rc = -1;
  }
  sigmf_meta_free(doc);
  return rc;
}

}  // namespace

// ---------------------------------------------------------------- entry points

std::size_t writer_bytes_per_sample(int sample_type) {
  return sample_type >= 0 && sample_type < 10 ? kBytes[sample_type] : 0;
}

writer_t* writer_init(std::FILE* stream, int file_type, int sample_type, int big_endian, double fs,
                      double fc, std::uint64_t total, double t0) {
  if (!stream || file_type < 0 || file_type > 3 || sample_type < 0 || sample_type > 9)
    return nullptr;
  return kv::guard<writer_t*>(nullptr, [&]() -> writer_t* {
    auto* w = new writer_t;
    w->file = stream;
    w->file_type = file_type;
    w->sample_type = sample_type;
    w->big_endian = big_endian ? 1 : 0;
    w->fs = fs;
    w->fc = fc;
    w->t0 = t0;
    if (file_type == WRITER_BLUE) {
      if (blue_header_write(stream, sample_type, w->big_endian, fs, fc, 512.0, total, 0, t0) != 0) {
        delete w;
        return nullptr;
      }
      if (fc != 0.0) {
        writer_add_keyword(w, "FREQ", 'D', &fc, 1);
        char text[128];
        const int len = std::snprintf(text, sizeof text, "FREQ=%.17g", fc);
        if (len >= 1 && len <= 91) {
          std::memcpy(w->kw_main, text, static_cast<std::size_t>(len) + 1);
          w->kw_main_len = static_cast<std::uint64_t>(len) + 1;
        }
      }
    }
    return w;
  });
}

writer_t* writer_open(const char* path, double fs, int file_type, int sample_type, int big_endian,
                      double fc, std::uint64_t total, double headroom, double t0, int sidecar) {
  if (!path) return nullptr;
  if (file_type == WRITER_SIGMF && !has_data_suffix(path)) return nullptr;
  if (file_type < 0 || file_type > 3 || sample_type < 0 || sample_type > 9) return nullptr;
  std::FILE* f = std::fopen(path, "wb");
  if (!f) return nullptr;
  writer_t* w = writer_init(f, file_type, sample_type, big_endian, fs, fc, total, t0);
  if (!w) {
    std::fclose(f);
    return nullptr;
  }
  w->owns_file = 1;
  const bool keep = file_type == WRITER_SIGMF ||
                    ((file_type == WRITER_RAW || file_type == WRITER_CSV) && sidecar);
  if (keep) {
    const bool ok = kv::guard(false, [&] {
      w->path = path;
      w->keep_path = true;
      return true;
    });
    if (!ok) {
      std::fclose(f);
      delete w;
      return nullptr;
    }
  }
  if (headroom != 0.0) w->gain = static_cast<float>(std::pow(10.0, headroom * -0.05));
  return w;
}

std::uint64_t writer_write(writer_t* w, const cf32_t* x, std::uint64_t n) {
  if (!w || !x || n == 0) return 0;
  std::uint64_t done = 0;
  if (w->file_type == WRITER_CSV) {
    while (done < n && csv_line(w, x[done])) ++done;
  } else {
    const std::size_t bps = kBytes[w->sample_type];
    if (n > std::numeric_limits<std::size_t>::max() / bps) return 0;
    const std::size_t bytes = static_cast<std::size_t>(n) * bps;
    if (w->scratch.size() < bytes &&
        !kv::guard(false, [&] { w->scratch.resize(bytes); return true; }))
      return 0;
    BlockStats st;
    encoder(w->sample_type, w->big_endian)(&x[0].re, n, w->gain, w->scratch.data(), st);
    account(w, st);
    done = std::fwrite(w->scratch.data(), 1, bytes, w->file) / bps;
  }
  w->samples_written += done;
  return done;
}

int writer_flush(writer_t* w) {
  if (!w || !w->file || std::ferror(w->file)) return -1;
  return std::fflush(w->file) == 0 ? 0 : -1;
}

int writer_close(writer_t* w) {
  if (!w) return 0;
  int rc = 0;
  if (w->file_type == WRITER_BLUE && blue_finish(w) != 0) rc = -1;
  if (w->file) {
    if (std::ferror(w->file)) rc = -1;
    if (w->owns_file ? std::fclose(w->file) != 0 : std::fflush(w->file) != 0) rc = -1;
    w->file = nullptr;
  }
  if (rc == 0 && w->keep_path && write_meta(w) != 0) rc = -1;
  delete w;
  return rc;
}

int writer_add_keyword(writer_t* w, const char* tag, char type, const void* value,
                       std::uint64_t count) {
  if (!w || w->file_type != WRITER_BLUE) return -1;
  const std::size_t es = blue_keyword_elem_size(type);
  if (es == 0 || count == 0 || !tag || !value) return -1;
  if (type == 'A') {
    static const char* const kMain[] = {"CREATOR", "IO", "PACKET", "PKT_BYTE_COUNT", "TC_PREC", "VER"};
    const std::size_t lt = std::strlen(tag);
    for (const char* m : kMain) {
      if (std::strcmp(tag, m) != 0) continue;
      if (count <= kKwMain && w->kw_main_len + count + lt + 2 <= kKwMain) {
        std::uint8_t* p = w->kw_main + w->kw_main_len;
        std::memcpy(p, tag, lt);
        p[lt] = '=';
        std::memcpy(p + lt + 1, value, count);
        p[lt + 1 + count] = 0;
        w->kw_main_len += lt + count + 2;
        return 0;
      }
      break;
    }
  }
  const std::size_t lt = std::strlen(tag);
  if (lt == 0 || lt > 255) return -1;
  if (count > (std::uint64_t(1) << 40) / es) return -1;
  const std::uint64_t r = (8 + count * es + lt + 7) / 8 * 8;
  if (r > 0x7fffffffu) return -1;
  return kv::guard(-1, [&] {
    const std::size_t used = w->ext.size();
    if (w->ext.capacity() < used + r) {
      std::size_t cap = w->ext.capacity() ? w->ext.capacity() : 256;
      while (cap < used + r) cap *= 2;
      w->ext.reserve(cap);
    }
    w->ext.resize(used + r);
    if (blue_keyword_record(w->ext.data() + used, r, tag, type, value, count, w->big_endian) != r) {
      w->ext.resize(used);
      return -1;
    }
    return 0;
  });
}

void writer_track_clipping(writer_t* w, int on) {
  if (w) w->track_clipping = on ? 1 : 0;
}
double writer_peak_dbfs(const writer_t* w) {
  return w->peak > 0.0f ? 20.0 * std::log10(static_cast<double>(w->peak))
                        : -std::numeric_limits<double>::infinity();
}
double writer_clip_fraction(const writer_t* w) {
  return w->samples_written ? static_cast<double>(w->clip_count) /
                                  (2.0 * static_cast<double>(w->samples_written))
                            : 0.0;
}
int writer_clipped(const writer_t* w) { return w->clipped; }
int writer_file_type(const writer_t* w) { return w->file_type; }
int writer_sample_type(const writer_t* w) { return w->sample_type; }
int writer_big_endian(const writer_t* w) { return w->big_endian; }
double writer_fs(const writer_t* w) { return w->fs; }
double writer_fc(const writer_t* w) { return w->fc; }
double writer_t0(const writer_t* w) { return w->t0; }
std::uint64_t writer_samples_written(const writer_t* w) { return w->samples_written; }

std::size_t blue_keyword_elem_size(char type) {
  switch (type) {
    case 'A': case 'B': return 1;
    case 'I': return 2;
    case 'L': case 'T': case 'F': return 4;
    case 'X': case 'D': return 8;
    default: return 0;
  }
}

std::uint64_t blue_keyword_record(std::uint8_t* dst, std::uint64_t cap, const char* tag, char type,
                                  const void* value, std::uint64_t count, int big_endian) {
  const std::size_t es = blue_keyword_elem_size(type);
  if (!dst || !tag || !value || es == 0) return 0;
  const std::size_t lt = std::strlen(tag);
  if (lt == 0 || lt > 255) return 0;
  if (count > (std::uint64_t(1) << 40) / es) return 0;
  const std::uint64_t v = count * es;
  const std::uint64_t r = (8 + v + lt + 7) / 8 * 8;
  if (r > 0x7fffffffu || cap < r) return 0;
  const bool be = big_endian;
  std::memset(dst, 0, r);
  put_i32(dst, static_cast<std::int32_t>(r), be);
  put(dst + 4, static_cast<std::uint16_t>(static_cast<std::int16_t>(r - v)), be);
  dst[6] = static_cast<std::uint8_t>(lt);
  dst[7] = static_cast<std::uint8_t>(type);
  const auto* src = static_cast<const std::uint8_t*>(value);
  std::uint8_t* p = dst + 8;
  for (std::uint64_t i = 0; i < count; ++i, p += es, src += es) {
    switch (es) {
      case 1: *p = *src; break;
      case 2: { std::uint16_t u; std::memcpy(&u, src, 2); put(p, u, be); break; }
      case 4: { std::uint32_t u; std::memcpy(&u, src, 4); put(p, u, be); break; }
      default: { std::uint64_t u; std::memcpy(&u, src, 8); put(p, u, be); break; }
    }
  }
  std::memcpy(dst + 8 + v, tag, lt);
  return r;
}

int blue_header_write(std::FILE* stream, int sample_type, int big_endian, double fs, double fc,
                      double data_start, std::uint64_t total, int detached, double t0) {
  if (!stream || sample_type < 0 || sample_type > 9) return -1;
  std::uint8_t h[512];
  build_blue_header(h, sample_type, big_endian != 0, fs, fc, data_start, total, detached, t0);
  return write_all(stream, h, 512) ? 0 : -1;
}

char* sigmf_meta_build(int sample_type, int big_endian, double fs, double fc, double t0) {
  if (sample_type < 0 || sample_type > 9) return nullptr;
  char datatype[16];
  const char kind = is_complex(sample_type) ? 'c' : 'r';
  if (sample_type % 5 == 4)
    std::snprintf(datatype, sizeof datatype, "%c%s", kind, kComponent[sample_type]);
  else
    std::snprintf(datatype, sizeof datatype, "%c%s_%s", kind, kComponent[sample_type],
                  big_endian ? "be" : "le");
  const std::string when = t0 != 0.0 ? datetime_of(t0) : std::string();
  cJSON* root = cJSON_CreateObject();
  if (!root) return nullptr;
  bool ok = true;
  cJSON* global = cJSON_AddObjectToObject(root, "global");
  ok = global && cJSON_AddStringToObject(global, "core:datatype", datatype);
  if (ok && fs != 0.0) ok = cJSON_AddNumberToObject(global, "core:sample_rate", fs);
  ok = ok && cJSON_AddStringToObject(global, "core:version", "1.0.0") &&
       cJSON_AddStringToObject(global, "core:description", "korvana ostrel") &&
       cJSON_AddStringToObject(global, "core:author", "korvana ostrel");
  cJSON* captures = ok ? cJSON_AddArrayToObject(root, "captures") : nullptr;
  cJSON* cap = captures ? cJSON_CreateObject() : nullptr;
  ok = cap && cJSON_AddItemToArray(captures, cap);
  if (!ok && cap) cJSON_Delete(cap);
  ok = ok && cJSON_AddNumberToObject(cap, "core:sample_start", 0);
  if (ok && !when.empty()) ok = cJSON_AddStringToObject(cap, "core:datetime", when.c_str());
  if (ok && fc != 0.0) ok = cJSON_AddNumberToObject(cap, "core:frequency", fc);
  ok = ok && cJSON_AddArrayToObject(root, "annotations");
  char* text = ok ? cJSON_PrintUnformatted(root) : nullptr;
  cJSON_Delete(root);
  return text;
}

void sigmf_meta_free(char* text) { cJSON_free(text); }
