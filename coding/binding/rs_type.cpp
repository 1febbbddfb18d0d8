// coding.ReedSolomon.
#include "coding/binding/coding_types.h"
#include "coding/core/rs_codec.h"

namespace {

// Each source file defines its own copy of this example prefix, so the docstrings below compile
// independently of interleaver_types.cpp.
#define KV_CODING_SETUP ">>> import numpy as np\n>>> from korvana import coding\n"

// Passed to kv::created_or in create, so it is raised as the ValueError whenever rs_codec_create
// returns null.
constexpr const char* kRsRefused =
    "ReedSolomon: not a usable code \xe2\x80\x94 need an even nroots in 2..64 leaving at least one "
    "information symbol, 2 <= symbol_bits <= 8, a PRIMITIVE field_poly, and a root_stride coprime "
    "with 2**symbol_bits - 1";

// encode(x, out=None): the bounded-output call of rs_codec_encode, except that a
// refusal of information symbols outside the field (the core's 0 for an input of the
// right length) is a ValueError naming the first offending symbol.
PyObject* rs_encode_method(rs_codec_t* rs, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames) {
  // x has no default; out defaults to Py_None so that an output array is supplied when the caller
  // gives none.
  PyObject* slots[2] = {nullptr, Py_None};  // x, out
  if (!kv::parse_objects(args, nargs, kwnames, kv::kXOut, 1, slots)) return nullptr;
  kv::Input in(slots[0], NPY_UINT8);
  if (!in) return nullptr;
  // The output bound comes from rs_codec_encode_max_out, which is n whatever the input length. An
  // out array shorter than n is therefore refused even for the empty result that a wrong-length x
  // produces.
  kv::BoundedOut res(slots[1], NPY_UINT8, kv::need_for<rs_codec_encode_max_out>(rs, in.size()));
  if (!res) return nullptr;
  std::vector<unsigned char> copy;
  // If x and out share memory, the kernel reads from a private copy held in copy. The later symbol
  // scan also reads through src, so it sees the same bytes the kernel saw.
  const std::uint8_t* src = kv::unaliased<std::uint8_t, std::uint8_t>(in, res, copy);
  if (!src) return nullptr;
  std::uint64_t k = 0;
  // k stays 0 if the kernel is not reached, and a failing kv::run returns nullptr, propagating its
  // error.
  if (!kv::run(in.size(), [&] { k = rs_codec_encode(rs, src, in.size(), res.data<std::uint8_t>(),
                                                    res.capacity()); }))
    return nullptr;
  // A 0 from rs_codec_encode has two causes. The length test separates them: a wrong length is not
  // an error and yields an empty array. When the length equals k, the 0 means an out-of-field
  // symbol, so the scan finds the first one. Example: symbol_bits=4 gives limit 16, and a 16 at
  // index 5 raises "got 16 at index 5".
  if (k == 0 && in.size() == rs_codec_k(rs)) {
    const unsigned limit = 1u << rs_codec_symbol_bits(rs);
    for (std::uint64_t i = 0; i < in.size(); ++i) {
      if (src[i] >= limit)
        return PyErr_Format(PyExc_ValueError,
                            "encode: information symbols must be below 2**symbol_bits = %u, "
                            "got %u at index %llu",
                            limit, static_cast<unsigned>(src[i]),
                            static_cast<unsigned long long>(i));
    }
  }
  // For a wrong-length x, k is 0 here, giving the empty array the encode docstring promises.
  return res.finish(k, false);
}

// decode(codeword): corrects a caller's uint8 array in place; no conversion.
PyObject* rs_decode_method(rs_codec_t* rs, kv::Arg arg) {
  PyObject* cw = arg.obj;
  if (!kv::check_target(cw, NPY_UINT8, "codeword")) return nullptr;
  auto* a = reinterpret_cast<PyArrayObject*>(cw);
  const int r = rs_codec_decode(rs, static_cast<std::uint8_t*>(PyArray_DATA(a)),
                                static_cast<std::uint64_t>(PyArray_SIZE(a)));
  return PyLong_FromLong(r);
}

// Unlike decode, the word is only read, so any array_like is converted to uint8 first. The 1 or 0
// from rs_codec_codeword_ok is returned as a Python int, not a bool.
PyObject* rs_codeword_ok_method(rs_codec_t* rs, kv::Arg arg) {
  PyObject* cw = arg.obj;
  kv::Input in(cw, NPY_UINT8);
  if (!in) return nullptr;
  int ok = 0;
  if (!kv::run(in.size(), [&] { ok = rs_codec_codeword_ok(rs, in.data<std::uint8_t>(), in.size()); }))
    return nullptr;
  return PyLong_FromLong(ok);
}

// The coefficients are written straight into the caller's array, which must pass kv::check_target.
// The return value is the core's coefficient count: for nroots=4, out needs at least 5 elements,
// and a 4-element array returns 0.
PyObject* rs_generator_method(rs_codec_t* rs, kv::Arg arg) {
  PyObject* out = arg.obj;
  if (!kv::check_target(out, NPY_UINT8, "out")) return nullptr;
  auto* a = reinterpret_cast<PyArrayObject*>(out);
  const std::uint64_t r = rs_codec_generator(rs, static_cast<std::uint8_t*>(PyArray_DATA(a)),
                                             static_cast<std::uint64_t>(PyArray_SIZE(a)));
  return PyLong_FromUnsignedLongLong(r);
}

// Trait record read by kv::slot; its members supply the name, constructor, destroy function,
// fields, docstring and method and property tables of coding.ReedSolomon.
struct ReedSolomonType {
  using Core = rs_codec_t;
  static constexpr const char* name = "coding.ReedSolomon";
  static constexpr const char* example = "coding.ReedSolomon(nroots=32)";
  static constexpr auto destroy = rs_codec_destroy;
  // The five construction parameters, ending in an empty entry as terminator.
  static inline const kv::Field<Core> fields[] = {
      kv::field<rs_codec_nroots>("nroots"),         kv::field<rs_codec_symbol_bits>("symbol_bits"),
      kv::field<rs_codec_field_poly>("field_poly"), kv::field<rs_codec_first_root>("first_root"),
      kv::field<rs_codec_root_stride>("root_stride"), {}};
  static constexpr const char* doc =
      "ReedSolomon(nroots, symbol_bits=8, field_poly=29, first_root=1, root_stride=1)\n--\n\n"
      "Reed-Solomon codec over GF(2**symbol_bits), n = 2**symbol_bits - 1 symbols per word.\n\n"
      "The generator's roots are alpha**(((first_root + i) * root_stride) mod n) for\n"
      "i < nroots, alpha being x modulo the field polynomial. Words are whole (no\n"
      "shortening, no erasures), one symbol per byte, highest-degree coefficient first;\n"
      "codewords are systematic: k information symbols, then nroots parity symbols. The\n"
      "decoder corrects up to e = nroots / 2 symbol errors; beyond that it may fail (-1) or\n"
      "land on another codeword. No dual-basis or other symbol conversion is applied.\n\n"
      "Parameters\n----------\n"
      "nroots : int\n    Parity symbols: even, 2 ... 64, below n.\n"
      "symbol_bits : int\n    J, 2 ... 8.\n"
      "field_poly : int\n    The field polynomial without its x**J term (low 16 bits kept): odd,\n"
      "    below 2**J and primitive. 29 is x^8 + x^4 + x^3 + x^2 + 1.\n"
      "first_root : int\n    First consecutive root exponent j0.\n"
      "root_stride : int\n    Root stride s, coprime with n.\n\n"
      "Raises\n------\nValueError\n    The parameters do not name a usable code.\n\n"
      "Examples\n--------\n" KV_CODING_SETUP
      ">>> rs = coding.ReedSolomon(nroots=4, symbol_bits=4, field_poly=3)\n"
      ">>> rs.encode(np.arange(11, dtype=np.uint8))[11:]\n"
      "array([12, 14,  8,  3], dtype=uint8)\n";

