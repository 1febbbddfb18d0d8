// The corvel module: the waveform plan type and the two functions that rebuild a
// plan from its blob or file.
//
// A Plan only ever reads its prepared record, so its calls may overlap: renders
// release the interpreter lock and several threads render one plan at once.
// close() while renders run detaches the record; the last render to finish frees
// it (see kv::Call with shared_calls).
#include <string>

#include "common/binding/protocol.h"
#include "corvel/core/plan.h"

namespace {

// Capacity of the why buffers that create and plan_from_blob pass to the core, so a failure reason
// is cut to this many bytes including its terminator.
constexpr std::size_t kWhy = 512;

// RuntimeError(message) whose __cause__ is ValueError(why) when why is not empty.
void raise_with_cause(PyObject* exc_type, const char* message, const char* why) {
  // A null or empty why (the buffer stays "" when the core writes no reason) raises
  // exc_type(message) alone, with no __cause__.
  if (!why || !*why) {
    PyErr_SetString(exc_type, message);
    return;
  }
  // The outer class is whatever exc_type is: RuntimeError from create, ValueError from
  // plan_from_blob; the cause is always a ValueError.
  kv::Ref cause(PyObject_CallFunction(PyExc_ValueError, "s", why));
  kv::Ref exc(PyObject_CallFunction(exc_type, "s", message));
  // If either constructor call failed, Python has already set that failure as the current error,
  // so returning leaves it to propagate instead of the intended exception.
  if (!cause || !exc) return;
  // PyException_SetCause steals a reference to the cause, hence release() rather than get().
  PyException_SetCause(exc.get(), cause.release());
  PyErr_SetObject(exc_type, exc.get());
}

// Shared doctest prefix spliced into the docstrings below: an 8-sample tone scene and the plan
// built from it, which the examples' expected outputs assume.
#define KV_CV_SETUP                                                   \
  ">>> from korvana import corvel\n"                                  \
  ">>> scene = '{\"segments\": [{\"type\": \"tone\", \"freq\": 250, \"fs\": 1000, " \
  "\"num_samples\": 8}]}'\n"                                           \
  ">>> plan = corvel.Plan(scene)\n"

// Static description of the Python Plan type, read as a template argument by kv::TypeObject,
// kv::Call, kv::method, kv::adopt and kv::slot.
struct PlanType {
  using Core = corvel_plan_t;
  static constexpr const char* name = "korvana.wfm.Plan";
  static constexpr const char* doc_name = "corvel.Plan";
  static constexpr const char* example =
      "corvel.Plan('{\"segments\": [{\"type\": \"tone\", \"num_samples\": 8}]}')";
  // Frees the prepared record once the wrapper no longer holds it.
  static constexpr auto destroy = corvel_free;
  static constexpr bool close_alias = true;
  static constexpr const char* gone_message = "Plan is closed";
  static constexpr const char* gone_word = "closed";
  static constexpr bool shared_calls = true;
  static constexpr bool release_before_reinit = true;
  // Renders release the interpreter lock whatever their size; nothing else does.
  static constexpr std::uint64_t release_gil_above = 1;
  // Read-only attributes taken from the core record; the empty entry ends the list.
  static inline const kv::Field<Core> fields[] = {
      kv::field<corvel_len>("length", kv::kShown),
      kv::field<corvel_n_sources>("n_sources", kv::kShown),
      {}};
  // The first line plus "--" and a blank line follows the CPython docstring convention that gives
  // Plan a __text_signature__ of (spec_json).
  static constexpr const char* doc =
      "Plan(spec_json)\n--\n\n"
      "A waveform plan: a JSON scene prepared once into noise-free, unit-level\n"
      "caches of its signal sources, then rendered any number of times into\n"
      "complex64 samples with fresh noise and optional SNR, seed, gain, phase and\n"
      "enable overrides.\n\n"
      "Preparation runs on worker threads and never depends on their number.\n"
      "Renders release the interpreter lock, so several threads may render one\n"
      "plan at once; close() (or leaving a with-block) while renders run lets\n"
      "them finish first. A Plan pickles and copies as its plan blob.\n\n"
      "Parameters\n----------\n"
      "spec_json : str\n    The scene: {\"segments\": [...]} of sources (tone, noise, pn, bpsk, "
      "qpsk,\n    chirp, bits, symbols, dsss) with levels, SNRs, framing and gaps.\n\n"
      "Raises\n------\n"
      "RuntimeError\n    \"corvel_prepare failed\" when the scene cannot be prepared; its "
      "__cause__\n    is a ValueError that says why.\n\n"
      "Examples\n--------\n" KV_CV_SETUP
      ">>> plan.length(), plan.n_sources()\n"
      "(8, 1)\n"
      ">>> x = plan.render(\"\")\n"
      ">>> x.dtype, x.size\n"
      "(dtype('complex64'), 8)\n"
      ">>> bool(abs(x[1] - 1j) < 1e-6)\n"
      "True\n";

