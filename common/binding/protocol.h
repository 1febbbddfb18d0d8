// The object protocol shared by every korvana type.
//
// A type is declared by a traits struct; TypeObject<T> turns it into a static
// Python type with allocation, deallocation, initialisation, `destroy`,
// `__enter__`, `__exit__`, `reset`, the state-blob methods, pickling and copying
// (`__reduce__`) and `repr`. The traits name:
//
//   using Core = fft_state_t;                       core record type
//   static constexpr const char* name = "spectral.FFT";
//   static constexpr const char* doc = "...";       numpydoc docstring of the type
//   static constexpr const char* example = "spectral.FFT(n=8)";   used in generated docstrings
//   static constexpr auto destroy = fft_destroy;
//   static Core* create(PyObject* args, PyObject* kw);  parse, call the core create;
//                                                   null with an exception set on failure
//   static constexpr auto reset = psd_reset;        optional: Core* -> void, or
//                                                   kv::kNoReset for a check-only no-op
//   static constexpr const char* reset_doc = "...";  optional summary line of `reset`
//   static constexpr kv::StateFns state{size, get, set};   optional: state-blob methods
//   static inline PyMethodDef methods[] = {...};    own methods, ending with {}
//   static inline PyGetSetDef getset[] = {...};     optional getters, ending with {}
//   static constexpr std::uint64_t release_gil_above = 512;   optional: work from which
//                                                   core calls release the interpreter lock
//   static inline const kv::Field<Core> fields[] = {...};   defining parameters, ending
//                                                   with {}: constructor keywords for
//                                                   pickle/copy, values for repr
//   static constexpr const char* cannot_travel = "an open file";   optional: refuse
//                                                   pickle and copy with TypeError
//   static constexpr const char* destroy_failed = "...";   optional: destroy returns
//                                                   0 or non-zero, and a non-zero result makes
//                                                   destroy/__exit__ raise OSError with this text
//                                                   (the record is released either way)
//   static constexpr bool close_alias = true;       optional: `close` is another name of destroy
//   static constexpr const char* gone_message = "Plan is closed";   optional: the RuntimeError
//                                                   text of a call on a destroyed object
//                                                   (default "destroyed")
//   static constexpr const char* gone_word = "closed";   optional: repr "<name closed>"
//   static constexpr bool shared_calls = true;      optional: every call only reads the record,
//                                                   so calls may overlap (threads whose calls
//                                                   release the lock): a call does not make the
//                                                   object busy; destroy() during calls detaches
//                                                   the record and the last call frees it
//   static constexpr bool release_before_reinit = true;   optional: __init__ on a live object
//                                                   releases its record first, so a failed
//                                                   re-initialisation leaves it destroyed
//   static PyObject* travel(Core*);                 optional: the argument tuple of
//                                                   korvana._rebuild for pickle and copy
//                                                   (instead of the fields and state blob)
//   static constexpr const char* doc_name = "corvel.Plan";   optional: the module.Type name the
//                                                   generated docstrings import by
//
// Own methods are written as functions of the live core record and wrapped by
// kv::method<T, fn>(...), which checks the core handle ("destroyed") before any
// argument is looked at and holds the object busy for the whole call (see
// kv::Call); the calling convention follows fn's parameters (none, kv::Arg, a
// tuple, a tuple and a dict, or vectorcall arguments). A method calls its core
// function through kv::run(work, ...) once its arguments are converted. Generic
// one-line wrappers cover the common shapes: kv::bounded_x (input array ->
// bounded output), kv::bounded_count (count-sized output), kv::matched_x
// (input array -> one output per input), kv::max_out, kv::max_out_n,
// kv::getter, kv::getset_double, kv::getset_u64, and in common/binding/calls.h
// kv::array_call, kv::numbers_call, kv::result_call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <type_traits>
#include <vector>

#include "common/binding/numpy.h"
#include "common/core/samples.h"

namespace kv {

// ---------------------------------------------------------------- references

// Owning reference: every error path releases what it took.
class Ref {
 public:
  Ref() = default;
  explicit Ref(PyObject* owned) : p_(owned) {}
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  Ref(Ref&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
  Ref& operator=(Ref&& o) noexcept {
    if (this != &o) {
      Py_XDECREF(p_);
      p_ = o.p_;
      o.p_ = nullptr;
    }
    return *this;
  }
  ~Ref() { Py_XDECREF(p_); }
  PyObject* get() const { return p_; }
  PyObject* release() {
    PyObject* p = p_;
    p_ = nullptr;
    return p;
  }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  PyObject* p_ = nullptr;
};

// ---------------------------------------------------------------- instances

// The Python object: its core record, whether a call is running on it, and a
// record that destroy() detached while that call was running (freed when the
// call ends, so a running call never sees its record freed under it).
//
// `held` is a Python object the record relies on while it lives, for example
// the owner of a context the record writes into (see kv::hold): it is released
// together with the record (destroy, deallocation, re-initialisation, or the end
// of the call that a destroy() interrupted), never before it.
//
// `kept` lists Python objects that must outlive every record the object ever
// had, for example a buffer a record wrote into and that views handed out still
// share (see kv::keep): they are released only when the object is deallocated,
// which cannot happen while such a view (whose base is the object) exists.
struct Instance {
  PyObject_HEAD
  void* core;
  int busy;
  int sharing;  // shared calls running (types with shared_calls)
  void* retired;
  PyObject* held;
  PyObject* kept;
};

template <class T>
typename T::Core* core_of(PyObject* self) {
  return static_cast<typename T::Core*>(reinterpret_cast<Instance*>(self)->core);
}

// RuntimeError raised by a call on an object that another call is still using
// (another thread, or a re-entrant call from argument conversion).
inline constexpr const char* kBusy = "object is busy: another call on it has not finished";

// Work (elements) from which a core call releases the interpreter lock, unless
// the type's traits set `release_gil_above` themselves.
inline constexpr std::uint64_t kReleaseGilAbove = 4096;

// The innermost method call running on this thread: which object, the record
// it started with, and the type's lock-release threshold.
struct CallFrame {
  Instance* inst;
  void* core;
  std::uint64_t release_above;
  CallFrame* prev;
  const char* gone;  // message when the record was destroyed during the call
};

// The message of a call on a destroyed object of type T.
template <class T>
constexpr const char* gone_message() {
  if constexpr (requires { T::gone_message; }) return T::gone_message;
  else return "destroyed";
}

template <class T>
constexpr bool shared_calls() {
  if constexpr (requires { T::shared_calls; }) return T::shared_calls;
  else return false;
}
CallFrame*& current_call();

// One method or getter call on an object, from its first look at the core
// handle to its result. While it lives the object is busy: another call on it
// raises RuntimeError, __init__ is refused, and destroy() detaches the record
// and leaves freeing it to the end of this call. The object itself is kept
// alive for the duration.
template <class T>
class Call {
 public:
  using Core = typename T::Core;

