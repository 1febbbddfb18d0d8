// filter.design_lowpass.
#include <string>

#include "filter/binding/filter_types.h"
#include "filter/core/lowpass.h"

namespace {

// A float as Python's repr writes it.
std::string repr(double v) {
  // Mode 'r' gives the shortest string that reads back to the same double, and Py_DTSF_ADD_DOT_0
  // turns 8 into "8.0". The buffer belongs to the caller. On failure the text becomes "?" so the
  // error message can still be built.
  char* s = PyOS_double_to_string(v, 'r', 0, Py_DTSF_ADD_DOT_0, nullptr);
  if (!s) return "?";
  std::string out(s);
  PyMem_Free(s);
  return out;
}

// ValueError naming what was given and what a usable design needs.
void refuse(int code, double fpass, double fstop, double atten_db) {
  // All three values are formatted up front; each case below uses the ones it names.
  const std::string fp = repr(fpass), fs = repr(fstop), at = repr(atten_db);
  std::string msg = "design_lowpass: ";
  // The codes come from lowpass_check. Any code that is neither LOWPASS_OK nor listed here falls
  // to the default, whose message is about the tap limit.
  switch (code) {
    case LOWPASS_NOT_FINITE:
      msg += "fpass, fstop and atten_db must be finite numbers, got fpass=" + fp + ", fstop=" + fs +
             ", atten_db=" + at;
      break;
    case LOWPASS_FPASS:
      msg += "fpass must be > 0 (a fraction of the Nyquist frequency), got fpass=" + fp;
      break;
    case LOWPASS_FSTOP:
      msg += "fstop must be > fpass, got fpass=" + fp + ", fstop=" + fs;
      break;
    case LOWPASS_ATTEN:
      msg += "atten_db must be > 8 dB, got atten_db=" + at;
      break;
    default:
      msg += "fpass=" + fp + ", fstop=" + fs + ", atten_db=" + at + " needs more than " +
             std::to_string(LOWPASS_MAX_TAPS) +
             " taps; widen the transition band fstop - fpass or lower atten_db";
      break;
  }
  // The message is copied, so the local string may go out of scope afterwards.
  PyErr_SetString(PyExc_ValueError, msg.c_str());
}

}  // namespace

// With the defaults: t = 52 / (0.1 * 2.285 * 2 pi) + 1 ≈ 37.2, trunc 37, 37 | 1 = 37, plus 1 gives
// 38, and 38 | 1 = 39 taps. For (0.2, 0.3, 80): t ≈ 101.3, so 101, then 102 | 1 = 103.
const char design_lowpass_doc[] =
    "design_lowpass(fpass=0.4, fstop=0.6, atten_db=60.0)\n--\n\n"
    "Kaiser-windowed-sinc lowpass taps, float32, ready for FIR (a real-tap filter).\n\n"
    "Band edges are fractions of the Nyquist frequency (1.0 = fs/2). The length N is\n"
    "Kaiser's estimate for the transition band fstop - fpass and the attenuation,\n"
    "made odd: ((trunc(t) | 1) + 1) | 1 with t = (atten_db - 8) / ((fstop - fpass) / 2\n"
    "* 2.285 * 2 pi) + 1. The window's beta is Kaiser's FIR formula (0.1102 (A - 8.7)\n"
    "above 50 dB, 0.5842 (A - 21)**0.4 + 0.07886 (A - 21) from 21 dB, else 0); the ideal\n"
    "response has its cutoff halfway between the edges. Taps are symmetric and not\n"
    "renormalised (the DC gain is close to, not exactly, 1).\n\n"
    "Parameters\n----------\n"
    "fpass : float\n    Passband edge, > 0.\n"
    "fstop : float\n    Stopband edge, > fpass.\n"
    "atten_db : float\n    Stopband attenuation in dB, > 8.\n\n"
    "Returns\n-------\nndarray\n    N float32 taps, N odd, at most 2**20.\n\n"
    "Raises\n------\n"
    "ValueError\n    A non-finite argument, fpass <= 0, fstop <= fpass, atten_db <= 8, or a design\n"
    "    longer than 2**20 taps; the message gives the values and what is needed.\n\n"
    "Examples\n--------\n"
    ">>> import numpy as np\n"
    ">>> from korvana import filter\n"
    ">>> h = filter.design_lowpass()\n"
    ">>> h.dtype, h.size, bool(np.all(h == h[::-1]))\n"
    "(dtype('float32'), 39, True)\n"
    ">>> filter.design_lowpass(0.2, 0.3, 80.0).size\n"
    "103\n";

// A module-level function; the self argument is unused.
PyObject* design_lowpass(PyObject*, PyObject* args, PyObject* kw) {
  static const char* kwlist[] = {"fpass", "fstop", "atten_db", nullptr};
  double fpass = 0.4, fstop = 0.6, atten_db = 60.0;
  // All three arguments are optional doubles, so an int such as atten_db=80 is accepted.
  if (!PyArg_ParseTupleAndKeywords(args, kw, "|ddd", const_cast<char**>(kwlist), &fpass, &fstop,
                                   &atten_db))
    return nullptr;
  std::uint64_t n = 0;
  // The check runs and sets n before any array is allocated, so a refused design allocates
  // nothing.
  if (const int code = lowpass_check(fpass, fstop, atten_db, &n); code != LOWPASS_OK) {
    refuse(code, fpass, fstop, atten_db);
    return nullptr;
  }
  // n is at most 2**20 once the check passes, so it fits npy_intp.
  const auto len = static_cast<npy_intp>(n);
  kv::Ref taps(PyArray_SimpleNew(1, const_cast<npy_intp*>(&len), NPY_FLOAT32));
  if (!taps) return nullptr;
  // The taps are written straight into the new array's buffer, n float32 values.
  lowpass_design(static_cast<float*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(taps.get()))), n,
                 fpass, fstop, atten_db);
  return taps.release();
}
