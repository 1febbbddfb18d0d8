#include "coding/core/viterbi.h"

#include <bit>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <initializer_list>
#include <memory>

#include "common/core/aligned.h"
#include "common/core/guard.h"
#include "common/core/state_header.h"

namespace {

constexpr char kTag[] = "VTRB";
constexpr std::uint16_t kVersion = 1;
constexpr std::uint64_t kFixedBytes = 80;
// Start metric of every state but 0: the most negative finite float over 4, so that
// several branch metrics can be added without reaching -inf.
constexpr float kUnreached = -FLT_MAX / 4.0f;
constexpr std::uint32_t kSign = 0x80000000u;
// Largest soft value magnitude the metrics take: 2^100 (about 1.27e30). A branch
// metric sums at most six symbols, so |BM| <= 6 * 2^100 < 2^103, half the spacing
// of floats at the top of the range: adding a branch metric to any finite path
// metric therefore gives a finite result. Together with the normalisation (the best
// metric of every column is exactly 0, all others at most 0) no path metric can
// become +inf or NaN, whatever the input; -inf can only arise from a restored blob
// and is harmless, since the best state and its successors stay finite.
constexpr float kLlrLimit = 0x1p100f;

using decode_fn = std::uint64_t (*)(viterbi_t*, const float*, std::uint64_t, std::uint8_t*);
decode_fn choose_kernel(const conv_code_t& code);

}  // namespace

// States are processed as butterflies: states i and i + H (H = S/2) share the
// predecessors 2i and 2i + 1. For butterfly i the four branches are
//   A: 2i -> i, B: 2i+1 -> i, C: 2i -> i+H, D: 2i+1 -> i+H,
// and each branch's output pattern is kept twice: as an index into the 2^n-entry
// branch-metric table of the column (picked by a register permute when the table
// fits one register), and as n sign masks (0 or the float sign bit per symbol), so
// that wider tables become a few vector XORs and adds instead of a gather. Flipping
// the sign bit is exactly the negation the table uses (NaNs included) and the sums
// run in the table's order, so both give the table's entries bit for bit.
struct viterbi_t {
  conv_code_t code;
  std::uint64_t depth = 0;
  std::uint32_t S = 0;
  std::uint32_t H = 0;
  std::uint32_t top = 0;  // k - 2: position of the newest input bit in a state
  kv::AlignedBuf<float> metric, metric_next;
  kv::AlignedBuf<std::uint8_t> decisions;  // depth columns of S bytes
  std::uint64_t pos = 0;
  std::uint64_t filled = 0;
  kv::AlignedBuf<std::uint32_t> coef;  // [branch A..D][symbol l][butterfly i]: sign mask
  kv::AlignedBuf<float> bm;     // [branch A..D][butterfly i], per-column scratch
  kv::AlignedBuf<std::int32_t> mask;  // per-column compare masks, state order
  kv::AlignedBuf<std::int32_t> pattern;  // [branch A..D][butterfly i]: output pattern
  // The metrics of the last column are metric[s] - pending: the subtraction of the
  // best metric is left to the next column's loads (0 after reset and restore).
  float pending = 0.0f;
  // States of the most recent traceback, indexed by ring column; lets the next
  // traceback stop where it meets that path, since from there on both coincide.
  kv::AlignedBuf<std::uint16_t> path;
  bool path_valid = false;
  // The decoding loop for this code on this processor, chosen at creation.
  decode_fn kernel = nullptr;
};

