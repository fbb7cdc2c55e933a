// ContractChecker.verificar: file check, extraction, validations, field classification, verdict, result.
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

Ref pending_result() {
  Ref empty1(PyList_New(0)), empty2(PyList_New(0)), empty3(PyList_New(0)), empty4(PyList_New(0));
  Ref pendentes = list_of({SV_NAME("Extração de dados não disponível")});
  Ref d(PyDict_New());
  if (!empty1 || !empty2 || !empty3 || !empty4 || !pendentes || !d) return {};
  const std::pair<const char*, PyObject*> items[] = {
      {"resultado_final", SV_NAME("PENDENTE")},
      {"justificativa", SV_NAME("Sorvane não disponível. Instale com: pip install sorvane")},
      {"campos_aprovados", empty1.get()},
      {"campos_reprovados", empty2.get()},
      {"campos_pendentes", pendentes.get()},
      {"empresas", empty3.get()},
      {"assinaturas", empty4.get()}};
  for (const auto& [k, v] : items)
    if (PyDict_SetItemString(d.get(), k, v) < 0) return {};
  return d;
}

constexpr sv::Param kDocumento[] = {{"documento", sv::T::Any}};

}  // namespace

PyObject* verificar(PyObject* module, PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                    PyObject* kwnames) {
  Ref a[1];
  if (!sv::parse("verificar", kDocumento, args, nargs, kwnames, a)) return nullptr;

  // The document must exist.
  Ref path_cls = sv::global(module, SV_NAME("Path"));
  if (!path_cls) return nullptr;
  Ref documento = sv::call(path_cls.get(), {a[0].get()});
  if (!documento) return nullptr;
  Ref exists = sv::call_method(documento.get(), SV_NAME("exists"), {});
  if (!exists) return nullptr;
  int t = PyObject_IsTrue(exists.get());
  if (t < 0) return nullptr;
  if (!t) {
    Ref msg = concat({SV_NAME("Arquivo não encontrado: "), documento.get()});
    if (msg) PyErr_SetObject(PyExc_FileNotFoundError, msg.get());
    return nullptr;
  }

  // Header.
  {
    Ref top = concat({SV_NAME("\n"), heavy_rule()});
    if (!top || !log(self, top.get(), SV_NAME(""))) return nullptr;
    if (!log(self, SV_NAME("VERIFICAÇÃO DE LEGITIMIDADE DE CONTRATO"), SV_NAME("🔍")))
      return nullptr;
    Ref name = attr(documento.get(), SV_NAME("name"));
    if (!name) return nullptr;
    Ref arquivo = concat({SV_NAME("Arquivo: "), name.get()});
    if (!arquivo || !log(self, arquivo.get(), SV_NAME("📄"))) return nullptr;
    if (!log(self, heavy_rule(), SV_NAME(""))) return nullptr;
  }

  Ref ready = sv::call_method(self, SV_NAME("_init_sorvane"), {});
  if (!ready) return nullptr;
  t = PyObject_IsTrue(ready.get());
  if (t < 0) return nullptr;
  if (!t) return pending_result().release();

  // Extraction.
  if (!log(self, SV_NAME("\n📤 Extraindo dados do contrato..."), SV_NAME(""))) return nullptr;
  Ref client = attr(self, SV_NAME("_client"));
  if (!client) return nullptr;
  Ref path_text(PyObject_Str(documento.get()));
  if (!path_text) return nullptr;
  Ref extracao = sv::call_method(client.get(), SV_NAME("process"), {path_text.get()});
  if (!extracao) return nullptr;
  Ref empresas_raw = sv::call_method(extracao.get(), SV_NAME("get_result"), {SV_NAME("empresas")});
  if (!empresas_raw) return nullptr;
  Ref assinaturas_raw =
      sv::call_method(extracao.get(), SV_NAME("get_result"), {SV_NAME("assinaturas")});
  if (!assinaturas_raw) return nullptr;
  Ref dados_raw = sv::call_method(extracao.get(), SV_NAME("get_result"), {SV_NAME("dados_contrato")});
  if (!dados_raw) return nullptr;

  Ref empresas = extracted(module, empresas_raw.get(), SV_NAME("empresas"), SV_NAME("EmpresaExtraida"));
  if (!empresas) return nullptr;
  Ref assinaturas = extracted(module, assinaturas_raw.get(), SV_NAME("assinaturas"),
                              SV_NAME("AssinaturaExtraida"));
  if (!assinaturas) return nullptr;
  Ref dados_contrato(PyDict_New());
  if (!dados_contrato) return nullptr;
  t = PyObject_IsTrue(dados_raw.get());
  if (t < 0) return nullptr;
  if (t) {
    Ref raw = attr(dados_raw.get(), SV_NAME("raw_result"));
    if (!raw) return nullptr;
    t = PyObject_IsTrue(raw.get());
    if (t < 0) return nullptr;
    if (t) {
      dados_contrato = attr(dados_raw.get(), SV_NAME("raw_result"));
      if (!dados_contrato) return nullptr;
    }
  }

  {
    Ref n(PyLong_FromSsize_t(PyList_GET_SIZE(empresas.get())));
    Ref msg = n ? concat({SV_NAME("Empresas extraídas: "), n.get()}) : Ref();
    if (!msg || !log(self, msg.get(), SV_NAME("🏢"))) return nullptr;
    n = Ref(PyLong_FromSsize_t(PyList_GET_SIZE(assinaturas.get())));
    msg = n ? concat({SV_NAME("Assinaturas extraídas: "), n.get()}) : Ref();
    if (!msg || !log(self, msg.get(), SV_NAME("✍️"))) return nullptr;
    if (!log(self, SV_NAME("\n🔍 Validando empresas na Receita Federal..."), SV_NAME("")))
      return nullptr;
  }

  // Validation.
  Ref r = sv::call_method(self, SV_NAME("_validar_empresas"), {empresas.get()});
  if (!r) return nullptr;
  Ref pair[2];
  if (!sv::unpack(r.get(), pair, 2)) return nullptr;
  Ref empresas_verificadas = std::move(pair[0]);
  Ref cache = std::move(pair[1]);
  Ref assinaturas_verificadas =
      sv::call_method(self, SV_NAME("_validar_assinaturas"), {assinaturas.get(), cache.get()});
  if (!assinaturas_verificadas) return nullptr;

  // Fields read from a scanned page below the OCR confidence threshold are never
  // approved: they go to manual review before the verdict counts them.
  {
    Ref downgrade = sv::import_from("sorvane.engine.ocr", "downgrade_low_confidence");
    if (!downgrade) return nullptr;
    Ref changed = sv::call(downgrade.get(), {extracao.get(), empresas_verificadas.get(),
                                             assinaturas_verificadas.get()});
    if (!changed) return nullptr;
    if (!PyLong_CheckExact(changed.get())) {
      sv::return_type_error("int", changed.get());
      return nullptr;
    }
  }

  // Classification of every verified field.
  Buckets b{Ref(PyList_New(0)), Ref(PyList_New(0)), Ref(PyList_New(0))};
  if (!b.aprovados || !b.reprovados || !b.pendentes) return nullptr;
  Ref indisponivel;  // the first company problem saying the registry could not be asked
  bool ok = for_each(empresas_verificadas.get(), [&](PyObject* emp) {
    Ref nome = first_true(emp, {SV_NAME("razao_social_receita"), SV_NAME("razao_social_contrato"),
                                SV_NAME("cnpj")});
    return nome && classify_all(emp, nome.get(), b) && primeiro_indisponivel(emp, indisponivel);
  });
  if (!ok) return nullptr;
  Py_ssize_t n_assinaturas = 0;  // signatory records, identified or not
  ok = for_each(assinaturas_verificadas.get(), [&](PyObject* ass) {
    ++n_assinaturas;
    Ref nome = attr(ass, SV_NAME("nome_signatario"));
    return nome && classify_all(ass, nome.get(), b);
  });
  if (!ok) return nullptr;

  Py_ssize_t n_aprovados = PyList_GET_SIZE(b.aprovados.get());
  Py_ssize_t n_reprovados = PyList_GET_SIZE(b.reprovados.get());
  Py_ssize_t n_pendentes = PyList_GET_SIZE(b.pendentes.get());
  Ref total_aprovados(PyLong_FromSsize_t(n_aprovados));
  Ref total_reprovados(PyLong_FromSsize_t(n_reprovados));
  Ref total_pendentes(PyLong_FromSsize_t(n_pendentes));
  Ref total_campos(PyLong_FromSsize_t(n_aprovados + n_reprovados + n_pendentes));
  if (!total_aprovados || !total_reprovados || !total_pendentes || !total_campos) return nullptr;

  // Verdict: one rejected field outweighs any pending one; pending outweighs approved.
  // A pending verdict caused by a registry that could not be asked says so.
  // A run that verified nothing (nothing extracted, or only unidentified signatories)
  // proves nothing about the contract, and neither does one where nobody was seen
  // signing: both go to manual review, never to approval.
  PyObject* resultado_final;
  Ref justificativa;
  if (n_reprovados > 0) {
    resultado_final = SV_NAME("REPROVADO");
    justificativa = concat({total_reprovados.get(), SV_NAME(" campo(s) reprovado(s)")});
  } else if (n_pendentes > 0) {
    resultado_final = SV_NAME("PENDENTE");
    justificativa = indisponivel ? std::move(indisponivel)
                                 : concat({total_pendentes.get(),
                                           SV_NAME(" campo(s) requer(em) análise manual")});
  } else if (n_aprovados == 0) {
    resultado_final = SV_NAME("PENDENTE");
    justificativa = Ref::borrow(SV_NAME("Nenhum campo verificado: requer análise manual"));
  } else if (n_assinaturas == 0) {
    resultado_final = SV_NAME("PENDENTE");
    justificativa = Ref::borrow(SV_NAME("Nenhum signatário identificado: requer análise manual"));
  } else {
    resultado_final = SV_NAME("APROVADO");
    justificativa = concat({SV_NAME("Todos os "), total_aprovados.get(),
                            SV_NAME(" campos verificados foram aprovados")});
  }
  if (!justificativa) return nullptr;

  t = attr_true(self, SV_NAME("verbose"));
  if (t < 0) return nullptr;
  if (t) {
    Ref relatorio = attr(self, SV_NAME("_imprimir_relatorio"));
    if (!relatorio) return nullptr;
    Ref metricas = attr(extracao.get(), SV_NAME("total_metrics"));
    if (!metricas) return nullptr;
    if (!sv::call(relatorio.get(), {},
                  {{"resultado_final", resultado_final},
                   {"justificativa", justificativa.get()},
                   {"campos_aprovados", b.aprovados.get()},
                   {"campos_reprovados", b.reprovados.get()},
                   {"campos_pendentes", b.pendentes.get()},
                   {"empresas", empresas_verificadas.get()},
                   {"assinaturas", assinaturas_verificadas.get()},
                   {"dados_contrato", dados_contrato.get()},
                   {"metricas", metricas.get()}}))
      return nullptr;
  }

  // Result.
  Ref empresas_out = dump_all(empresas_verificadas.get());
  if (!empresas_out) return nullptr;
  Ref assinaturas_out = dump_all(assinaturas_verificadas.get());
  if (!assinaturas_out) return nullptr;
  Ref metricas = attr(extracao.get(), SV_NAME("total_metrics"));
  if (!metricas) return nullptr;
  Ref tokens = attr(metricas.get(), SV_NAME("tokens"));
  if (!tokens) return nullptr;
  Ref custo = attr(metricas.get(), SV_NAME("cost_usd"));
  if (!custo) return nullptr;
  Ref tempo = attr(metricas.get(), SV_NAME("time_seconds"));
  if (!tempo) return nullptr;
  Ref metricas_out(PyDict_New());
  if (!metricas_out || PyDict_SetItemString(metricas_out.get(), "tokens", tokens.get()) < 0 ||
      PyDict_SetItemString(metricas_out.get(), "custo_usd", custo.get()) < 0 ||
      PyDict_SetItemString(metricas_out.get(), "tempo_segundos", tempo.get()) < 0)
    return nullptr;
  // Scanned pages: which were read by OCR and how confidently (absent for typed PDFs).
  Ref ocr = sv::getattr_opt(metricas.get(), SV_NAME("ocr"));
  if (!ocr && PyErr_Occurred()) return nullptr;
  if (ocr && ocr.get() != Py_None &&
      PyDict_SetItemString(metricas_out.get(), "ocr", ocr.get()) < 0)
    return nullptr;

  Ref out(PyDict_New());
  if (!out) return nullptr;
  const std::pair<const char*, PyObject*> items[] = {
      {"resultado_final", resultado_final},
      {"justificativa", justificativa.get()},
      {"campos_aprovados", b.aprovados.get()},
      {"campos_reprovados", b.reprovados.get()},
      {"campos_pendentes", b.pendentes.get()},
      {"total_campos", total_campos.get()},
      {"total_aprovados", total_aprovados.get()},
      {"total_reprovados", total_reprovados.get()},
      {"total_pendentes", total_pendentes.get()},
      {"empresas", empresas_out.get()},
      {"assinaturas", assinaturas_out.get()},
      {"dados_contrato", dados_contrato.get()},
      {"metricas", metricas_out.get()}};
  for (const auto& [k, v] : items)
    if (PyDict_SetItemString(out.get(), k, v) < 0) return nullptr;
  return out.release();
}

const sv::MethodDef verificar_def = {
    "verificar", verificar,
    "verificar($self, documento)\n--\n\n"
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

}  // namespace checker
