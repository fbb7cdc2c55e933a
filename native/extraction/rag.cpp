// Page chunking, cosine similarity and similarity ranking for the "rag" mode.
#include <algorithm>
#include <cmath>

#include "extraction/extraction.hpp"

namespace extraction {

using sv::Ref;

// ---------------------------------------------------------------------------
// Vectors
// ---------------------------------------------------------------------------

namespace {

// Floats means every item is an exact float. Nums mixes exact floats with ints or bools that fit
// in 64 bits. Other is anything else.
enum class Kind { Floats, Nums, Other };

// Whether `o` is an int the fast path takes (exact int or bool within 64 bits).
inline bool read_int(PyObject* o, std::int64_t& out) {
  // bool is accepted as an int. Other int subclasses, and ints wider than 64 bits, send the vector
  // to the generic path.
  if (!PyLong_CheckExact(o) && !PyBool_Check(o)) return false;
  int overflow = 0;
  long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
  if (overflow != 0) return false;
  out = v;
  return true;
}

// Reads a list of numbers: doubles when all are exact floats, Nums when exact
// floats and 64-bit ints, Other for anything else.
Kind read_vector(PyObject* list, std::vector<double>& f, std::vector<Num>& nums) {
  // The list is read through ob_item directly, so callers pass exact lists. `f` is always resized
  // to n, so its size is the vector length whatever the kind. The first loop covers the all-float
  // case; at the first non-float, the float prefix is copied into `nums` and scanning continues.
  Py_ssize_t n = PyList_GET_SIZE(list);
  PyObject** items = reinterpret_cast<PyListObject*>(list)->ob_item;
  f.resize(static_cast<std::size_t>(n));
  Py_ssize_t i = 0;
  for (; i < n && PyFloat_CheckExact(items[i]); ++i) f[i] = PyFloat_AS_DOUBLE(items[i]);
  if (i == n) return Kind::Floats;
  nums.resize(static_cast<std::size_t>(n));
  for (Py_ssize_t j = 0; j < i; ++j) nums[j] = Num{f[j], 0, false};
  for (; i < n; ++i) {
    PyObject* o = items[i];
    if (PyFloat_CheckExact(o)) {
      nums[i] = Num{PyFloat_AS_DOUBLE(o), 0, false};
    } else {
      std::int64_t v;
      if (!read_int(o, v)) return Kind::Other;
      nums[i] = Num{0.0, v, true};
    }
  }
  return Kind::Nums;
}

void to_nums(const std::vector<double>& f, std::vector<Num>& nums) {
  nums.resize(f.size());
  for (std::size_t i = 0; i < f.size(); ++i) nums[i] = Num{f[i], 0, false};
}

// One pass over a list of exact floats against the doubles `q`: the dot product
// and the list's own norm. False (nothing computed) when an item is not a float.
bool float_pass(const double* q, PyObject* list, double& produto, double& norma) {
  // The caller guarantees that `q` has the list's length. The norm uses pow(x, 0.5) so it matches
  // Python's `** 0.5`.
  Py_ssize_t n = PyList_GET_SIZE(list);
  PyObject** items = reinterpret_cast<PyListObject*>(list)->ob_item;
  Sum d, s;
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* o = items[i];
    if (!PyFloat_CheckExact(o)) return false;
    double y = PyFloat_AS_DOUBLE(o);
    d.add_float(q[i] * y);
    s.add_float(y * y);
  }
  produto = d.value();
  norma = std::pow(s.value(), 0.5);
  return true;
}

// a * b, as a callable for map().
PyObject* mul_impl(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 2) {
    PyErr_SetString(PyExc_TypeError, "expected 2 arguments");
    return nullptr;
  }
  return PyNumber_Multiply(args[0], args[1]);
}
PyMethodDef mul_def = {"mul", sv::fn(mul_impl), METH_FASTCALL, nullptr};