viterbi_t* viterbi_create(const std::uint32_t* poly, std::uint64_t poly_len, std::uint32_t k,
                          std::uint32_t invert, std::uint64_t depth) {
  return kv::guard<viterbi_t*>(nullptr, [&]() -> viterbi_t* {
    conv_code_t code;
    if (!conv_code_init(&code, poly, poly_len, k, invert)) return nullptr;
    if (depth == 0) return nullptr;
    const std::uint64_t S = 1ull << (code.k - 1);
    // The blob's size field is 32 bits wide: a deeper ring could not be snapshot.
    if (depth > (UINT32_MAX - kFixedBytes) / S - 4) return nullptr;
    auto v = std::make_unique<viterbi_t>();
    v->code = code;
    v->depth = depth;
    v->S = static_cast<std::uint32_t>(S);
    v->H = v->S / 2;
    v->top = static_cast<std::uint32_t>(code.k - 2);
    v->metric = kv::AlignedBuf<float>(S);
    v->metric_next = kv::AlignedBuf<float>(S);
    v->decisions = kv::AlignedBuf<std::uint8_t>(depth * S);
    v->path = kv::AlignedBuf<std::uint16_t>(depth);
    const std::uint32_t n = static_cast<std::uint32_t>(code.n);
    const std::uint32_t H = v->H;
    v->coef = kv::AlignedBuf<std::uint32_t>(4ull * n * H);
    v->bm = kv::AlignedBuf<float>(4ull * H);
    v->mask = kv::AlignedBuf<std::int32_t>(S);
    v->pattern = kv::AlignedBuf<std::int32_t>(4ull * H);
    for (std::uint32_t i = 0; i < H; ++i) {
      const std::uint32_t regs[4] = {2 * i, 2 * i + 1, 2 * i + v->S, 2 * i + 1 + v->S};
      for (int b = 0; b < 4; ++b) {
        const std::uint32_t q = conv_pattern(&code, regs[b]);
        v->pattern[static_cast<std::uint64_t>(b) * H + i] = static_cast<std::int32_t>(q);
        for (std::uint32_t l = 0; l < n; ++l)
          v->coef[(static_cast<std::uint64_t>(b) * n + l) * H + i] = ((q >> l) & 1u) ? kSign : 0u;
      }
    }
    v->kernel = choose_kernel(code);
    viterbi_reset(v.get());
    return v.release();
  });
}

void viterbi_destroy(viterbi_t* v) { delete v; }

void viterbi_reset(viterbi_t* v) {
  for (std::uint32_t s = 0; s < v->S; ++s) v->metric[s] = kUnreached;
  v->metric[0] = 0.0f;
  v->pending = 0.0f;
  std::memset(v->decisions.data(), 0, v->depth * v->S);
  v->pos = 0;
  v->filled = 0;
  v->path_valid = false;
}

const conv_code_t* viterbi_code(const viterbi_t* v) { return &v->code; }
std::uint64_t viterbi_depth(const viterbi_t* v) { return v->depth; }

std::uint64_t viterbi_decode_max_out(const viterbi_t* v, std::uint64_t n_in) {
  const std::uint64_t branches = n_in / static_cast<std::uint64_t>(v->code.n);
  const std::uint64_t fill = v->filled <= v->depth - 1 ? v->depth - 1 - v->filled : 0;
  return branches > fill ? branches - fill : 0;
}

