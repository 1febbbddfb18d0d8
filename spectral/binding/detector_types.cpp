// spectral.CorrDetector and spectral.CorrDetector2D.
#include <cmath>

#include "spectral/binding/frames.h"
#include "spectral/binding/types.h"
#include "spectral/core/detector_core.h"

namespace {

// Doctest preamble for every Examples block of the detector types.
#define KV_DET_SETUP ">>> import numpy as np\n>>> from korvana import spectral\n"

// Noise-mode names in the order of their integer codes, so "mean" is 0 and "max" is 3. parse_enum
// returns the index, which is stored in DetArgs::mode and sent to the core, and field_enum reads
// the same table to show the name back. Reordering the table changes the code of every name in
// both directions. The nullptr entry ends the list.
inline constexpr const char* kNoiseModes[] = {"mean", "median", "min", "max", nullptr};

// Constructor arguments of both detectors: the reference, then the detection settings.
struct DetArgs {
  // Borrowed from the argument tuple by the "O" format, so it is valid only while the call's
  // arguments are.
  PyObject* ref = nullptr;
  // hi defaults to 2**64-1, the largest value "K" can hold. The docstring says it is clamped to
  // n-1, so the default noise range spans the whole map.
  unsigned long long dwell = 1, lo = 0, hi = ~0ULL;
  // 0 is the index of "mean" in kNoiseModes, the name the parser also defaults to.
  std::int32_t mode = 0;
  float threshold = 0.0f;
  int nthreads = 1;
};

// Fills a with the constructor arguments shared by both detectors. On false a Python error is set
// and a may be only partly filled.
bool parse_det_args(PyObject* args, PyObject* kw, DetArgs* a) {
  static const char* kwlist[] = {"ref",        "dwell",     "noise_lo", "noise_hi",
                                 "noise_mode", "threshold", "nthreads", nullptr};
  // The default name goes through parse_enum like a user-supplied one, so mode ends up 0 when
  // noise_mode is omitted.
  const char* mode = "mean";
  // "K" wraps negative integers without raising, so noise_lo=-1 becomes 2**64-1 before the core
  // clamps it. "s" yields a UTF-8 pointer borrowed from the argument, and "f" narrows threshold to
  // float.
  if (!PyArg_ParseTupleAndKeywords(args, kw, "O|KKKsfi", const_cast<char**>(kwlist), &a->ref,
                                   &a->dwell, &a->lo, &a->hi, &mode, &a->threshold, &a->nthreads))
    return false;
  // A negative result means the name is not in kNoiseModes; the docstring reports this as
  // ValueError.
  const int m = kv::parse_enum("noise_mode", mode, kNoiseModes);
  if (m < 0) return false;
  a->mode = m;
  return true;
}

// Results asked of the core per call; push calls it as often as the chunk needs.
constexpr std::uint64_t kBatch = 64;

// Packs a 1-D result as (lag, peak_mag, noise_est, test_stat), with the three measures cast to
// double for Python floats.
PyObject* result_tuple(const det_result_t& r) {
  return Py_BuildValue("(Kddd)", static_cast<unsigned long long>(r.lag),
                       static_cast<double>(r.peak_mag), static_cast<double>(r.noise_est),
                       static_cast<double>(r.test_stat));
}
// The 2-D overload puts (row, col) where lag was. push_impl picks the overload through its Result
// type.
PyObject* result_tuple(const det_result2d_t& r) {
  return Py_BuildValue("(KKddd)", static_cast<unsigned long long>(r.row),
                       static_cast<unsigned long long>(r.col), static_cast<double>(r.peak_mag),
                       static_cast<double>(r.noise_est), static_cast<double>(r.test_stat));
}

// push(x): the whole chunk enters the ring, however many detections it holds; a
// call that found a full batch is repeated so frames left in the ring are drained.
template <class Core, class Result, auto Push>
PyObject* push_impl(Core* d, kv::Arg arg) {
  // The chunk can be any length, including zero, and is read as complex64.
  kv::Input in(arg.obj, NPY_COMPLEX64);
  if (!in) return nullptr;
  // kv::Ref owns the list, so every early nullptr return frees it together with the tuples already
  // appended.
  kv::Ref list(PyList_New(0));
  if (!list) return nullptr;
  const cf32_t* x = in.data<cf32_t>();
  const std::uint64_t len = in.size();
  // off counts the samples of this chunk the core has taken so far, and k is the number of results
  // from the latest call.
  std::uint64_t off = 0, k = 0;
  // Stack buffer of kBatch results, overwritten on each pass.
  Result res[kBatch];
  // The do-while runs at least once, so even an empty chunk gives the core one call and can return
  // detections from frames already in the ring.
  do {
    std::uint64_t taken = 0;
    // Each call sees only the untaken rest of the chunk and reports through taken how many of
    // those samples entered the ring.
    if (!kv::run(len - off, [&] { k = Push(d, x + off, len - off, res, kBatch, &taken); }))
      return nullptr;
    off += taken;
    // Tuples are appended in the order the core returned them, batch after batch, which keeps the
    // list in stream order.
    for (std::uint64_t i = 0; i < k; ++i) {
      kv::Ref t(result_tuple(res[i]));
      // PyList_Append adds its own reference, so t drops the tuple's creation reference at the end
      // of the iteration.
      if (!t || PyList_Append(list.get(), t.get()) < 0) return nullptr;
    }
  } while (off < len || k == kBatch);
  // release hands the list's reference to the caller.
  return list.release();
}

// last_corr: None before a dump, else a view of the map storage whose base is the
// detector. The storage is an array the detector object keeps until it is itself
// deallocated, so a view outlives destroy() and re-initialisation safely.
template <class T, auto LastMap, auto MapBorrowed, auto UseMap, auto N>
PyObject* last_corr_impl(PyObject* self, void*) {
  kv::Call<T> call(self);
  if (!call) return nullptr;
  auto* d = call.core();
  // With no dump since creation or reset there is no map, and the getter returns None.
  if (!LastMap(d)) Py_RETURN_NONE;
  // When the map storage is not borrowed, a zeroed complex64 array of N values is created, kept
  // via kv::keep and given to the core through UseMap, so the map then lives in memory a Python
  // array owns. The docstring's zeros for a restored detector come from this store.
  if (!MapBorrowed(d)) {
    npy_intp dims[1] = {static_cast<npy_intp>(N(d))};
    // PyArray_ZEROS with nd 1 and fortran flag 0 yields a one-dimensional, zero-filled C-order
    // array.
    kv::Ref store(PyArray_ZEROS(1, dims, NPY_COMPLEX64, 0));
    if (!store || !kv::keep(store.get())) return nullptr;
    UseMap(d, static_cast<cf32_t*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(store.get()))));
  }
  // LastMap is read again here because UseMap may have pointed the map at the new store.
  npy_intp dims[1] = {static_cast<npy_intp>(N(d))};
  // The view wraps the core's map without a copy. NPY_ARRAY_CARRAY makes it C-contiguous, aligned
  // and writeable, and null strides let numpy derive them from the complex64 item size.
  kv::Ref view(PyArray_New(&PyArray_Type, 1, dims, NPY_COMPLEX64, nullptr,
                           const_cast<cf32_t*>(LastMap(d)), 0, NPY_ARRAY_CARRAY, nullptr));
  if (!view) return nullptr;
  // PyArray_SetBaseObject steals a reference, so self is increfed first. The detector then stays
  // alive as long as any view of its map does.
  Py_INCREF(self);
  if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(view.get()), self) < 0) return nullptr;
  return call.finish(view.release());
}

