// acquire.CarrierAcquisition.
#include "acquire/binding/types.h"
#include "acquire/core/carrier_acq_core.h"
#include "common/binding/calls.h"

namespace {

// Exposes the carrier acquisition record to Python as acquire.CarrierAcquisition. CarrierAcqType
// gathers what the kv binding templates read. create parses the constructor arguments and builds
// the core record with the GIL released. The field table reports the construction parameters and
// counters, steps feeds samples and the getters read results. reset and the three state functions
// come straight from the core. kv::slot turns the struct into the slot that module initialisation
// registers, and the two macros are shared prefixes of the docstring examples.
#define KV_ACQ_SETUP ">>> import numpy as np\n>>> from korvana import acquire\n"
// A unit tone 500 Hz above DC (32 bins of 15.625 Hz) at 8 kHz, for the examples.
#define KV_ACQ_TONE \
  ">>> tone = np.exp(2j * np.pi * 500 * np.arange(8000) / 8000).astype(np.complex64)\n"

// Argument-name list for steps, null-terminated.
inline constexpr const char* kX[] = {"x", nullptr};
// Window names in the order of the core's window codes, so a name's index is the code passed to
// carrier_acq_create (hann 0, kaiser 1, blackman-harris 2); the null ends the list for parse_enum
// and field_enum.
inline constexpr const char* kWindows[] = {"hann", "kaiser", "blackman-harris", nullptr};

// The template as constructed when it was supplied, None for the default shape.
PyObject* template_field(carrier_acq_t* c) {
  // Only a supplied template is returned; the default shape is computed inside carrier_acq_create,
  // and passing None again rebuilds it.
  if (!carrier_acq_template_given(c)) Py_RETURN_NONE;
  npy_intp n = static_cast<npy_intp>(carrier_acq_nfft(c));
  // A new one-dimensional float32 array of nfft values; kv::Ref drops it if anything below fails,
  // and a null return passes NumPy's error on.
  kv::Ref arr(PyArray_SimpleNew(1, &n, NPY_FLOAT32));
  if (!arr) return nullptr;
  // The core copies the real parts of the detector's reference, which hold the template, so the
  // array receives exactly nfft values.
  carrier_acq_template(
      c, static_cast<float*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(arr.get()))),
      static_cast<std::uint64_t>(n));
  // release hands the new reference to the caller instead of dropping it.
  return arr.release();
}