namespace {

// A soft value as the metrics take it: NaN carries no information and reads as an
// erasure (0); magnitudes beyond kLlrLimit (infinities included) are limited to it.
// Every other value, -0.0 included, passes unchanged.
inline float clean_llr(float x) {
  if (x != x) return 0.0f;
  return x > kLlrLimit ? kLlrLimit : (x < -kLlrLimit ? -kLlrLimit : x);
}

// L with its sign bit flipped where mask has it: +L or -L.
inline float signed_by(float L, std::uint32_t mask) {
  return std::bit_cast<float>(std::bit_cast<std::uint32_t>(L) ^ mask);
}

// Per-state branch metrics of one branch kind: o[i] = sum over l of (+-L[l]) by the
// sign masks c[l][i], left to right.
template <int N>
[[gnu::always_inline]] inline void branch_metrics(const std::uint32_t* __restrict c,
                                                  const float* L, float* __restrict o,
                                                  std::size_t H) {
  const float l0 = L[0];
  for (std::size_t i = 0; i < H; ++i) {
    float a = signed_by(l0, c[i]);
    for (int l = 1; l < N; ++l) a = a + signed_by(L[l], c[static_cast<std::size_t>(l) * H + i]);
    o[i] = a;
  }
}

// Add-compare-select of every butterfly; a tie keeps the even predecessor.
[[gnu::always_inline]] inline void add_compare_select(
    const float* __restrict m, float* __restrict nm, const float* __restrict bA,
    const float* __restrict bB, const float* __restrict bC, const float* __restrict bD,
    std::uint8_t* __restrict dec, std::size_t H) {
  for (std::size_t i = 0; i < H; ++i) {
    const float m0 = m[2 * i];
    const float m1 = m[2 * i + 1];
    const float p0 = bA[i] + m0;
    const float p1 = bB[i] + m1;
    const float q0 = bC[i] + m0;
    const float q1 = bD[i] + m1;
    const bool d = p1 > p0;
    const bool e = q1 > q0;
    nm[i] = d ? p1 : p0;
    nm[i + H] = e ? q1 : q0;
    dec[i] = d;
    dec[i + H] = e;
  }
}

// W float / int lanes in GCC's generic vector notation: one AVX register (W = 8) or
// one AVX-512 register (W = 16). The kernels written with them are built for those
// instruction sets only (see the dispatch below).
template <int W>
struct Lanes;
template <>
struct Lanes<8> {
  typedef float vf __attribute__((vector_size(32)));
  typedef std::int32_t vi __attribute__((vector_size(32)));
  typedef std::uint32_t vu __attribute__((vector_size(32)));
  typedef std::int8_t vb __attribute__((vector_size(8)));
};
template <>
struct Lanes<16> {
  typedef float vf __attribute__((vector_size(64)));
  typedef std::int32_t vi __attribute__((vector_size(64)));
  typedef std::uint32_t vu __attribute__((vector_size(64)));
  typedef std::int8_t vb __attribute__((vector_size(16)));
};

typedef float v4f __attribute__((vector_size(16)));
typedef std::int32_t v4i __attribute__((vector_size(16)));

// Lowest-numbered state with the greatest metric, and that metric (-FLT_MAX and
// state 0 when no metric exceeds -FLT_MAX). Four strided running maxima (one SSE
// register each, so every target keeps them in registers), each keeping its first
// occurrence, are merged by value and then by state number.
[[gnu::always_inline]] inline std::uint32_t best_state(const float* __restrict nm, std::size_t S,
                                                       float* best_out) {
  float best = -FLT_MAX;
  std::uint32_t best_s = 0;
  if (S >= 4) {
    v4f lane_v = {-FLT_MAX, -FLT_MAX, -FLT_MAX, -FLT_MAX};
    v4i lane_s = {0, 0, 0, 0};
    v4i idx = {0, 1, 2, 3};
    for (std::size_t s = 0; s < S; s += 4) {
      v4f x;
      std::memcpy(&x, nm + s, sizeof x);
      const v4i g = x > lane_v;
      lane_v = g ? x : lane_v;
      lane_s = g ? idx : lane_s;
      idx += 4;
    }
    for (int l = 0; l < 4; ++l) {
      const std::uint32_t ls = static_cast<std::uint32_t>(lane_s[l]);
      if (lane_v[l] > best || (lane_v[l] == best && ls < best_s)) {
        best = lane_v[l];
        best_s = ls;
      }
    }
  } else {
    for (std::size_t s = 0; s < S; ++s) {
      if (nm[s] > best) {
        best = nm[s];
        best_s = static_cast<std::uint32_t>(s);
      }
    }
  }
  *best_out = best;
  return best_s;
}

[[gnu::always_inline]] inline void normalise(const float* __restrict nm, float* __restrict m,
                                             std::size_t S, float best) {
  for (std::size_t s = 0; s < S; ++s) m[s] = nm[s] - best;
}

// One column: branch metrics, add-compare-select into metric_next and the decision
// column, best state, normalisation back into metric. Returns the best state.
template <int N>
[[gnu::always_inline]] inline std::uint32_t acs_column(viterbi_t* v, const float* x,
                                                       std::uint8_t* dec) {
  float L[N];
  for (int j = 0; j < N; ++j) L[j] = clean_llr(x[j]);
  const std::size_t H = v->H;
  const std::size_t S = v->S;
  float* bm = v->bm.data();
  const std::uint32_t* coef = v->coef.data();
  for (int b = 0; b < 4; ++b)
    branch_metrics<N>(coef + static_cast<std::size_t>(b) * N * H, L, bm + b * H, H);
  add_compare_select(v->metric.data(), v->metric_next.data(), bm, bm + H, bm + 2 * H, bm + 3 * H,
                     dec, H);
  float best = 0.0f;
  const std::uint32_t best_s = best_state(v->metric_next.data(), S, &best);
  normalise(v->metric_next.data(), v->metric.data(), S, best);
  return best_s;
}

// The column for a compile-time constraint length K with at least W butterflies
// (2^(K-2) >= W), in blocks of W butterflies held in registers of W lanes. The even
// and odd predecessor metrics are split out of two loads and lowered by the previous
// column's best metric (the normalisation of the previous column, done where the
// values are read anyway); the four branch metrics are picked from the 2^N-entry
// table by a register permute when it fits one register (N <= 3), else formed
// from the symbols with their signs flipped by the sign masks; the running maxima
// of the lower and the upper half (states in increasing order within each) are
// kept beside the ACS. Every lane computes exactly the plain algorithm's operations
// on its states, so the lane count changes no bit.
// r <- W exact copies of f.
template <class V, int W>
[[gnu::always_inline]] inline void broadcast(V& r, float f) {
  float t[W];
  for (float& e : t) e = f;
  std::memcpy(&r, t, sizeof r);
}

// pv: the previous column's best metric in every lane (v->pending), carried from
// column to column in a register and updated here.
template <int N, int K, int W>
[[gnu::always_inline]] inline std::uint32_t acs_column_fixed(viterbi_t* v, const float* x,
                                                             std::uint8_t* __restrict dec,
                                                             typename Lanes<W>::vf& pv) {
  using vf = typename Lanes<W>::vf;
  using vi = typename Lanes<W>::vi;
  using vu = typename Lanes<W>::vu;
  using vb = typename Lanes<W>::vb;
  float L[N];
  for (int j = 0; j < N; ++j) L[j] = clean_llr(x[j]);
  constexpr std::size_t H = std::size_t{1} << (K - 2);
  static_assert(H >= W, "a block holds W butterflies");
  const float* __restrict m = v->metric.data();
  float* __restrict nm = v->metric_next.data();
  // Broadcasts, each lane an exact copy (a sum with zero would turn -0 into +0).
  vf l[N], lowest;
  vi idx;
  {
    float t[W];
    std::int32_t u[W];
    for (int j = 0; j < N; ++j) {
      for (float& e : t) e = L[j];
      std::memcpy(&l[j], t, sizeof t);
    }
    broadcast<vf, W>(lowest, -FLT_MAX);
    for (int e = 0; e < W; ++e) u[e] = e;
    std::memcpy(&idx, u, sizeof idx);
  }
  // The 2^N-entry table in the first lanes: lane q holds the sum over j of L[j] with
  // its sign flipped where bit j of q is set, left to right.
  vf table = {};
  if constexpr (N <= 3) {
    for (int j = 0; j < N; ++j) {
      std::uint32_t c[W];
      for (int q = 0; q < W; ++q) c[q] = ((q >> j) & 1) ? kSign : 0u;
      vu cv;
      std::memcpy(&cv, c, sizeof cv);
      const vf term = reinterpret_cast<vf>(reinterpret_cast<vu>(l[j]) ^ cv);
      table = j == 0 ? term : table + term;
    }
  }
  const std::uint32_t* __restrict coef = v->coef.data();
  const std::int32_t* __restrict pat = v->pattern.data();
  vf lo_v = lowest, hi_v = lowest;
  vi lo_s = {}, hi_s = {};
  // The greatest value alone, in a chain of its own: the next column waits for it.
  vf top = lowest;
  for (std::size_t i = 0; i < H; i += W) {
    vf a, b;
    std::memcpy(&a, m + 2 * i, sizeof a);
    std::memcpy(&b, m + 2 * i + W, sizeof b);
    vf m0, m1;
    if constexpr (W == 8) {
      m0 = __builtin_shufflevector(a, b, 0, 2, 4, 6, 8, 10, 12, 14) - pv;
      m1 = __builtin_shufflevector(a, b, 1, 3, 5, 7, 9, 11, 13, 15) - pv;
    } else {
      m0 = __builtin_shufflevector(a, b, 0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28,
                                   30) - pv;
      m1 = __builtin_shufflevector(a, b, 1, 3, 5, 7, 9, 11, 13, 15, 17, 19, 21, 23, 25, 27, 29,
                                   31) - pv;
    }
    vf bmv[4];
    for (int k = 0; k < 4; ++k) {
      if constexpr (N <= 3) {
        vi q;
        std::memcpy(&q, pat + static_cast<std::size_t>(k) * H + i, sizeof q);
        bmv[k] = __builtin_shuffle(table, q);
      } else {
        const std::uint32_t* c = coef + static_cast<std::size_t>(k) * N * H + i;
        vu cv;
        std::memcpy(&cv, c, sizeof cv);
        vf acc = reinterpret_cast<vf>(reinterpret_cast<vu>(l[0]) ^ cv);
        for (int j = 1; j < N; ++j) {
          std::memcpy(&cv, c + static_cast<std::size_t>(j) * H, sizeof cv);
          acc = acc + reinterpret_cast<vf>(reinterpret_cast<vu>(l[j]) ^ cv);
        }
        bmv[k] = acc;
      }
    }
    const vf p0 = bmv[0] + m0;
    const vf p1 = bmv[1] + m1;
    const vf q0 = bmv[2] + m0;
    const vf q1 = bmv[3] + m1;
    const vi d = p1 > p0;
    const vi e = q1 > q0;
    const vf lo = d ? p1 : p0;
    const vf hi = e ? q1 : q0;
    std::memcpy(nm + i, &lo, sizeof lo);
    std::memcpy(nm + i + H, &hi, sizeof hi);
    if constexpr (W == 8) {
      // Compare masks (0 / -1) kept as words and narrowed to decision bytes below by
      // the loop vectoriser, which packs eight-lane masks better than a narrowing of
      // the register types.
      std::memcpy(v->mask.data() + i, &d, sizeof d);
      std::memcpy(v->mask.data() + i + H, &e, sizeof e);
    } else {
      // One narrowing instruction per register on AVX-512: decision bytes 0 / 1.
      const vb db = __builtin_convertvector(-d, vb);
      const vb eb = __builtin_convertvector(-e, vb);
      std::memcpy(dec + i, &db, sizeof db);
      std::memcpy(dec + i + H, &eb, sizeof eb);
    }
    const vf both = hi > lo ? hi : lo;
    top = both > top ? both : top;
    const vi gl = lo > lo_v;
    lo_v = gl ? lo : lo_v;
    lo_s = gl ? idx : lo_s;
    const vi gh = hi > hi_v;
    hi_v = gh ? hi : hi_v;
    hi_s = gh ? idx + static_cast<std::int32_t>(H) : hi_s;
    idx += W;
  }
  // Merge the 2W lanes: the greatest value, then the lowest state among the lanes
  // holding it. A lane that never rose above -FLT_MAX still says state 0.
  const vi take_hi = hi_v > lo_v;
  vf bv = take_hi ? hi_v : lo_v;
  vi bs = take_hi ? hi_s : lo_s;
  vf mx = top;
  vi cand;
  if constexpr (W == 16) {
    vf t = __builtin_shufflevector(mx, mx, 8, 9, 10, 11, 12, 13, 14, 15, 0, 1, 2, 3, 4, 5, 6, 7);
    mx = t > mx ? t : mx;
    t = __builtin_shufflevector(mx, mx, 4, 5, 6, 7, 0, 1, 2, 3, 12, 13, 14, 15, 8, 9, 10, 11);
    mx = t > mx ? t : mx;
    t = __builtin_shufflevector(mx, mx, 2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13);
    mx = t > mx ? t : mx;
    t = __builtin_shufflevector(mx, mx, 1, 0, 3, 2, 5, 4, 7, 6, 9, 8, 11, 10, 13, 12, 15, 14);
    mx = t > mx ? t : mx;
    vi big;
    for (int e = 0; e < W; ++e) big[e] = INT32_MAX;
    cand = (bv == mx) ? bs : big;
    vi u = __builtin_shufflevector(cand, cand, 8, 9, 10, 11, 12, 13, 14, 15, 0, 1, 2, 3, 4, 5, 6, 7);
    cand = u < cand ? u : cand;
    u = __builtin_shufflevector(cand, cand, 4, 5, 6, 7, 0, 1, 2, 3, 12, 13, 14, 15, 8, 9, 10, 11);
    cand = u < cand ? u : cand;
    u = __builtin_shufflevector(cand, cand, 2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13);
    cand = u < cand ? u : cand;
    u = __builtin_shufflevector(cand, cand, 1, 0, 3, 2, 5, 4, 7, 6, 9, 8, 11, 10, 13, 12, 15, 14);
    cand = u < cand ? u : cand;
  } else {
    vf t = __builtin_shufflevector(mx, mx, 4, 5, 6, 7, 0, 1, 2, 3);
    mx = t > mx ? t : mx;
    t = __builtin_shufflevector(mx, mx, 2, 3, 0, 1, 6, 7, 4, 5);
    mx = t > mx ? t : mx;
    t = __builtin_shufflevector(mx, mx, 1, 0, 3, 2, 5, 4, 7, 6);
    mx = t > mx ? t : mx;
    vi big;
    for (int e = 0; e < W; ++e) big[e] = INT32_MAX;
    cand = (bv == mx) ? bs : big;
    vi u = __builtin_shufflevector(cand, cand, 4, 5, 6, 7, 0, 1, 2, 3);
    cand = u < cand ? u : cand;
    u = __builtin_shufflevector(cand, cand, 2, 3, 0, 1, 6, 7, 4, 5);
    cand = u < cand ? u : cand;
    u = __builtin_shufflevector(cand, cand, 1, 0, 3, 2, 5, 4, 7, 6);
    cand = u < cand ? u : cand;
  }
  const std::uint32_t best_s = static_cast<std::uint32_t>(cand[0]);
  // The best metric, which the next column needs first: the greatest value itself,
  // unless it is a zero, whose sign is that of the lowest state holding it (+0 and -0
  // compare equal). Only then does the next column wait for the state search. A lane
  // that never rose above -FLT_MAX leaves -FLT_MAX, the value the plain search keeps.
  float best = mx[0];
  if (__builtin_expect(best == 0.0f, 0)) {
    best = nm[best_s];
    broadcast<vf, W>(mx, best);
  }
  // Every lane of mx holds the same non-zero value (or the sign-exact zero).
  pv = mx;
  if constexpr (W == 8) {
    constexpr std::size_t S = 2 * H;
    const std::int32_t* __restrict mask = v->mask.data();
    for (std::size_t s = 0; s < S; ++s) dec[s] = static_cast<std::uint8_t>(mask[s] & 1);
  }
  std::swap(v->metric, v->metric_next);
  v->pending = best;
  return best_s;
}

// K = 0: any constraint length, loops sized at run time; else blocks of W lanes.
template <int N, int K, int W = 8>
[[gnu::always_inline]] inline std::uint64_t decode_run(viterbi_t* v, const float* x,
                                                       std::uint64_t branches, std::uint8_t* out) {
  const std::uint32_t S = v->S;
  const std::uint32_t mask = S - 1;
  const std::uint32_t top = v->top;
  const std::uint64_t depth = v->depth;
  std::uint8_t* ring = v->decisions.data();
  std::uint16_t* path = v->path.data();
  std::uint64_t pos = v->pos;
  std::uint64_t filled = v->filled;
  bool merge = v->path_valid;
  std::uint64_t written = 0;
  [[maybe_unused]] typename Lanes<W>::vf pv;
  if constexpr (K != 0) broadcast<typename Lanes<W>::vf, W>(pv, v->pending);
  for (std::uint64_t b = 0; b < branches; ++b) {
    const std::uint64_t col = pos;
    std::uint32_t best;
    if constexpr (K == 0)
      best = acs_column<N>(v, x + b * N, ring + col * S);
    else
      best = acs_column_fixed<N, K, W>(v, x + b * N, ring + col * S, pv);
    pos = col + 1 == depth ? 0 : col + 1;
    if (filled < depth) ++filled;
    if (filled != depth) continue;
    // Trace back depth - 1 columns from the best state; stop early where the path
    // joins the one recorded by the previous traceback.
    std::uint32_t s = best;
    path[col] = static_cast<std::uint16_t>(s);
    std::uint64_t c = col;
    std::uint64_t steps = depth - 1;
    while (steps != 0) {
      s = ((s << 1) | ring[c * S + s]) & mask;
      c = c == 0 ? depth - 1 : c - 1;
      if (merge && path[c] == s) break;
      path[c] = static_cast<std::uint16_t>(s);
      --steps;
    }
    merge = true;
    // The oldest column of the ring (the next one to be written) holds the state
    // depth - 1 branches back.
    out[written++] = static_cast<std::uint8_t>((path[pos] >> top) & 1u);
  }
  v->pos = pos;
  v->filled = filled;
  v->path_valid = merge;
  return written;
}

// Kernels with run-time sized loops, for every constraint length: the loop
// vectoriser serves both instruction sets.
#define KV_VITERBI_GENERIC(N)                                                                    \
  __attribute__((target_clones("avx2", "default"))) std::uint64_t decode_n##N##_any(             \
      viterbi_t* v, const float* x, std::uint64_t branches, std::uint8_t* out) {                  \
    return decode_run<N, 0>(v, x, branches, out);                                               \
  }
