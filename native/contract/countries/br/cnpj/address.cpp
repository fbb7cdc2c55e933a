// Address normalisation and comparison: the `_normalizar_endereco` /
// `comparar_enderecos` entry points over the core's address rules.
#include "contract/countries/br/cnpj/address.hpp"

#include "contract/countries/br/cnpj/cnpj.hpp"
#include "core/words.hpp"

namespace cnpj {

namespace {

using sv::Ref;
using endereco::Text;

PyObject* normalizar_endereco(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames);

// Folds `text` (an exact str) and applies the abbreviation rules into `out`.
bool normalize_str(PyObject* module, PyObject* text, Text& out) {
  Ref folded;
  // Pure-ASCII text folds without `unicodedata`; only non-ASCII text looks that module up in the
  // module globals.
  if (PyUnicode_IS_ASCII(text)) {
    folded = sv::fold(nullptr, text, true);
  } else {
    Ref ud = sv::global(module, SV_NAME("unicodedata"));
    if (!ud) return false;
    folded = sv::fold(ud.get(), text, true);
  }
  if (!folded) return false;
  PyObject* f = folded.get();
  // The folded text is walked in its own kind, and `endereco::normalize_folded` writes code points
  // into `out`.
  sv::visit(f, [&](auto* d, Py_ssize_t len) { endereco::normalize_folded(d, static_cast<std::size_t>(len), out); });
  return true;
}

PyObject* to_str(const Text& t) {
  // `Text` holds char32_t, so the str is built from 4-byte data; CPython stores it in the
  // narrowest kind that fits.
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
  // Builds the (bool, float, str) result; "O" takes a new reference to each object.
  return Py_BuildValue("(OdO)", confere ? Py_True : Py_False, similaridade, endereco_receita);
}

PyObject* refusal() {
  // (False, 0.0, "") is the answer whenever one side has nothing to compare.
  Ref empty(PyUnicode_New(0, 0));
  if (!empty) return nullptr;
  return verdict(false, 0.0, empty.get());
}

// The comparison steps through Python operations on the normaliser's results.
PyObject* compare_objects(PyObject* cn, PyObject* rn, double threshold, PyObject* receita) {
  // This generic path is reached only when `_normalizar_endereco` in the module globals is no
  // longer the native function, so `cn` and `rn` may be any objects; every step goes through the
  // object protocol.
  Ref eq(PyObject_RichCompare(cn, rn, Py_EQ));
  if (!eq) return nullptr;
  int t = PyObject_IsTrue(eq.get());
  if (t < 0) return nullptr;
  if (t) return verdict(true, 1.0, receita);
  // Containment is tried both ways, `cn` inside `rn` first. Either way the score is 0.9; for
  // strings, "av paulista" is inside "av paulista 1000".
  t = PySequence_Contains(rn, cn);
  if (t == 0) t = PySequence_Contains(cn, rn);
  if (t < 0) return nullptr;
  if (t) return verdict(true, 0.9, receita);
  Ref pc = sv::long_word_set(cn, core::kMinWordLength);
  if (!pc) return nullptr;
  Ref pr = sv::long_word_set(rn, core::kMinWordLength);
  if (!pr) return nullptr;
  // If either word set is empty the score is 0.0, with no division.
  if (PySet_GET_SIZE(pc.get()) == 0 || PySet_GET_SIZE(pr.get()) == 0)
    return verdict(false, 0.0, receita);
  Ref inter(PyNumber_And(pc.get(), pr.get()));
  if (!inter) return nullptr;
  Ref uniao(PyNumber_Or(pc.get(), pr.get()));
  if (!uniao) return nullptr;
  Py_ssize_t nu = PyObject_Size(uniao.get());
  Py_ssize_t ni = PyObject_Size(inter.get());
  if (nu < 0 || ni < 0) return nullptr;
  // Jaccard index. Example: {a, b, c} and {b, c, d} share 2 of 4 words, giving 0.5, below a 0.85
  // threshold.
  double sim = nu ? static_cast<double>(ni) / static_cast<double>(nu) : 0.0;
  // Uses >=, so a score exactly at the threshold passes.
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
  // An empty contract text or an empty dict is refused without calling the normaliser.
  if (PyUnicode_GET_LENGTH(contrato) == 0 || PyDict_GET_SIZE(dados) == 0) return refusal();

  // The registry address: the truthy fields, in order, joined by one space.
  PyObject* found = PyDict_GetItemWithError(dados, SV_NAME("endereco"));
  // The lookup returns a borrowed pointer, or NULL both when the key is absent and on error;
  // `PyErr_Occurred` tells the two apart.
  if (found == nullptr && PyErr_Occurred()) return nullptr;
  if (found == nullptr) return refusal();  // {}.get(...) finds nothing
  Ref end = Ref::borrow(found);
  Ref partes(PyList_New(0));
  if (!partes) return nullptr;
  // Interned once. This order fixes the word order of the joined registry address.
  static PyObject* const campos[] = {SV_NAME("logradouro"), SV_NAME("numero"),
                                     SV_NAME("complemento"), SV_NAME("bairro"),
                                     SV_NAME("cidade"),      SV_NAME("uf"),
                                     SV_NAME("cep")};
  for (PyObject* campo : campos) {
    Ref v = cnpj::get(end.get(), campo, nullptr);
    if (!v) return nullptr;
    // Falsy values such as None or "" are skipped, so the join never produces doubled spaces.
    int t = PyObject_IsTrue(v.get());
    if (t < 0) return nullptr;
    if (t && PyList_Append(partes.get(), v.get()) < 0) return nullptr;
  }
  // The join needs every kept value to be a str.
  Ref receita(PyUnicode_Join(SV_NAME(" "), partes.get()));
  if (!receita) return nullptr;
  // If every field was falsy, the joined text is empty and the address is refused.
  if (PyUnicode_GET_LENGTH(receita.get()) == 0) return refusal();

  // Looked up at call time in the module globals, so rebinding `_normalizar_endereco` from Python
  // switches this function to the generic path.
  Ref normalizer = sv::global(module, SV_NAME("_normalizar_endereco"));
  if (!normalizer) return nullptr;
  // While the global is still the native function, both sides are normalised straight into `Text`
  // and compared in C++, with no intermediate Python strings.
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

// ---------------------------------------------------------------------------
// comparar_partes_endereco
// ---------------------------------------------------------------------------

// The folded text of an exact str, as code points.
bool folded_text(PyObject* module, PyObject* text, Text& out) {
  // Unlike `normalize_str`, this always fetches `unicodedata`, even for ASCII text.
  Ref ud = sv::global(module, SV_NAME("unicodedata"));
  if (!ud) return false;
  Ref folded = sv::fold(ud.get(), text, true);
  if (!folded) return false;
  out.clear();
  sv::visit(folded.get(), [&](auto* d, Py_ssize_t n) {
    // Each code unit is widened to a char32_t code point.
    for (Py_ssize_t i = 0; i < n; ++i) out.push_back(static_cast<char32_t>(d[i]));
  });
  return true;
}

// A registry address field as text: "" when absent, None or empty; a number as its
// digits; any other value refused.
bool registry_field(PyObject* end, const char* key, Ref& raw, Text& folded, PyObject* module) {
  // A missing key reads as None.
  raw = cnpj::get(end, sv::intern(key), Py_None);
  if (!raw) return false;
  // None becomes ""; an int becomes its decimal text, so 123 gives "123".
  if (raw.get() == Py_None) {
    raw = Ref::borrow(SV_NAME(""));
  } else if (PyLong_Check(raw.get())) {
    raw = Ref(PyObject_Str(raw.get()));
    if (!raw) return false;
  } else if (!PyUnicode_Check(raw.get())) {
    // The format itself must be ASCII: the accented word goes in as an argument.
    PyErr_Format(PyExc_TypeError, "endereco[%R] deve ser texto, %s %.200s", sv::intern(key), "não",
                 Py_TYPE(raw.get())->tp_name);
    return false;
  }
  // `raw` stays owned by the caller's Ref, and the folded code points go into `folded`.
  return folded_text(module, raw.get(), folded);
}

PyObject* to_str_or_none(const Text& t) {
  // An empty part is reported as None rather than "".
  if (t.empty()) return Py_NewRef(Py_None);
  return to_str(t);
}

Text cep_text(const Text& d) {
  // Only an 8-code-point value is hyphenated after its fifth character ("01310100" gives
  // "01310-100"). Other lengths, empty included, come back unchanged.
  if (d.size() != 8) return d;
  return d.substr(0, 5) + U"-" + d.substr(5);
}

// One compared part: {"parte", "contrato", "receita", "igual"}; `igual` None when a side
// does not give it.
bool add_part(PyObject* partes, const char* nome, const Text& contrato, const Text& receita,
              bool compare = true) {
  Ref c(to_str_or_none(contrato));
  Ref r(to_str_or_none(receita));
  if (!c || !r) return false;
  // `igual` is None when comparison is switched off or either side is empty; otherwise it is exact
  // code-point equality.
  PyObject* igual = (!compare || contrato.empty() || receita.empty())
                        ? Py_None
                        : (contrato == receita ? Py_True : Py_False);
  Ref d(Py_BuildValue("{s:s,s:O,s:O,s:O}", "parte", nome, "contrato", c.get(), "receita", r.get(),
                      "igual", igual));
  return d && PyList_Append(partes, d.get()) == 0;
}

// Whether every word of the registry street (abbreviated as the address rules do, longer
// than two letters) is in the contract address.
bool same_street(const Text& contrato, const Text& logradouro) {
  Text nc, nr;
  // Both sides go through the same abbreviation rules, so "rua" and "r" can match.
  endereco::normalize_folded(contrato.data(), contrato.size(), nc);
  endereco::normalize_folded(logradouro.data(), logradouro.size(), nr);
  core::WordSet<char32_t> wc(nc.data(), nc.size());
  core::WordSet<char32_t> wr(nr.data(), nr.size());
  // Every registry street word must be among the contract's words. An empty registry street never
  // matches.
  return wr.size() > 0 && wr.shared(wc) == wr.size();
}

PyObject* comparar_partes_endereco(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                                   PyObject* kwnames) {
  Ref a[2];
  if (!sv::parse(comparar_partes_endereco_def, args, nargs, kwnames, a)) return nullptr;
  Text contrato;
  if (!folded_text(module, a[0].get(), contrato)) return nullptr;
  // The contract text is folded before parsing.
  endereco::Parts c = endereco::parse_contract(contrato);

  PyObject* found = PyDict_GetItemWithError(a[1].get(), SV_NAME("endereco"));
  if (found == nullptr && PyErr_Occurred()) return nullptr;
  // A missing "endereco" key is read as an empty dict, so every registry field comes out empty.
  Ref empty(PyDict_New());
  if (!empty) return nullptr;
  Ref end = Ref::borrow(found ? found : empty.get());
  // A non-dict value raises TypeError. The accented word is passed as an argument so the format
  // string stays ASCII, as in `registry_field`.
  if (!PyDict_Check(end.get()))
    return PyErr_Format(PyExc_TypeError, "endereco deve ser dict, %s %.200s", "não",
                        Py_TYPE(end.get())->tp_name);
  endereco::Parts r;
  Ref raw;
  Text numero, cep;
  if (!registry_field(end.get(), "cep", raw, cep, module)) return nullptr;
  // The unsigned subtraction wraps for anything below '0', so only '0'-'9' pass. Example:
  // "01310-100" keeps "01310100".
  for (char32_t ch : cep)
    if (ch - U'0' < 10u) r.cep.push_back(ch);
  // Anything other than 8 digits is dropped, so partial CEPs never take part in a comparison.
  if (r.cep.size() != 8) r.cep.clear();
  if (!registry_field(end.get(), "numero", raw, numero, module)) return nullptr;
  r.numero = endereco::registry_number(numero);
  // `raw` is reused for each field; only the folded text in `r` matters afterwards.
  if (!registry_field(end.get(), "logradouro", raw, r.logradouro, module) ||
      !registry_field(end.get(), "complemento", raw, r.complemento, module) ||
      !registry_field(end.get(), "bairro", raw, r.bairro, module) ||
      !registry_field(end.get(), "cidade", raw, r.municipio, module) ||
      !registry_field(end.get(), "uf", raw, r.uf, module))
    return nullptr;

  Ref partes(PyList_New(0));
  if (!partes) return nullptr;
  // Street, complement and district are passed with compare off, so their `igual` is always None.
  if (!add_part(partes.get(), "cep", cep_text(c.cep), cep_text(r.cep)) ||
      !add_part(partes.get(), "numero", c.numero, r.numero) ||
      !add_part(partes.get(), "logradouro", c.logradouro, r.logradouro, false) ||
      !add_part(partes.get(), "complemento", c.complemento, r.complemento, false) ||
      !add_part(partes.get(), "bairro", c.bairro, r.bairro, false) ||
      !add_part(partes.get(), "municipio", c.municipio, r.municipio) ||
      !add_part(partes.get(), "uf", c.uf, r.uf))
    return nullptr;

  // The same CEP and the same number: the same place. A CEP, number, city or state that
  // both sides give and that differ: another place, or the same one badly written, for a
  // person to tell. Otherwise the parts decide nothing.
  const char* decisao = "indefinido";
  Ref motivo = Ref::borrow(Py_None);
  // First rule: the same non-empty CEP and the same non-empty number.
  if (!c.cep.empty() && c.cep == r.cep && !c.numero.empty() && c.numero == r.numero) {
    decisao = "confere";
  } else if ((c.cep.empty() || r.cep.empty()) && !c.numero.empty() && c.numero == r.numero &&
             !c.municipio.empty() && c.municipio == r.municipio && (c.uf.empty() || c.uf == r.uf) &&
             same_street(contrato, r.logradouro)) {
    // No CEP to compare: the same street, number and city are the same place.
    decisao = "confere";
  } else {
    // The array order sets priority: only the first part that both sides give and that differs
    // names the `motivo`. Example: numbers "100" and "120" give "Número difere: 100 × 120".
    struct Diff {
      const char* rotulo;
      Text contrato, receita;
    } const diffs[] = {{"CEP difere: ", cep_text(c.cep), cep_text(r.cep)},
                       {"Número difere: ", c.numero, r.numero},
                       {"Município difere: ", c.municipio, r.municipio},
                       {"UF difere: ", c.uf, r.uf}};
    for (const Diff& d : diffs) {
      if (d.contrato.empty() || d.receita.empty() || d.contrato == d.receita) continue;
      Ref x(to_str(d.contrato)), y(to_str(d.receita));
      if (!x || !y) return nullptr;
      // %U takes the two str objects; the "×" separator goes in through %s.
      motivo = Ref(PyUnicode_FromFormat("%s%U%s%U", d.rotulo, x.get(), " \u00d7 ", y.get()));
      if (!motivo) return nullptr;
      decisao = "difere";
      break;
    }
  }
  // Returns the dict with keys "decisao", "motivo" and "partes".
  return Py_BuildValue("{s:s,s:O,s:O}", "decisao", decisao, "motivo", motivo.get(), "partes",
                       partes.get());
}

}  // namespace

sv::Func comparar_partes_endereco_def = {
    "comparar_partes_endereco", comparar_partes_endereco,
    {{"endereco_contrato", sv::T::Str}, {"dados_receita", sv::T::Dict}},
    "Compara o endereço do contrato com o da Receita parte por parte.\n\n"
    "    Lê do texto do contrato o CEP, o número (depois de \"nº\", ou o primeiro número\n"
    "    depois de uma vírgula; \"s/n\" quando sem número), a rua, o complemento (sala,\n"
    "    conjunto, andar, bloco), o bairro, o município e a UF (\"Cidade/UF\", \"Cidade -\n"
    "    UF\", \"Cidade e Estado do ...\"); \"nesta Capital\" e \"nesta cidade\" não dão\n"
    "    município. O mesmo CEP e o mesmo número (ou os dois \"s/n\") são o mesmo\n"
    "    lugar: \"confere\". Um CEP, número, município ou UF que os dois lados dão e\n"
    "    que diferem: \"difere\", com o motivo (\"CEP difere: 01310-100 × 04538-133\").\n"
    "    Fora isso, \"indefinido\": a similaridade de ``comparar_enderecos`` decide.\n\n"
    "    Returns:\n"
    "        dict: {\"decisao\": \"confere\" | \"difere\" | \"indefinido\", \"motivo\": str ou\n"
    "        None, \"partes\": [{\"parte\", \"contrato\", \"receita\", \"igual\"}, ...]}\n"
    "    "};

// This registered name is the global that `comparar_enderecos` looks up, which is how it
// recognises the native normaliser and takes the fast path.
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
