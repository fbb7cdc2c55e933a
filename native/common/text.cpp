// Text on code points: strip, folding for comparisons (natively below U+0100, through
// `unicodedata` above), folding with a module's `unicodedata`, and long-word sets.
#include "common/sv.hpp"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/unicode.hpp"

namespace sv {

// ---------------------------------------------------------------------------
// Text
// ---------------------------------------------------------------------------

Ref strip(PyObject* s) {
  Py_ssize_t n = PyUnicode_GET_LENGTH(s);
  std::size_t a = 0, b = static_cast<std::size_t>(n);
  visit(s, [&](auto* d, Py_ssize_t) { core::trim(d, a, b); });
  if (a == 0 && b == static_cast<std::size_t>(n)) return Ref::borrow(s);
  return Ref(PyUnicode_Substring(s, static_cast<Py_ssize_t>(a), static_cast<Py_ssize_t>(b)));
}

namespace {

// ASCII text: lower-case (and strip) in one pass.
Ref fold_ascii(PyObject* text, bool do_strip) {
  const Py_UCS1* src = PyUnicode_1BYTE_DATA(text);
  std::size_t a = 0, b = static_cast<std::size_t>(PyUnicode_GET_LENGTH(text));
  if (do_strip) core::trim(src, a, b);
  PyObject* out = PyUnicode_New(static_cast<Py_ssize_t>(b - a), 127);
  if (out == nullptr) return {};
  core::fold_ascii(src + a, b - a, PyUnicode_1BYTE_DATA(out));
  return Ref(out);
}

// Text below U+0100 (one byte per code point): each code point folds on its own.
Ref fold_latin1(PyObject* text, bool do_strip) {
  const Py_UCS1* src = PyUnicode_1BYTE_DATA(text);
  std::size_t a = 0, b = static_cast<std::size_t>(PyUnicode_GET_LENGTH(text));
  if (do_strip) {
    while (a < b && core::is_space(core::latin1_fold(src[a]))) ++a;
    while (b > a && core::is_space(core::latin1_fold(src[b - 1]))) --b;
  }
  Py_UCS1 maxc = 0;
  for (std::size_t i = a; i < b; ++i) maxc |= core::latin1_fold(src[i]);
  PyObject* out = PyUnicode_New(static_cast<Py_ssize_t>(b - a), maxc);
  if (out == nullptr) return {};
  core::fold_latin1(src + a, b - a, PyUnicode_1BYTE_DATA(out));
  return Ref(out);
}

// Text of the Basic Multilingual Plane whose code points all fold locally: one pass
// through the table. Returns an empty Ref with no error set when a code point needs
// the general path.
Ref fold_bmp(const Py_UCS2* src, Py_ssize_t n, bool do_strip) {
  PyObject* out = PyUnicode_New(n, 0xFFFD);
  if (out == nullptr) return {};
  Ref held(out);
  Py_UCS2* dst = PyUnicode_2BYTE_DATA(out);
  std::uint16_t maxc = 0;
  std::ptrdiff_t m = core::fold_bmp(src, static_cast<std::size_t>(n), dst, maxc);
  if (m < 0) return {};
  std::size_t a = 0, b = static_cast<std::size_t>(m);
  if (do_strip) core::trim(dst, a, b);
  // Narrow to the smallest kind that holds the result, as str does.
  if (maxc < 0x100 || a != 0 || b != static_cast<std::size_t>(n))
    return Ref(PyUnicode_FromKindAndData(PyUnicode_2BYTE_KIND, dst + a, static_cast<Py_ssize_t>(b - a)));
  return held;
}

template <typename CharT>
Ref drop_mn(PyObject* s, const CharT* src, Py_ssize_t n) {
  Py_ssize_t keep = 0;
  for (Py_ssize_t i = 0; i < n; ++i) keep += !core::is_mn(src[i]);
  if (keep == n) return Ref::borrow(s);
  Py_UCS4 maxc = 0;
  for (Py_ssize_t i = 0; i < n; ++i)
    if (!core::is_mn(src[i]) && src[i] > maxc) maxc = src[i];
  PyObject* out = PyUnicode_New(keep, maxc);
  if (out == nullptr) return {};
  int okind = PyUnicode_KIND(out);
  void* odata = PyUnicode_DATA(out);
  Py_ssize_t j = 0;
  for (Py_ssize_t i = 0; i < n; ++i)
    if (!core::is_mn(src[i])) PyUnicode_WRITE(okind, odata, j++, src[i]);
  return Ref(out);
}

}  // namespace

Ref fold(PyObject* unicodedata, PyObject* text, bool do_strip) {
  if (PyUnicode_IS_ASCII(text)) return fold_ascii(text, do_strip);
  if (PyUnicode_KIND(text) == PyUnicode_1BYTE_KIND) return fold_latin1(text, do_strip);
  if (PyUnicode_KIND(text) == PyUnicode_2BYTE_KIND) {
    Ref r = fold_bmp(PyUnicode_2BYTE_DATA(text), PyUnicode_GET_LENGTH(text), do_strip);
    if (r || PyErr_Occurred()) return r;
  }
  Ref nfd = call_method(unicodedata, SV_NAME("normalize"), {SV_NAME("NFD"), text});
  if (!nfd) return {};
  if (!PyUnicode_Check(nfd.get())) {
    PyErr_SetString(PyExc_TypeError, "unicodedata.normalize() did not return a str");
    return {};
  }
  if (!PyUnicode_CheckExact(nfd.get())) {
    // A str subclass keeps its text but not its methods: its own lower() may return
    // anything, and the result is read as text below.
    nfd = Ref(PyUnicode_FromObject(nfd.get()));
    if (!nfd) return {};
  }
  if (PyUnicode_IS_ASCII(nfd.get())) return fold_ascii(nfd.get(), do_strip);
  Py_ssize_t n = PyUnicode_GET_LENGTH(nfd.get());
  Ref bare = visit(nfd.get(), [&](auto* d, Py_ssize_t) { return drop_mn(nfd.get(), d, n); });
  if (!bare) return {};
  if (PyUnicode_IS_ASCII(bare.get())) return fold_ascii(bare.get(), do_strip);
  Ref lower = call_method(bare.get(), SV_NAME("lower"), {});
  if (!lower || !do_strip) return lower;
  return strip(lower.get());
}

Ref fold_in(PyObject* module, PyObject* text, bool do_strip) {
  if (PyUnicode_IS_ASCII(text)) return fold(nullptr, text, do_strip);
  Ref ud = global(module, SV_NAME("unicodedata"));
  if (!ud) return {};
  return fold(ud.get(), text, do_strip);
}

Ref long_word_set(PyObject* text, Py_ssize_t min_length) {
  Ref parts = call_method(text, SV_NAME("split"), {});
  if (!parts) return {};
  Ref set(PySet_New(nullptr));
  if (!set) return {};
  bool ok = for_each(parts.get(), [&](PyObject* w) {
    Py_ssize_t n = PyObject_Length(w);
    if (n < 0) return false;
    return n <= min_length || PySet_Add(set.get(), w) == 0;
  });
  return ok ? std::move(set) : Ref();
}

}  // namespace sv
