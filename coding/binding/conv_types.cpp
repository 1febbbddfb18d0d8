// coding.ConvEncoder and coding.Viterbi.
#include "coding/binding/coding_types.h"
#include "coding/core/conv_code.h"
#include "coding/core/viterbi.h"

namespace {

// The generator polynomials of a code, as the list the constructors take.
PyObject* poly_list(const conv_code_t* code) {
  // The list is held by the kv::Ref until release hands it to the caller. A null return carries
  // the Python error that PyList_New or PyLong_FromUnsignedLong set.
  kv::Ref list(PyList_New(code->n));
  if (!list) return nullptr;
  for (std::int32_t j = 0; j < code->n; ++j) {
    PyObject* v = PyLong_FromUnsignedLong(code->poly[j]);
    if (!v) return nullptr;
    // PyList_SET_ITEM takes over v's reference and does no checking. Each index from 0 to n-1 is
    // filled before the list leaves, so no slot stays empty.
    PyList_SET_ITEM(list.get(), j, v);
  }
  return list.release();
}
// Code maps the core record to its conv_code_t. That lets one set of getters serve both the
// encoder (conv_enc_code) and the decoder (viterbi_code).
template <auto Code>
PyObject* code_poly(typename kv::Fn<decltype(Code)>::Core* c) {
  return poly_list(Code(c));
}
template <auto Code>
std::int32_t code_k(const typename kv::Fn<decltype(Code)>::Core* c) {
  return Code(c)->k;
}
template <auto Code>
std::uint32_t code_invert(const typename kv::Fn<decltype(Code)>::Core* c) {
  return Code(c)->invert;
}

// Prefix of every docstring example, so each example runs on its own as a doctest.
#define KV_CODING_SETUP ">>> import numpy as np\n>>> from korvana import coding\n"

// Raised as ValueError when conv_enc_create returns null. The bounds repeat those listed in the
// class docstring.
constexpr const char* kEncRefused =
    "ConvEncoder: not a usable code (need 1 to 6 non-zero polynomials, each under 2**k, and "
    "2 <= k <= 9)";
constexpr const char* kVitRefused =
    "Viterbi: not a usable code (need 1 to 6 non-zero polynomials, each under 2**k, 2 <= k <= 9, "
    "and depth >= 1)";

// Trait struct that kv::slot reads to build the Python type: name, docstring, core create and
// destroy, fields, reset, state blob functions and methods. Every field is read through
// conv_enc_code.
struct ConvEncoderType {
  using Core = conv_enc_t;
  static constexpr const char* name = "coding.ConvEncoder";
  static constexpr const char* example = "coding.ConvEncoder([0o171, 0o133], k=7)";
  static constexpr auto destroy = conv_enc_destroy;
  // The empty entry ends the table. The same holds for each methods and getset table below.
  static inline const kv::Field<Core> fields[] = {
      kv::field<&code_poly<conv_enc_code>>("poly"),
      kv::field<&code_k<conv_enc_code>>("k"),
      kv::field<&code_invert<conv_enc_code>>("invert"),
      {}};
  static constexpr auto reset = conv_enc_reset;
  static constexpr const char* reset_doc =
      "Clear the shift register: the next output equals a fresh encoder's.";
  // Size, get and set of the core's state blob, in that order, for saving and restoring the
  // encoder.
  static constexpr kv::StateFns state{conv_enc_state_size, conv_enc_get_state,
                                      conv_enc_set_state};
  // The first line, followed by "--" and a blank line, follows the CPython convention that gives
  // the type its signature. Example trace: the first bit 1 puts 0b1000000 in the register; both
  // 0o171 and 0o133 have bit 6 set, so the symbols are (1, 1). The next bit 0 gives 0b0100000;
  // only 0o171 has bit 5 set, so the symbols are (1, 0).
  static constexpr const char* doc =
      "ConvEncoder(poly, k=7, invert=0)\n--\n\n"
      "Streaming rate-1/n convolutional encoder.\n\n"
      "The k-bit register holds the current input bit in bit k-1 and the previous k-1\n"
      "bits below it, newest first; output j is the parity of register AND poly[j],\n"
      "complemented when bit j of invert is set. The register carries across calls, so a\n"
      "record encoded in pieces gives the symbols of one call.\n\n"
      "Parameters\n----------\n"
      "poly : array_like\n    1 to 6 generator polynomials (converted to uint32), each non-zero and\n"
      "    below 2**k; bit k-1 taps the current input, bit 0 the oldest.\n"
      "k : int\n    Constraint length, 2 ... 9.\n"
      "invert : int\n    Bit j complements output j; bits from n up are ignored.\n\n"
      "Raises\n------\nValueError\n    The description is not a usable code.\n\n"
      "Examples\n--------\n" KV_CODING_SETUP
      ">>> enc = coding.ConvEncoder([0o171, 0o133], k=7)\n"
      ">>> enc.encode([1, 0, 1, 1])\n"
      "array([1, 1, 1, 0, 0, 0, 1, 0], dtype=uint8)\n";

