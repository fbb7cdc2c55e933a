// Text on code points: reading a str by kind, strip, folding for comparisons (with or
// without a module's `unicodedata`), dispatch of a rule over the three code-unit widths,
// and the long-word set of a text.
#pragma once

#include "common/ref.hpp"

namespace sv {

// ---------------------------------------------------------------------------
// Text on code points
// ---------------------------------------------------------------------------

// Reads code point i of a ready str of the given kind/data.
inline Py_UCS4 read(int kind, const void* data, Py_ssize_t i) noexcept {
  return PyUnicode_READ(kind, data, i);
}

// str.strip() with no arguments: returns `s` itself (new reference) when unchanged.
Ref strip(PyObject* s);
// Folding for comparisons: NFD (through `unicodedata.normalize`), drop category Mn,
// full lower-casing (str.lower), and optionally strip() at both ends.
// `unicodedata` is the module object to use (looked up by the caller); text below
// U+0100 is folded natively from the interpreter's tables and does not use it.
Ref fold(PyObject* unicodedata, PyObject* text, bool do_strip);
// ---------------------------------------------------------------------------
// Folding with a module's `unicodedata`
// ---------------------------------------------------------------------------

// fold() of an exact str with the `unicodedata` the module names, looked up at each
// call for text that is not ASCII: the body of every native normalizar_texto.
Ref fold_in(PyObject* module, PyObject* text, bool do_strip);

// Calls f(data, length) with the code units of a ready str: `const uint8_t*`,
// `const uint16_t*` or `const uint32_t*` after its kind, so that a rule written once
// over the code-unit type runs on every str without copying it. Callers keep their
// ASCII fast path ahead of it where they have one.
// The same over a str's kind, data and length taken earlier.
template <typename F>
inline decltype(auto) visit(int kind, const void* data, Py_ssize_t n, F&& f) {
  switch (kind) {
    case PyUnicode_1BYTE_KIND: return f(static_cast<const std::uint8_t*>(data), n);
    case PyUnicode_2BYTE_KIND: return f(static_cast<const std::uint16_t*>(data), n);
    default: return f(static_cast<const std::uint32_t*>(data), n);
  }
}
template <typename F>
inline decltype(auto) visit(PyObject* s, F&& f) {
  return visit(PyUnicode_KIND(s), PyUnicode_DATA(s), PyUnicode_GET_LENGTH(s), std::forward<F>(f));
}

// The writing side: calls f(data, length) with the code units of a str just made by
// PyUnicode_New (not yet shared), `std::uint8_t*`, `std::uint16_t*` or
// `std::uint32_t*` after its kind, so that a writer is written once over the
// code-unit type.
template <typename F>
inline decltype(auto) visit_out(PyObject* s, F&& f) {
  void* data = PyUnicode_DATA(s);
  const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
  switch (PyUnicode_KIND(s)) {
    case PyUnicode_1BYTE_KIND: return f(static_cast<std::uint8_t*>(data), n);
    case PyUnicode_2BYTE_KIND: return f(static_cast<std::uint16_t*>(data), n);
    default: return f(static_cast<std::uint32_t*>(data), n);
  }
}

// {w for w in text.split() if len(w) > min_length}, for whatever object a replaced
// rule returned as text.
Ref long_word_set(PyObject* text, Py_ssize_t min_length);

}  // namespace sv