// Trait struct read by kv::slot, kv::method and kv::getter; Core names the C record type they work
// on.
struct CarrierAcqType {
  using Core = carrier_acq_t;
  static constexpr const char* name = "acquire.CarrierAcquisition";
  static constexpr const char* example =
      "acquire.CarrierAcquisition(sample_rate_hz=8000.0, symbol_rate_hz=1000.0)";
  static constexpr auto destroy = carrier_acq_destroy;
  // The fields follow the constructor's keyword order and are then followed by nfft, n_blocks and
  // ready; the empty entry ends the table.
  static inline const kv::Field<Core> fields[] = {
      kv::field<carrier_acq_sample_rate_hz>("sample_rate_hz"),
      kv::field<carrier_acq_symbol_rate_hz>("symbol_rate_hz"),
      kv::field<carrier_acq_resolution_hz>("resolution_hz", kv::kArg),
      kv::field<carrier_acq_zero_pad>("zero_pad", kv::kArg),
      kv::field_enum<carrier_acq_window, kWindows>("window", kv::kArg),
      kv::field<carrier_acq_beta>("beta", kv::kArg),
      kv::field<template_field>("psd_template", kv::kArg),
      kv::field<carrier_acq_pfa>("pfa", kv::kArg),
      kv::field<carrier_acq_pd>("pd", kv::kArg),
      kv::field<carrier_acq_design_snr>("design_snr", kv::kArg),
      kv::field<carrier_acq_sequential>("sequential"),
      kv::field<carrier_acq_max_n_blocks>("max_n_blocks", kv::kArg),
      kv::field<carrier_acq_nfft>("nfft", kv::kShown),
      kv::field<carrier_acq_n_blocks>("n_blocks", kv::kShown),
      kv::field<carrier_acq_ready>("ready", kv::kShown),
      {}};
  // carrier_acq_reset clears the PSD, detector, carry and counters but keeps dwell_target and the
  // template.
  static constexpr auto reset = carrier_acq_reset;
  static constexpr const char* reset_doc =
      "Start the search again with nothing folded: n_blocks 0, ready False, residual_hz 0.0;\n"
      "the parameters, template and dwell_target stay.";
  // The core sizes, writes and checks the blobs; set_state refuses (-4) a blob whose header, nfft,
  // dwell_target or max_n_blocks differ from this object's.
  static constexpr kv::StateFns state{carrier_acq_state_size, carrier_acq_get_state,
                                      carrier_acq_set_state};
  // The part before --\n is the signature line. In the example, 8000 / (1000 / 10) gives 80
  // samples per block, and 80 * 4 = 320 rounds up to nfft 512, so the 500 Hz tone sits 32 bins of
  // 15.625 Hz from DC.
  static constexpr const char* doc =
      "CarrierAcquisition(sample_rate_hz, symbol_rate_hz, resolution_hz=0.0, zero_pad=4, "
      "window=\"hann\", beta=0.0, psd_template=None, pfa=1e-3, pd=0.9, design_snr=2.0, "
      "sequential=True, max_n_blocks=100000)\n--\n\n"
      "Cold-start carrier acquisition: finds how far a carrier sits from DC.\n\n"
      "The input is cut into blocks of n_fft = round(sample_rate_hz / resolution) samples,\n"
      "each folded into a running mean power spectrum of nfft = the smallest power of two\n"
      ">= n_fft*zero_pad bins. The averaged spectrum is correlated with the expected\n"
      "spectral shape of the signal (the template); when the correlation peak stands above\n"
      "the median of the correlation by more than a ratio threshold set by pfa, which falls\n"
      "as 1/sqrt(blocks), the carrier is found: ready turns True and residual_hz holds its\n"
      "offset from DC, refined below one bin. In sequential mode the test runs after every\n"
      "block, up to max_n_blocks; otherwise once, after dwell_target blocks, the number of\n"
      "looks that detects a signal of design_snr with probability pd. Input after a\n"
      "detection or after the last block allowed is ignored; exhaustion shows as n_blocks\n"
      "equal to that limit with ready False.\n\n"
      "Parameters\n----------\n"
      "sample_rate_hz : float\n    Input sample rate in Hz, > 0.\n"
      "symbol_rate_hz : float\n    Symbol rate in Hz, > 0; shapes the default template (sinc**2 of\n"
      "    rectangular pulses).\n"
      "resolution_hz : float\n    Bin spacing before zero padding; <= 0 means symbol_rate_hz / 10.\n"
      "zero_pad : int\n    Zero-padding factor of the spectrum, >= 1.\n"
      "window : str\n    \"hann\", \"kaiser\" or \"blackman-harris\".\n"
      "beta : float\n    Kaiser shape parameter.\n"
      "psd_template : array_like, optional\n    nfft finite float32 values (DC at index nfft//2)\n"
      "    with a positive sum replacing the default template; None or empty for the default.\n"
      "pfa : float\n    False-alarm probability per test, in (0, 1).\n"
      "pd : float\n    Detection probability the dwell is designed for, in (0, 1).\n"
      "design_snr : float\n    Per-sample amplitude SNR the dwell is designed for, >= 0.\n"
      "sequential : bool\n    Test after every block (True) or once at dwell_target.\n"
      "max_n_blocks : int\n    Blocks a sequential search folds before it gives up; 0 is taken\n"
      "    as 1.\n\n"
      "Raises\n------\n"
      "ValueError\n    Unknown window name.\n"
      "MemoryError\n    \"carrier_acq_create returned NULL\" for an invalid parameter (a rate\n"
      "    not positive and finite, pfa or pd outside (0, 1), a negative or NaN design_snr,\n"
      "    zero_pad 0, a template of the wrong length, with a non-finite value or a sum\n"
      "    that is not positive) or when memory runs out.\n\n"
      "Examples\n--------\n" KV_ACQ_SETUP KV_ACQ_TONE
      ">>> acq = acquire.CarrierAcquisition(sample_rate_hz=8000.0, symbol_rate_hz=1000.0)\n"
      ">>> acq.nfft, acq.dwell_target\n(512, 1)\n"
      ">>> acq.steps(tone)\n"
      ">>> acq.ready, acq.n_blocks\n(True, 1)\n"
      ">>> bool(abs(acq.residual_hz - 500.0) < 1.0)\nTrue\n";