// sum(x * y for x, y in zip(a, b)) with the interpreter's own sum().
Ref sum_of_products(PyObject* a, PyObject* b) {
  // Created on first use and never released.
  static PyObject* mul = nullptr;  // kept for the life of the process
  if (mul == nullptr) {
    mul = PyCFunction_New(&mul_def, nullptr);
    if (mul == nullptr) return {};
  }
  // sum is looked up in the current builtins on each call, so a replaced builtin is honoured. When
  // it is missing, a NameError is raised as Python would raise it.
  PyObject* builtins = PyEval_GetBuiltins();
  PyObject* sum = builtins ? PyDict_GetItemWithError(builtins, SV_NAME("sum")) : nullptr;
  if (sum == nullptr) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_NameError, "name 'sum' is not defined");
    return {};
  }
  // map(mul, a, b) stops at the shorter list, as zip does. The products and the sum use the
  // elements' own arithmetic.
  Ref terms = sv::call(reinterpret_cast<PyObject*>(&PyMap_Type), {mul, a, b});
  if (!terms) return {};
  return sv::call(sum, {terms.get()});
}

// x ** 0.5 with the object's own power operator, so ints, floats and other numeric types follow
// their own rules.
Ref half_power(PyObject* x) {
  Ref half(PyFloat_FromDouble(0.5));
  if (!half) return {};
  return Ref(PyNumber_Power(x, half.get(), Py_None));
}

// cosine_similarity with the interpreter's arithmetic, for numbers of any type.
[[gnu::noinline]] Ref generic_cosine(PyObject* a, PyObject* b) {
  Ref produto = sum_of_products(a, b);
  if (!produto) return {};
  Ref sa = sum_of_products(a, a);
  if (!sa) return {};
  Ref norma_a = half_power(sa.get());
  if (!norma_a) return {};
  Ref sb = sum_of_products(b, b);
  if (!sb) return {};
  Ref norma_b = half_power(sb.get());
  if (!norma_b) return {};
  Ref zero(PyLong_FromLong(0));
  if (!zero) return {};
  for (PyObject* norma : {norma_a.get(), norma_b.get()}) {
    int z = PyObject_RichCompareBool(norma, zero.get(), Py_EQ);
    if (z < 0) return {};
    if (z) return Ref(PyFloat_FromDouble(0.0));
  }
  Ref den(PyNumber_Multiply(norma_a.get(), norma_b.get()));
  if (!den) return {};
  return Ref(PyNumber_TrueDivide(produto.get(), den.get()));
}

// Both lists non-empty and of equal length.
std::optional<double> fast_cosine(const std::vector<Num>& a, const std::vector<Num>& b) {
  // The core functions return nullopt when they cannot produce a result. The caller then falls
  // back to generic_cosine.
  auto produto = dot(a.data(), b.data(), a.size());
  if (!produto) return std::nullopt;
  auto na = norm(a.data(), a.size());
  if (!na) return std::nullopt;
  auto nb = norm(b.data(), b.size());
  if (!nb) return std::nullopt;
  return cosine_from(*produto, *na, *nb);
}

// A question vector read once for the whole ranking, and read again after the
// interpreter's arithmetic has run (an element's methods may change the list).
class Query {
 public:
  explicit Query(PyObject* list) : list_(list) { load(); }

  // Score against one chunk vector (a list of the question's length, not empty);
  // empty with an error set on failure.
  Ref score(PyObject* b) {
    // Tries, in order: the pure-float pass; the Num path when both vectors are floats or 64-bit
    // ints; and finally the interpreter's arithmetic. When the question vector turns out to be all
    // floats but the chunk is not, its Num form is built lazily from f_.
    if (stale_) load();
    if (kind_ == Kind::Floats) {
      double d;
      if (score_float(b, d)) return Ref(PyFloat_FromDouble(d));
      if (nums_.empty()) to_nums(f_, nums_);
    }
    if (kind_ != Kind::Other && size() == PyList_GET_SIZE(b)) {
      Kind kb = read_vector(b, bf_, bn_);
      if (kb == Kind::Floats) to_nums(bf_, bn_);
      if (kb != Kind::Other) {
        if (auto r = fast_cosine(nums_, bn_)) return Ref(PyFloat_FromDouble(*r));
      }
    }
    // Python-level arithmetic may run element methods that change the question list, so the next
    // call reloads it.
    stale_ = true;
    return generic_cosine(list_, b);
  }

