// spectral.Corr and spectral.Corr2D.
#include <vector>

#include "spectral/binding/types.h"
#include "spectral/binding/frames.h"
#include "spectral/core/corr_core.h"

namespace {

// Doctest preamble pasted in front of every Examples block in this file, so each example imports
// numpy and the spectral module before it builds anything.
#define KV_CORR_SETUP ">>> import numpy as np\n>>> from korvana import spectral\n"

// A correlator's execute: the frame must hold the correlator's N samples.
template <auto CoreFn, auto MaxOut, auto N>
PyObject* execute_impl(typename kv::Fn<decltype(CoreFn)>::Core* c, PyObject* const* args,
                       Py_ssize_t nargs, PyObject* kwnames) {
  // slots[0] receives x and slots[1] receives out. out starts as Py_None, so a call that omits out
  // reads exactly like out=None. x starts null and is filled by the parser.
  PyObject* slots[2] = {nullptr, Py_None};
  // Arguments arrive in the vectorcall layout: the positional array, its count and the
  // keyword-name tuple. On failure parse_objects returns false, and the nullptr return passes on
  // the Python error.
  if (!kv::parse_objects(args, nargs, kwnames, kv::kXOut, 1, slots)) return nullptr;
  // The frame is read as complex64. N(c) below is the whole frame length, so for Corr2D a (ny, nx)
  // array and a flat array of ny*nx values are both accepted.
  kv::Input in(slots[0], NPY_COMPLEX64);
  if (!in) return nullptr;
  // The length check runs before any output is prepared and before the core is called. A short
  // frame therefore raises without changing the integration or the frame count. Longer frames
  // pass, and per the docstring only their first N(c) samples are used.
  if (!kvs::check_frame(in.size(), N(c))) return nullptr;
  // The output requirement combines the core's map capacity with the input length. The docstring
  // states it as max(n_out, len(x)): n_out 32 with a 40-sample frame needs an out of at least 40
  // elements.
  kv::BoundedOut res(slots[1], NPY_COMPLEX64, kv::required(MaxOut(c), in.size()));
  if (!res) return nullptr;
  // copy is storage for unaliased to stage the input apart from the output buffer when the two
  // share memory. It is declared in this scope so the staged samples outlive the core call below.
  std::vector<unsigned char> copy;
  const cf32_t* src = kv::unaliased<cf32_t, cf32_t>(in, res, copy);
  // A null source pointer means staging failed and the error is already set.
  if (!src) return nullptr;
  // k receives the number of map values the core wrote. It is handed to finish, and the docstring
  // shows None for frames that do not complete a dwell.
  std::uint64_t k = 0;
  // The core is given res.capacity(), the output's actual size, rather than MaxOut(c), so a larger
  // user out is described to it as it is. A false return from kv::run ends the call with nullptr.
  if (!kv::run(in.size(), [&] { k = CoreFn(c, src, in.size(), res.data<cf32_t>(), res.capacity()); }))
    return nullptr;
  // The result covers the first k values. With a given out, the docstring describes the result as
  // a view of out's first n_out elements.
  return res.finish(k, true);
}

// The ref field copies the stored reference as one row of n values with the flag false. Corr2D's
// field passes its ny and nx with true instead.
PyObject* corr_ref_field(corr_t* c) { return kvs::copy_c64(corr_ref(c), 1, corr_n(c), false); }

// Shared execute docstring for both correlators. SIZE is pasted in as a string literal, "n" for
// Corr and "ny*nx" for Corr2D, and each caller appends its own Examples section after the Raises
// block.
#define KV_EXECUTE_DOC(SIZE)                                                                \
  "Correlate one frame; on the dwell-th frame, hand out the integrated map.\n\n"           \
  "Parameters\n----------\n"                                                               \
  "x : array_like\n    Frame, converted to complex64 and read flat; its first " SIZE "\n"   \
  "    samples are used.\n"                                                                \
  "out : ndarray, optional\n    Writable C-contiguous complex64 array of at least\n"        \
  "    max(n_out, len(x)) elements; the result is then a view of its first n_out.\n\n"     \
  "Returns\n-------\nndarray or None\n    n_out complex64 map values on a dump, else None\n" \
  "    (a given out is then untouched).\n\n"                                               \
  "Raises\n------\nValueError\n    x holds fewer than " SIZE " samples (nothing is integrated).\n\n"

// Traits bundle handed to kv::slot at the end of the file. create builds the core from Python
// arguments and destroy frees it. The tables bind corr_* accessors to Python names, and each table
// ends with an empty {} entry as its terminator.
struct CorrType {
  using Core = corr_t;
  static constexpr const char* name = "spectral.Corr";
  static constexpr const char* example = "spectral.Corr(np.ones(8, np.complex64))";
  static constexpr auto destroy = corr_destroy;
  // ref is the one field flagged kArg; n and count are flagged kShown; dwell and n_out carry
  // neither flag.
  static inline const kv::Field<Core> fields[] = {
      kv::field<corr_ref_field>("ref", kv::kArg),
      kv::field<corr_n>("n", kv::kShown),
      kv::field<corr_dwell>("dwell"),
      kv::field<corr_n_out>("n_out"),
      kv::field<corr_count>("count", kv::kShown),
      {}};
  // reset goes straight to corr_reset. Per reset_doc the reference survives, so a reset object
  // keeps correlating against the same ref.
  static constexpr auto reset = corr_reset;
  static constexpr const char* reset_doc =
      "Zero the integrated cross-spectrum and the frame count (the reference stays).";
  static constexpr kv::StateFns state{corr_state_size, corr_get_state, corr_set_state};
  // The first line, followed by "--" and a blank line, is CPython's text-signature convention,
  // which lets inspect.signature report the constructor. In the example the impulse reference
  // makes each lag one product per frame, so after dwell 2 every map value is 1+1 = 2.
  static constexpr const char* doc =
      "Corr(ref, dwell=1, nthreads=1, n_out=0)\n--\n\n"
      "FFT cross-correlator with coherent integrate-and-dump.\n\n"
      "Each frame of n samples (n = len(ref)) is transformed once and multiplied into the\n"
      "integrated cross-spectrum; every dwell-th frame the map\n"
      "c[m] = sum over the dwell of sum_j x[(j + m) mod n] * conj(ref[j]) is handed out and\n"
      "the integration starts again. With n_out > n the map is interpolated on a finer lag\n"
      "grid (zero-padded spectrum); every (n_out/n)-th value then equals the native map when\n"
      "n_out is a multiple of n, and the peak height does not change.\n\n"
      "Parameters\n----------\n"
      "ref : array_like\n    Reference, converted to complex64 and read flat (n >= 1 samples).\n"
      "dwell : int\n    Frames integrated per map, >= 1.\n"
      "nthreads : int\n    Accepted and ignored.\n"
      "n_out : int\n    Map length, 0 for n, else >= n.\n\n"
      "Raises\n------\nMemoryError\n    \"corr_create returned NULL\" for an empty reference, dwell 0,\n"
      "    n_out < n or when memory runs out.\n\n"
      "Examples\n--------\n" KV_CORR_SETUP
      ">>> c = spectral.Corr(np.array([1, 0, 0, 0], np.complex64), dwell=2)\n"
      ">>> c.execute(np.ones(4, np.complex64)) is None\nTrue\n"
      ">>> c.execute(np.ones(4, np.complex64)).real.round(4)\narray([2., 2., 2., 2.], dtype=float32)\n";