// last_corr docstring shared by both detectors; each getset entry appends its own Examples.
#define KV_LAST_CORR_DOC                                                                    \
  "Correlation map of the latest dump, sharing the detector's map buffer (no copy).\n\n"  \
  "None before the first dump since creation or reset. The next dump overwrites it in\n"   \
  "place; the view's base is the detector, and it stays readable after destroy(). A\n"   \
  "detector restored from a state blob shows zeros until its next dump.\n\n"             \
  "Returns\n-------\nndarray or None\n    n complex64 values (flat).\n\n"

// The ref field copies the reference as one row of n values with the flag false, as Corr's does.
PyObject* det_ref_field(detector_t* d) {
  return kvs::copy_c64(detector_ref(d), 1, detector_n(d), false);
}

struct DetType {
  using Core = detector_t;
  static constexpr const char* name = "spectral.CorrDetector";
  static constexpr const char* example = "spectral.CorrDetector(np.ones(8, np.complex64))";
  static constexpr auto destroy = detector_destroy;
  // noise_mode goes through field_enum with kNoiseModes, so it shows as its name rather than its
  // integer code.
  static inline const kv::Field<Core> fields[] = {
      kv::field<det_ref_field>("ref", kv::kArg),
      kv::field<detector_n>("n", kv::kShown),
      kv::field<detector_dwell>("dwell"),
      kv::field<detector_noise_lo>("noise_lo"),
      kv::field<detector_noise_hi>("noise_hi"),
      kv::field_enum<detector_noise_mode, kNoiseModes>("noise_mode"),
      kv::field<detector_threshold>("threshold"),
      {}};
  // reset_doc notes that reset also empties the ring, unlike the plain correlators whose reset
  // only touches the integration.
  static constexpr auto reset = detector_reset;
  static constexpr const char* reset_doc =
      "Empty the ring and the correlator; last_corr reads None until the next dump.";
  static constexpr kv::StateFns state{detector_state_size, detector_get_state, detector_set_state};
  // In the example the 3-sample push leaves the ring short of one 8-sample frame and returns [].
  // The 5-sample push completes the frame, the impulse reference yields a map of ones with peak
  // 1.0 at lag 0, and the default threshold 0 reports it.
  static constexpr const char* doc =
      "CorrDetector(ref, dwell=1, noise_lo=0, noise_hi=2**64-1, noise_mode=\"mean\", "
      "threshold=0.0, nthreads=1)\n--\n\n"
      "Streaming detector of a known reference in a chunked sample stream.\n\n"
      "Chunks of any length are buffered in a ring; every whole frame of n = len(ref)\n"
      "samples is correlated with the reference (integrated over dwell frames). After each\n"
      "map the peak magnitude and its lag, a noise estimate over the map positions\n"
      "noise_lo..noise_hi and their ratio (test statistic) are measured; a detection is\n"
      "reported when threshold is 0 or the statistic exceeds it (a NaN threshold never\n"
      "reports). Samples that do not complete a frame wait for the next push.\n\n"
      "Parameters\n----------\n"
      "ref : array_like\n    Reference, converted to complex64 and read flat (n >= 1).\n"
      "dwell : int\n    Frames integrated per map, >= 1.\n"
      "noise_lo, noise_hi : int\n    Inclusive range of map positions for the noise estimate,\n"
      "    each clamped to n-1; a reversed pair is swapped.\n"
      "noise_mode : str\n    \"mean\", \"median\" (upper middle value), \"min\" or \"max\".\n"
      "threshold : float\n    Test statistic to exceed; 0 reports every map.\n"
      "nthreads : int\n    Accepted and ignored.\n\n"
      "Raises\n------\n"
      "ValueError\n    Unknown noise_mode.\n"
      "MemoryError\n    \"detector_create returned NULL\" for an empty reference, dwell 0 or\n"
      "    when memory runs out.\n\n"
      "Examples\n--------\n" KV_DET_SETUP
      ">>> ref = np.zeros(8, np.complex64); ref[0] = 1\n"
      ">>> d = spectral.CorrDetector(ref, noise_lo=1, noise_hi=7)\n"
      ">>> d.push(np.ones(3, np.complex64))\n[]\n"
      ">>> [(lag, round(p, 4)) for lag, p, _, _ in d.push(np.ones(5, np.complex64))]\n[(0, 1.0)]\n";