  // Returns the prepared record, or nullptr with a Python exception set, either from argument
  // parsing or from a failed prepare.
  static Core* create(PyObject* args, PyObject* kw) {
    static const char* kwlist[] = {"spec_json", nullptr};
    const char* text = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "s:Plan", const_cast<char**>(kwlist), &text))
      return nullptr;
    // Starts empty so a failure that writes no reason gives a RuntimeError without a cause.
    char why[kWhy] = "";
    // Value-initialised, so every option other than the why buffer is zero.
    corvel_prepare_opts_t o{};
    o.why = why;
    o.why_cap = sizeof why;
    corvel_plan_t* p = nullptr;
    // Preparation touches no Python object: other threads run meanwhile.
    Py_BEGIN_ALLOW_THREADS
    p = corvel_prepare_ex(text, &o);
    Py_END_ALLOW_THREADS
    if (!p) raise_with_cause(PyExc_RuntimeError, "corvel_prepare failed", why);
    return p;
  }

  // Travels as its plan blob: korvana._rebuild("corvel.Plan", {}, blob, "PlanFromBlob").
  static PyObject* travel(Core* c) {
    // Sizes the bytes object first, then corvel_save fills its storage in place, so the blob is
    // written without a second copy.
    const std::uint64_t size = corvel_save_bytes(c);
    kv::Ref blob(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size)));
    if (!blob) return nullptr;
    corvel_save(c, reinterpret_cast<std::uint8_t*>(PyBytes_AS_STRING(blob.get())));
    // Builds (type name, empty dict, blob, factory name); "O" adds its own reference, so the blob
    // held by the Ref is not handed over.
    return Py_BuildValue("(s{}Os)", "corvel.Plan", blob.get(), "PlanFromBlob");
  }

  // Declared here and defined after the method functions because they refer to PlanType through
  // kv::Call.
  static PyMethodDef methods[];
};

using PlanObj = kv::TypeObject<PlanType>;

// render / at: arguments first (a bad argument on a closed plan raises its own
// error), then the closed check, then the array and the render without the lock.
template <class F>
PyObject* render_into(PyObject* self, F&& core_render) {
  // The closed check: a failed Call returns nullptr with its error already set, after the caller
  // has parsed its own arguments.
  kv::Call<PlanType> call(self);
  if (!call) return nullptr;
  // Read through the live record only after the check, so a closed plan never gets here.
  const std::uint64_t len = corvel_len(call.core());
  // Allocated at the worst-case length, e.g. 8 samples for the tone scene of KV_CV_SETUP.
  kv::BoundedOut res(nullptr, NPY_COMPLEX64, len);
  if (!res) return nullptr;
  // Number of samples the core render reports having written; res.finish receives it.
  std::uint64_t k = 0;
  // The size handed to kv::run is len + 1, so it is at least 1 even when length() is 0, while save
  // and dump hand 0.
  if (!kv::run(len + 1, [&] { k = core_render(call.core(), res.data<cf32_t>()); })) return nullptr;
  return call.finish(res.finish(k, false));
}

// Parses the overrides text before render_into checks for a closed plan, so a wrong argument type
// raises its own error even then.
PyObject* plan_render(PyObject* self, PyObject* args) {
  const char* text = nullptr;
  if (!PyArg_ParseTuple(args, "s:render", &text)) return nullptr;
  // The str argument (and so its UTF-8 text) lives as long as the args tuple.
  return render_into(self, [&](corvel_plan_t* p, cf32_t* out) { return corvel_render(p, text, out); });
}

