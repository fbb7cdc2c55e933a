// ContractChecker signatory validation: _verificar_poder_assinatura (QSA search), _validar_assinaturas.
#include "contract/checker/checker.hpp"

namespace checker {

namespace {

PyObject* poder(bool tem, PyObject* qualificacao) {
  return PyTuple_Pack(2, tem ? Py_True : Py_False, qualificacao);
}

}  // namespace

PyObject* verificar_poder_assinatura(PyObject*, PyObject* self, PyObject* const* args,
                                     Py_ssize_t nargs, PyObject* kwnames) {
  Ref a[2];
  if (!sv::parse(verificar_poder_assinatura_def, args, nargs, kwnames, a)) return nullptr;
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

sv::Method verificar_poder_assinatura_def = {
    "_verificar_poder_assinatura", verificar_poder_assinatura,
    {{"nome_signatario", sv::T::Str}, {"dados_receita", sv::T::Dict}},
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

// One signatory under validation: what the steps below read and fill.
struct Signatory {
  PyObject* module;
  PyObject* self;
  PyObject* ass;          // the extracted signature
  Ref nome;               // the signatory's name
  Ref campos, problemas;  // the verified fields and the problems found
  Ref dados;              // the registry record of the company (None until one is found)
  Ref tem;                // whether the QSA gives the signatory power to sign
  Ref qualificacao;       // the signatory's qualification in the QSA
  int found = 0;          // whether `dados` is a record
};

// The company's record: by CNPJ, then by folded company name.
bool company_record(Signatory& s, PyObject* cache) {
  Ref cnpj = attr(s.ass, SV_NAME("cnpj_empresa"));
  if (!cnpj) return false;
  int t = PyObject_IsTrue(cnpj.get());
  if (t < 0) return false;
  if (t) {
    Ref fn = sv::global(s.module, SV_NAME("limpar_cnpj"));
    if (!fn) return false;
    Ref limpo = sv::call(fn.get(), {cnpj.get()});
    if (!limpo) return false;
    s.dados = get(cache, limpo.get(), Py_None);
    if (!s.dados) return false;
  }
  s.found = PyObject_IsTrue(s.dados.get());
  if (s.found != 0) return s.found > 0;
  Ref empresa = attr(s.ass, SV_NAME("empresa_representada"));
  if (!empresa) return false;
  t = PyObject_IsTrue(empresa.get());
  if (t <= 0) return t == 0;
  Ref chave = sv::call_method(s.self, SV_NAME("_normalizar_texto"), {empresa.get()});
  if (!chave) return false;
  s.dados = get(cache, chave.get(), Py_None);
  if (!s.dados) return false;
  s.found = PyObject_IsTrue(s.dados.get());
  return s.found >= 0;
}

// Any cached company whose QSA names the signatory.
bool company_naming_signatory(Signatory& s, PyObject* cache) {
  Ref values = sv::call_method(cache, SV_NAME("values"), {});
  if (!values) return false;
  bool stopped = false;
  bool ok = for_each(values.get(), [&](PyObject* record) {
    if (!poder_em(s.self, s.nome.get(), record, s.tem, s.qualificacao)) return false;
    int p = PyObject_IsTrue(s.tem.get());
    if (p < 0) return false;
    if (p) {
      s.dados = Ref::borrow(record);
      stopped = true;
      return false;
    }
    return true;
  });
  if (!ok && !stopped) return false;
  s.found = PyObject_IsTrue(s.dados.get());
  return s.found >= 0;
}

// The signing power field: approved when the QSA names the signatory, rejected when
// the company's QSA is known and does not, pending when no record was found.
bool power_field(Signatory& s) {
  int tem_poder = PyObject_IsTrue(s.tem.get());
  if (tem_poder < 0) return false;
  PyObject* nome = s.nome.get();
  Ref msg;
  if (tem_poder) {
    int q = PyObject_IsTrue(s.qualificacao.get());
    if (q < 0) return false;
    Ref mensagem = concat({SV_NAME("Signatário tem poder ("),
                           q ? s.qualificacao.get() : SV_NAME("Sócio/Admin"), SV_NAME(")")});
    if (!mensagem) return false;
    Ref c = campo_poder(s.module, SV_NAME("aprovado"), nome,
                        q ? s.qualificacao.get() : SV_NAME("Encontrado no QSA"), mensagem.get());
    if (!c || PyList_Append(s.campos.get(), c.get()) < 0) return false;
    msg = concat({SV_NAME("✅ "), nome, SV_NAME(" TEM PODER ("), s.qualificacao.get(), SV_NAME(")")});
  } else if (s.found) {
    Ref resumo = resumo_qsa(s.dados.get());
    if (!resumo) return false;
    Ref c = campo_poder(s.module, SV_NAME("reprovado"), nome, resumo.get(),
                        SV_NAME("Signatário NÃO encontrado no QSA"));
    if (!c || PyList_Append(s.campos.get(), c.get()) < 0) return false;
    if (PyList_Append(s.problemas.get(), SV_NAME("Signatário sem poder de assinatura")) < 0)
      return false;
    msg = concat({SV_NAME("❌ "), nome, SV_NAME(" NÃO TEM PODER")});
  } else {
    Ref c = campo_poder(s.module, SV_NAME("pendente"), nome, nullptr,
                        SV_NAME("Não foi possível verificar"));
    if (!c || PyList_Append(s.campos.get(), c.get()) < 0) return false;
    msg = concat({SV_NAME("⚠️ "), nome, SV_NAME(" - não foi possível verificar")});
  }
  return msg && log(s.self, msg.get(), SV_NAME(""));
}

// The verified record of the signatory.
Ref signatory_record(Signatory& s) {
  Ref cargo = attr(s.ass, SV_NAME("cargo"));
  Ref empresa = cargo ? attr(s.ass, SV_NAME("empresa_representada")) : Ref();
  Ref cnpj_empresa = empresa ? attr(s.ass, SV_NAME("cnpj_empresa")) : Ref();
  Ref tipo = cnpj_empresa ? attr(s.ass, SV_NAME("tipo_assinatura")) : Ref();
  if (!tipo) return {};
  Ref cls = sv::global(s.module, SV_NAME("AssinaturaVerificada"));
  if (!cls) return {};
  return sv::call(cls.get(), {},
                  {{"nome_signatario", s.nome.get()},
                   {"cargo", cargo.get()},
                   {"empresa_representada", empresa.get()},
                   {"cnpj_empresa", cnpj_empresa.get()},
                   {"tipo_assinatura", tipo.get()},
                   {"campos", s.campos.get()},
                   {"tem_poder_assinatura", s.tem.get()},
                   {"qualificacao_qsa", s.qualificacao.get()},
                   {"problemas", s.problemas.get()}});
}

// Where the signatory was read, copied from the extracted record when it says.
bool copy_origem(PyObject* ass, PyObject* rec) {
  Ref origem = optional_attr(ass, SV_NAME("origem"));
  if (!origem) return false;
  return origem.get() == Py_None || set_attr(rec, SV_NAME("origem"), origem.get());
}

// Validates one signatory against the company records in `cache`; appends its
// verified record.
bool validar_assinatura(PyObject* module, PyObject* self, PyObject* ass, PyObject* cache,
                        PyObject* verificadas) {
  Signatory s{module, self, ass};
  s.nome = attr(ass, SV_NAME("nome_signatario"));
  if (!s.nome) return false;
  int t = PyObject_IsTrue(s.nome.get());
  if (t < 0) return false;
  int na = t ? PyObject_RichCompareBool(s.nome.get(), SV_NAME("N/A"), Py_EQ) : 1;
  if (na < 0) return false;
  if (na) {
    Ref rec = nao_identificado(module, ass);
    return rec && copy_origem(ass, rec.get()) && PyList_Append(verificadas, rec.get()) == 0;
  }

  Ref msg = concat({SV_NAME("Verificando: "), s.nome.get()});
  if (!msg || !log(self, msg.get(), SV_NAME("👤"))) return false;

  s.campos = Ref(PyList_New(0));
  s.problemas = Ref(PyList_New(0));
  if (!s.campos || !s.problemas) return false;
  s.dados = Ref::borrow(Py_None);
  s.tem = Ref::borrow(Py_False);
  s.qualificacao = Ref::borrow(Py_None);

  Ref incerto = incerto_de(ass);
  if (!incerto) return false;
  if (incerto.get() != Py_None) {
    // A name read with doubt is checked against nothing: any verdict on it would rest
    // on a reading nobody has confirmed.
    Ref c = campo_poder(module, SV_NAME("pendente"), s.nome.get(), nullptr, incerto.get());
    if (!c || PyList_Append(s.campos.get(), c.get()) < 0) return false;
    if (PyList_Append(s.problemas.get(), incerto.get()) < 0) return false;
    msg = concat({SV_NAME("⚠️ "), s.nome.get(), SV_NAME(" - "), incerto.get()});
    if (!msg || !log(self, msg.get(), SV_NAME(""))) return false;
  } else {
    if (!company_record(s, cache)) return false;
    bool ok = s.found ? poder_em(self, s.nome.get(), s.dados.get(), s.tem, s.qualificacao)
                      : company_naming_signatory(s, cache);
    if (!ok || !power_field(s)) return false;
  }
  Ref rec = signatory_record(s);
  return rec && copy_origem(ass, rec.get()) && PyList_Append(verificadas, rec.get()) == 0;
}

}  // namespace

PyObject* validar_assinaturas(PyObject* module, PyObject* self, PyObject* const* args,
                              Py_ssize_t nargs, PyObject* kwnames) {
  Ref a[2];
  if (!sv::parse(validar_assinaturas_def, args, nargs, kwnames, a)) return nullptr;
  if (!log(self, SV_NAME("\n--- Verificando Assinaturas ---"), SV_NAME("✍️"))) return nullptr;
  Ref verificadas(PyList_New(0));
  if (!verificadas) return nullptr;
  bool ok = for_each(a[0].get(), [&](PyObject* ass) {
    return validar_assinatura(module, self, ass, a[1].get(), verificadas.get());
  });
  if (!ok) return nullptr;
  return verificadas.release();
}

sv::Method validar_assinaturas_def = {
    "_validar_assinaturas", validar_assinaturas,
    {{"assinaturas", sv::T::List}, {"dados_receita_cache", sv::T::Dict}},
    "Valida o poder de assinatura de cada signatário no QSA das empresas.\n"
    "\n"
    "    Usa só o cache de dados da Receita montado na validação das empresas:\n"
    "    nenhuma consulta nova é feita.\n"
    "    "};

}  // namespace checker
