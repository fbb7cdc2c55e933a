// Text folding for keyword matching (fold): accents and case removed, on code points.
#include "extraction/extraction.hpp"

namespace extraction {

using sv::Ref;

PyObject* fold(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Ref a[1];
  if (!sv::parse(fold_def, args, nargs, kwnames, a)) return nullptr;
  return sv::fold_in(module, a[0].get(), false).release();
}

sv::Func fold_def = {
    "fold", fold, {{"text", sv::T::Str}},
    "\n"
    "    Texto sem acentos (marcas Mn após NFD) e em minúsculas, para achar palavras.\n"
    "\n"
    "    ``fold(\"Cláusula ÚNICA\")`` dá ``\"clausula unica\"``.\n"
    "    "};

}  // namespace extraction