// Register-block kernels for k >= 5, written for eight-lane registers: built for AVX2
// alone and chosen at creation when the processor has it (on a narrower machine the
// eight-lane code would be split and spilled, slower than the generic kernel).
#define KV_VITERBI_FIXED(N, K)                                                                   \
  __attribute__((target("avx2"))) std::uint64_t decode_n##N##_k##K(                              \
      viterbi_t* v, const float* x, std::uint64_t branches, std::uint8_t* out) {                  \
    return decode_run<N, K, 8>(v, x, branches, out);                                            \
  }
// The same blocks in sixteen lanes for k >= 6 (at least sixteen butterflies), built for
// AVX-512 alone and chosen at creation when the processor has it.
#define KV_AVX512 "avx512f,avx512vl,avx512bw,avx512dq"
#define KV_VITERBI_WIDE(N, K)                                                                    \
  __attribute__((target(KV_AVX512))) std::uint64_t decode_n##N##_k##K##_w16(                     \
      viterbi_t* v, const float* x, std::uint64_t branches, std::uint8_t* out) {                  \
    return decode_run<N, K, 16>(v, x, branches, out);                                           \
  }
#define KV_VITERBI_KERNELS(N)                                                                    \
  KV_VITERBI_GENERIC(N)                                                                          \
  KV_VITERBI_FIXED(N, 5)                                                                         \
  KV_VITERBI_FIXED(N, 6)                                                                         \
  KV_VITERBI_FIXED(N, 7)                                                                         \
  KV_VITERBI_FIXED(N, 8)                                                                         \
  KV_VITERBI_FIXED(N, 9)                                                                         \
  KV_VITERBI_WIDE(N, 6)                                                                          \
  KV_VITERBI_WIDE(N, 7)                                                                          \
  KV_VITERBI_WIDE(N, 8)                                                                          \
  KV_VITERBI_WIDE(N, 9)