  // The same as a double, when both are plain floats; false when `score` must be used.
  bool score_float(PyObject* b, double& out) {
    if (stale_) load();
    if (kind_ != Kind::Floats || size() != PyList_GET_SIZE(b)) return false;
    double produto, nb;
    if (!float_pass(f_.data(), b, produto, nb)) return false;
    auto r = cosine_from(produto, fnorm_, nb);
    if (!r) return false;
    out = *r;
    return true;
  }

 private:
  void load() {
    nums_.clear();
    kind_ = read_vector(list_, f_, nums_);
    // The question's norm is computed once per load, not once per chunk.
    if (kind_ == Kind::Floats) fnorm_ = norm(f_.data(), f_.size());
    stale_ = false;
  }
  Py_ssize_t size() const { return static_cast<Py_ssize_t>(f_.size()); }

  PyObject* list_;
  Kind kind_ = Kind::Other;
  bool stale_ = false;
  std::vector<double> f_, bf_;
  std::vector<Num> nums_, bn_;
  double fnorm_ = 0.0;
};

}  // namespace

// ---------------------------------------------------------------------------
// cosine_similarity
// ---------------------------------------------------------------------------

namespace {

// cosine_similarity on two checked lists.
Ref cosine(PyObject* a, PyObject* b) {
  // Empty or differently sized vectors score 0.0 without reading any element. For example, [1,2]
  // against [1] gives 0.0.
  Py_ssize_t n = PyList_GET_SIZE(a);
  if (n == 0 || PyList_GET_SIZE(b) == 0 || PyList_GET_SIZE(b) != n)
    return Ref(PyFloat_FromDouble(0.0));
  return Query(a).score(b);
}

}  // namespace

PyObject* cosine_similarity(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) {
  Ref a[2];
  if (!sv::parse(cosine_similarity_def, args, nargs, kwnames, a)) return nullptr;
  return cosine(a[0].get(), a[1].get()).release();
}

sv::Func cosine_similarity_def = {
    "cosine_similarity", cosine_similarity,
    {{"a", sv::T::List}, {"b", sv::T::List}},
    "\n"
    "    Similaridade de cosseno entre dois vetores.\n"
    "\n"
    "    Implementação direta em vez de numpy: a lib acabou de sair de 55\n"
    "    dependências transitivas, e um produto escalar sobre algumas centenas de\n"
    "    chunks não justifica trazer outra.\n"
    "    "};

// ---------------------------------------------------------------------------
// top_k_por_similaridade
// ---------------------------------------------------------------------------

namespace {

// Ranks arbitrary score objects as list.sort(key=..., reverse=True) does.
[[gnu::noinline]] PyObject* python_ranking(const std::vector<double>& fscores,
                                           std::vector<Ref>& oscores, std::size_t n) {
  Py_ssize_t count = static_cast<Py_ssize_t>(fscores.size());
  Ref scores(PyList_New(count));
  Ref idx(PyList_New(count));
  if (!scores || !idx) return nullptr;
  for (Py_ssize_t i = 0; i < count; ++i) {
    // Slots with no object score use the stored float.
    PyObject* s = oscores[i] ? oscores[i].release() : PyFloat_FromDouble(fscores[i]);
    if (s == nullptr) return nullptr;
    PyList_SET_ITEM(scores.get(), i, s);
    PyObject* ix = PyLong_FromSsize_t(i);
    if (ix == nullptr) return nullptr;
    PyList_SET_ITEM(idx.get(), i, ix);
  }
  Ref key(PyObject_GetAttr(scores.get(), SV_NAME("__getitem__")));
  if (!key) return nullptr;
  Ref sort(PyObject_GetAttr(idx.get(), SV_NAME("sort")));
  if (!sort) return nullptr;
  Ref done = sv::call(sort.get(), {}, {{"key", key.get()}, {"reverse", Py_True}});
  if (!done) return nullptr;
  // n is capped at PY_SSIZE_T_MAX before the minimum with count.
  Py_ssize_t keep = std::min<Py_ssize_t>(count, static_cast<Py_ssize_t>(std::min<std::size_t>(n, PY_SSIZE_T_MAX)));
  return PyList_GetSlice(idx.get(), 0, keep);
}

}  // namespace