// "dK" takes a float SNR and the seed as an unsigned long long, both parsed before the closed
// check.
PyObject* plan_at(PyObject* self, PyObject* args) {
  double snr = 0.0;
  unsigned long long seed = 0;
  if (!PyArg_ParseTuple(args, "dK:at", &snr, &seed)) return nullptr;
  return render_into(self, [&](corvel_plan_t* p, cf32_t* out) { return corvel_at(p, snr, seed, out); });
}

// The second parameter receives the call's arguments and is ignored, as each docstring states.
PyObject* length_impl(corvel_plan_t* c, PyObject*) { return kv::to_python(corvel_len(c)); }
PyObject* n_sources_impl(corvel_plan_t* c, PyObject*) { return kv::to_python(corvel_n_sources(c)); }
// The cast fixes the integer type passed to kv::to_python whatever corvel_anchor_seed returns.
PyObject* anchor_seed_impl(corvel_plan_t* c, PyObject*) {
  return kv::to_python(static_cast<std::uint64_t>(corvel_anchor_seed(c)));
}

// Same size-then-fill pattern as travel, but the write runs through kv::run and the new bytes are
// returned to the caller.
PyObject* save_impl(corvel_plan_t* c) {
  const std::uint64_t size = corvel_save_bytes(c);
  kv::Ref blob(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size)));
  if (!blob) return nullptr;
  auto* buf = reinterpret_cast<std::uint8_t*>(PyBytes_AS_STRING(blob.get()));
  if (!kv::run(0, [&] { corvel_save(c, buf); })) return nullptr;
  return blob.release();
}

// Also reachable by keyword as dump(path=...), since it is registered with METH_KEYWORDS.
PyObject* plan_dump(PyObject* self, PyObject* args, PyObject* kw) {
  static const char* kwlist[] = {"path", nullptr};
  PyObject* path = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kw, "O&:dump", const_cast<char**>(kwlist),
                                   PyUnicode_FSConverter, &path))
    return nullptr;
  // PyUnicode_FSConverter hands back a new bytes reference; the Ref takes it so every return below
  // lets go of it.
  kv::Ref owned(path);
  kv::Call<PlanType> call(self);
  if (!call) return nullptr;
  int rc = -1;
  // Points into the converted bytes, which stay alive through the owned Ref for the whole write.
  const char* p = PyBytes_AS_STRING(path);
  if (!kv::run(0, [&] { rc = corvel_dump(call.core(), p); })) return nullptr;
  // A non-zero return code from the core write becomes an OSError carrying that code.
  if (rc != 0) return kv::rc_error("corvel_dump failed", rc, PyExc_OSError);
  return call.finish(Py_NewRef(Py_None));
}

