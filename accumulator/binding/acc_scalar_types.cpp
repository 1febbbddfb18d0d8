// accumulator.AccF32 and accumulator.AccCf64: scalar running sums. The two types
// share every method shape; only the total's type (float32 or complex128) differs.
#include "accumulator/binding/accumulator_types.h"
#include "common/binding/calls.h"
#include "accumulator/core/acc_cf64.h"
#include "accumulator/core/acc_f32.h"

namespace {

// Prefix of every example block in the docstrings below, carrying the imports the later example
// lines rely on. It is joined to neighbouring string literals at compile time, so it must stay a
// plain literal.
#define KV_ACC_SETUP ">>> import numpy as np\n>>> from korvana import accumulator\n"

// Keyword name table for add2d's kv::array_call; nullptr ends it.
inline constexpr const char* kX[] = {"x", nullptr};
// Names for weighted's two slots, in slot order: slots[0] is x and slots[1] is h, so swapping the
// entries would swap samples and weights.
inline constexpr const char* kXH[] = {"x", "h", nullptr};

// The total as a Python number: float for float32, complex for complex128.
PyObject* to_py(float v) { return PyFloat_FromDouble(static_cast<double>(v)); }
// The core function's return type picks the overload in total and total_field. Both complex parts
// go out as float64, and the float32 total widens to double exactly, so a stored 0.1f reads back
// as float(np.float32(0.1)), not as 0.1.
PyObject* to_py(cf64_t v) { return PyComplex_FromDoubles(v.re, v.im); }

// A scalar argument as format "f" (narrowed from double, no range check) or "D"
// takes it. False with the exception set.
bool from_py(PyObject* o, float* v) {
  const double d = PyFloat_AsDouble(o);  // may run the caller's __float__
  // PyFloat_AsDouble also returns -1.0 on error, and -1.0 is a valid sample, so only
  // PyErr_Occurred can tell the two apart.
  if (d == -1.0 && PyErr_Occurred()) return false;
  *v = static_cast<float>(d);
  return true;
}
// Serves AccCf64's step and set_acc. A Python int or float arrives with an imaginary part of 0.0,
// which is why step(3) adds 3+0j.
bool from_py(PyObject* o, cf64_t* v) {
  const Py_complex c = PyComplex_AsCComplex(o);  // may run __complex__ or __float__
  if (PyErr_Occurred()) return false;
  *v = {c.real, c.imag};
  return true;
}

// `step(v)`, `set_acc(v)`: one positional scalar.
template <auto CoreFn>
PyObject* scalar_arg(typename kv::Fn<decltype(CoreFn)>::Core* c, kv::Arg arg) {
  // The lambda is called with CoreFn only to deduce its parameter types. For acc_f32_step, C is
  // acc_f32_t and V is float; for acc_cf64_step, V is cf64_t. V then selects the from_py overload,
  // so this one template serves step and set_acc of both types.
  return [&]<class C, class V>(void (*)(C*, V)) -> PyObject* {
    V v{};
    // A failed conversion returns NULL with from_py's exception set, before the core runs, so the
    // total is not touched.
    if (!from_py(arg.obj, &v)) return nullptr;
    // The 0 given to kv::run is the amount of block work for this call; block_arg passes in.size()
    // and weighted passes the term count. A false result becomes a NULL return.
    if (!kv::run(0, [&] { CoreFn(c, v); })) return nullptr;
    Py_RETURN_NONE;
  }(CoreFn);
}

// `steps(x)`: one positional array-like, read flat.
template <auto CoreFn>
PyObject* block_arg(typename kv::Fn<decltype(CoreFn)>::Core* c, kv::Arg arg) {
  // Same deduction as in scalar_arg: In is the core's sample type, float for acc_f32_steps and
  // cf64_t for acc_cf64_steps, and npy_type_of<In> names the dtype that x is converted to.
  return [&]<class C, class In>(void (*)(C*, const In*, std::uint64_t)) -> PyObject* {
    kv::Input in(arg.obj, kv::npy_type_of<In>());
    // When conversion fails, for example on the float64 array that AccF32.steps refuses, the
    // method returns NULL with the exception set.
    if (!in) return nullptr;
    // An empty array still reaches the core with size 0. acc_cf64_steps returns early on it, and
    // acc_f32_steps hands back the unchanged total.
    if (!kv::run(in.size(), [&] { CoreFn(c, in.data<In>(), in.size()); })) return nullptr;
    Py_RETURN_NONE;
  }(CoreFn);
}

// `madd(x, h)`, `madd2d(x, h)`: samples and float32 weights, both read flat. x is
// converted first; when h fails, x is released and the total is left alone.
template <auto CoreFn>
PyObject* weighted(typename kv::Fn<decltype(CoreFn)>::Core* c, PyObject* const* args,
                   Py_ssize_t nargs, PyObject* kwnames) {
  // The deduced core signature takes two buffers, each with its own length. The core takes the
  // shorter length itself, so x.size() and h.size() are passed unclipped.
  return [&]<class C, class In>(void (*)(C*, const In*, std::uint64_t, const float*,
                                         std::uint64_t)) -> PyObject* {
    PyObject* slots[2] = {nullptr, nullptr};
    // x and h are gathered into slots either positionally or by the names in kXH. A parse failure
    // returns NULL before any array is converted.
    if (!kv::parse_objects(args, nargs, kwnames, kXH, 2, slots)) return nullptr;
    kv::Input x(slots[0], kv::npy_type_of<In>());
    if (!x) return nullptr;
    // The weights are converted to float32 for both types; acc_cf64_madd widens each weight to
    // float64 itself.
    kv::Input h(slots[1], NPY_FLOAT32);
    if (!h) return nullptr;
    // terms only sizes the kv::run call and matches the core's own minimum. For example, x of 4
    // and h of 2 give 2, so madd([1, 2, 3, 4], [1, 1]) adds 1 + 2 = 3.
    const std::uint64_t terms = x.size() < h.size() ? x.size() : h.size();
    if (!kv::run(terms, [&] { CoreFn(c, x.data<In>(), x.size(), h.data<float>(), h.size()); }))
      return nullptr;
    Py_RETURN_NONE;
  }(CoreFn);
}

// `get()`, `get_acc()`, `dump()`: the total (dump also zeroes it).
template <auto CoreFn>
PyObject* total(typename kv::Fn<decltype(CoreFn)>::Core* c) {
  // decltype(CoreFn(c)) does not call CoreFn. It only names the result type, float or cf64_t, and
  // that type also selects the to_py overload.
  decltype(CoreFn(c)) v{};
  // For dump, the read and the zeroing both happen inside this one core call, so the value
  // returned is the total from just before it was cleared.
  if (!kv::run(0, [&] { v = CoreFn(c); })) return nullptr;
  return to_py(v);
}

// The total shown by repr (the state blob, not the constructor, carries it on copies).
template <auto CoreFn>
PyObject* total_field(typename kv::Fn<decltype(CoreFn)>::Core* c) {
  // Unlike total, this calls the core directly, without kv::run, and builds the Python number
  // straight from the current total.
  return to_py(CoreFn(c));
}

// ---------------------------------------------------------------- AccF32

#define KV_F32_NEW ">>> a = accumulator.AccF32()\n"

// Static description of accumulator.AccF32, read at compile time by the kv::slot and kv::method
// templates. Every wrapper named in it is instantiated with an acc_f32_* core function, which
// fixes the float32 types throughout.
struct AccF32Type {
  using Core = acc_f32_t;
  static constexpr const char* name = "accumulator.AccF32";
  static constexpr const char* example = "accumulator.AccF32()";
  static constexpr auto destroy = acc_f32_destroy;
  // Ends with an empty {} entry. Its one field, acc, is read through total_field, not through the
  // get method.
  static inline const kv::Field<Core> fields[] = {
      kv::field<total_field<acc_f32_get>>("acc", kv::kShown),
      {}};
  static constexpr auto reset = acc_f32_reset;
  // Matches acc_f32_reset, which writes 0.0f; the core keeps no copy of the constructor's value to
  // return to.
  static constexpr const char* reset_doc =
      "Set the total to 0.0 (not to the value given at construction).";
  // Size, save and load functions for the state blob. The core sizes the blob as
  // kv::kStateHeaderSize + 4, header plus one float32 total.
  static constexpr kv::StateFns state{acc_f32_state_size, acc_f32_get_state, acc_f32_set_state};
  static constexpr const char* doc =
      "AccF32(acc=0.0)\n--\n\n"
      "Single-precision running sum: one float32 total carried across calls.\n\n"
      "Samples are added one at a time (step), as blocks of any shape (steps, add2d) or as\n"
      "a dot product with float32 weights (madd, madd2d). The total is read by get or\n"
      "get_acc, or read and zeroed in one call by dump. All arithmetic is float32; blocks\n"
      "of 32 or more samples are summed in interleaved partial sums, so a block's result\n"
      "can differ from strictly sequential float32 addition in the last bits (it is\n"
      "usually closer to the exact sum).\n\n"
      "Parameters\n----------\n"
      "acc : float\n    Starting total, rounded to float32. Not remembered: reset returns to 0.0.\n\n"
      "Raises\n------\n"
      "MemoryError\n    \"acc_f32_create returned NULL\" when memory runs out.\n\n"
      "Examples\n--------\n" KV_ACC_SETUP KV_F32_NEW
      ">>> a.step(3.0)\n"
      ">>> a.step(4.0)\n"
      ">>> a.dump()\n7.0\n"
      ">>> a.get()\n0.0\n";