// When the module's cosine_similarity is still the native function, chunks are scored natively
// against one Query. Otherwise whatever is bound there is called for each chunk. Empty chunk lists
// give []. k is clamped to at least 1, so k=0 still returns one index.
PyObject* top_k_por_similaridade(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                                 PyObject* kwnames) {
  Ref a[3];
  if (!sv::parse(top_k_def, args, nargs, kwnames, a)) return nullptr;
  PyObject* pergunta = a[0].get();
  PyObject* chunks = a[1].get();
  if (PyList_GET_SIZE(chunks) == 0) return PyList_New(0);

  Ref scorer = sv::global(module, SV_NAME("cosine_similarity"));
  if (!scorer) return nullptr;
  bool native = sv::is_native(scorer.get(), sv::fn(cosine_similarity));
  std::optional<Query> query;
  if (native) query.emplace(pergunta);

  std::vector<double> fscores;
  std::vector<Ref> oscores;  // filled only for scores that are not plain floats
  bool plain = true;
  fscores.reserve(static_cast<std::size_t>(PyList_GET_SIZE(chunks)));
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(chunks); ++i) {
    Ref b = Ref::borrow(PyList_GET_ITEM(chunks, i));
    Ref s;
    if (native) {
      // Mirrors the argument check a direct cosine_similarity call would make on `b`.
      if (!PyList_CheckExact(b.get())) {
        sv::arg_type_error("b", "list", b.get());
        return nullptr;
      }
      Py_ssize_t n = PyList_GET_SIZE(pergunta);
      // The same 0.0 rule as cosine() for an empty question or a length mismatch.
      if (n == 0 || PyList_GET_SIZE(b.get()) != n) {
        fscores.push_back(0.0);
        continue;
      }
      double d;
      if (query->score_float(b.get(), d)) {
        // A NaN score sends the ranking through Python's sort.
        if (std::isnan(d)) plain = false;
        fscores.push_back(d);
        continue;
      }
      s = query->score(b.get());
    } else {
      s = sv::call(scorer.get(), {pergunta, b.get()});
    }
    if (!s) return nullptr;
    if (PyFloat_CheckExact(s.get()) && !std::isnan(PyFloat_AS_DOUBLE(s.get()))) {
      fscores.push_back(PyFloat_AS_DOUBLE(s.get()));
      continue;
    }
    plain = false;
    // oscores stays index-aligned with fscores: it grows to this chunk's position, and earlier
    // slots stay empty.
    oscores.resize(fscores.size() + 1);
    oscores.back() = std::move(s);
    fscores.push_back(0.0);
  }

  // Ranking takes place only after all chunks are scored, so scoring errors surface before any
  // index is produced.
  auto n = static_cast<std::size_t>(clamp_int(a[2].get(), 1, INT64_MAX));
  if (!plain) {
    oscores.resize(fscores.size());
    return python_ranking(fscores, oscores, n);
  }
  std::vector<std::size_t> best = top_indices(fscores, n);
  Ref out(PyList_New(static_cast<Py_ssize_t>(best.size())));
  if (!out) return nullptr;
  for (std::size_t j = 0; j < best.size(); ++j) {
    PyObject* ix = PyLong_FromSize_t(best[j]);
    if (ix == nullptr) return nullptr;
    PyList_SET_ITEM(out.get(), static_cast<Py_ssize_t>(j), ix);
  }
  return out.release();
}

