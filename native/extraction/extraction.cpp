// Module sorvane.extraction: exec step (names bound in module order), extraction
// modes and the direct document content.
#include "extraction/extraction.hpp"

#include <climits>
#include <cstring>

namespace extraction {

using sv::Ref;

// Out-of-range ints saturate instead of failing: PyLong_AsLongLongAndOverflow reports +1 or -1
// when the value does not fit in a long long, and those map to `hi` and `lo`. For example,
// clamp_int(10**30, 1, INT64_MAX) gives INT64_MAX and clamp_int(-5, 0, 100) gives 0.
std::int64_t clamp_int(PyObject* v, std::int64_t lo, std::int64_t hi) noexcept {
  int overflow = 0;
  long long x = PyLong_AsLongLongAndOverflow(v, &overflow);
  if (overflow > 0) return hi;
  if (overflow < 0) return lo;
  return x < lo ? lo : x > hi ? hi : x;
}

// ---------------------------------------------------------------------------
// normalize_mode
// ---------------------------------------------------------------------------

namespace {

// str.lower() of a stripped mode: ASCII in place of the interpreter's full rules.
Ref lower(PyObject* s) {
  // Non-ASCII strings go through the object's own lower() so the full Unicode rules apply. ASCII
  // strings are lowered here byte by byte.
  if (!PyUnicode_IS_ASCII(s)) return sv::call_method(s, SV_NAME("lower"), {});
  const Py_UCS1* src = PyUnicode_1BYTE_DATA(s);
  Py_ssize_t n = PyUnicode_GET_LENGTH(s);
  Py_ssize_t i = 0;
  while (i < n && !(src[i] >= 'A' && src[i] <= 'Z')) ++i;
  if (i == n) return Ref::borrow(s);
  // The input is ASCII and lowering keeps it ASCII, so the copy is created with max char 127.
  // Adding 32 maps 'A' (65) to 'a' (97).
  Ref out(PyUnicode_New(n, 127));
  if (!out) return {};
  Py_UCS1* dst = PyUnicode_1BYTE_DATA(out.get());
  for (Py_ssize_t j = 0; j < n; ++j) {
    Py_UCS1 c = src[j];
    dst[j] = (c >= 'A' && c <= 'Z') ? static_cast<Py_UCS1>(c + 32) : c;
  }
  return out;
}

}  // namespace

// The mode is stripped, lowercased and kept only if it is in the module's MODES global. For
// example, "  RAG " gives "rag", while "pdf" gives "text". MODES is looked up on every call, so
// rebinding it on the module changes which modes are accepted.
PyObject* normalize_mode(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames) {
  Ref a[1];
  if (!sv::parse(normalize_mode_def, args, nargs, kwnames, a)) return nullptr;
  PyObject* mode = a[0].get();
  // The empty check runs before strip. A blank string such as "   " strips to "", which is not in
  // MODES, so it still ends as "text".
  if (mode == Py_None || PyUnicode_GET_LENGTH(mode) == 0) mode = SV_NAME("text");
  Ref stripped = sv::strip(mode);
  if (!stripped) return nullptr;
  Ref m = lower(stripped.get());
  if (!m) return nullptr;
  Ref modes = sv::global(module, SV_NAME("MODES"));
  if (!modes) return nullptr;
  int found = PySequence_Contains(modes.get(), m.get());
  if (found < 0) return nullptr;
  // On a match, ownership of the lowered string passes to the caller. Otherwise the caller gets a
  // new reference to "text".
  return found ? m.release() : Py_NewRef(SV_NAME("text"));
}

sv::Func normalize_mode_def = {"normalize_mode", normalize_mode, {{"mode", sv::T::Str, {}, true}},
    "Normaliza o modo; valor desconhecido vira ``text``."};

// ---------------------------------------------------------------------------
// build_direct_content
// ---------------------------------------------------------------------------

namespace {

constexpr char kDataPrefix[] = "data:application/pdf;base64,";

// "data:application/pdf;base64," followed by the Base64 text of `doc`.
Ref data_url(PyObject* doc) {
  // Rejects documents whose Base64 length (about four characters per three bytes) plus the prefix
  // could pass PY_SSIZE_T_MAX. It raises MemoryError before anything is allocated.
  auto n = static_cast<std::size_t>(PyBytes_GET_SIZE(doc));
  constexpr std::size_t plen = sizeof(kDataPrefix) - 1;
  if (n / 3 >= static_cast<std::size_t>(PY_SSIZE_T_MAX) / 4 - plen) return Ref(PyErr_NoMemory());
  // The whole URL is one ASCII str, sized for the prefix plus the encoded text. The prefix is
  // copied and the Base64 is written straight into its buffer.
  Ref url(PyUnicode_New(static_cast<Py_ssize_t>(plen + base64_size(n)), 127));
  if (!url) return {};
  char* out = reinterpret_cast<char*>(PyUnicode_1BYTE_DATA(url.get()));
  std::memcpy(out, kDataPrefix, plen);
  base64_encode(reinterpret_cast<const unsigned char*>(PyBytes_AS_STRING(doc)), n, out + plen);
  return url;
}

// A dict of (key, value) pairs in order; values borrowed.
Ref make_dict(std::initializer_list<std::pair<PyObject*, PyObject*>> items) {
  // PyDict_SetItem takes its own references to keys and values. On a failed insert, the partly
  // filled dict is released by the Ref.
  Ref d(PyDict_New());
  if (!d) return {};
  for (auto& [k, v] : items) {
    if (PyDict_SetItem(d.get(), k, v) < 0) return {};
  }
  return d;
}

}  // namespace

// Returns [text_part, doc_part]. When the provider is exactly "google", the document goes as
// {"type": "image_url", "image_url": {"url": data_url}}. Every other provider string gets {"type":
// "file", "file": {"file_data": data_url, "filename": filename}}. The filename is used only in
// that second form.
PyObject* build_direct_content(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames) {
  Ref a[4];
  if (!sv::parse(build_direct_content_def, args, nargs, kwnames, a)) return nullptr;
  PyObject* prompt = a[1].get();
  PyObject* provider = a[2].get();
  Ref url = data_url(a[0].get());
  if (!url) return nullptr;
  Ref text_part = make_dict({{SV_NAME("type"), SV_NAME("text")}, {SV_NAME("text"), prompt}});
  if (!text_part) return nullptr;
  Ref doc_part;
  // Exact, case-sensitive comparison, so "Google" takes the file branch.
  if (PyUnicode_Compare(provider, SV_NAME("google")) == 0) {
    Ref inner = make_dict({{SV_NAME("url"), url.get()}});
    if (!inner) return nullptr;
    doc_part = make_dict({{SV_NAME("type"), SV_NAME("image_url")}, {SV_NAME("image_url"), inner.get()}});
  } else {
    PyObject* filename = a[3].get();
    Ref inner = make_dict({{SV_NAME("file_data"), url.get()}, {SV_NAME("filename"), filename}});
    if (!inner) return nullptr;
    doc_part = make_dict({{SV_NAME("type"), SV_NAME("file")}, {SV_NAME("file"), inner.get()}});
  }
  if (!doc_part) return nullptr;
  // PyList_SET_ITEM steals the references, which is why both parts are released into the list
  // rather than copied.
  PyObject* parts = PyList_New(2);
  if (parts == nullptr) return nullptr;
  PyList_SET_ITEM(parts, 0, text_part.release());
  PyList_SET_ITEM(parts, 1, doc_part.release());
  return parts;
}

sv::Func build_direct_content_def = {
    "build_direct_content", build_direct_content,
    {{"document_bytes", sv::T::Bytes},
     {"prompt", sv::T::Str},
     {"provider", sv::T::Str},
     {"filename", sv::T::Str, "document.pdf"}},
    "\n"
    "    Monta o conteúdo multimodal com o documento embutido.\n"
    "\n"
    "    Args:\n"
    "        document_bytes: PDF (imagem já foi convertida a PDF na entrada).\n"
    "        prompt: Pergunta a fazer sobre o documento.\n"
    "        provider: ``openai``, ``azure`` ou ``google``.\n"
    "        filename: Nome exibido ao modelo.\n"
    "\n"
    "    Returns:\n"
    "        Lista de content parts no formato do provider.\n"
    "    "};

// ---------------------------------------------------------------------------
// Exec step
// ---------------------------------------------------------------------------

namespace {

// Runs in order: sv::ready, the imports and typing names, the MODES and DIRECT_CAPABLE tuples,
// then every native function. Any failing step returns -1, which aborts module initialization.
int exec_module(PyObject* m) {
  if (!sv::ready()) return -1;
  if (!sv::bind_import(m, "base64")) return -1;
  if (!sv::bind_import(m, "unicodedata")) return -1;
  if (!sv::bind_from(m, "typing", {"List", "Optional"})) return -1;
  // normalize_mode reads this tuple through the module globals on each call.
  if (!sv::bind_str_tuple(m, "MODES", {"text", "direct", "rag"})) return -1;
  if (!sv::bind_str_tuple(m, "DIRECT_CAPABLE", {"openai", "azure", "google"})) return -1;
  // Each definition is bound under its own name. top_k_por_similaridade later checks whether the
  // bound cosine_similarity is still the native one.
  for (sv::Func* def : {&normalize_mode_def, &build_direct_content_def, &cosine_similarity_def,
                         &top_k_def, &chunk_pages_def, &context_signature_def,
                         &group_questions_def, &build_batch_prompt_def, &build_batch_schema_def,
                         &fold_def}) {
    if (!sv::bind_function(m, *def)) return -1;
  }
  return 0;
}

}  // namespace

}  // namespace extraction