  // Format "|f" makes acc optional and keyword-capable; Python reads a double and narrows it to
  // float. With no argument acc stays 0.0f. On a parse error this returns nullptr with the
  // exception already set.
  static Core* create(PyObject* args, PyObject* kw) {
    // The list is static so it outlives the call. The const_cast only matches the char** parameter
    // of PyArg_ParseTupleAndKeywords.
    static const char* kwlist[] = {"acc", nullptr};
    float acc = 0.0f;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "|f", const_cast<char**>(kwlist), &acc))
      return nullptr;
    // The name given to kv::created is the one the class doc quotes in its MemoryError message.
    return kv::created(acc_f32_create(acc), "acc_f32_create");
  }

  // The table ends in the {} sentinel. madd and madd2d share weighted<acc_f32_madd>, and get and
  // get_acc share total<acc_f32_get>, so each pair behaves identically. add2d goes through
  // kv::array_call with kX rather than through block_arg.
  static inline PyMethodDef methods[] = {
      kv::method<AccF32Type, &scalar_arg<acc_f32_step>>(
          "step",
          "Add one sample to the total.\n\n"
          "Parameters\n----------\n"
          "x : float\n    The sample (positional only), rounded to float32.\n\n"
          "Returns\n-------\nNone\n\n"
          "Examples\n--------\n" KV_ACC_SETUP KV_F32_NEW
          ">>> a.step(2.5)\n"
          ">>> a.get()\n2.5\n"),
      kv::method<AccF32Type, &block_arg<acc_f32_steps>>(
          "steps",
          "Add every sample of a block to the total.\n\n"
          "Parameters\n----------\n"
          "x : array_like\n    The samples (positional only), converted to float32 (safe casts only:\n"
          "    a float64 array is refused) and read flat in C order.\n\n"
          "Returns\n-------\nNone\n\n"
          "Examples\n--------\n" KV_ACC_SETUP
          ">>> a = accumulator.AccF32(1.0)\n"
          ">>> a.steps(np.arange(100, dtype=np.float32))\n"
          ">>> a.get()\n4951.0\n"),
      kv::method<AccF32Type, &weighted<acc_f32_madd>>(
          "madd",
          "Add the dot product of samples and weights: sum of x[i] * h[i].\n\n"
          "Each product is rounded to float32. The shorter of x and h sets the number of\n"
          "terms; an empty one adds nothing.\n\n"
          "Parameters\n----------\n"
          "x : array_like\n    Samples, converted to float32 and read flat.\n"
          "h : array_like\n    Weights, converted to float32 and read flat.\n\n"
          "Returns\n-------\nNone\n\n"
          "Examples\n--------\n" KV_ACC_SETUP KV_F32_NEW
          ">>> a.madd([1, 2, 3, 4], [0.5, 0.5, 0.5, 0.5])\n"
          ">>> a.get()\n5.0\n"
          ">>> a.madd([1, 2, 3, 4], [1, 1])\n"
          ">>> a.get()\n8.0\n"),
      kv::method<AccF32Type, &kv::array_call<acc_f32_add2d, kX, true>>(
          "add2d",
          "Add every sample of an array of any shape: the same as steps on its flat view.\n\n"
          "Parameters\n----------\n"
          "x : array_like\n    The samples, converted to float32 and read in C order.\n\n"
          "Returns\n-------\nNone\n\n"
          "Examples\n--------\n" KV_ACC_SETUP KV_F32_NEW
          ">>> a.add2d([[1, 2], [3, 4]])\n"
          ">>> a.get()\n10.0\n"),
      kv::method<AccF32Type, &weighted<acc_f32_madd>>(
          "madd2d",
          "Add the dot product of two arrays of any shapes, read flat: the same as madd on\n"
          "their flat views.\n\n"
          "Parameters\n----------\n"
          "x : array_like\n    Samples, converted to float32 and read in C order.\n"
          "h : array_like\n    Weights, converted to float32 and read in C order.\n\n"
          "Returns\n-------\nNone\n\n"
          "Examples\n--------\n" KV_ACC_SETUP KV_F32_NEW
          ">>> a.madd2d(np.ones((2, 3), np.float32), np.full((3, 2), 2.0, np.float32))\n"
          ">>> a.get()\n12.0\n"),
      kv::method<AccF32Type, &total<acc_f32_get>>(
          "get",
          "The current total.\n\n"
          "Returns\n-------\nfloat\n    The float32 total as a Python float.\n\n"
          "Examples\n--------\n" KV_ACC_SETUP
          ">>> accumulator.AccF32(0.25).get()\n0.25\n"),
      kv::method<AccF32Type, &total<acc_f32_get>>(
          "get_acc",
          "The current total (the same as get).\n\n"
          "Returns\n-------\nfloat\n    The float32 total as a Python float.\n\n"
          "Examples\n--------\n" KV_ACC_SETUP
          ">>> accumulator.AccF32(-1.5).get_acc()\n-1.5\n"),
      kv::method<AccF32Type, &scalar_arg<acc_f32_set>>(
          "set_acc",
          "Replace the total.\n\n"
          "Parameters\n----------\n"
          "v : float\n    The new total (positional only), rounded to float32.\n\n"
          "Returns\n-------\nNone\n\n"
          "Examples\n--------\n" KV_ACC_SETUP KV_F32_NEW
          ">>> a.set_acc(0.1)\n"
          ">>> a.get() == float(np.float32(0.1))\nTrue\n"),
      kv::method<AccF32Type, &total<acc_f32_dump>>(
          "dump",
          "Read the total and zero it in the same call: close one period, start the next.\n\n"
          "Returns\n-------\nfloat\n    The total before zeroing.\n\n"
          "Examples\n--------\n" KV_ACC_SETUP KV_F32_NEW
          ">>> a.steps([1, 2, 3])\n"
          ">>> a.dump()\n6.0\n"
          ">>> a.dump()\n0.0\n"),
      {},
  };
};