  // Returns null with a Python error set on any failure.
  static Core* create(PyObject* args, PyObject* kw) {
    static const char* kwlist[] = {"sample_rate_hz", "symbol_rate_hz", "resolution_hz",
                                   "zero_pad",       "window",         "beta",
                                   "psd_template",   "pfa",            "pd",
                                   "design_snr",     "sequential",     "max_n_blocks",
                                   nullptr};
    // These defaults must match the signature line in doc.
    double fs = 0.0, rs = 0.0, res = 0.0, pfa = 1e-3, pd = 0.9, snr = 2.0;
    unsigned long long pad = 4, max_blocks = 100000;
    const char* window = "hann";
    float beta = 0.0f;
    PyObject* tmpl_obj = Py_None;
    int sequential = 1;
    // Format: two required doubles, then resolution (d), zero_pad (K), window (s), beta (f), the
    // template object (O), pfa, pd and design_snr (d), sequential (p, any truthy object) and
    // max_n_blocks (K); the pointers must follow kwlist's order.
    if (!PyArg_ParseTupleAndKeywords(args, kw, "dd|dKsfOdddpK", const_cast<char**>(kwlist), &fs,
                                     &rs, &res, &pad, &window, &beta, &tmpl_obj, &pfa, &pd, &snr,
                                     &sequential, &max_blocks))
      return nullptr;
    // A negative index means the name is not in kWindows; construction stops there.
    const int w = kv::parse_enum("window", window, kWindows);
    if (w < 0) return nullptr;
    // Any array-like of reals: NumPy converts (and casts) it to float32.
    kv::Ref tmpl;
    const float* t = nullptr;
    std::uint64_t t_len = 0;
    // Both None and an empty array reach the core as a null pointer or a length of 0, which
    // selects the default shape.
    if (tmpl_obj != Py_None) {
      // Any shape is read flat, so a 2-D array holding nfft values in total passes the core's
      // length check.
      tmpl = kv::Ref(PyArray_FROMANY(tmpl_obj, NPY_FLOAT32, 0, 0,
                                     NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_ALIGNED |
                                         NPY_ARRAY_FORCECAST));
      if (!tmpl) return nullptr;
      auto* a = reinterpret_cast<PyArrayObject*>(tmpl.get());
      t = static_cast<const float*>(PyArray_DATA(a));
      t_len = static_cast<std::uint64_t>(PyArray_SIZE(a));
    }
    // tmpl keeps the converted array alive across the call; the core copies the values, so the
    // array is not needed after create returns.
    carrier_acq_t* c = nullptr;
    // The dwell design runs here; it takes a few milliseconds at most.
    Py_BEGIN_ALLOW_THREADS
    c = carrier_acq_create(fs, rs, res, pad, static_cast<std::uint32_t>(w), beta, t, t_len, pfa,
                           pd, snr, sequential != 0, max_blocks);
    Py_END_ALLOW_THREADS
    return kv::created(c, "carrier_acq_create");
  }

  // Docstring example: design_snr 0.1 gives dwell_target 48, and 200 samples at 80 per block fold
  // 2 blocks and carry 40 samples to the next call.
  static inline PyMethodDef methods[] = {
      kv::method<CarrierAcqType, &kv::array_call<carrier_acq_steps, kX, true>>(
          "steps",
          "Feed samples to the search.\n\n"
          "Whole blocks are folded and tested as the mode says; a trailing partial block is\n"
          "kept for the next call, so any chunking of a stream gives the same result. Input\n"
          "after a detection, or once the block limit is reached, is ignored.\n\n"
          "Parameters\n----------\n"
          "x : array_like\n    Samples, converted to complex64 and read flat; any length.\n\n"
          "Returns\n-------\nNone\n\n"
          "Examples\n--------\n" KV_ACQ_SETUP
          ">>> acq = acquire.CarrierAcquisition(sample_rate_hz=8000.0, symbol_rate_hz=1000.0,\n"
          "...                                  sequential=False, design_snr=0.1)\n"
          ">>> acq.steps(np.zeros(200, np.complex64))\n"
          ">>> acq.n_blocks, acq.dwell_target\n(2, 48)\n"),
      {},
  };

