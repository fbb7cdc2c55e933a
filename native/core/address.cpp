// Address rules: the abbreviation rules over folded text and the word-set comparison.
#include "core/address.hpp"

#include <initializer_list>

#include "core/unicode.hpp"
#include "core/words.hpp"

namespace core::address {
namespace {

constexpr char32_t kOrdinal = 0x00BA;  // º, masculine ordinal indicator

inline bool is_ascii_digit(char32_t c) noexcept { return c - U'0' < 10u; }

inline bool is_separator(char32_t c) noexcept {
  switch (c) {
    case U'.': case U',': case U';': case U':': case U'-': case U'/': case U'\\':
      return true;
    default:
      return false;
  }
}

// Whole-word rewrites, applied once per word. A word is a maximal run of word
// characters and every replacement is a whole word (or nothing) that no later rewrite
// matches, so applying them one after another comes to this single lookup.
struct Abbrev {
  View word;
  View repl;
};
constexpr Abbrev kAbbrev[] = {
    {U"rua", U"r"},          {U"avenida", U"av"},  {U"avd", U"av"},     {U"avda", U"av"},
    {U"travessa", U"tv"},    {U"praca", U"pc"},    {U"pracas", U"pc"},  {U"edificio", U"ed"},
    {U"predio", U"ed"},      {U"conjunto", U"cj"}, {U"conj", U"cj"},    {U"sala", U"sl"},
    {U"andar", U"and"},      {U"bairro", U""},     {U"cep", U""},
};

const View* abbreviation(View w) noexcept {
  if (w.size() < 3 || w.size() > 8) return nullptr;
  for (const Abbrev& a : kAbbrev)
    if (a.word == w) return &a.repl;
  return nullptr;
}

}  // namespace

template <typename CharT>
void normalize_folded(const CharT* s, std::size_t n, Text& out) {
  // A "." or "-" between two ASCII digits goes ("01310-100", "1.322": one number each).
  // Then white-space runs to one space, and separators to spaces (one pass: a separator
  // never joins a white-space run, it only adds its own space).
  Text buf(n, U'\0');
  char32_t* a = buf.data();
  std::size_t m = 0;
  bool in_space = false;
  for (std::size_t i = 0; i < n; ++i) {
    char32_t c = s[i];
    if ((c == U'.' || c == U'-') && i > 0 && i + 1 < n && is_ascii_digit(s[i - 1]) &&
        is_ascii_digit(s[i + 1]))
      continue;
    if (is_space(c)) {
      if (!in_space) a[m++] = U' ';
      in_space = true;
      continue;
    }
    in_space = false;
    a[m++] = is_separator(c) ? U' ' : c;
  }

  // A word-initial n goes with an optional º/o and the white space after it; word
  // boundaries are those of `a`, not of what is left after a removal. Then whole words
  // are abbreviated as they close. A removal always follows a non-word character (or
  // the start), so no word is open in the output when one happens.
  out.assign(m, U'\0');
  char32_t* o = out.data();
  std::size_t k = 0;
  std::size_t word = Text::npos;  // start in the output of the word being written
  auto close_word = [&] {
    if (word == Text::npos) return;
    if (const View* r = abbreviation(View(o + word, k - word))) {
      r->copy(o + word, r->size());
      k = word + r->size();
    }
    word = Text::npos;
  };
  for (std::size_t i = 0; i < m;) {
    char32_t c = a[i];
    if (c == U'n' && (i == 0 || !is_word(a[i - 1]))) {
      ++i;
      if (i < m && (a[i] == U'o' || a[i] == kOrdinal)) ++i;
      while (i < m && is_space(a[i])) ++i;
      continue;
    }
    if (!is_word(c))
      close_word();
    else if (word == Text::npos)
      word = k;
    o[k++] = c;
    ++i;
  }
  close_word();

  std::size_t begin = 0;
  while (k > 0 && is_space(o[k - 1])) --k;
  while (begin < k && is_space(o[begin])) ++begin;
  out.resize(k);
  out.erase(0, begin);
}

template void normalize_folded<std::uint8_t>(const std::uint8_t*, std::size_t, Text&);
template void normalize_folded<std::uint16_t>(const std::uint16_t*, std::size_t, Text&);
template void normalize_folded<std::uint32_t>(const std::uint32_t*, std::size_t, Text&);
template void normalize_folded<char32_t>(const char32_t*, std::size_t, Text&);

Verdict compare(View contrato, View receita, double threshold) {
  if (contrato == receita) return {true, 1.0};
  if (receita.find(contrato) != View::npos || contrato.find(receita) != View::npos)
    return {true, 0.9};
  WordSet<char32_t> pc(contrato.data(), contrato.size());
  WordSet<char32_t> pr(receita.data(), receita.size());
  if (pc.size() == 0 || pr.size() == 0) return {false, 0.0};
  double sim = pc.jaccard(pr);
  return {sim >= threshold, sim};
}

}  // namespace core::address