  explicit Call(PyObject* self) : inst_(reinterpret_cast<Instance*>(self)) {
    if (!inst_->core) {
      PyErr_SetString(PyExc_RuntimeError, gone_message<T>());
      return;
    }
    if (inst_->busy) {
      PyErr_SetString(PyExc_RuntimeError, kBusy);
      return;
    }
    std::uint64_t above = kReleaseGilAbove;
    if constexpr (requires { T::release_gil_above; }) above = T::release_gil_above;
    if constexpr (shared_calls<T>())
      ++inst_->sharing;
    else
      inst_->busy = 1;
    Py_INCREF(self);
    frame_ = {inst_, inst_->core, above, current_call(), gone_message<T>()};
    current_call() = &frame_;
    entered_ = true;
  }
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;
  ~Call() {
    if (!entered_) return;
    current_call() = frame_.prev;
    if constexpr (shared_calls<T>())
      --inst_->sharing;
    else
      inst_->busy = 0;
    void* r = inst_->retired;
    if (r && !inst_->busy && inst_->sharing == 0) {
      inst_->retired = nullptr;
      T::destroy(static_cast<Core*>(r));
      Py_CLEAR(inst_->held);
    }
    Py_DECREF(reinterpret_cast<PyObject*>(inst_));
  }

  explicit operator bool() const { return entered_; }
  Core* core() const { return static_cast<Core*>(frame_.core); }

  // The method's result, unless the record was destroyed while the call ran:
  // then RuntimeError "destroyed" (an exception already set is kept).
  PyObject* finish(PyObject* result) {
    if (inst_->core == frame_.core) return result;
    if (result) {
      Py_DECREF(result);
      PyErr_SetString(PyExc_RuntimeError, frame_.gone);
    }
    return nullptr;
  }
  int finish(int rc) {
    if (inst_->core == frame_.core || rc < 0) return rc;
    PyErr_SetString(PyExc_RuntimeError, frame_.gone);
    return -1;
  }

 private:
  Instance* inst_;
  CallFrame frame_{};
  bool entered_ = false;
};

// Runs f(), the core work of the current method, after argument conversion:
// RuntimeError "destroyed" (false) if that conversion destroyed the object;
// the interpreter lock is released around f() when `work` reaches the type's
// threshold, so calls on independent objects run in parallel.
template <class F>
bool run(std::uint64_t work, F&& f) {
  CallFrame* fr = current_call();
  if (fr && fr->inst->core != fr->core) {
    PyErr_SetString(PyExc_RuntimeError, fr->gone);
    return false;
  }
  if (fr && work >= fr->release_above) {
    PyThreadState* ts = PyEval_SaveThread();
    f();
    PyEval_RestoreThread(ts);
  } else {
    f();
  }
  return true;
}

// Makes obj (null for none) the object held by the object whose method is
// running on this thread, releasing the one held before. Call it once the core
// record relies on obj, after the core call that made it so.
void hold(PyObject* obj);

// Keeps obj (a new reference is taken) until the object whose method is running
// on this thread is deallocated; destroy() and re-initialisation leave it. False
// with an exception set when it cannot be recorded.
bool keep(PyObject* obj);

// ---------------------------------------------------------------- errors

// MemoryError "<create_name> returned NULL" when p is null; returns p.
template <class P>
P* created(P* p, const char* create_name) {
  if (!p) PyErr_Format(PyExc_MemoryError, "%s returned NULL", create_name);
  return p;
}

// p, or null with `exc` carrying a fixed message (types whose refusal is a
// ValueError naming the usable parameters rather than a MemoryError).
template <class P>
P* created_or(P* p, PyObject* exc, const char* message) {
  if (!p) PyErr_SetString(exc, message);
  return p;
}

// "<what> (rc=<rc>)", e.g. rc_error("flush failed", -3, PyExc_OSError). Returns null.
PyObject* rc_error(const char* what, long long rc, PyObject* exc = PyExc_ValueError);

// Index of value among names; otherwise -1 with ValueError
// "<keyword> must be one of \"a\", \"b\", got '<value>'".
int parse_enum(const char* keyword, const char* value, std::initializer_list<const char*> names);
// The same over a null-terminated name table (shared with kv::field_enum).
int parse_enum(const char* keyword, const char* value, const char* const* names);

// ---------------------------------------------------------------- dtypes

template <class E>
constexpr int npy_type_of() {
  if constexpr (std::is_same_v<E, cf32_t>) return NPY_COMPLEX64;
  else if constexpr (std::is_same_v<E, cf64_t>) return NPY_COMPLEX128;
  else if constexpr (std::is_same_v<E, float>) return NPY_FLOAT32;
  else if constexpr (std::is_same_v<E, double>) return NPY_FLOAT64;
  else if constexpr (std::is_same_v<E, std::int8_t>) return NPY_INT8;
  else if constexpr (std::is_same_v<E, std::uint8_t>) return NPY_UINT8;
  else if constexpr (std::is_same_v<E, std::int16_t>) return NPY_INT16;
  else if constexpr (std::is_same_v<E, std::uint16_t>) return NPY_UINT16;
  else if constexpr (std::is_same_v<E, std::int32_t>) return NPY_INT32;
  else if constexpr (std::is_same_v<E, std::uint32_t>) return NPY_UINT32;
  else if constexpr (std::is_same_v<E, std::int64_t>) return NPY_INT64;
  else if constexpr (std::is_same_v<E, std::uint64_t>) return NPY_UINT64;
  else static_assert(sizeof(E) == 0, "no NumPy dtype for this element type");
}

// ---------------------------------------------------------------- arrays in

// An array-like converted to a C-contiguous array of one dtype (safe casts
// only; an array that already fits is used in place). Read flat: its size is
// the product of its dimensions.
class Input {
 public:
  Input(PyObject* obj, int typenum);
  explicit operator bool() const { return bool(arr_); }
  template <class E>
  const E* data() const {
    return static_cast<const E*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(arr_.get())));
  }
  std::uint64_t size() const { return size_; }
  // The converted array's number of dimensions and extent of dimension i.
  int ndim() const { return PyArray_NDIM(reinterpret_cast<PyArrayObject*>(arr_.get())); }
  std::uint64_t dim(int i) const {
    return static_cast<std::uint64_t>(PyArray_DIM(reinterpret_cast<PyArrayObject*>(arr_.get()), i));
  }

