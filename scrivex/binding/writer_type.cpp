// scrivex.Writer and scrivex.write_blue_header.
#include <cstdio>
#include <cstring>
#include <vector>

#include "common/binding/calls.h"
#include "scrivex/binding/scrivex_types.h"
#include "scrivex/core/writer.h"

namespace {

// Docstring examples start with these imports, so each example runs on its own.
#define KV_SCX_SETUP ">>> import numpy as np\n>>> from korvana import scrivex\n"

// Each table ends with nullptr for index_of and parse_enum. The index of a name is the integer
// code passed to writer_open and blue_header_write, so reordering a table changes those codes.
inline constexpr const char* kX[] = {"x", nullptr};
inline constexpr const char* kOn[] = {"on", nullptr};
inline constexpr const char* kFileTypes[] = {"raw", "csv", "blue", "sigmf", nullptr};
inline constexpr const char* kSampleTypes[] = {"cf32", "cf64", "ci32", "ci16", "ci8",
                                               "f32",  "f64",  "i32",  "i16",  "i8", nullptr};
inline constexpr const char* kEndians[] = {"le", "be", nullptr};

// Raised as OSError by create when writer_open returns null.
constexpr const char* kOpenFailed =
    "cannot open the capture for writing: check the path, the directory, and permissions -- and "
    "note that file_type=\"sigmf\" requires a path ending in .sigmf-data, since a SigMF capture is "
    "a <base>.sigmf-data + <base>.sigmf-meta pair found by name";

// Compares exactly and is case-sensitive: "LE" against kEndians gives -1, and "be" gives 1.
int index_of(const char* value, const char* const* names) {
  for (int i = 0; names[i]; ++i)
    if (std::strcmp(value, names[i]) == 0) return i;
  return -1;
}

// Any nonzero rc from writer_flush becomes an OSError carrying that rc. A false return from
// kv::run leaves its exception in place.
PyObject* flush(writer_t* w) {
  int rc = 0;
  if (!kv::run(0, [&] { rc = writer_flush(w); })) return nullptr;
  if (rc != 0) return kv::rc_error("flush failed", rc, PyExc_OSError);
  Py_RETURN_NONE;
}

// on is optional; when it is absent, the default of 1 switches counting on.
PyObject* track_clipping(writer_t* w, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* on_obj = nullptr;
  if (!kv::parse_objects(args, nargs, kwnames, kOn, 0, &on_obj)) return nullptr;
  int on = 1;
  if (on_obj) {  // format "i": an integer that fits 32 bits
    const long v = PyLong_AsLong(on_obj);
    // A genuine -1 is told apart from a failed conversion only by PyErr_Occurred.
    if (v == -1 && PyErr_Occurred()) return nullptr;
    // Matches the range of format "i". Where long is 64 bits, 2**31 is rejected here instead of
    // being truncated.
    if (v > INT32_MAX || v < INT32_MIN) {
      PyErr_SetString(PyExc_OverflowError, "signed integer is greater than maximum");
      return nullptr;
    }
    // Any nonzero value turns counting on: -5 gives 1.
    on = v != 0;
  }
  if (!kv::run(0, [&] { writer_track_clipping(w, on); })) return nullptr;
  Py_RETURN_NONE;
}

// The value of add_keyword as native-order elements of the keyword type.
bool keyword_value(char type, std::size_t es, PyObject* value, std::vector<unsigned char>& out,
                   std::uint64_t* count) {
  // Type 'A' takes only str; bytes and numbers get a TypeError.
  if (type == 'A') {
    if (!PyUnicode_Check(value)) {
      PyErr_SetString(PyExc_TypeError, "value must be a str");
      return false;
    }
    Py_ssize_t n = 0;
    const char* s = PyUnicode_AsUTF8AndSize(value, &n);
    if (!s) return false;
    // The stored bytes are UTF-8 and count is their byte length: "é" gives 2 bytes and a count of
    // 2.
    out.assign(s, s + n);
    *count = static_cast<std::uint64_t>(n);
    return true;
  }
  // seq owns the fast sequence. items holds borrowed pointers into it, which stay valid only while
  // seq lives, that is, to the end of this function.
  kv::Ref seq;
  std::vector<PyObject*> items;
  // A str is a sequence, but it is excluded here. For a numeric type it goes down the single-item
  // path, where the number conversion rejects it with TypeError.
  if (!PyUnicode_Check(value) && PySequence_Check(value)) {
    seq = kv::Ref(PySequence_Fast(value, "value must be a number or a sequence"));
    if (!seq) {
      // Only a TypeError is replaced with the message naming both accepted kinds. Other exceptions
      // raised while reading the sequence pass through unchanged.
      if (PyErr_ExceptionMatches(PyExc_TypeError)) {
        PyErr_Clear();
        PyErr_SetString(PyExc_TypeError, "value must be a number or a sequence");
      }
      return false;
    }
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.get());
    // Empty sequences are rejected, so a successful call always reports a count of at least 1.
    if (n == 0) {
      PyErr_SetString(PyExc_ValueError, "value sequence is empty");
      return false;
    }
    PyObject** it = PySequence_Fast_ITEMS(seq.get());
    items.assign(it, it + n);
  } else {
    items.push_back(value);
  }
  // One element of es bytes per item: [1.5, 2.0] with type 'D' needs 16 bytes.
  out.resize(items.size() * es);
  unsigned char* p = out.data();
  for (PyObject* o : items) {
    if (type == 'F' || type == 'D') {
      const double d = PyFloat_AsDouble(o);
      // PyFloat_AsDouble also accepts ints: 2 becomes 2.0.
      if (d == -1.0 && PyErr_Occurred()) return false;
      if (type == 'F') {
        const float f = static_cast<float>(d);
        std::memcpy(p, &f, 4);
      } else {
        std::memcpy(p, &d, 8);
      }
    } else {
      // A value that does not fit in long long raises OverflowError. Both that and a -1 return are
      // caught by the PyErr_Occurred check.
      const long long v = PyLong_AsLongLong(o);
      if (v == -1 && PyErr_Occurred()) return false;
      // Truncated to the element width: the low bytes of a little-endian word.
      std::memcpy(p, &v, es);
    }
    p += es;
  }
  *count = items.size();
  return true;
}