// ---------------------------------------------------------------------------
// Address parts
// ---------------------------------------------------------------------------

namespace core::address {
namespace {

struct State {
  View uf, name;
};
constexpr State kStates[] = {
    {U"ac", U"acre"},           {U"al", U"alagoas"},          {U"ap", U"amapa"},
    {U"am", U"amazonas"},       {U"ba", U"bahia"},            {U"ce", U"ceara"},
    {U"df", U"distrito federal"}, {U"es", U"espirito santo"}, {U"go", U"goias"},
    {U"ma", U"maranhao"},       {U"mt", U"mato grosso"},      {U"ms", U"mato grosso do sul"},
    {U"mg", U"minas gerais"},   {U"pa", U"para"},             {U"pb", U"paraiba"},
    {U"pr", U"parana"},         {U"pe", U"pernambuco"},       {U"pi", U"piaui"},
    {U"rj", U"rio de janeiro"}, {U"rn", U"rio grande do norte"}, {U"rs", U"rio grande do sul"},
    {U"ro", U"rondonia"},       {U"rr", U"roraima"},          {U"sc", U"santa catarina"},
    {U"sp", U"sao paulo"},      {U"se", U"sergipe"},          {U"to", U"tocantins"},
};

bool is_uf(View w) noexcept {
  for (const State& s : kStates)
    if (s.uf == w) return true;
  return false;
}

inline bool digit(char32_t c) noexcept { return c - U'0' < 10u; }
inline bool letter(char32_t c) noexcept { return is_word(c) && !digit(c) && c != U'_'; }

// Trims white space and the punctuation around a piece of address.
View trim_piece(View v) {
  auto junk = [](char32_t c) {
    return is_space(c) || c == U',' || c == U';' || c == U':' || c == U'.' || c == U'-' ||
           c == U'\u2013' || c == U'\u2014' || c == U'(' || c == U')';
  };
  while (!v.empty() && junk(v.front())) v.remove_prefix(1);
  while (!v.empty() && junk(v.back())) v.remove_suffix(1);
  return v;
}

// The digits of a number written from s[i] ("1.316", "1316", "01332-000" stops at "-"),
// with the end position in `end`.
Text digits_at(View s, std::size_t i, std::size_t& end) {
  Text out;
  while (i < s.size()) {
    if (digit(s[i])) {
      out.push_back(s[i++]);
    } else if (s[i] == U'.' && i + 1 < s.size() && digit(s[i + 1]) && !out.empty()) {
      ++i;
    } else {
      break;
    }
  }
  end = i;
  return out;
}

bool starts_word(View s, std::size_t i, View w) {
  if (s.compare(i, w.size(), w) != 0) return false;
  if (i > 0 && letter(s[i - 1])) return false;
  std::size_t e = i + w.size();
  return e >= s.size() || !letter(s[e]);
}

// The CEP: eight digits written 00000-000, 00.000-000 or 00000000.
Text find_cep(View s, std::size_t& at, std::size_t& end) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (!digit(s[i]) || (i > 0 && (digit(s[i - 1]) || s[i - 1] == U'.'))) continue;
    Text d;
    std::size_t j = i;
    while (j < s.size() && d.size() <= 8) {
      if (digit(s[j])) {
        d.push_back(s[j++]);
      } else if ((s[j] == U'-' || s[j] == U'.') && j + 1 < s.size() && digit(s[j + 1]) &&
                 (d.size() == 2 || d.size() == 5)) {
        ++j;
      } else {
        break;
      }
    }
    if (d.size() == 8 && (j >= s.size() || !digit(s[j]))) {
      at = i;
      end = j;
      return d;
    }
  }
  return {};
}

}  // namespace

View uf_of_state(View name) {
  for (const State& s : kStates)
    if (s.name == name) return s.uf;
  return {};
}

Text registry_number(View s) {
  Text d;
  for (char32_t c : s)
    if (digit(c)) d.push_back(c);
  if (!d.empty()) return d;
  Text letters;
  for (char32_t c : s)
    if (letter(c)) letters.push_back(c);
  if (letters == U"sn" || letters == U"semnumero" || letters == U"snº") return Text(U"s/n");
  return {};
}

