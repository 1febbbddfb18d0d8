// telemetry.Telemetry.
#include <cstring>

#include "telemetry/binding/telemetry_types.h"
#include "telemetry/core/telemetry.h"

namespace {

// Setup lines placed in front of every example in the docstrings below.
#define KV_TLM_SETUP ">>> import numpy as np\n>>> from korvana import telemetry\n"

// Name carried by every capsule that _capsule returns, matching the name that getter's docstring
// gives.
constexpr const char* kCapsuleName = "korvana.telemetry.zr_tlm";

// The record dtype: the ring's 16-byte records as they lie in memory, so a read
// is one copy. Made once per process.
PyArray_Descr* record_descr() {
  // Cached after the first successful build. A failed build leaves it null, so the next call tries
  // again.
  static PyArray_Descr* descr = nullptr;
  if (descr) return descr;
  // Field offsets 0, 8 and 12 with the record's own size as itemsize, so the dtype must stay in
  // step with the layout of zr_tlm_rec_t.
  kv::Ref spec(Py_BuildValue("{s:[sss],s:[sss],s:[iii],s:i}", "names", "stamp", "value", "probe",
                             "formats", "<u8", "<f4", "<u2", "offsets", 0, 8, 12, "itemsize",
                             static_cast<int>(sizeof(zr_tlm_rec_t))));
  if (!spec) return nullptr;
  PyArray_Descr* d = nullptr;
  if (!PyArray_DescrConverter(spec.get(), &d)) return nullptr;
  // This cached pointer holds the reference the converter produced and never releases it.
  descr = d;  // kept for the life of the process
  return descr;
}

PyObject* read(tlm_t* t) {
  PyArray_Descr* descr = record_descr();
  if (!descr) return nullptr;
  // Sizes the array from the count pending now; records written after this stay in the ring for
  // the next read, because tlm_read is capped at n.
  const std::uint64_t n = tlm_pending(t);
  npy_intp dim = static_cast<npy_intp>(n);
  // PyArray_NewFromDescr steals a descriptor reference, so this increment keeps the cached one
  // alive.
  Py_INCREF(descr);  // the array takes one reference
  // One-dimensional array of n uninitialised records; n of 0 gives an empty array with the record
  // dtype.
  kv::Ref arr(PyArray_NewFromDescr(&PyArray_Type, descr, 1, &dim, nullptr, nullptr, 0, nullptr));
  if (!arr) return nullptr;
  auto* out = static_cast<zr_tlm_rec_t*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(arr.get())));
  // Only this object advances the tail, so the n pending records are all there.
  std::uint64_t k = 0;
  // The copy runs inside kv::run, and a false result makes this return null.
  if (!kv::run(n, [&] { k = tlm_read(t, out, n); })) return nullptr;
  // Raises rather than returning a partly filled array if fewer than n records came out.
  if (k != n) return PyErr_Format(PyExc_SystemError, "telemetry ring lost records");
  return arr.release();
}

PyObject* probes(tlm_t* t) {
  // Filled on the stack in one pass under kv::run; Python objects are built only afterwards, from
  // this copy.
  struct Info {
    char name[ZR_TLM_NAME_BYTES];
    std::uint32_t decim;
    std::uint64_t emitted;
  } info[ZR_TLM_MAX_PROBES];
  std::uint32_t count = 0;
  if (!kv::run(0, [&] {
        // tlm_probe_count never exceeds ZR_TLM_MAX_PROBES, so the indices stay inside info.
        count = tlm_probe_count(t);
        for (std::uint32_t i = 0; i < count; ++i)
          tlm_probe_info(t, i, info[i].name, &info[i].decim, &info[i].emitted);
      }))
    return nullptr;
  kv::Ref list(PyList_New(count));
  if (!list) return nullptr;
  for (std::uint32_t i = 0; i < count; ++i) {
    // A prefix cut at 31 bytes may end inside a character.
    kv::Ref name(PyUnicode_DecodeUTF8(info[i].name, static_cast<Py_ssize_t>(strlen(info[i].name)),
                                      "replace"));
    if (!name) return nullptr;
    // The O format adds its own reference to name, so dropping the Ref afterwards is balanced.
    PyObject* item = Py_BuildValue("(OkK)", name.get(), static_cast<unsigned long>(info[i].decim),
                                   static_cast<unsigned long long>(info[i].emitted));
    if (!item) return nullptr;
    // PyList_SET_ITEM steals item. On an early return, the Ref frees the list together with the
    // items already stored.
    PyList_SET_ITEM(list.get(), i, item);
  }
  return list.release();
}

