// Text folding for keyword matching (fold): accents and case removed, on code points.
#include "extraction/extraction.hpp"

namespace extraction {

using sv::Ref;

namespace {

constexpr sv::Param kFoldParams[] = {{"text", sv::T::Str}};

}  // namespace

PyObject* fold(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Ref a[1];
  if (!sv::parse("fold", kFoldParams, args, nargs, kwnames, a)) return nullptr;
  return sv::fold_in(module, a[0].get(), false).release();
}

PyMethodDef fold_def = {
    "fold", sv::fn(fold), METH_FASTCALL | METH_KEYWORDS,
    "fold(text)\n--\n\n"
    "\n"
    "    Texto sem acentos (marcas Mn após NFD) e em minúsculas, para achar palavras.\n"
    "\n"
    "    ``fold(\"Cláusula ÚNICA\")`` dá ``\"clausula unica\"``.\n"
    "    "};

}  // namespace extraction