 private:
  Ref arr_;
  std::uint64_t size_ = 0;
};

// True for an ndarray (or subclass) of typenum, C-contiguous, writeable,
// aligned and in native byte order; otherwise TypeError
// "<name> must be a writable, C-contiguous ndarray of the output dtype".
bool check_target(PyObject* obj, int typenum, const char* name);

// ---------------------------------------------------------------- outputs

// Bounded output: a caller's `out` of at least `need` elements, or a fresh
// 1-D array of exactly `need` elements.
class BoundedOut {
 public:
  // out_obj: None/null for a fresh array. On failure the object is false and
  // an exception is set.
  BoundedOut(PyObject* out_obj, int typenum, std::uint64_t need, bool zero_fresh = false);
  explicit operator bool() const { return ok_; }
  template <class E>
  E* data() const {
    return static_cast<E*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(arr_.get())));
  }
  std::uint64_t capacity() const { return cap_; }
  // The result for k produced elements: None when k = 0 and none_on_zero; the
  // fresh array, resized in place to k; or a view of out's first k elements.
  PyObject* finish(std::uint64_t k, bool none_on_zero);

 private:
  Ref arr_;
  int typenum_;
  std::uint64_t cap_ = 0;
  bool fresh_ = true;
  bool ok_ = false;
};

// The input as a kernel may read it while writing `out`: in itself, or a private
// copy in `copy` when the two byte ranges share memory (an out= view over the
// input's buffer). Null with MemoryError when the copy cannot be made.
const void* unaliased(const void* in, std::size_t in_bytes, const void* out,
                      std::size_t out_bytes, std::vector<unsigned char>& copy);

template <class In, class Out>
const In* unaliased(const Input& in, const BoundedOut& res, std::vector<unsigned char>& copy) {
  return static_cast<const In*>(unaliased(in.data<In>(), in.size() * sizeof(In), res.data<Out>(),
                                          res.capacity() * sizeof(Out), copy));
}

// Matched output: exactly one element per input element.
class MatchedOut {
 public:
  MatchedOut(PyObject* out_obj, int typenum, std::uint64_t n_in);
  explicit operator bool() const { return bool(arr_); }
  template <class E>
  E* data() const {
    return static_cast<E*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(arr_.get())));
  }
  PyObject* finish() { return arr_.release(); }

 private:
  Ref arr_;
};

// Fill-in-place target: the whole of `obj` is written.
class FillTarget {
 public:
  FillTarget(PyObject* obj, int typenum, const char* name);
  explicit operator bool() const { return ok_; }
  template <class E>
  E* data() const {
    return static_cast<E*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(obj_)));
  }
  std::uint64_t size() const { return size_; }

 private:
  PyObject* obj_;
  std::uint64_t size_ = 0;
  bool ok_ = false;
};

// ---------------------------------------------------------------- methods

template <class F>
struct Fn;
template <class C, class R, class... A>
struct Fn<R (*)(C*, A...)> {
  using Core = C;
  using Ret = R;
};
template <class C, class R, class... A>
struct Fn<R (*)(const C*, A...)> {
  using Core = C;
  using Ret = R;
};

// The one positional argument of a single-argument method (METH_O).
struct Arg {
  PyObject* obj;
};

// Function-pointer shapes of own methods, by calling convention.
template <class T>
using NoArgs = PyObject* (*)(typename T::Core*);
template <class T>
using OneArg = PyObject* (*)(typename T::Core*, Arg arg);
template <class T>
using VarArgs = PyObject* (*)(typename T::Core*, PyObject* args);
template <class T>
using KwArgs = PyObject* (*)(typename T::Core*, PyObject* args, PyObject* kw);
template <class T>
using FastArgs = PyObject* (*)(typename T::Core*, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames);

template <class T, auto F>
PyObject* call_noargs(PyObject* self, PyObject*) {
  Call<T> call(self);
  return call ? call.finish(F(call.core())) : nullptr;
}
template <class T, auto F>
PyObject* call_varargs(PyObject* self, PyObject* args) {
  Call<T> call(self);
  return call ? call.finish(F(call.core(), args)) : nullptr;
}
template <class T, auto F>
PyObject* call_kwargs(PyObject* self, PyObject* args, PyObject* kw) {
  Call<T> call(self);
  return call ? call.finish(F(call.core(), args, kw)) : nullptr;
}
template <class T, auto F>
PyObject* call_one(PyObject* self, PyObject* arg) {
  Call<T> call(self);
  return call ? call.finish(F(call.core(), Arg{arg})) : nullptr;
}
template <class T, auto F>
PyObject* call_fast(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Call<T> call(self);
  return call ? call.finish(F(call.core(), args, nargs, kwnames)) : nullptr;
}