void release_capsule(PyObject* cap) {
  // Drops the reference that get_capsule took; the capsule pointer is the zr_tlm context, and the
  // owner is kept as the capsule's context.
  tlm_release(static_cast<tlm_t*>(PyCapsule_GetContext(cap)));
}

// A new capsule over the context, holding its own reference to the record.
template <class T>
PyObject* get_capsule(PyObject* self, void*) {
  kv::Call<T> call(self);
  if (!call) return nullptr;
  tlm_t* t = call.core();
  // Takes the capsule's reference before the capsule exists, so the context cannot be freed while
  // the capsule is being made.
  if (!kv::run(0, [&] { tlm_retain(t); })) return nullptr;
  PyObject* cap = PyCapsule_New(tlm_context(t), kCapsuleName, &release_capsule);
  // Clearing the destructor before Py_DECREF stops release_capsule from running on a capsule whose
  // context may be unset. The single explicit tlm_release then undoes the retain above.
  if (!cap || PyCapsule_SetContext(cap, t) < 0) {
    if (cap) {
      PyCapsule_SetDestructor(cap, nullptr);
      Py_DECREF(cap);
    }
    tlm_release(t);
    return nullptr;
  }
  return call.finish(cap);
}

// stamp accepts any integer-like value (__index__), taken modulo 2**64.
template <class T>
int set_stamp(PyObject* self, PyObject* value, void*) {
  kv::Call<T> call(self);
  if (!call) return -1;
  // A null value means the attribute is being deleted, which is refused.
  if (!value) {
    PyErr_SetString(PyExc_TypeError, "cannot delete this attribute");
    return -1;
  }
  kv::Ref i(PyNumber_Index(value));  // may run the caller's __index__
  if (!i) return -1;
  // Keeps the low 64 bits, so -1 becomes 2**64 - 1 and 2**64 + 5 becomes 5.
  const unsigned long long v = PyLong_AsUnsignedLongLongMask(i.get());
  // All ones is also a valid masked result, so only a pending error marks failure.
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return -1;
  // Returns 0 on success and -1 on failure, as a setter must.
  return kv::run(0, [&] { tlm_set_stamp(call.core(), v); }) ? 0 : -1;
}

struct TelemetryType {
  using Core = tlm_t;
  static constexpr const char* name = "telemetry.Telemetry";
  static constexpr const char* example = "telemetry.Telemetry()";
  // Destroying the Python object drops only its own reference; loops and capsules keep theirs.
  static constexpr auto destroy = tlm_release;
  static constexpr const char* cannot_travel =
      "a ring that attached loops write into (make a new Telemetry and attach the loops to it)";
  // The empty entry ends the table.
  static inline const kv::Field<Core> fields[] = {kv::field<tlm_capacity>("capacity"), {}};
  static constexpr const char* doc =
      "Telemetry(capacity=1024)\n--\n\n"
      "A telemetry context: up to 64 named probes and a ring of records that\n"
      "control loops write into (see agc.AGC.set_telemetry) and read() takes out.\n\n"
      "Each record carries the stamp current when it was written, the probe's value\n"
      "as float32 and the probe id (its index in probes()). A full ring refuses new\n"
      "records and counts them in dropped; records are never overwritten. The ring\n"
      "has one producer thread (all loops attached to one Telemetry are stepped from\n"
      "one thread) and read() is its consumer, safe while that thread runs.\n\n"
      "The context lives as long as anything uses it: a loop attached to it keeps it\n"
      "alive after this object is destroyed or deleted (the loop then writes into a\n"
      "ring nobody reads). A Telemetry cannot be pickled or copied.\n\n"
      "Parameters\n----------\n"
      "capacity : int\n    Ring records, 1 to 2**28, rounded up to a power of two.\n\n"
      "Raises\n------\n"
      "MemoryError\n    \"tlm_create returned NULL\" for capacity 0 or above 2**28 (a\n"
      "    negative capacity wraps to a huge one) or when memory runs out.\n\n"
      "Examples\n--------\n" KV_TLM_SETUP
      ">>> from korvana import agc\n"
      ">>> t = telemetry.Telemetry(capacity=64)\n"
      ">>> a = agc.AGC()\n"
      ">>> a.set_telemetry(t, \"rx\")\n"
      ">>> t.stamp = 7\n"
      ">>> y = a.steps(np.ones(16, np.complex64))\n"
      ">>> rec = t.read()\n"
      ">>> rec[\"probe\"], rec[\"stamp\"]\n"
      "(array([0, 1, 0, 1], dtype=uint16), array([7, 7, 7, 7], dtype=uint64))\n"
      ">>> t.read().size\n"
      "0\n";

