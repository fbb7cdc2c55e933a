// ContractChecker signatory validation: _verificar_poder_assinatura (QSA search), _validar_assinaturas.
#include "contract/checker/checker.hpp"

namespace checker {

namespace {

constexpr sv::Param kPoder[] = {{"nome_signatario", sv::T::Str}, {"dados_receita", sv::T::Dict}};

PyObject* poder(bool tem, PyObject* qualificacao) {
  return PyTuple_Pack(2, tem ? Py_True : Py_False, qualificacao);
}

}  // namespace

PyObject* verificar_poder_assinatura(PyObject*, PyObject* self, PyObject* const* args,
                                     Py_ssize_t nargs, PyObject* kwnames) {
  Ref a[2];
  if (!sv::parse("_verificar_poder_assinatura", kPoder, args, nargs, kwnames, a)) return nullptr;
  PyObject* nome = a[0].get();
  Ref empty(PyList_New(0));
  if (!empty) return nullptr;
  Ref socios = get(a[1].get(), SV_NAME("socios"), empty.get());
  if (!socios) return nullptr;
  Ref result;
  bool ok = for_each(socios.get(), [&](PyObject* socio) {
    Ref socio_nome = get(socio, SV_NAME("nome"), SV_NAME(""));
    if (!socio_nome) return false;
    Ref r = sv::call_method(self, SV_NAME("_comparar_nomes"), {nome, socio_nome.get()});
    if (!r) return false;
    int t = PyObject_IsTrue(r.get());
    if (t < 0) return false;
    if (t) {
      Ref q = get(socio, SV_NAME("qualificacao"), Py_None);
      if (!q) return false;
      result = Ref(poder(true, q.get()));
      return false;
    }
    Ref rep = get(socio, SV_NAME("nome_representante"), SV_NAME(""));
    if (!rep) return false;
    t = PyObject_IsTrue(rep.get());
    if (t < 0) return false;
    if (t) {
      r = sv::call_method(self, SV_NAME("_comparar_nomes"), {nome, rep.get()});
      if (!r) return false;
      t = PyObject_IsTrue(r.get());
      if (t < 0) return false;
      if (t) {
        Ref q = get(socio, SV_NAME("qualificacao_representante"), Py_None);
        if (!q) return false;
        result = Ref(poder(true, q.get()));
        return false;
      }
    }
    return true;
  });
  if (result) return result.release();
  if (!ok && PyErr_Occurred()) return nullptr;
  return poder(false, Py_None);
}

const sv::MethodDef verificar_poder_assinatura_def = {
    "_verificar_poder_assinatura", verificar_poder_assinatura,
    "_verificar_poder_assinatura($self, nome_signatario, dados_receita)\n--\n\n"
    "Verifica se o signatário está no QSA da empresa (sócio ou representante).\n"
    "\n"
    "    Returns:\n"
    "        tuple: (tem_poder, qualificacao)\n"
    "    "};

// ---------------------------------------------------------------------------
// _validar_assinaturas
// ---------------------------------------------------------------------------

namespace {

Ref campo_poder(PyObject* module, PyObject* status, PyObject* nome, PyObject* valor_receita,
                PyObject* mensagem) {
  Ref cls = sv::global(module, SV_NAME("CampoVerificado"));
  if (!cls) return {};
  if (valor_receita == nullptr)
    return sv::call(cls.get(), {},
                    {{"campo", SV_NAME("Poder de Assinatura")},
                     {"status", status},
                     {"valor_contrato", nome},
                     {"mensagem", mensagem}});
  return sv::call(cls.get(), {},
                  {{"campo", SV_NAME("Poder de Assinatura")},
                   {"status", status},
                   {"valor_contrato", nome},
                   {"valor_receita", valor_receita},
                   {"mensagem", mensagem}});
}

// The verified record of a signatory the engine could not name.
Ref nao_identificado(PyObject* module, PyObject* ass) {
  Ref tipo = attr(ass, SV_NAME("tipo_assinatura"));
  if (!tipo) return {};
  Ref campo_cls = sv::global(module, SV_NAME("CampoVerificado"));
  if (!campo_cls) return {};
  Ref campo = sv::call(campo_cls.get(), {},
                       {{"campo", SV_NAME("Identificação")},
                        {"status", SV_NAME("nao_verificado")},
                        {"mensagem", SV_NAME("Signatário não identificado")}});
  if (!campo) return {};
  Ref campos = list_of({campo.get()});
  Ref problemas = list_of({SV_NAME("Signatário não identificado")});
  if (!campos || !problemas) return {};
  Ref cls = sv::global(module, SV_NAME("AssinaturaVerificada"));
  if (!cls) return {};
  return sv::call(cls.get(), {},
                  {{"nome_signatario", SV_NAME("(não identificado)")},
                   {"tipo_assinatura", tipo.get()},
                   {"campos", campos.get()},
                   {"problemas", problemas.get()}});
}

// "QSA: " + the first three partner names joined with ", " + "...", or "QSA vazio".
Ref resumo_qsa(PyObject* dados) {
  Ref empty(PyList_New(0));
  if (!empty) return {};
  Ref socios = get(dados, SV_NAME("socios"), empty.get());
  if (!socios) return {};
  int t = PyObject_IsTrue(socios.get());
  if (t < 0) return {};
  if (!t) return Ref::borrow(SV_NAME("QSA vazio"));
  Ref primeiros(PySequence_GetSlice(socios.get(), 0, 3));
  if (!primeiros) return {};
  Ref nomes(PyList_New(0));
  if (!nomes) return {};
  bool ok = for_each(primeiros.get(), [&](PyObject* socio) {
    Ref n = get(socio, SV_NAME("nome"), SV_NAME(""));
    return n && PyList_Append(nomes.get(), n.get()) == 0;
  });
  if (!ok) return {};
  Ref joined(PyUnicode_Join(SV_NAME(", "), nomes.get()));
  if (!joined) return {};
  return concat({SV_NAME("QSA: "), joined.get(), SV_NAME("...")});
}

// self._verificar_poder_assinatura(nome, dados) unpacked into (tem_poder, qualificacao).
bool poder_em(PyObject* self, PyObject* nome, PyObject* dados, Ref& tem, Ref& qualificacao) {
  Ref r = sv::call_method(self, SV_NAME("_verificar_poder_assinatura"), {nome, dados});
  if (!r) return false;
  Ref parts[2];
  if (!sv::unpack(r.get(), parts, 2)) return false;
  tem = std::move(parts[0]);
  qualificacao = std::move(parts[1]);
  return true;
}

bool validar_assinatura(PyObject* module, PyObject* self, PyObject* ass, PyObject* cache,
                        PyObject* verificadas) {
  Ref nome = attr(ass, SV_NAME("nome_signatario"));
  if (!nome) return false;
  int t = PyObject_IsTrue(nome.get());
  if (t < 0) return false;
  int na = t ? PyObject_RichCompareBool(nome.get(), SV_NAME("N/A"), Py_EQ) : 1;
  if (na < 0) return false;
  if (na) {
    Ref rec = nao_identificado(module, ass);
    return rec && PyList_Append(verificadas, rec.get()) == 0;
  }

  Ref msg = concat({SV_NAME("Verificando: "), nome.get()});
  if (!msg || !log(self, msg.get(), SV_NAME("👤"))) return false;

  Ref campos(PyList_New(0));
  Ref problemas(PyList_New(0));
  if (!campos || !problemas) return false;
  Ref dados = Ref::borrow(Py_None);
  Ref tem = Ref::borrow(Py_False);
  Ref qualificacao = Ref::borrow(Py_None);

  // The company's record: by CNPJ, then by folded company name.
  Ref cnpj = attr(ass, SV_NAME("cnpj_empresa"));
  if (!cnpj) return false;
  t = PyObject_IsTrue(cnpj.get());
  if (t < 0) return false;
  if (t) {
    Ref fn = sv::global(module, SV_NAME("limpar_cnpj"));
    if (!fn) return false;
    Ref limpo = sv::call(fn.get(), {cnpj.get()});
    if (!limpo) return false;
    dados = get(cache, limpo.get(), Py_None);
    if (!dados) return false;
  }
  int found = PyObject_IsTrue(dados.get());
  if (found < 0) return false;
  if (!found) {
    Ref empresa = attr(ass, SV_NAME("empresa_representada"));
    if (!empresa) return false;
    t = PyObject_IsTrue(empresa.get());
    if (t < 0) return false;
    if (t) {
      Ref chave = sv::call_method(self, SV_NAME("_normalizar_texto"), {empresa.get()});
      if (!chave) return false;
      dados = get(cache, chave.get(), Py_None);
      if (!dados) return false;
      found = PyObject_IsTrue(dados.get());
      if (found < 0) return false;
    }
  }

  if (found) {
    if (!poder_em(self, nome.get(), dados.get(), tem, qualificacao)) return false;
  } else {
    // Any cached company whose QSA names the signatory.
    Ref values = sv::call_method(cache, SV_NAME("values"), {});
    if (!values) return false;
    bool stopped = false;
    bool ok = for_each(values.get(), [&](PyObject* record) {
      if (!poder_em(self, nome.get(), record, tem, qualificacao)) return false;
      int p = PyObject_IsTrue(tem.get());
      if (p < 0) return false;
      if (p) {
        dados = Ref::borrow(record);
        stopped = true;
        return false;
      }
      return true;
    });
    if (!ok && !stopped) return false;
    found = PyObject_IsTrue(dados.get());
    if (found < 0) return false;
  }

  int tem_poder = PyObject_IsTrue(tem.get());
  if (tem_poder < 0) return false;
  if (tem_poder) {
    int q = PyObject_IsTrue(qualificacao.get());
    if (q < 0) return false;
    Ref mensagem = concat({SV_NAME("Signatário tem poder ("),
                           q ? qualificacao.get() : SV_NAME("Sócio/Admin"), SV_NAME(")")});
    if (!mensagem) return false;
    Ref c = campo_poder(module, SV_NAME("aprovado"), nome.get(),
                        q ? qualificacao.get() : SV_NAME("Encontrado no QSA"), mensagem.get());
    if (!c || PyList_Append(campos.get(), c.get()) < 0) return false;
    msg = concat({SV_NAME("✅ "), nome.get(), SV_NAME(" TEM PODER ("), qualificacao.get(), SV_NAME(")")});
  } else if (found) {
    Ref resumo = resumo_qsa(dados.get());
    if (!resumo) return false;
    Ref c = campo_poder(module, SV_NAME("reprovado"), nome.get(), resumo.get(),
                        SV_NAME("Signatário NÃO encontrado no QSA"));
    if (!c || PyList_Append(campos.get(), c.get()) < 0) return false;
    if (PyList_Append(problemas.get(), SV_NAME("Signatário sem poder de assinatura")) < 0)
      return false;
    msg = concat({SV_NAME("❌ "), nome.get(), SV_NAME(" NÃO TEM PODER")});
  } else {
    Ref c = campo_poder(module, SV_NAME("pendente"), nome.get(), nullptr,
                        SV_NAME("Não foi possível verificar"));
    if (!c || PyList_Append(campos.get(), c.get()) < 0) return false;
    msg = concat({SV_NAME("⚠️ "), nome.get(), SV_NAME(" - não foi possível verificar")});
  }
  if (!msg || !log(self, msg.get(), SV_NAME(""))) return false;

  Ref cargo = attr(ass, SV_NAME("cargo"));
  Ref empresa = cargo ? attr(ass, SV_NAME("empresa_representada")) : Ref();
  Ref cnpj_empresa = empresa ? attr(ass, SV_NAME("cnpj_empresa")) : Ref();
  Ref tipo = cnpj_empresa ? attr(ass, SV_NAME("tipo_assinatura")) : Ref();
  if (!tipo) return false;
  Ref cls = sv::global(module, SV_NAME("AssinaturaVerificada"));
  if (!cls) return false;
  Ref rec = sv::call(cls.get(), {},
                     {{"nome_signatario", nome.get()},
                      {"cargo", cargo.get()},
                      {"empresa_representada", empresa.get()},
                      {"cnpj_empresa", cnpj_empresa.get()},
                      {"tipo_assinatura", tipo.get()},
                      {"campos", campos.get()},
                      {"tem_poder_assinatura", tem.get()},
                      {"qualificacao_qsa", qualificacao.get()},
                      {"problemas", problemas.get()}});
  return rec && PyList_Append(verificadas, rec.get()) == 0;
}

constexpr sv::Param kAssinaturas[] = {{"assinaturas", sv::T::List},
                                      {"dados_receita_cache", sv::T::Dict}};

}  // namespace

PyObject* validar_assinaturas(PyObject* module, PyObject* self, PyObject* const* args,
                              Py_ssize_t nargs, PyObject* kwnames) {
  Ref a[2];
  if (!sv::parse("_validar_assinaturas", kAssinaturas, args, nargs, kwnames, a)) return nullptr;
  if (!log(self, SV_NAME("\n--- Verificando Assinaturas ---"), SV_NAME("✍️"))) return nullptr;
  Ref verificadas(PyList_New(0));
  if (!verificadas) return nullptr;
  bool ok = for_each(a[0].get(), [&](PyObject* ass) {
    return validar_assinatura(module, self, ass, a[1].get(), verificadas.get());
  });
  if (!ok) return nullptr;
  return verificadas.release();
}

const sv::MethodDef validar_assinaturas_def = {
    "_validar_assinaturas", validar_assinaturas,
    "_validar_assinaturas($self, assinaturas, dados_receita_cache)\n--\n\n"
    "Valida o poder de assinatura de cada signatário no QSA das empresas.\n"
    "\n"
    "    Usa só o cache de dados da Receita montado na validação das empresas:\n"
    "    nenhuma consulta nova é feita.\n"
    "    "};

}  // namespace checker