PyObject* add_keyword(writer_t* w, PyObject* args) {
  const char* tag = nullptr;
  int code = 0;
  PyObject* value = nullptr;
  if (!PyArg_ParseTuple(args, "sCO", &tag, &code, &value)) return nullptr;
  // The "C" format yields a code point. Values of 128 and above map to '\0' rather than being
  // truncated: U+0141 would otherwise become 0x41, 'A'.
  const char type = code < 128 ? static_cast<char>(code) : '\0';
  const std::size_t es = blue_keyword_elem_size(type);
  // The element size doubles as the check for a known code; a size of 0 means the code is
  // unsupported.
  if (es == 0) return PyErr_Format(PyExc_ValueError, "unsupported code '%c'", code);
  std::vector<unsigned char> bytes;
  std::uint64_t count = 0;
  if (!keyword_value(type, es, value, bytes, &count)) return nullptr;
  int rc = -1;
  if (!kv::run(0, [&] { rc = writer_add_keyword(w, tag, type, bytes.data(), count); }))
    return nullptr;
  // Any nonzero rc, such as one from a writer that is not a BLUE capture, becomes the same
  // ValueError.
  if (rc != 0) {
    PyErr_SetString(PyExc_ValueError, "add_keyword failed");
    return nullptr;
  }
  Py_RETURN_NONE;
}

// Turns writer_clipped's integer into the bool the clipped getter returns.
bool clipped_of(const writer_t* w) { return writer_clipped(w) != 0; }

