// ContractChecker.verificar in named steps (file check, extraction, validations, field
// classification, verdict, result), the verdict rule and the PENDENTE result without a run.
#include "contract/checker/checker.hpp"

namespace checker {

namespace {

// "=" * 60
PyObject* heavy_rule() {
  return SV_NAME("============================================================");
}

// Builds records of `cls` from the list under `key` of an answer's raw_result; an
// empty list when the answer or its raw_result is false.
Ref extracted(PyObject* module, PyObject* answer, PyObject* key, PyObject* cls_name) {
  Ref out(PyList_New(0));
  if (!out) return {};
  int t = PyObject_IsTrue(answer);
  if (t < 0) return {};
  if (!t) return out;
  Ref raw = attr(answer, SV_NAME("raw_result"));
  if (!raw) return {};
  t = PyObject_IsTrue(raw.get());
  if (t < 0) return {};
  if (!t) return out;
  raw = attr(answer, SV_NAME("raw_result"));
  if (!raw) return {};
  Ref empty(PyList_New(0));
  if (!empty) return {};
  Ref items = get(raw.get(), key, empty.get());
  if (!items) return {};
  bool ok = for_each(items.get(), [&](PyObject* item) {
    Ref cls = sv::global(module, cls_name);
    if (!cls) return false;
    Ref rec = call_with_mapping(cls.get(), item);
    return rec && PyList_Append(out.get(), rec.get()) == 0;
  });
  return ok ? std::move(out) : Ref();
}

// The label lists and the classification of one verified field.
struct Buckets {
  Ref aprovados, reprovados, pendentes;
};

bool classify(PyObject* campo, PyObject* nome, Buckets& b) {
  Ref campo_nome = attr(campo, SV_NAME("campo"));
  if (!campo_nome) return false;
  Ref item = concat({campo_nome.get(), SV_NAME(" - "), nome});
  if (!item) return false;
  struct {
    PyObject* status;
    PyObject* list;
  } const rules[] = {{SV_NAME("aprovado"), b.aprovados.get()},
                     {SV_NAME("reprovado"), b.reprovados.get()},
                     {SV_NAME("pendente"), b.pendentes.get()}};
  for (const auto& rule : rules) {
    Ref status = attr(campo, SV_NAME("status"));
    if (!status) return false;
    int eq = PyObject_RichCompareBool(status.get(), rule.status, Py_EQ);
    if (eq < 0) return false;
    if (eq) return PyList_Append(rule.list, item.get()) == 0;
  }
  return true;
}

bool classify_all(PyObject* record, PyObject* nome, Buckets& b) {
  Ref campos = attr(record, SV_NAME("campos"));
  if (!campos) return false;
  return for_each(campos.get(), [&](PyObject* campo) { return classify(campo, nome, b); });
}

// The first true of record.a, record.b, else record.c (whatever it holds).
Ref first_true(PyObject* record, std::initializer_list<PyObject*> names) {
  Ref v;
  for (PyObject* n : names) {
    v = attr(record, n);
    if (!v) return {};
    int t = PyObject_IsTrue(v.get());
    if (t < 0) return {};
    if (t) return v;
  }
  return v;
}

// The first problem of a verified company that says its registry could not be asked,
// kept in `motivo` (left empty when there is none, or the record has no problem list).
bool primeiro_indisponivel(PyObject* emp, Ref& motivo) {
  if (motivo) return true;
  Ref problemas = sv::getattr_opt(emp, SV_NAME("problemas"));
  if (!problemas) return !PyErr_Occurred();
  return for_each(problemas.get(), [&](PyObject* p) {
    if (motivo || !PyUnicode_CheckExact(p)) return true;
    Py_ssize_t m = PyUnicode_Tailmatch(p, SV_NAME(CK_INDISPONIVEL), 0, PY_SSIZE_T_MAX, -1);
    if (m < 0) return false;
    if (m) motivo = Ref::borrow(p);
    return true;
  });
}

// [r.model_dump() for r in records]
Ref dump_all(PyObject* records) {
  Ref out(PyList_New(0));
  if (!out) return {};
  bool ok = for_each(records, [&](PyObject* r) {
    Ref d = sv::call_method(r, SV_NAME("model_dump"), {});
    return d && PyList_Append(out.get(), d.get()) == 0;
  });
  return ok ? std::move(out) : Ref();
}

// ---------------------------------------------------------------------------
// The steps of verificar, in order
// ---------------------------------------------------------------------------

// The document must exist: its Path, or nullptr with FileNotFoundError.
Ref existing_document(PyObject* module, PyObject* documento) {
  Ref path_cls = sv::global(module, SV_NAME("Path"));
  if (!path_cls) return {};
  Ref path = sv::call(path_cls.get(), {documento});
  if (!path) return {};
  Ref exists = sv::call_method(path.get(), SV_NAME("exists"), {});
  if (!exists) return {};
  int t = PyObject_IsTrue(exists.get());
  if (t < 0) return {};
  if (!t) {
    Ref msg = concat({SV_NAME("Arquivo não encontrado: "), path.get()});
    if (msg) PyErr_SetObject(PyExc_FileNotFoundError, msg.get());
    return {};
  }
  return path;
}

// Header.
bool log_header(PyObject* self, PyObject* documento) {
  Ref top = concat({SV_NAME("\n"), heavy_rule()});
  if (!top || !log(self, top.get(), SV_NAME(""))) return false;
  if (!log(self, SV_NAME("VERIFICAÇÃO DE LEGITIMIDADE DE CONTRATO"), SV_NAME("🔍"))) return false;
  Ref name = attr(documento, SV_NAME("name"));
  if (!name) return false;
  Ref arquivo = concat({SV_NAME("Arquivo: "), name.get()});
  if (!arquivo || !log(self, arquivo.get(), SV_NAME("📄"))) return false;
  return log(self, heavy_rule(), SV_NAME(""));
}

// What the engine read from the document.
struct Extraction {
  Ref extracao;  // the engine's ExtractionResult
  Ref empresas, assinaturas, dados_contrato;
};

// Extraction: the engine's answers as records, then their counts in the log.
bool extract(PyObject* module, PyObject* self, PyObject* documento, Extraction& x) {
  if (!log(self, SV_NAME("\n📤 Extraindo dados do contrato..."), SV_NAME(""))) return false;
  Ref client = attr(self, SV_NAME("_client"));
  if (!client) return false;
  Ref path_text(PyObject_Str(documento));
  if (!path_text) return false;
  x.extracao = sv::call_method(client.get(), SV_NAME("process"), {path_text.get()});
  if (!x.extracao) return false;
  PyObject* extracao = x.extracao.get();
  Ref empresas_raw = sv::call_method(extracao, SV_NAME("get_result"), {SV_NAME("empresas")});
  if (!empresas_raw) return false;
  Ref assinaturas_raw = sv::call_method(extracao, SV_NAME("get_result"), {SV_NAME("assinaturas")});
  if (!assinaturas_raw) return false;
  Ref dados_raw = sv::call_method(extracao, SV_NAME("get_result"), {SV_NAME("dados_contrato")});
  if (!dados_raw) return false;

  x.empresas = extracted(module, empresas_raw.get(), SV_NAME("empresas"), SV_NAME("EmpresaExtraida"));
  if (!x.empresas) return false;
  x.assinaturas = extracted(module, assinaturas_raw.get(), SV_NAME("assinaturas"),
                            SV_NAME("AssinaturaExtraida"));
  if (!x.assinaturas) return false;
  x.dados_contrato = Ref(PyDict_New());
  if (!x.dados_contrato) return false;
  int t = PyObject_IsTrue(dados_raw.get());
  if (t < 0) return false;
  if (t) {
    Ref raw = attr(dados_raw.get(), SV_NAME("raw_result"));
    if (!raw) return false;
    t = PyObject_IsTrue(raw.get());
    if (t < 0) return false;
    if (t) {
      x.dados_contrato = attr(dados_raw.get(), SV_NAME("raw_result"));
      if (!x.dados_contrato) return false;
    }
  }

  Ref n(PyLong_FromSsize_t(PyList_GET_SIZE(x.empresas.get())));
  Ref msg = n ? concat({SV_NAME("Empresas extraídas: "), n.get()}) : Ref();
  if (!msg || !log(self, msg.get(), SV_NAME("🏢"))) return false;
  n = Ref(PyLong_FromSsize_t(PyList_GET_SIZE(x.assinaturas.get())));
  msg = n ? concat({SV_NAME("Assinaturas extraídas: "), n.get()}) : Ref();
  return msg && log(self, msg.get(), SV_NAME("✍️"));
}

// The verified records.
struct Verified {
  Ref empresas, assinaturas;
};

// Validation: the companies against the registry, then the signatories with the
// registry records the companies left in the cache.
bool validate(PyObject* self, const Extraction& x, Verified& v) {
  if (!log(self, SV_NAME("\n🔍 Validando empresas na Receita Federal..."), SV_NAME("")))
    return false;
  Ref r = sv::call_method(self, SV_NAME("_validar_empresas"), {x.empresas.get()});
  if (!r) return false;
  Ref pair[2];
  if (!sv::unpack(r.get(), pair, 2)) return false;
  v.empresas = std::move(pair[0]);
  Ref cache = std::move(pair[1]);
  v.assinaturas =
      sv::call_method(self, SV_NAME("_validar_assinaturas"), {x.assinaturas.get(), cache.get()});
  return static_cast<bool>(v.assinaturas);
}

// Fields read from a scanned page below the OCR confidence threshold are never
// approved: they go to manual review before the verdict counts them.
bool downgrade_low_confidence(PyObject* extracao, const Verified& v) {
  Ref downgrade = sv::import_from("sorvane.contract.ocr", "downgrade_low_confidence");
  if (!downgrade) return false;
  Ref changed = sv::call(downgrade.get(), {extracao, v.empresas.get(), v.assinaturas.get()});
  if (!changed) return false;
  if (!PyLong_CheckExact(changed.get())) {
    sv::return_type_error("int", changed.get());
    return false;
  }
  return true;
}

// A signer rejected as absent from the QSA, read from a document scanned by OCR with no
// word of where, may be a misreading: never rejected on that reading.
bool uncertain_ocr_reading(PyObject* extracao, const Verified& v) {
  Ref paginas = sv::getattr_opt(extracao, SV_NAME("ocr_pages"));
  if (!paginas) return !PyErr_Occurred();
  int t = PyObject_IsTrue(paginas.get());
  if (t <= 0) return t == 0;
  Ref fn = sv::import_from("sorvane.contract.countries.br.cobertura", "incerteza_ocr");
  if (!fn) return false;
  return static_cast<bool>(sv::call(fn.get(), {Py_True, v.assinaturas.get()}));
}

// Whether every party and every signature the document cites was verified: the
// "cobertura" of the result (None when the engine gives no page text) and the pending
// reasons for what was not.
struct Coverage {
  Ref cobertura = Ref::borrow(Py_None);
  Ref motivos;  // list of str, or empty
};

bool coverage(PyObject* self, const Extraction& x, const Verified& v, Coverage& cov) {
  Ref paginas = sv::getattr_opt(x.extracao.get(), SV_NAME("page_texts"));
  if (!paginas) return !PyErr_Occurred();
  if (!PyList_Check(paginas.get())) return true;
  // No page with text (a scan sent whole to the model): what the document cites is not known.
  bool algum_texto = false;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(paginas.get()) && !algum_texto; ++i) {
    PyObject* t = PyList_GET_ITEM(paginas.get(), i);
    if (!PyUnicode_Check(t)) continue;
    Ref limpo = sv::strip(t);
    if (!limpo) return false;
    algum_texto = PyUnicode_GET_LENGTH(limpo.get()) > 0;
  }
  if (!algum_texto) return true;
  Ref fn = sv::import_from("sorvane.contract.countries.br.cobertura", "avaliar_cobertura");
  if (!fn) return false;
  Ref comparar = attr(self, SV_NAME("_comparar_nomes"));
  if (!comparar) return false;
  Ref cob = sv::call(fn.get(), {paginas.get(), x.empresas.get(), v.empresas.get(),
                                v.assinaturas.get(), comparar.get()});
  if (!cob) return false;
  cov.motivos = attr(cob.get(), SV_NAME("motivos"));
  if (!cov.motivos) return false;
  if (!PyList_Check(cov.motivos.get())) {
    sv::return_type_error("list", cov.motivos.get());
    return false;
  }
  cov.cobertura = sv::call_method(cob.get(), SV_NAME("como_dict"), {});
  if (!cov.cobertura) return false;
  Ref suspender = sv::import_from("sorvane.contract.countries.br.cobertura", "rejeicoes_sem_parte");
  return suspender && sv::call(suspender.get(), {cob.get(), v.assinaturas.get()});
}

// The verified fields by status, and what the verdict needs besides their counts.
struct Classification {
  Buckets b;
  Ref indisponivel;               // the first company problem saying the registry could not be asked
  Ref motivos;                    // what keeps the whole contract pending (list of str)
  Py_ssize_t n_assinaturas = 0;   // signatory records, identified or not
};

// The contract-level reasons go to the pending list and to the justification: the
// parties and signatures cited and not verified, and a signature nobody was named for.
bool add_contract_reasons(const Verified& v, const Coverage& cov, Classification& c) {
  c.motivos = Ref(PyList_New(0));
  if (!c.motivos) return false;
  if (cov.motivos && PyList_SetSlice(c.motivos.get(), 0, 0, cov.motivos.get()) < 0) return false;
  bool sem_nome = false;
  bool ok = for_each(v.assinaturas.get(), [&](PyObject* ass) {
    Ref campos = attr(ass, SV_NAME("campos"));
    if (!campos) return false;
    return for_each(campos.get(), [&](PyObject* campo) {
      Ref nome = attr(campo, SV_NAME("campo"));
      Ref status = nome ? attr(campo, SV_NAME("status")) : Ref();
      if (!status) return false;
      int a = PyObject_RichCompareBool(nome.get(), SV_NAME("Identificação"), Py_EQ);
      int b = a > 0 ? PyObject_RichCompareBool(status.get(), SV_NAME("pendente"), Py_EQ) : 0;
      if (a < 0 || b < 0) return false;
      sem_nome |= b > 0;
      return true;
    });
  });
  if (!ok) return false;
  if (sem_nome && PyList_Append(c.motivos.get(), SV_NAME("Signatário não identificado")) < 0) return false;
  if (!cov.motivos) return true;
  return PyList_SetSlice(c.b.pendentes.get(), PY_SSIZE_T_MAX, PY_SSIZE_T_MAX, cov.motivos.get()) == 0;
}

// Classification of every verified field.
bool classify_fields(const Verified& v, Classification& c) {
  c.b = Buckets{Ref(PyList_New(0)), Ref(PyList_New(0)), Ref(PyList_New(0))};
  if (!c.b.aprovados || !c.b.reprovados || !c.b.pendentes) return false;
  bool ok = for_each(v.empresas.get(), [&](PyObject* emp) {
    Ref nome = first_true(emp, {SV_NAME("razao_social_receita"), SV_NAME("razao_social_contrato"),
                                SV_NAME("cnpj")});
    return nome && classify_all(emp, nome.get(), c.b) && primeiro_indisponivel(emp, c.indisponivel);
  });
  if (!ok) return false;
  return for_each(v.assinaturas.get(), [&](PyObject* ass) {
    ++c.n_assinaturas;
    Ref nome = attr(ass, SV_NAME("nome_signatario"));
    return nome && classify_all(ass, nome.get(), c.b);
  });
}

// The field totals as Python ints.
struct Totals {
  Ref aprovados, reprovados, pendentes, campos;
};

bool totals_of(const VerdictCounts& n, Totals& t) {
  t.aprovados = Ref(PyLong_FromSsize_t(n.aprovados));
  t.reprovados = Ref(PyLong_FromSsize_t(n.reprovados));
  t.pendentes = Ref(PyLong_FromSsize_t(n.pendentes));
  t.campos = Ref(PyLong_FromSsize_t(n.aprovados + n.reprovados + n.pendentes));
  return t.aprovados && t.reprovados && t.pendentes && t.campos;
}

PyObject* resultado_text(Resultado r) {
  switch (r) {
    case Resultado::Aprovado: return SV_NAME("APROVADO");
    case Resultado::Reprovado: return SV_NAME("REPROVADO");
    case Resultado::Pendente: break;
  }
  return SV_NAME("PENDENTE");
}

// The justification of a verdict. A pending verdict caused by a registry that could not
// be asked says so (`indisponivel`, the company problem, when there is one); else one
// kept pending by the whole contract names why (`motivos`).
Ref justification(Verdict v, const Totals& t, Ref indisponivel, PyObject* motivos) {
  switch (v.motivo) {
    case Motivo::CamposReprovados:
      return concat({t.reprovados.get(), SV_NAME(" campo(s) reprovado(s)")});
    case Motivo::CamposPendentes:
      if (indisponivel) return indisponivel;
      if (motivos && PyList_GET_SIZE(motivos) > 0) return Ref(PyUnicode_Join(SV_NAME("; "), motivos));
      return concat({t.pendentes.get(), SV_NAME(" campo(s) requer(em) análise manual")});
    case Motivo::NadaVerificado:
      return Ref::borrow(SV_NAME("Nenhum campo verificado: requer análise manual"));
    case Motivo::SemSignatario:
      return Ref::borrow(SV_NAME("Nenhum signatário identificado: requer análise manual"));
    case Motivo::TodosAprovados: break;
  }
  return concat({SV_NAME("Todos os "), t.aprovados.get(), SV_NAME(" campos verificados foram aprovados")});
}

// The report, when the checker is verbose.
bool print_report(PyObject* self, const Extraction& x, const Verified& v, const Classification& c,
                  PyObject* resultado_final, PyObject* justificativa) {
  int t = attr_true(self, SV_NAME("verbose"));
  if (t <= 0) return t == 0;
  Ref relatorio = attr(self, SV_NAME("_imprimir_relatorio"));
  if (!relatorio) return false;
  Ref metricas = attr(x.extracao.get(), SV_NAME("total_metrics"));
  if (!metricas) return false;
  return static_cast<bool>(sv::call(relatorio.get(), {},
                                    {{"resultado_final", resultado_final},
                                     {"justificativa", justificativa},
                                     {"campos_aprovados", c.b.aprovados.get()},
                                     {"campos_reprovados", c.b.reprovados.get()},
                                     {"campos_pendentes", c.b.pendentes.get()},
                                     {"empresas", v.empresas.get()},
                                     {"assinaturas", v.assinaturas.get()},
                                     {"dados_contrato", x.dados_contrato.get()},
                                     {"metricas", metricas.get()}}));
}

// The metrics of the result: tokens, cost and time, and the OCR pages when there were any.
Ref result_metrics(PyObject* extracao) {
  Ref metricas = attr(extracao, SV_NAME("total_metrics"));
  if (!metricas) return {};
  Ref tokens = attr(metricas.get(), SV_NAME("tokens"));
  if (!tokens) return {};
  Ref custo = attr(metricas.get(), SV_NAME("cost_usd"));
  if (!custo) return {};
  Ref tempo = attr(metricas.get(), SV_NAME("time_seconds"));
  if (!tempo) return {};
  Ref out(PyDict_New());
  if (!out || PyDict_SetItemString(out.get(), "tokens", tokens.get()) < 0 ||
      PyDict_SetItemString(out.get(), "custo_usd", custo.get()) < 0 ||
      PyDict_SetItemString(out.get(), "tempo_segundos", tempo.get()) < 0)
    return {};
  // Provider requests sent, answered or not (absent from an engine that does not count them).
  Ref requisicoes = sv::getattr_opt(metricas.get(), SV_NAME("requests"));
  if (!requisicoes && PyErr_Occurred()) return {};
  if (requisicoes && PyDict_SetItemString(out.get(), "requisicoes", requisicoes.get()) < 0)
    return {};
  // Scanned pages: which were read by OCR and how confidently (absent for typed PDFs).
  Ref ocr = sv::getattr_opt(metricas.get(), SV_NAME("ocr"));
  if (!ocr && PyErr_Occurred()) return {};
  if (ocr && ocr.get() != Py_None && PyDict_SetItemString(out.get(), "ocr", ocr.get()) < 0)
    return {};
  // Pages that gave no text (blank, unreadable), with the reason (absent when every page did).
  Ref sem_texto = sv::getattr_opt(metricas.get(), SV_NAME("paginas_sem_texto"));
  if (!sem_texto && PyErr_Occurred()) return {};
  if (sem_texto && sem_texto.get() != Py_None &&
      PyDict_SetItemString(out.get(), "paginas_sem_texto", sem_texto.get()) < 0)
    return {};
  return out;
}

// Result.
Ref result(const Extraction& x, const Verified& v, const Classification& c, const Totals& t,
           PyObject* resultado_final, PyObject* justificativa, PyObject* cobertura) {
  Ref empresas_out = dump_all(v.empresas.get());
  if (!empresas_out) return {};
  Ref assinaturas_out = dump_all(v.assinaturas.get());
  if (!assinaturas_out) return {};
  Ref metricas_out = result_metrics(x.extracao.get());
  if (!metricas_out) return {};
  Ref out(PyDict_New());
  if (!out) return {};
  const std::pair<const char*, PyObject*> items[] = {
      {"resultado_final", resultado_final},
      {"justificativa", justificativa},
      {"campos_aprovados", c.b.aprovados.get()},
      {"campos_reprovados", c.b.reprovados.get()},
      {"campos_pendentes", c.b.pendentes.get()},
      {"total_campos", t.campos.get()},
      {"total_aprovados", t.aprovados.get()},
      {"total_reprovados", t.reprovados.get()},
      {"total_pendentes", t.pendentes.get()},
      {"empresas", empresas_out.get()},
      {"assinaturas", assinaturas_out.get()},
      {"dados_contrato", x.dados_contrato.get()},
      {"metricas", metricas_out.get()}};
  for (const auto& [k, val] : items)
    if (PyDict_SetItemString(out.get(), k, val) < 0) return {};
  if (cobertura != Py_None && PyDict_SetItemString(out.get(), "cobertura", cobertura) < 0) return {};
  return out;
}

}  // namespace