// Ends with an empty entry, as CPython method tables require.
PyMethodDef PlanType::methods[] = {
    {"render", &plan_render, METH_VARARGS,
     "render(overrides, /)\n--\n\n"
     "Render the plan: every cache scaled, rotated and added, with fresh noise.\n\n"
     "Parameters\n----------\n"
     "overrides : str\n    \"\" for the baseline, or a JSON object with any of \"snr\" (dB), "
     "\"seed\",\n    \"gains\" (dB per cache), \"phases\" (radians per cache) and \"enable\" "
     "(true\n    or a non-zero number per cache). An array is used only when it has\n"
     "    n_sources() elements; text that does not parse gives the baseline.\n\n"
     "Returns\n-------\nnumpy.ndarray\n    complex64 samples, at most length() of them (exactly "
     "that many unless\n    the scene has ranged gaps).\n\n"
     "Raises\n------\nRuntimeError\n    \"Plan is closed\".\n\n"
     "Examples\n--------\n" KV_CV_SETUP
     ">>> a = plan.render('{\"gains\": [-6.0206]}')\n"
     ">>> bool(abs(abs(a[0]) - 0.5) < 1e-4)\n"
     "True\n"
     ">>> b = plan.render('{\"enable\": [false]}')\n"
     ">>> bool((b == 0).all())\n"
     "True\n"},
    {"at", &plan_at, METH_VARARGS,
     "at(snr, seed, /)\n--\n\n"
     "Render at another SNR and seed: the render with the overrides {\"snr\": snr,\n"
     "\"seed\": seed}, the hot path of SNR sweeps.\n\n"
     "Parameters\n----------\n"
     "snr : float\n    SNR in dB, in the SNR mode of the noise's reference source.\n"
     "seed : int\n    Noise and gap seed; only its low 32 bits are used.\n\n"
     "Returns\n-------\nnumpy.ndarray\n    complex64 samples, as render returns them.\n\n"
     "Raises\n------\nRuntimeError\n    \"Plan is closed\".\n\n"
     "Examples\n--------\n"
     ">>> from korvana import corvel\n"
     ">>> plan = corvel.Plan('{\"segments\": [{\"type\": \"bpsk\", \"snr\": 10, "
     "\"num_samples\": 4096}]}')\n"
     ">>> x = plan.at(20.0, 7)\n"
     ">>> bool((x == plan.render('{\"snr\": 20, \"seed\": 7}')).all())\n"
     "True\n"},
    kv::method<PlanType, &length_impl>(
        "length",
        "Worst-case rendered length in samples.\n\n"
        "Positional arguments are accepted and ignored.\n\n"
        "Returns\n-------\nint\n    The size of the array a render allocates.\n\n"
        "Examples\n--------\n" KV_CV_SETUP ">>> plan.length()\n8\n"),
    kv::method<PlanType, &n_sources_impl>(
        "n_sources",
        "Number of cached signal sources.\n\n"
        "Positional arguments are accepted and ignored.\n\n"
        "Returns\n-------\nint\n    The length of the \"gains\", \"phases\" and \"enable\" "
        "override arrays.\n\n"
        "Examples\n--------\n" KV_CV_SETUP ">>> plan.n_sources()\n1\n"),
    kv::method<PlanType, &anchor_seed_impl>(
        "anchor_seed",
        "Seed of the noise of the first segment that has noise.\n\n"
        "Positional arguments are accepted and ignored.\n\n"
        "Returns\n-------\nint\n    0 when no segment has noise.\n\n"
        "Examples\n--------\n" KV_CV_SETUP ">>> plan.anchor_seed()\n0\n"),
    kv::method<PlanType, &save_impl>(
        "save",
        "The plan blob: header, scene text and caches.\n\n"
        "Returns\n-------\nbytes\n    Rebuild the plan with corvel.PlanFromBlob; the caches are "
        "taken\n    from the blob instead of being synthesised again.\n\n"
        "Examples\n--------\n" KV_CV_SETUP
        ">>> blob = plan.save()\n"
        ">>> blob[:4], len(blob) == len(scene) + 32 + 8 + 8 * 8\n"
        "(b'PLN0', True)\n"),
    {"dump", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&plan_dump)),
     METH_VARARGS | METH_KEYWORDS,
     "dump(path)\n--\n\n"
     "Write the plan blob to a file (created or truncated).\n\n"
     "Parameters\n----------\npath : str, bytes or os.PathLike\n    The plan file.\n\n"
     "Returns\n-------\nNone\n\n"
     "Raises\n------\nOSError\n    \"corvel_dump failed (rc=-1)\" when the file cannot be "
     "written.\nRuntimeError\n    \"Plan is closed\".\n\n"
     "Examples\n--------\n" KV_CV_SETUP
     ">>> import os, tempfile\n"
     ">>> path = os.path.join(tempfile.mkdtemp(), \"tone.plan\")\n"
     ">>> plan.dump(path)\n"
     ">>> bool((corvel.PlanFromFile(path).render(\"\") == plan.render(\"\")).all())\n"
     "True\n"},
    {}};

