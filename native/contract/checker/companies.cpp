// ContractChecker._validar_empresas: registry lookup by CNPJ or name, the four fields, the registry cache.
#include "contract/checker/checker.hpp"

namespace checker {

namespace {

// CampoVerificado(campo=..., status=..., valor_contrato=..., valor_receita=..., mensagem=...)
Ref campo(PyObject* module, PyObject* nome, PyObject* status, PyObject* valor_contrato,
          PyObject* valor_receita, PyObject* mensagem) {
  Ref cls = sv::global(module, SV_NAME("CampoVerificado"));
  if (!cls) return {};
  return sv::call(cls.get(), {},
                  {{"campo", nome},
                   {"status", status},
                   {"valor_contrato", valor_contrato},
                   {"valor_receita", valor_receita},
                   {"mensagem", mensagem}});
}

// record.get(key) as text: None when absent or None, a str as is, anything else as
// format(value, "") (a date gives its ISO form).
Ref texto_ou_none(PyObject* record, PyObject* key) {
  Ref v = get(record, key, Py_None);
  if (!v || v.get() == Py_None || PyUnicode_CheckExact(v.get())) return v;
  return text(v.get());
}

bool append(PyObject* list, const Ref& item) {
  return item && PyList_Append(list, item.get()) == 0;
}

// limpar_cnpj(cnpj) through the module global.
Ref limpar(PyObject* module, PyObject* cnpj) {
  Ref fn = sv::global(module, SV_NAME("limpar_cnpj"));
  if (!fn) return {};
  return sv::call(fn.get(), {cnpj});
}

// Whether a contract CNPJ (non-empty) and a registry CNPJ differ once cleaned: 1, 0, or
// -1 on error. A registry CNPJ that is missing or empty differs.
int cnpj_difere(PyObject* module, PyObject* do_contrato, PyObject* do_registro) {
  Ref a = limpar(module, do_contrato);
  if (!a) return -1;
  int t = PyObject_IsTrue(do_registro);
  if (t < 0) return -1;
  Ref b = t ? limpar(module, do_registro) : Ref::borrow(SV_NAME(""));
  if (!b) return -1;
  return PyObject_RichCompareBool(a.get(), b.get(), Py_NE);
}

// self.adapter.<op>(arg)
Ref adapter_call(PyObject* self, PyObject* op, PyObject* arg) {
  Ref adapter = attr(self, SV_NAME("adapter"));
  if (!adapter) return {};
  return sv::call_method(adapter.get(), op, {arg});
}


// The reason of a RegistryUnavailableError as one line: its `reason` when that is
// text, else str(exc); white space runs (line breaks included) become one space.
Ref motivo_de(PyObject* exc) {
  Ref reason = sv::getattr_opt(exc, SV_NAME("reason"));
  if (!reason && PyErr_Occurred()) return {};
  Ref texto = reason && PyUnicode_Check(reason.get()) ? std::move(reason)
                                                      : Ref(PyObject_Str(exc));
  if (!texto) return {};
  Ref palavras = sv::call_method(texto.get(), SV_NAME("split"), {});
  if (!palavras) return {};
  Ref linha(PyUnicode_Join(SV_NAME(" "), palavras.get()));
  if (!linha) return {};
  if (PyUnicode_GET_LENGTH(linha.get()) == 0) return Ref::borrow(SV_NAME("motivo não informado"));
  return linha;
}

// self.adapter.<op>(arg) for a registry question. A registry that could not be asked
// (sorvane.exceptions.RegistryUnavailableError, read at each failure) is no answer,
// not a miss: the result is None, the reason is logged, and `motivo` keeps the first
// reason of the company. Any other error propagates.
Ref perguntar(PyObject* self, PyObject* op, PyObject* arg, Ref& motivo) {
  Ref r = adapter_call(self, op, arg);
  if (r) return r;
  Ref exc(PyErr_GetRaisedException());
  Ref cls = sv::import_from("sorvane.exceptions", "RegistryUnavailableError");
  if (!cls) return Ref(sv::raise_in_handler(std::move(exc)));
  if (!PyErr_GivenExceptionMatches(exc.get(), cls.get())) {
    PyErr_SetRaisedException(exc.release());
    return {};
  }
  Ref texto = motivo_de(exc.get());
  if (!texto) return Ref(sv::raise_in_handler(std::move(exc)));
  Ref msg = concat({SV_NAME(CK_INDISPONIVEL), texto.get()});
  if (!msg || !log(self, msg.get(), SV_NAME("⚠️"))) return Ref(sv::raise_in_handler(std::move(exc)));
  if (!motivo) motivo = std::move(texto);
  return Ref::borrow(Py_None);
}

// Validates one company; appends its verified record and fills the cache.
bool validar_empresa(PyObject* module, PyObject* self, PyObject* emp, PyObject* verificadas,
                     PyObject* cache) {
  Ref campos(PyList_New(0));
  Ref problemas(PyList_New(0));
  if (!campos || !problemas) return false;
  Ref dados = Ref::borrow(Py_None);
  Ref cnpj = attr(emp, SV_NAME("cnpj"));
  if (!cnpj) return false;
  bool buscado_por_nome = false;
  Ref motivo;  // why the registry could not be asked, when it could not

  // Heading.
  {
    Ref razao = attr(emp, SV_NAME("razao_social"));
    if (!razao) return false;
    int t = PyObject_IsTrue(razao.get());
    if (t < 0) return false;
    Ref msg = concat({SV_NAME("\n--- Verificando: "), t ? razao.get() : SV_NAME("Empresa"),
                      SV_NAME(" ---")});
    if (!msg || !log(self, msg.get(), SV_NAME("🏢"))) return false;
  }

  // Lookup by CNPJ.
  int has_cnpj = PyObject_IsTrue(cnpj.get());
  if (has_cnpj < 0) return false;
  if (has_cnpj) {
    Ref limpo = limpar(module, cnpj.get());
    if (!limpo) return false;
    Ref valido = adapter_call(self, SV_NAME("validate_company_id"), limpo.get());
    if (!valido) return false;
    int ok = PyObject_IsTrue(valido.get());
    if (ok < 0) return false;
    if (ok) {
      Ref formatar = sv::global(module, SV_NAME("formatar_cnpj"));
      if (!formatar) return false;
      limpo = limpar(module, cnpj.get());
      if (!limpo) return false;
      Ref formatado = sv::call(formatar.get(), {limpo.get()});
      if (!formatado) return false;
      Ref msg = concat({SV_NAME("Consultando CNPJ "), formatado.get(), SV_NAME("...")});
      if (!msg || !log(self, msg.get(), SV_NAME("🔍"))) return false;
      limpo = limpar(module, cnpj.get());
      if (!limpo) return false;
      dados = perguntar(self, SV_NAME("lookup_company"), limpo.get(), motivo);
      if (!dados) return false;
    }
  }

  // Search by name. It also runs after a lookup that could not be asked: another
  // source may answer, and a miss there still says nothing about the CNPJ.
  int found = PyObject_IsTrue(dados.get());
  if (found < 0) return false;
  if (!found) {
    Ref razao = attr(emp, SV_NAME("razao_social"));
    if (!razao) return false;
    int t = PyObject_IsTrue(razao.get());
    if (t < 0) return false;
    if (t) {
      Ref msg = concat({SV_NAME("Buscando por nome: "), razao.get(), SV_NAME("...")});
      if (!msg || !log(self, msg.get(), SV_NAME("🔎"))) return false;
      razao = attr(emp, SV_NAME("razao_social"));
      if (!razao) return false;
      dados = perguntar(self, SV_NAME("search_companies"), razao.get(), motivo);
      if (!dados) return false;
      found = PyObject_IsTrue(dados.get());
      if (found < 0) return false;
      if (found) {
        Ref achado = get(dados.get(), SV_NAME("cnpj"), SV_NAME(""));
        if (!achado) return false;
        // The contract's CNPJ could not be looked up: a record of another CNPJ found by
        // name may be a namesake, and is not taken for the company (nor are its partners
        // taken to judge the signatories).
        int outro = motivo ? cnpj_difere(module, cnpj.get(), achado.get()) : 0;
        if (outro < 0) return false;
        if (outro) {
          msg = concat({SV_NAME("Encontrado por nome com outro CNPJ ("), achado.get(),
                        SV_NAME("): não usado sem a consulta do CNPJ do contrato")});
          if (!msg || !log(self, msg.get(), SV_NAME("⚠️"))) return false;
          dados = Ref::borrow(Py_None);
          found = 0;
        } else {
          cnpj = std::move(achado);
          msg = concat({SV_NAME("✅ Encontrado: "), cnpj.get()});
          if (!msg || !log(self, msg.get(), SV_NAME(""))) return false;
          buscado_por_nome = true;
        }
      }
    }
  }

  Ref cls = sv::global(module, SV_NAME("EmpresaVerificada"));
  if (!cls) return false;

  if (!found) {
    Ref emp_cnpj = attr(emp, SV_NAME("cnpj"));
    if (!emp_cnpj) return false;
    int t = PyObject_IsTrue(emp_cnpj.get());
    if (t < 0) return false;
    if (motivo) {
      // Not asked is not "not found": pending, with the reason.
      Ref texto = concat({SV_NAME(CK_INDISPONIVEL), motivo.get()});
      if (!texto) return false;
      if (!append(campos.get(), campo(module, SV_NAME("CNPJ"), SV_NAME("pendente"),
                                      t ? emp_cnpj.get() : SV_NAME("(não informado)"), Py_None,
                                      texto.get())))
        return false;
      if (PyList_Append(problemas.get(), texto.get()) < 0) return false;
    } else {
      if (!append(campos.get(), campo(module, SV_NAME("CNPJ"), SV_NAME("reprovado"),
                                      t ? emp_cnpj.get() : SV_NAME("(não informado)"), Py_None,
                                      SV_NAME("CNPJ não encontrado na Receita Federal"))))
        return false;
      if (PyList_Append(problemas.get(), SV_NAME("CNPJ não encontrado")) < 0) return false;
    }
    Ref razao = attr(emp, SV_NAME("razao_social"));
    Ref papel = razao ? attr(emp, SV_NAME("papel_no_contrato")) : Ref();
    if (!papel) return false;
    Ref rec = sv::call(cls.get(), {},
                       {{"cnpj", t ? emp_cnpj.get() : SV_NAME("")},
                        {"razao_social_contrato", razao.get()},
                        {"papel_no_contrato", papel.get()},
                        {"campos", campos.get()},
                        {"problemas", problemas.get()}});
    return append(verificadas, rec);
  }

  // CNPJ field. A record found by name whose CNPJ is not the one the contract gives
  // may be a homonym: that is for a person to decide.
  {
    Ref emp_cnpj = attr(emp, SV_NAME("cnpj"));
    if (!emp_cnpj) return false;
    int t = PyObject_IsTrue(emp_cnpj.get());
    if (t < 0) return false;
    Ref receita = get(dados.get(), SV_NAME("cnpj"), Py_None);
    if (!receita) return false;
    int difere = t && buscado_por_nome ? cnpj_difere(module, emp_cnpj.get(), cnpj.get()) : 0;
    if (difere < 0) return false;
    if (difere) {
      Ref mensagem = concat({SV_NAME("CNPJ do contrato ("), emp_cnpj.get(),
                             SV_NAME(") difere do encontrado por nome ("), cnpj.get(), SV_NAME(")")});
      if (!mensagem) return false;
      if (!append(campos.get(), campo(module, SV_NAME("CNPJ"), SV_NAME("pendente"), emp_cnpj.get(),
                                      receita.get(), mensagem.get())))
        return false;
      Ref problema = concat({SV_NAME("CNPJ do contrato ("), emp_cnpj.get(),
                             SV_NAME(") difere do CNPJ da empresa encontrada por nome ("),
                             cnpj.get(), SV_NAME(")")});
      if (!problema || PyList_Append(problemas.get(), problema.get()) < 0) return false;
    } else if (!append(campos.get(),
                       campo(module, SV_NAME("CNPJ"), SV_NAME("aprovado"),
                             t ? emp_cnpj.get() : SV_NAME("(buscado automaticamente)"),
                             receita.get(), SV_NAME("CNPJ encontrado")))) {
      return false;
    }
  }

  // Registration status.
  Ref situacao_raw = get(dados.get(), SV_NAME("situacao"), SV_NAME(""));
  if (!situacao_raw) return false;
  Ref situacao = sv::call_method(situacao_raw.get(), SV_NAME("upper"), {});
  if (!situacao) return false;
  int ativa = PySequence_Contains(situacao.get(), SV_NAME("ATIVA"));
  if (ativa < 0) return false;
  {
    Ref mensagem = concat({SV_NAME("Empresa "), ativa ? SV_NAME("ATIVA") : situacao.get()});
    if (!mensagem) return false;
    if (!append(campos.get(), campo(module, SV_NAME("Situação Cadastral"),
                                    ativa ? SV_NAME("aprovado") : SV_NAME("reprovado"), SV_NAME("-"),
                                    situacao.get(), mensagem.get())))
      return false;
    if (!ativa) {
      Ref problema = concat({SV_NAME("Empresa com situação: "), situacao.get()});
      if (!problema || PyList_Append(problemas.get(), problema.get()) < 0) return false;
    }
  }

  // Legal name.
  Ref razao_receita = get(dados.get(), SV_NAME("razao_social"), SV_NAME(""));
  if (!razao_receita) return false;
  Ref razao_confere;
  {
    Ref razao = attr(emp, SV_NAME("razao_social"));
    if (!razao) return false;
    int t = PyObject_IsTrue(razao.get());
    if (t < 0) return false;
    razao_confere = sv::call_method(self, SV_NAME("_comparar_nomes"),
                                    {t ? razao.get() : SV_NAME(""), razao_receita.get()});
    if (!razao_confere) return false;
    int confere = PyObject_IsTrue(razao_confere.get());
    if (confere < 0) return false;
    razao = attr(emp, SV_NAME("razao_social"));
    if (!razao) return false;
    if (!append(campos.get(), campo(module, SV_NAME("Razão Social"),
                                    confere ? SV_NAME("aprovado") : SV_NAME("pendente"), razao.get(),
                                    razao_receita.get(),
                                    confere ? SV_NAME("Confere") : SV_NAME("Divergente"))))
      return false;
  }

  // Address.
  {
    Ref endereco = attr(emp, SV_NAME("endereco"));
    if (!endereco) return false;
    int t = PyObject_IsTrue(endereco.get());
    if (t < 0) return false;
    if (t) {
      Ref comparar = sv::global(module, SV_NAME("comparar_enderecos"));
      if (!comparar) return false;
      Ref r = sv::call(comparar.get(), {endereco.get(), dados.get()});
      if (!r) return false;
      Ref parts[3];
      if (!sv::unpack(r.get(), parts, 3)) return false;
      int confere = PyObject_IsTrue(parts[0].get());
      if (confere < 0) return false;
      Ref pct(PyObject_Format(parts[1].get(), SV_NAME(".0%")));
      if (!pct) return false;
      Ref mensagem = concat({SV_NAME("Similaridade: "), pct.get()});
      if (!mensagem) return false;
      endereco = attr(emp, SV_NAME("endereco"));
      if (!endereco) return false;
      if (!append(campos.get(), campo(module, SV_NAME("Endereço"),
                                      confere ? SV_NAME("aprovado") : SV_NAME("pendente"),
                                      endereco.get(), parts[2].get(), mensagem.get())))
        return false;
    }
  }

  // Registry cache: by cleaned CNPJ, then by folded contract name.
  {
    int t = PyObject_IsTrue(cnpj.get());
    if (t < 0) return false;
    Ref limpo = t ? limpar(module, cnpj.get()) : Ref::borrow(SV_NAME(""));
    if (!limpo) return false;
    t = PyObject_IsTrue(limpo.get());
    if (t < 0) return false;
    if (t && PyDict_SetItem(cache, limpo.get(), dados.get()) < 0) return false;
    Ref razao = attr(emp, SV_NAME("razao_social"));
    if (!razao) return false;
    t = PyObject_IsTrue(razao.get());
    if (t < 0) return false;
    if (t) {
      Ref chave = sv::call_method(self, SV_NAME("_normalizar_texto"), {razao.get()});
      if (!chave || PyDict_SetItem(cache, chave.get(), dados.get()) < 0) return false;
    }
  }

  Ref cnpj_receita = get(dados.get(), SV_NAME("cnpj"), SV_NAME(""));
  if (!cnpj_receita) return false;
  Ref razao = attr(emp, SV_NAME("razao_social"));
  if (!razao) return false;
  Ref papel = attr(emp, SV_NAME("papel_no_contrato"));
  if (!papel) return false;
  Ref empty(PyList_New(0));
  if (!empty) return false;
  Ref socios = get(dados.get(), SV_NAME("socios"), empty.get());
  if (!socios) return false;
  Ref fonte = texto_ou_none(dados.get(), SV_NAME("fonte"));
  if (!fonte) return false;
  Ref referencia = texto_ou_none(dados.get(), SV_NAME("data_referencia"));
  if (!referencia) return false;
  Ref rec = sv::call(cls.get(), {},
                     {{"cnpj", cnpj_receita.get()},
                      {"razao_social_contrato", razao.get()},
                      {"razao_social_receita", razao_receita.get()},
                      {"papel_no_contrato", papel.get()},
                      {"campos", campos.get()},
                      {"cnpj_encontrado", Py_True},
                      {"cnpj_buscado_por_nome", buscado_por_nome ? Py_True : Py_False},
                      {"empresa_ativa", ativa ? Py_True : Py_False},
                      {"razao_social_confere", razao_confere.get()},
                      {"socios", socios.get()},
                      {"problemas", problemas.get()},
                      {"fonte", fonte.get()},
                      {"data_referencia", referencia.get()}});
  return append(verificadas, rec);
}

constexpr sv::Param kEmpresas[] = {{"empresas", sv::T::List}};

}  // namespace

PyObject* validar_empresas(PyObject* module, PyObject* self, PyObject* const* args,
                           Py_ssize_t nargs, PyObject* kwnames) {
  Ref a[1];
  if (!sv::parse("_validar_empresas", kEmpresas, args, nargs, kwnames, a)) return nullptr;
  Ref verificadas(PyList_New(0));
  Ref cache(PyDict_New());
  if (!verificadas || !cache) return nullptr;
  bool ok = for_each(a[0].get(), [&](PyObject* emp) {
    return validar_empresa(module, self, emp, verificadas.get(), cache.get());
  });
  if (!ok) return nullptr;
  return PyTuple_Pack(2, verificadas.get(), cache.get());
}

const sv::MethodDef validar_empresas_def = {
    "_validar_empresas", validar_empresas,
    "_validar_empresas($self, empresas)\n--\n\n"
    "Valida as empresas na Receita Federal, pelo CNPJ ou pela razão social.\n"
    "\n"
    "    Args:\n"
    "        empresas: Empresas extraídas do contrato\n"
    "\n"
    "    Returns:\n"
    "        tuple: (empresas verificadas, cache dos dados da Receita por CNPJ limpo\n"
    "        e por razão social normalizada)\n"
    "    "};

}  // namespace checker
