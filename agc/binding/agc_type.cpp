// agc.AGC and agc.settling_samples.
#include <cmath>

#include "agc/binding/agc_types.h"
#include "agc/core/agc.h"

namespace {

// Doctest preamble joined to every Examples section by string-literal concatenation, so each
// example imports numpy and the agc module on its own and can run in isolation.
#define KV_AGC_SETUP ">>> import numpy as np\n>>> from korvana import agc\n"

// The capsule name under which telemetry contexts are handed over.
constexpr const char* kCapsuleName = "korvana.telemetry.zr_tlm";

// Keyword names for steps, x then out, ending in the null entry that keyword-parsing tables need;
// handed to kv::matched_x as a template argument.
inline constexpr const char* kXOut[] = {"x", "out", nullptr};

// PyComplex_AsCComplex also takes floats and ints. Its error value has real part -1.0, which is
// also a legitimate sample, so only PyErr_Occurred marks a failure. The output uses the gain from
// before this sample's loop update. With defaults, step(4+0j) returns 4, the detector moves from 1
// to 1 + 0.05 (16 - 1) = 1.75 (about 2.43 dB), and gain_db becomes -2.43 * 0.01 = -0.0243.
PyObject* step(agc_t* a, kv::Arg arg) {
  const Py_complex v = PyComplex_AsCComplex(arg.obj);  // may run the caller's __complex__
  if (v.real == -1.0 && PyErr_Occurred()) return nullptr;
  // Each part narrows to float32 here, so a double such as 0.1 enters the loop already rounded.
  const cf32_t x{static_cast<float>(v.real), static_cast<float>(v.imag)};
  cf32_t y{};
  // A false return from kv::run ends the call with null, as every other failure path in this file
  // does.
  if (!kv::run(0, [&] { y = agc_step(a, x); })) return nullptr;
  return PyComplex_FromDoubles(y.re, y.im);
}

// The context behind tlm: a capsule as it is, else tlm._capsule. Returns the
// capsule (new reference) and the context, or null with the exception set.
PyObject* capsule_of(PyObject* tlm, void** ctx) {
  kv::Ref cap;
  // A bare capsule is only borrowed from the caller. The increment gives cap a reference of its
  // own, matching the new reference that the attribute lookup returns in the other branch.
  if (PyCapsule_CheckExact(tlm)) {
    Py_INCREF(tlm);
    cap = kv::Ref(tlm);
  } else {
    // An object without _capsule fails here with the AttributeError from the lookup.
    cap = kv::Ref(PyObject_GetAttrString(tlm, "_capsule"));
    if (!cap) return nullptr;
  }
  *ctx = PyCapsule_GetPointer(cap.get(), kCapsuleName);
  // PyCapsule_GetPointer returns null with an exception set when the object is not a capsule or
  // its name differs from kCapsuleName; this return skips release(), so the reference stays with
  // cap.
  if (!*ctx) return nullptr;
  // release() hands cap's reference to the caller, which must hold it for as long as ctx is in
  // use.
  return cap.release();
}

// The format Os|k takes any object as tlm, a required str as prefix, and an optional unsigned long
// as decim with no overflow check. The later cast to uint32 truncates again, so decim=2**32+4
// reaches the core as 4.
PyObject* set_telemetry(agc_t* a, PyObject* args, PyObject* kw) {
  static const char* kwlist[] = {"tlm", "prefix", "decim", nullptr};
  PyObject* tlm;
  // prefix borrows the str's UTF-8 buffer, which is valid only while args lives. The core copies
  // it into the probe names with snprintf and keeps no pointer to it.
  const char* prefix;
  // With the default of 1, every loop update is recorded.
  unsigned long decim = 1;
  if (!PyArg_ParseTupleAndKeywords(args, kw, "Os|k", const_cast<char**>(kwlist), &tlm, &prefix,
                                   &decim))
    return nullptr;
  kv::Ref cap;
  void* ctx = nullptr;
  // None leaves ctx null. The core then clears its telemetry pointer and returns 0 without reading
  // prefix or decim, so prefix is still required but unused on detach.
  if (tlm != Py_None) {
    cap = kv::Ref(capsule_of(tlm, &ctx));  // may run the caller's code
    if (!cap) return nullptr;
  }
  int rc = 0;
  if (!kv::run(0, [&] {
        // The core registers the gain and level probes in turn and returns -4 as soon as either is
        // refused. It stores the probe indices and the context only after both registrations
        // succeed.
        rc = agc_set_telemetry(a, static_cast<zr_tlm_t*>(ctx), prefix,
                               static_cast<std::uint32_t>(decim));
      }))
    return nullptr;
  // The only nonzero code the core returns is -4, for a refused probe; the loop's context and
  // probe indices are then unchanged.
  if (rc != 0) return kv::rc_error("set_telemetry failed", rc);
  // The loop writes into the context from now on: keep its owner alive until
  // the loop is detached, destroyed or freed.
  kv::hold(cap.get());
  Py_RETURN_NONE;
}

// Describes the Python type to kv::slot<AgcType>() at the end of this file: the core handle and
// its destructor, the settings fields, reset, the state-blob functions, the constructor, the
// methods and the attributes.
struct AgcType {
  using Core = agc_t;
  static constexpr const char* name = "agc.AGC";
  static constexpr const char* example = "agc.AGC()";
  // agc_destroy is a plain delete of the core; it does nothing with the telemetry context.
  static constexpr auto destroy = agc_destroy;
  // These are the six settings, in the same order as the first six values of the state blob; the
  // empty entry ends the list.
  static inline const kv::Field<Core> fields[] = {
      kv::field<agc_ref_db>("ref_db"),
      kv::field<agc_loop_bw>("loop_bw"),
      kv::field<agc_alpha>("alpha"),
      kv::field<agc_decim>("decim", kv::kShown),
      kv::field<agc_clip_db>("clip_db", kv::kShown),
      kv::field<agc_gain_update_period>("gain_update_period", kv::kShown),
      {}};
  // agc_reset reseeds through seed_loop: gain 0 dB, held gain 1, update counter 0, clip level
  // recomputed, and the detector at 10^(ref_db/10), e.g. about 0.25 for ref_db -6. It leaves tlm
  // and the probe indices untouched, so the telemetry attachment survives a reset.
  static constexpr auto reset = agc_reset;
  static constexpr const char* reset_doc =
      "Return the loop to its starting point: gain 0 dB, detector at the reference\n"
      "level. Settings and the telemetry attachment stay.";
  // The blob is a fixed 120 bytes: a header, the six settings, then gain_db, p_avg, g_last,
  // hold_count and clip_lin. The telemetry pointer and probe indices are not written, and
  // agc_set_state leaves them as they were. agc_set_state returns -4 for a header with another
  // tag, version or size.
  static constexpr kv::StateFns state{agc_state_size, agc_get_state, agc_set_state};
  // The first line with the -- separator is CPython's text-signature form. First example: input
  // power 16 is 12.04 dB, so the loop settles at a gain of -12.04 dB and the output power at 1.
  static constexpr const char* doc =
      "AGC(ref_db=0.0, loop_bw=0.0025, alpha=0.05)\n--\n\n"
      "Log-domain feedback automatic gain control for complex64 samples.\n\n"
      "Each sample is multiplied by a linear gain; an exponential-moving-average\n"
      "detector (coefficient alpha) measures the output power, and the error between\n"
      "ref_db and the measured level in dB is integrated into the gain with a loop\n"
      "gain of 4 * loop_bw per update. step() updates the loop every\n"
      "gain_update_period samples and holds the gain in between; steps() updates it\n"
      "once per chunk of decim samples and ramps the gain linearly across each chunk.\n"
      "Output components are clipped to +-10**(clip_db/20) after the detector has\n"
      "seen them (NaN becomes the negative limit).\n\n"
      "The state blob carries the settings (decim, clip_db, gain_update_period and\n"
      "the three constructor values) with the loop state. Pickling or copying an AGC\n"
      "gives a detached loop: a telemetry attachment never travels, attach the copy\n"
      "with set_telemetry if it should report too.\n\n"
      "Parameters\n----------\n"
      "ref_db : float\n    Target output power in dB relative to unit power.\n"
      "loop_bw : float\n    Loop noise bandwidth in cycles per sample.\n"
      "alpha : float\n    Detector smoothing coefficient (1 or more: no smoothing).\n"
      "    None of them is validated.\n\n"
      "Raises\n------\n"
      "MemoryError\n    \"agc_create returned NULL\" when memory runs out.\n\n"
      "Examples\n--------\n" KV_AGC_SETUP
      ">>> a = agc.AGC()\n"
      ">>> y = a.steps(np.full(1000, 4 + 0j, np.complex64))\n"
      ">>> round(a.gain_db, 1)\n"
      "-12.0\n"
      ">>> np.round(np.abs(a.steps(np.full(8, 4 + 0j, np.complex64))) ** 2, 2)\n"
      "array([1., 1., 1., 1., 1., 1., 1., 1.], dtype=float32)\n";