SV_MODULE(extraction, extraction::exec_module,
          "\n"
          "Como o conteúdo do documento chega ao modelo.\n"
          "\n"
          "Três estratégias, com custos e garantias diferentes:\n"
          "\n"
          "``text`` (default)\n"
          "    Extrai o texto (nativo ou por OCR), filtra as páginas por keyword e envia\n"
          "    **texto** ao modelo. O documento é lido uma vez; cada pergunta custa só as\n"
          "    páginas que casaram. É o mais barato quando há várias perguntas sobre o\n"
          "    mesmo documento, e o único que funciona igual em todos os providers.\n"
          "\n"
          "``direct``\n"
          "    Envia o **documento** ao modelo multimodal, sem extrair nada. Não paga OCR\n"
          "    e não perde o layout (tabela, coluna, carimbo, assinatura), mas o documento\n"
          "    inteiro é reenviado a cada pergunta e só funciona onde o provider aceita\n"
          "    PDF/imagem nativamente.\n"
          "\n"
          "``rag``\n"
          "    Indexa os trechos por embedding e envia ao modelo apenas os mais próximos\n"
          "    da pergunta. Custa uma passada de embedding no documento; ganha quando o\n"
          "    documento não cabe no contexto ou quando a pergunta precisa achar trecho\n"
          "    por significado, não por palavra.\n"
          "\n"
          "Qual usar depende do documento e de quantas perguntas serão feitas — ver\n"
          "ARCHITECTURE.md para os números.\n")
