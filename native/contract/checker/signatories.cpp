// ContractChecker signatory validation: the QSA search (same name, similar name, power by
// qualification), _verificar_poder_assinatura, _validar_assinaturas.
#include "contract/checker/checker.hpp"
#include "core/names.hpp"

namespace checker {

namespace names = core::names;

namespace {

PyObject* poder(bool tem, PyObject* qualificacao) {
  return PyTuple_Pack(2, tem ? Py_True : Py_False, qualificacao);
}

// self._normalizar_texto(text) as code points; a folding that gives no str folds to "".
bool fold_name(PyObject* self, PyObject* text, std::u32string& out) {
  Ref f = sv::call_method(self, SV_NAME("_normalizar_texto"), {text});
  if (!f) return false;
  out = PyUnicode_Check(f.get()) ? codepoints(f.get()) : std::u32string();
  names::drop_invisible(out);
  return true;
}

// What the QSA of one company says of a signatory.
struct QsaMatch {
  enum Kind { None, Similar, Same } kind = None;
  Ref entry;              // the QSA entry (a partner, or the partner the signatory represents)
  bool via_rep = false;   // matched the entry's representative, not the partner
};

// Searches the record's QSA: the first entry whose partner has the signatory's name (the
// loose rule of _comparar_nomes first, then the same name), else the first whose
// representative has it; an entry that only looks alike is kept when no entry has the
// same name.
bool buscar_no_qsa(PyObject* self, PyObject* nome, PyObject* dados, QsaMatch& m) {
  m = QsaMatch{};
  if (!PyDict_Check(dados)) {
    PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)",
                 "dados_receita", "dict", Py_TYPE(dados)->tp_name);
    return false;
  }
  Ref empty(PyList_New(0));
  if (!empty) return false;
  Ref socios = get(dados, SV_NAME("socios"), empty.get());
  if (!socios) return false;
  std::u32string fnome;
  if (!fold_name(self, nome, fnome)) return false;
  bool done = false;
  auto consider = [&](PyObject* socio, PyObject* outro, bool via_rep) -> int {
    Ref r = sv::call_method(self, SV_NAME("_comparar_nomes"), {nome, outro});
    if (!r) return -1;
    int t = PyObject_IsTrue(r.get());
    if (t <= 0) return t;
    std::u32string foutro;
    if (!fold_name(self, outro, foutro)) return -1;
    if (names::same_name(fnome, foutro)) {
      // His own entry wins over his representing another partner.
      if (m.kind != QsaMatch::Same) m = QsaMatch{QsaMatch::Same, Ref::borrow(socio), via_rep};
      else if (!via_rep) m = QsaMatch{QsaMatch::Same, Ref::borrow(socio), false};
      done = !via_rep;
    } else if (m.kind == QsaMatch::None && names::words(fnome).size() >= 2) {
      m = QsaMatch{QsaMatch::Similar, Ref::borrow(socio), via_rep};
    }
    return 1;
  };
  bool ok = for_each(socios.get(), [&](PyObject* socio) -> int {
    Ref socio_nome = get(socio, SV_NAME("nome"), SV_NAME(""));
    if (!socio_nome || consider(socio, socio_nome.get(), false) < 0) return -1;
    if (done) return 0;
    Ref rep = get(socio, SV_NAME("nome_representante"), SV_NAME(""));
    if (!rep) return -1;
    int t = PyObject_IsTrue(rep.get());
    if (t < 0) return -1;
    if (t && consider(socio, rep.get(), true) < 0) return -1;
    return done ? 0 : 1;
  });
  return ok;
}

// The power a qualification text gives (None or a non-str says nothing).
names::Power power_of(PyObject* self, PyObject* qualificacao) {
  if (qualificacao == nullptr || !PyUnicode_Check(qualificacao)) return names::Power::Unknown;
  std::u32string f;
  if (!fold_name(self, qualificacao, f)) return names::Power::Unknown;
  return names::power_of(f);
}

