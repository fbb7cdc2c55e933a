// ContractChecker name rules on code points: _normalizar_texto, _comparar_nomes, the common-word rule.
#include "contract/checker/checker.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

namespace checker {

// ---------------------------------------------------------------------------
// Common words (plain C++)
// ---------------------------------------------------------------------------

namespace {

struct Span {
  Py_ssize_t start;
  Py_ssize_t length;
};

// Word spans with a small inline buffer: names rarely have more than a dozen words.
class Spans {
 public:
  void push(Span s) {
    if (heap_.empty() && n_ < kInline) {
      inline_[n_++] = s;
      return;
    }
    if (heap_.empty()) heap_.assign(inline_.begin(), inline_.begin() + n_);
    heap_.push_back(s);
    ++n_;
  }
  Span* begin() { return heap_.empty() ? inline_.data() : heap_.data(); }
  Span* end() { return begin() + n_; }
  size_t size() const { return n_; }

 private:
  static constexpr size_t kInline = 24;
  std::array<Span, kInline> inline_;
  std::vector<Span> heap_;
  size_t n_ = 0;
};

template <typename C>
inline bool is_space(C c) {
  return Py_UNICODE_ISSPACE(static_cast<Py_UCS4>(c));
}

// The words of `s` (as str.split() cuts them) longer than `min_length` code points.
template <typename C>
void split_words(const C* s, Py_ssize_t n, Py_ssize_t min_length, Spans& out) {
  Py_ssize_t i = 0;
  while (i < n) {
    while (i < n && is_space(s[i])) ++i;
    Py_ssize_t start = i;
    while (i < n && !is_space(s[i])) ++i;
    if (i - start > min_length) out.push(Span{start, i - start});
  }
}

// Total order on words: by length, then code point by code point. The same order
// whatever the storage width of each side, so both sides sort alike.
template <typename A, typename B>
inline int compare(const A* a, Span x, const B* b, Span y) {
  if (x.length != y.length) return x.length < y.length ? -1 : 1;
  const A* p = a + x.start;
  const B* q = b + y.start;
  if constexpr (sizeof(A) == sizeof(B)) {
    if (std::memcmp(p, q, static_cast<size_t>(x.length) * sizeof(A)) == 0) return 0;
  }
  for (Py_ssize_t i = 0; i < x.length; ++i) {
    Py_UCS4 c = p[i], d = q[i];
    if (c != d) return c < d ? -1 : 1;
  }
  return 0;
}

template <typename A, typename B>
bool common_words(const A* a, Py_ssize_t na, const B* b, Py_ssize_t nb, Py_ssize_t min_length,
                  Py_ssize_t min_common) {
  if (min_common <= 0) return true;
  Spans wa, wb;
  split_words(a, na, min_length, wa);
  if (wa.size() < static_cast<size_t>(min_common)) return false;
  split_words(b, nb, min_length, wb);
  if (wb.size() < static_cast<size_t>(min_common)) return false;
  std::sort(wa.begin(), wa.end(), [a](Span x, Span y) { return compare(a, x, a, y) < 0; });
  std::sort(wb.begin(), wb.end(), [b](Span x, Span y) { return compare(b, x, b, y) < 0; });
  // Merge the two sorted lists, counting each distinct shared word once.
  Span *i = wa.begin(), *ie = wa.end(), *j = wb.begin(), *je = wb.end();
  Py_ssize_t found = 0;
  while (i != ie && j != je) {
    int c = compare(a, *i, b, *j);
    if (c < 0) {
      ++i;
    } else if (c > 0) {
      ++j;
    } else {
      if (++found >= min_common) return true;
      Span w = *i;
      while (i != ie && compare(a, *i, a, w) == 0) ++i;
      while (j != je && compare(a, w, b, *j) == 0) ++j;
    }
  }
  return false;
}

template <typename A>
bool dispatch_b(const A* a, Py_ssize_t na, CodePoints b, Py_ssize_t min_length,
                Py_ssize_t min_common) {
  switch (b.kind) {
    case PyUnicode_1BYTE_KIND:
      return common_words(a, na, static_cast<const Py_UCS1*>(b.data), b.length, min_length,
                          min_common);
    case PyUnicode_2BYTE_KIND:
      return common_words(a, na, static_cast<const Py_UCS2*>(b.data), b.length, min_length,
                          min_common);
    default:
      return common_words(a, na, static_cast<const Py_UCS4*>(b.data), b.length, min_length,
                          min_common);
  }
}

}  // namespace

bool common_words_at_least(CodePoints a, CodePoints b, Py_ssize_t min_length,
                           Py_ssize_t min_common) {
  switch (a.kind) {
    case PyUnicode_1BYTE_KIND:
      return dispatch_b(static_cast<const Py_UCS1*>(a.data), a.length, b, min_length, min_common);
    case PyUnicode_2BYTE_KIND:
      return dispatch_b(static_cast<const Py_UCS2*>(a.data), a.length, b, min_length, min_common);
    default:
      return dispatch_b(static_cast<const Py_UCS4*>(a.data), a.length, b, min_length, min_common);
  }
}

// ---------------------------------------------------------------------------
// _normalizar_texto
// ---------------------------------------------------------------------------

PyObject* normalizar_texto(PyObject* module, PyObject*, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames) {
  Ref a[1];
  if (!sv::parse(normalizar_texto_def, args, nargs, kwnames, a)) return nullptr;
  return sv::fold_in(module, a[0].get(), true).release();
}

sv::Method normalizar_texto_def = {"_normalizar_texto", normalizar_texto, {{"texto", sv::T::Str}},
    "Normaliza texto para comparação: remove acentos, converte para minúsculas e\n"
    "tira os espaços das pontas."};

// ---------------------------------------------------------------------------
// _comparar_nomes
// ---------------------------------------------------------------------------

namespace {

constexpr Py_ssize_t kMinWordLength = 2;  // words must be longer than this
constexpr Py_ssize_t kMinCommonWords = 2;

CodePoints view(PyObject* s) {
  return CodePoints{PyUnicode_KIND(s), PyUnicode_DATA(s), PyUnicode_GET_LENGTH(s)};
}

// The rule on two folded str: 1 match, 0 no match, -1 error.
int folded_match(PyObject* n1, PyObject* n2) {
  Py_ssize_t l1 = PyUnicode_GET_LENGTH(n1), l2 = PyUnicode_GET_LENGTH(n2);
  if (l1 == 0 || l2 == 0) return 0;
  Py_ssize_t pos = PyUnicode_Find(n2, n1, 0, l2, 1);
  if (pos == -2) return -1;
  if (pos >= 0) return 1;
  pos = PyUnicode_Find(n1, n2, 0, l1, 1);
  if (pos == -2) return -1;
  if (pos >= 0) return 1;
  return common_words_at_least(view(n1), view(n2), kMinWordLength, kMinCommonWords);
}

// {w for w in folded.split() if len(w) > 2} for whatever the folding returned.
Ref word_set(PyObject* folded) {
  Ref parts = sv::call_method(folded, SV_NAME("split"), {});
  if (!parts) return {};
  Ref set(PySet_New(nullptr));
  if (!set) return {};
  bool ok = for_each(parts.get(), [&](PyObject* w) {
    Py_ssize_t n = PyObject_Length(w);
    if (n < 0) return false;
    return n <= kMinWordLength || PySet_Add(set.get(), w) == 0;
  });
  return ok ? std::move(set) : Ref();
}

// The same rule through the generic object protocols, for a folding that does not
// return str.
int generic_match(PyObject* n1, PyObject* n2) {
  int t = PyObject_IsTrue(n1);
  if (t <= 0) return t;
  t = PyObject_IsTrue(n2);
  if (t <= 0) return t;
  int c = PySequence_Contains(n2, n1);
  if (c != 0) return c;
  c = PySequence_Contains(n1, n2);
  if (c != 0) return c;
  Ref w1 = word_set(n1);
  if (!w1) return -1;
  Ref w2 = word_set(n2);
  if (!w2) return -1;
  Ref both(PyNumber_And(w1.get(), w2.get()));
  if (!both) return -1;
  Py_ssize_t n = PyObject_Length(both.get());
  if (n < 0) return -1;
  return n >= kMinCommonWords;
}

}  // namespace

PyObject* comparar_nomes(PyObject*, PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames) {
  Ref a[2];
  if (!sv::parse(comparar_nomes_def, args, nargs, kwnames, a)) return nullptr;
  Ref n1 = sv::call_method(self, SV_NAME("_normalizar_texto"), {a[0].get()});
  if (!n1) return nullptr;
  Ref n2 = sv::call_method(self, SV_NAME("_normalizar_texto"), {a[1].get()});
  if (!n2) return nullptr;
  int r = (PyUnicode_CheckExact(n1.get()) && PyUnicode_CheckExact(n2.get()))
              ? folded_match(n1.get(), n2.get())
              : generic_match(n1.get(), n2.get());
  if (r < 0) return nullptr;
  return Py_NewRef(r ? Py_True : Py_False);
}

sv::Method comparar_nomes_def = {
    "_comparar_nomes", comparar_nomes,
    {{"nome1", sv::T::Str}, {"nome2", sv::T::Str}},
    "Compara dois nomes (pessoas ou empresas) depois de normalizados.\n"
    "\n"
    "    Conferem quando um contém o outro ou quando têm ao menos 2 palavras em comum\n"
    "    com mais de 2 letras. Nomes vazios nunca conferem.\n"
    "    "};

}  // namespace checker
