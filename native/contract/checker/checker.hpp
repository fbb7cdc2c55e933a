// Contract checker module: the ContractChecker method definitions, shared helpers, plain name rules.
#pragma once
#include "common/sv.hpp"

#include <cstddef>
#include <initializer_list>
#include <string>
#include <utility>

namespace checker {

using sv::Ref;

constexpr const char* kClass = "ContractChecker";

// ---------------------------------------------------------------------------
// Methods of ContractChecker (sv::MethodImpl), one definition each.
// ---------------------------------------------------------------------------

#define CHECKER_METHOD(name)                                                              \
  PyObject* name(PyObject* module, PyObject* self, PyObject* const* args, Py_ssize_t nargs, \
                 PyObject* kwnames);                                                      \
  extern sv::Method name##_def;

CHECKER_METHOD(init)                        // checker.cpp
CHECKER_METHOD(auth)                        // checker.cpp
CHECKER_METHOD(token)                       // checker.cpp
CHECKER_METHOD(provider)                    // checker.cpp
CHECKER_METHOD(log_)                        // checker.cpp: _log
CHECKER_METHOD(init_sorvane)                // engine.cpp
CHECKER_METHOD(setup_questions)             // engine.cpp
CHECKER_METHOD(normalizar_texto)            // names.cpp
CHECKER_METHOD(comparar_nomes)              // names.cpp
CHECKER_METHOD(verificar_poder_assinatura)  // signatories.cpp
CHECKER_METHOD(validar_empresas)            // companies.cpp
CHECKER_METHOD(validar_assinaturas)         // signatories.cpp
CHECKER_METHOD(verificar)                   // pipeline.cpp
CHECKER_METHOD(imprimir_relatorio)          // report.cpp
#undef CHECKER_METHOD

// ---------------------------------------------------------------------------
// Shared helpers (helpers.cpp)
// ---------------------------------------------------------------------------

// Opening of the "CNPJ" field message and of the problem of a company whose registry
// could not be asked; the reason follows. The verdict takes its justification from it.
#define CK_INDISPONIVEL "Cadastro indisponível: "

// format(value, "") as an f-string field does; an exact str is returned as is.
Ref text(PyObject* value);
// The pieces formatted as by text() and joined into one str.
Ref concat(std::initializer_list<PyObject*> parts);
// [items...] as a new list.
Ref list_of(std::initializer_list<PyObject*> items);
using sv::attr;
using sv::for_each;
using sv::get;
// Truth of obj.name: 1, 0, or -1 on error.
int attr_true(PyObject* obj, PyObject* name);
// obj.name = value.
inline bool set_attr(PyObject* obj, PyObject* name, PyObject* value) {
  return PyObject_SetAttr(obj, name, value) == 0;
}
// callable(**mapping): the mapping's items copied into a new dict. A non-mapping
// raises TypeError "argument after ** must be a mapping, not %.200s".
Ref call_with_mapping(PyObject* callable, PyObject* mapping);
// Checks that `value` can be spread with **; TypeError as above when it cannot.
bool check_mapping(PyObject* value);
// The builtin print as the module sees it (module global, then builtins):
// print(text) or, with newline false, print(text, end="").
bool print(PyObject* module, PyObject* text, bool newline = true);
// self._log(msg, emoji) through attribute lookup.
bool log(PyObject* self, PyObject* msg, PyObject* emoji);
// obj.name, or None when the object has no such attribute (an extracted record made
// before the attribute existed).
Ref optional_attr(PyObject* obj, PyObject* name);
// The extracted record's `incerto`: the complete reason why its reading cannot be
// trusted, or None when it can (absent or empty).
Ref incerto_de(PyObject* extracted);
// A record read with doubt decides nothing: every approved or rejected field of the
// verified `record` becomes pending with `incerto` as its message, and `incerto` is its
// only problem.
bool manter_pendente(PyObject* record, PyObject* incerto);

// The code points of an exact str.
std::u32string codepoints(PyObject* str);
// The module's fold of `text` (an exact str) as code points: NFD without marks,
// lower-cased, stripped.
bool folded(PyObject* module, PyObject* text, std::u32string& out);

// The evidence of a field's decision: {"regra", "empresa", "qsa", "partes"}, each of the
// last three None when not given (nullptr).
Ref evidencia(PyObject* regra, PyObject* empresa, PyObject* qsa = nullptr,
              PyObject* partes = nullptr);
// {"cnpj": ..., "razao_social": ...} of a company registry record (None for a missing key).
Ref empresa_de(PyObject* dados);

// ---------------------------------------------------------------------------
// The verdict (pipeline.cpp)
// ---------------------------------------------------------------------------

// What the verdict is decided on: the verified fields by status, and the signatory
// records (identified or not).
struct VerdictCounts {
  std::ptrdiff_t aprovados = 0, reprovados = 0, pendentes = 0, assinaturas = 0;
};
enum class Resultado { Aprovado, Reprovado, Pendente };
// Why: the justification's kind.
enum class Motivo { CamposReprovados, CamposPendentes, NadaVerificado, SemSignatario, TodosAprovados };
struct Verdict {
  Resultado resultado;
  Motivo motivo;
};
// The verdict rule, a function of the counts alone.
Verdict verdict(const VerdictCounts& n) noexcept;

// The PENDENTE result of a document that was not verified, with this justification and
// these pending fields (any iterable): the shape of verificar's result without totals
// and metrics. Module function resultado_pendente.
Ref pending_result(PyObject* justificativa, PyObject* campos_pendentes);
PyObject* resultado_pendente(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames);
extern sv::Func resultado_pendente_def;

}  // namespace checker