KV_VITERBI_KERNELS(1)
KV_VITERBI_KERNELS(2)
KV_VITERBI_KERNELS(3)
KV_VITERBI_KERNELS(4)
KV_VITERBI_KERNELS(5)
KV_VITERBI_KERNELS(6)
#undef KV_VITERBI_KERNELS
#undef KV_VITERBI_WIDE
#undef KV_VITERBI_FIXED
#undef KV_VITERBI_GENERIC

const decode_fn kGeneric[CONV_N_MAX] = {decode_n1_any, decode_n2_any, decode_n3_any,
                                        decode_n4_any, decode_n5_any, decode_n6_any};
// [n - 1][k - 5]
#define KV_ROW(N) \
  {decode_n##N##_k5, decode_n##N##_k6, decode_n##N##_k7, decode_n##N##_k8, decode_n##N##_k9}
const decode_fn kFixed[CONV_N_MAX][5] = {KV_ROW(1), KV_ROW(2), KV_ROW(3),
                                         KV_ROW(4), KV_ROW(5), KV_ROW(6)};
#undef KV_ROW
// [n - 1][k - 6]
#define KV_ROW(N) \
  {decode_n##N##_k6_w16, decode_n##N##_k7_w16, decode_n##N##_k8_w16, decode_n##N##_k9_w16}
const decode_fn kWide[CONV_N_MAX][4] = {KV_ROW(1), KV_ROW(2), KV_ROW(3),
                                        KV_ROW(4), KV_ROW(5), KV_ROW(6)};
#undef KV_ROW

bool has_avx2() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2");
}
bool has_avx512() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl") &&
         __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512dq");
}

