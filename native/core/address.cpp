// Address rules: the abbreviation rules over folded text and the word-set comparison.
#include "core/address.hpp"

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
