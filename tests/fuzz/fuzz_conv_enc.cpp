// libFuzzer target: convolutional encoder state blobs, then encoding.
#include "coding/core/conv_code.h"
#include "tests/fuzz/fuzz_conv.h"

namespace {

struct Ops {
  conv_enc_t* e;
  std::uint32_t seed;
  std::size_t size() { return conv_enc_state_size(e); }
  void get(std::uint8_t* b) { conv_enc_get_state(e, b); }
  int set(const std::uint8_t* b) { return conv_enc_set_state(e, b); }
  void exercise() {
    const conv_code_t* c = conv_enc_code(e);
    std::vector<std::uint8_t> blob(size());
    get(blob.data());
    // The encoder register is read as the 32-bit value at byte 16 of the state blob.
    std::uint32_t state = kv::get_u32(blob.data() + 16);
    constexpr std::uint64_t kBits = 37;
    std::uint8_t bits[kBits];
    for (std::uint8_t& b : bits) b = static_cast<std::uint8_t>(kvfuzz::noise(seed) < 0);
    const std::uint64_t need = conv_enc_encode_max_out(e, kBits);
    std::vector<std::uint8_t> out(need);
    // An output buffer one symbol short must be refused, returning 0.
    if (conv_enc_encode(e, bits, kBits, out.data(), need - 1) != 0) kvfuzz::fail("short out taken");
    // With exactly encode_max_out symbols of room, encoding must report that whole count.
    if (conv_enc_encode(e, bits, kBits, out.data(), need) != need) kvfuzz::fail("encode short");
    // Each symbol is the output pattern of the register the restored state leads to.
    for (std::uint64_t i = 0; i < kBits; ++i) {
      // The new bit enters at position k - 1 above the register. For k = 3, state 0b01 with input
      // 1 gives reg 0b101, and the next state is 0b10.
      const std::uint32_t reg = (static_cast<std::uint32_t>(bits[i]) << (c->k - 1)) | state;
      const std::uint32_t q = conv_pattern(c, reg);
      // Bit j of the pattern is symbol j of this input bit's n-symbol group.
      for (std::int32_t j = 0; j < c->n; ++j)
        if (out[i * c->n + j] != ((q >> j) & 1u)) kvfuzz::fail("symbol differs from the code");
      state = reg >> 1;
    }
    get(blob.data());
    // The encoder's own register must match the one stepped through the reference.
    if (kv::get_u32(blob.data() + 16) != state) kvfuzz::fail("register differs after encoding");
  }
};

// Construction bytes: k, n, invert, then six 16-bit polynomials (15 bytes).
conv_enc_t* make(kvfuzz::Input& in) {
  // k is 2..9 and n is 1..6. The invert byte is passed through as read.
  const std::uint32_t k = 2 + in.u8() % 8;
  const std::uint64_t n = 1 + in.u8() % 6;
  const std::uint32_t invert = in.u8();
  std::uint32_t poly[CONV_N_MAX];
  kvfuzz::read_polys(in, k, poly);
  return conv_enc_create(poly, n, k, invert);
}

std::vector<std::uint8_t> params(std::uint8_t k, std::uint8_t n, std::uint8_t invert,
                                 std::initializer_list<std::uint32_t> polys) {
  // Stores k - 2 and n - 1, so make's 2 + byte % 8 and 1 + byte % 6 give back k and n.
  std::vector<std::uint8_t> b = {static_cast<std::uint8_t>(k - 2), static_cast<std::uint8_t>(n - 1),
                                 invert};
  kvfuzz::put_polys(b, polys);  // the inverse of make()
  return b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return kvfuzz::test_one_input<Ops, make, conv_enc_destroy>(data, size, 3);
}

void kv_fuzz_seeds(kvfuzz::SeedWriter& w) {
  // Polynomials are written in octal. The last code uses all six outputs with invert byte 0x2a.
  const std::vector<std::vector<std::uint8_t>> codes = {
      params(7, 2, 0, {0171, 0133}), params(7, 2, 2, {0171, 0133}), params(3, 2, 0, {07, 05}),
      params(9, 3, 0, {0557, 0663, 0711}), params(5, 6, 0x2a, {023, 035, 027, 031, 037, 021})};
  kvfuzz::write_seeds<Ops, make, conv_enc_destroy>(w, codes, {0, 1});
}
