// Address normalisation and comparison (placeholder until the implementation lands).
#include "contract/countries/br/cnpj/address.hpp"

namespace cnpj {
namespace {
PyObject* not_yet(PyObject*, PyObject* const*, Py_ssize_t, PyObject*) {
  PyErr_SetString(PyExc_NotImplementedError, "address comparison not built yet");
  return nullptr;
}
}  // namespace

PyMethodDef normalizar_endereco_def = {"_normalizar_endereco", sv::fn(not_yet),
                                       METH_FASTCALL | METH_KEYWORDS,
                                       "_normalizar_endereco(endereco)\n--\n\n"};
PyMethodDef comparar_enderecos_def = {"comparar_enderecos", sv::fn(not_yet),
                                      METH_FASTCALL | METH_KEYWORDS,
                                      "comparar_enderecos(endereco_contrato, dados_receita, threshold=0.85)\n--\n\n"};
}  // namespace cnpj