  // These defaults must match the signature line of doc. The d codes accept any number convertible
  // to float, and the values are stored unvalidated. A null from agc_create goes to kv::created
  // together with the name that the docstring's MemoryError message quotes.
  static Core* create(PyObject* args, PyObject* kw) {
    static const char* kwlist[] = {"ref_db", "loop_bw", "alpha", nullptr};
    double ref_db = 0.0, loop_bw = 0.0025, alpha = 0.05;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "|ddd", const_cast<char**>(kwlist), &ref_db,
                                     &loop_bw, &alpha))
      return nullptr;
    return kv::created(agc_create(ref_db, loop_bw, alpha), "agc_create");
  }

  // steps ramps from g_last, the gain last applied by either method. In the steps example, input
  // 0.5 has power 0.25 (-6.02 dB), so the loop climbs to +6.02 dB, and with out=x the result is x
  // itself, filled in place. The empty entry ends the table.
  static inline PyMethodDef methods[] = {
      kv::method<AgcType, &step>(
          "step",
          "Pass one sample through the per-sample loop.\n\n"
          "The detector runs every sample; the gain is recomputed every\n"
          "gain_update_period samples and held in between.\n\n"
          "Parameters\n----------\n"
          "x : complex\n    The sample (positional only); each part is narrowed to float32.\n\n"
          "Returns\n-------\ncomplex\n    The gained, clipped output sample.\n\n"
          "Examples\n--------\n" KV_AGC_SETUP
          ">>> a = agc.AGC()\n"
          ">>> a.step(4 + 0j)\n"
          "(4+0j)\n"
          ">>> round(a.gain_db, 6)\n"
          "-0.024276\n"),
      kv::matched_x<AgcType, agc_steps, true, kXOut>(
          "steps",
          "Pass a block through the chunked loop.\n\n"
          "The loop updates once per chunk of decim samples (the last chunk of a call\n"
          "may be shorter) and the gain ramps linearly from one chunk's command to the\n"
          "next, so there is no gain step at a chunk boundary.\n\n"
          "Parameters\n----------\n"
          "x : array_like\n    Samples, converted to complex64 and read flat.\n"
          "out : ndarray, optional\n    Writable C-contiguous complex64 array of exactly len(x)\n"
          "    elements; x itself processes in place.\n\n"
          "Returns\n-------\nndarray\n    complex64 outputs, one per input: out itself when given.\n\n"
          "Raises\n------\n"
          "TypeError\n    out of another dtype, read-only or not C-contiguous.\n"
          "ValueError\n    out of another length.\n\n"
          "Examples\n--------\n" KV_AGC_SETUP
          ">>> a = agc.AGC()\n"
          ">>> x = np.full(4096, 0.5 + 0j, np.complex64)\n"
          ">>> a.steps(x, out=x) is x\n"
          "True\n"
          ">>> round(a.gain_db, 1)\n"
          "6.0\n"),
      kv::method<AgcType, &set_telemetry>(
          "set_telemetry",
          "Report every loop update to a telemetry context, or detach.\n\n"
          "Two probes are registered, \"<prefix>.gain_db\" (the new gain command) and\n"
          "\"<prefix>.level_db\" (the measured level), each keeping one record per decim\n"
          "updates. Attaching again with the same prefix reuses the same probes. The\n"
          "loop keeps a reference to the context until it is detached, destroyed or\n"
          "freed, so the context outlives the telemetry object if need be. All loops\n"
          "attached to one context must be stepped from one thread.\n\n"
          "Parameters\n----------\n"
          "tlm : telemetry.Telemetry, capsule or None\n"
          "    The context: an object with a _capsule attribute, a capsule named\n"
          "    \"korvana.telemetry.zr_tlm\", or None to detach.\n"
          "prefix : str\n    Probe name prefix; names are cut to 31 characters.\n"
          "decim : int, optional\n    Updates per record, >= 1 (taken modulo 2**32).\n\n"
          "Returns\n-------\nNone\n\n"
          "Raises\n------\n"
          "ValueError\n    \"set_telemetry failed (rc=-4)\" when a probe is refused (decim 0,\n"
          "    probe table full); the loop is then left as it was.\n\n"
          "Examples\n--------\n" KV_AGC_SETUP
          ">>> from korvana import telemetry\n"
          ">>> t = telemetry.Telemetry()\n"
          ">>> a = agc.AGC()\n"
          ">>> a.set_telemetry(t, \"rx\", decim=4)\n"
          ">>> a.steps(np.ones(64, np.complex64)).size\n"
          "64\n"
          ">>> [(name, emitted) for name, decim, emitted in t.probes()]\n"
          "[('rx.gain_db', 2), ('rx.level_db', 2)]\n"
          ">>> a.set_telemetry(None, \"rx\")\n"),
      {},
  };

  // gain_db and applied_gain_db are read-only. applied_gain_db reads g_last, so after a first
  // step(4+0j) it is still 0.0 while gain_db is already -0.0243. steps() derives its clip level
  // from clip_db on every call. step() clips with clip_lin, which is refreshed only at its own
  // loop updates (before that sample is clipped) or at reset, so with gain_update_period above 1 a
  // new clip_db takes effect a few samples late.
  static inline PyGetSetDef getset[] = {
      kv::getter<AgcType, agc_gain_db>(
          "gain_db",
          "The loop integrator: the commanded gain in dB.\n\nReturns\n-------\nfloat\n\n"
          "Examples\n--------\n" KV_AGC_SETUP ">>> agc.AGC().gain_db\n0.0\n"),
      kv::getter<AgcType, agc_applied_gain_db>(
          "applied_gain_db",
          "The gain applied to the most recent sample, in dB (exact logarithm).\n\n"
          "Returns\n-------\nfloat\n\n"
          "Examples\n--------\n" KV_AGC_SETUP
          ">>> a = agc.AGC()\n"
          ">>> a.step(4 + 0j)\n(4+0j)\n"
          ">>> a.applied_gain_db\n0.0\n"),
      kv::getset_double<AgcType, agc_ref_db, agc_set_ref_db>(
          "ref_db",
          "Target output power in dB; settable, not validated. A new value re-seeds the\n"
          "detector only at reset().\n\nReturns\n-------\nfloat\n\n"
          "Examples\n--------\n" KV_AGC_SETUP
          ">>> a = agc.AGC()\n>>> a.ref_db = -6.0\n>>> a.ref_db\n-6.0\n"),
      kv::getset_double<AgcType, agc_loop_bw, agc_set_loop_bw>(
          "loop_bw",
          "Loop noise bandwidth in cycles per sample; settable, not validated.\n\n"
          "Returns\n-------\nfloat\n\n"
          "Examples\n--------\n" KV_AGC_SETUP ">>> agc.AGC(loop_bw=0.01).loop_bw\n0.01\n"),
      kv::getset_double<AgcType, agc_alpha, agc_set_alpha>(
          "alpha",
          "Detector smoothing coefficient; settable, not validated.\n\n"
          "Returns\n-------\nfloat\n\n"
          "Examples\n--------\n" KV_AGC_SETUP ">>> agc.AGC().alpha\n0.05\n"),
      kv::getset_double<AgcType, agc_clip_db, agc_set_clip_db>(
          "clip_db",
          "Per-component clip level in dB (1.0 at 0 dB); settable, not validated.\n\n"
          "Returns\n-------\nfloat\n\n"
          "Examples\n--------\n" KV_AGC_SETUP
          ">>> a = agc.AGC()\n>>> a.clip_db = 0.0\n"
          ">>> a.steps(np.array([3 - 5j], np.complex64))\n"
          "array([1.-1.j], dtype=complex64)\n"),
      kv::getset_u64<AgcType, agc_decim, agc_set_decim>(
          "decim",
          "Chunk length of steps() in samples (0 acts as 1); settable, not validated.\n\n"
          "Returns\n-------\nint\n\n"
          "Examples\n--------\n" KV_AGC_SETUP
          ">>> a = agc.AGC()\n>>> a.decim = 16\n>>> a.decim\n16\n"),
      kv::getset_u64<AgcType, agc_gain_update_period, agc_set_gain_update_period>(
          "gain_update_period",
          "Samples between loop updates of step() (0 acts as 1); settable, not\n"
          "validated.\n\nReturns\n-------\nint\n\n"
          "Examples\n--------\n" KV_AGC_SETUP ">>> agc.AGC().gain_update_period\n1\n"),
      {},
  };
};