  // Arguments are parsed before ref is converted, so an unknown noise_mode fails first.
  static Core* create(PyObject* args, PyObject* kw) {
    DetArgs a;
    if (!parse_det_args(args, kw, &a)) return nullptr;
    kv::Input ref(a.ref, NPY_COMPLEX64);
    if (!ref) return nullptr;
    // Every setting passes through unchanged; clamping and swapping of the noise range happen on
    // the core side. The noise_lo getter's example shows this: noise_lo=5 with noise_hi=2 reads
    // back as 2.
    return kv::created(detector_create(ref.data<cf32_t>(), ref.size(), a.dwell, a.lo, a.hi,
                                       a.mode, a.threshold, a.nthreads),
                       "detector_create");
  }

  // push is push_impl over detector_push with det_result_t, so each detection becomes a 4-tuple.
  // In the example a chirp reference rolled by 5 samples, with threshold 4.0, yields one report at
  // lag 5.
  static inline PyMethodDef methods[] = {
      kv::method<DetType, &push_impl<detector_t, det_result_t, detector_push>>(
          "push",
          "Feed a chunk of samples; return the detections it completes.\n\n"
          "Parameters\n----------\n"
          "x : array_like\n    Samples, converted to complex64 and read flat; any length.\n\n"
          "Returns\n-------\nlist of tuple\n    (lag, peak_mag, noise_est, test_stat) per reported map,\n"
          "    in stream order; every detection of the chunk is returned.\n\n"
          "Examples\n--------\n" KV_DET_SETUP
          ">>> ref = np.exp(2j * np.pi * np.arange(64) ** 2 / 128).astype(np.complex64)\n"
          ">>> d = spectral.CorrDetector(ref, threshold=4.0)\n"
          ">>> [hit[0] for hit in d.push(np.roll(ref, 5))]\n[5]\n"),
      {},
  };