// Whether any entry of the record's QSA administers the company itself: 1, 0, -1 on error.
int qsa_has_administrator(PyObject* self, PyObject* dados) {
  Ref empty(PyList_New(0));
  if (!empty) return -1;
  Ref socios = get(dados, SV_NAME("socios"), empty.get());
  if (!socios) return -1;
  int found = 0;
  bool ok = for_each(socios.get(), [&](PyObject* socio) -> int {
    Ref q = get(socio, SV_NAME("qualificacao"), Py_None);
    if (!q) return -1;
    if (PyErr_Occurred()) return -1;
    if (power_of(self, q.get()) == names::Power::Administers) found = 1;
    if (PyErr_Occurred()) return -1;
    return found ? 0 : 1;
  });
  return ok ? found : -1;
}

// What a same-name match gives: the qualification to show and whether it carries power.
// A partner signs by his own qualification. A partner company's representative acts for
// that company: he signs for this one when the partner company administers it, or when
// the QSA names no administrator at all (the partners then administer, each through its
// own administrator) and he administers the partner company.
struct Decision {
  names::Power power = names::Power::Unknown;
  Ref qualificacao;  // the signatory's own qualification in the entry
  Ref mostrada;      // the qualification the message shows
};

bool decide(PyObject* self, PyObject* dados, const QsaMatch& m, Decision& d) {
  Ref q = get(m.entry.get(), SV_NAME("qualificacao"), Py_None);
  if (!q) return false;
  if (!m.via_rep) {
    d.power = power_of(self, q.get());
    d.qualificacao = Ref::borrow(q.get());
    d.mostrada = Ref::borrow(q.get());
    return !PyErr_Occurred();
  }
  Ref qrep = get(m.entry.get(), SV_NAME("qualificacao_representante"), Py_None);
  Ref socio = qrep ? get(m.entry.get(), SV_NAME("nome"), SV_NAME("")) : Ref();
  if (!socio) return false;
  d.qualificacao = Ref::borrow(qrep.get());
  names::Power do_socio = power_of(self, q.get());
  names::Power do_rep = power_of(self, qrep.get());
  if (PyErr_Occurred()) return false;
  if (do_socio == names::Power::Administers) {
    d.power = names::Power::Administers;
  } else if (do_rep == names::Power::Administers) {
    int adm = qsa_has_administrator(self, dados);
    if (adm < 0) return false;
    d.power = adm ? names::Power::DoesNotAdminister : names::Power::Administers;
  } else {
    d.power = do_rep == names::Power::Unknown ? names::Power::Unknown : names::Power::DoesNotAdminister;
  }
  int tq = PyObject_IsTrue(q.get());
  if (tq < 0) return false;
  d.mostrada = tq ? concat({SV_NAME("representante de "), socio.get(), SV_NAME(", "), q.get()})
                 : concat({SV_NAME("representante de "), socio.get()});
  return static_cast<bool>(d.mostrada);
}

}  // namespace

PyObject* verificar_poder_assinatura(PyObject*, PyObject* self, PyObject* const* args,
                                     Py_ssize_t nargs, PyObject* kwnames) {
  Ref a[2];
  if (!sv::parse(verificar_poder_assinatura_def, args, nargs, kwnames, a)) return nullptr;
  QsaMatch m;
  if (!buscar_no_qsa(self, a[0].get(), a[1].get(), m)) return nullptr;
  if (m.kind != QsaMatch::Same) return poder(false, Py_None);
  Decision d;
  if (!decide(self, a[1].get(), m, d)) return nullptr;
  if (d.power != names::Power::Administers) return poder(false, Py_None);
  return poder(true, d.qualificacao.get());
}

sv::Method verificar_poder_assinatura_def = {
    "_verificar_poder_assinatura", verificar_poder_assinatura,
    {{"nome_signatario", sv::T::Str}, {"dados_receita", sv::T::Dict}},
    "Verifica se o signatário está no QSA da empresa com poderes de administração.\n"
    "\n"
    "    O signatário precisa ter o mesmo nome de um sócio (ou do representante de um\n"
    "    sócio pessoa jurídica): as mesmas palavras na mesma ordem, conectivos (da, de,\n"
    "    do, das, dos, e) à parte, um nome do meio podendo vir abreviado à inicial, o\n"
    "    primeiro e o último nomes por extenso. A qualificação precisa ser de\n"
    "    administração (Administrador, Diretor, Presidente, Sócio-Administrador,\n"
    "    Sócio-Gerente, Titular, Empresário, Procurador...).\n"
    "\n"
    "    Returns:\n"
    "        tuple: (tem_poder, qualificacao)\n"
    "    "};

