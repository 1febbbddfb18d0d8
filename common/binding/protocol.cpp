/*
 * Provides the shared support for Python bindings. A thread-local call frame lets hold and keep
 * attach Python objects to the instance whose method is running. parse_objects parses
 * vectorcall-style positional and keyword arguments, and parse_enum matches keyword strings
 * against name lists. Input converts arguments to aligned C-order NumPy arrays, and BoundedOut,
 * MatchedOut and FillTarget check or allocate output arrays. Module set-up and shared docstrings
 * are also built here. Failures set a Python exception and report it through a null, false or
 * negative result, or through an object left without an array.
 */
#include "common/binding/protocol.h"

#include <cstring>
#include <new>
#include <string>

namespace kv {

// module_init calls this before any other NumPy API use and gives up on a negative result.
int import_numpy();  // common/binding/numpy_api.cpp, one per module

// A function-local thread_local gives each thread its own frame pointer, which is null whenever no
// method call is running on that thread.
CallFrame*& current_call() {
  static thread_local CallFrame* top = nullptr;
  return top;
}

// Keeps one reference per instance: each call replaces the previous held object. With no frame it
// silently does nothing. The new reference is taken before the old one is dropped, so passing the
// object already held keeps it alive.
void hold(PyObject* obj) {
  CallFrame* fr = current_call();
  if (!fr) return;
  Py_XINCREF(obj);
  PyObject* old = fr->inst->held;
  fr->inst->held = obj;
  Py_XDECREF(old);  // last, as it may run arbitrary code
}

// Unlike hold, this accumulates references in a list created on first use. Outside a call it fails
// with SystemError rather than doing nothing.
bool keep(PyObject* obj) {
  CallFrame* fr = current_call();
  if (!fr) {
    PyErr_SetString(PyExc_SystemError, "kv::keep outside a method call");
    return false;
  }
  if (!fr->inst->kept) {
    fr->inst->kept = PyList_New(0);
    if (!fr->inst->kept) return false;
  }
  return PyList_Append(fr->inst->kept, obj) == 0;
}

// Always returns nullptr so callers can write return rc_error(...). For example, what "decode
// failed" and rc -4 give the message "decode failed (rc=-4)".
PyObject* rc_error(const char* what, long long rc, PyObject* exc) {
  PyErr_Format(exc, "%s (rc=%lld)", what, rc);
  return nullptr;
}

namespace {

// Returns the index of the first name equal to value. Otherwise it lists every name in the
// message: names {"a", "b"}, keyword "mode" and value "x" raise ValueError: mode must be one of
// "a", "b", got 'x', and the function returns -1.
int parse_enum_in(const char* keyword, const char* value, const char* const* begin,
                  const char* const* end) {
  for (const char* const* n = begin; n != end; ++n)
    if (std::strcmp(*n, value) == 0) return static_cast<int>(n - begin);
  std::string msg = std::string(keyword) + " must be one of ";
  for (const char* const* n = begin; n != end; ++n) {
    if (n != begin) msg += ", ";
    msg += '"';
    msg += *n;
    msg += '"';
  }
  PyErr_Format(PyExc_ValueError, "%s, got '%s'", msg.c_str(), value);
  return -1;
}

}  // namespace

int parse_enum(const char* keyword, const char* value, std::initializer_list<const char*> names) {
  return parse_enum_in(keyword, value, names.begin(), names.end());
}

// names must end with a null entry, which is found by scanning and is not counted.
int parse_enum(const char* keyword, const char* value, const char* const* names) {
  const char* const* end = names;
  while (*end) ++end;
  return parse_enum_in(keyword, value, names, end);
}

// Fills slots with borrowed references in kwlist order. Slots of parameters not given are left
// untouched, so callers must pre-set them.
bool parse_objects(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                   const char* const* kwlist, int n_required, PyObject** slots) {
  // kwlist is null-terminated, and its first n_required entries are the required parameters.
  int n_params = 0;
  while (kwlist[n_params]) ++n_params;
  // The given flags live in a fixed array, so longer keyword lists are refused outright.
  constexpr int kMaxParams = 8;
  if (n_params > kMaxParams) {
    PyErr_SetString(PyExc_SystemError, "parse_objects: too many parameters");
    return false;
  }
  if (nargs > n_params) {
    PyErr_Format(PyExc_TypeError, "function takes at most %d arguments (%zd given)", n_params,
                 nargs);
    return false;
  }
  bool given[kMaxParams] = {};
  for (Py_ssize_t i = 0; i < nargs; ++i) {
    slots[i] = args[i];
    given[i] = true;
  }
  Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  // In the vectorcall layout, keyword values follow the nargs positional values in args, in the
  // order of kwnames.
  for (Py_ssize_t k = 0; k < nkw; ++k) {
    PyObject* key = PyTuple_GET_ITEM(kwnames, k);
    int i = 0;
    while (i < n_params && PyUnicode_CompareWithASCIIString(key, kwlist[i]) != 0) ++i;
    if (i == n_params) {
      PyErr_Format(PyExc_TypeError, "'%U' is an invalid keyword argument for this function", key);
      return false;
    }
    // A parameter already filled, by position or by an earlier keyword, is refused rather than
    // overwritten.
    if (given[i]) {
      PyErr_Format(PyExc_TypeError, "argument for function given by name ('%s') and position (%d)",
                   kwlist[i], i + 1);
      return false;
    }
    slots[i] = args[nargs + k];
    given[i] = true;
  }
  // Only the leading n_required parameters are checked; later ones may stay unset.
  for (int i = 0; i < n_required; ++i)
    if (!given[i]) {
      PyErr_Format(PyExc_TypeError, "function missing required argument '%s' (pos %d)",
                   kwlist[i], i + 1);
      return false;
    }
  return true;
}

// -1 is a valid result, so failure is -1 together with a pending exception. Values out of
// Py_ssize_t range raise OverflowError.
bool as_ssize(PyObject* obj, Py_ssize_t* v) {
  *v = PyNumber_AsSsize_t(obj, PyExc_OverflowError);
  return !(*v == -1 && PyErr_Occurred());
}

// On failure arr_ is left empty with the NumPy exception set, and size_ is not assigned.
Input::Input(PyObject* obj, int typenum) {
  // The common case first: an exact ndarray that already fits is used as it is.
  if (PyArray_CheckExact(obj)) {
    auto* a = reinterpret_cast<PyArrayObject*>(obj);
    if (PyArray_TYPE(a) == typenum && PyArray_IS_C_CONTIGUOUS(a) && PyArray_ISALIGNED(a) &&
        PyArray_ISNOTSWAPPED(a)) {
      // The fast path shares the caller's array, so Ref gets its own reference.
      Py_INCREF(obj);
      arr_ = Ref(obj);
      size_ = static_cast<std::uint64_t>(PyArray_SIZE(a));
      return;
    }
  }
  // Safe casting only (no NPY_ARRAY_FORCECAST); aligned so cores may read
  // their element type directly. An array that already fits is not copied.
  arr_ = Ref(PyArray_FromAny(obj, PyArray_DescrFromType(typenum), 0, 0,
                             NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_ALIGNED, nullptr));
  // size_ is set only when the conversion succeeded.
  if (arr_) size_ = static_cast<std::uint64_t>(
                PyArray_SIZE(reinterpret_cast<PyArrayObject*>(arr_.get())));
}

// Accepts ndarray subclasses, not just exact arrays, but requires the exact type number, C order,
// writability, alignment and native byte order. A null obj fails with the same TypeError.
bool check_target(PyObject* obj, int typenum, const char* name) {
  if (obj && PyArray_Check(obj)) {
    auto* a = reinterpret_cast<PyArrayObject*>(obj);
    // Byte-swapped arrays share the type number but not the layout the cores write.
    if (PyArray_TYPE(a) == typenum && PyArray_IS_C_CONTIGUOUS(a) && PyArray_ISWRITEABLE(a) &&
        PyArray_ISALIGNED(a) && PyArray_ISNOTSWAPPED(a))
      return true;
  }
  PyErr_Format(PyExc_TypeError, "%s must be a writable, C-contiguous ndarray of the output dtype",
               name);
  return false;
}

namespace {

// Counts above NPY_MAX_INTP / 16 are refused with MemoryError before the cast to npy_intp.
PyObject* new_1d(int typenum, std::uint64_t n, bool zero) {
  if (n > static_cast<std::uint64_t>(NPY_MAX_INTP) / 16) {
    PyErr_Format(PyExc_MemoryError, "cannot allocate an array of %llu elements",
                 static_cast<unsigned long long>(n));
    return nullptr;
  }
  npy_intp dim = static_cast<npy_intp>(n);
  // zero selects a zero-filled array; otherwise the contents are uninitialised.
  return zero ? PyArray_ZEROS(1, &dim, typenum, 0) : PyArray_SimpleNew(1, &dim, typenum);
}

// A 1-D array of k elements over base's memory from its start, holding base.
PyObject* view_of(PyObject* base, int typenum, std::uint64_t k) {
  auto* b = reinterpret_cast<PyArrayObject*>(base);
  npy_intp dim = static_cast<npy_intp>(k);
  PyObject* v = PyArray_NewFromDescr(&PyArray_Type, PyArray_DescrFromType(typenum), 1, &dim,
                                     nullptr, PyArray_DATA(b), NPY_ARRAY_CARRAY, nullptr);
  if (!v) return nullptr;
  // The view needs its own reference to base, which PyArray_SetBaseObject takes over. On failure,
  // dropping v is the only cleanup done.
  Py_INCREF(base);
  if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(v), base) < 0) {
    Py_DECREF(v);
    return nullptr;
  }
  return v;
}

}  // namespace