// Verdict: one rejected field outweighs any pending one; pending outweighs approved.
// A run that verified nothing (nothing extracted, or only unidentified signatories)
// proves nothing about the contract, and neither does one where nobody was seen
// signing: both go to manual review, never to approval.
Verdict verdict(const VerdictCounts& n) noexcept {
  if (n.reprovados > 0) return {Resultado::Reprovado, Motivo::CamposReprovados};
  if (n.pendentes > 0) return {Resultado::Pendente, Motivo::CamposPendentes};
  if (n.aprovados == 0) return {Resultado::Pendente, Motivo::NadaVerificado};
  if (n.assinaturas == 0) return {Resultado::Pendente, Motivo::SemSignatario};
  return {Resultado::Aprovado, Motivo::TodosAprovados};
}

Ref pending_result(PyObject* justificativa, PyObject* campos_pendentes) {
  Ref pendentes(PySequence_List(campos_pendentes));
  Ref empty1(PyList_New(0)), empty2(PyList_New(0)), empty3(PyList_New(0)), empty4(PyList_New(0));
  Ref d(PyDict_New());
  if (!pendentes || !empty1 || !empty2 || !empty3 || !empty4 || !d) return {};
  const std::pair<const char*, PyObject*> items[] = {
      {"resultado_final", SV_NAME("PENDENTE")},
      {"justificativa", justificativa},
      {"campos_aprovados", empty1.get()},
      {"campos_reprovados", empty2.get()},
      {"campos_pendentes", pendentes.get()},
      {"empresas", empty3.get()},
      {"assinaturas", empty4.get()}};
  for (const auto& [k, v] : items)
    if (PyDict_SetItemString(d.get(), k, v) < 0) return {};
  return d;
}

