// Argument parsing with the package's checks and messages: declared parameter types,
// the parser over a fast-call vector, the standard TypeError texts, return checks.
#pragma once

#include "common/ref.hpp"

namespace sv {

// ---------------------------------------------------------------------------
// Argument parsing
// ---------------------------------------------------------------------------

// Declared parameter types. Exact types refuse subclasses; Int and Float accept
// any number and convert it as int() / float() do; Bool takes any object's truth.
enum class T : std::uint8_t { Any, Str, Bytes, List, Dict, Tuple, Int, Float, Bool };

struct Param {
  const char* name;
  T type = T::Any;
  bool optional = false;  // has a default (the function supplies it)
  bool none_ok = false;   // None accepted besides the declared type
};

// Parses a fast-call argument vector against `params` (required ones first); the
// declared bindings below build `params` from their declaration.
// On success every given argument is in `out` (a new reference; converted for
// Int/Float/Bool); absent optional ones are left empty. On failure raises
// TypeError with the package's messages and returns false.
bool parse(const char* func, const Param* params, Py_ssize_t nparams, PyObject* const* args,
           Py_ssize_t nargs, PyObject* kwnames, Ref* out);

// "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)"
[[gnu::cold]] void arg_type_error(const char* param, const char* expected, PyObject* given);
// "%.200s() takes %.8s %zd positional argument%.1s (%zd given)"
[[gnu::cold]] void arg_count_error(const char* func, bool exact, Py_ssize_t nmin,
                                   Py_ssize_t nmax, Py_ssize_t found);
// "Expected %s, got %.200s"
[[gnu::cold]] void return_type_error(const char* expected, PyObject* given);

// Return check for a declared return type: None passes, otherwise exact type.
// Consumes `r`; returns it or nullptr with TypeError set.
inline PyObject* check_return(PyObject* r, PyTypeObject* tp, const char* expected) {
  if (r == nullptr || r == Py_None || Py_IS_TYPE(r, tp)) return r;
  return_type_error(expected, r);
  Py_DECREF(r);
  return nullptr;
}

// A call that takes no arguments: true, or false with TypeError set for any given.
inline bool no_args(const char* func, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  if (nargs == 0 && (kwnames == nullptr || PyTuple_GET_SIZE(kwnames) == 0)) [[likely]]
    return true;
  return parse(func, nullptr, 0, args, nargs, kwnames, nullptr);
}

}  // namespace sv
