// ContractChecker._imprimir_relatorio: the console report printed through the builtin print.
#include "contract/checker/checker.hpp"

namespace checker {

namespace {

// Heavy rule that frames the report: printed after a leading empty line at the top, again below
// the verdict line, and after an empty line at the very end.
PyObject* heavy() { return SV_NAME("============================================================"); }
// Light rule used by section() above and below each section title.
PyObject* light() {
  return SV_NAME(
      "────────────────────────────────────────────────────────────");
}

// Prints the light-rule section heading: empty line, rule, title, rule.
bool section(PyObject* module, PyObject* title) {
  Ref open = concat({SV_NAME("\n"), light()});
  return open && print(module, open.get()) && print(module, title) && print(module, light());
}

// Joins the parts with concat and prints them as one line. Returns false with the Python error
// left set when either step fails.
bool line(PyObject* module, std::initializer_list<PyObject*> parts) {
  Ref s = concat(parts);
  return s && print(module, s.get());
}

// Prints the label followed by the list's length. The length is read with PyList_GET_SIZE, so
// `list` must already be a list, as sv::parse typed it in imprimir_relatorio_def.
bool count_line(PyObject* module, PyObject* label, PyObject* list) {
  Ref n(PyLong_FromSsize_t(PyList_GET_SIZE(list)));
  return n && line(module, {label, n.get()});
}

bool items(PyObject* module, PyObject* title, PyObject* list) {
  // An empty list prints nothing at all, not even its title.
  if (PyList_GET_SIZE(list) == 0) return true;
  if (!print(module, title)) return false;
  return for_each(list, [&](PyObject* label) {
    return line(module, {SV_NAME("      • "), label});
  });
}

// "      <emoji> <campo>: <mensagem>" for every field of a record.
bool field_lines(PyObject* module, PyObject* record) {
  Ref campos = attr(record, SV_NAME("campos"));
  if (!campos) return false;
  return for_each(campos.get(), [&](PyObject* campo) {
    Ref emoji = attr(campo, SV_NAME("emoji"));
    if (!emoji) return false;
    Ref nome = attr(campo, SV_NAME("campo"));
    if (!nome) return false;
    Ref mensagem = attr(campo, SV_NAME("mensagem"));
    if (!mensagem) return false;
    return line(module, {SV_NAME("      "), emoji.get(), SV_NAME(" "), nome.get(), SV_NAME(": "),
                         mensagem.get()});
  });
}

// The first true of obj.<names...>, else `fallback`.
Ref first_true_or(PyObject* obj, std::initializer_list<PyObject*> names, PyObject* fallback) {
  // Names are tried in order and the first truthy value wins. For example, an empty
  // razao_social_receita with razao_social_contrato "X" yields "X". A failed attribute read or
  // truth test returns an empty Ref with the error set.
  for (PyObject* n : names) {
    Ref v = attr(obj, n);
    if (!v) return {};
    int t = PyObject_IsTrue(v.get());
    if (t < 0) return {};
    if (t) return v;
  }
  // No name gave a truthy value, so the caller gets a borrowed reference to the fallback.
  return Ref::borrow(fallback);
}

// attr_true gives -1 on error, so `ok` is false then. The emoji still returned in that case must
// be ignored, which is why callers check `ok` before using it.
PyObject* status_emoji(PyObject* record, PyObject* flag, bool& ok) {
  int t = attr_true(record, flag);
  ok = t >= 0;
  return t > 0 ? SV_NAME("✅") : SV_NAME("❌");
}

// "      Fonte: <fonte> (referência <data>)" when the record came from a registry
// release of a known date (the local snapshot); nothing otherwise, nor for a record
// object without these attributes.
bool fonte_line(PyObject* module, PyObject* emp) {
  Ref data = sv::getattr_opt(emp, SV_NAME("data_referencia"));
  // A record without data_referencia prints nothing and succeeds, unless the lookup itself raised.
  if (!data) return !PyErr_Occurred();
  int t = PyObject_IsTrue(data.get());
  // A falsy reference date also prints nothing. Only a failed truth test (t < 0) reports failure.
  if (t <= 0) return t == 0;
  Ref fonte = sv::getattr_opt(emp, SV_NAME("fonte"));
  if (!fonte && PyErr_Occurred()) return false;
  // A missing or falsy fonte is shown as "N/A", while the date is still printed.
  t = fonte ? PyObject_IsTrue(fonte.get()) : 0;
  if (t < 0) return false;
  return line(module, {SV_NAME("      Fonte: "), t ? fonte.get() : SV_NAME("N/A"),
                       SV_NAME(" (referência "), data.get(), SV_NAME(")")});
}

bool empresa_block(PyObject* module, PyObject* emp) {
  bool ok;
  PyObject* status = status_emoji(emp, SV_NAME("empresa_ativa"), ok);
  if (!ok) return false;
  Ref nome = first_true_or(emp, {SV_NAME("razao_social_receita"), SV_NAME("razao_social_contrato")},
                           SV_NAME("N/A"));
  if (!nome || !line(module, {SV_NAME("\n   "), status, SV_NAME(" "), nome.get()})) return false;
  Ref cnpj = first_true_or(emp, {SV_NAME("cnpj")}, SV_NAME("N/A"));
  if (!cnpj) return false;
  Ref cnpj_line = concat({SV_NAME("      CNPJ: "), cnpj.get()});
  // The CNPJ text is printed with the third argument false. The next print adds either the search
  // note or an empty string.
  if (!cnpj_line || !print(module, cnpj_line.get(), false)) return false;
  // attr_true returns -1 on error, otherwise 0 or 1, so only the negative case aborts.
  int por_busca = attr_true(emp, SV_NAME("cnpj_buscado_por_nome"));
  if (por_busca < 0) return false;
  if (!print(module, por_busca ? SV_NAME(" (encontrado por busca)") : SV_NAME(""))) return false;
  if (!fonte_line(module, emp)) return false;
  return field_lines(module, emp);
}

bool assinatura_block(PyObject* module, PyObject* ass) {
  bool ok;
  PyObject* status = status_emoji(ass, SV_NAME("tem_poder_assinatura"), ok);
  if (!ok) return false;
  Ref nome = attr(ass, SV_NAME("nome_signatario"));
  if (!nome || !line(module, {SV_NAME("\n   "), status, SV_NAME(" "), nome.get()})) return false;
  Ref cargo = attr(ass, SV_NAME("cargo"));
  if (!cargo) return false;
  // The Cargo line appears only when the value is truthy, so an empty or None cargo leaves no
  // line.
  int t = PyObject_IsTrue(cargo.get());
  if (t < 0) return false;
  if (t && !line(module, {SV_NAME("      Cargo: "), cargo.get()})) return false;
  return field_lines(module, ass);
}

bool metric_line(PyObject* module, PyObject* metricas, PyObject* name, PyObject* label,
                 PyObject* format, PyObject* suffix) {
  Ref v = attr(metricas, name);
  if (!v) return false;
  // The metric value is formatted with a Python format spec. For example, tokens 12345 with ","
  // gives "12,345", cost 0.01234 with ".4f" gives "0.0123", and time 3.14 with ".1f" gives "3.1".
  Ref formatted(PyObject_Format(v.get(), format));
  return formatted && line(module, {label, formatted.get(), suffix});
}

// "   OCR: páginas 1, 2 — confiança média 94% (limiar 80%)" when pages were read by OCR.
bool ocr_line(PyObject* module, PyObject* metricas) {
  Ref ocr = sv::getattr_opt(metricas, SV_NAME("ocr"));
  // A missing ocr attribute prints nothing unless the lookup raised. None on the next line
  // likewise means no pages were read by OCR.
  if (!ocr) return !PyErr_Occurred();
  if (ocr.get() == Py_None) return true;
  Ref paginas = get(ocr.get(), SV_NAME("paginas"), Py_None);
  if (!paginas) return false;
  Ref numeros(PyList_New(0));
  if (!numeros) return false;
  // Each page number is turned into a str so PyUnicode_Join can accept it. Pages [{"pagina": 1},
  // {"pagina": 2}] become "1, 2".
  bool ok = for_each(paginas.get(), [&](PyObject* pagina) {
    Ref n = get(pagina, SV_NAME("pagina"), Py_None);
    if (!n) return false;
    Ref s(PyObject_Str(n.get()));
    return s && PyList_Append(numeros.get(), s.get()) == 0;
  });
  if (!ok) return false;
  Ref lista(PyUnicode_Join(SV_NAME(", "), numeros.get()));
  if (!lista) return false;
  Ref media = get(ocr.get(), SV_NAME("confianca_media"), Py_None);
  if (!media) return false;
  // ".0f" rounds to a whole number, so a mean confidence of 93.6 shows as "94".
  Ref media_txt(PyObject_Format(media.get(), SV_NAME(".0f")));
  if (!media_txt) return false;
  Ref limiar = get(ocr.get(), SV_NAME("limiar_confianca"), Py_None);
  if (!limiar) return false;
  Ref limiar_txt(PyObject_Format(limiar.get(), SV_NAME(".0f")));
  if (!limiar_txt) return false;
  return line(module, {SV_NAME("   OCR: páginas "), lista.get(), SV_NAME(" — confiança média "),
                       media_txt.get(), SV_NAME("% (limiar "), limiar_txt.get(), SV_NAME("%)")});
}

PyObject* verdict_emoji(PyObject* resultado) {
  // Only an exact match of these three strings picks a known emoji. Any other verdict shows "❓".
  if (PyUnicode_CompareWithASCIIString(resultado, "APROVADO") == 0) return SV_NAME("✅");
  if (PyUnicode_CompareWithASCIIString(resultado, "REPROVADO") == 0) return SV_NAME("❌");
  if (PyUnicode_CompareWithASCIIString(resultado, "PENDENTE") == 0) return SV_NAME("⚠️");
  return SV_NAME("❓");
}

}  // namespace

PyObject* imprimir_relatorio(PyObject* module, PyObject*, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames) {
  // Slots follow the parameter order of imprimir_relatorio_def. Slot 1 is justificativa and slot 7
  // is dados_contrato.
  Ref a[9];
  if (!sv::parse(imprimir_relatorio_def, args, nargs, kwnames, a)) return nullptr;
  PyObject* resultado = a[0].get();
  PyObject* aprovados = a[2].get();
  PyObject* reprovados = a[3].get();
  PyObject* pendentes = a[4].get();
  PyObject* empresas = a[5].get();
  PyObject* assinaturas = a[6].get();
  PyObject* metricas = a[8].get();

  // Repeats the emoji string three times, so "✅" becomes "✅✅✅", one triple on each side of the
  // verdict.
  Ref triple(PySequence_Repeat(verdict_emoji(resultado), 3));
  if (!triple) return nullptr;
  Ref top = concat({SV_NAME("\n"), heavy()});
  bool ok = top && print(module, top.get()) &&
            line(module, {triple.get(), SV_NAME(" RESULTADO FINAL: "), resultado, SV_NAME(" "),
                          triple.get()}) &&
            print(module, heavy()) && line(module, {SV_NAME("   "), a[1].get()}) &&
            section(module, SV_NAME("📋 CAMPOS VERIFICADOS")) &&
            count_line(module, SV_NAME("   ✅ Aprovados: "), aprovados) &&
            count_line(module, SV_NAME("   ❌ Reprovados: "), reprovados) &&
            count_line(module, SV_NAME("   ⚠️ Pendentes: "), pendentes) &&
            items(module, SV_NAME("\n   ✅ APROVADOS:"), aprovados) &&
            items(module, SV_NAME("\n   ❌ REPROVADOS:"), reprovados) &&
            items(module, SV_NAME("\n   ⚠️ PENDENTES:"), pendentes);
  if (!ok) return nullptr;

  // Each section heading carries its list's length: two companies give "🏢 EMPRESAS (2)".
  Ref n_empresas(PyLong_FromSsize_t(PyList_GET_SIZE(empresas)));
  if (!n_empresas) return nullptr;
  Ref titulo = concat({SV_NAME("🏢 EMPRESAS ("), n_empresas.get(), SV_NAME(")")});
  if (!titulo || !section(module, titulo.get())) return nullptr;
  // One block per company in list order. The first failing block stops the loop and the function
  // returns nullptr.
  if (!for_each(empresas, [&](PyObject* emp) { return empresa_block(module, emp); }))
    return nullptr;

  Ref n_assinaturas(PyLong_FromSsize_t(PyList_GET_SIZE(assinaturas)));
  if (!n_assinaturas) return nullptr;
  titulo = concat({SV_NAME("✍️ ASSINATURAS ("), n_assinaturas.get(), SV_NAME(")")});
  if (!titulo || !section(module, titulo.get())) return nullptr;
  if (!for_each(assinaturas, [&](PyObject* ass) { return assinatura_block(module, ass); }))
    return nullptr;

  // The three metric lines always print. The OCR line is added only when metricas carries OCR
  // data.
  ok = section(module, SV_NAME("💰 MÉTRICAS")) &&
       metric_line(module, metricas, SV_NAME("tokens"), SV_NAME("   Tokens: "), SV_NAME(","),
                   SV_NAME("")) &&
       metric_line(module, metricas, SV_NAME("cost_usd"), SV_NAME("   Custo: $"), SV_NAME(".4f"),
                   SV_NAME("")) &&
       metric_line(module, metricas, SV_NAME("time_seconds"), SV_NAME("   Tempo: "), SV_NAME(".1f"),
                   SV_NAME("s")) &&
       ocr_line(module, metricas);
  if (!ok) return nullptr;
  Ref bottom = concat({SV_NAME("\n"), heavy()});
  if (!bottom || !print(module, bottom.get())) return nullptr;
  // The report is only printed, so the Python-level result is None.
  Py_RETURN_NONE;
}

// sv::parse enforces these names, positions and types. The three campos lists and the two record
// lists must therefore be lists, as the PyList_GET_SIZE calls require.
sv::Method imprimir_relatorio_def = {"_imprimir_relatorio", imprimir_relatorio,
                                     {{"resultado_final", sv::T::Str},
                                      {"justificativa", sv::T::Str},
                                      {"campos_aprovados", sv::T::List},
                                      {"campos_reprovados", sv::T::List},
                                      {"campos_pendentes", sv::T::List},
                                      {"empresas", sv::T::List},
                                      {"assinaturas", sv::T::List},
                                      {"dados_contrato", sv::T::Dict},
                                      {"metricas", sv::T::Any}},
                                     "Imprime relatório detalhado."};

}  // namespace checker