sv::Func top_k_def = {
    "top_k_por_similaridade", top_k_por_similaridade,
    {{"pergunta_embedding", sv::T::List}, {"chunk_embeddings", sv::T::List}, {"k", sv::T::Int}},
    "Índices dos ``k`` chunks mais próximos da pergunta, do mais para o menos."};

// ---------------------------------------------------------------------------
// chunk_pages
// ---------------------------------------------------------------------------

namespace {

bool append_record(PyObject* out, PyObject* text, PyObject* page, Py_ssize_t chunk) {
  // Copying a dict that already holds the three keys is cheaper than inserting them.
  static PyObject* shape = nullptr;  // kept for the life of the process
  if (shape == nullptr) {
    PyObject* d = PyDict_New();
    if (d == nullptr) return false;
    for (PyObject* key : {SV_NAME("text"), SV_NAME("page"), SV_NAME("chunk")}) {
      if (PyDict_SetItem(d, key, Py_None) < 0) {
        Py_DECREF(d);
        return false;
      }
    }
    shape = d;
  }
  Ref rec(PyDict_Copy(shape));
  if (!rec) return false;
  Ref index(PyLong_FromSsize_t(chunk));
  if (!index) return false;
  if (PyDict_SetItem(rec.get(), SV_NAME("text"), text) < 0 ||
      PyDict_SetItem(rec.get(), SV_NAME("page"), page) < 0 ||
      PyDict_SetItem(rec.get(), SV_NAME("chunk"), index.get()) < 0)
    return false;
  return PyList_Append(out, rec.get()) == 0;
}

// The page's text, stripped; an empty Ref with no error when the page has none.
Ref page_text(PyObject* page) {
  // A missing .text, or a text that is empty or false before or after stripping, gives an empty
  // Ref. A failed truth test also gives an empty Ref, but with an error set, which chunk_pages
  // then propagates.
  Ref text = sv::getattr_opt(page, SV_NAME("text"));
  if (!text) return {};
  if (PyUnicode_CheckExact(text.get())) {
    if (PyUnicode_GET_LENGTH(text.get()) == 0) return {};
  } else {
    int t = PyObject_IsTrue(text.get());
    if (t <= 0) return {};
  }
  Ref texto = PyUnicode_CheckExact(text.get()) ? sv::strip(text.get())
                                               : sv::call_method(text.get(), SV_NAME("strip"), {});
  if (!texto) return {};
  if (PyUnicode_CheckExact(texto.get())) {
    if (PyUnicode_GET_LENGTH(texto.get()) == 0) return {};
  } else {
    int t = PyObject_IsTrue(texto.get());
    if (t <= 0) return {};
  }
  return texto;
}

// metadata.get("page", count + 1), or count + 1 without metadata.
Ref page_number(PyObject* page, Py_ssize_t count) {
  // An exact dict is read without calling any methods. Any other metadata object has its own
  // get("page", fallback) called. With no metadata at all, the fallback is used.
  Ref meta = sv::getattr_opt(page, SV_NAME("metadata"));
  if (!meta && PyErr_Occurred()) return {};
  if (meta && PyDict_CheckExact(meta.get())) {
    PyObject* v = PyDict_GetItemWithError(meta.get(), SV_NAME("page"));
    if (v != nullptr) return Ref::borrow(v);
    if (PyErr_Occurred()) return {};
  }
  // The fallback is the number of records produced so far plus one. For example, after two pages
  // gave three chunks each, it is 7.
  Ref fallback(PyLong_FromSsize_t(count + 1));
  if (!fallback || !meta || PyDict_CheckExact(meta.get())) return fallback;
  return sv::call_method(meta.get(), SV_NAME("get"), {SV_NAME("page"), fallback.get()});
}

}  // namespace

