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

namespace core::address {

// The parts of an address. Empty when the text does not give the part. `cep` holds the
// eight digits; `numero` the digits of the building number (thousands dots dropped) or
// "s/n"; `municipio` and `uf` are folded. `complemento` gathers the unit words (sala,
// conjunto, andar, bloco...) with their numbers, `logradouro` the street before the first
// comma, `bairro` the district when the text labels it.
struct Parts {
  Text cep, numero, logradouro, complemento, bairro, municipio, uf;
};

// The parts of a folded free-text address, as contracts write them: "Rua X, 538, conj.
// 71, Bela Vista, São Paulo/SP, CEP 01332-000", "na Avenida Y nº 99, 6º andar, Centro,
// na Cidade e Estado do Rio de Janeiro", "Joinville/SC, à rua Z, n 1.316". "nesta
// Capital", "nesta cidade" and the like give no city.
Parts parse_contract(View folded);

// A registry building number, folded: its digits, "s/n" for none written ("SN", "S/N",
// "SEM NUMERO"), else empty.
Text registry_number(View folded);

// The two-letter code of a folded Brazilian state name ("sao paulo" -> "sp"), or empty.
View uf_of_state(View folded_name);

}  // namespace core::address