// With no out, or None, a new array of exactly need elements is made. A caller's array must pass
// check_target and hold at least need elements, and cap_ records its full size.
BoundedOut::BoundedOut(PyObject* out_obj, int typenum, std::uint64_t need, bool zero_fresh)
    : typenum_(typenum) {
  if (!out_obj || out_obj == Py_None) {
    arr_ = Ref(new_1d(typenum, need, zero_fresh));
    cap_ = need;
    ok_ = bool(arr_);
    return;
  }
  if (!check_target(out_obj, typenum, "out")) return;
  auto have = static_cast<std::uint64_t>(PyArray_SIZE(reinterpret_cast<PyArrayObject*>(out_obj)));
  if (have < need) {
    PyErr_Format(PyExc_ValueError, "out has %zu elements, need >= %zu", static_cast<size_t>(have),
                 static_cast<size_t>(need));
    return;
  }
  Py_INCREF(out_obj);
  arr_ = Ref(out_obj);
  cap_ = have;
  fresh_ = false;
  ok_ = true;
}

// A caller's array is never resized: the result is a view of its first k elements. A fresh array
// is shrunk in place when fewer were written; for example, need 100 and k 37 give a 37-element
// array. Ownership of the fresh array passes to the caller through release.
PyObject* BoundedOut::finish(std::uint64_t k, bool none_on_zero) {
  if (k == 0 && none_on_zero) Py_RETURN_NONE;
  if (!fresh_) return view_of(arr_.get(), typenum_, k);
  if (k != cap_) {
    npy_intp dim = static_cast<npy_intp>(k);
    PyArray_Dims dims = {&dim, 1};
    PyObject* r = PyArray_Resize(reinterpret_cast<PyArrayObject*>(arr_.get()), &dims, 0, NPY_CORDER);
    if (!r) return nullptr;
    // PyArray_Resize returns None on success; only that reference is dropped here.
    Py_DECREF(r);
  }
  return arr_.release();
}