  // Python parses k and invert as unsigned long, and the core decides whether the code is usable.
  // A null from kv::Input or from PyArg leaves its own error set; a null core becomes ValueError
  // with kEncRefused.
  static Core* create(PyObject* args, PyObject* kw) {
    static const char* kwlist[] = {"poly", "k", "invert", nullptr};
    PyObject* poly_obj = nullptr;
    unsigned long k = 7, invert = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "O|kk", const_cast<char**>(kwlist), &poly_obj, &k,
                                     &invert))
      return nullptr;
    // poly is read as a uint32 array, and its length becomes the count of outputs n.
    kv::Input poly(poly_obj, NPY_UINT32);
    if (!poly) return nullptr;
    return kv::created_or(
        conv_enc_create(poly.data<std::uint32_t>(), poly.size(), static_cast<std::uint32_t>(k),
                        static_cast<std::uint32_t>(invert)),
        PyExc_ValueError, kEncRefused);
  }

  // encode writes at most encode_max_out(len(x)) symbols, which kv::bounded_x uses to size or
  // check the output. For example, 100 bits with two polynomials give 200 symbols.
  static inline PyMethodDef methods[] = {
      kv::bounded_x<ConvEncoderType, conv_enc_encode, conv_enc_encode_max_out>(
          "encode",
          "Encode bits into channel symbols.\n\n"
          "Parameters\n----------\n"
          "x : array_like\n    Input bits, converted to uint8; only bit 0 of each byte is used.\n"
          "out : ndarray, optional\n    Writable C-contiguous uint8 array of at least\n"
          "    encode_max_out(len(x)) elements.\n\n"
          "Returns\n-------\nndarray\n    uint8 symbols, n per input bit in polynomial order (a view of\n"
          "    out when given); empty for an empty input.\n\n"
          "Examples\n--------\n" KV_CODING_SETUP
          ">>> enc = coding.ConvEncoder([0o171, 0o133], k=7, invert=0x2)\n"
          ">>> enc.encode(np.zeros(2, np.uint8))\n"
          "array([0, 1, 0, 1], dtype=uint8)\n"),
      kv::max_out_n<ConvEncoderType, conv_enc_encode_max_out>(
          "encode_max_out",
          "Symbols that encode writes for n_in input bits.\n\n"
          "Parameters\n----------\nn_in : int\n    Number of input bits.\n\n"
          "Returns\n-------\nint\n    n_in * n.\n\n"
          "Examples\n--------\n" KV_CODING_SETUP
          ">>> coding.ConvEncoder([0o171, 0o133]).encode_max_out(100)\n200\n"),
      {},
  };
};

// Same pattern as ConvEncoderType, plus the traceback depth field and a read-only kernel property.
struct ViterbiType {
  using Core = viterbi_t;
  static constexpr const char* name = "coding.Viterbi";
  static constexpr const char* example = "coding.Viterbi([0o171, 0o133], k=7, depth=35)";
  static constexpr auto destroy = viterbi_destroy;
  static inline const kv::Field<Core> fields[] = {
      kv::field<&code_poly<viterbi_code>>("poly"),
      kv::field<&code_k<viterbi_code>>("k"),
      kv::field<&code_invert<viterbi_code>>("invert"),
      kv::field<viterbi_depth>("depth"),
      {}};
  static constexpr auto reset = viterbi_reset;
  static constexpr const char* reset_doc =
      "Start a new capture: metrics favour state 0 and the traceback is refilled before\n"
      "bits come out again.";
  static constexpr kv::StateFns state{viterbi_state_size, viterbi_get_state, viterbi_set_state};
  // A soft value costs the decoder about as much as a few transform samples.
  static constexpr std::uint64_t release_gil_above = 512;
  // Example numbers: 40 repeats of 8 bits give 320 bits, encoded to 640 symbols at n = 2. That is
  // 320 branches; the first depth-1 = 34 of them emit nothing, which leaves 286 bits.
  static constexpr const char* doc =
      "Viterbi(poly, k=7, invert=0, depth=35)\n--\n\n"
      "Streaming soft-decision Viterbi decoder for the codes of ConvEncoder.\n\n"
      "Built with an encoder's arguments it decodes that encoder's output. Soft input is one\n"
      "float32 per channel symbol, log(P(0)/P(1)) (positive means 0; any positive scale\n"
      "decodes alike). A NaN reads as 0 (an erasure) and magnitudes above 2**100 (about\n"
      "1.27e30, infinities included) as 2**100, so a bad value costs at most the bits\n"
      "around it. Decisions come from a fixed-depth traceback: the first depth-1\n"
      "branches after construction or reset emit nothing, then every branch emits the bit\n"
      "of the branch depth-1 back. There is no flush: the last depth-1 bits of a stream\n"
      "wait for more symbols. Streaming in blocks gives the bits of one call.\n\n"
      "Parameters\n----------\n"
      "poly : array_like\n    1 to 6 generator polynomials (uint32), as for ConvEncoder.\n"
      "k : int\n    Constraint length, 2 ... 9.\n"
      "invert : int\n    Output complement mask, as for ConvEncoder.\n"
      "depth : int\n    Traceback depth, >= 1 (about 5*k is usual).\n\n"
      "Raises\n------\nValueError\n    The description is not a usable code, or depth is 0.\n\n"
      "Examples\n--------\n" KV_CODING_SETUP
      ">>> bits = np.tile(np.array([1, 0, 1, 1, 0, 0, 1, 0], np.uint8), 40)\n"
      ">>> sym = coding.ConvEncoder([0o171, 0o133], k=7).encode(bits)\n"
      ">>> soft = np.where(sym == 1, -8.0, 8.0).astype(np.float32)\n"
      ">>> dec = coding.Viterbi([0o171, 0o133], k=7, depth=35).decode(soft)\n"
      ">>> len(dec), bool((dec == bits[:286]).all())\n"
      "(286, True)\n";

