// filter.MovingAverage.
#include "common/binding/protocol.h"
#include "filter/binding/filter_types.h"
#include "filter/core/boxcar.h"

namespace {

// The two import lines that open every Examples section below, so each example runs on its own.
// Adjacent string literals join at compile time, so the macro can sit between them.
#define KV_BOX_SETUP ">>> import numpy as np\n>>> from korvana import filter\n"

// step(x): one Python number (complex, float or int) narrowed to complex64.
PyObject* boxcar_step_py(boxcar_t* b, kv::Arg x) {
  // Python code may run here, so kv::run is called only after the conversion, and only once no
  // error is pending.
  const Py_complex v = PyComplex_AsCComplex(x.obj);  // may run the caller's __complex__
  // A result of -1.0 is also a valid value, so only a pending error marks failure. For example,
  // step(-1) gives -1.0 with no error set and goes on.
  if (v.real == -1.0 && PyErr_Occurred()) return nullptr;
  // Both parts are narrowed from double to single precision before they reach the core.
  const cf32_t in{static_cast<float>(v.real), static_cast<float>(v.imag)};
  cf32_t y{};
  // y is assigned only inside the callback, so it is read only when kv::run reports success;
  // otherwise null is returned at once.
  if (!kv::run(0, [&] { y = boxcar_step(b, in); })) return nullptr;
  // The single-precision output is widened back to double for Python's complex type.
  return PyComplex_FromDoubles(y.re, y.im);
}

// Describes the Python type to kv::slot: the name, the docs, creation and destruction, reset and
// state functions of the boxcar core, and the method and attribute tables.
struct BoxcarType {
  using Core = boxcar_t;
  static constexpr const char* name = "filter.MovingAverage";
  static constexpr const char* example = "filter.MovingAverage(len=4)";
  static constexpr auto destroy = boxcar_destroy;
  // The field list ends with an empty entry.
  static inline const kv::Field<Core> fields[] = {
      kv::field<boxcar_len>("len"),
      kv::field<boxcar_gain>("gain"),
      {}};
  static constexpr auto reset = boxcar_reset;
  static constexpr const char* reset_doc =
      "Empty the window: the next len - 1 outputs ramp in again; len and gain stay.";
  // The blob is always 576 bytes. boxcar_set_state returns -4, and leaves the record unchanged,
  // for a wrong header, a len outside 1..64, or a pos not below len.
  static constexpr kv::StateFns state{boxcar_state_size, boxcar_get_state, boxcar_set_state};
  static constexpr const char* doc =
      "MovingAverage(len=4, gain=1.0)\n--\n\n"
      "O(1) boxcar moving average of complex64 samples with an output gain.\n\n"
      "Each output is gain * (sum of the last len inputs) / len. A running sum makes\n"
      "every sample cost the same whatever len is; it is never recomputed, so float32\n"
      "rounding residue can build up over very long streams until reset(). After\n"
      "construction or reset the window fills from zeros (the first len - 1 outputs\n"
      "ramp in). Sample-by-sample and block calls give identical results. The state\n"
      "blob holds the whole record, len and gain included.\n\n"
      "Parameters\n----------\n"
      "len : int\n    Window length, 1 to 64.\n"
      "gain : float\n    Output gain (settable later).\n\n"
      "Raises\n------\n"
      "MemoryError\n    \"boxcar_create returned NULL\" for len 0 or above 64 (a negative len\n"
      "    wraps to a huge value).\n\n"
      "Examples\n--------\n" KV_BOX_SETUP
      ">>> m = filter.MovingAverage(len=2)\n"
      ">>> m.steps([1, 1, 1]).real\n"
      "array([0.5, 1. , 1. ], dtype=float32)\n";

  static Core* create(PyObject* args, PyObject* kw) {
    static const char* kwlist[] = {"len", "gain", nullptr};
    // Defaults for arguments that are not given. Both are optional ("|Kd"), so MovingAverage()
    // gives len 4 and gain 1.0.
    unsigned long long len = 4;
    double gain = 1.0;
    // "K" converts without an overflow check, so len=-1 arrives as 2**64 - 1 and boxcar_create
    // rejects it.
    if (!PyArg_ParseTupleAndKeywords(args, kw, "|Kd", const_cast<char**>(kwlist), &len, &gain))
      return nullptr;
    // A null from boxcar_create (len 0, len above 64, or no memory) becomes the docstring's error
    // through kv::created.
    return kv::created(boxcar_create(len, gain), "boxcar_create");
  }

  // step goes through boxcar_step_py. steps hands boxcar_steps one output slot per input. The
  // table ends with an empty entry.
  static inline PyMethodDef methods[] = {
      kv::method<BoxcarType, &boxcar_step_py>(
          "step",
          "Push one sample and return the output.\n\n"
          "Parameters\n----------\n"
          "x : complex\n    One number (complex, float or int; positional only), narrowed to\n"
          "    complex64.\n\n"
          "Returns\n-------\ncomplex\n\n"
          "Examples\n--------\n" KV_BOX_SETUP
          ">>> m = filter.MovingAverage(len=2)\n"
          ">>> [m.step(v) for v in (1, 3, 3)]\n"
          "[(0.5+0j), (2+0j), (3+0j)]\n"),
      kv::matched_x<BoxcarType, boxcar_steps, false>(
          "steps",
          "Push a block of samples; one output per input.\n\n"
          "Parameters\n----------\n"
          "x : array_like\n    Samples, converted to complex64 and read flat.\n"
          "out : ndarray, optional\n    Writable C-contiguous complex64 array of exactly len(x)\n"
          "    elements, filled and returned itself.\n\n"
          "Returns\n-------\nndarray\n    complex64, one output per input sample.\n\n"
          "Examples\n--------\n" KV_BOX_SETUP
          ">>> m = filter.MovingAverage(len=3, gain=3.0)\n"
          ">>> out = np.empty(4, np.complex64)\n"
          ">>> m.steps([3, 3, 3, 3], out=out) is out\n"
          "True\n"
          ">>> out.real\n"
          "array([3., 6., 9., 9.], dtype=float32)\n"),
      {},
  };

  // len is read-only. Setting gain calls boxcar_set_gain, which recomputes the cached scale but
  // keeps the window. In the example, len 2 gives scale 0.5 and sum 1, so the output is 0.5. After
  // gain = 2.0 the scale is 1.0 and the sum is 2, so the output is 2.
  static inline PyGetSetDef getset[] = {
      kv::getter<BoxcarType, boxcar_len>(
          "len", "Window length.\n\nReturns\n-------\nint\n\n"
                 "Examples\n--------\n" KV_BOX_SETUP
                 ">>> filter.MovingAverage(len=8).len\n8\n"),
      kv::getset_double<BoxcarType, boxcar_gain, boxcar_set_gain>(
          "gain",
          "Output gain; settable, used from the next sample on (the window is kept).\n\n"
          "Returns\n-------\nfloat\n\n"
          "Examples\n--------\n" KV_BOX_SETUP
          ">>> m = filter.MovingAverage(len=2)\n"
          ">>> m.step(1.0)\n(0.5+0j)\n"
          ">>> m.gain = 2.0\n"
          ">>> m.step(1.0)\n(2+0j)\n"),
      {},
  };
};

}  // namespace

// Called by PyInit_filter, which passes the slot to kv::module_init.
kv::TypeSlot boxcar_type_slot() { return kv::slot<BoxcarType>(); }
