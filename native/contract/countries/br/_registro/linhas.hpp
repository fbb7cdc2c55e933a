// Row parsing of the Receita Federal open-data files on the common path: a line of
// ';'-separated, '"'-quoted fields with nothing unusual in it, and the checks that let a
// row go straight to its insert tuple. Plain functions over code units, no Python objects.
#pragma once

#include <cstddef>
#include <cstdint>

namespace registro {

constexpr std::size_t kMaxCampos = 30;

struct Campo {
  std::size_t inicio;
  std::size_t tamanho;
};

// A line on the common path: starts and ends with '"', has exactly 2 * `esperados`
// quotes, no 0x1F (the stored field separator), and `"`;`"` splits its inside into
// exactly `esperados` fields. Fills `campos` (offsets into `s`) and returns true;
// false sends the line to the full reader (quotes inside fields, continuations, ...).
template <typename C>
bool dividir(const C* s, std::size_t n, std::size_t esperados, Campo* campos) {
  if (n < 2 || esperados == 0 || esperados > kMaxCampos || s[0] != '"' || s[n - 1] != '"') return false;
  std::size_t aspas = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (s[i] == '"') ++aspas;
    else if (s[i] == 0x1F) return false;
  }
  if (aspas != 2 * esperados) return false;
  const std::size_t fim = n - 1;  // the inside is [1, fim)
  std::size_t k = 0, inicio = 1, i = 1;
  while (i < fim) {
    if (s[i] == '"' && i + 3 <= fim && s[i + 1] == ';' && s[i + 2] == '"') {
      if (k + 1 >= esperados) return false;
      campos[k++] = {inicio, i - inicio};
      i += 3;
      inicio = i;
    } else {
      ++i;
    }
  }
  campos[k++] = {inicio, fim - inicio};
  return k == esperados;
}

template <typename C>
bool digitos(const C* s, Campo c) {
  for (std::size_t i = 0; i < c.tamanho; ++i)
    if (s[c.inicio + i] < '0' || s[c.inicio + i] > '9') return false;
  return true;
}

// Basic CNPJ (8 characters) or order: ASCII digits and the letters A-Z.
template <typename C>
bool alfanumerico(const C* s, Campo c) {
  for (std::size_t i = 0; i < c.tamanho; ++i) {
    C ch = s[c.inicio + i];
    if (!((ch >= '0' && ch <= '9') || (ch >= 'A' && ch <= 'Z'))) return false;
  }
  return true;
}

template <typename C>
bool zeros(const C* s, Campo c) {
  for (std::size_t i = 0; i < c.tamanho; ++i)
    if (s[c.inicio + i] != '0') return false;
  return true;
}

// Establishment on the common path: numeric CNPJ 8+4+2, status and head-office/branch
// filled, both dates of 8 digits and the municipality code empty or numeric.
template <typename C>
bool estabelecimento_comum(const C* s, const Campo* r) {
  return r[0].tamanho == 8 && r[1].tamanho == 4 && r[2].tamanho == 2 && r[6].tamanho == 8 &&
         r[10].tamanho == 8 && r[5].tamanho > 0 && r[3].tamanho > 0 && digitos(s, r[0]) &&
         digitos(s, r[1]) && digitos(s, r[2]) && digitos(s, r[5]) && digitos(s, r[3]) &&
         digitos(s, r[6]) && digitos(s, r[10]) && digitos(s, r[20]);
}

// Company on the common path: numeric basic CNPJ, legal nature and size filled and
// numeric, share capital as "<digits>,<2 digits>".
template <typename C>
bool empresa_comum(const C* s, const Campo* r) {
  const Campo& cap = r[4];
  if (r[0].tamanho != 8 || r[2].tamanho == 0 || r[5].tamanho == 0 || cap.tamanho <= 3) return false;
  if (s[cap.inicio + cap.tamanho - 3] != ',') return false;
  return digitos(s, r[0]) && digitos(s, r[2]) && digitos(s, r[5]) &&
         digitos(s, Campo{cap.inicio, cap.tamanho - 3}) && digitos(s, Campo{cap.inicio + cap.tamanho - 2, 2});
}

// Partner on the common path: a valid basic CNPJ, the two qualification codes empty or
// numeric, the entry date of 8 digits, empty or only zeros (no field stored as unknown).
template <typename C>
bool socio_comum(const C* s, const Campo* r) {
  return r[0].tamanho == 8 && alfanumerico(s, r[0]) && digitos(s, r[4]) && digitos(s, r[9]) &&
         ((r[5].tamanho == 8 && digitos(s, r[5])) || zeros(s, r[5]));
}

// UTF-8 text read as Latin-1: a UTF-8 lead byte (0xC2-0xF4) followed by a continuation
// byte (0x80-0xBF), as code points. Legitimate Latin-1 text has this pair only rarely.
template <typename C>
bool utf8_como_latin1(const C* s, std::size_t n) {
  for (std::size_t i = 0; i + 1 < n; ++i) {
    if (s[i] >= 0xC2 && s[i] <= 0xF4 && s[i + 1] >= 0x80 && s[i + 1] <= 0xBF) return true;
  }
  return false;
}

}  // namespace registro
