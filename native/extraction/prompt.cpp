// The batch prompt: numbered question lines over one document text, assembled in a
// single allocation from spans of the questions' strings.
#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

#include "extraction/extraction.hpp"
#include "core/unicode.hpp"

namespace extraction {

using sv::Ref;

namespace {

using Range = std::pair<Py_ssize_t, Py_ssize_t>;

// ---------------------------------------------------------------------------
// Code point runs
// ---------------------------------------------------------------------------

// Width class of a run of code points: 127 (ASCII), 0xFF, 0xFFFF or 0x10FFFF, the
// classes that decide the kind of a str holding them.
template <typename C>
Py_UCS4 width_of(const C* p, Py_ssize_t n) noexcept {
  // `top` is the widest class the element type can hold. Once it is reached, no later code point
  // can widen the result, so the scan stops.
  constexpr Py_UCS4 top = sizeof(C) == 1 ? 0xFF : sizeof(C) == 2 ? 0xFFFF : 0x10FFFF;
  Py_UCS4 w = 127;
  for (Py_ssize_t i = 0; i < n; ++i) {
    Py_UCS4 c = p[i];
    // Only a code point above the current class widens it. For example, a two-byte run holding 'é'
    // (0xE9) then 'Ω' (0x3A9) goes 127 → 0xFF → 0xFFFF and stops, because 0xFFFF is the top class
    // for two-byte data.
    if (c <= w) continue;
    w = c > 0xFFFF ? 0x10FFFF : c > 0xFF ? 0xFFFF : 0xFF;
    if (w == top) break;
  }
  return w;
}

// An ASCII str is always 127, and a whole string uses its stored maximum. A partial span is
// scanned, so an ASCII slice of a wide string can still produce a narrow result.
Py_UCS4 span_width(PyObject* s, Py_ssize_t start, Py_ssize_t len) noexcept {
  if (PyUnicode_IS_ASCII(s)) return 127;
  if (start == 0 && len == PyUnicode_GET_LENGTH(s)) return PyUnicode_MAX_CHAR_VALUE(s);
  return sv::visit(s, [&](auto* d, Py_ssize_t) { return width_of(d + start, len); });
}

// Copies between storage kinds. Same-size runs longer than 16 use memcpy; other runs convert
// element by element. Narrowing is exact because the output width is the maximum width over all
// pieces.
template <typename S, typename D>
inline void copy_run(const S* src, D* dst, Py_ssize_t n) noexcept {
  if constexpr (sizeof(S) == sizeof(D)) {
    if (n > 16) {
      std::memcpy(dst, src, static_cast<std::size_t>(n) * sizeof(D));
      return;
    }
  }
  {
    for (Py_ssize_t i = 0; i < n; ++i) dst[i] = static_cast<D>(src[i]);
  }
}

// What is left of a prompt template once every "{texto}" is removed (left to right,
// without overlaps, as str.replace does) and the result is stripped at both ends:
// ranges of the template, in order.
template <typename C>
void request_ranges(const C* p, Py_ssize_t n, std::vector<Range>& out) {
  // Example: "Qual {texto} ?" gives the ranges [0,5) and [12,14), which read as "Qual  ?". That
  // matches replace("{texto}", "").strip(). For one-byte data, memchr searches only up to the last
  // position where a whole mark still fits.
  static constexpr char kMark[] = "{texto}";
  constexpr Py_ssize_t m = sizeof(kMark) - 1;
  out.clear();
  Py_ssize_t from = 0;
  for (Py_ssize_t i = 0; i + m <= n;) {
    if constexpr (sizeof(C) == 1) {
      const void* hit = std::memchr(p + i, '{', static_cast<std::size_t>(n - m + 1 - i));
      if (hit == nullptr) break;
      i = static_cast<const C*>(hit) - p;
    } else {
      while (i + m <= n && p[i] != '{') ++i;
      if (i + m > n) break;
    }
    Py_ssize_t j = 1;
    while (j < m && p[i + j] == static_cast<C>(kMark[j])) ++j;
    if (j < m) {
      ++i;
      continue;
    }
    // Text between two marks is emitted only when it is non-empty, so adjacent marks add no empty
    // range.
    if (i > from) out.emplace_back(from, i);
    i += m;
    from = i;
  }
  if (from < n) out.emplace_back(from, n);
  // Leading strip: ranges that are all white space are dropped, and the first range with content
  // is trimmed from its start.
  std::size_t first = 0;
  for (; first < out.size(); ++first) {
    Range& r = out[first];
    while (r.first < r.second && core::is_space(p[r.first])) ++r.first;
    if (r.first < r.second) break;
  }
  out.erase(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(first));
  // Trailing strip is the same from the end. White space inside the request, between ranges, is
  // kept.
  while (!out.empty()) {
    Range& r = out.back();
    while (r.second > r.first && core::is_space(p[r.second - 1])) --r.second;
    if (r.second > r.first) break;
    out.pop_back();
  }
}

// ---------------------------------------------------------------------------
// Builder
// ---------------------------------------------------------------------------

class Builder {
 public:
  // A whole str, or a span of one; the caller keeps it alive (see hold()).
  void add(PyObject* s) {
    // Empty strings add no piece, so every piece holds at least one character.
    Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    if (n == 0) return;
    pieces_.emplace_back(s, 0, n, PyUnicode_MAX_CHAR_VALUE(s));
    len_ += n;
  }
  void add_span(PyObject* s, Py_ssize_t start, Py_ssize_t len) {
    if (len == 0) return;
    pieces_.emplace_back(s, start, len, span_width(s, start, len));
    len_ += len;
  }
  // The decimal number followed by an ASCII suffix.
  void add_number(Py_ssize_t n, const char* suffix) {
    // The buffer has room for the 20 digits of any 64-bit value. Digits come out in reverse and
    // are appended in order. The piece stores an offset into ascii_, not a pointer, because ascii_
    // may reallocate. For example, 12 with ". [" appends "12. [", a piece of length 5.
    char digits[24];
    int k = 0;
    std::size_t u = static_cast<std::size_t>(n);
    do {
      digits[k++] = static_cast<char>('0' + u % 10);
      u /= 10;
    } while (u != 0);
    auto start = static_cast<Py_ssize_t>(ascii_.size());
    while (k > 0) ascii_.push_back(digits[--k]);
    ascii_ += suffix;
    Py_ssize_t len = static_cast<Py_ssize_t>(ascii_.size()) - start;
    len_ += len;
    pieces_.emplace_back(nullptr, start, len, 127);
  }
  // A sizing hint only; both vectors still grow past it if needed.
  void reserve(std::size_t pieces) {
    pieces_.reserve(pieces);
    held_.reserve(pieces / 2);
  }
  // Pieces hold raw pointers to strings. Anything that is not otherwise alive must be held here
  // until build() has copied it.
  void hold(Ref r) { held_.push_back(std::move(r)); }
  std::size_t size() const noexcept { return pieces_.size(); }