  // "K" converts to unsigned long long without overflow checking. So dwell=-1 or n_out=-1 wraps to
  // a huge value instead of raising, and every range check (empty reference, dwell 0, n_out below
  // n) is left to corr_create.
  static Core* create(PyObject* args, PyObject* kw) {
    static const char* kwlist[] = {"ref", "dwell", "nthreads", "n_out", nullptr};
    PyObject* ref_obj = nullptr;
    // The defaults match the signature line: dwell 1, and n_out 0, meaning a map of n values.
    unsigned long long dwell = 1, n_out = 0;
    int nthreads = 1;
    // ref is the only required argument, since it comes before "|". nthreads is parsed and passed
    // on, though the docstring says it is ignored.
    if (!PyArg_ParseTupleAndKeywords(args, kw, "O|KiK", const_cast<char**>(kwlist), &ref_obj,
                                     &dwell, &nthreads, &n_out))
      return nullptr;
    // The "O" format borrows ref_obj from the argument tuple. ref goes out of scope when create
    // returns, so the data pointer given to corr_create is used only during that call.
    kv::Input ref(ref_obj, NPY_COMPLEX64);
    if (!ref) return nullptr;
    // kv::created turns a null core into the MemoryError the docstring quotes, naming corr_create.
    return kv::created(corr_create(ref.data<cf32_t>(), ref.size(), dwell, nthreads, n_out),
                       "corr_create");
  }