Parts parse_contract(View s) {
  Parts p;
  std::size_t cep_at = View::npos, cep_end = 0;
  p.cep = find_cep(s, cep_at, cep_end);

  // Building number: after a number mark (nº, n.º, n., no, número), "s/n"; else the first
  // number right after a comma that is not the CEP nor a unit's number.
  for (std::size_t i = 0; i < s.size() && p.numero.empty(); ++i) {
    if (starts_word(s, i, U"s") && i + 2 < s.size() && s[i + 1] == U'/' && s[i + 2] == U'n') {
      p.numero = U"s/n";
      break;
    }
    if (starts_word(s, i, U"sem numero")) {
      p.numero = U"s/n";
      break;
    }
    bool mark = false;
    std::size_t j = i;
    if (starts_word(s, i, U"numero")) {
      mark = true, j = i + 6;
    } else if (s[i] == U'n' && (i == 0 || !letter(s[i - 1]))) {
      std::size_t k = i + 1;
      if (k < s.size() && (s[k] == U'o' || s[k] == U'\u00BA' || s[k] == U'\u00B0' || s[k] == U'.')) {
        ++k;
        if (k < s.size() && (s[k] == U'\u00BA' || s[k] == U'\u00B0' || s[k] == U'.')) ++k;
      }
      if (k < s.size() && (is_space(s[k]) || digit(s[k]))) mark = true, j = k;
    }
    if (!mark) continue;
    while (j < s.size() && (is_space(s[j]) || s[j] == U':')) ++j;
    if (j < s.size() && digit(s[j]) && j != cep_at) {
      std::size_t e;
      p.numero = digits_at(s, j, e);
    }
  }
  if (p.numero.empty()) {
    for (std::size_t i = 0; i < s.size(); ++i) {
      if (s[i] != U',') continue;
      std::size_t j = i + 1;
      while (j < s.size() && is_space(s[j])) ++j;
      if (j >= s.size() || !digit(s[j]) || j == cep_at) continue;
      std::size_t e;
      Text d = digits_at(s, j, e);
      // "6º andar", "2 andar": a floor, not the building.
      std::size_t k = e;
      while (k < s.size() && (s[k] == U'\u00BA' || s[k] == U'\u00B0' || s[k] == U'o' ||
                              s[k] == U'a' || s[k] == U'.' || is_space(s[k])))
        ++k;
      if (starts_word(s, k, U"andar") || starts_word(s, k, U"pavimento")) continue;
      if (e < s.size() && (letter(s[e]) && s[e] != U'o' && s[e] != U'a')) continue;
      p.numero = d;
      break;
    }
  }

  // Street: the text before the first comma (after a leading "na", "à", "sede em"...).
  std::size_t comma = s.find(U',');
  p.logradouro = Text(trim_piece(s.substr(0, comma == View::npos ? s.size() : comma)));

  // Units.
  static constexpr View units[] = {U"sala", U"salas", U"sl", U"conjunto", U"conj", U"cj",
                                   U"andar", U"bloco", U"loja", U"apartamento", U"apto", U"box"};
  for (std::size_t i = 0; i < s.size(); ++i) {
    for (View u : units) {
      if (!starts_word(s, i, u)) continue;
      std::size_t e = s.find(U',', i);
      View piece = trim_piece(s.substr(i, e == View::npos ? View::npos : e - i));
      if (u == U"andar") {  // "9º andar": the number comes before the word
        std::size_t b = i;
        while (b > 0 && s[b - 1] != U',') --b;
        piece = trim_piece(s.substr(b, (e == View::npos ? s.size() : e) - b));
      }
      if (!p.complemento.empty()) p.complemento += U", ";
      p.complemento += piece;
      i = e == View::npos ? s.size() : e;
      break;
    }
  }

  // City and state: "Cidade/UF", "Cidade - UF", "Cidade, UF"; "Cidade e Estado do X",
  // "Cidade de X", "Município de X"; "Estado de X".
  for (std::size_t i = 0; i + 1 < s.size() && p.uf.empty(); ++i) {
    if (!(s[i] == U'/' || s[i] == U'-' || s[i] == U'\u2013' || s[i] == U'\u2014' || s[i] == U',')) continue;
    std::size_t j = i + 1;
    while (j < s.size() && is_space(s[j])) ++j;
    if (j + 2 > s.size() || !letter(s[j]) || !letter(s[j + 1])) continue;
    if (j + 2 < s.size() && letter(s[j + 2])) continue;
    View uf = s.substr(j, 2);
    if (s[i] != U'/') {
      // "Al. Santos", "ap 12": a state only when nothing but a CEP or the end follows.
      std::size_t k = j + 2;
      while (k < s.size() && is_space(s[k])) ++k;
      bool closes = k >= s.size() || s[k] == U',' || s[k] == U';' || s[k] == U')' ||
                    starts_word(s, k, U"cep") || (s[k] == U'.' && k + 1 == s.size());
      if (!closes) continue;
    }
    if (!is_uf(uf)) continue;
    // The city: back from the separator to the previous comma (or a preposition).
    std::size_t e = i;
    while (e > 0 && is_space(s[e - 1])) --e;
    std::size_t b = e;
    while (b > 0 && s[b - 1] != U',' && s[b - 1] != U';' && s[b - 1] != U'(') --b;
    View city = trim_piece(s.substr(b, e - b));
    for (View prep : {View(U"em "), View(U"na cidade de "), View(U"cidade de "), View(U"municipio de "),
                      View(U"de "), View(U"na "), View(U"no ")})
      if (city.substr(0, prep.size()) == prep) city.remove_prefix(prep.size());
    bool has_digit = false;
    for (char32_t c : city) has_digit |= digit(c);
    if (city.empty() || has_digit || city.size() > 40) continue;
    p.uf = Text(uf);
    p.municipio = Text(city);
  }
  if (p.municipio.empty()) {
    for (View mark : {View(U"cidade e estado do "), View(U"cidade e estado de "), View(U"cidade de "),
                      View(U"municipio de "), View(U"cidade do ")}) {
      std::size_t at = s.find(mark);
      if (at == View::npos) continue;
      std::size_t b = at + mark.size();
      std::size_t e = b;
      while (e < s.size() && s[e] != U',' && s[e] != U';' && s[e] != U'.' && s[e] != U'/' &&
             s[e] != U'-' && s[e] != U'(' && !digit(s[e]))
        ++e;
      View city = trim_piece(s.substr(b, e - b));
      if (city.empty() || city.size() > 40) continue;
      p.municipio = Text(city);
      if (mark.substr(0, 16) == U"cidade e estado ") p.uf = Text(uf_of_state(city));
      break;
    }
  }
  // "Estado de X", "estado X": the state by name; "Cidade, Estado de X": the city before it.
  for (std::size_t at = s.find(U"estado"); at != View::npos; at = s.find(U"estado", at + 1)) {
    if (!starts_word(s, at, U"estado")) continue;
    std::size_t b = at + 6;
    while (b < s.size() && is_space(s[b])) ++b;
    for (View prep : {View(U"de "), View(U"do "), View(U"da ")})
      if (s.substr(b, prep.size()) == prep) b += prep.size();
    std::size_t e = b;
    while (e < s.size() && s[e] != U',' && s[e] != U';' && s[e] != U'.' && s[e] != U'(' && !digit(s[e])) ++e;
    View uf = uf_of_state(trim_piece(s.substr(b, e - b)));
    if (uf.empty()) continue;
    if (p.uf.empty()) p.uf = Text(uf);
    if (p.municipio.empty()) {
      std::size_t k = at;
      while (k > 0 && is_space(s[k - 1])) --k;
      if (k > 0 && s[k - 1] == U',') {
        std::size_t cb = k - 1;
        while (cb > 0 && s[cb - 1] != U',' && s[cb - 1] != U';') --cb;
        View city = trim_piece(s.substr(cb, k - 1 - cb));
        for (View prep : {View(U"na cidade de "), View(U"cidade de "), View(U"municipio de "), View(U"em ")})
          if (city.substr(0, prep.size()) == prep) city.remove_prefix(prep.size());
        bool has_digit = false;
        for (char32_t c : city) has_digit |= digit(c);
        if (!city.empty() && !has_digit && city.size() <= 40) p.municipio = Text(city);
      }
    }
    break;
  }
  // "nesta Capital", "nesta cidade", "neste ato" name no city ("nesta cidade de X" does).
  for (View w : {View(U"nesta cidade de "), View(U"desta cidade de "), View(U"nesta capital de "),
                 View(U"na cidade de "), View(U"cidade de ")})
    if (p.municipio.substr(0, w.size()) == w) p.municipio.erase(0, w.size());
  for (View w : {View(U"nesta"), View(U"neste"), View(U"desta"), View(U"deste"), View(U"na cidade"),
                 View(U"na capital")})
    if (p.municipio.substr(0, w.size()) == w) p.municipio.clear();

  // District: after the word "bairro".
  std::size_t at = s.find(U"bairro");
  if (at != View::npos && starts_word(s, at, U"bairro")) {
    std::size_t b = at + 6;
    std::size_t e = s.find(U',', b);
    p.bairro = Text(trim_piece(s.substr(b, e == View::npos ? View::npos : e - b)));
  }
  return p;
}

}  // namespace core::address
