// Address normalisation and comparison: the code-point abbreviation rules, the
// word-set similarity, and the `_normalizar_endereco` / `comparar_enderecos` entry points.
#include "contract/countries/br/cnpj/address.hpp"

#include <algorithm>
#include <vector>

#include "contract/countries/br/cnpj/cnpj.hpp"

namespace cnpj {
namespace endereco {
namespace {

constexpr char32_t kOrdinal = 0x00BA;  // º, masculine ordinal indicator

// re's \s and str.split()/strip() white space.
inline bool is_space(char32_t c) noexcept { return Py_UNICODE_ISSPACE(c); }

// re's \w on str: alphanumeric (letters, decimal digits, digits, numerics) or '_'.
inline bool is_word(char32_t c) noexcept {
  if (c < 128) return (c | 32) - U'a' < 26u || c - U'0' < 10u || c == U'_';
  return Py_UNICODE_ISALNUM(c);
}

inline bool is_ascii_digit(char32_t c) noexcept { return c - U'0' < 10u; }

inline bool is_separator(char32_t c) noexcept {
  switch (c) {
    case U'.': case U',': case U';': case U':': case U'-': case U'/': case U'\\':
      return true;
    default:
      return false;
  }
}

// Whole-word rewrites, applied once per word. A word is a maximal run of word
// characters and every replacement is a whole word (or nothing) that no later rewrite
// matches, so applying them one after another comes to this single lookup.
struct Abbrev {
  View word;
  View repl;
};
constexpr Abbrev kAbbrev[] = {
    {U"rua", U"r"},          {U"avenida", U"av"},  {U"avd", U"av"},     {U"avda", U"av"},
    {U"travessa", U"tv"},    {U"praca", U"pc"},    {U"pracas", U"pc"},  {U"edificio", U"ed"},
    {U"predio", U"ed"},      {U"conjunto", U"cj"}, {U"conj", U"cj"},    {U"sala", U"sl"},
    {U"andar", U"and"},      {U"bairro", U""},     {U"cep", U""},
};

const View* abbreviation(View w) noexcept {
  if (w.size() < 3 || w.size() > 8) return nullptr;
  for (const Abbrev& a : kAbbrev)
    if (a.word == w) return &a.repl;
  return nullptr;
}

// Words longer than two characters, sorted and without repeats.
void long_words(View s, std::vector<View>& out) {
  out.clear();
  std::size_t i = 0, n = s.size();
  while (i < n) {
    while (i < n && is_space(s[i])) ++i;
    std::size_t j = i;
    while (j < n && !is_space(s[j])) ++j;
    if (j - i > 2) out.push_back(s.substr(i, j - i));
    i = j;
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
}

}  // namespace

template <typename CharT>
void normalize_folded(const CharT* s, std::size_t n, Text& out) {
  // A "." or "-" between two ASCII digits goes ("01310-100", "1.322": one number each).
  // Then white-space runs to one space, and separators to spaces (one pass: a separator
  // never joins a white-space run, it only adds its own space).
  Text buf(n, U'\0');
  char32_t* a = buf.data();
  std::size_t m = 0;
  bool in_space = false;
  for (std::size_t i = 0; i < n; ++i) {
    char32_t c = s[i];
    if ((c == U'.' || c == U'-') && i > 0 && i + 1 < n && is_ascii_digit(s[i - 1]) &&
        is_ascii_digit(s[i + 1]))
      continue;
    if (is_space(c)) {
      if (!in_space) a[m++] = U' ';
      in_space = true;
      continue;
    }
    in_space = false;
    a[m++] = is_separator(c) ? U' ' : c;
  }

  // A word-initial n goes with an optional º/o and the white space after it; word
  // boundaries are those of `a`, not of what is left after a removal. Then whole words
  // are abbreviated as they close. A removal always follows a non-word character (or
  // the start), so no word is open in the output when one happens.
  out.assign(m, U'\0');
  char32_t* o = out.data();
  std::size_t k = 0;
  std::size_t word = Text::npos;  // start in the output of the word being written
  auto close_word = [&] {
    if (word == Text::npos) return;
    if (const View* r = abbreviation(View(o + word, k - word))) {
      r->copy(o + word, r->size());
      k = word + r->size();
    }
    word = Text::npos;
  };
  for (std::size_t i = 0; i < m;) {
    char32_t c = a[i];
    if (c == U'n' && (i == 0 || !is_word(a[i - 1]))) {
      ++i;
      if (i < m && (a[i] == U'o' || a[i] == kOrdinal)) ++i;
      while (i < m && is_space(a[i])) ++i;
      continue;
    }
    if (!is_word(c))
      close_word();
    else if (word == Text::npos)
      word = k;
    o[k++] = c;
    ++i;
  }
  close_word();

  std::size_t begin = 0;
  while (k > 0 && is_space(o[k - 1])) --k;
  while (begin < k && is_space(o[begin])) ++begin;
  out.resize(k);
  out.erase(0, begin);
}

template void normalize_folded<Py_UCS1>(const Py_UCS1*, std::size_t, Text&);
template void normalize_folded<Py_UCS2>(const Py_UCS2*, std::size_t, Text&);
template void normalize_folded<Py_UCS4>(const Py_UCS4*, std::size_t, Text&);

Verdict compare(View contrato, View receita, double threshold) {
  if (contrato == receita) return {true, 1.0};
  if (receita.find(contrato) != View::npos || contrato.find(receita) != View::npos)
    return {true, 0.9};
  std::vector<View> pc, pr;
  long_words(contrato, pc);
  long_words(receita, pr);
  if (pc.empty() || pr.empty()) return {false, 0.0};
  std::size_t comuns = 0;
  for (auto x = pc.begin(), y = pr.begin(); x != pc.end() && y != pr.end();) {
    if (*x < *y) {
      ++x;
    } else if (*y < *x) {
      ++y;
    } else {
      ++comuns, ++x, ++y;
    }
  }
  std::size_t uniao = pc.size() + pr.size() - comuns;
  double sim = static_cast<double>(comuns) / static_cast<double>(uniao);
  return {sim >= threshold, sim};
}

}  // namespace endereco

namespace {

using sv::Ref;
using endereco::Text;

PyObject* normalizar_endereco(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames);

// Folds `text` (an exact str) and applies the abbreviation rules into `out`.
bool normalize_str(PyObject* module, PyObject* text, Text& out) {
  Ref folded;
  if (PyUnicode_IS_ASCII(text)) {
    folded = sv::fold(nullptr, text, true);
  } else {
    Ref ud = sv::global(module, SV_NAME("unicodedata"));
    if (!ud) return false;
    folded = sv::fold(ud.get(), text, true);
  }
  if (!folded) return false;
  PyObject* f = folded.get();
  auto n = static_cast<std::size_t>(PyUnicode_GET_LENGTH(f));
  switch (PyUnicode_KIND(f)) {
    case PyUnicode_1BYTE_KIND: endereco::normalize_folded(PyUnicode_1BYTE_DATA(f), n, out); break;
    case PyUnicode_2BYTE_KIND: endereco::normalize_folded(PyUnicode_2BYTE_DATA(f), n, out); break;
    default: endereco::normalize_folded(PyUnicode_4BYTE_DATA(f), n, out); break;
  }
  return true;
}

PyObject* to_str(const Text& t) {
  return PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, t.data(),
                                   static_cast<Py_ssize_t>(t.size()));
}

PyObject* normalizar_endereco(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames) {
  Ref a[1];
  if (!sv::parse(normalizar_endereco_def, args, nargs, kwnames, a))
    return nullptr;
  Text out;
  if (!normalize_str(module, a[0].get(), out)) return nullptr;
  return to_str(out);
}

PyObject* verdict(bool confere, double similaridade, PyObject* endereco_receita) {
  return Py_BuildValue("(OdO)", confere ? Py_True : Py_False, similaridade, endereco_receita);
}

PyObject* refusal() {
  Ref empty(PyUnicode_New(0, 0));
  if (!empty) return nullptr;
  return verdict(false, 0.0, empty.get());
}

// set(w for w in text.split() if len(w) > 2), for whatever a replaced normaliser returned.
Ref word_set(PyObject* text) {
  Ref parts = sv::call_method(text, SV_NAME("split"), {});
  if (!parts) return {};
  Ref it(PyObject_GetIter(parts.get()));
  Ref set(PySet_New(nullptr));
  if (!it || !set) return {};
  while (PyObject* raw = PyIter_Next(it.get())) {
    Ref w(raw);
    Py_ssize_t len = PyObject_Size(w.get());
    if (len < 0) return {};
    if (len > 2 && PySet_Add(set.get(), w.get()) < 0) return {};
  }
  if (PyErr_Occurred()) return {};
  return set;
}

// The comparison steps through Python operations on the normaliser's results.
PyObject* compare_objects(PyObject* cn, PyObject* rn, double threshold, PyObject* receita) {
  Ref eq(PyObject_RichCompare(cn, rn, Py_EQ));
  if (!eq) return nullptr;
  int t = PyObject_IsTrue(eq.get());
  if (t < 0) return nullptr;
  if (t) return verdict(true, 1.0, receita);
  t = PySequence_Contains(rn, cn);
  if (t == 0) t = PySequence_Contains(cn, rn);
  if (t < 0) return nullptr;
  if (t) return verdict(true, 0.9, receita);
  Ref pc = word_set(cn);
  if (!pc) return nullptr;
  Ref pr = word_set(rn);
  if (!pr) return nullptr;
  if (PySet_GET_SIZE(pc.get()) == 0 || PySet_GET_SIZE(pr.get()) == 0)
    return verdict(false, 0.0, receita);
  Ref inter(PyNumber_And(pc.get(), pr.get()));
  if (!inter) return nullptr;
  Ref uniao(PyNumber_Or(pc.get(), pr.get()));
  if (!uniao) return nullptr;
  Py_ssize_t nu = PyObject_Size(uniao.get());
  Py_ssize_t ni = PyObject_Size(inter.get());
  if (nu < 0 || ni < 0) return nullptr;
  double sim = nu ? static_cast<double>(ni) / static_cast<double>(nu) : 0.0;
  return verdict(sim >= threshold, sim, receita);
}


PyObject* comparar_enderecos(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames) {
  Ref a[3];
  if (!sv::parse(comparar_enderecos_def, args, nargs, kwnames, a)) return nullptr;
  PyObject* contrato = a[0].get();
  PyObject* dados = a[1].get();
  double threshold = PyFloat_AsDouble(a[2].get());
  if (threshold == -1.0 && PyErr_Occurred()) return nullptr;
  if (PyUnicode_GET_LENGTH(contrato) == 0 || PyDict_GET_SIZE(dados) == 0) return refusal();

  // The registry address: the truthy fields, in order, joined by one space.
  PyObject* found = PyDict_GetItemWithError(dados, SV_NAME("endereco"));
  if (found == nullptr && PyErr_Occurred()) return nullptr;
  if (found == nullptr) return refusal();  // {}.get(...) finds nothing
  Ref end = Ref::borrow(found);
  Ref partes(PyList_New(0));
  if (!partes) return nullptr;
  static PyObject* const campos[] = {SV_NAME("logradouro"), SV_NAME("numero"),
                                     SV_NAME("complemento"), SV_NAME("bairro"),
                                     SV_NAME("cidade"),      SV_NAME("uf"),
                                     SV_NAME("cep")};
  for (PyObject* campo : campos) {
    Ref v = cnpj::get(end.get(), campo, nullptr);
    if (!v) return nullptr;
    int t = PyObject_IsTrue(v.get());
    if (t < 0) return nullptr;
    if (t && PyList_Append(partes.get(), v.get()) < 0) return nullptr;
  }
  Ref receita(PyUnicode_Join(SV_NAME(" "), partes.get()));
  if (!receita) return nullptr;
  if (PyUnicode_GET_LENGTH(receita.get()) == 0) return refusal();

  Ref normalizer = sv::global(module, SV_NAME("_normalizar_endereco"));
  if (!normalizer) return nullptr;
  if (sv::is_native(normalizer.get(), sv::fn(normalizar_endereco))) {
    Text cn, rn;
    if (!normalize_str(module, contrato, cn) || !normalize_str(module, receita.get(), rn))
      return nullptr;
    endereco::Verdict v = endereco::compare(cn, rn, threshold);
    return verdict(v.confere, v.similaridade, receita.get());
  }
  Ref cn(PyObject_CallOneArg(normalizer.get(), contrato));
  if (!cn) return nullptr;
  Ref rn(PyObject_CallOneArg(normalizer.get(), receita.get()));
  if (!rn) return nullptr;
  return compare_objects(cn.get(), rn.get(), threshold, receita.get());
}

}  // namespace

sv::Func normalizar_endereco_def = {
    "_normalizar_endereco", normalizar_endereco,
    {{"endereco", sv::T::Str}},
    "Normaliza endereço para comparação.\n\n"
    "    Remove acentos, converte para minúsculas, junta os números escritos com\n"
    "    ponto ou hífen entre dígitos (CEP 01310-100 -> 01310100, 1.322 -> 1322),\n"
    "    troca a demais pontuação por espaços e padroniza abreviações (rua -> r,\n"
    "    avenida -> av, sala -> sl, ...); remove os rótulos \"bairro\" e \"cep\" e o\n"
    "    marcador de número (nº, no).\n\n"
    "    Args:\n"
    "        endereco: Endereço em texto livre.\n\n"
    "    Returns:\n"
    "        Endereço normalizado.\n"
    "    "};

sv::Func comparar_enderecos_def = {
    "comparar_enderecos", comparar_enderecos,
    {{"endereco_contrato", sv::T::Str},
     {"dados_receita", sv::T::Dict},
     {"threshold", sv::T::Float, kDefaultAddressThreshold}},
    "Compara o endereço do contrato com o endereço registrado na Receita Federal.\n\n"
    "    Os dois endereços são normalizados (sem acentos, minúsculas, abreviações\n"
    "    padronizadas). Textos iguais conferem com similaridade 1.0; um contido no\n"
    "    outro, com 0.9. Nos demais casos a aprovação exige\n"
    "    similaridade Jaccard >= ``threshold`` (default 0.85) entre os conjuntos de\n"
    "    palavras com mais de 2 caracteres.\n\n"
    "    CEPs coincidentes não geram boost: em zonas rurais um mesmo CEP cobre\n"
    "    várias ruas, o que gerava falsos positivos. O CEP conta apenas como mais\n"
    "    uma palavra do endereço.\n\n"
    "    Divergências caem em pendente para revisão manual (não reprovam agressivamente).\n\n"
    "    Args:\n"
    "        endereco_contrato: Endereço extraído do contrato.\n"
    "        dados_receita: Dados da empresa na Receita (com a chave ``endereco``).\n"
    "        threshold: Similaridade mínima para aprovar.\n\n"
    "    Returns:\n"
    "        tuple: (confere: bool, similaridade: float, endereco_receita: str)\n"
    "    "};

}  // namespace cnpj