// Static members describe scrivex.Writer for kv::slot: create builds the writer_t from the
// constructor arguments, destroy finishes it with writer_close, and fields, methods and getset
// list its attributes.
struct WriterType {
  using Core = writer_t;
  static constexpr const char* name = "scrivex.Writer";
  static constexpr const char* example = "scrivex.Writer(\"/dev/null\", 1e6, sidecar=False)";
  static constexpr auto destroy = writer_close;
  static constexpr const char* destroy_failed =
      "failed to finalise the capture: the trailing header patch or extended header was not "
      "written";
  static constexpr bool close_alias = true;
  static constexpr const char* cannot_travel = "an open capture file";
  // field_enum turns the accessor's integer back into a name from the same table create parses
  // with. Each table ends with an empty {} entry.
  static inline const kv::Field<Core> fields[] = {
      kv::field<writer_fs>("fs"),
      kv::field_enum<writer_file_type, kFileTypes>("file_type"),
      kv::field_enum<writer_sample_type, kSampleTypes>("sample_type"),
      kv::field_enum<writer_big_endian, kEndians>("endian"),
      kv::field<writer_fc>("fc"),
      kv::field<writer_t0>("t0"),
      {}};
  static constexpr const char* doc =
      "Writer(path, fs, file_type=\"raw\", sample_type=\"cf32\", endian=\"le\", fc=0.0, total=0, "
      "headroom=0.0, t0=0.0, sidecar=True)\n--\n\n"
      "A capture file being written: complex64 blocks at unit scale (+-1.0 is full\n"
      "scale) converted to a wire sample type and appended to a raw, CSV, BLUE or\n"
      "SigMF capture.\n\n"
      "Integer types scale by 2**31, 2**15 or 2**7, round half away from zero and\n"
      "saturate (so +1.0 saturates); the real types keep I only. The writer keeps\n"
      "the peak and, once track_clipping() is on, counts saturated components.\n"
      "close() (or destroy(), or leaving a with-block) finishes the capture: a BLUE\n"
      "header is patched and its extended header appended; a SigMF capture, and a\n"
      "raw or CSV capture with sidecar=True, gets its metadata file. A Writer cannot\n"
      "be pickled or copied.\n\n"
      "Parameters\n----------\n"
      "path : str, bytes or os.PathLike\n    Data file, created or truncated. A SigMF "
      "capture needs a name ending in\n    \".sigmf-data\"; its metadata goes to "
      "<base>.sigmf-meta.\n"
      "fs : float\n    Sample rate in Hz; 0.0 if not known.\n"
      "file_type : {\"raw\", \"csv\", \"blue\", \"sigmf\"}\n    Container.\n"
      "sample_type : {\"cf32\", \"cf64\", \"ci32\", \"ci16\", \"ci8\", \"f32\", \"f64\", "
      "\"i32\", \"i16\", \"i8\"}\n    Wire sample type.\n"
      "endian : {\"le\", \"be\"}\n    Byte order of binary containers (CSV ignores it).\n"
      "fc : float\n    Centre frequency in Hz; 0.0 records none.\n"
      "total : int\n    Expected sample count for the initial BLUE header.\n"
      "headroom : float\n    Backoff in dB applied before quantisation.\n"
      "t0 : float\n    Capture start, seconds since 1970-01-01 UTC; 0.0 records none.\n"
      "sidecar : bool\n    Give a raw or CSV capture a metadata file (path + \".sigmf-meta\").\n\n"
      "Raises\n------\n"
      "ValueError\n    An unknown file_type, sample_type or endian.\n"
      "OSError\n    The file cannot be opened, or a SigMF path lacks \".sigmf-data\".\n\n"
      "Examples\n--------\n" KV_SCX_SETUP
      ">>> w = scrivex.Writer(\"/dev/null\", 1e6, sample_type=\"ci16\", sidecar=False)\n"
      ">>> w.write(np.array([0.5, 1.0], np.complex64))\n"
      "2\n"
      ">>> w.clipped, w.peak_dbfs\n"
      "(True, 0.0)\n"
      ">>> w.close()\n";