// Returns in unchanged when either range is empty or the byte ranges do not overlap. Otherwise in
// is copied into copy so a core writing out cannot clobber input it still reads. For example, in
// at 1000 with 16 bytes and out at 1008 with 16 bytes overlap and are copied. copy must outlive
// every use of the returned pointer.
const void* unaliased(const void* in, std::size_t in_bytes, const void* out,
                      std::size_t out_bytes, std::vector<unsigned char>& copy) {
  auto pa = reinterpret_cast<std::uintptr_t>(in);
  auto pb = reinterpret_cast<std::uintptr_t>(out);
  if (in_bytes == 0 || out_bytes == 0 || pa >= pb + out_bytes || pb >= pa + in_bytes) return in;
  try {
    copy.assign(static_cast<const unsigned char*>(in),
                static_cast<const unsigned char*>(in) + in_bytes);
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
    return nullptr;
  }
  return copy.data();
}

// Unlike BoundedOut, a caller's out must have exactly n_in elements. A fresh array is left
// uninitialised for the core to fill.
MatchedOut::MatchedOut(PyObject* out_obj, int typenum, std::uint64_t n_in) {
  if (!out_obj || out_obj == Py_None) {
    arr_ = Ref(new_1d(typenum, n_in, false));
    return;
  }
  if (!check_target(out_obj, typenum, "out")) return;
  auto have = PyArray_SIZE(reinterpret_cast<PyArrayObject*>(out_obj));
  if (static_cast<std::uint64_t>(have) != n_in) {
    PyErr_Format(PyExc_ValueError, "out length %zd != input length %zd",
                 static_cast<Py_ssize_t>(have), static_cast<Py_ssize_t>(n_in));
    return;
  }
  Py_INCREF(out_obj);
  arr_ = Ref(out_obj);
}

