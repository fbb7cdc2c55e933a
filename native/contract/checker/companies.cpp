// ContractChecker._validar_empresas: registry lookup by CNPJ or name, the four fields, the registry cache.
#include "contract/checker/checker.hpp"
#include "core/names.hpp"

namespace checker {

namespace {

// CampoVerificado(campo=..., status=..., valor_contrato=..., valor_receita=..., mensagem=...)
Ref campo(PyObject* module, PyObject* nome, PyObject* status, PyObject* valor_contrato,
          PyObject* valor_receita, PyObject* mensagem, const Ref& evid) {
  Ref cls = sv::global(module, SV_NAME("CampoVerificado"));
  if (!cls || !evid) return {};
  return sv::call(cls.get(), {},
                  {{"campo", nome},
                   {"status", status},
                   {"valor_contrato", valor_contrato},
                   {"valor_receita", valor_receita},
                   {"mensagem", mensagem},
                   {"evidencia", evid.get()}});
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

// One company under validation: what the steps below read and fill.
struct Company {
  PyObject* module;
  PyObject* self;
  PyObject* emp;          // the extracted company
  Ref campos, problemas;  // the verified fields and the problems found
  Ref dados;              // the registry record (None until one is found)
  Ref cnpj;               // the contract's CNPJ, then the one of a record found by name
  Ref motivo;             // why the registry could not be asked, when it could not
  bool buscado_por_nome = false;
  int found = 0;          // whether `dados` is a record
};

// Heading.
bool log_heading(Company& c) {
  Ref razao = attr(c.emp, SV_NAME("razao_social"));
  if (!razao) return false;
  int t = PyObject_IsTrue(razao.get());
  if (t < 0) return false;
  Ref msg = concat({SV_NAME("\n--- Verificando: "), t ? razao.get() : SV_NAME("Empresa"),
                    SV_NAME(" ---")});
  return msg && log(c.self, msg.get(), SV_NAME("🏢"));
}

// Lookup by CNPJ.
bool lookup_by_cnpj(Company& c) {
  int has_cnpj = PyObject_IsTrue(c.cnpj.get());
  if (has_cnpj <= 0) return has_cnpj == 0;
  Ref limpo = limpar(c.module, c.cnpj.get());
  if (!limpo) return false;
  Ref valido = adapter_call(c.self, SV_NAME("validate_company_id"), limpo.get());
  if (!valido) return false;
  int ok = PyObject_IsTrue(valido.get());
  if (ok <= 0) return ok == 0;
  Ref formatar = sv::global(c.module, SV_NAME("formatar_cnpj"));
  if (!formatar) return false;
  limpo = limpar(c.module, c.cnpj.get());
  if (!limpo) return false;
  Ref formatado = sv::call(formatar.get(), {limpo.get()});
  if (!formatado) return false;
  Ref msg = concat({SV_NAME("Consultando CNPJ "), formatado.get(), SV_NAME("...")});
  if (!msg || !log(c.self, msg.get(), SV_NAME("🔍"))) return false;
  limpo = limpar(c.module, c.cnpj.get());
  if (!limpo) return false;
  c.dados = perguntar(c.self, SV_NAME("lookup_company"), limpo.get(), c.motivo);
  return static_cast<bool>(c.dados);
}

// Search by name. It also runs after a lookup that could not be asked: another
// source may answer, and a miss there still says nothing about the CNPJ.
bool search_by_name(Company& c) {
  c.found = PyObject_IsTrue(c.dados.get());
  if (c.found != 0) return c.found > 0;
  Ref razao = attr(c.emp, SV_NAME("razao_social"));
  if (!razao) return false;
  int t = PyObject_IsTrue(razao.get());
  if (t <= 0) return t == 0;
  Ref msg = concat({SV_NAME("Buscando por nome: "), razao.get(), SV_NAME("...")});
  if (!msg || !log(c.self, msg.get(), SV_NAME("🔎"))) return false;
  razao = attr(c.emp, SV_NAME("razao_social"));
  if (!razao) return false;
  c.dados = perguntar(c.self, SV_NAME("search_companies"), razao.get(), c.motivo);
  if (!c.dados) return false;
  c.found = PyObject_IsTrue(c.dados.get());
  if (c.found <= 0) return c.found == 0;
  Ref achado = get(c.dados.get(), SV_NAME("cnpj"), SV_NAME(""));
  if (!achado) return false;
  // The contract's CNPJ could not be looked up: a record of another CNPJ found by
  // name may be a namesake, and is not taken for the company (nor are its partners
  // taken to judge the signatories).
  int outro = c.motivo ? cnpj_difere(c.module, c.cnpj.get(), achado.get()) : 0;
  if (outro < 0) return false;
  if (outro) {
    msg = concat({SV_NAME("Encontrado por nome com outro CNPJ ("), achado.get(),
                  SV_NAME("): não usado sem a consulta do CNPJ do contrato")});
    if (!msg || !log(c.self, msg.get(), SV_NAME("⚠️"))) return false;
    c.dados = Ref::borrow(Py_None);
    c.found = 0;
    return true;
  }
  c.cnpj = std::move(achado);
  msg = concat({SV_NAME("✅ Encontrado: "), c.cnpj.get()});
  if (!msg || !log(c.self, msg.get(), SV_NAME(""))) return false;
  c.buscado_por_nome = true;
  return true;
}

// No record: the CNPJ field is pending when the registry could not be asked (not
// asked is not "not found"), rejected when it was asked and had none.
Ref record_not_found(Company& c, PyObject* cls) {
  Ref emp_cnpj = attr(c.emp, SV_NAME("cnpj"));
  if (!emp_cnpj) return {};
  int t = PyObject_IsTrue(emp_cnpj.get());
  if (t < 0) return {};
  if (c.motivo) {
    Ref texto = concat({SV_NAME(CK_INDISPONIVEL), c.motivo.get()});
    if (!texto) return {};
    if (!append(c.campos.get(), campo(c.module, SV_NAME("CNPJ"), SV_NAME("pendente"),
                                      t ? emp_cnpj.get() : SV_NAME("(não informado)"), Py_None,
                                      texto.get(),
                                      evidencia(SV_NAME("cadastro não consultado"), Py_None))))
      return {};
    if (PyList_Append(c.problemas.get(), texto.get()) < 0) return {};
  } else {
    if (!append(c.campos.get(), campo(c.module, SV_NAME("CNPJ"), SV_NAME("reprovado"),
                                      t ? emp_cnpj.get() : SV_NAME("(não informado)"), Py_None,
                                      SV_NAME("CNPJ não encontrado na Receita Federal"),
                                      evidencia(SV_NAME("CNPJ e razão social sem registro no cadastro"),
                                                Py_None))))
      return {};
    if (PyList_Append(c.problemas.get(), SV_NAME("CNPJ não encontrado")) < 0) return {};
  }
  Ref razao = attr(c.emp, SV_NAME("razao_social"));
  Ref papel = razao ? attr(c.emp, SV_NAME("papel_no_contrato")) : Ref();
  if (!papel) return {};
  return sv::call(cls, {},
                  {{"cnpj", t ? emp_cnpj.get() : SV_NAME("")},
                   {"razao_social_contrato", razao.get()},
                   {"papel_no_contrato", papel.get()},
                   {"campos", c.campos.get()},
                   {"problemas", c.problemas.get()}});
}

// CNPJ field. A record found by name whose CNPJ is not the one the contract gives
// may be a homonym: that is for a person to decide.
bool cnpj_field(Company& c) {
  Ref emp_cnpj = attr(c.emp, SV_NAME("cnpj"));
  if (!emp_cnpj) return false;
  int t = PyObject_IsTrue(emp_cnpj.get());
  if (t < 0) return false;
  Ref receita = get(c.dados.get(), SV_NAME("cnpj"), Py_None);
  if (!receita) return false;
  int difere = t && c.buscado_por_nome ? cnpj_difere(c.module, emp_cnpj.get(), c.cnpj.get()) : 0;
  if (difere < 0) return false;
  Ref empresa = empresa_de(c.dados.get());
  if (!empresa) return false;
  if (!difere)
    return append(c.campos.get(),
                  campo(c.module, SV_NAME("CNPJ"), SV_NAME("aprovado"),
                        t ? emp_cnpj.get() : SV_NAME("(buscado automaticamente)"), receita.get(),
                        SV_NAME("CNPJ encontrado"),
                        evidencia(c.buscado_por_nome ? SV_NAME("encontrado pela razão social")
                                                     : SV_NAME("CNPJ consultado no cadastro"),
                                  empresa.get())));
  Ref mensagem = concat({SV_NAME("CNPJ do contrato ("), emp_cnpj.get(),
                         SV_NAME(") difere do encontrado por nome ("), c.cnpj.get(), SV_NAME(")")});
  if (!mensagem) return false;
  if (!append(c.campos.get(),
              campo(c.module, SV_NAME("CNPJ"), SV_NAME("pendente"), emp_cnpj.get(), receita.get(),
                    mensagem.get(),
                    evidencia(SV_NAME("CNPJ do contrato difere do encontrado pela razão social"),
                              empresa.get()))))
    return false;
  Ref problema = concat({SV_NAME("CNPJ do contrato ("), emp_cnpj.get(),
                         SV_NAME(") difere do CNPJ da empresa encontrada por nome ("),
                         c.cnpj.get(), SV_NAME(")")});
  return problema && PyList_Append(c.problemas.get(), problema.get()) == 0;
}

// Registration status: 1 active, 0 not, -1 error.
int status_field(Company& c) {
  Ref situacao_raw = get(c.dados.get(), SV_NAME("situacao"), SV_NAME(""));
  if (!situacao_raw) return -1;
  Ref situacao = sv::call_method(situacao_raw.get(), SV_NAME("upper"), {});
  if (!situacao) return -1;
  int ativa = PySequence_Contains(situacao.get(), SV_NAME("ATIVA"));
  if (ativa < 0) return -1;
  Ref mensagem = concat({SV_NAME("Empresa "), ativa ? SV_NAME("ATIVA") : situacao.get()});
  if (!mensagem) return -1;
  Ref empresa = empresa_de(c.dados.get());
  if (!empresa) return -1;
  if (!append(c.campos.get(), campo(c.module, SV_NAME("Situação Cadastral"),
                                    ativa ? SV_NAME("aprovado") : SV_NAME("reprovado"), SV_NAME("-"),
                                    situacao.get(), mensagem.get(),
                                    evidencia(ativa ? SV_NAME("situação cadastral ativa")
                                                    : SV_NAME("situação cadastral não ativa"),
                                              empresa.get()))))
    return -1;
  if (!ativa) {
    Ref problema = concat({SV_NAME("Empresa com situação: "), situacao.get()});
    if (!problema || PyList_Append(c.problemas.get(), problema.get()) < 0) return -1;
  }
  return ativa;
}

// Whether two legal names are the same name once folded and stripped of their legal
// forms (self._normalizar_texto, then nucleo, the module global): 1, 0, or -1 on error.
int mesma_razao_social(PyObject* module, PyObject* self, PyObject* a, PyObject* b) {
  if (!PyUnicode_Check(a) || !PyUnicode_Check(b)) return 0;
  Ref nucleo = sv::global(module, SV_NAME("nucleo"));
  if (!nucleo) return -1;
  std::u32string na, nb;
  for (auto [text, out] : {std::pair{a, &na}, std::pair{b, &nb}}) {
    Ref f = sv::call_method(self, SV_NAME("_normalizar_texto"), {text});
    if (!f) return -1;
    if (PyUnicode_Check(f.get())) {
      // A closing parenthesis is the contract's label for the party ("Depositante"), not
      // part of its name.
      Py_ssize_t n = PyUnicode_GET_LENGTH(f.get());
      Py_ssize_t open = PyUnicode_FindChar(f.get(), '(', 0, n, -1);
      if (open == -2) return -1;
      if (open > 0 && PyUnicode_READ_CHAR(f.get(), n - 1) == ')') {
        f = Ref(PyUnicode_Substring(f.get(), 0, open));
        if (!f) return -1;
      }
    }
    Ref n = sv::call(nucleo.get(), {f.get()});
    if (!n) return -1;
    if (!PyUnicode_Check(n.get())) {
      sv::return_type_error("str", n.get());
      return -1;
    }
    *out = codepoints(n.get());
    core::names::drop_invisible(*out);
  }
  return core::names::same_firm_name(na, nb) ? 1 : 0;
}

// Legal name: the registry's and whether the contract's matches it.
bool legal_name_field(Company& c, Ref& razao_receita, Ref& razao_confere) {
  razao_receita = get(c.dados.get(), SV_NAME("razao_social"), SV_NAME(""));
  if (!razao_receita) return false;
  Ref razao = attr(c.emp, SV_NAME("razao_social"));
  if (!razao) return false;
  int t = PyObject_IsTrue(razao.get());
  if (t < 0) return false;
  Ref semelhante = sv::call_method(c.self, SV_NAME("_comparar_nomes"),
                                   {t ? razao.get() : SV_NAME(""), razao_receita.get()});
  if (!semelhante) return false;
  int confere = PyObject_IsTrue(semelhante.get());
  if (confere < 0) return false;
  // Names that merely look alike (two shared words, one inside the other) may be another
  // company or a former name: only the same name confirms it.
  if (confere) confere = mesma_razao_social(c.module, c.self, razao.get(), razao_receita.get());
  if (confere < 0) return false;
  razao_confere = Ref::borrow(confere ? Py_True : Py_False);
  razao = attr(c.emp, SV_NAME("razao_social"));
  if (!razao) return false;
  Ref empresa = empresa_de(c.dados.get());
  if (!empresa) return false;
  return append(c.campos.get(),
                campo(c.module, SV_NAME("Razão Social"),
                      confere ? SV_NAME("aprovado") : SV_NAME("pendente"), razao.get(),
                      razao_receita.get(), confere ? SV_NAME("Confere") : SV_NAME("Divergente"),
                      evidencia(confere ? SV_NAME("mesma razão social")
                                        : SV_NAME("razão social diferente da do cadastro"),
                                empresa.get())));
}

// Address.
bool address_field(Company& c) {
  Ref endereco = attr(c.emp, SV_NAME("endereco"));
  if (!endereco) return false;
  int t = PyObject_IsTrue(endereco.get());
  if (t <= 0) return t == 0;
  Ref comparar = sv::global(c.module, SV_NAME("comparar_enderecos"));
  if (!comparar) return false;
  Ref r = sv::call(comparar.get(), {endereco.get(), c.dados.get()});
  if (!r) return false;
  Ref parts[3];
  if (!sv::unpack(r.get(), parts, 3)) return false;
  int confere = PyObject_IsTrue(parts[0].get());
  if (confere < 0) return false;
  Ref pct(PyObject_Format(parts[1].get(), SV_NAME(".0%")));
  if (!pct) return false;
  Ref mensagem = concat({SV_NAME("Similaridade: "), pct.get()});
  if (!mensagem) return false;
  PyObject* regra = SV_NAME("similaridade das palavras do endereço");
  // The parts decide first: the same CEP and number is the same place however the street
  // is written; a CEP, number, city or state that differ is for a person to see.
  Ref partes = Ref::borrow(Py_None);
  if (PyUnicode_Check(endereco.get())) {
    Ref por_partes = sv::call_global(c.module, SV_NAME("comparar_partes_endereco"),
                                     {endereco.get(), c.dados.get()});
    if (!por_partes) return false;
    Ref decisao = get(por_partes.get(), SV_NAME("decisao"), Py_None);
    Ref motivo = decisao ? get(por_partes.get(), SV_NAME("motivo"), Py_None) : Ref();
    partes = motivo ? get(por_partes.get(), SV_NAME("partes"), Py_None) : Ref();
    if (!partes) return false;
    int igual = PyObject_RichCompareBool(decisao.get(), SV_NAME("confere"), Py_EQ);
    if (igual < 0) return false;
    int difere = igual ? 0 : PyObject_RichCompareBool(decisao.get(), SV_NAME("difere"), Py_EQ);
    if (difere < 0) return false;
    if (igual) {
      confere = 1;
      mensagem = Ref::borrow(SV_NAME("Mesmo CEP e mesmo número"));
      regra = SV_NAME("mesmo CEP e mesmo número");
    } else if (difere) {
      confere = 0;
      mensagem = std::move(motivo);
      regra = SV_NAME("parte do endereço difere");
    }
  }
  endereco = attr(c.emp, SV_NAME("endereco"));
  if (!endereco) return false;
  Ref empresa = empresa_de(c.dados.get());
  if (!empresa) return false;
  return append(c.campos.get(),
                campo(c.module, SV_NAME("Endereço"), confere ? SV_NAME("aprovado") : SV_NAME("pendente"),
                      endereco.get(), parts[2].get(), mensagem.get(),
                      evidencia(regra, empresa.get(), nullptr, partes.get())));
}

// Registry cache: by cleaned CNPJ, then by folded contract name.
bool fill_cache(Company& c, PyObject* cache) {
  int t = PyObject_IsTrue(c.cnpj.get());
  if (t < 0) return false;
  Ref limpo = t ? limpar(c.module, c.cnpj.get()) : Ref::borrow(SV_NAME(""));
  if (!limpo) return false;
  t = PyObject_IsTrue(limpo.get());
  if (t < 0) return false;
  if (t && PyDict_SetItem(cache, limpo.get(), c.dados.get()) < 0) return false;
  Ref razao = attr(c.emp, SV_NAME("razao_social"));
  if (!razao) return false;
  t = PyObject_IsTrue(razao.get());
  if (t <= 0) return t == 0;
  Ref chave = sv::call_method(c.self, SV_NAME("_normalizar_texto"), {razao.get()});
  return chave && PyDict_SetItem(cache, chave.get(), c.dados.get()) == 0;
}

// The verified record of a company found in the registry.
Ref record_found(Company& c, PyObject* cls, int ativa, PyObject* razao_receita,
                 PyObject* razao_confere) {
  Ref cnpj_receita = get(c.dados.get(), SV_NAME("cnpj"), SV_NAME(""));
  if (!cnpj_receita) return {};
  Ref razao = attr(c.emp, SV_NAME("razao_social"));
  if (!razao) return {};
  Ref papel = attr(c.emp, SV_NAME("papel_no_contrato"));
  if (!papel) return {};
  Ref empty(PyList_New(0));
  if (!empty) return {};
  Ref socios = get(c.dados.get(), SV_NAME("socios"), empty.get());
  if (!socios) return {};
  Ref fonte = texto_ou_none(c.dados.get(), SV_NAME("fonte"));
  if (!fonte) return {};
  Ref referencia = texto_ou_none(c.dados.get(), SV_NAME("data_referencia"));
  if (!referencia) return {};
  return sv::call(cls, {},
                  {{"cnpj", cnpj_receita.get()},
                   {"razao_social_contrato", razao.get()},
                   {"razao_social_receita", razao_receita},
                   {"papel_no_contrato", papel.get()},
                   {"campos", c.campos.get()},
                   {"cnpj_encontrado", Py_True},
                   {"cnpj_buscado_por_nome", c.buscado_por_nome ? Py_True : Py_False},
                   {"empresa_ativa", ativa ? Py_True : Py_False},
                   {"razao_social_confere", razao_confere},
                   {"socios", socios.get()},
                   {"problemas", c.problemas.get()},
                   {"fonte", fonte.get()},
                   {"data_referencia", referencia.get()}});
}

// What the verified record takes from the extracted one besides the checks: where it
// was read, and the doubt about its reading, which keeps every field pending.
bool finish_record(PyObject* emp, PyObject* rec) {
  Ref origem = optional_attr(emp, SV_NAME("origem"));
  if (!origem) return false;
  if (origem.get() != Py_None && !set_attr(rec, SV_NAME("origem"), origem.get())) return false;
  Ref incerto = incerto_de(emp);
  if (!incerto) return false;
  return incerto.get() == Py_None || manter_pendente(rec, incerto.get());
}

// Validates one company; appends its verified record and fills the cache.
bool validar_empresa(PyObject* module, PyObject* self, PyObject* emp, PyObject* verificadas,
                     PyObject* cache) {
  Company c{module, self, emp};
  c.campos = Ref(PyList_New(0));
  c.problemas = Ref(PyList_New(0));
  if (!c.campos || !c.problemas) return false;
  c.dados = Ref::borrow(Py_None);
  c.cnpj = attr(emp, SV_NAME("cnpj"));
  if (!c.cnpj) return false;
  if (!log_heading(c) || !lookup_by_cnpj(c) || !search_by_name(c)) return false;
  Ref cls = sv::global(module, SV_NAME("EmpresaVerificada"));
  if (!cls) return false;
  Ref rec;
  if (!c.found) {
    rec = record_not_found(c, cls.get());
  } else {
    if (!cnpj_field(c)) return false;
    int ativa = status_field(c);
    if (ativa < 0) return false;
    Ref razao_receita, razao_confere;
    if (!legal_name_field(c, razao_receita, razao_confere) || !address_field(c) ||
        !fill_cache(c, cache))
      return false;
    rec = record_found(c, cls.get(), ativa, razao_receita.get(), razao_confere.get());
  }
  return rec && finish_record(emp, rec.get()) && append(verificadas, rec);
}

}  // namespace

PyObject* validar_empresas(PyObject* module, PyObject* self, PyObject* const* args,
                           Py_ssize_t nargs, PyObject* kwnames) {
  Ref a[1];
  if (!sv::parse(validar_empresas_def, args, nargs, kwnames, a)) return nullptr;
  Ref verificadas(PyList_New(0));
  Ref cache(PyDict_New());
  if (!verificadas || !cache) return nullptr;
  bool ok = for_each(a[0].get(), [&](PyObject* emp) {
    return validar_empresa(module, self, emp, verificadas.get(), cache.get());
  });
  if (!ok) return nullptr;
  return PyTuple_Pack(2, verificadas.get(), cache.get());
}

sv::Method validar_empresas_def = {
    "_validar_empresas", validar_empresas,
    {{"empresas", sv::T::List}},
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
