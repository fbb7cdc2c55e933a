// Address rules on code points: the abbreviations applied to a folded address and
// the comparison of two normalised addresses.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace core::address {

using Text = std::u32string;
using View = std::u32string_view;

// Abbreviation rules over folded text (NFD without marks, lower-cased, stripped):
// white-space runs become one space, the separators . , ; : - / \ become spaces, an
// n starting a word goes with a following º or o and the white space after it, whole
// words are abbreviated (rua -> r, avenida/avd/avda -> av, travessa -> tv, praca(s) ->
// pc, edificio/predio -> ed, conjunto/conj -> cj, sala -> sl, andar -> and) or dropped
// (bairro, cep), and the ends are trimmed. Inner runs of spaces stay as they fall.
// `s[0..n)` is the folded text; the result replaces `out`.
template <typename CharT>
void normalize_folded(const CharT* s, std::size_t n, Text& out);  // CharT: a code-unit type

// Verdict on two normalised addresses: equal texts 1.0, one inside the other 0.9
// (both pass whatever the threshold), else the Jaccard similarity of their sets of
// words longer than two characters, passing when >= threshold (0.0 and failing when
// either set is empty).
struct Verdict {
  bool confere;
  double similaridade;
};
Verdict compare(View contrato, View receita, double threshold);

}  // namespace core::address