  // Parsing happens first, then each enum name is checked, and only then is the file opened. A bad
  // name therefore never creates or truncates the file.
  static Core* create(PyObject* args, PyObject* kw) {
    static const char* kwlist[] = {"path",  "fs",    "file_type", "sample_type", "endian", "fc",
                                   "total", "headroom", "t0",     "sidecar",     nullptr};
    PyObject* path = nullptr;
    double fs = 0.0, fc = 0.0, headroom = 0.0, t0 = 0.0;
    const char* file_type = "raw";
    const char* sample_type = "cf32";
    const char* endian = "le";
    unsigned long long total = 0;
    int sidecar = 1;
    // path and fs are required. O& runs PyUnicode_FSConverter, which turns str, bytes or
    // os.PathLike into a new bytes object; p accepts any truthy value for sidecar.
    if (!PyArg_ParseTupleAndKeywords(args, kw, "O&d|sssdKddp", const_cast<char**>(kwlist),
                                     PyUnicode_FSConverter, &path, &fs, &file_type, &sample_type,
                                     &endian, &fc, &total, &headroom, &t0, &sidecar))
      return nullptr;
    // owned takes over the reference created by the converter, so path is released on every return
    // below.
    kv::Ref owned(path);
    // A negative index means parse_enum rejected the name, and create returns null at once.
    const int ft = kv::parse_enum("file_type", file_type, kFileTypes);
    if (ft < 0) return nullptr;
    const int st = kv::parse_enum("sample_type", sample_type, kSampleTypes);
    if (st < 0) return nullptr;
    const int be = kv::parse_enum("endian", endian, kEndians);
    if (be < 0) return nullptr;
    // The path bytes stay valid through this call because owned holds them.
    writer_t* w = writer_open(PyBytes_AS_STRING(path), fs, ft, st, be, fc, total, headroom, t0,
                              sidecar);
    // A null writer becomes an OSError with kOpenFailed; a non-null writer is handed to the new
    // object.
    return kv::created_or(w, PyExc_OSError, kOpenFailed);
  }