// Object arguments of a vectorcall method (METH_FASTCALL | METH_KEYWORDS):
// positional or by keyword name, the first n_required required, the others
// left untouched when absent. Errors read as CPython's own argument errors.
bool parse_objects(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                   const char* const* kwlist, int n_required, PyObject** slots);

// A method-table entry for F, called with the live core record.
template <class T, auto F>
constexpr PyMethodDef method(const char* name, const char* doc) {
  using P = decltype(F);
  if constexpr (std::is_convertible_v<P, FastArgs<T>>)
    return {name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&call_fast<T, F>)),
            METH_FASTCALL | METH_KEYWORDS, doc};
  else if constexpr (std::is_convertible_v<P, KwArgs<T>>)
    return {name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&call_kwargs<T, F>)),
            METH_VARARGS | METH_KEYWORDS, doc};
  else if constexpr (std::is_convertible_v<P, VarArgs<T>>)
    return {name, &call_varargs<T, F>, METH_VARARGS, doc};
  else if constexpr (std::is_convertible_v<P, OneArg<T>>)
    return {name, &call_one<T, F>, METH_O, doc};
  else
    return {name, &call_noargs<T, F>, METH_NOARGS, doc};
}

// Unsigned capacity query taking no arguments: F(core) -> count.
template <auto F>
PyObject* max_out_impl(typename Fn<decltype(F)>::Core* c) {
  return PyLong_FromUnsignedLongLong(static_cast<unsigned long long>(F(c)));
}
template <class T, auto F>
constexpr PyMethodDef max_out(const char* name, const char* doc) {
  return method<T, &max_out_impl<F>>(name, doc);
}

// Capacity query taking one positional integer n_in (format "n"): F(core, n_in).
template <auto F>
PyObject* max_out_n_impl(typename Fn<decltype(F)>::Core* c, PyObject* args) {
  Py_ssize_t n_in;
  if (!PyArg_ParseTuple(args, "n", &n_in)) return nullptr;
  return PyLong_FromUnsignedLongLong(static_cast<unsigned long long>(F(c, n_in)));
}
template <class T, auto F>
constexpr PyMethodDef max_out_n(const char* name, const char* doc) {
  return method<T, &max_out_n_impl<F>>(name, doc);
}

// Keyword lists of the bounded-output wrapper: the input's name, then "out".
inline constexpr const char* kXOut[] = {"x", "out", nullptr};

// Options of the bounded-output wrapper.
struct BoundedOpts {
  // The core may produce nothing (k = 0): the result is then None.
  bool none_on_zero = false;
  // A fresh result array is zeroed first, so elements the core leaves alone
  // never expose uninitialised memory.
  bool zero_fresh = false;
};

// Number of samples a bounded output needs: max(m, l), unsigned.
inline std::uint64_t required(std::uint64_t m, std::uint64_t l) { return m > l ? m : l; }

// Required capacity of a bounded output for an input of n_in elements: the
// capacity query itself when it takes the input length (MaxOut(core, n_in)),
// otherwise max(MaxOut(core), n_in).
template <auto MaxOut, class C>
std::uint64_t need_for(C* c, std::uint64_t n_in) {
  if constexpr (requires { MaxOut(c, n_in); })
    return static_cast<std::uint64_t>(MaxOut(c, n_in));
  else
    return required(static_cast<std::uint64_t>(MaxOut(c)), n_in);
}

// `method(x, out=None)`, format "O|O": x converted to In, required capacity
// need_for<MaxOut>(core, len(x)), Core(core, in, len, out, cap) -> produced count.
// An x that shares memory with out is read from a private copy, so no kernel
// ever reads what it has already overwritten.
template <auto CoreFn, auto MaxOut, BoundedOpts Opts = BoundedOpts{},
          const char* const* Kw = kXOut>
PyObject* bounded_x_impl(typename Fn<decltype(CoreFn)>::Core* c, PyObject* const* args,
                         Py_ssize_t nargs, PyObject* kwnames);

template <class T, auto CoreFn, auto MaxOut, BoundedOpts Opts = BoundedOpts{},
          const char* const* Kw = kXOut>
constexpr PyMethodDef bounded_x(const char* name, const char* doc) {
  return method<T, &bounded_x_impl<CoreFn, MaxOut, Opts, Kw>>(name, doc);
}

inline constexpr const char* kCountOut[] = {"count", "out", nullptr};

// `method(count=1, out=None)`, format "|nO": required capacity
// max(MaxOut(core), count), unsigned; Core(core, out, cap) -> produced count;
// nothing produced gives None (and leaves a given out untouched).
template <auto CoreFn, auto MaxOut>
PyObject* bounded_count_impl(typename Fn<decltype(CoreFn)>::Core* c, PyObject* const* args,
                             Py_ssize_t nargs, PyObject* kwnames);

template <class T, auto CoreFn, auto MaxOut>
constexpr PyMethodDef bounded_count(const char* name, const char* doc) {
  return method<T, &bounded_count_impl<CoreFn, MaxOut>>(name, doc);
}