  static Core* create(PyObject* args, PyObject* kw) {
    static const char* kwlist[] = {"capacity", nullptr};
    unsigned long long capacity = 1024;
    // K parses without overflow checks, so a negative capacity wraps to a huge value that
    // tlm_create refuses.
    if (!PyArg_ParseTupleAndKeywords(args, kw, "|K", const_cast<char**>(kwlist), &capacity))
      return nullptr;
    // A null from tlm_create becomes the MemoryError the class docstring describes.
    return kv::created(tlm_create(capacity), "tlm_create");
  }

  // Both methods take no arguments; the empty entry ends the table.
  static inline PyMethodDef methods[] = {
      kv::method<TelemetryType, &read>(
          "read",
          "Take out every record written since the last read, oldest first.\n\n"
          "Returns\n-------\nndarray\n"
          "    Structured array with fields stamp (uint64), value (float32) and probe\n"
          "    (uint16); empty when nothing is new.\n\n"
          "Examples\n--------\n" KV_TLM_SETUP
          ">>> t = telemetry.Telemetry()\n"
          ">>> t.read().dtype.names\n"
          "('stamp', 'value', 'probe')\n"),
      kv::method<TelemetryType, &probes>(
          "probes",
          "The registered probes, in id order.\n\n"
          "Returns\n-------\nlist of tuple\n"
          "    (name, decim, emitted) per probe: decim events per record, records\n"
          "    written so far.\n\n"
          "Examples\n--------\n" KV_TLM_SETUP
          ">>> from korvana import agc\n"
          ">>> t = telemetry.Telemetry()\n"
          ">>> agc.AGC().set_telemetry(t, \"ch0\", decim=8)\n"
          ">>> t.probes()\n"
          "[('ch0.gain_db', 8, 0), ('ch0.level_db', 8, 0)]\n"),
      {},
  };

  // Only stamp has a setter; _capsule builds a new capsule on every access.
  static inline PyGetSetDef getset[] = {
      kv::getter<TelemetryType, tlm_capacity>(
          "capacity",
          "Ring capacity in records (a power of two).\n\nReturns\n-------\nint\n\n"
          "Examples\n--------\n" KV_TLM_SETUP ">>> telemetry.Telemetry(capacity=1000).capacity\n"
          "1024\n"),
      {"stamp", &kv::get_impl<TelemetryType, tlm_stamp>, &set_stamp<TelemetryType>,
       "Word copied into every record written from now on (for example a sample\n"
       "count or a time); settable to any integer, taken modulo 2**64.\n\n"
       "Returns\n-------\nint\n\n"
       "Examples\n--------\n" KV_TLM_SETUP
       ">>> t = telemetry.Telemetry()\n>>> t.stamp = 1000\n>>> t.stamp\n1000\n",
       nullptr},
      kv::getter<TelemetryType, tlm_dropped>(
          "dropped",
          "Records refused because the ring was full.\n\nReturns\n-------\nint\n\n"
          "Examples\n--------\n" KV_TLM_SETUP ">>> telemetry.Telemetry().dropped\n0\n"),
      kv::getter<TelemetryType, tlm_pending>(
          "pending",
          "Records written and not yet read.\n\nReturns\n-------\nint\n\n"
          "Examples\n--------\n" KV_TLM_SETUP ">>> telemetry.Telemetry().pending\n0\n"),
      {"_capsule", &get_capsule<TelemetryType>, nullptr,
       "The context as a capsule named \"korvana.telemetry.zr_tlm\", for loops to attach\n"
       "to. Each capsule keeps the context alive while it exists.\n\n"
       "Returns\n-------\nPyCapsule\n\n"
       "Examples\n--------\n" KV_TLM_SETUP
       ">>> type(telemetry.Telemetry()._capsule).__name__\n'PyCapsule'\n",
       nullptr},
      {},
  };
};

}  // namespace

// The one type slot that the module's init function is given.
kv::TypeSlot telemetry_type_slot() { return kv::slot<TelemetryType>(); }