// obj_ is stored without taking a reference. ok_ is set only when the target check passes.
FillTarget::FillTarget(PyObject* obj, int typenum, const char* name) : obj_(obj) {
  if (!check_target(obj, typenum, name)) return;
  size_ = static_cast<std::uint64_t>(PyArray_SIZE(reinterpret_cast<PyArrayObject*>(obj)));
  ok_ = true;
}

namespace {

// Keeps the text before the last dot, or the whole name when there is none; "x.Y" gives "x".
std::string module_of(const char* type_name) {
  const char* dot = std::strrchr(type_name, '.');
  return dot ? std::string(type_name, dot) : std::string(type_name);
}

}  // namespace

// Builds a NumPy-style docstring for the shared method names and returns an empty string for any
// other name. summary is optional for reset but is concatenated unchecked for __reduce_refused__.
std::string common_doc(const char* method, const char* type_name, const char* example,
                       const char* summary) {
  std::string setup = ">>> from korvana import " + module_of(type_name) + "\n>>> obj = " + example +
                      "\n";
  std::string m = method;
  if (m == "destroy")
    return "Release the core record now.\n\nLater calls of any other method or getter raise "
           "RuntimeError(\"destroyed\"); calling destroy again does nothing.\n\nReturns\n-------\n"
           "None\n\nExamples\n--------\n" +
           setup + ">>> obj.destroy()\n>>> obj.destroy()\n";
  if (m == "__enter__")
    return "Enter a with-block: the object itself.\n\nReturns\n-------\nobject\n    This very "
           "object.\n\nExamples\n--------\n>>> from korvana import " +
           module_of(type_name) + "\n>>> with " + example + " as obj:\n...     pass\n";
  if (m == "__exit__")
    return "Leave a with-block: destroy the core record; exceptions are not suppressed.\n\n"
           "Parameters\n----------\n*args\n    Ignored.\n\nReturns\n-------\nNone\n\nExamples\n"
           "--------\n" +
           setup + ">>> obj.__exit__(None, None, None)\n";
  if (m == "reset")
    return std::string(summary ? summary : "Return to the state right after construction.") +
           "\n\nReturns\n-------\nNone\n\nExamples\n--------\n" + setup + ">>> obj.reset()\n";
  if (m == "state_bytes")
    return "Byte length of this object's state blob.\n\nReturns\n-------\nint\n    Length of "
           "what get_state returns; fixed by the construction parameters.\n\nExamples\n"
           "--------\n" +
           setup + ">>> obj.state_bytes() == len(obj.get_state())\nTrue\n";
  if (m == "get_state")
    return "Snapshot of the evolving state as an opaque blob.\n\nReturns\n-------\nbytes\n    "
           "state_bytes() bytes; restore them with set_state into an object built with the same "
           "parameters.\n\nExamples\n--------\n" +
           setup + ">>> blob = obj.get_state()\n";
  if (m == "__reduce__")
    return "How pickle and copy rebuild this object.\n\nThe copy is a new, independent object built "
           "with the same parameters and, for a type with a state blob, carrying that blob, so "
           "it continues exactly as this one would.\n\nReturns\n-------\ntuple\n    "
           "(korvana._rebuild, (type name, constructor keywords, state blob or None)).\n\n"
           "Raises\n------\nRuntimeError\n    The object is destroyed.\n\nExamples\n--------\n"
           ">>> import copy, pickle\n" +
           setup + ">>> twin = pickle.loads(pickle.dumps(obj))\n>>> repr(twin) == repr(obj)\nTrue\n"
           ">>> repr(copy.deepcopy(obj)) == repr(obj)\nTrue\n";
  if (m == "__reduce_refused__")  // summary: what the object holds
    return std::string("How pickle and copy treat this object: they refuse it, because it "
                       "holds ") + summary + ".\n\nReturns\n-------\nNothing: it always raises.\n\n"
           "Raises\n------\nTypeError\n    Always.\n\nExamples\n--------\n>>> import pickle\n" +
           setup + ">>> pickle.dumps(obj)\nTraceback (most recent call last):\n    ...\n"
           "TypeError: cannot pickle or copy '" + type_name + "' object: it holds " + summary + "\n";
  if (m == "set_state")
    return "Restore a blob taken by get_state.\n\nParameters\n----------\nblob : bytes\n    A "
           "blob of exactly state_bytes() bytes from an object built with the same parameters.\n\n"
           "Returns\n-------\nNone\n\nRaises\n------\nTypeError\n    blob is not bytes.\n"
           "ValueError\n    Wrong length, or a blob this object refuses (state unchanged).\n\n"
           "Examples\n--------\n" +
           setup + ">>> obj.set_state(obj.get_state())\n";
  return {};
}

