// libFuzzer target: Viterbi decoder state blobs, then decoding.
#include "coding/core/viterbi.h"
#include "tests/fuzz/fuzz_conv.h"

namespace {

// Input scales picked by a construction byte mod 4: unit, a thousand up or down, and 30.
constexpr float kScales[] = {1.0f, 1e3f, 1e-3f, 30.0f};

struct Ops {
  viterbi_t* v;
  std::uint32_t seed;
  float scale;
  std::size_t size() { return viterbi_state_size(v); }
  void get(std::uint8_t* b) { viterbi_get_state(v, b); }
  int set(const std::uint8_t* b) { return viterbi_set_state(v, b); }
  void exercise() {
    // n values make one branch, so each test input below holds whole branches.
    const std::uint64_t n = static_cast<std::uint64_t>(viterbi_code(v)->n);
    const std::uint64_t depth = viterbi_depth(v);
    // One branch, depth + 3 branches and five branches in turn on the same decoder.
    for (std::uint64_t branches : {std::uint64_t{1}, depth + 3, std::uint64_t{5}}) {
      std::vector<float> x(branches * n);
      for (float& s : x) s = scale * kvfuzz::noise(seed);
      const std::uint64_t need = viterbi_decode_max_out(v, x.size());
      // One spare byte past need, filled with 2, a value no decoded bit can take, so both an
      // overrun and an unwritten bit are caught.
      std::vector<std::uint8_t> out(need + 1, 2);
      // A cap one short of need must make decode return 0; with need 0 the call is skipped, since
      // need - 1 would wrap.
      if (need > 0 && viterbi_decode(v, x.data(), x.size(), out.data(), need - 1) != 0)
        kvfuzz::fail("short out taken");
      // With the full cap, decode must return exactly need.
      if (viterbi_decode(v, x.data(), x.size(), out.data(), need) != need)
        kvfuzz::fail("decode wrote other than its max_out");
      for (std::uint64_t i = 0; i < need; ++i)
        if (out[i] > 1) kvfuzz::fail("decoded value not a bit");
      if (out[need] != 2) kvfuzz::fail("decode wrote past its max_out");
    }
    // State is read after the three decodes; the blob is not checked.
    std::vector<std::uint8_t> blob(size());
    get(blob.data());
  }
};

// Construction bytes: k, n, invert, depth, kernel, scale, then six 16-bit
// polynomials (18 bytes).
viterbi_t* make(kvfuzz::Input& in, float* scale) {
  // k runs from 2 to 9, n from 1 to 6 and depth from 1 to 48; invert takes the raw byte.
  const std::uint32_t k = 2 + in.u8() % 8;
  const std::uint64_t n = 1 + in.u8() % 6;
  const std::uint32_t invert = in.u8();
  const std::uint64_t depth = 1 + in.u8() % 48;
  // 0: the kernel the decoder is made with (the widest available), 1: portable,
  // 2: the AVX2 blocks (where the processor and code allow).
  const int kernel = in.u8() % 3;
  *scale = kScales[in.u8() % (sizeof kScales / sizeof kScales[0])];
  std::uint32_t poly[CONV_N_MAX];
  kvfuzz::read_polys(in, k, poly);
  viterbi_t* v = viterbi_create(poly, n, k, invert, depth);
  if (v && kernel == 1) viterbi_use_portable_kernel(v);
  if (v && kernel == 2) viterbi_use_kernel(v, VITERBI_KERNEL_AVX2);
  return v;
}

// Builds the construction bytes make() reads back as the given code: params(7, 2, 0, 12, 0, ...)
// gives 5, 1, 0, 11, 0, 0 before the polynomials; portable becomes the kernel byte, so 1 selects
// the portable kernel, and the sixth byte 0 picks a scale of 1.0.
std::vector<std::uint8_t> params(std::uint8_t k, std::uint8_t n, std::uint8_t invert,
                                 std::uint8_t depth, std::uint8_t portable,
                                 std::initializer_list<std::uint32_t> polys) {
  std::vector<std::uint8_t> b = {static_cast<std::uint8_t>(k - 2), static_cast<std::uint8_t>(n - 1),
                                 invert, static_cast<std::uint8_t>(depth - 1), portable, 0};
  kvfuzz::put_polys(b, polys);  // the inverse of make()
  return b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kvfuzz::Input in(data, size);
  float scale = 1.0f;
  viterbi_t* v = make(in, &scale);
  // Every description make() can produce must be accepted; a refusal fails the run.
  if (!v) kvfuzz::fail("create refused a valid description");
  // The noise seed is 5 and the scale comes from the construction bytes.
  Ops ops{v, 5, scale};
  kvfuzz::run_blob(ops, kvfuzz::sized_blob(in, ops.size()));
  viterbi_destroy(v);
  return 0;
}

void kv_fuzz_seeds(kvfuzz::SeedWriter& w) {
  // Polynomials are in octal; the second code repeats the first with the portable kernel.
  const std::vector<std::vector<std::uint8_t>> codes = {
      params(7, 2, 0, 12, 0, {0171, 0133}), params(7, 2, 0, 12, 1, {0171, 0133}),
      params(3, 2, 1, 5, 0, {07, 05}),      params(9, 2, 0, 30, 0, {0561, 0753}),
      params(5, 3, 0, 1, 0, {023, 035, 027}), params(2, 1, 0, 3, 1, {03})};
  for (const auto& p : codes) {
    // Zero, one or two exercises before the state is read, so the corpus holds fresh and used
    // states; rounds also seeds the noise.
    for (int rounds : {0, 1, 2}) {
      kvfuzz::Input in(p.data(), p.size());
      float scale = 1.0f;
      viterbi_t* v = make(in, &scale);
      Ops ops{v, static_cast<std::uint32_t>(rounds), scale};
      for (int i = 0; i < rounds; ++i) ops.exercise();
      std::vector<std::uint8_t> blob(ops.size());
      ops.get(blob.data());
      // Each blob must be accepted by set before it is written with its construction bytes.
      if (ops.set(blob.data()) != 0) kvfuzz::fail("a seed blob was refused");
      w.write(p, blob);
      viterbi_destroy(v);
    }
  }
}
