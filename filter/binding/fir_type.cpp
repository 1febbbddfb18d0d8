// filter.FIR.
#include "common/binding/protocol.h"
#include "filter/binding/filter_types.h"
#include "filter/core/fir.h"

namespace {

// The same import lines as in the other bindings, joined into each Examples section.
#define KV_FIR_SETUP ">>> import numpy as np\n>>> from korvana import filter\n"

// The binding's view of fir_execute: the output capacity is at least n_in.
std::uint64_t fir_execute_out(fir_t* f, const cf32_t* x, std::uint64_t n_in, cf32_t* out,
                              std::uint64_t) {
  // The capacity argument is ignored. fir_execute writes n_in outputs and returns n_in, or returns
  // 0 when the arguments are null, n_in is 0, or a complex-tap filter cannot grow its work buffer.
  return fir_execute(f, x, n_in, out);
}
// One output per input: the capacity query adds nothing to len(x).
std::uint64_t fir_execute_max_out(const fir_t*) { return 0; }

// The taps in their original order, as the constructor took them: float32 for a
// real-tap filter, complex64 otherwise.
PyObject* fir_taps(fir_t* f) {
  // Creation caps the tap count at (UINT32_MAX - 8) / 8, so the count fits npy_intp.
  const auto n = static_cast<npy_intp>(fir_num_taps(f));
  const bool real = fir_is_real(f);
  // PyArray_SimpleNew takes a non-const shape pointer, hence the cast. The array dtype follows the
  // filter kind, so taps read back with the dtype they were built from.
  kv::Ref a(PyArray_SimpleNew(1, const_cast<npy_intp*>(&n), real ? NPY_FLOAT32 : NPY_COMPLEX64));
  if (!a) return nullptr;
  void* p = PyArray_DATA(reinterpret_cast<PyArrayObject*>(a.get()));
  // The core stores taps reversed; these calls undo it. Taps [1, 2, 3], stored as [3, 2, 1], come
  // back as [1, 2, 3].
  if (real)
    fir_taps_real(f, static_cast<float*>(p));
  else
    fir_taps_complex(f, static_cast<cf32_t*>(p));
  // The reference held in a is handed to the caller.
  return a.release();
}

// Describes filter.FIR to kv::slot, built from the fir core functions and the tables below.
struct FirType {
  using Core = fir_t;
  static constexpr const char* name = "filter.FIR";
  static constexpr const char* example = "filter.FIR([0.25, 0.5, 0.25])";
  static constexpr auto destroy = fir_destroy;
  // Each sample costs num_taps multiply-adds.
  static constexpr std::uint64_t release_gil_above = 1024;
  static inline const kv::Field<Core> fields[] = {
      kv::field<fir_taps>("taps", kv::kArg),
      kv::field<fir_num_taps>("num_taps", kv::kShown),
      kv::field<fir_is_real>("is_real", kv::kShown),
      {}};
  static constexpr auto reset = fir_reset;
  static constexpr const char* reset_doc =
      "Zero the delay line: the filter then behaves exactly like a new one with the same taps.";
  // The blob holds only the delay line, 8 + 8 * num_taps bytes, or 16 for a single tap. For 3 taps
  // that is 32 bytes: the 16-byte header and two 8-byte samples. The header carries the size, so a
  // blob is accepted only by a filter with the same tap count.
  static constexpr kv::StateFns state{fir_state_size, fir_get_state, fir_set_state};
  static constexpr const char* doc =
      "FIR(taps)\n--\n\n"
      "Streaming FIR filter for complex64 samples: y[n] = sum_k taps[k] * x[n - k].\n\n"
      "The last num_taps - 1 inputs are carried across calls, so a stream filtered in\n"
      "blocks of any size gives the samples of one call over the whole stream (up to\n"
      "float32 rounding: the summation order depends on the processor's kernel). float32\n"
      "taps make a real-tap filter, which scales I and Q separately and is the cheaper\n"
      "path; taps of any other type are converted to complex64.\n\n"
      "Parameters\n----------\n"
      "taps : array_like\n    One-dimensional, at least one tap. float32 gives is_real True.\n\n"
      "Raises\n------\n"
      "ValueError\n    taps is not one-dimensional.\n"
      "MemoryError\n    \"fir_create returned NULL\" for no taps or when memory runs out.\n\n"
      "Examples\n--------\n" KV_FIR_SETUP
      ">>> f = filter.FIR(np.array([0.25, 0.5, 0.25], np.float32))\n"
      ">>> f.execute([1, 0, 0]).real\n"
      "array([0.25, 0.5 , 0.25], dtype=float32)\n"
      ">>> f.is_real, f.num_taps\n"
      "(True, 3)\n";