PyObject* rebuild_function() {
  // The package is imported on each call. The result is a new reference to its _rebuild attribute,
  // or null with an exception set.
  Ref pkg(PyImport_ImportModule("korvana"));
  if (!pkg) return nullptr;
  return PyObject_GetAttrString(pkg.get(), "_rebuild");
}

// NumPy is imported and every type is readied before the module is created, so a failure there
// leaves no half-built module.
PyObject* module_init(PyModuleDef* def, std::initializer_list<TypeSlot> types) {
  if (import_numpy() < 0) return nullptr;
  for (const TypeSlot& s : types)
    if (s.ready() < 0) return nullptr;
  PyObject* m = PyModule_Create2(def, 1013);
  if (!m) return nullptr;
  for (const TypeSlot& s : types) {
    PyTypeObject* t = s.type;
    // Each type is registered under the part of its tp_name after the last dot.
    const char* dot = std::strrchr(t->tp_name, '.');
    const char* short_name = dot ? dot + 1 : t->tp_name;
    Py_INCREF(t);
    // PyModule_AddObject takes the reference only on success, hence the increment before the call
    // and the decrement when it fails.
    if (PyModule_AddObject(m, short_name, reinterpret_cast<PyObject*>(t)) < 0) {
      Py_DECREF(t);
      Py_DECREF(m);
      return nullptr;
    }
  }
  return m;
}

}  // namespace kv