  // residual_hz example: the conjugated tone sits at -500 Hz, a correlation lag above nfft/2 that
  // the core turns negative. n_blocks example: 1000 samples hold 12 whole blocks of 80, but
  // max_n_blocks=3 stops folding after 3. nfft example: zero_pad 2 gives 160, which rounds up to
  // 256.
  static inline PyGetSetDef getset[] = {
      kv::getter<CarrierAcqType, carrier_acq_ready>(
          "ready", "True once a detection has fired.\n\nReturns\n-------\nbool\n\n"
                   "Examples\n--------\n" KV_ACQ_SETUP
                   ">>> acquire.CarrierAcquisition(8000.0, 1000.0).ready\nFalse\n"),
      kv::getter<CarrierAcqType, carrier_acq_residual_hz>(
          "residual_hz",
          "Residual carrier frequency in Hz relative to DC, refined below one bin; 0.0 until\n"
          "ready. Offsets above sample_rate_hz/2 read as negative frequencies.\n\n"
          "Returns\n-------\nfloat\n\n"
          "Examples\n--------\n" KV_ACQ_SETUP KV_ACQ_TONE
          ">>> acq = acquire.CarrierAcquisition(8000.0, 1000.0)\n"
          ">>> acq.steps(tone.conj())\n"
          ">>> round(acq.residual_hz / 10) * 10\n-500\n"),
      kv::getter<CarrierAcqType, carrier_acq_n_blocks>(
          "n_blocks", "Blocks folded since construction or the last reset.\n\n"
                      "Returns\n-------\nint\n\n"
                      "Examples\n--------\n" KV_ACQ_SETUP
                      ">>> acq = acquire.CarrierAcquisition(8000.0, 1000.0, max_n_blocks=3)\n"
                      ">>> acq.steps(np.zeros(1000, np.complex64))\n"
                      ">>> acq.n_blocks, acq.ready\n(3, False)\n"),
      kv::getter<CarrierAcqType, carrier_acq_dwell_target>(
          "dwell_target",
          "Blocks a non-sequential search folds before its single test: the smallest number\n"
          "of non-coherent looks that detects design_snr with probability pd at pfa (100000\n"
          "when none up to 100000 does).\n\n"
          "Returns\n-------\nint\n\n"
          "Examples\n--------\n" KV_ACQ_SETUP
          ">>> acquire.CarrierAcquisition(8000.0, 1000.0, design_snr=0.1).dwell_target\n48\n"),
      kv::getter<CarrierAcqType, carrier_acq_max_n_blocks>(
          "max_n_blocks", "Blocks a sequential search folds before it gives up.\n\n"
                          "Returns\n-------\nint\n\n"
                          "Examples\n--------\n" KV_ACQ_SETUP
                          ">>> acquire.CarrierAcquisition(8000.0, 1000.0, max_n_blocks=0)"
                          ".max_n_blocks\n1\n"),
      kv::getter<CarrierAcqType, carrier_acq_nfft>(
          "nfft", "Spectrum length: the smallest power of two >= n_fft*zero_pad.\n\n"
                  "Returns\n-------\nint\n\n"
                  "Examples\n--------\n" KV_ACQ_SETUP
                  ">>> acquire.CarrierAcquisition(8000.0, 1000.0, zero_pad=2).nfft\n256\n"),
      {},
  };
};

}  // namespace

// module.cpp passes this slot to kv::module_init.
kv::TypeSlot carrier_acq_type_slot() { return kv::slot<CarrierAcqType>(); }
