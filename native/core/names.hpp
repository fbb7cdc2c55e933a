// Person-name rules on folded code points (NFD without marks, lower-cased): whether two
// names are the same name, whether a text is shaped as a person's name, and whether a
// registry qualification gives power to administer (and so to sign for) a company.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace core::names {

using View = std::u32string_view;

// Removes in place what a text layer leaves inside words and nobody reads: control
// characters other than white space, the soft hyphen, zero-width spaces and joiners.
void drop_invisible(std::u32string& text);

// The words of a folded name: pieces between white space and the separators
// . , ; : ( ) [ ] " / \ - – — and typographic quotes, without the connector words
// da, de, do, das, dos, e.
std::vector<View> words(View folded);

// Whether two folded names are the same name: the same words in the same order (the
// connectors aside), where a word may stand abbreviated to its initial on one side, and
// the first and the last words are written in full and equal on both sides. A name of
// fewer than two words is nobody's name.
bool same_name(View a, View b);

// Whether two folded company names, their legal forms already taken off, are the same
// name: the same words in the same order (connectors and "&" aside), where a word may
// stand abbreviated to its first three letters or more ("com", "ind", "part"). Words
// that only say what the party is ("pessoa juridica", "a empresa", "sociedade
// empresaria") may open either name.
bool same_firm_name(View a, View b);

// Why a folded text is not shaped as a person's name, or nullptr when it is. The reason
// is Portuguese text naming the kind of word found, followed by ": " and the word when
// there is one: a document label ("carteira", "cpf"...), a place type opening the text
// ("jardim", "rua"...), a public body ("conselho", "estado"...), a legal form or trade
// word ("ltda", "comercio"...); or a text of one word, or of initials only.
struct Flaw {
  const char* kind;  // nullptr: no flaw
  View word;         // the word that shows it (empty for the shape flaws)
};
Flaw shape_flaw(View folded);

// What a folded registry qualification says about the power to administer: the
// administering qualifications of the registry table (administrator, director,
// president and vice-president, attorney-in-fact, managing or general partner,
// holder of an individual firm, entrepreneur, liquidator, intervener, building
// manager, each also in its "residente no exterior" form) give it; every other one
// (plain partner, board member, limited partner, founder, beneficial owner...) does
// not; an empty text says nothing.
enum class Power { Administers, DoesNotAdminister, Unknown };
Power power_of(View folded_qualification);

}  // namespace core::names