  // execute_impl is instantiated with corr_execute, corr_max_out and corr_n, so the frame check
  // uses the reference length. In the execute example, ref [1, 2j, -1, 0] rolled by one sample
  // gives its peak at lag 1. execute_max_out reports the same corr_max_out figure: 32 for
  // n_out=32.
  static inline PyMethodDef methods[] = {
      kv::method<CorrType, &execute_impl<corr_execute, corr_max_out, corr_n>>(
          "execute", KV_EXECUTE_DOC("n")
          "Examples\n--------\n" KV_CORR_SETUP
          ">>> ref = np.array([1, 2j, -1, 0], np.complex64)\n"
          ">>> c = spectral.Corr(ref)\n"
          ">>> int(np.argmax(abs(c.execute(np.roll(ref, 1)))))\n1\n"),
      kv::max_out<CorrType, corr_max_out>("execute_max_out",
                                         "Capacity of execute's output: n_out.\n\n"
                                         "Returns\n-------\nint\n\n"
                                         "Examples\n--------\n" KV_CORR_SETUP
                                         ">>> spectral.Corr(np.ones(8, np.complex64), n_out=32).execute_max_out()\n32\n"),
      {},
  };

  // Each getter pairs a corr_* accessor with its docstring. count climbs by one per frame and
  // returns to 0 at each dump, so a dwell-3 correlator reads 1 after one frame.
  static inline PyGetSetDef getset[] = {
      kv::getter<CorrType, corr_n>("n", "Frame length = reference length.\n\nReturns\n-------\nint\n\n"
                                        "Examples\n--------\n" KV_CORR_SETUP
                                        ">>> spectral.Corr(np.ones(8, np.complex64)).n\n8\n"),
      kv::getter<CorrType, corr_n_out>("n_out", "Map length.\n\nReturns\n-------\nint\n\n"
                                                "Examples\n--------\n" KV_CORR_SETUP
                                                ">>> spectral.Corr(np.ones(8, np.complex64)).n_out\n8\n"),
      kv::getter<CorrType, corr_dwell>("dwell", "Frames per map.\n\nReturns\n-------\nint\n\n"
                                                "Examples\n--------\n" KV_CORR_SETUP
                                                ">>> spectral.Corr(np.ones(8, np.complex64), dwell=3).dwell\n3\n"),
      kv::getter<CorrType, corr_count>("count",
                                       "Frames integrated since the last map (0..dwell-1).\n\n"
                                       "Returns\n-------\nint\n\n"
                                       "Examples\n--------\n" KV_CORR_SETUP
                                       ">>> c = spectral.Corr(np.ones(8, np.complex64), dwell=3)\n"
                                       ">>> c.execute(np.zeros(8, np.complex64))\n>>> c.count\n1\n"),
      {},
  };
};

// Same as Corr's ref field, but with the (ny, nx) pair and the flag true.
PyObject* corr2d_ref_field(corr2d_t* c) {
  return kvs::copy_c64(corr2d_ref(c), corr2d_ny(c), corr2d_nx(c), true);
}

// Traits for Corr2D, laid out like CorrType. The core also carries ny, nx, the output grid and
// col_out, and all of them are listed as fields.
struct Corr2dType {
  using Core = corr2d_t;
  static constexpr const char* name = "spectral.Corr2D";
  static constexpr const char* example = "spectral.Corr2D(np.ones((2, 4), np.complex64))";
  static constexpr auto destroy = corr2d_destroy;
  // ref keeps the kArg flag; ny, nx and count are the kShown fields.
  static inline const kv::Field<Core> fields[] = {
      kv::field<corr2d_ref_field>("ref", kv::kArg),
      kv::field<corr2d_ny>("ny", kv::kShown),
      kv::field<corr2d_nx>("nx", kv::kShown),
      kv::field<corr2d_dwell>("dwell"),
      kv::field<corr2d_ny_out>("ny_out"),
      kv::field<corr2d_nx_out>("nx_out"),
      kv::field<corr2d_col_out>("col_out"),
      kv::field<corr2d_count>("count", kv::kShown),
      {}};
  static constexpr auto reset = corr2d_reset;
  static constexpr const char* reset_doc =
      "Zero the integrated cross-spectrum and the frame count (the reference stays).";
  static constexpr kv::StateFns state{corr2d_state_size, corr2d_get_state, corr2d_set_state};
  // The signature line again feeds inspect.signature. In the example each of the 4 lags picks up
  // one product per frame from the impulse at [0, 0], so after dwell 2 every value is 2.
  static constexpr const char* doc =
      "Corr2D(ref, dwell=1, nthreads=1, ny_out=0, nx_out=0, col_out=-1)\n--\n\n"
      "2-D FFT cross-correlator with coherent integrate-and-dump.\n\n"
      "Frames are ny x nx grids read flat in row-major order; the map is\n"
      "c[i, m] = sum over the dwell of sum_{q,p} x[(i+q) mod ny, (p+m) mod nx] * conj(ref[q, p]),\n"
      "handed out flat every dwell-th frame, optionally interpolated on an ny_out x nx_out grid.\n"
      "A reference that is zero outside its first row (with ny_out = ny) is served by row-wise\n"
      "transforms; with col_out >= 0 (and nx_out = nx) only lag col_out of every row is\n"
      "computed, by a direct sum, and the map holds ny values.\n\n"
      "Parameters\n----------\n"
      "ref : array_like\n    2-D (ny, nx) reference, converted to complex64.\n"
      "dwell : int\n    Frames integrated per map, >= 1.\n"
      "nthreads : int\n    Accepted and ignored.\n"
      "ny_out, nx_out : int\n    Output grid, 0 for native, else >= ny / nx.\n"
      "col_out : int\n    Single lag per row (0..nx-1), or negative for the whole map.\n\n"
      "Raises\n------\n"
      "ValueError\n    ref is not 2-D.\n"
      "MemoryError\n    \"corr2d_create returned NULL\" for dwell 0, a grid smaller than the input,\n"
      "    a col_out the reference or grid does not allow, or when memory runs out.\n\n"
      "Examples\n--------\n" KV_CORR_SETUP
      ">>> c = spectral.Corr2D(np.array([[1, 0], [0, 0]], np.complex64), dwell=2)\n"
      ">>> c.execute(np.ones((2, 2), np.complex64)) is None\nTrue\n"
      ">>> c.execute(np.ones((2, 2), np.complex64)).real.round(4)\narray([2., 2., 2., 2.], dtype=float32)\n";

