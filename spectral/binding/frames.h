// Helpers shared by the correlator and detector types.
#pragma once

#include <cstdint>
#include <cstring>

#include "common/binding/protocol.h"

namespace kvs {

// True when a frame of `have` samples holds the `need` a core reads; otherwise
// ValueError "x has <have> elements, need >= <need>".
inline bool check_frame(std::uint64_t have, std::uint64_t need) {
  if (have >= need) return true;
  PyErr_Format(PyExc_ValueError, "x has %zd elements, need >= %zd", static_cast<Py_ssize_t>(have),
               static_cast<Py_ssize_t>(need));
  return false;
}

// A new complex64 array holding the ny * nx samples of src, shaped (ny, nx) when
// two_d, else flat.
inline PyObject* copy_c64(const cf32_t* src, std::uint64_t ny, std::uint64_t nx, bool two_d) {
  npy_intp dims[2] = {static_cast<npy_intp>(ny), static_cast<npy_intp>(nx)};
  if (!two_d) dims[0] = static_cast<npy_intp>(ny * nx);
  PyObject* a = PyArray_SimpleNew(two_d ? 2 : 1, dims, NPY_COMPLEX64);
  if (!a) return nullptr;
  std::memcpy(PyArray_DATA(reinterpret_cast<PyArrayObject*>(a)), src, ny * nx * sizeof(cf32_t));
  return a;
}

// The (ny, nx) shape of a converted 2-D reference, or false with ValueError `message`.
inline bool grid_shape(const kv::Input& in, std::uint64_t* ny, std::uint64_t* nx,
                       const char* message) {
  if (in.ndim() != 2) {
    PyErr_SetString(PyExc_ValueError, message);
    return false;
  }
  *ny = in.dim(0);
  *nx = in.dim(1);
  return true;
}

}  // namespace kvs