// `method(x, out=None)` with exactly one output element per input element,
// format "O|O": x converted to In (n elements); without out a fresh 1-D array of
// n elements, with out an array passing check_target whose element count is n
// (else ValueError "out length %zd != input length %zd"), returned itself.
// The core is CoreFn(core, in, out, n) or CoreFn(core, in, n, out); its result
// is not used. SameBuffer: the core reads each element before writing it, so an
// out that is x itself is passed as it is; any other overlap of out and x (and
// every overlap when SameBuffer is false) is read from a private copy of x.
template <auto CoreFn, bool SameBuffer, const char* const* Kw>
PyObject* matched_x_impl(typename Fn<decltype(CoreFn)>::Core* c, PyObject* const* args,
                         Py_ssize_t nargs, PyObject* kwnames);

template <class T, auto CoreFn, bool SameBuffer = true, const char* const* Kw = kXOut>
constexpr PyMethodDef matched_x(const char* name, const char* doc) {
  return method<T, &matched_x_impl<CoreFn, SameBuffer, Kw>>(name, doc);
}

// A signed size argument (format "n"): an integer, OverflowError when it does
// not fit. False with the exception set.
bool as_ssize(PyObject* obj, Py_ssize_t* v);

// ---------------------------------------------------------------- getters

template <class V>
PyObject* to_python(V v) {
  if constexpr (std::is_same_v<V, bool>) return PyBool_FromLong(v);
  else if constexpr (std::is_same_v<V, const char*>) return PyUnicode_FromString(v);
  else if constexpr (std::is_floating_point_v<V>) return PyFloat_FromDouble(static_cast<double>(v));
  else if constexpr (std::is_unsigned_v<V>) return PyLong_FromUnsignedLongLong(v);
  else return PyLong_FromLongLong(v);
}

template <class T, auto F>
PyObject* get_impl(PyObject* self, void*) {
  Call<T> call(self);
  return call ? call.finish(to_python(F(call.core()))) : nullptr;
}

// A read-only property reading F(core).
template <class T, auto F>
constexpr PyGetSetDef getter(const char* name, const char* doc) {
  return {name, &get_impl<T, F>, nullptr, doc, nullptr};
}

// A float property with setter S(core, double) (format "d": any real number).
template <class T, auto S>
int set_double_impl(PyObject* self, PyObject* value, void*) {
  Call<T> call(self);
  if (!call) return -1;
  if (!value) {
    PyErr_SetString(PyExc_TypeError, "cannot delete this attribute");
    return -1;
  }
  double v = PyFloat_AsDouble(value);  // may run the caller's __float__
  if (v == -1.0 && PyErr_Occurred()) return -1;
  return run(0, [&] { S(call.core(), v); }) ? 0 : -1;
}
template <class T, auto F, auto S>
constexpr PyGetSetDef getset_double(const char* name, const char* doc) {
  return {name, &get_impl<T, F>, &set_double_impl<T, S>, doc, nullptr};
}

// An integer property with setter S(core, uint64_t) (format "K": any integer,
// taken modulo 2^64, so a negative value wraps).
template <class T, auto S>
int set_u64_impl(PyObject* self, PyObject* value, void*) {
  Call<T> call(self);
  if (!call) return -1;
  if (!value) {
    PyErr_SetString(PyExc_TypeError, "cannot delete this attribute");
    return -1;
  }
  if (!PyLong_Check(value)) {
    PyErr_Format(PyExc_TypeError, "an integer is required (got type %.200s)",
                 Py_TYPE(value)->tp_name);
    return -1;
  }
  unsigned long long v = PyLong_AsUnsignedLongLongMask(value);
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return -1;
  return run(0, [&] { S(call.core(), static_cast<std::uint64_t>(v)); }) ? 0 : -1;
}
template <class T, auto F, auto S>
constexpr PyGetSetDef getset_u64(const char* name, const char* doc) {
  return {name, &get_impl<T, F>, &set_u64_impl<T, S>, doc, nullptr};
}

// ---------------------------------------------------------------- fields

// A defining parameter of a type, read back from its core: the constructor
// keyword and the value as a new reference (null with an exception on
// failure). kArg fields are passed to the constructor when the object is
// rebuilt (pickle, copy); kShown fields appear in its repr.
enum FieldFlags : unsigned { kArg = 1, kShown = 2, kArgShown = kArg | kShown };

template <class Core>
struct Field {
  const char* name;
  PyObject* (*get)(Core*);
  unsigned flags;
};

template <auto F>
PyObject* field_number(typename Fn<decltype(F)>::Core* c) {
  return to_python(F(c));
}

// An enumerated option read back as its name: Names[F(core)].
template <auto F, const char* const* Names>
PyObject* field_name(typename Fn<decltype(F)>::Core* c) {
  const auto i = static_cast<std::size_t>(F(c));
  std::size_t n = 0;
  while (Names[n]) ++n;
  if (i >= n) return PyErr_Format(PyExc_SystemError, "option index %zu out of range", i);
  return PyUnicode_FromString(Names[i]);
}

// A field read by F: a core accessor returning a number, or a function of the
// core returning a new reference.
template <auto F>
constexpr Field<typename Fn<decltype(F)>::Core> field(const char* name, unsigned flags = kArgShown) {
  using Core = typename Fn<decltype(F)>::Core;
  if constexpr (std::is_convertible_v<decltype(F), PyObject* (*)(Core*)>)
    return {name, F, flags};
  else
    return {name, &field_number<F>, flags};
}
// An enumerated option, read back as its name in Names.
template <auto F, const char* const* Names>
constexpr Field<typename Fn<decltype(F)>::Core> field_enum(const char* name,
                                                           unsigned flags = kArgShown) {
  return {name, &field_name<F, Names>, flags};
}

// korvana._rebuild(type_name, kwargs, state): what pickle and copy call to
// rebuild an object; null with an exception when the package cannot provide it.
PyObject* rebuild_function();

// ---------------------------------------------------------------- state