  // Drops trailing white space (as str.rstrip() does) from the pieces after `from`.
  void rstrip(std::size_t from) noexcept {
    while (pieces_.size() > from) {
      Piece& p = pieces_.back();
      Py_ssize_t e = p.len;
      while (e > 0 && core::is_space(at(p, e - 1))) --e;
      if (e == p.len) return;
      len_ -= p.len - e;
      if (e > 0) {
        p.len = e;
        if (p.obj != nullptr && p.width > 127) p.width = span_width(p.obj, p.start, e);
        return;
      }
      pieces_.pop_back();
    }
  }

  // One allocation: the output kind is the widest piece width and the length is len_. Each piece
  // is then copied at a running offset. With no pieces, it returns an empty str.
  PyObject* build() const {
    Py_UCS4 width = 127;
    for (const Piece& p : pieces_) width = std::max(width, p.width);
    PyObject* out = PyUnicode_New(len_, width);
    if (out == nullptr) return nullptr;
    sv::visit_out(out, [&](auto* dst, Py_ssize_t) {
      Py_ssize_t at = 0;
      for (const Piece& p : pieces_) {
        if (p.obj == nullptr) {
          copy_run(reinterpret_cast<const Py_UCS1*>(ascii_.data()) + p.start, dst + at, p.len);
        } else {
          sv::visit(p.obj, [&](auto* d, Py_ssize_t) { copy_run(d + p.start, dst + at, p.len); });
        }
        at += p.len;
      }
    });
    return out;
  }

