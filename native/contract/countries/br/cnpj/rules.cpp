// CNPJ number rules: cleaning (digits, or an alphanumeric CNPJ upper-cased), modulo-11
// check digits and the display mask.
#include "contract/countries/br/cnpj/cnpj.hpp"

namespace cnpj {

using sv::Ref;

namespace {

// Set by set_re_module. Compared by identity with the module's current `re` global to detect a
// rebinding.
PyObject* g_re = nullptr;  // the `re` module imported by the module (kept alive)

// Borrowed module global, or nullptr (with or without an error) when the module
// dict lacks it; the caller then falls back to sv::global for builtins/NameError.
inline PyObject* peek(PyObject* module, PyObject* name) {
  // The reference is borrowed. A missing key gives nullptr with no error set; a failing lookup
  // gives nullptr with an error.
  return PyDict_GetItemWithError(PyModule_GetDict(module), name);
}

// One `cnpj: Optional[str]` argument; fast path for a single positional argument.
// Returns the borrowed argument, or nullptr with TypeError set.
inline PyObject* one_cnpj(sv::Func& func, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames, Ref& hold) {
  // This fast path skips argument parsing for the usual single str or None. Any other shape or
  // type goes through sv::parse, which raises the TypeError.
  if (nargs == 1 && kwnames == nullptr) {
    PyObject* a = args[0];
    if (PyUnicode_CheckExact(a) || a == Py_None) return a;
  }
  Ref out[1];
  if (!sv::parse(func, args, nargs, kwnames, out)) return nullptr;
  // `hold` owns the parsed argument, so the borrowed pointer returned stays valid for the caller's
  // whole call.
  hold = std::move(out[0]);
  return hold.get();
}

// The 14 characters of an alphanumeric CNPJ as a new ASCII str, or `s` itself when
// it is already exactly that.
PyObject* alnum_str(PyObject* s, const char32_t* cp) {
  // The input is reused when it already equals the 14 cleaned characters. "12ABC34501DE35" comes
  // back as the same object, while "12abc34501de35" gets a new str.
  if (PyUnicode_GET_LENGTH(s) == 14 && PyUnicode_IS_ASCII(s)) {
    const Py_UCS1* d = PyUnicode_1BYTE_DATA(s);
    int i = 0;
    while (i < 14 && d[i] == cp[i]) ++i;
    if (i == 14) return Py_NewRef(s);
  }
  // The new str is allocated as ASCII (max char 127), so each cp[i] is stored as one byte.
  PyObject* out = PyUnicode_New(14, 127);
  if (out == nullptr) return nullptr;
  Py_UCS1* d = PyUnicode_1BYTE_DATA(out);
  for (int i = 0; i < 14; ++i) d[i] = static_cast<Py_UCS1>(cp[i]);
  return out;
}

// Whether an exact str is an alphanumeric CNPJ (see collect_alnum); `ndigits` is its
// count of decimal digits as collect_digits gives it.
inline bool alnum_of(PyObject* s, Py_ssize_t ndigits, char32_t* cp) {
  return sv::visit(s, [&](auto* d, Py_ssize_t n) { return collect_alnum(d, n, ndigits, cp); });
}

// limpar_cnpj's rule on an exact str: an alphanumeric CNPJ's 14 characters
// upper-cased, else the digits of `s` (same code points, others removed).
template <typename CharT>
PyObject* clean_kind(PyObject* s, const CharT* src, Py_ssize_t n) {
  // The first pass counts the decimal digits and finds their largest code point. That sizes the
  // output and picks its storage kind.
  Py_ssize_t k = 0;
  char32_t maxc = 0;
  for (Py_ssize_t i = 0; i < n; ++i) {
    char32_t c = src[i];
    if (core::is_decimal(c)) {
      ++k;
      if (c > maxc) maxc = c;
    }
  }
  // When every character is a decimal digit, the input is already clean and is returned as is.
  if (k == n) return Py_NewRef(s);
  // collect_alnum gets the digit count k. For "12.abc.345/01de-35" the result is "12ABC34501DE35".
  if (char32_t cp[14]; collect_alnum(src, n, k, cp)) return alnum_str(s, cp);
  // Sized to the k digits, with maxc choosing the narrowest kind that holds them all.
  PyObject* out = PyUnicode_New(k, maxc);
  if (out == nullptr) return nullptr;
  // With maxc below 128, every counted digit is ASCII. The plain '0'..'9' test, done as one
  // unsigned compare, therefore selects the same k characters.
  if (maxc < 128) {
    Py_UCS1* dst = PyUnicode_1BYTE_DATA(out);
    for (Py_ssize_t i = 0; i < n; ++i) {
      char32_t c = src[i];
      if ((c - '0') < 10u) *dst++ = static_cast<Py_UCS1>(c);
    }
    return out;
  }
  // Otherwise the digits are written one by one in the output's own kind, keeping their code
  // points.
  int okind = PyUnicode_KIND(out);
  void* odata = PyUnicode_DATA(out);
  Py_ssize_t j = 0;
  for (Py_ssize_t i = 0; i < n; ++i) {
    char32_t c = src[i];
    if (core::is_decimal(c)) PyUnicode_WRITE(okind, odata, j++, c);
  }
  return out;
}

// limpar_cnpj's rule on a non-empty exact str.
PyObject* clean(PyObject* s) {
  Py_ssize_t n = PyUnicode_GET_LENGTH(s);
  if (n == 0) return PyUnicode_New(0, 0);
  return sv::visit(s, [&](auto* d, Py_ssize_t len) { return clean_kind(s, d, len); });
}

// Up to `cap` digit code points of an exact str; returns the digit count (cap + 1
// when there are more).
inline Py_ssize_t digits_of(PyObject* s, char32_t* cp, Py_ssize_t cap) {
  // digits_of returns cap + 1 when there are more digits than cap. For a string with 15 digits and
  // cap 14 it returns 15, so callers treat any k other than 14 as not a plain CNPJ without
  // overrunning cp.
  return sv::visit(s, [&](auto* d, Py_ssize_t n) { return collect_digits(d, n, cp, cap); });
}

// Whether the module's `limpar_cnpj` (and through it `re`) is still ours, so the
// cleaning can run natively. -1 on a lookup error.
int check_native_cleaning(PyObject* module) {
  // Native cleaning needs both the module's `limpar_cnpj` to be this native function and `re` to
  // be the module captured at import.
  PyObject* f = peek(module, SV_NAME("limpar_cnpj"));
  // A missing global with no error gives 0. The generic path then looks it up through sv::global,
  // which reports the builtin or NameError.
  if (f == nullptr || !sv::is_native(f, sv::fn(limpar_cnpj))) return PyErr_Occurred() ? -1 : 0;
  PyObject* re = peek(module, SV_NAME("re"));
  if (re == nullptr) return PyErr_Occurred() ? -1 : 0;
  return re == g_re;
}

sv::GlobalsCheck cleaning_cache;
inline int native_cleaning(PyObject* module) {
  return cleaning_cache.get(module, check_native_cleaning);
}

// Whether validation can run wholly natively: cleaning as above and the module's
// `_calcular_digito_cnpj` still ours.
int check_native_validation(PyObject* module) {
  // Validation adds one more condition to cleaning: `_calcular_digito_cnpj` must also still be the
  // native function.
  int nat = check_native_cleaning(module);
  if (nat <= 0) return nat;
  PyObject* calc = peek(module, SV_NAME("_calcular_digito_cnpj"));
  if (calc == nullptr) return PyErr_Occurred() ? -1 : 0;
  return sv::is_native(calc, sv::fn(calcular_digito_cnpj));
}

sv::GlobalsCheck validation_cache;

// limpar_cnpj itself only depends on `re`; the function being run is already the native one.
int check_re(PyObject* module) {
  PyObject* re = peek(module, SV_NAME("re"));
  if (re == nullptr) return PyErr_Occurred() ? -1 : 0;
  return re == g_re;
}

sv::GlobalsCheck re_cache;

// limpar_cnpj(cnpj) as the module global is bound now (any object it returns).
Ref call_limpar(PyObject* module, PyObject* cnpj) {
  // The global is looked up on every call, so a rebinding made at run time is honoured. Whatever
  // object the bound function returns is passed on.
  Ref f = sv::global(module, SV_NAME("limpar_cnpj"));
  if (!f) return {};
  return Ref(PyObject_CallOneArg(f.get(), cnpj));
}

// The weights are built as Python ints for a rebound `_calcular_digito_cnpj`, which receives them
// as a list.
Ref pesos_list(const int* w, int n) {
  Ref lst(PyList_New(n));
  if (!lst) return {};
  for (int i = 0; i < n; ++i) {
    PyObject* v = PyLong_FromLong(w[i]);
    if (v == nullptr) return {};
    PyList_SET_ITEM(lst.get(), i, v);
  }
  return lst;
}

// This reproduces the ValueError that int() gives for the character. For base "1X" at i = 1 it
// reports 'X'. If the substring cannot be made, that error is left set instead.
[[gnu::cold]] void invalid_digit(PyObject* base, Py_ssize_t i) {
  Ref ch(PyUnicode_Substring(base, i, i + 1));
  if (ch) {
    PyErr_Format(PyExc_ValueError, "invalid literal for int() with base 10: %R", ch.get());
  }
}

// sum(int(c) * p for c, p in zip(base, pesos)) with arbitrary weight objects.
[[gnu::cold]] Ref soma_generic(PyObject* base, PyObject* pesos, Py_ssize_t start, PyObject* acc) {
  // The sum resumes at `start`, from `acc`, the partial sum the native loop reached.
  Ref soma = Ref::borrow(acc);
  Py_ssize_t n = PyUnicode_GET_LENGTH(base);
  int kind = PyUnicode_KIND(base);
  const void* data = PyUnicode_DATA(base);
  // Iteration stops at the shorter of base and pesos, as zip() does.
  for (Py_ssize_t i = start; i < n && i < PyList_GET_SIZE(pesos); ++i) {
    Ref w = Ref::borrow(PyList_GET_ITEM(pesos, i));
    // A char_value below zero marks a character with no value, which makes the ValueError path
    // run.
    int d = char_value(PyUnicode_READ(kind, data, i));
    if (d < 0) {
      invalid_digit(base, i);
      return {};
    }
    Ref dv(PyLong_FromLong(d));
    if (!dv) return {};
    Ref prod(PyNumber_Multiply(dv.get(), w.get()));
    if (!prod) return {};
    soma.reset(PyNumber_Add(soma.get(), prod.get()));
    if (!soma) return {};
  }
  return soma;
}

// The check digit rule over a base text and a weight list (any weight objects).
PyObject* digito(PyObject* base, PyObject* pesos) {
  Py_ssize_t n = PyUnicode_GET_LENGTH(base);
  int kind = PyUnicode_KIND(base);
  const void* data = PyUnicode_DATA(base);
  long long soma = 0;
  Py_ssize_t i = 0;
  // The native loop runs while the weights are exact ints. The first other weight object, or a
  // value out of range, hands the rest of the sum to soma_generic.
  for (; i < n && i < PyList_GET_SIZE(pesos); ++i) {
    PyObject* w = PyList_GET_ITEM(pesos, i);
    if (!PyLong_CheckExact(w)) break;
    int overflow = 0;
    long long wv = PyLong_AsLongLongAndOverflow(w, &overflow);
    // These bounds keep `soma += d * wv` inside long long. |soma| ≤ 2^60, and d·|wv| ≤ 42·2^40 <
    // 2^46 for a value up to 42 ('Z' = 90 − 48 per the docstring), so the sum stays far below
    // 2^63.
    if (overflow || wv > (1LL << 40) || wv < -(1LL << 40) || soma > (1LL << 60) ||
        soma < -(1LL << 60)) {
      break;
    }
    int d = char_value(PyUnicode_READ(kind, data, i));
    if (d < 0) {
      invalid_digit(base, i);
      return nullptr;
    }
    soma += d * wv;
  }
  // The generic path is needed only if the loop broke early; otherwise i reached the shorter
  // length.
  if (i < n && i < PyList_GET_SIZE(pesos)) {
    Ref acc(PyLong_FromLongLong(soma));
    if (!acc) return nullptr;
    Ref total = soma_generic(base, pesos, i, acc.get());
    if (!total) return nullptr;
    Ref eleven(PyLong_FromLong(11));
    if (!eleven) return nullptr;
    // Python's % is non-negative for a divisor of 11. A total of 102 gives remainder 3, so the
    // digit is 11 − 3 = 8 and the result is "8". A remainder of 0 or 1 gives "0".
    Ref resto(PyNumber_Remainder(total.get(), eleven.get()));
    if (!resto) return nullptr;
    Ref two(PyLong_FromLong(2));
    if (!two) return nullptr;
    int lt = PyObject_RichCompareBool(resto.get(), two.get(), Py_LT);
    if (lt < 0) return nullptr;
    if (lt) return PyUnicode_FromOrdinal('0');
    Ref diff(PyNumber_Subtract(eleven.get(), resto.get()));
    if (!diff) return nullptr;
    return PyObject_Str(diff.get());
  }
  return PyUnicode_FromOrdinal('0' + digit_of_sum(soma));
}

// validar_cnpj through whatever `limpar_cnpj` / `_calcular_digito_cnpj` are bound to,
// with Python's operations on the objects they return.
[[gnu::cold]] PyObject* validar_generic(PyObject* module, PyObject* cnpj) {
  // This mirrors validar_cnpj using only sequence operations, so a rebound limpar_cnpj may return
  // any sequence.
  Ref limpo = call_limpar(module, cnpj);
  if (!limpo) return nullptr;
  PyObject* c = limpo.get();
  Py_ssize_t len = PyObject_Size(c);
  if (len < 0) return nullptr;
  if (len != 14) Py_RETURN_FALSE;
  Ref first(PySequence_GetItem(c, 0));
  if (!first) return nullptr;
  // A single repeated character is rejected: c == c[0] * 14, as for "00000000000000".
  Ref rep(PySequence_Repeat(first.get(), 14));
  if (!rep) return nullptr;
  int same = PyObject_RichCompareBool(c, rep.get(), Py_EQ);
  if (same < 0) return nullptr;
  if (same) Py_RETURN_FALSE;
  Ref calc = sv::global(module, SV_NAME("_calcular_digito_cnpj"));
  if (!calc) return nullptr;
  Ref base12(PySequence_GetSlice(c, 0, 12));
  Ref p1 = pesos_list(kPesos1, 12);
  if (!base12 || !p1) return nullptr;
  Ref primeiro = sv::call(calc.get(), {base12.get(), p1.get()});
  if (!primeiro) return nullptr;
  // The global is read again before the second call, as Python's name lookup would, so a rebinding
  // made by the first call is seen.
  calc = sv::global(module, SV_NAME("_calcular_digito_cnpj"));
  if (!calc) return nullptr;
  Ref base13(PySequence_GetSlice(c, 0, 13));
  Ref p2 = pesos_list(kPesos2, 13);
  if (!base13 || !p2) return nullptr;
  Ref segundo = sv::call(calc.get(), {base13.get(), p2.get()});
  if (!segundo) return nullptr;
  // The last two characters are compared with primeiro + segundo. With str digits "8" and "1" the
  // expected tail is "81".
  Ref tail(PySequence_GetSlice(c, len - 2, len));
  if (!tail) return nullptr;
  Ref esperado(PyNumber_Add(primeiro.get(), segundo.get()));
  if (!esperado) return nullptr;
  // The result of __eq__ is returned as is, not forced to a bool.
  return PyObject_RichCompare(tail.get(), esperado.get(), Py_EQ);
}

// formatar_cnpj's mask over any cleaned object: f"{c[:2]}.{c[2:5]}.{c[5:8]}/{c[8:12]}-{c[12:]}".
[[gnu::cold]] PyObject* mask_generic(PyObject* c) {
  // PY_SSIZE_T_MAX makes the last slice c[12:], so any extra characters stay in the final part.
  static const Py_ssize_t cuts[6] = {0, 2, 5, 8, 12, PY_SSIZE_T_MAX};
  static const char* seps[5] = {".", ".", "/", "-", ""};
  Ref parts(PyList_New(0));
  Ref empty(PyUnicode_New(0, 0));
  if (!parts || !empty) return nullptr;
  for (int i = 0; i < 5; ++i) {
    Ref piece(PySequence_GetSlice(c, cuts[i], cuts[i + 1]));
    if (!piece) return nullptr;
    // format(piece, "") gives the same text as the f-string's {} would.
    Ref text(PyObject_Format(piece.get(), empty.get()));
    if (!text || PyList_Append(parts.get(), text.get()) < 0) return nullptr;
    if (*seps[i] != '\0') {
      Ref sep(PyUnicode_FromString(seps[i]));
      if (!sep || PyList_Append(parts.get(), sep.get()) < 0) return nullptr;
    }
  }
  return PyUnicode_Join(empty.get(), parts.get());
}

// The display mask of 14 digit code points.
PyObject* mask(const char32_t* cp) {
  // maxc starts at '/', the largest separator ('-' and '.' are lower), so the 18-character str can
  // hold both the separators and the digits.
  char32_t maxc = '/';
  for (int i = 0; i < 14; ++i)
    if (cp[i] > maxc) maxc = cp[i];
  PyObject* out = PyUnicode_New(18, maxc);
  if (out == nullptr) return nullptr;
  // The string is written in whatever kind PyUnicode_New chose for maxc.
  sv::visit_out(out, [&](auto* d, Py_ssize_t) { mask_into(cp, d); });
  return out;
}

// The mask of 14 ASCII digits straight into a new ASCII str.
inline PyObject* mask_ascii(const char32_t* cp) {
  // Valid only when every cp[i] is ASCII, since each is stored as one byte.
  PyObject* out = PyUnicode_New(18, 127);
  if (out == nullptr) return nullptr;
  Py_UCS1* d = PyUnicode_1BYTE_DATA(out);
  d[0] = static_cast<Py_UCS1>(cp[0]);
  d[1] = static_cast<Py_UCS1>(cp[1]);
  d[2] = '.';
  d[3] = static_cast<Py_UCS1>(cp[2]);
  d[4] = static_cast<Py_UCS1>(cp[3]);
  d[5] = static_cast<Py_UCS1>(cp[4]);
  d[6] = '.';
  d[7] = static_cast<Py_UCS1>(cp[5]);
  d[8] = static_cast<Py_UCS1>(cp[6]);
  d[9] = static_cast<Py_UCS1>(cp[7]);
  d[10] = '/';
  for (int i = 0; i < 4; ++i) d[11 + i] = static_cast<Py_UCS1>(cp[8 + i]);
  d[15] = '-';
  d[16] = static_cast<Py_UCS1>(cp[12]);
  d[17] = static_cast<Py_UCS1>(cp[13]);
  return out;
}

}  // namespace

// The new reference is taken before the old one is released, so passing the module already held
// keeps it alive. nullptr clears it.
void set_re_module(PyObject* re) noexcept {
  Py_XINCREF(re);
  Py_XSETREF(g_re, re);
}

PyObject* limpar_cnpj(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  Ref hold;
  PyObject* cnpj = one_cnpj(limpar_cnpj_def, args, nargs, kw, hold);
  if (cnpj == nullptr) return nullptr;
  // None and "" give a fresh "" without consulting `re`.
  if (cnpj == Py_None || PyUnicode_GET_LENGTH(cnpj) == 0) return PyUnicode_New(0, 0);
  // Only `re` is checked, because this call is already the native limpar_cnpj.
  int ours = re_cache.get(module, check_re);
  if (ours < 0) return nullptr;
  if (ours) return clean(cnpj);
  // An alphanumeric CNPJ never reaches `re`.
  if (char32_t cp[14]; alnum_of(cnpj, digits_of(cnpj, cp, 14), cp)) return alnum_str(cnpj, cp);
  // `re` rebound on the module: re.sub(r"\D", "", cnpj) through it.
  Ref re_now = sv::global(module, SV_NAME("re"));
  if (!re_now) return nullptr;
  // r"\D" matches any character that is not a digit, so re.sub leaves only the digits.
  Ref pattern(PyUnicode_FromString("\\D"));
  Ref empty(PyUnicode_New(0, 0));
  if (!pattern || !empty) return nullptr;
  Ref r = sv::call_method(re_now.get(), SV_NAME("sub"), {pattern.get(), empty.get(), cnpj});
  // check_return is given str as the type the result must have.
  return sv::check_return(r.release(), &PyUnicode_Type, "str");
}

PyObject* calcular_digito_cnpj(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  Ref a[2];
  // Parsing enforces a str base and a list of weights, which digito reads with the unchecked
  // PyUnicode and PyList macros.
  if (!sv::parse(calcular_digito_cnpj_def, args, nargs, kw, a)) return nullptr;
  return digito(a[0].get(), a[1].get());
}

PyObject* validar_cnpj(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  Ref hold;
  PyObject* cnpj = one_cnpj(validar_cnpj_def, args, nargs, kw, hold);
  if (cnpj == nullptr) return nullptr;
  int nat = validation_cache.get(module, check_native_validation);
  if (nat < 0) return nullptr;
  if (nat) {
    // None is never a valid CNPJ.
    if (cnpj == Py_None) Py_RETURN_FALSE;
    char32_t cp[14];
    Py_ssize_t k = digits_of(cnpj, cp, 14);
    // 14 digits are checked as they are. Otherwise the input must be an alphanumeric CNPJ, which
    // refills cp with its 14 characters.
    if (k != 14 && !alnum_of(cnpj, k, cp)) Py_RETURN_FALSE;
    return Py_NewRef(valid_digits(cp) ? Py_True : Py_False);
  }
  return validar_generic(module, cnpj);
}

PyObject* formatar_cnpj(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  Ref hold;
  PyObject* cnpj = one_cnpj(formatar_cnpj_def, args, nargs, kw, hold);
  if (cnpj == nullptr) return nullptr;
  int nat = native_cleaning(module);
  if (nat < 0) return nullptr;
  if (nat) {
    if (cnpj == Py_None) return PyUnicode_New(0, 0);
    char32_t cp[14];
    Py_ssize_t k = digits_of(cnpj, cp, 14);
    // ASCII input gives an ASCII mask. Other input may carry non-ASCII digit code points, so
    // mask() sizes the str by the largest of them.
    if (k == 14) return PyUnicode_IS_ASCII(cnpj) ? mask_ascii(cp) : mask(cp);
    // An alphanumeric CNPJ's characters are ASCII and already upper-cased in cp.
    if (alnum_of(cnpj, k, cp)) return mask_ascii(cp);
    // Input that is not a CNPJ is returned unchanged, and "" is returned as a fresh empty str.
    return PyUnicode_GET_LENGTH(cnpj) != 0 ? Py_NewRef(cnpj) : PyUnicode_New(0, 0);
  }
  Ref limpo = call_limpar(module, cnpj);
  if (!limpo) return nullptr;
  Py_ssize_t len = PyObject_Size(limpo.get());
  if (len < 0) return nullptr;
  if (len != 14) {
    // `cnpj` is a str here, because None is tested first.
    if (cnpj != Py_None && PyUnicode_GET_LENGTH(cnpj) != 0) return Py_NewRef(cnpj);
    return PyUnicode_New(0, 0);
  }
  return sv::check_return(mask_generic(limpo.get()), &PyUnicode_Type, "str");
}

sv::Func limpar_cnpj_def = {"limpar_cnpj", limpar_cnpj, {{"cnpj", sv::T::Str, {}, true}},
    "Remove formatação do CNPJ (pontos, barras, hífens).\n\n"
    "    Args:\n"
    "        cnpj: CNPJ em qualquer formato (ou None).\n\n"
    "    Returns:\n"
    "        Apenas os dígitos do CNPJ, na ordem; \"\" para None ou texto vazio.\n"
    "        Um CNPJ alfanumérico (sem pontos, barras, hífens e espaços: 12 letras\n"
    "        ou dígitos ASCII, ao menos uma letra, e 2 dígitos) volta com seus 14\n"
    "        caracteres, letras em maiúsculas.\n\n"
    "    Exemplo:\n"
    "        >>> limpar_cnpj(\"12.345.678/0001-99\")\n"
    "        '12345678000199'\n"
    "        >>> limpar_cnpj(\"12.abc.345/01de-35\")\n"
    "        '12ABC34501DE35'\n"
    "    "};

sv::Func calcular_digito_cnpj_def = {
    "_calcular_digito_cnpj", calcular_digito_cnpj,
    {{"base", sv::T::Str}, {"pesos", sv::T::List}},
    "Calcula um dígito verificador do CNPJ (módulo 11).\n\n"
    "    Args:\n"
    "        base: Caracteres sobre os quais o dígito é calculado: dígitos, ou letras\n"
    "            A-Z, que valem seu código ASCII menos 48 (\"A\" vale 17).\n"
    "        pesos: Pesos de cada posição.\n\n"
    "    Returns:\n"
    "        O dígito verificador, como texto de um caractere.\n"
    "    "};

sv::Func validar_cnpj_def = {"validar_cnpj", validar_cnpj, {{"cnpj", sv::T::Str, {}, true}},
    "Valida um CNPJ: 14 dígitos e dígitos verificadores corretos (módulo 11).\n\n"
    "    Args:\n"
    "        cnpj: CNPJ com ou sem formatação (ou None).\n\n"
    "    Returns:\n"
    "        True se o CNPJ limpo tem 14 dígitos (ou é um CNPJ alfanumérico), não é\n"
    "        um único caractere repetido e os dois dígitos verificadores conferem;\n"
    "        False caso contrário.\n\n"
    "    Exemplo:\n"
    "        >>> validar_cnpj(\"11.222.333/0001-81\")\n"
    "        True\n"
    "        >>> validar_cnpj(\"12.ABC.345/01DE-35\")\n"
    "        True\n"
    "        >>> validar_cnpj(\"12.345.678/0001-99\")\n"
    "        False\n"
    "    "};

sv::Func formatar_cnpj_def = {"formatar_cnpj", formatar_cnpj, {{"cnpj", sv::T::Str, {}, true}},
    "Formata CNPJ no padrão XX.XXX.XXX/XXXX-XX.\n\n"
    "    Args:\n"
    "        cnpj: CNPJ com ou sem formatação (ou None).\n\n"
    "    Returns:\n"
    "        O CNPJ mascarado quando tem 14 dígitos ou é um CNPJ alfanumérico (letras\n"
    "        em maiúsculas; os dígitos verificadores não são conferidos); senão o\n"
    "        próprio valor recebido, ou \"\" para None e \"\".\n\n"
    "    Exemplo:\n"
    "        >>> formatar_cnpj(\"12345678000199\")\n"
    "        '12.345.678/0001-99'\n"
    "        >>> formatar_cnpj(\"12abc34501de35\")\n"
    "        '12.ABC.345/01DE-35'\n"
    "    "};

}  // namespace cnpj
