// State registration lookup (module sorvane.contract.countries.br.ie): a company's
// inscrições estaduais from the CNPJá office service, one record per registration.
#pragma once
#include "common/sv.hpp"

namespace ie {

// buscar_ie_por_cnpj(cnpj): the lookup result dict, or None.
PyObject* buscar_ie_por_cnpj(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames);
// _normalize_registration(reg): one registration object as a registration record.
PyObject* normalize_registration(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                                 PyObject* kwnames);

// Registration record of one registration object (an exact dict): "uf", "numero",
// "tipo", "ativa", "situacao", "data_situacao". Errors of a malformed "status" or
// "type" member propagate.
sv::Ref registration_record(PyObject* reg);

// str(exc) with every appearance of `secret` (as is, or escaped as repr() shows it)
// masked, so that a message quoting a header value never carries the access key.
sv::Ref masked_text(PyObject* exc, PyObject* secret);

extern sv::Func buscar_ie_por_cnpj_def;
extern sv::Func normalize_registration_def;

}  // namespace ie