// Keyword order must match the order of the four d targets below.
inline constexpr const char* kSettleKw[] = {"loop_bw", "alpha", "gain_err_db", "tol_db", nullptr};

// A module-level function; the first parameter is the module and goes unused.
PyObject* settling_samples(PyObject*, PyObject* args, PyObject* kw) {
  double loop_bw, alpha, gain_err_db, tol_db;
  if (!PyArg_ParseTupleAndKeywords(args, kw, "dddd", const_cast<char**>(kSettleKw), &loop_bw,
                                   &alpha, &gain_err_db, &tol_db))
    return nullptr;
  // 0 is also the core's answer for invalid arguments and for a loop that never settles, so
  // neither case raises an exception.
  std::uint64_t n = 0;
  // The query simulates up to 16 / loop_bw samples: a long one lets other threads run.
  if (loop_bw > 0.0 && 16.0 / loop_bw > 1e6) {
    // Only runs of more than a million simulated samples, i.e. loop_bw below 1.6e-5, release the
    // GIL; the default 0.0025 caps the run at 6400 samples. The core works only on its arguments
    // and a local loop with no telemetry, so it touches no Python object here.
    Py_BEGIN_ALLOW_THREADS
    n = agc_settling_samples(loop_bw, alpha, gain_err_db, tol_db);
    Py_END_ALLOW_THREADS
  } else {
    n = agc_settling_samples(loop_bw, alpha, gain_err_db, tol_db);
  }
  return PyLong_FromUnsignedLongLong(n);
}

}  // namespace