  // "k|kkkk" makes nroots the only required argument. The defaults give GF(256) with field_poly
  // 29, whose docstring expands it as x^8 + x^4 + x^3 + x^2 + 1, and first_root = root_stride = 1.
  // Each value is narrowed to std::uint32_t for rs_codec_create. A null result becomes
  // ValueError(kRsRefused).
  static Core* create(PyObject* args, PyObject* kw) {
    static const char* kwlist[] = {"nroots", "symbol_bits", "field_poly", "first_root",
                                   "root_stride", nullptr};
    unsigned long nroots = 0, symbol_bits = 8, field_poly = 29, first_root = 1, root_stride = 1;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "k|kkkk", const_cast<char**>(kwlist), &nroots,
                                     &symbol_bits, &field_poly, &first_root, &root_stride))
      return nullptr;
    return kv::created_or(
        rs_codec_create(static_cast<std::uint32_t>(nroots), static_cast<std::uint32_t>(symbol_bits),
                        static_cast<std::uint32_t>(field_poly),
                        static_cast<std::uint32_t>(first_root),
                        static_cast<std::uint32_t>(root_stride)),
        PyExc_ValueError, kRsRefused);
  }

  // encode and decode are custom wrappers. syndromes uses the generic bounded_x helper with
  // rs_codec_syndromes_max_out as its bound, and the two *_max_out entries report n and nroots
  // whatever n_in is.
  static inline PyMethodDef methods[] = {
      kv::method<ReedSolomonType, &rs_encode_method>(
          "encode",
          "Encode k information symbols into a systematic codeword.\n\n"
          "Parameters\n----------\n"
          "x : array_like\n    k information symbols, converted to uint8, each below\n"
          "    2**symbol_bits.\n"
          "out : ndarray, optional\n    Writable C-contiguous uint8 array of at least n elements.\n\n"
          "Returns\n-------\nndarray\n    The n-symbol codeword (a view of out when given); empty when\n"
          "    len(x) != k.\n\n"
          "Raises\n------\nValueError\n    An information symbol is 2**symbol_bits or more (out is then\n"
          "    left as it was).\n\n"
          "Examples\n--------\n" KV_CODING_SETUP
          ">>> rs = coding.ReedSolomon(nroots=32)\n"
          ">>> int(rs.encode(np.zeros(223, np.uint8)).sum())\n0\n"),
      kv::max_out_n<ReedSolomonType, rs_codec_encode_max_out>(
          "encode_max_out",
          "Capacity of encode's output: n, whatever n_in.\n\n"
          "Parameters\n----------\nn_in : int\n    Number of input symbols (not used).\n\n"
          "Returns\n-------\nint\n    n.\n\n"
          "Examples\n--------\n" KV_CODING_SETUP
          ">>> coding.ReedSolomon(nroots=32).encode_max_out(223)\n255\n"),
      kv::method<ReedSolomonType, &rs_decode_method>(
          "decode",
          "Correct a received word in place.\n\n"
          "Parameters\n----------\n"
          "codeword : ndarray\n    Writable C-contiguous uint8 array of n symbols (not converted).\n\n"
          "Returns\n-------\nint\n    Symbols corrected (>= 1), 0 for a codeword, -1 when no codeword lies\n"
          "    within e symbols or a symbol is 2**symbol_bits or more (the array is then\n"
          "    untouched), -2 for a length other than n.\n\n"
          "Raises\n------\nTypeError\n    codeword is not a writable, C-contiguous uint8 ndarray.\n\n"
          "Examples\n--------\n" KV_CODING_SETUP
          ">>> rs = coding.ReedSolomon(nroots=32)\n"
          ">>> cw = rs.encode(np.arange(223, dtype=np.uint8))\n"
          ">>> cw[3] ^= 0xFF; cw[40] ^= 0x01\n"
          ">>> rs.decode(cw), bool((cw[:223] == np.arange(223)).all())\n"
          "(2, True)\n"),
      kv::bounded_x<ReedSolomonType, rs_codec_syndromes, rs_codec_syndromes_max_out>(
          "syndromes",
          "Syndromes S_i = w(r_i) of a received word.\n\n"
          "Parameters\n----------\n"
          "x : array_like\n    n symbols, converted to uint8.\n"
          "out : ndarray, optional\n    Writable C-contiguous uint8 array of at least nroots elements.\n\n"
          "Returns\n-------\nndarray\n    nroots uint8 syndromes, all zero for a codeword; empty when\n"
          "    len(x) != n.\n\n"
          "Examples\n--------\n" KV_CODING_SETUP
          ">>> coding.ReedSolomon(nroots=4, symbol_bits=4, field_poly=3).syndromes(np.zeros(15, np.uint8))\n"
          "array([0, 0, 0, 0], dtype=uint8)\n"),
      kv::max_out_n<ReedSolomonType, rs_codec_syndromes_max_out>(
          "syndromes_max_out",
          "Capacity of syndromes' output: nroots, whatever n_in.\n\n"
          "Parameters\n----------\nn_in : int\n    Number of input symbols (not used).\n\n"
          "Returns\n-------\nint\n    nroots.\n\n"
          "Examples\n--------\n" KV_CODING_SETUP
          ">>> coding.ReedSolomon(nroots=32).syndromes_max_out(255)\n32\n"),
      kv::method<ReedSolomonType, &rs_codeword_ok_method>(
          "codeword_ok",
          "Whether a word is a codeword.\n\n"
          "Parameters\n----------\n"
          "codeword : array_like\n    Symbols, converted to uint8.\n\n"
          "Returns\n-------\nint\n    1 when it has n symbols, each below 2**symbol_bits, and every\n"
          "    syndrome is zero, else 0.\n\n"
          "Examples\n--------\n" KV_CODING_SETUP
          ">>> rs = coding.ReedSolomon(nroots=32)\n"
          ">>> rs.codeword_ok(np.zeros(255, np.uint8)), rs.codeword_ok(np.zeros(254, np.uint8))\n"
          "(1, 0)\n"),
      kv::method<ReedSolomonType, &rs_generator_method>(
          "generator",
          "Copy the generator polynomial's coefficients into out, out[i] for x**i.\n\n"
          "Parameters\n----------\n"
          "out : ndarray\n    Writable C-contiguous uint8 array (not converted).\n\n"
          "Returns\n-------\nint\n    nroots + 1 coefficients written, or 0 when out has nroots\n"
          "    elements or fewer.\n\n"
          "Examples\n--------\n" KV_CODING_SETUP
          ">>> g = np.zeros(5, np.uint8)\n"
          ">>> coding.ReedSolomon(nroots=4, symbol_bits=4, field_poly=3).generator(g), g\n"
          "(5, array([ 7,  8, 12, 13,  1], dtype=uint8))\n"),
      {},
  };

  // n, k and e are derived values. For nroots=32 with 8-bit symbols, n = 2**8 - 1 = 255, k = 255 -
  // 32 = 223 and e = 32 / 2 = 16, matching the examples.
  static inline PyGetSetDef getset[] = {
      kv::getter<ReedSolomonType, rs_codec_n>("n",
                                              "Codeword length 2**symbol_bits - 1.\n\n"
                                              "Returns\n-------\nint\n\n"
                                              "Examples\n--------\n" KV_CODING_SETUP
                                              ">>> coding.ReedSolomon(nroots=32).n\n255\n"),
      kv::getter<ReedSolomonType, rs_codec_k>("k",
                                              "Information symbols per codeword, n - nroots.\n\n"
                                              "Returns\n-------\nint\n\n"
                                              "Examples\n--------\n" KV_CODING_SETUP
                                              ">>> coding.ReedSolomon(nroots=32).k\n223\n"),
      kv::getter<ReedSolomonType, rs_codec_e>("e",
                                              "Correctable symbol errors, nroots / 2.\n\n"
                                              "Returns\n-------\nint\n\n"
                                              "Examples\n--------\n" KV_CODING_SETUP
                                              ">>> coding.ReedSolomon(nroots=32).e\n16\n"),
      kv::getter<ReedSolomonType, rs_codec_nroots>("nroots",
                                                   "Parity symbols per codeword.\n\n"
                                                   "Returns\n-------\nint\n\n"
                                                   "Examples\n--------\n" KV_CODING_SETUP
                                                   ">>> coding.ReedSolomon(nroots=32).nroots\n32\n"),
      kv::getter<ReedSolomonType, rs_codec_symbol_bits>(
          "symbol_bits",
          "Bits per symbol, J.\n\n"
          "Returns\n-------\nint\n\n"
          "Examples\n--------\n" KV_CODING_SETUP
          ">>> coding.ReedSolomon(nroots=4, symbol_bits=4, field_poly=3).symbol_bits\n4\n"),
      {},
  };
};

}  // namespace

// Registration entry point, built by kv::slot from ReedSolomonType.
kv::TypeSlot reed_solomon_type_slot() { return kv::slot<ReedSolomonType>(); }