  // write goes through kv::array_call with the single argument name "x". Each entry pairs a
  // handler with its docstring, and the list ends with an empty entry.
  static inline PyMethodDef methods[] = {
      kv::method<WriterType, &kv::array_call<writer_write, kX>>(
          "write",
          "Convert and append a block of samples.\n\n"
          "Parameters\n----------\nx : array_like of complex64\n    Samples at unit scale, "
          "read flat.\n\n"
          "Returns\n-------\nint\n    Samples that reached the file (fewer than given only when "
          "the file\n    refused bytes, for example a full disk).\n\n"
          "Examples\n--------\n" KV_SCX_SETUP
          ">>> w = scrivex.Writer(\"/dev/null\", 1e6, sidecar=False)\n"
          ">>> w.write(np.zeros(8, np.complex64))\n8\n"),
      kv::method<WriterType, &flush>(
          "flush",
          "Push buffered bytes to the operating system; the file then ends on a\n"
          "sample boundary. Headers are not updated.\n\n"
          "Returns\n-------\nNone\n\n"
          "Raises\n------\nOSError\n    \"flush failed (rc=-1)\" when this or any earlier write "
          "failed.\n\n"
          "Examples\n--------\n" KV_SCX_SETUP
          ">>> w = scrivex.Writer(\"/dev/null\", 1e6, sidecar=False)\n>>> w.flush()\n"),
      kv::method<WriterType, &track_clipping>(
          "track_clipping",
          "Switch the clip counter on or off for the components written from now on.\n\n"
          "Parameters\n----------\non : int, optional\n    Nonzero (default 1) counts "
          "saturated components; 0 stops counting.\n\n"
          "Returns\n-------\nNone\n\n"
          "Examples\n--------\n" KV_SCX_SETUP
          ">>> w = scrivex.Writer(\"/dev/null\", 1e6, sample_type=\"ci8\", sidecar=False)\n"
          ">>> w.track_clipping()\n"
          ">>> w.write(np.array([2 + 0j, 0.5], np.complex64))\n2\n"
          ">>> w.clip_fraction\n0.25\n"),
      kv::method<WriterType, &add_keyword>(
          "add_keyword",
          "Record a keyword in a BLUE capture's header.\n\n"
          "Text keywords named CREATOR, IO, PACKET, PKT_BYTE_COUNT, TC_PREC or VER go\n"
          "to the main keyword area while they fit; every other keyword becomes an\n"
          "extended-header record written when the capture is closed.\n\n"
          "Parameters\n----------\ntag : str\n    Keyword name, 1 to 255 bytes.\n"
          "type : str\n    One of \"A\" (text), \"B\", \"I\", \"L\", \"T\", \"X\" (8 to 64-bit "
          "integers),\n    \"F\", \"D\" (float32, float64).\n"
          "value : str, number or sequence of numbers\n    The value (a str for \"A\").\n\n"
          "Returns\n-------\nNone\n\n"
          "Raises\n------\nValueError\n    An unknown type code, an empty sequence, or a writer "
          "that is not a\n    BLUE capture (\"add_keyword failed\").\n"
          "TypeError\n    A value of the wrong kind.\n\n"
          "Examples\n--------\n" KV_SCX_SETUP
          ">>> w = scrivex.Writer(\"/dev/null\", 1e6, file_type=\"blue\")\n"
          ">>> w.add_keyword(\"GAIN\", \"D\", [1.5, 2.0])\n"
          ">>> w.add_keyword(\"CREATOR\", \"A\", \"lab-3\")\n"),
      {},
  };

  // Each getter exposes one writer_t query under a Python name; the list ends with an empty entry.
  static inline PyGetSetDef getset[] = {
      kv::getter<WriterType, writer_peak_dbfs>(
          "peak_dbfs",
          "Largest component magnitude written so far, after the headroom gain, in\n"
          "dB relative to full scale; -inf before anything non-zero was written.\n\n"
          "Returns\n-------\nfloat\n\n"
          "Examples\n--------\n" KV_SCX_SETUP
          ">>> w = scrivex.Writer(\"/dev/null\", 1e6, sidecar=False)\n"
          ">>> w.peak_dbfs\n-inf\n"
          ">>> _ = w.write([0.1 + 0.01j])\n>>> round(w.peak_dbfs, 3)\n-20.0\n"),
      kv::getter<WriterType, writer_clip_fraction>(
          "clip_fraction",
          "Saturated components counted while tracking was on, over twice the\n"
          "samples written (also for the real types); 0.0 before any write.\n\n"
          "Returns\n-------\nfloat\n\n"
          "Examples\n--------\n" KV_SCX_SETUP
          ">>> scrivex.Writer(\"/dev/null\", 1e6, sidecar=False).clip_fraction\n0.0\n"),
      kv::getter<WriterType, clipped_of>(
          "clipped",
          "True once an integer component saturated (tracked or not).\n\n"
          "Returns\n-------\nbool\n\n"
          "Examples\n--------\n" KV_SCX_SETUP
          ">>> w = scrivex.Writer(\"/dev/null\", 1e6, sample_type=\"ci16\", sidecar=False)\n"
          ">>> _ = w.write([-1.0])\n>>> w.clipped\nFalse\n"),
      {},
  };
};