  // noise_hi's default 2**64-1 reads back as 7 for n=8, the clamp to n-1. The last_corr entry has
  // a nullptr setter, so it is read-only, and it instantiates last_corr_impl over detector_n for a
  // flat view of n values.
  static inline PyGetSetDef getset[] = {
      kv::getter<DetType, detector_n>("n", "Frame length = reference length.\n\nReturns\n-------\nint\n\n"
                                           "Examples\n--------\n" KV_DET_SETUP
                                           ">>> spectral.CorrDetector(np.ones(8, np.complex64)).n\n8\n"),
      kv::getter<DetType, detector_dwell>("dwell", "Frames per map.\n\nReturns\n-------\nint\n\n"
                                                   "Examples\n--------\n" KV_DET_SETUP
                                                   ">>> spectral.CorrDetector(np.ones(8, np.complex64)).dwell\n1\n"),
      kv::getter<DetType, detector_count>("count",
                                          "Frames integrated toward the next map (0..dwell-1).\n\n"
                                          "Returns\n-------\nint\n\n"
                                          "Examples\n--------\n" KV_DET_SETUP
                                          ">>> d = spectral.CorrDetector(np.ones(8, np.complex64), dwell=2)\n"
                                          ">>> d.push(np.ones(8, np.complex64))\n[]\n>>> d.count\n1\n"),
      kv::getter<DetType, detector_ring_cap>("ring_cap",
                                             "Capacity of the sample ring.\n\nReturns\n-------\nint\n\n"
                                             "Examples\n--------\n" KV_DET_SETUP
                                             ">>> spectral.CorrDetector(np.ones(8, np.complex64)).ring_cap\n512\n"),
      kv::getter<DetType, detector_noise_lo>("noise_lo",
                                             "First map position of the noise range.\n\n"
                                             "Returns\n-------\nint\n\n"
                                             "Examples\n--------\n" KV_DET_SETUP
                                             ">>> spectral.CorrDetector(np.ones(8, np.complex64), noise_lo=5, noise_hi=2).noise_lo\n2\n"),
      kv::getter<DetType, detector_noise_hi>("noise_hi",
                                             "Last map position of the noise range.\n\n"
                                             "Returns\n-------\nint\n\n"
                                             "Examples\n--------\n" KV_DET_SETUP
                                             ">>> spectral.CorrDetector(np.ones(8, np.complex64)).noise_hi\n7\n"),
      kv::getter<DetType, detector_threshold>("threshold",
                                              "Test statistic to exceed (0: report every map).\n\n"
                                              "Returns\n-------\nfloat\n\n"
                                              "Examples\n--------\n" KV_DET_SETUP
                                              ">>> spectral.CorrDetector(np.ones(8, np.complex64), threshold=2.5).threshold\n2.5\n"),
      {"last_corr",
       &last_corr_impl<DetType, detector_last_map, detector_map_borrowed, detector_use_map, detector_n>,
       nullptr,
       KV_LAST_CORR_DOC "Examples\n--------\n" KV_DET_SETUP
       ">>> d = spectral.CorrDetector(np.ones(8, np.complex64))\n>>> d.last_corr is None\nTrue\n"
       ">>> _ = d.push(np.ones(8, np.complex64))\n>>> d.last_corr.shape, d.last_corr.base is d\n((8,), True)\n",
       nullptr},
      {},
  };
};

