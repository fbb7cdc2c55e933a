// Owned references, interned names, an error set aside while other code runs, and the
// exception API of newer interpreters for older ones.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <utility>

#if PY_VERSION_HEX < 0x030C0000
// The raised-exception API of 3.12, for older interpreters.
inline PyObject* PyErr_GetRaisedException() {
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  if (type == nullptr) return nullptr;
  PyErr_NormalizeException(&type, &value, &tb);
  if (tb != nullptr) PyException_SetTraceback(value, tb);
  Py_XDECREF(type);
  Py_XDECREF(tb);
  return value;
}
inline void PyErr_SetRaisedException(PyObject* exc) {
  if (exc == nullptr) {
    PyErr_Clear();
    return;
  }
  PyErr_Restore(Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(exc))), exc, PyException_GetTraceback(exc));
}
#endif

#if PY_VERSION_HEX < 0x030B0000
// The handled-exception API of 3.11, for 3.10.
inline PyObject* PyErr_GetHandledException() {
  PyObject *type, *value, *tb;
  PyErr_GetExcInfo(&type, &value, &tb);
  Py_XDECREF(type);
  Py_XDECREF(tb);
  return value;
}
inline void PyErr_SetHandledException(PyObject* exc) {
  if (exc == nullptr || exc == Py_None) {
    PyErr_SetExcInfo(nullptr, nullptr, nullptr);
    return;
  }
  PyErr_SetExcInfo(Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(exc))), Py_NewRef(exc),
                   PyException_GetTraceback(exc));
}
#endif

namespace sv {

// ---------------------------------------------------------------------------
// Owned references
// ---------------------------------------------------------------------------

// Owns exactly one reference (or none). Move-only.
class Ref {
 public:
  Ref() noexcept = default;
  explicit Ref(PyObject* stolen) noexcept : p_(stolen) {}
  static Ref steal(PyObject* p) noexcept { return Ref(p); }
  static Ref borrow(PyObject* p) noexcept {
    Py_XINCREF(p);
    return Ref(p);
  }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Ref& operator=(Ref&& o) noexcept {
    if (this != &o) {
      PyObject* old = std::exchange(p_, std::exchange(o.p_, nullptr));
      Py_XDECREF(old);
    }
    return *this;
  }
  ~Ref() { Py_XDECREF(p_); }

  PyObject* get() const noexcept { return p_; }
  PyObject* release() noexcept { return std::exchange(p_, nullptr); }
  // Returns a new reference for handing back to the interpreter.
  PyObject* newref() const noexcept {
    Py_XINCREF(p_);
    return p_;
  }
  void reset(PyObject* stolen = nullptr) noexcept {
    PyObject* old = std::exchange(p_, stolen);
    Py_XDECREF(old);
  }
  explicit operator bool() const noexcept { return p_ != nullptr; }

 private:
  PyObject* p_ = nullptr;
};

// Interned, immortal-for-our-purposes name: created on first use and kept for the
// life of the process. Failing to intern a short ASCII name is fatal.
PyObject* intern(const char* s) noexcept;

// A name interned on first use and kept for the life of the process: in tables
// (`sv::Name keys[] = {{"a"}, {"b"}};` then `keys[i].get()`), or through SV_NAME("a")
// for one name at its place of use.
struct Name {
  const char* text;
  PyObject* obj = nullptr;
  PyObject* get() noexcept {
    if (obj == nullptr) obj = intern(text);
    return obj;
  }
};
#define SV_NAME(lit)                               \
  ([]() noexcept -> PyObject* {                    \
    static ::sv::Name sv_name_{lit};               \
    return sv_name_.get();                         \
  }())

// Sets the raised exception aside (clearing it) so that other code can run first:
// restore() raises it again and returns nullptr; otherwise it is dropped.
class ErrorGuard {
 public:
  explicit ErrorGuard(bool take) noexcept {
    if (!take) return;
#if PY_VERSION_HEX >= 0x030C0000
    exc_ = PyErr_GetRaisedException();
#else
    PyErr_Fetch(&type_, &exc_, &tb_);
#endif
  }
  ErrorGuard(const ErrorGuard&) = delete;
  ErrorGuard& operator=(const ErrorGuard&) = delete;
  ~ErrorGuard() { discard(); }
  void discard() noexcept {
    Py_CLEAR(exc_);
    Py_CLEAR(type_);
    Py_CLEAR(tb_);
  }
  PyObject* restore() noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    PyErr_SetRaisedException(exc_);
#else
    PyErr_Restore(type_, exc_, tb_);
#endif
    exc_ = type_ = tb_ = nullptr;
    return nullptr;
  }

 private:
  PyObject* type_ = nullptr;
  PyObject* exc_ = nullptr;
  PyObject* tb_ = nullptr;
};

// An error raised while handling `handled` (as in an except block): `handled` becomes
// the __context__ of the error now set. Returns nullptr for the caller to pass on.
inline PyObject* raise_in_handler(Ref handled) {
  PyObject* cur = PyErr_GetRaisedException();
  if (cur != nullptr && handled) PyException_SetContext(cur, handled.release());
  PyErr_SetRaisedException(cur);
  return nullptr;
}

}  // namespace sv