// Unlike Writer, it validates names with index_of and builds its own ValueError messages. There is
// no file_type, and detached uses format "i" instead of "p".
PyObject* write_blue_header(PyObject*, PyObject* args, PyObject* kw) {
  static const char* kwlist[] = {"path", "fs",    "sample_type", "endian", "fc",
                                 "data_start", "total", "detached", "t0", nullptr};
  PyObject* path = nullptr;
  double fs = 0.0, fc = 0.0, data_start = 0.0, t0 = 0.0;
  const char* sample_type = "cf32";
  const char* endian = "le";
  unsigned long long total = 0;
  int detached = 1;
  // As in create, path arrives as a new bytes object from PyUnicode_FSConverter.
  if (!PyArg_ParseTupleAndKeywords(args, kw, "O&d|ssddKid", const_cast<char**>(kwlist),
                                   PyUnicode_FSConverter, &path, &fs, &sample_type, &endian, &fc,
                                   &data_start, &total, &detached, &t0))
    return nullptr;
  kv::Ref owned(path);
  // The choices in the message repeat kSampleTypes and must stay in step with it.
  const int st = index_of(sample_type, kSampleTypes);
  if (st < 0)
    return PyErr_Format(PyExc_ValueError,
                        "invalid sample_type '%s' (choices: cf32, cf64, ci32, ci16, ci8, f32, "
                        "f64, i32, i16, i8)",
                        sample_type);
  const int be = index_of(endian, kEndians);
  if (be < 0) return PyErr_Format(PyExc_ValueError, "invalid endian '%s' (choices: le, be)", endian);
  int rc = -1;
  // "wb" creates or truncates the file. If fopen fails, rc stays -1, so the error below is raised
  // without anything being written.
  if (std::FILE* f = std::fopen(PyBytes_AS_STRING(path), "wb")) {
    rc = blue_header_write(f, st, be, fs, fc, data_start, total, detached, t0);
    // A failed fclose also makes rc -1, because buffered header bytes are written only at close.
    if (std::fclose(f) != 0) rc = -1;
  }
  // Every nonzero rc becomes a RuntimeError carrying the rc.
  if (rc != 0) return kv::rc_error("write_blue_header failed", rc, PyExc_RuntimeError);
  Py_RETURN_NONE;
}

}  // namespace

// module.cpp passes this slot to kv::module_init.
kv::TypeSlot writer_type_slot() { return kv::slot<WriterType>(); }

// METH_VARARGS | METH_KEYWORDS makes Python pass write_blue_header the keyword dict as its third
// argument. The cast only fits it into the PyCFunction slot, and the table ends with a null entry.
PyMethodDef scrivex_functions[] = {
    {"write_blue_header", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&write_blue_header)),
     METH_VARARGS | METH_KEYWORDS,
     "write_blue_header(path, fs, sample_type=\"cf32\", endian=\"le\", fc=0.0, data_start=0.0, "
     "total=0, detached=1, t0=0.0)\n--\n\n"
     "Write a standalone 512-byte BLUE header for a detached data file (for\n"
     "example the raw samples of a Writer with file_type=\"raw\").\n\n"
     "Parameters\n----------\npath : str, bytes or os.PathLike\n    Header file, created or "
     "truncated.\nfs : float\n    Sample rate in Hz (0.0: unknown).\n"
     "sample_type : str\n    Wire sample type of the data.\nendian : {\"le\", \"be\"}\n    "
     "Byte order of header and data.\nfc : float\n    Centre frequency in Hz (0.0: none).\n"
     "data_start : float\n    Byte offset of the samples in the data file.\ntotal : int\n    "
     "Samples in the data file.\ndetached : int\n    Nonzero marks the data as detached.\n"
     "t0 : float\n    Start, seconds since 1970-01-01 UTC (0.0: none).\n\n"
     "Returns\n-------\nNone\n\n"
     "Raises\n------\nValueError\n    An unknown sample_type or endian.\nRuntimeError\n    "
     "\"write_blue_header failed (rc=-1)\" when the file cannot be written.\n\n"
     "Examples\n--------\n>>> from korvana import scrivex\n"
     ">>> scrivex.write_blue_header(\"/dev/null\", 1e6, sample_type=\"ci16\", total=4096)\n"},
    {nullptr, nullptr, 0, nullptr},
};