template <class SizeF, class GetF, class SetF>
struct StateFns {
  SizeF size;  // (const Core*) -> byte length
  GetF get;    // (const Core*, uint8_t* buf): writes exactly size bytes
  SetF set;    // (Core*, const uint8_t* buf) -> 0, or non-zero when rejected
};
template <class SizeF, class GetF, class SetF>
StateFns(SizeF, GetF, SetF) -> StateFns<SizeF, GetF, SetF>;

struct NoReset {};
inline constexpr NoReset kNoReset{};

// ---------------------------------------------------------------- type objects

// Shared docstrings, completed per type with its example constructor.
std::string common_doc(const char* method, const char* type_name, const char* example,
                       const char* summary = nullptr);

template <class T>
class TypeObject {
 public:
  static PyTypeObject* get() { return &type_; }

  // Fills the static type and readies it; -1 with an exception on failure.
  static int ready() {
    build_methods();
    type_.tp_name = T::name;
    type_.tp_doc = T::doc;
    type_.tp_basicsize = sizeof(Instance);
    type_.tp_itemsize = 0;
    type_.tp_flags = Py_TPFLAGS_DEFAULT;
    type_.tp_new = &tp_new;
    type_.tp_init = &tp_init;
    type_.tp_dealloc = &tp_dealloc;
    type_.tp_repr = &tp_repr;
    type_.tp_methods = methods_.data();
    if constexpr (requires { T::getset; }) type_.tp_getset = T::getset;
    return PyType_Ready(&type_);
  }

 private:
  using Core = typename T::Core;

  static PyObject* tp_new(PyTypeObject* type, PyObject*, PyObject*) {
    PyObject* self = type->tp_alloc(type, 0);
    if (self) {
      auto* inst = reinterpret_cast<Instance*>(self);
      inst->core = nullptr;
      inst->busy = 0;
      inst->sharing = 0;
      inst->retired = nullptr;
      inst->held = nullptr;
      inst->kept = nullptr;
    }
    return self;
  }

  // Running __init__ again on a live object replaces its record once the new
  // one exists; a failed re-initialisation keeps the old record. An object
  // with a call running is not re-initialised.
  static int tp_init(PyObject* self, PyObject* args, PyObject* kw) {
    auto* inst = reinterpret_cast<Instance*>(self);
    if (inst->busy || inst->sharing) {
      PyErr_SetString(PyExc_RuntimeError, kBusy);
      return -1;
    }
    if constexpr (requires { T::release_before_reinit; }) {
      if (void* old = inst->core) {
        inst->core = nullptr;
        T::destroy(static_cast<Core*>(old));
        Py_CLEAR(inst->held);
      }
    }
    Core* c = T::create(args, kw);  // may run the caller's conversion code
    if (!c) return -1;
    if (inst->busy || inst->sharing) {
      T::destroy(c);
      PyErr_SetString(PyExc_RuntimeError, kBusy);
      return -1;
    }
    void* old = inst->core;
    inst->core = c;
    if (old) {
      T::destroy(static_cast<Core*>(old));
      Py_CLEAR(inst->held);
    }
    return 0;
  }

  // A running call holds a reference, so nothing is busy here.
  static void tp_dealloc(PyObject* self) {
    auto* inst = reinterpret_cast<Instance*>(self);
    for (void** r : {&inst->core, &inst->retired}) {
      if (*r) T::destroy(static_cast<Core*>(*r));
      *r = nullptr;
    }
    Py_CLEAR(inst->held);
    Py_CLEAR(inst->kept);
    Py_TYPE(self)->tp_free(self);
  }

  // Never raises, unless the type reports a failed release (destroy_failed). While
  // a call is running the record is only detached; that call frees it when it ends.
  static PyObject* destroy(PyObject* self, PyObject* = nullptr) {
    auto* inst = reinterpret_cast<Instance*>(self);
    if (inst->core) {
      void* c = inst->core;
      inst->core = nullptr;
      if (inst->busy || inst->sharing) {
        inst->retired = c;
      } else if constexpr (requires { T::destroy_failed; }) {
        const bool failed = T::destroy(static_cast<Core*>(c)) != 0;
        Py_CLEAR(inst->held);
        if (failed) {
          PyErr_SetString(PyExc_OSError, T::destroy_failed);
          return nullptr;
        }
      } else {
        T::destroy(static_cast<Core*>(c));
        Py_CLEAR(inst->held);
      }
    }
    Py_RETURN_NONE;
  }
  static PyObject* enter(PyObject* self, PyObject*) {
    Py_INCREF(self);
    return self;
  }
  static PyObject* exit(PyObject* self, PyObject*) { return destroy(self); }

  static PyObject* reset(PyObject* self, PyObject*) {
    Call<T> call(self);
    if (!call) return nullptr;
    if constexpr (!std::is_same_v<std::remove_cv_t<decltype(T::reset)>, NoReset>) T::reset(call.core());
    Py_RETURN_NONE;
  }