// ---------------------------------------------------------------- AccCf64

#define KV_CF64_NEW ">>> a = accumulator.AccCf64()\n"

// Same layout as AccF32Type, with a cf64_t total. Each wrapper template resolves to the complex
// overloads of from_py and to_py through the acc_cf64_* signatures.
struct AccCf64Type {
  using Core = acc_cf64_t;
  static constexpr const char* name = "accumulator.AccCf64";
  static constexpr const char* example = "accumulator.AccCf64()";
  static constexpr auto destroy = acc_cf64_destroy;
  static inline const kv::Field<Core> fields[] = {
      kv::field<total_field<acc_cf64_get>>("acc", kv::kShown),
      {}};
  static constexpr auto reset = acc_cf64_reset;
  static constexpr const char* reset_doc =
      "Set the total to 0j, both parts (not to the value given at construction).";
  static constexpr kv::StateFns state{acc_cf64_state_size, acc_cf64_get_state,
                                      acc_cf64_set_state};
  static constexpr const char* doc =
      "AccCf64(acc=0j)\n--\n\n"
      "Double-precision complex running sum: one complex128 total carried across calls.\n\n"
      "Samples are added one at a time (step), as blocks of any shape (steps, add2d) or as\n"
      "a dot product with real float32 weights (madd, madd2d). The total is read by get or\n"
      "get_acc, or read and zeroed in one call by dump. All arithmetic is float64. A block\n"
      "is summed by itself from zero, then added to the total (blocks of 8 or more in\n"
      "interleaved partial sums); madd adds each product to the total strictly in order.\n\n"
      "Parameters\n----------\n"
      "acc : complex\n    Starting total. Not remembered: reset returns to 0j.\n\n"
      "Raises\n------\n"
      "MemoryError\n    \"acc_cf64_create returned NULL\" when memory runs out.\n\n"
      "Examples\n--------\n" KV_ACC_SETUP KV_CF64_NEW
      ">>> a.steps([1+0j, 2+1j, 3+2j])\n"
      ">>> a.dump()\n(6+3j)\n"
      ">>> a.get()\n0j\n";

