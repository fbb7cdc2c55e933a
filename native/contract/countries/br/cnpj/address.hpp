// Address normalisation and comparison of the CNPJ module: the two functions the
// module's exec step binds (`_normalizar_endereco`, `comparar_enderecos`) and the
// plain code-point rules behind them.
#pragma once
#include <string>
#include <string_view>

#include "common/sv.hpp"

namespace cnpj {
extern sv::Func normalizar_endereco_def;
extern sv::Func comparar_enderecos_def;
// The default similarity threshold of comparar_enderecos, also bound as
// DEFAULT_ADDRESS_SIMILARITY_THRESHOLD.
constexpr double kDefaultAddressThreshold = 0.85;

namespace endereco {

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
void normalize_folded(const CharT* s, std::size_t n, Text& out);

// Verdict on two normalised addresses: equal texts 1.0, one inside the other 0.9
// (both pass whatever the threshold), else the Jaccard similarity of their sets of
// words longer than two characters, passing when >= threshold (0.0 and failing when
// either set is empty).
struct Verdict {
  bool confere;
  double similaridade;
};
Verdict compare(View contrato, View receita, double threshold);

}  // namespace endereco
}  // namespace cnpj