  // Parsing matches Corr, with two more "K" sizes and col_out as a signed "i". col_out=-1 (whole
  // map) therefore survives parsing, while a negative ny_out or nx_out wraps to a huge size.
  static Core* create(PyObject* args, PyObject* kw) {
    static const char* kwlist[] = {"ref", "dwell", "nthreads", "ny_out", "nx_out", "col_out",
                                   nullptr};
    PyObject* ref_obj = nullptr;
    unsigned long long dwell = 1, ny_out = 0, nx_out = 0;
    int nthreads = 1, col_out = -1;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "O|KiKKi", const_cast<char**>(kwlist), &ref_obj,
                                     &dwell, &nthreads, &ny_out, &nx_out, &col_out))
      return nullptr;
    // ny and nx start at 0 and only hold the grid after grid_shape succeeds.
    std::uint64_t ny = 0, nx = 0;
    kv::Input ref(ref_obj, NPY_COMPLEX64);
    if (!ref) return nullptr;
    // The shape is read from the converted array. A 1-D or 3-D ref fails here with the given
    // message before corr2d_create ever sees it.
    if (!kvs::grid_shape(ref, &ny, &nx, "ref must be a 2-D (ny, nx) array")) return nullptr;
    return kv::created(
        corr2d_create(ref.data<cf32_t>(), ny, nx, dwell, nthreads, ny_out, nx_out, col_out),
        "corr2d_create");
  }

  // execute uses corr2d_n as the frame length, so x must hold ny*nx samples. In the example the
  // reference impulse at [0, 0] and the frame impulse at [2, 3] peak at row 2, column 3, which is
  // flat index 2*4+3 = 11. With nx_out=8 and ny 2, execute_max_out gives 2*8 = 16.
  static inline PyMethodDef methods[] = {
      kv::method<Corr2dType, &execute_impl<corr2d_execute, corr2d_max_out, corr2d_n>>(
          "execute", KV_EXECUTE_DOC("ny*nx")
          "Examples\n--------\n" KV_CORR_SETUP
          ">>> ref = np.zeros((4, 4), np.complex64); ref[0, 0] = 1\n"
          ">>> x = np.zeros((4, 4), np.complex64); x[2, 3] = 1\n"
          ">>> int(np.argmax(abs(spectral.Corr2D(ref).execute(x))))\n11\n"),
      kv::max_out<Corr2dType, corr2d_max_out>(
          "execute_max_out",
          "Capacity of execute's output: ny_out*nx_out, or ny with col_out >= 0.\n\n"
          "Returns\n-------\nint\n\n"
          "Examples\n--------\n" KV_CORR_SETUP
          ">>> spectral.Corr2D(np.ones((2, 4), np.complex64), nx_out=8).execute_max_out()\n16\n"),
      {},
  };