// Copies the reference as its (ny, nx) grid with the flag true, as Corr2D's field does.
PyObject* det2_ref_field(detector2d_t* d) {
  return kvs::copy_c64(detector2d_ref(d), detector2d_ny(d), detector2d_nx(d), true);
}

struct Det2Type {
  using Core = detector2d_t;
  static constexpr const char* name = "spectral.CorrDetector2D";
  static constexpr const char* example = "spectral.CorrDetector2D(np.ones((4, 4), np.complex64))";
  static constexpr auto destroy = detector2d_destroy;
  // Same fields as CorrDetector, with ny and nx taking the place of n.
  static inline const kv::Field<Core> fields[] = {
      kv::field<det2_ref_field>("ref", kv::kArg),
      kv::field<detector2d_ny>("ny", kv::kShown),
      kv::field<detector2d_nx>("nx", kv::kShown),
      kv::field<detector2d_dwell>("dwell"),
      kv::field<detector2d_noise_lo>("noise_lo"),
      kv::field<detector2d_noise_hi>("noise_hi"),
      kv::field_enum<detector2d_noise_mode, kNoiseModes>("noise_mode"),
      kv::field<detector2d_threshold>("threshold"),
      {}};
  static constexpr auto reset = detector2d_reset;
  static constexpr const char* reset_doc =
      "Empty the ring and the correlator; last_corr reads None until the next dump.";
  static constexpr kv::StateFns state{detector2d_state_size, detector2d_get_state,
                                      detector2d_set_state};
  // In the example the 4x4 impulse reference and an all-ones frame give a map of 16 ones. The peak
  // is reported at (0, 0) with magnitude 1.0, and noise is estimated over flat positions 1..15.
  static constexpr const char* doc =
      "CorrDetector2D(ref, dwell=1, noise_lo=0, noise_hi=2**64-1, noise_mode=\"mean\", "
      "threshold=0.0, nthreads=1)\n--\n\n"
      "Streaming detector of a 2-D reference in a stream of ny x nx frames sent flat.\n\n"
      "As CorrDetector, with frames of ny*nx samples in row-major order correlated by the 2-D\n"
      "correlator; the noise range indexes the flat map, and a detection reports the peak\n"
      "as (row, col).\n\n"
      "Parameters\n----------\n"
      "ref : array_like\n    2-D (ny, nx) reference, converted to complex64.\n"
      "dwell, noise_lo, noise_hi, noise_mode, threshold, nthreads\n    As for CorrDetector.\n\n"
      "Raises\n------\n"
      "ValueError\n    ref is not 2-D, or an unknown noise_mode.\n"
      "MemoryError\n    \"detector2d_create returned NULL\" for dwell 0 or when memory runs out.\n\n"
      "Examples\n--------\n" KV_DET_SETUP
      ">>> ref = np.zeros((4, 4), np.complex64); ref[0, 0] = 1\n"
      ">>> d = spectral.CorrDetector2D(ref, noise_lo=1, noise_hi=15)\n"
      ">>> [(r, c, round(p, 4)) for r, c, p, _, _ in d.push(np.ones((4, 4), np.complex64))]\n[(0, 0, 1.0)]\n";

  // The order matches CorrDetector's create, with the shape read from the converted reference
  // before detector2d_create gets ny and nx separately.
  static Core* create(PyObject* args, PyObject* kw) {
    DetArgs a;
    if (!parse_det_args(args, kw, &a)) return nullptr;
    kv::Input ref(a.ref, NPY_COMPLEX64);
    if (!ref) return nullptr;
    std::uint64_t ny = 0, nx = 0;
    if (!kvs::grid_shape(ref, &ny, &nx, "ref must be a 2-D array")) return nullptr;
    return kv::created(detector2d_create(ref.data<cf32_t>(), ny, nx, a.dwell, a.lo, a.hi,
                                         a.mode, a.threshold, a.nthreads),
                       "detector2d_create");
  }