PyObject* chunk_pages(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Ref a[3];
  if (!sv::parse(chunk_pages_def, args, nargs, kwnames, a)) return nullptr;
  // max_chars below 1, including 0 and negative values, raises ValueError.
  std::int64_t max_chars = clamp_int(a[1].get(), 0, PY_SSIZE_T_MAX);
  if (max_chars < 1) {
    PyErr_SetString(PyExc_ValueError, "max_chars deve ser >= 1");
    return nullptr;
  }
  std::int64_t overlap = clamp_int(a[2].get(), INT64_MIN, INT64_MAX);
  // Because overlap is clamped to at most max_chars - 1, step is always at least 1. For example,
  // max_chars 2000 with overlap 200 gives step 1800; an overlap of 5000 becomes 1999, giving step
  // 1; a negative overlap gives step 2000.
  std::int64_t step = max_chars - clamp_overlap(max_chars, overlap);

  PyObject* pages = a[0].get();
  Ref out(PyList_New(0));
  if (!out) return nullptr;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(pages); ++i) {
    Ref page = Ref::borrow(PyList_GET_ITEM(pages, i));
    Ref texto = page_text(page.get());
    if (!texto) {
      if (PyErr_Occurred()) return nullptr;
      continue;
    }
    Ref number = page_number(page.get(), PyList_GET_SIZE(out.get()));
    if (!number) return nullptr;
    bool is_str = PyUnicode_CheckExact(texto.get());
    Py_ssize_t len = is_str ? PyUnicode_GET_LENGTH(texto.get()) : PyObject_Size(texto.get());
    if (len < 0) return nullptr;
    // A text that fits becomes a single chunk 0 holding the whole stripped text.
    if (len <= max_chars) {
      if (!append_record(out.get(), texto.get(), number.get(), 0)) return nullptr;
      continue;
    }
    // Example: len 4500 with step 1800 gives 3 windows, [0,2000), [1800,3800) and [3600,4500). The
    // last window is cut at the text's end.
    std::int64_t windows = window_count(len, step);
    for (std::int64_t j = 0; j < windows; ++j) {
      Py_ssize_t start = static_cast<Py_ssize_t>(j * step);
      // end saturates instead of overflowing when start is near PY_SSIZE_T_MAX.
      Py_ssize_t end = start > PY_SSIZE_T_MAX - max_chars ? PY_SSIZE_T_MAX
                                                          : start + static_cast<Py_ssize_t>(max_chars);
      Ref piece(is_str ? PyUnicode_Substring(texto.get(), start, std::min(end, len))
                       : PySequence_GetSlice(texto.get(), start, end));
      if (!piece || !append_record(out.get(), piece.get(), number.get(), static_cast<Py_ssize_t>(j)))
        return nullptr;
    }
  }
  return out.release();
}

sv::Func chunk_pages_def = {
    "chunk_pages", chunk_pages,
    {{"pages", sv::T::List}, {"max_chars", sv::T::Int, 2000}, {"overlap", sv::T::Int, 200}},
    "\n"
    "    Divide as páginas em trechos indexáveis, sem cruzar a fronteira de página.\n"
    "\n"
    "    A página é preservada como limite porque é o que dá rastreabilidade: cada\n"
    "    chunk sabe de qual página veio, e a resposta pode ser conferida contra o\n"
    "    documento. Página curta vira um chunk só.\n"
    "\n"
    "    Args:\n"
    "        pages: Objetos com ``.text`` e ``.metadata``.\n"
    "        max_chars: Tamanho alvo do trecho.\n"
    "        overlap: Sobreposição entre trechos da mesma página, para não cortar\n"
    "            uma frase no meio e perder o contexto dos dois lados.\n"
    "\n"
    "    Returns:\n"
    "        Lista de ``{\"text\", \"page\", \"chunk\"}``.\n"
    "    "};

}  // namespace extraction