// "y#" accepts any read-only bytes-like object and gives its pointer and length.
PyObject* plan_from_blob(PyObject*, PyObject* args) {
  const char* data = nullptr;
  Py_ssize_t size = 0;
  if (!PyArg_ParseTuple(args, "y#:PlanFromBlob", &data, &size)) return nullptr;
  // Same why buffer and options as create, so a scene in the blob that fails to prepare reports
  // its reason as the cause.
  char why[kWhy] = "";
  corvel_prepare_opts_t o{};
  o.why = why;
  o.why_cap = sizeof why;
  corvel_plan_t* p = nullptr;
  // The bytes-like object stays referenced by args while the lock is released.
  Py_BEGIN_ALLOW_THREADS
  p = corvel_restore_ex(reinterpret_cast<const std::uint8_t*>(data), static_cast<std::uint64_t>(size), &o);
  Py_END_ALLOW_THREADS
  if (!p) {
    // Raises ValueError, not RuntimeError, with the reason as a ValueError cause when one was
    // written.
    raise_with_cause(PyExc_ValueError, "PlanFromBlob failed", why);
    return nullptr;
  }
  // kv::adopt wraps the restored record in a new Plan object.
  return kv::adopt<PlanType>(p);
}

// Loads with no why buffer, so every failure gives a plain ValueError with no cause.
PyObject* plan_from_file(PyObject*, PyObject* args) {
  PyObject* path = nullptr;
  if (!PyArg_ParseTuple(args, "O&:PlanFromFile", PyUnicode_FSConverter, &path)) return nullptr;
  // Takes over the bytes reference from PyUnicode_FSConverter, as in plan_dump.
  kv::Ref owned(path);
  const char* p = PyBytes_AS_STRING(path);
  corvel_plan_t* plan = nullptr;
  Py_BEGIN_ALLOW_THREADS
  plan = corvel_load(p);
  Py_END_ALLOW_THREADS
  if (!plan) {
    PyErr_SetString(PyExc_ValueError, "PlanFromFile failed");
    return nullptr;
  }
  return kv::adopt<PlanType>(plan);
}

// Module-level factories; the all-null entry ends the table.
PyMethodDef corvel_functions[] = {
    {"PlanFromBlob", &plan_from_blob, METH_VARARGS,
     "PlanFromBlob(blob, /)\n--\n\n"
     "Rebuild a plan from the bytes Plan.save returned.\n\n"
     "The scene text in the blob is prepared again; intact caches are taken from\n"
     "the blob, damaged or foreign ones are synthesised.\n\n"
     "Parameters\n----------\nblob : bytes\n    A plan blob.\n\n"
     "Returns\n-------\nPlan\n    A new plan that renders like the saved one.\n\n"
     "Raises\n------\nValueError\n    \"PlanFromBlob failed\": a damaged header, a text that "
     "does not fit\n    the blob, or one that cannot be prepared (the __cause__ then says why).\n\n"
     "Examples\n--------\n" KV_CV_SETUP
     ">>> twin = corvel.PlanFromBlob(plan.save())\n"
     ">>> bool((twin.render(\"\") == plan.render(\"\")).all())\n"
     "True\n"},
    {"PlanFromFile", &plan_from_file, METH_VARARGS,
     "PlanFromFile(path, /)\n--\n\n"
     "Rebuild a plan from a file Plan.dump wrote.\n\n"
     "Parameters\n----------\npath : str, bytes or os.PathLike\n    The plan file.\n\n"
     "Returns\n-------\nPlan\n    A new plan that renders like the dumped one.\n\n"
     "Raises\n------\nValueError\n    \"PlanFromFile failed\": the file cannot be read or "
     "holds no usable plan.\n\n"
     "Examples\n--------\n" KV_CV_SETUP
     ">>> import os, tempfile\n"
     ">>> path = os.path.join(tempfile.mkdtemp(), \"tone.plan\")\n"
     ">>> plan.dump(path)\n"
     ">>> corvel.PlanFromFile(path).length()\n"
     "8\n"},
    {nullptr, nullptr, 0, nullptr}};

// No module docstring is given (nullptr); the functions table above is the module's function list.
PyModuleDef corvel_module = kv::module_def("corvel", nullptr, corvel_functions);

}  // namespace

// Builds the module from corvel_module and registers the Plan type through kv::slot<PlanType>.
PyMODINIT_FUNC PyInit_corvel() {
  return kv::module_init(&corvel_module, {kv::slot<PlanType>()});
}