  // With det_result2d_t each detection becomes a 5-tuple. In the example the frame impulse at [1,
  // 2] against a reference impulse at [0, 0] is reported as (1, 2).
  static inline PyMethodDef methods[] = {
      kv::method<Det2Type, &push_impl<detector2d_t, det_result2d_t, detector2d_push>>(
          "push",
          "Feed a chunk of samples (frames of ny*nx, row-major); return the detections.\n\n"
          "Parameters\n----------\n"
          "x : array_like\n    Samples, converted to complex64 and read flat; any length.\n\n"
          "Returns\n-------\nlist of tuple\n    (row, col, peak_mag, noise_est, test_stat) per reported map.\n\n"
          "Examples\n--------\n" KV_DET_SETUP
          ">>> ref = np.zeros((4, 4), np.complex64); ref[0, 0] = 1\n"
          ">>> x = np.zeros((4, 4), np.complex64); x[1, 2] = 1\n"
          ">>> [hit[:2] for hit in spectral.CorrDetector2D(ref).push(x)]\n[(1, 2)]\n"),
      {},
  };

// KV_D2_GET takes a return-type string because threshold returns float while every other getter
// returns int. Its preamble builds a 4x4 detector named d.
#define KV_D2_GET(fn, nm, text, ty, ex)                                                    \
  kv::getter<Det2Type, fn>(nm, text "\n\nReturns\n-------\n" ty "\n\nExamples\n--------\n" \
                           KV_DET_SETUP ">>> d = spectral.CorrDetector2D(np.ones((4, 4), np.complex64))\n" ex)
  // n is ny*nx = 16, and the default noise_hi reads 15, clamped to n-1. last_corr uses
  // detector2d_n as its length, so its view is flat: 8 values for the 2x4 example.
  static inline PyGetSetDef getset[] = {
      KV_D2_GET(detector2d_ny, "ny", "Rows of a frame.", "int", ">>> d.ny\n4\n"),
      KV_D2_GET(detector2d_nx, "nx", "Columns of a frame.", "int", ">>> d.nx\n4\n"),
      KV_D2_GET(detector2d_n, "n", "Samples per frame, ny*nx.", "int", ">>> d.n\n16\n"),
      KV_D2_GET(detector2d_dwell, "dwell", "Frames per map.", "int", ">>> d.dwell\n1\n"),
      KV_D2_GET(detector2d_count, "count", "Frames integrated toward the next map.", "int",
                ">>> d.count\n0\n"),
      KV_D2_GET(detector2d_ring_cap, "ring_cap", "Capacity of the sample ring.", "int",
                ">>> d.ring_cap\n512\n"),
      KV_D2_GET(detector2d_noise_lo, "noise_lo", "First flat map position of the noise range.",
                "int", ">>> d.noise_lo\n0\n"),
      KV_D2_GET(detector2d_noise_hi, "noise_hi", "Last flat map position of the noise range.",
                "int", ">>> d.noise_hi\n15\n"),
      KV_D2_GET(detector2d_threshold, "threshold", "Test statistic to exceed.", "float",
                ">>> d.threshold\n0.0\n"),
      {"last_corr",
       &last_corr_impl<Det2Type, detector2d_last_map, detector2d_map_borrowed, detector2d_use_map,
                       detector2d_n>,
       nullptr,
       KV_LAST_CORR_DOC "Examples\n--------\n" KV_DET_SETUP
       ">>> d = spectral.CorrDetector2D(np.ones((2, 4), np.complex64))\n>>> d.last_corr is None\nTrue\n",
       nullptr},
      {},
  };
#undef KV_D2_GET
};

}  // namespace

// Exported slot functions for the two detector types, each instantiating kv::slot with its traits.
kv::TypeSlot detector_type_slot() { return kv::slot<DetType>(); }
kv::TypeSlot detector2d_type_slot() { return kv::slot<Det2Type>(); }