  static PyObject* state_bytes(PyObject* self, PyObject*) {
    Call<T> call(self);
    if (!call) return nullptr;
    return PyLong_FromSize_t(static_cast<std::size_t>(T::state.size(call.core())));
  }
  static PyObject* get_state(PyObject* self, PyObject*) {
    Call<T> call(self);
    if (!call) return nullptr;
    auto size = static_cast<Py_ssize_t>(T::state.size(call.core()));
    Ref b(PyBytes_FromStringAndSize(nullptr, size));  // may collect garbage, running finalisers
    if (!b) return nullptr;
    auto* buf = reinterpret_cast<std::uint8_t*>(PyBytes_AS_STRING(b.get()));
    if (!run(0, [&] { T::state.get(call.core(), buf); })) return nullptr;
    return call.finish(b.release());
  }
  static PyObject* set_state(PyObject* self, PyObject* blob) {
    Call<T> call(self);
    if (!call) return nullptr;
    if (!PyBytes_Check(blob)) {
      PyErr_SetString(PyExc_TypeError, "set_state expects bytes");
      return nullptr;
    }
    if (static_cast<std::uint64_t>(PyBytes_GET_SIZE(blob)) !=
        static_cast<std::uint64_t>(T::state.size(call.core()))) {
      PyErr_SetString(PyExc_ValueError, "state blob size mismatch");
      return nullptr;
    }
    if (T::state.set(call.core(), reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(blob))) != 0) {
      PyErr_SetString(PyExc_ValueError, "set_state rejected the blob");
      return nullptr;
    }
    Py_RETURN_NONE;
  }

  // "module.Type(a=1, b='x')" from the shown fields; "<module.Type destroyed>".
  // Never raises for a live or destroyed object.
  static PyObject* tp_repr(PyObject* self) {
    auto* inst = reinterpret_cast<Instance*>(self);
    if (!inst->core) {
      const char* word = "destroyed";
      if constexpr (requires { T::gone_word; }) word = T::gone_word;
      return PyUnicode_FromFormat("<%s %s>", T::name, word);
    }
    if (inst->busy) return PyUnicode_FromFormat("<%s busy>", T::name);
    Call<T> call(self);
    if (!call) return nullptr;
    std::string text = std::string(T::name) + "(";
    bool first = true;
    for (const Field<Core>* f = T::fields; f->name; ++f) {
      if (!(f->flags & kShown)) continue;
      Ref v(f->get(call.core()));
      if (!v) return nullptr;
      Ref r(PyObject_Repr(v.get()));
      if (!r) return nullptr;
      const char* s = PyUnicode_AsUTF8(r.get());
      if (!s) return nullptr;
      text += (first ? "" : ", ") + std::string(f->name) + "=" + s;
      first = false;
    }
    text += ")";
    return call.finish(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
  }

  // (korvana._rebuild, (type name, constructor keywords, state blob or None)):
  // a new object built with the same parameters that resumes from the same state.
  // pickle, copy.copy and copy.deepcopy all go through it.
  static PyObject* reduce(PyObject* self, PyObject*) {
    if constexpr (requires { T::cannot_travel; }) {
      return PyErr_Format(PyExc_TypeError, "cannot pickle or copy '%s' object: it holds %s", T::name,
                          T::cannot_travel);
    } else if constexpr (requires { T::travel; }) {
      Call<T> call(self);
      if (!call) return nullptr;
      Ref fn(rebuild_function());
      if (!fn) return nullptr;
      Ref args(T::travel(call.core()));
      if (!args) return nullptr;
      return call.finish(Py_BuildValue("(OO)", fn.get(), args.get()));
    } else {
      Call<T> call(self);
      if (!call) return nullptr;
      Ref fn(rebuild_function());
      if (!fn) return nullptr;
      Ref kwargs(PyDict_New());
      if (!kwargs) return nullptr;
      for (const Field<Core>* f = T::fields; f->name; ++f) {
        if (!(f->flags & kArg)) continue;
        Ref v(f->get(call.core()));
        if (!v || PyDict_SetItemString(kwargs.get(), f->name, v.get()) < 0) return nullptr;
      }
      Ref state;
      if constexpr (requires { T::state; }) {
        state = Ref(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(T::state.size(call.core()))));
        if (!state) return nullptr;
        auto* buf = reinterpret_cast<std::uint8_t*>(PyBytes_AS_STRING(state.get()));
        if (!run(0, [&] { T::state.get(call.core(), buf); })) return nullptr;
      } else {
        Py_INCREF(Py_None);
        state = Ref(Py_None);
      }
      return call.finish(Py_BuildValue("(O(sOO))", fn.get(), T::name, kwargs.get(), state.get()));
    }
  }

  static void add(const char* name, PyCFunction f, int flags, const char* method_name,
                  const char* summary = nullptr) {
    const char* doc_name = T::name;
    if constexpr (requires { T::doc_name; }) doc_name = T::doc_name;
    docs_.push_back(common_doc(method_name, doc_name, T::example, summary));
    methods_.push_back({name, f, flags, nullptr});
  }

  static void build_methods() {
    methods_.clear();
    docs_.clear();
    docs_.reserve(8);
    for (const PyMethodDef* m = T::methods; m->ml_name; ++m) methods_.push_back(*m);
    std::size_t own = methods_.size();
    if constexpr (requires { T::reset; }) {
      const char* summary = nullptr;
      if constexpr (requires { T::reset_doc; }) summary = T::reset_doc;
      add("reset", &reset, METH_NOARGS, "reset", summary);
    }
    if constexpr (requires { T::state; }) {
      add("state_bytes", &state_bytes, METH_NOARGS, "state_bytes");
      add("get_state", &get_state, METH_NOARGS, "get_state");
      add("set_state", &set_state, METH_O, "set_state");
    }
    if constexpr (requires { T::cannot_travel; })
      add("__reduce__", &reduce, METH_NOARGS, "__reduce_refused__", T::cannot_travel);
    else
      add("__reduce__", &reduce, METH_NOARGS, "__reduce__");
    add("destroy", &destroy, METH_NOARGS, "destroy");
    if constexpr (requires { T::close_alias; }) add("close", &destroy, METH_NOARGS, "destroy");
    add("__enter__", &enter, METH_NOARGS, "__enter__");
    add("__exit__", &exit, METH_VARARGS, "__exit__");
    for (std::size_t i = own; i < methods_.size(); ++i) methods_[i].ml_doc = docs_[i - own].c_str();
    methods_.push_back({nullptr, nullptr, 0, nullptr});
  }

  static inline PyTypeObject type_ = {PyVarObject_HEAD_INIT(nullptr, 0) nullptr};
  static inline std::vector<PyMethodDef> methods_;
  static inline std::vector<std::string> docs_;
};

