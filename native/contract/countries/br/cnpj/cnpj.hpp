// CNPJ registry module (sorvane.contract.countries.br.cnpj): the entry points each
// source file defines and what they share.
#pragma once
#include <cstdint>

#include "common/sv.hpp"
#include "core/cnpj.hpp"
#include "contract/countries/br/cnpj/address.hpp"

namespace cnpj {

// The number rules (core/cnpj.hpp), unqualified in this module's files.
using namespace core::cnpj;

// ---------------------------------------------------------------------------
// Entry points (fast-call with keywords; `module` is the defining module)
// ---------------------------------------------------------------------------

PyObject* limpar_cnpj(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kw);
PyObject* calcular_digito_cnpj(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kw);
PyObject* validar_cnpj(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kw);
PyObject* formatar_cnpj(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kw);

extern sv::Func limpar_cnpj_def;
extern sv::Func calcular_digito_cnpj_def;
extern sv::Func validar_cnpj_def;
extern sv::Func formatar_cnpj_def;

// Online lookup.
extern sv::Func consultar_brasil_api_def;
extern sv::Func consultar_receita_ws_def;
extern sv::Func consultar_cnpj_def;

// Company search.
extern sv::Func buscar_cnpj_por_nome_def;
extern sv::Func buscar_empresa_def;
extern sv::Func buscar_empresa_completo_def;

// Remembers the `re` module the module imported, so that cleaning can take the
// native path while the module's `re` is still that one.
void set_re_module(PyObject* re) noexcept;

// Shared-layer helpers the lookup and search files use unqualified.
using sv::call_global;
using sv::get;

}  // namespace cnpj

namespace cnpj {

// Ends a guarded service call the way its two handlers do: the exception being
// raised (taken from the error indicator) is logged as a WARNING `warn_fmt`
// (args `subject`, exception) when it is a `requests.RequestException` or a
// ValueError, as an ERROR `error_fmt` (arg `subject`, traceback attached) when it is
// any other Exception; both give None. Anything else is raised again (nullptr).
PyObject* service_failure(PyObject* module, PyObject* warn_fmt, PyObject* error_fmt,
                          PyObject* subject);

// obj[key] = value for a record found by a search.
bool set_key(PyObject* record, PyObject* key, PyObject* value);

}  // namespace cnpj