PyObject* resultado_pendente(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Ref a[2];
  if (!sv::parse(resultado_pendente_def, args, nargs, kwnames, a)) return nullptr;
  return pending_result(a[0].get(), a[1].get()).release();
}

PyObject* verificar(PyObject* module, PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                    PyObject* kwnames) {
  Ref a[1];
  if (!sv::parse(verificar_def, args, nargs, kwnames, a)) return nullptr;
  Ref documento = existing_document(module, a[0].get());
  if (!documento || !log_header(self, documento.get())) return nullptr;

  Ref ready = sv::call_method(self, SV_NAME("_init_sorvane"), {});
  if (!ready) return nullptr;
  int t = PyObject_IsTrue(ready.get());
  if (t < 0) return nullptr;
  if (!t) {
    Ref pendentes = list_of({SV_NAME("Extração de dados não disponível")});
    if (!pendentes) return nullptr;
    return pending_result(SV_NAME("Sorvane não disponível. Instale com: pip install sorvane"),
                          pendentes.get())
        .release();
  }

  Extraction x;
  Verified v;
  Classification c;
  Coverage cov;
  if (!extract(module, self, documento.get(), x) || !validate(self, x, v) ||
      !downgrade_low_confidence(x.extracao.get(), v) || !uncertain_ocr_reading(x.extracao.get(), v) ||
      !coverage(self, x, v, cov) || !classify_fields(v, c) || !add_contract_reasons(v, cov, c))
    return nullptr;

  VerdictCounts counts{PyList_GET_SIZE(c.b.aprovados.get()), PyList_GET_SIZE(c.b.reprovados.get()),
                       PyList_GET_SIZE(c.b.pendentes.get()), c.n_assinaturas};
  Totals totals;
  if (!totals_of(counts, totals)) return nullptr;
  Verdict ver = verdict(counts);
  PyObject* resultado_final = resultado_text(ver.resultado);
  Ref justificativa = justification(ver, totals, std::move(c.indisponivel), c.motivos.get());
  if (!justificativa) return nullptr;
  if (!print_report(self, x, v, c, resultado_final, justificativa.get())) return nullptr;
  return result(x, v, c, totals, resultado_final, justificativa.get(), cov.cobertura.get()).release();
}