// KV_C2_GET appends the common "Returns int" section and an Examples preamble that builds a 2x4
// Corr2D named c. Each entry then supplies only the accessor, the name, one line of text and its
// doctest. The macro is undefined right after the table.
#define KV_C2_GET(fn, nm, text, ex)                                                         \
  kv::getter<Corr2dType, fn>(nm, text "\n\nReturns\n-------\nint\n\nExamples\n--------\n" \
                             KV_CORR_SETUP ">>> c = spectral.Corr2D(np.ones((2, 4), np.complex64))\n" ex)
  // n_out is served by corr2d_max_out, not by its own accessor. It reads ny when col_out >= 0 and
  // ny_out*nx_out otherwise, which is 2*4 = 8 for the example object.
  static inline PyGetSetDef getset[] = {
      KV_C2_GET(corr2d_ny, "ny", "Rows of a frame.", ">>> c.ny\n2\n"),
      KV_C2_GET(corr2d_nx, "nx", "Columns of a frame.", ">>> c.nx\n4\n"),
      KV_C2_GET(corr2d_ny_out, "ny_out", "Rows of the map grid.", ">>> c.ny_out\n2\n"),
      KV_C2_GET(corr2d_nx_out, "nx_out", "Columns of the map grid.", ">>> c.nx_out\n4\n"),
      KV_C2_GET(corr2d_max_out, "n_out", "Values per map.", ">>> c.n_out\n8\n"),
      KV_C2_GET(corr2d_dwell, "dwell", "Frames per map.", ">>> c.dwell\n1\n"),
      KV_C2_GET(corr2d_count, "count", "Frames integrated since the last map.", ">>> c.count\n0\n"),
      KV_C2_GET(corr2d_col_out, "col_out", "Selected lag per row, or negative for the whole map.",
                ">>> c.col_out\n-1\n"),
      {},
  };
#undef KV_C2_GET
};

}  // namespace

// The two slot functions are the only names this file exports from its anonymous namespace. Each
// instantiates kv::slot with its traits struct.
kv::TypeSlot corr_type_slot() { return kv::slot<CorrType>(); }
kv::TypeSlot corr2d_type_slot() { return kv::slot<Corr2dType>(); }