 private:
  struct Piece {
    Piece(PyObject* o, Py_ssize_t s, Py_ssize_t n, Py_UCS4 w) noexcept
        : obj(o), start(s), len(n), width(w) {}
    // A null obj marks text stored in ascii_.
    PyObject* obj;  // nullptr: the text is in `ascii_`
    Py_ssize_t start, len;
    Py_UCS4 width;
  };
  // Reads one code point of a piece, from ascii_ or from the Python string, for the white-space
  // test in rstrip().
  Py_UCS4 at(const Piece& p, Py_ssize_t i) const noexcept {
    if (p.obj == nullptr) return static_cast<unsigned char>(ascii_[static_cast<std::size_t>(p.start + i)]);
    return PyUnicode_READ(PyUnicode_KIND(p.obj), PyUnicode_DATA(p.obj), p.start + i);
  }
  std::vector<Piece> pieces_;
  std::string ascii_;
  std::vector<Ref> held_;
  Py_ssize_t len_ = 0;
};

// Adds str(v) (exact strings as they are) and keeps it alive.
bool add_text(Builder& b, Ref v) {
  // Exact strings are used as they are. Anything else, str subclasses included, goes through
  // str().
  if (!v) return false;
  if (!PyUnicode_CheckExact(v.get())) {
    v = Ref(PyObject_Str(v.get()));
    if (!v) return false;
  }
  b.add(v.get());
  b.hold(std::move(v));
  return true;
}

// The request: user_prompt.replace("{texto}", "").strip(), as spans of the template
// when it is a str, through the object's own methods otherwise.
bool add_request(Builder& b, Ref user_prompt, std::vector<Range>& ranges) {
  PyObject* up = user_prompt.get();
  // For a template that is not an exact str, its own replace() and strip() methods produce the
  // request, and the result is added through add_text.
  if (!PyUnicode_CheckExact(up)) {
    Ref replaced = sv::call_method(up, SV_NAME("replace"), {SV_NAME("{texto}"), SV_NAME("")});
    if (!replaced) return false;
    Ref pedido = PyUnicode_CheckExact(replaced.get())
                     ? sv::strip(replaced.get())
                     : sv::call_method(replaced.get(), SV_NAME("strip"), {});
    return add_text(b, std::move(pedido));
  }
  // `ranges` is reused by the caller across questions, so it is not reallocated on every line. The
  // spans point into the template, and holding the template keeps them valid.
  sv::visit(up, [&](auto* d, Py_ssize_t n) { request_ranges(d, n, ranges); });
  for (const Range& r : ranges) b.add_span(up, r.first, r.second - r.first);
  b.hold(std::move(user_prompt));
  return true;
}

// "i. [id] name: request annotation", right-stripped.
bool add_line(Builder& b, PyObject* q, Py_ssize_t number, std::vector<Range>& ranges) {
  // Each attribute is read before anything is appended. A missing description is treated as no
  // note, but any other lookup error fails the call.
  Ref config(PyObject_GetAttr(q, SV_NAME("config")));
  if (!config) return false;
  Ref id(PyObject_GetAttr(config.get(), SV_NAME("id")));
  if (!id) return false;
  Ref name(PyObject_GetAttr(config.get(), SV_NAME("name")));
  if (!name) return false;
  Ref user_prompt(PyObject_GetAttr(q, SV_NAME("user_prompt")));
  if (!user_prompt) return false;
  Ref description = sv::getattr_opt(config.get(), SV_NAME("description"));
  if (!description && PyErr_Occurred()) return false;
  int has_note = description ? PyObject_IsTrue(description.get()) : 0;
  if (has_note < 0) return false;

  std::size_t start = b.size();
  // The line reads "3. [id] name: request description". Without a true description, the trailing "
  // " piece is removed by rstrip.
  b.add_number(number, ". [");
  if (!add_text(b, std::move(id))) return false;
  b.add(SV_NAME("] "));
  if (!add_text(b, std::move(name))) return false;
  b.add(SV_NAME(": "));
  if (!add_request(b, std::move(user_prompt), ranges)) return false;
  b.add(SV_NAME(" "));
  if (has_note && !add_text(b, std::move(description))) return false;
  // Bounded by `start`, so the "\n" added before this line is never stripped.
  b.rstrip(start);
  return true;
}

}  // namespace

// Layout: a header line, then one numbered line per question (each preceded by "\n"), then
// "\n\nDOCUMENTO:\n" and the text once. Numbering starts at 1.
PyObject* build_batch_prompt(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames) {
  Ref a[2];
  if (!sv::parse(build_batch_prompt_def, args, nargs, kwnames, a)) return nullptr;
  PyObject* questions = a[0].get();
  Builder b;
  // An estimate of about 12 pieces per question plus the fixed ones.
  b.reserve(static_cast<std::size_t>(PyList_GET_SIZE(questions)) * 12 + 4);
  std::vector<Range> ranges;
  b.add(SV_NAME("Responda cada pergunta abaixo com base no documento.\n"));
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(questions); ++i) {
    Ref q = Ref::borrow(PyList_GET_ITEM(questions, i));
    b.add(SV_NAME("\n"));
    if (!add_line(b, q.get(), i + 1, ranges)) return nullptr;
  }
  b.add(SV_NAME("\n\nDOCUMENTO:\n"));
  b.add(a[1].get());
  return b.build();
}

sv::Func build_batch_prompt_def = {
    "build_batch_prompt", build_batch_prompt,
    {{"questions", sv::T::List}, {"texto", sv::T::Str}},
    "\n"
    "    Prompt único com várias perguntas numeradas sobre o mesmo texto.\n"
    "\n"
    "    O texto aparece uma vez só: é daí que vem a economia — N perguntas deixam\n"
    "    de reenviar o documento N vezes.\n"
    "    "};

}  // namespace extraction