// The kernel of a kind for this code, or null when the code has none of that kind or
// the processor lacks its instruction set.
decode_fn kernel_of(viterbi_kernel_t kind, const conv_code_t& code) {
  switch (kind) {
    case VITERBI_KERNEL_AVX512:
      return code.k >= 6 && has_avx512() ? kWide[code.n - 1][code.k - 6] : nullptr;
    case VITERBI_KERNEL_AVX2:
      return code.k >= 5 && has_avx2() ? kFixed[code.n - 1][code.k - 5] : nullptr;
    case VITERBI_KERNEL_PORTABLE:
      return kGeneric[code.n - 1];
  }
  return nullptr;
}

// The widest kernel this processor runs for the code.
decode_fn choose_kernel(const conv_code_t& code) {
  for (viterbi_kernel_t kind : {VITERBI_KERNEL_AVX512, VITERBI_KERNEL_AVX2})
    if (decode_fn f = kernel_of(kind, code)) return f;
  return kGeneric[code.n - 1];
}

}  // namespace

std::uint64_t viterbi_decode(viterbi_t* v, const float* x, std::uint64_t n_in, std::uint8_t* out,
                             std::uint64_t max_out) {
  if (!v || !x || !out) return 0;
  const std::uint64_t n = static_cast<std::uint64_t>(v->code.n);
  if (n_in < n || n_in % n != 0) return 0;
  if (max_out < viterbi_decode_max_out(v, n_in)) return 0;
  const std::uint64_t branches = n_in / n;
  return v->kernel(v, x, branches, out);
}