sv::Method verificar_def = {"verificar", verificar, {{"documento", sv::T::Any}},
    "Verifica a legitimidade de um contrato.\n"
    "\n"
    "        Args:\n"
    "            documento: Caminho do PDF do contrato\n"
    "\n"
    "        Returns:\n"
    "            Dict com:\n"
    "            - resultado_final: APROVADO, REPROVADO ou PENDENTE\n"
    "            - campos_aprovados: Lista de campos aprovados\n"
    "            - campos_reprovados: Lista de campos reprovados\n"
    "            - empresas: Dados das empresas verificadas\n"
    "            - assinaturas: Dados das assinaturas verificadas\n"
    "\n"
    "        Exemplo:\n"
    "            >>> resultado = checker.verificar(\"contrato.pdf\")\n"
    "            >>> print(resultado[\"resultado_final\"])\n"
    "            APROVADO\n"
    "        "};

sv::Func resultado_pendente_def = {
    "resultado_pendente", resultado_pendente,
    {{"justificativa", sv::T::Str}, {"campos_pendentes", sv::T::Any, sv::kEmptyTuple}},
    "O resultado PENDENTE de um documento que não pôde ser verificado.\n"
    "\n"
    "    O mesmo formato de ``ContractChecker.verificar`` sem os totais nem as métricas:\n"
    "    nenhum campo aprovado ou reprovado, nenhuma empresa, nenhuma assinatura.\n"
    "    "};

}  // namespace checker