  // depth is parsed as unsigned long long and passed on unchanged. viterbi_create refuses a zero
  // depth, which surfaces as ValueError with kVitRefused.
  static Core* create(PyObject* args, PyObject* kw) {
    static const char* kwlist[] = {"poly", "k", "invert", "depth", nullptr};
    PyObject* poly_obj = nullptr;
    unsigned long k = 7, invert = 0;
    unsigned long long depth = 35;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "O|kkK", const_cast<char**>(kwlist), &poly_obj, &k,
                                     &invert, &depth))
      return nullptr;
    kv::Input poly(poly_obj, NPY_UINT32);
    if (!poly) return nullptr;
    return kv::created_or(
        viterbi_create(poly.data<std::uint32_t>(), poly.size(), static_cast<std::uint32_t>(k),
                       static_cast<std::uint32_t>(invert), depth),
        PyExc_ValueError, kVitRefused);
  }

  // decode_max_out depends on how much traceback fill the decoder still needs, so its value
  // changes after each decode and reset. For the depth=1 example, nothing is held back: 4 values
  // at n = 2 give 2 bits. Its first pair (-1, -1) reads as symbols (1, 1), which input 1 produces
  // from state 0.
  static inline PyMethodDef methods[] = {
      kv::bounded_x<ViterbiType, viterbi_decode, viterbi_decode_max_out>(
          "decode",
          "Decode soft symbols, emitting the bits whose traceback is complete.\n\n"
          "A call whose length is not a positive multiple of n is refused silently: it\n"
          "returns an empty array and leaves the decoder as it was.\n\n"
          "Parameters\n----------\n"
          "x : array_like\n    Soft values, converted to float32, n per branch in polynomial order.\n"
          "out : ndarray, optional\n    Writable C-contiguous uint8 array of at least\n"
          "    decode_max_out(len(x)) elements.\n\n"
          "Returns\n-------\nndarray\n    Decoded uint8 bits (a view of out when given).\n\n"
          "Examples\n--------\n" KV_CODING_SETUP
          ">>> v = coding.Viterbi([0o171, 0o133], k=7, depth=1)\n"
          ">>> v.decode(np.array([-1, -1, 1, 1], np.float32))\n"
          "array([1, 0], dtype=uint8)\n"),
      kv::max_out_n<ViterbiType, viterbi_decode_max_out>(
          "decode_max_out",
          "Bits that the next decode call writes for n_in soft values.\n\n"
          "Parameters\n----------\nn_in : int\n    Number of soft values.\n\n"
          "Returns\n-------\nint\n    max(0, n_in // n - fill), fill being the branches the traceback\n"
          "    still needs.\n\n"
          "Examples\n--------\n" KV_CODING_SETUP
          ">>> coding.Viterbi([0o171, 0o133], k=7, depth=35).decode_max_out(640)\n286\n"),
      {},
  };

  // Turns the kernel id that viterbi_kernel reports into the name the "kernel" property returns.
  static const char* kernel_name(const viterbi_t* v) { return viterbi_kernel_name(viterbi_kernel(v)); }
  // The k=3 example can only report "portable", since the doc text requires k >= 5 for the AVX2
  // kernel and k >= 6 for AVX-512.
  static inline PyGetSetDef getset[] = {
      kv::getter<ViterbiType, kernel_name>(
          "kernel",
          "The decoding loop this decoder runs, chosen at construction for its code and\n"
          "this processor: \"avx512\" (blocks of 16 states, k >= 6, AVX-512),\n"
          "\"avx2\" (blocks of 8 states, k >= 5, AVX2) or \"portable\". Every kernel\n"
          "gives the same bits and state blobs; this tells which one timings measure.\n\n"
          "Returns\n-------\nstr\n\n"
          "Examples\n--------\n" KV_CODING_SETUP
          ">>> coding.Viterbi([0o171, 0o133], k=7).kernel in (\"avx512\", \"avx2\", \"portable\")\n"
          "True\n"
          ">>> coding.Viterbi([0o7, 0o5], k=3).kernel\n"
          "'portable'\n"),
      {},
  };
};

}  // namespace

// Only these two functions leave this file; both trait structs sit in the anonymous namespace and
// reach Python through kv::slot.
kv::TypeSlot conv_encoder_type_slot() { return kv::slot<ConvEncoderType>(); }
kv::TypeSlot viterbi_type_slot() { return kv::slot<ViterbiType>(); }