  static Core* create(PyObject* args, PyObject* kw) {
    static const char* kwlist[] = {"taps", nullptr};
    PyObject* taps;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "O", const_cast<char**>(kwlist), &taps))
      return nullptr;
    // No dtype is requested and no depth is limited, so the input keeps its own type. That type
    // can then choose the path: float32 gives real taps, while float64, int or complex go to
    // complex64.
    kv::Ref view(PyArray_FromAny(taps, nullptr, 0, 0, 0, nullptr));
    if (!view) return nullptr;
    auto* v = reinterpret_cast<PyArrayObject*>(view.get());
    // A scalar has 0 dimensions and is refused here too. FIR(1.0) raises ValueError.
    if (PyArray_NDIM(v) != 1) {
      PyErr_Format(PyExc_ValueError, "taps must be one-dimensional, got %d dimensions",
                   PyArray_NDIM(v));
      return nullptr;
    }
    const bool real = PyArray_TYPE(v) == NPY_FLOAT32;
    // NPY_ARRAY_IN_ARRAY gives aligned, C-contiguous data for the core to read flat. FORCECAST
    // lets float64 or complex128 taps narrow to complex64 instead of failing.
    kv::Ref arr(PyArray_FROM_OTF(view.get(), real ? NPY_FLOAT32 : NPY_COMPLEX64,
                                 NPY_ARRAY_IN_ARRAY | NPY_ARRAY_FORCECAST));
    if (!arr) return nullptr;
    auto* a = reinterpret_cast<PyArrayObject*>(arr.get());
    // An empty array gives n 0, which the core refuses with null.
    const auto n = static_cast<std::uint64_t>(PyArray_SIZE(a));
    fir_t* f = real ? fir_create_real(static_cast<const float*>(PyArray_DATA(a)), n)
                    : fir_create(static_cast<const cf32_t*>(PyArray_DATA(a)), n);
    return kv::created(f, "fir_create");
  }

  // execute is bound through bounded_x with fir_execute_max_out as the capacity query, so out
  // needs only len(x) elements. The table ends with an empty entry.
  static inline PyMethodDef methods[] = {
      kv::bounded_x<FirType, fir_execute_out, fir_execute_max_out>(
          "execute",
          "Filter a block of samples, continuing from the previous block.\n\n"
          "Parameters\n----------\n"
          "x : array_like\n    Samples, converted to complex64 and read flat.\n"
          "out : ndarray, optional\n    Writable C-contiguous complex64 array of at least len(x)\n"
          "    elements; the result is then a view of its first len(x) elements.\n\n"
          "Returns\n-------\nndarray\n    One complex64 output per input sample (empty for an empty x,\n"
          "    which leaves the delay line as it was).\n\n"
          "Examples\n--------\n" KV_FIR_SETUP
          ">>> f = filter.FIR([0.25, 0.5, 0.25])\n"
          ">>> [complex(f.execute([v])[0]) for v in (1, 0, 0)]\n"
          "[(0.25+0j), (0.5+0j), (0.25+0j)]\n"
          ">>> out = np.zeros(4, np.complex64)\n"
          ">>> f.execute([2, 0], out=out).real\n"
          "array([0.5, 1. ], dtype=float32)\n"),
      kv::max_out<FirType, fir_execute_max_out>(
          "execute_max_out",
          "Capacity that execute adds to len(x): always 0 (one output per input).\n\n"
          "Returns\n-------\nint\n\n"
          "Examples\n--------\n" KV_FIR_SETUP
          ">>> filter.FIR([1.0]).execute_max_out()\n0\n"),
      {},
  };

  // Both attributes are read-only and never change after creation.
  static inline PyGetSetDef getset[] = {
      kv::getter<FirType, fir_num_taps>(
          "num_taps", "Number of taps.\n\nReturns\n-------\nint\n\n"
                      "Examples\n--------\n" KV_FIR_SETUP
                      ">>> filter.FIR([1.0, 2.0]).num_taps\n2\n"),
      kv::getter<FirType, fir_is_real>(
          "is_real",
          "True for a real-tap filter (built from float32 taps).\n\nReturns\n-------\nbool\n\n"
          "Examples\n--------\n" KV_FIR_SETUP
          ">>> filter.FIR(np.ones(3, np.float32)).is_real, filter.FIR(np.ones(3)).is_real\n"
          "(True, False)\n"),
      {},
  };
};

}  // namespace

// Called by PyInit_filter, which passes the slot to kv::module_init.
kv::TypeSlot fir_type_slot() { return kv::slot<FirType>(); }