// ---------------------------------------------------------------------------
// _validar_assinaturas
// ---------------------------------------------------------------------------

namespace {

Ref campo_poder(PyObject* module, PyObject* status, PyObject* nome, PyObject* valor_receita,
                PyObject* mensagem, const Ref& evid, PyObject* campo = nullptr) {
  Ref cls = sv::global(module, SV_NAME("CampoVerificado"));
  if (!cls || !evid) return {};
  PyObject* nome_campo = campo ? campo : SV_NAME("Poder de Assinatura");
  if (valor_receita == nullptr)
    return sv::call(cls.get(), {},
                    {{"campo", nome_campo},
                     {"status", status},
                     {"valor_contrato", nome},
                     {"mensagem", mensagem},
                     {"evidencia", evid.get()}});
  return sv::call(cls.get(), {},
                  {{"campo", nome_campo},
                   {"status", status},
                   {"valor_contrato", nome},
                   {"valor_receita", valor_receita},
                   {"mensagem", mensagem},
                   {"evidencia", evid.get()}});
}

// The verified record of a signatory the engine could not name: pending, since a
// signature nobody can put a name to is a signature nobody has checked.
Ref nao_identificado(PyObject* module, PyObject* ass) {
  Ref tipo = attr(ass, SV_NAME("tipo_assinatura"));
  if (!tipo) return {};
  Ref campo_cls = sv::global(module, SV_NAME("CampoVerificado"));
  if (!campo_cls) return {};
  Ref evid = evidencia(SV_NAME("signatário sem nome"), Py_None);
  if (!evid) return {};
  Ref campo = sv::call(campo_cls.get(), {},
                       {{"campo", SV_NAME("Identificação")},
                        {"status", SV_NAME("pendente")},
                        {"mensagem", SV_NAME("Signatário não identificado")},
                        {"evidencia", evid.get()}});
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

// The evidence's QSA entry: {"nome", "qualificacao", "nome_representante",
// "qualificacao_representante", "via"}.
Ref qsa_de(const QsaMatch& m) {
  if (m.kind == QsaMatch::None) return Ref::borrow(Py_None);
  Ref v[4];
  const char* keys[] = {"nome", "qualificacao", "nome_representante", "qualificacao_representante"};
  for (int i = 0; i < 4; ++i) {
    v[i] = get(m.entry.get(), sv::intern(keys[i]), i == 0 ? SV_NAME("") : Py_None);
    if (!v[i]) return {};
    if (i >= 2) {  // an empty representative is no representative
      int t = PyObject_IsTrue(v[i].get());
      if (t < 0) return {};
      if (!t) v[i] = Ref::borrow(Py_None);
    }
  }
  return Ref(Py_BuildValue("{s:O,s:O,s:O,s:O,s:s}", "nome", v[0].get(), "qualificacao", v[1].get(),
                           "nome_representante", v[2].get(), "qualificacao_representante",
                           v[3].get(), "via", m.via_rep ? "representante" : "socio"));
}

// Who signs for nobody but themselves, by the kind of signature or the role written
// beside the name: a witness, or a guarantor, an intervening or consenting party, a
// spouse, an engineer in charge... A role that may be a company's (intervening party,
// engineer) counts only when the signatory is linked to no company.
const char* assina_por_si(PyObject* self, PyObject* ass, bool ligado) {
  static constexpr std::u32string_view sempre[] = {U"testemunha", U"testemunhas", U"avalista",
      U"avalistas", U"fiador", U"fiadora", U"fiadores", U"conjuge", U"anuente", U"solidario",
      U"solidaria"};
  static constexpr std::u32string_view sem_empresa[] = {U"interveniente", U"engenheiro",
      U"engenheira", U"tecnico", U"tecnica", U"arquiteto", U"arquiteta", U"crea", U"cau"};
  for (PyObject* key : {SV_NAME("tipo_assinatura"), SV_NAME("cargo")}) {
    Ref v = sv::getattr_opt(ass, key);
    if (!v) {
      if (PyErr_Occurred()) return nullptr;
      continue;
    }
    if (!PyUnicode_Check(v.get())) continue;
    std::u32string f;
    if (!fold_name(self, v.get(), f)) return nullptr;
    for (std::u32string_view w : names::words(f)) {
      if (w == U"testemunha" || w == U"testemunhas") return "Testemunha";
      for (auto x : sempre)
        if (w == x) return "Assina por si";
      if (!ligado)
        for (auto x : sem_empresa)
          if (w == x) return "Assina por si";
    }
  }
  return "";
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
  bool ligado = false;    // whether the contract links the signatory to a company
  Ref ligacao;            // that company as the contract names it (CNPJ or name)
  QsaMatch match;         // what the company's QSA says of the signatory
};

// The company's record: by CNPJ, then by folded company name.
bool company_record(Signatory& s, PyObject* cache) {
  Ref cnpj = attr(s.ass, SV_NAME("cnpj_empresa"));
  if (!cnpj) return false;
  int t = PyObject_IsTrue(cnpj.get());
  if (t < 0) return false;
  if (t) {
    s.ligado = true;
    s.ligacao = Ref::borrow(cnpj.get());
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
  s.ligado = true;
  s.ligacao = Ref::borrow(empresa.get());
  Ref chave = sv::call_method(s.self, SV_NAME("_normalizar_texto"), {empresa.get()});
  if (!chave) return false;
  s.dados = get(cache, chave.get(), Py_None);
  if (!s.dados) return false;
  s.found = PyObject_IsTrue(s.dados.get());
  return s.found >= 0;
}

// A signatory linked to no company: the cached company whose QSA has his name (the first
// in cache order; one that only has a similar name when none has his).
bool company_naming_signatory(Signatory& s, PyObject* cache) {
  Ref values = sv::call_method(cache, SV_NAME("values"), {});
  if (!values) return false;
  QsaMatch similar;
  Ref similar_dados;
  bool ok = for_each(values.get(), [&](PyObject* record) -> int {
    QsaMatch m;
    if (!buscar_no_qsa(s.self, s.nome.get(), record, m)) return -1;
    if (m.kind == QsaMatch::Same) {
      s.match = std::move(m);
      s.dados = Ref::borrow(record);
      return 0;
    }
    if (m.kind == QsaMatch::Similar && similar.kind == QsaMatch::None) {
      similar = std::move(m);
      similar_dados = Ref::borrow(record);
    }
    return 1;
  });
  if (!ok) return false;
  if (s.match.kind == QsaMatch::None && similar.kind != QsaMatch::None) {
    s.match = std::move(similar);
    s.dados = std::move(similar_dados);
  }
  s.found = s.match.kind != QsaMatch::None;
  return true;
}

// Why a name the QSA does not have may still be a reading fault, not an outsider: it is
// not shaped as a person's name, or it was read by OCR. Empty when the reading is sure.
bool motivo_incerto(Signatory& s, Ref& motivo) {
  motivo = Ref();
  std::u32string f;
  if (!fold_name(s.self, s.nome.get(), f)) return false;
  names::Flaw flaw = names::shape_flaw(f);
  if (flaw.kind) {
    if (flaw.word.empty()) {
      motivo = Ref(PyUnicode_FromString(flaw.kind));
    } else {
      Ref w(PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, flaw.word.data(),
                                      static_cast<Py_ssize_t>(flaw.word.size())));
      if (!w) return false;
      motivo = Ref(PyUnicode_FromFormat("%s: %U", flaw.kind, w.get()));
    }
    return static_cast<bool>(motivo);
  }
  Ref origem = optional_attr(s.ass, SV_NAME("origem"));
  if (!origem) return false;
  if (origem.get() == Py_None) return true;
  Ref ocr = PyDict_Check(origem.get()) ? get(origem.get(), SV_NAME("ocr"), Py_False)
                                       : optional_attr(origem.get(), SV_NAME("ocr"));
  if (!ocr) return false;
  int t = PyObject_IsTrue(ocr.get());
  if (t < 0) return false;
  if (t) motivo = Ref::borrow(SV_NAME("lido por OCR"));
  return true;
}

bool add_field(Signatory& s, PyObject* status, PyObject* valor_receita, PyObject* mensagem,
               PyObject* regra, PyObject* problema = nullptr) {
  Ref empresa = empresa_de(s.dados.get());
  if (!empresa) return false;
  Ref qsa = qsa_de(s.match);
  if (!qsa) return false;
  Ref c = campo_poder(s.module, status, s.nome.get(), valor_receita, mensagem,
                      evidencia(regra, empresa.get(), qsa.get()));
  if (!c || PyList_Append(s.campos.get(), c.get()) < 0) return false;
  return problema == nullptr || PyList_Append(s.problemas.get(), problema) == 0;
}

// The signing power field: approved only for the same name under an administering
// qualification; rejected only when the company's QSA is known, has no such name, and the
// name was read with certainty; pending in every other case, with the reason.
bool power_field(Signatory& s) {
  PyObject* nome = s.nome.get();
  Ref msg;
  if (s.match.kind == QsaMatch::Same) {
    Decision d;
    if (!decide(s.self, s.dados.get(), s.match, d)) return false;
    s.qualificacao = Ref::borrow(d.qualificacao.get());
    int q = PyObject_IsTrue(d.mostrada.get());
    if (q < 0) return false;
    if (d.power == names::Power::Administers) {
      s.tem = Ref::borrow(Py_True);
      Ref mensagem = concat({SV_NAME("Signatário tem poder ("), d.mostrada.get(), SV_NAME(")")});
      if (mensagem && !s.ligado) {
        // Found by the scan of every verified company: say whose QSA it was.
        Ref razao = get(s.dados.get(), SV_NAME("razao_social"), Py_None);
        if (!razao) return false;
        int t = PyObject_IsTrue(razao.get());
        if (t < 0) return false;
        if (t) mensagem = concat({mensagem.get(), SV_NAME(" no QSA de "), razao.get()});
      }
      if (!mensagem || !add_field(s, SV_NAME("aprovado"), d.mostrada.get(), mensagem.get(),
                                  SV_NAME("mesmo nome no QSA, qualificação de administração")))
        return false;
      msg = concat({SV_NAME("✅ "), nome, SV_NAME(" TEM PODER ("), d.mostrada.get(), SV_NAME(")")});
    } else {
      Ref mensagem =
          d.power == names::Power::Unknown
              ? Ref::borrow(SV_NAME("Qualificação não informada no cadastro: confirmar no contrato "
                                    "social ou procuração"))
              : concat({d.mostrada.get(), SV_NAME(" sem poderes de administração no cadastro: "
                                                  "confirmar no contrato social ou procuração")});
      if (!mensagem || !add_field(s, SV_NAME("pendente"), q ? d.mostrada.get() : Py_None,
                                  mensagem.get(), SV_NAME("qualificação sem poderes de administração"),
                                  mensagem.get()))
        return false;
      msg = concat({SV_NAME("⚠️ "), nome, SV_NAME(" - "), mensagem.get()});
    }
  } else if (s.match.kind == QsaMatch::Similar) {
    Ref socio = get(s.match.entry.get(), s.match.via_rep ? SV_NAME("nome_representante") : SV_NAME("nome"),
                    SV_NAME(""));
    Ref q = socio ? get(s.match.entry.get(),
                        s.match.via_rep ? SV_NAME("qualificacao_representante") : SV_NAME("qualificacao"),
                        Py_None)
                  : Ref();
    if (!q) return false;
    int tq = PyObject_IsTrue(q.get());
    if (tq < 0) return false;
    Ref mensagem = tq ? concat({SV_NAME("Nome semelhante no QSA: "), socio.get(), SV_NAME(" ("), q.get(),
                                SV_NAME("): confirmar identidade")})
                      : concat({SV_NAME("Nome semelhante no QSA: "), socio.get(),
                                SV_NAME(": confirmar identidade")});
    if (!mensagem || !add_field(s, SV_NAME("pendente"), socio.get(), mensagem.get(),
                                SV_NAME("nome semelhante, não o mesmo"), mensagem.get()))
      return false;
    msg = concat({SV_NAME("⚠️ "), nome, SV_NAME(" - "), mensagem.get()});
  } else if (s.found) {
    Ref motivo;
    if (!motivo_incerto(s, motivo)) return false;
    if (motivo) {
      Ref mensagem = concat({SV_NAME("Signatário incerto ("), motivo.get(), SV_NAME("): "), nome});
      if (!mensagem || !add_field(s, SV_NAME("pendente"), nullptr, mensagem.get(),
                                  SV_NAME("leitura incerta do nome"), mensagem.get()))
        return false;
      msg = concat({SV_NAME("⚠️ "), mensagem.get()});
    } else {
      Ref resumo = resumo_qsa(s.dados.get());
      if (!resumo || !add_field(s, SV_NAME("reprovado"), resumo.get(),
                                SV_NAME("Signatário NÃO encontrado no QSA"),
                                SV_NAME("nome ausente do QSA da empresa"),
                                SV_NAME("Signatário sem poder de assinatura")))
        return false;
      msg = concat({SV_NAME("❌ "), nome, SV_NAME(" NÃO TEM PODER")});
    }
  } else {
    // Without the record of the company he signs for, nothing decides: another party's
    // QSA says nothing of his power here.
    Ref mensagem = s.ligado ? concat({SV_NAME("Não foi possível verificar: empresa representada ("),
                                      s.ligacao.get(), SV_NAME(") sem registro verificado")})
                            : Ref::borrow(SV_NAME("Não foi possível verificar"));
    if (!mensagem || !add_field(s, SV_NAME("pendente"), nullptr, mensagem.get(),
                                s.ligado ? SV_NAME("empresa representada não verificada")
                                         : SV_NAME("nenhum QSA verificado tem o nome")))
      return false;
    msg = concat({SV_NAME("⚠️ "), nome, SV_NAME(" - não foi possível verificar")});
  }
  return msg && log(s.self, msg.get(), SV_NAME(""));
}

// The field of someone who signs for nobody but themselves: recorded, never counted.
bool self_field(Signatory& s, const char* quem) {
  Ref quem_s(PyUnicode_FromString(quem));
  if (!quem_s) return false;
  Ref mensagem = concat({quem_s.get(), SV_NAME(": não assina por empresa, sem poder a verificar")});
  if (!mensagem) return false;
  Ref regra(PyUnicode_FromString(quem[0] == 'T' ? "testemunha" : "assina por si"));
  if (!regra) return false;
  Ref c = campo_poder(s.module, SV_NAME("nao_verificado"), s.nome.get(), nullptr, mensagem.get(),
                      evidencia(regra.get(), Py_None));
  if (!c || PyList_Append(s.campos.get(), c.get()) < 0) return false;
  Ref msg = concat({SV_NAME("➖ "), s.nome.get(), SV_NAME(" - "), mensagem.get()});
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
    if (!add_field(s, SV_NAME("pendente"), nullptr, incerto.get(), SV_NAME("leitura incerta"),
                   incerto.get()))
      return false;
    msg = concat({SV_NAME("⚠️ "), s.nome.get(), SV_NAME(" - "), incerto.get()});
    if (!msg || !log(self, msg.get(), SV_NAME(""))) return false;
  } else {
    if (!company_record(s, cache)) return false;
    const char* por_si = assina_por_si(self, ass, s.ligado);
    if (!por_si) return false;
    if (*por_si) {
      if (!self_field(s, por_si)) return false;
    } else {
      bool ok = true;
      if (s.found)
        ok = buscar_no_qsa(self, s.nome.get(), s.dados.get(), s.match);
      else if (!s.ligado)
        ok = company_naming_signatory(s, cache);
      if (!ok || !power_field(s)) return false;
    }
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
