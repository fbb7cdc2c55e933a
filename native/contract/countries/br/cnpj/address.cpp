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
  if (PyUnicode_IS_ASCII(text)) {
    folded = sv::fold(nullptr, text, true);
  } else {
    Ref ud = sv::global(module, SV_NAME("unicodedata"));
    if (!ud) return false;
    folded = sv::fold(ud.get(), text, true);
  }
  if (!folded) return false;
  PyObject* f = folded.get();
  sv::visit(f, [&](auto* d, Py_ssize_t len) { endereco::normalize_folded(d, static_cast<std::size_t>(len), out); });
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
  Ref pc = sv::long_word_set(cn, core::kMinWordLength);
  if (!pc) return nullptr;
  Ref pr = sv::long_word_set(rn, core::kMinWordLength);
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