  // Format "|D" fills a Py_complex and also accepts a float or an int, so AccCf64(3) starts at
  // 3+0j. Its real and imaginary parts are copied field by field into cf64_t.
  static Core* create(PyObject* args, PyObject* kw) {
    static const char* kwlist[] = {"acc", nullptr};
    Py_complex acc = {0.0, 0.0};
    if (!PyArg_ParseTupleAndKeywords(args, kw, "|D", const_cast<char**>(kwlist), &acc))
      return nullptr;
    return kv::created(acc_cf64_create(cf64_t{acc.real, acc.imag}), "acc_cf64_create");
  }

  // The pairs are the same as in AccF32: madd and madd2d share one wrapper, as do get and get_acc.
  // In the madd example, [1j, 2j, 3j] with [2, 2] has 2 terms, adding 2j + 4j to 5 to give 5+6j.
  static inline PyMethodDef methods[] = {
      kv::method<AccCf64Type, &scalar_arg<acc_cf64_step>>(
          "step",
          "Add one sample to the total.\n\n"
          "Parameters\n----------\n"
          "x : complex\n    The sample (positional only); a real number counts as x + 0j.\n\n"
          "Returns\n-------\nNone\n\n"
          "Examples\n--------\n" KV_ACC_SETUP KV_CF64_NEW
          ">>> a.step(1 - 2j)\n"
          ">>> a.step(3)\n"
          ">>> a.get()\n(4-2j)\n"),
      kv::method<AccCf64Type, &block_arg<acc_cf64_steps>>(
          "steps",
          "Add every sample of a block to the total.\n\n"
          "The block is summed by itself from zero, then added; an empty block changes\n"
          "nothing.\n\n"
          "Parameters\n----------\n"
          "x : array_like\n    The samples (positional only), converted to complex128 and read flat\n"
          "    in C order.\n\n"
          "Returns\n-------\nNone\n\n"
          "Examples\n--------\n" KV_ACC_SETUP KV_CF64_NEW
          ">>> a.steps(np.full(100, 1 + 1j))\n"
          ">>> a.get()\n(100+100j)\n"),
      kv::method<AccCf64Type, &weighted<acc_cf64_madd>>(
          "madd",
          "Add the dot product of samples and real weights: sum of x[i] * h[i].\n\n"
          "Each weight, widened to float64, multiplies both parts of its sample; the\n"
          "products are added to the total in order. The shorter of x and h sets the number\n"
          "of terms; an empty one adds nothing.\n\n"
          "Parameters\n----------\n"
          "x : array_like\n    Samples, converted to complex128 and read flat.\n"
          "h : array_like\n    Weights, converted to float32 (safe casts only) and read flat.\n\n"
          "Returns\n-------\nNone\n\n"
          "Examples\n--------\n" KV_ACC_SETUP KV_CF64_NEW
          ">>> a.madd([1, 2, 3, 4], [0.5, 0.5, 0.5, 0.5])\n"
          ">>> a.get()\n(5+0j)\n"
          ">>> a.madd([1j, 2j, 3j], [2, 2])\n"
          ">>> a.get()\n(5+6j)\n"),
      kv::method<AccCf64Type, &kv::array_call<acc_cf64_add2d, kX, true>>(
          "add2d",
          "Add every sample of an array of any shape: the same as steps on its flat view.\n\n"
          "Parameters\n----------\n"
          "x : array_like\n    The samples, converted to complex128 and read in C order.\n\n"
          "Returns\n-------\nNone\n\n"
          "Examples\n--------\n" KV_ACC_SETUP KV_CF64_NEW
          ">>> a.add2d([[1, 2j], [3, 4j]])\n"
          ">>> a.get()\n(4+6j)\n"),
      kv::method<AccCf64Type, &weighted<acc_cf64_madd>>(
          "madd2d",
          "Add the dot product of two arrays of any shapes, read flat: the same as madd on\n"
          "their flat views.\n\n"
          "Parameters\n----------\n"
          "x : array_like\n    Samples, converted to complex128 and read in C order.\n"
          "h : array_like\n    Weights, converted to float32 and read in C order.\n\n"
          "Returns\n-------\nNone\n\n"
          "Examples\n--------\n" KV_ACC_SETUP KV_CF64_NEW
          ">>> a.madd2d(np.full((2, 2), 1 + 1j), np.full(4, 0.25, np.float32))\n"
          ">>> a.get()\n(1+1j)\n"),
      kv::method<AccCf64Type, &total<acc_cf64_get>>(
          "get",
          "The current total.\n\n"
          "Returns\n-------\ncomplex\n\n"
          "Examples\n--------\n" KV_ACC_SETUP
          ">>> accumulator.AccCf64(2 - 1j).get()\n(2-1j)\n"),
      kv::method<AccCf64Type, &total<acc_cf64_get>>(
          "get_acc",
          "The current total (the same as get).\n\n"
          "Returns\n-------\ncomplex\n\n"
          "Examples\n--------\n" KV_ACC_SETUP
          ">>> accumulator.AccCf64(0.5j).get_acc()\n0.5j\n"),
      kv::method<AccCf64Type, &scalar_arg<acc_cf64_set>>(
          "set_acc",
          "Replace the total.\n\n"
          "Parameters\n----------\n"
          "v : complex\n    The new total (positional only).\n\n"
          "Returns\n-------\nNone\n\n"
          "Examples\n--------\n" KV_ACC_SETUP KV_CF64_NEW
          ">>> a.set_acc(1 + 2j)\n"
          ">>> a.get()\n(1+2j)\n"),
      kv::method<AccCf64Type, &total<acc_cf64_dump>>(
          "dump",
          "Read the total and zero both parts in the same call: close one period, start the\n"
          "next.\n\n"
          "Returns\n-------\ncomplex\n    The total before zeroing.\n\n"
          "Examples\n--------\n" KV_ACC_SETUP KV_CF64_NEW
          ">>> a.step(3 + 4j)\n"
          ">>> a.dump()\n(3+4j)\n"
          ">>> a.dump()\n0j\n"),
      {},
  };
};

}  // namespace

// These two functions are the only definitions this file exports. Each hands its struct to
// kv::slot, and PyInit_accumulator in module.cpp calls both.
kv::TypeSlot acc_f32_type_slot() { return kv::slot<AccF32Type>(); }
kv::TypeSlot acc_cf64_type_slot() { return kv::slot<AccCf64Type>(); }