void viterbi_use_portable_kernel(viterbi_t* v) { v->kernel = kGeneric[v->code.n - 1]; }

bool viterbi_use_kernel(viterbi_t* v, viterbi_kernel_t kind) {
  decode_fn f = kernel_of(kind, v->code);
  if (!f) return false;
  v->kernel = f;
  return true;
}

viterbi_kernel_t viterbi_kernel(const viterbi_t* v) {
  for (viterbi_kernel_t kind : {VITERBI_KERNEL_AVX512, VITERBI_KERNEL_AVX2})
    if (v->kernel == kernel_of(kind, v->code)) return kind;
  return VITERBI_KERNEL_PORTABLE;
}

const char* viterbi_kernel_name(viterbi_kernel_t kind) {
  switch (kind) {
    case VITERBI_KERNEL_AVX512: return "avx512";
    case VITERBI_KERNEL_AVX2: return "avx2";
    case VITERBI_KERNEL_PORTABLE: return "portable";
  }
  return "portable";
}

std::uint64_t viterbi_state_size(const viterbi_t* v) {
  return static_cast<std::uint64_t>(v->S) * (v->depth + 4) + kFixedBytes;
}

void viterbi_get_state(const viterbi_t* v, std::uint8_t* buf) {
  const std::uint64_t size = viterbi_state_size(v);
  kv::state_put_header(buf, kTag, kVersion, static_cast<std::uint32_t>(size));
  kv::put_u64(buf + 16, v->depth);
  kv::put_u64(buf + 24, v->pos);
  kv::put_u64(buf + 32, v->filled);
  kv::put_u32(buf + 40, static_cast<std::uint32_t>(v->code.k));
  kv::put_u32(buf + 44, static_cast<std::uint32_t>(v->code.n));
  kv::put_u32(buf + 48, conv_invert_mask(&v->code));
  for (int j = 0; j < CONV_N_MAX; ++j) kv::put_u32(buf + 52 + 4 * j, v->code.poly[j]);
  kv::put_u32(buf + 76, 0);
  std::uint8_t* p = buf + kFixedBytes;
  for (std::uint32_t s = 0; s < v->S; ++s) kv::put_f32(p + 4 * s, v->metric[s] - v->pending);
  std::memcpy(p + 4ull * v->S, v->decisions.data(), v->depth * v->S);
}