// Because the function takes keywords, its three-argument pointer is cast through void(*)() into
// the PyCFunction slot, and METH_KEYWORDS makes CPython pass the keyword dict. The examples show
// the asymmetry: raising the gain by 20 dB takes 342 samples, lowering it takes 265. The all-null
// entry ends the table.
PyMethodDef agc_functions[] = {
    {"settling_samples", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&settling_samples)),
     METH_VARARGS | METH_KEYWORDS,
     "settling_samples(loop_bw, alpha, gain_err_db, tol_db)\n--\n\n"
     "Samples the per-sample loop needs to settle from a gain error.\n\n"
     "Simulates an AGC with ref_db 0, the given loop_bw and alpha, step() with\n"
     "gain_update_period 1, fed a constant input gain_err_db below the reference\n"
     "(a positive error is a quiet input the loop must raise the gain for, the slow\n"
     "direction), and counts samples until the gain is within tol_db of gain_err_db.\n"
     "The simulation runs for at most floor(16 / loop_bw) + 1 samples.\n\n"
     "Parameters\n----------\n"
     "loop_bw : float\n    Loop noise bandwidth, > 0.\n"
     "alpha : float\n    Detector coefficient, 0 < alpha <= 1.\n"
     "gain_err_db : float\n    Initial gain error in dB, finite.\n"
     "tol_db : float\n    Settling tolerance in dB, > 0.\n\n"
     "Returns\n-------\nint\n    The sample count; 1 when tol_db >= |gain_err_db|; 0 for invalid\n"
     "    arguments (NaN included) or a loop that does not settle in time.\n\n"
     "Examples\n--------\n"
     ">>> from korvana import agc\n"
     ">>> agc.settling_samples(0.0025, 0.05, 20.0, 0.5)\n"
     "342\n"
     ">>> agc.settling_samples(0.0025, 0.05, -20.0, 0.5)\n"
     "265\n"},
    {nullptr, nullptr, 0, nullptr},
};

// Exposes the type description above; module.cpp passes the result to kv::module_init.
kv::TypeSlot agc_type_slot() { return kv::slot<AgcType>(); }