// A new object of type T holding the record c (made by a module function rather
// than the constructor). Null with an exception when the object cannot be
// allocated; c is then destroyed.
template <class T>
PyObject* adopt(typename T::Core* c) {
  PyTypeObject* type = TypeObject<T>::get();
  PyObject* self = type->tp_new(type, nullptr, nullptr);
  if (!self) {
    T::destroy(c);
    return nullptr;
  }
  reinterpret_cast<Instance*>(self)->core = c;
  return self;
}

// ---------------------------------------------------------------- modules

// One type of a module, in registration order: kv::slot<FftType>().
struct TypeSlot {
  int (*ready)();
  PyTypeObject* type;
};
template <class T>
TypeSlot slot() {
  return {&TypeObject<T>::ready, TypeObject<T>::get()};
}

// A single-phase module definition (per-module state size -1) with its
// docstring and table of module functions (null for none).
constexpr PyModuleDef module_def(const char* name, const char* doc,
                                 PyMethodDef* functions = nullptr) {
  return {PyModuleDef_HEAD_INIT, name, doc, -1, functions, nullptr, nullptr, nullptr, nullptr};
}

// Module initialisation: NumPy's array-API import, types readied in order,
// module created, each type added under its short name in the same order.
PyObject* module_init(PyModuleDef* def, std::initializer_list<TypeSlot> types);

// ---------------------------------------------------------------- templates

template <auto CoreFn, auto MaxOut, BoundedOpts Opts, const char* const* Kw>
PyObject* bounded_x_impl(typename Fn<decltype(CoreFn)>::Core* c, PyObject* const* args,
                         Py_ssize_t nargs, PyObject* kwnames) {
  using F = decltype(CoreFn);
  return [&]<class C, class R, class In, class Out>(R (*)(C*, const In*, std::uint64_t, Out*,
                                                          std::uint64_t)) -> PyObject* {
    PyObject* slots[2] = {nullptr, Py_None};  // x, out
    if (!parse_objects(args, nargs, kwnames, Kw, 1, slots)) return nullptr;
    PyObject *x = slots[0], *out = slots[1];
    Input in(x, npy_type_of<In>());
    if (!in) return nullptr;
    BoundedOut res(out, npy_type_of<Out>(), need_for<MaxOut>(c, in.size()), Opts.zero_fresh);
    if (!res) return nullptr;
    std::vector<unsigned char> copy;
    const In* src = unaliased<In, Out>(in, res, copy);
    if (!src) return nullptr;
    std::uint64_t k = 0;
    if (!run(in.size(), [&] { k = CoreFn(c, src, in.size(), res.data<Out>(), res.capacity()); }))
      return nullptr;
    return res.finish(k, Opts.none_on_zero);
  }(static_cast<F>(CoreFn));
}

template <auto CoreFn, auto MaxOut>
PyObject* bounded_count_impl(typename Fn<decltype(CoreFn)>::Core* c, PyObject* const* args,
                             Py_ssize_t nargs, PyObject* kwnames) {
  using F = decltype(CoreFn);
  return [&]<class C, class R, class Out>(R (*)(C*, Out*, std::uint64_t)) -> PyObject* {
    PyObject* slots[2] = {nullptr, Py_None};  // count, out
    if (!parse_objects(args, nargs, kwnames, kCountOut, 0, slots)) return nullptr;
    Py_ssize_t count = 1;
    if (slots[0] && !as_ssize(slots[0], &count)) return nullptr;
    BoundedOut res(slots[1], npy_type_of<Out>(),
                   required(static_cast<std::uint64_t>(MaxOut(c)), static_cast<std::uint64_t>(count)));
    if (!res) return nullptr;
    std::uint64_t k = 0;
    if (!run(res.capacity(), [&] { k = CoreFn(c, res.data<Out>(), res.capacity()); }))
      return nullptr;
    return res.finish(k, true);
  }(static_cast<F>(CoreFn));
}

template <auto CoreFn, bool SameBuffer, const char* const* Kw>
PyObject* matched_x_impl(typename Fn<decltype(CoreFn)>::Core* c, PyObject* const* args,
                         Py_ssize_t nargs, PyObject* kwnames) {
  using F = decltype(CoreFn);
  auto body = [&]<class In, class Out>(auto&& call_core) -> PyObject* {
    PyObject* slots[2] = {nullptr, Py_None};  // x, out
    if (!parse_objects(args, nargs, kwnames, Kw, 1, slots)) return nullptr;
    Input in(slots[0], npy_type_of<In>());
    if (!in) return nullptr;
    MatchedOut res(slots[1], npy_type_of<Out>(), in.size());
    if (!res) return nullptr;
    std::vector<unsigned char> copy;
    const In* src = in.data<In>();
    if (!SameBuffer || static_cast<const void*>(src) != static_cast<const void*>(res.data<Out>())) {
      src = static_cast<const In*>(unaliased(src, in.size() * sizeof(In), res.data<Out>(),
                                             in.size() * sizeof(Out), copy));
      if (!src) return nullptr;
    }
    if (!run(in.size(), [&] { call_core(src, res.data<Out>(), in.size()); })) return nullptr;
    return res.finish();
  };
  return [&]<class C, class R, class P2, class P3, class P4>(R (*)(C*, P2, P3, P4)) -> PyObject* {
    if constexpr (std::is_pointer_v<P3>) {  // (core, in, out, n)
      using In = std::remove_cv_t<std::remove_pointer_t<P2>>;
      using Out = std::remove_pointer_t<P3>;
      return body.template operator()<In, Out>(
          [&](const In* x, Out* y, std::uint64_t n) { CoreFn(c, x, y, n); });
    } else {  // (core, in, n, out)
      using In = std::remove_cv_t<std::remove_pointer_t<P2>>;
      using Out = std::remove_pointer_t<P4>;
      return body.template operator()<In, Out>(
          [&](const In* x, Out* y, std::uint64_t n) { CoreFn(c, x, n, y); });
    }
  }(static_cast<F>(CoreFn));
}

}  // namespace kv