int viterbi_set_state(viterbi_t* v, const std::uint8_t* buf) {
  const std::uint64_t size = viterbi_state_size(v);
  if (!kv::state_check_header(buf, kTag, kVersion, static_cast<std::uint32_t>(size))) return -4;
  const conv_code_t& c = v->code;
  if (kv::get_u64(buf + 16) != v->depth ||
      kv::get_u32(buf + 40) != static_cast<std::uint32_t>(c.k) ||
      kv::get_u32(buf + 44) != static_cast<std::uint32_t>(c.n) ||
      kv::get_u32(buf + 48) != conv_invert_mask(&c))
    return -4;
  for (std::int32_t j = 0; j < c.n; ++j)
    if (kv::get_u32(buf + 52 + 4 * j) != c.poly[j]) return -4;
  const std::uint64_t pos = kv::get_u64(buf + 24);
  const std::uint64_t filled = kv::get_u64(buf + 32);
  if (pos >= v->depth || filled > v->depth) return -4;
  const std::uint8_t* p = buf + kFixedBytes;
  // A NaN or infinite path metric would spread to every state and never leave.
  for (std::uint32_t s = 0; s < v->S; ++s)
    if (!std::isfinite(kv::get_f32(p + 4 * s))) return -4;
  for (std::uint32_t s = 0; s < v->S; ++s) v->metric[s] = kv::get_f32(p + 4 * s);
  v->pending = 0.0f;
  // A decision byte is read as 0 or non-zero, and kept as 0 or 1 so that the
  // traceback can use it directly as the predecessor's low bit.
  const std::uint8_t* d = p + 4ull * v->S;
  std::uint8_t* ring = v->decisions.data();
  for (std::uint64_t i = 0; i < v->depth * v->S; ++i) ring[i] = d[i] != 0;
  v->pos = pos;
  v->filled = filled;
  v->path_valid = false;
  return 0;
}
