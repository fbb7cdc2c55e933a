// CNPJ registry module (sorvane.contract.countries.br.cnpj): the entry points each
// source file defines and the plain C++ number rules they share.
#pragma once
#include <cstdint>

#include "common/sv.hpp"
#include "contract/countries/br/cnpj/address.hpp"

namespace cnpj {

// ---------------------------------------------------------------------------
// Number rules on code points (no Python objects)
// ---------------------------------------------------------------------------

inline constexpr int kPesos1[12] = {5, 4, 3, 2, 9, 8, 7, 6, 5, 4, 3, 2};
inline constexpr int kPesos2[13] = {6, 5, 4, 3, 2, 9, 8, 7, 6, 5, 4, 3, 2};

// Value of one character in the check-digit sum: its code minus 48 for ASCII "0"-"9"
// and "A"-"Z" (so "A" counts 17 and "Z" 42), the decimal value of another script's
// digit (Unicode category Nd); -1 for any other character.
inline constexpr struct AsciiValues {
  signed char v[128];
  constexpr AsciiValues() : v() {
    for (int c = 0; c < 128; ++c)
      v[c] = static_cast<signed char>(('0' <= c && c <= '9') || ('A' <= c && c <= 'Z') ? c - '0' : -1);
  }
} kAsciiValues;

inline int char_value(Py_UCS4 c) noexcept {
  return c < 128 ? kAsciiValues.v[c] : Py_UNICODE_TODECIMAL(c);
}

// The check digit (0..9) of a weighted sum: 0 when the non-negative remainder
// modulo 11 is below 2, else 11 minus it.
inline int digit_of_sum(long long soma) noexcept {
  long long resto = soma % 11;
  if (resto < 0) resto += 11;
  return resto < 2 ? 0 : static_cast<int>(11 - resto);
}

// Check digit (0..9) of the character values `v[0..n)` with weights `w[0..n)`.
inline int check_digit(const int* v, const int* w, int n) noexcept {
  int soma = 0;
  for (int i = 0; i < n; ++i) soma += v[i] * w[i];
  return digit_of_sum(soma);
}

// The decimal digits of a text (Unicode category Nd, as re's \d), in order.
// Collects at most `cap` of them into `cp` (code points) and returns how many the
// text holds, or `cap + 1` as soon as it holds more than `cap`.
template <typename CharT>
Py_ssize_t collect_digits(const CharT* s, Py_ssize_t n, Py_UCS4* cp, Py_ssize_t cap) noexcept {
  Py_ssize_t k = 0;
  for (Py_ssize_t i = 0; i < n; ++i) {
    Py_UCS4 c = s[i];
    bool digit = c < 128 ? (c - '0') < 10u : Py_UNICODE_ISDECIMAL(c);
    if (digit) {
      if (k == cap) return cap + 1;
      cp[k++] = c;
    }
  }
  return k;
}

// Whether a text is an alphanumeric CNPJ: once ".", "/", "-" and white space (as
// str.isspace) are removed, exactly 14 characters, the first 12 ASCII letters or
// digits with at least one letter, the last 2 ASCII digits. When it is, `cp` holds
// the 14 characters with the letters upper-cased.
// Such a text holds 2 to 13 decimal digits, so a caller that already counted them
// (`ndigits`, as collect_digits gives) skips every other text without a scan.
template <typename CharT>
bool collect_alnum(const CharT* s, Py_ssize_t n, Py_ssize_t ndigits, Py_UCS4* cp) noexcept {
  if (n < 14 || ndigits < 2 || ndigits > 13) return false;
  int k = 0;
  bool letter = false;
  for (Py_ssize_t i = 0; i < n; ++i) {
    Py_UCS4 c = s[i];
    if ((c - '0') < 10u) {
      if (k == 14) return false;
      cp[k++] = c;
    } else if (Py_UCS4 u = c & ~Py_UCS4{0x20}; (u - 'A') < 26u) {
      if (k >= 12) return false;  // letters only among the first 12
      cp[k++] = u;
      letter = true;
    } else if (c != '.' && c != '/' && c != '-' && !Py_UNICODE_ISSPACE(c)) {
      return false;
    }
  }
  return k == 14 && letter;
}

// Validity of 14 cleaned characters (digits, or an alphanumeric CNPJ's upper-cased
// characters): not one repeated character, and both check digits (computed on the
// characters' values) present as the ASCII last two.
bool valid_digits(const Py_UCS4* cp) noexcept;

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

// A key name interned on first use and kept for the life of the process.
struct Key {
  const char* text;
  PyObject* obj = nullptr;
  PyObject* get() noexcept {
    if (obj == nullptr) obj = sv::intern(text);
    return obj;
  }
};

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
