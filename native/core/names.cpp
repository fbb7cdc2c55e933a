// Person-name rules: word split, name identity, person-name shape, power of a registry qualification.
#include "core/names.hpp"

#include <algorithm>
#include <initializer_list>

#include "core/unicode.hpp"

namespace core::names {

namespace {

// White space, ASCII punctuation, dashes, curly quotes, "|" and "_" split words; "&" and the
// apostrophe are not separators, so "a & b" yields a piece "&" of its own.
bool is_separator(char32_t c) noexcept {
  if (is_space(c)) return true;
  switch (c) {
    case U'.': case U',': case U';': case U':': case U'(': case U')': case U'[': case U']':
    case U'"': case U'/': case U'\\': case U'-': case U'\u2013': case U'\u2014':
    case U'\u201C': case U'\u201D': case U'\u2018': case U'\u2019': case U'|': case U'_':
      return true;
    default:
      return false;
  }
}

// Compared as whole pieces, so only these exact words are dropped by words(); "d" or "dell" stay.
bool is_connector(View w) noexcept {
  return w == U"da" || w == U"de" || w == U"do" || w == U"das" || w == U"dos" || w == U"e";
}

bool in(View w, std::initializer_list<View> list) noexcept {
  return std::find(list.begin(), list.end(), w) != list.end();
}

// All the pieces between separators, connectors included.
std::vector<View> pieces(View s) {
  // Runs of separators yield no empty piece: the i > start guard skips the empty run at the end,
  // so " silva, joao " gives just "silva" and "joao".
  std::vector<View> out;
  std::size_t i = 0, n = s.size();
  while (i < n) {
    while (i < n && is_separator(s[i])) ++i;
    std::size_t start = i;
    while (i < n && !is_separator(s[i])) ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

// A letter here is a word character that is neither a decimal digit nor "_", so "49" or "123" has
// none.
bool has_letter(View w) noexcept {
  for (char32_t c : w)
    if (is_word(c) && !is_decimal(c) && c != U'_') return true;
  return false;
}

}  // namespace

// Removes, in place, control characters other than white space, DEL, the soft hyphen, zero-width
// space and joiners, the word joiner and the BOM.
void drop_invisible(std::u32string& t) {
  t.erase(std::remove_if(t.begin(), t.end(),
                         [](char32_t c) {
                           return (c < 0x20 && !is_space(c)) || c == 0x7F || c == 0xAD ||
                                  (c >= 0x200B && c <= 0x200D) || c == 0x2060 || c == 0xFEFF;
                         }),
          t.end());
}

// The views point into `folded`, so the caller must keep that text alive while using them; "maria
// da silva" gives "maria" and "silva".
std::vector<View> words(View folded) {
  std::vector<View> out = pieces(folded);
  out.erase(std::remove_if(out.begin(), out.end(), is_connector), out.end());
  return out;
}

// Needs the same number of words, at least two, paired by position: first and last must match
// exactly, and a middle word may differ only as a single-letter initial of the other. "joao p
// silva" matches "joao pedro silva"; "j silva" never matches "joao silva".
bool same_name(View a, View b) {
  std::vector<View> wa = words(a), wb = words(b);
  if (wa.size() < 2 || wa.size() != wb.size()) return false;
  std::size_t last = wa.size() - 1;
  for (std::size_t i = 0; i <= last; ++i) {
    View x = wa[i], y = wb[i];
    if (x == y) {
      // Even identical words fail here, so "j silva" against itself is not a match.
      if ((i == 0 || i == last) && x.size() < 2) return false;  // an initial is not a name
      continue;
    }
    if (i == 0 || i == last) return false;
    bool initial = (x.size() == 1 && y.size() > 1 && y[0] == x[0]) ||
                   (y.size() == 1 && x.size() > 1 && x[0] == y[0]);
    if (!initial) return false;
  }
  return true;
}

// Words are paired by position after "&" and leading generic words go; a pair differs only when
// the shorter word has at least three characters and begins the longer one, so "com" matches
// "comercio" but "co" does not.
bool same_firm_name(View a, View b) {
  auto firm_words = [](View s) {
    std::vector<View> ws = words(s);
    ws.erase(std::remove(ws.begin(), ws.end(), View(U"&")), ws.end());
    return ws;
  };
  std::vector<View> wa = firm_words(a), wb = firm_words(b);
  auto drop_generic = [](std::vector<View>& ws) {
    std::size_t k = 0;
    // The k + 1 bound keeps the last word, so a name made only of generic words still has
    // something to compare.
    while (k + 1 < ws.size() && in(ws[k], {U"pessoa", U"juridica", U"empresa", U"sociedade", U"empresaria",
                                           U"firma", U"direito", U"privado", U"a", U"o"}))
      ++k;
    ws.erase(ws.begin(), ws.begin() + static_cast<std::ptrdiff_t>(k));
  };
  drop_generic(wa);
  drop_generic(wb);
  if (wa.empty() || wa.size() != wb.size()) return false;
  for (std::size_t i = 0; i < wa.size(); ++i) {
    View x = wa[i], y = wb[i];
    if (x == y) continue;
    if (x.size() > y.size()) std::swap(x, y);
    if (x.size() < 3 || y.substr(0, x.size()) != x) return false;
  }
  return true;
}

// Checks the words in order and returns at the first one that fails; each word is tested as a
// document word, a place word, a public-body word, a company word, then for having no letter. The
// whole-name checks run only when every word passes, and a null reason means the name has a
// person's shape.
Flaw shape_flaw(View folded) {
  std::vector<View> ws = words(folded);
  static constexpr std::initializer_list<View> documento = {
      U"carteira", U"identidade", U"cpf", U"rg", U"cnh", U"passaporte", U"inscricao", U"inscrito",
      U"inscrita", U"matricula", U"cnpj", U"nire", U"oab", U"crea", U"crc", U"crm", U"orgao",
      U"expedidor", U"ssp", U"documento", U"assinatura", U"testemunha", U"testemunhas", U"cedula",
      U"registro", U"portador", U"portadora", U"nacionalidade", U"brasileiro", U"brasileira",
      U"casado", U"casada", U"solteiro", U"solteira", U"divorciado", U"divorciada", U"residente",
      U"domiciliado", U"domiciliada", U"cep", U"nome", U"cargo", U"data", U"local"};
  static constexpr std::initializer_list<View> lugar = {
      U"jardim", U"jd", U"vila", U"rua", U"avenida", U"av", U"alameda", U"travessa", U"praca",
      U"rodovia", U"estrada", U"bairro", U"parque", U"residencial", U"condominio", U"setor",
      U"quadra", U"lote", U"conjunto", U"edificio", U"sala", U"andar", U"bloco", U"centro",
      U"distrito", U"chacara", U"fazenda", U"sitio", U"loteamento", U"cidade", U"municipio",
      U"comarca", U"largo", U"ladeira", U"nucleo", U"zona", U"vale", U"recanto", U"jardins"};
  static constexpr std::initializer_list<View> orgao = {
      U"conselho", U"regional", U"federal", U"estadual", U"municipal", U"ministerio", U"secretaria",
      U"prefeitura", U"tribunal", U"camara", U"assembleia", U"governo", U"estado", U"republica",
      U"autarquia", U"departamento", U"delegacia", U"cartorio", U"tabelionato", U"junta",
      U"receita", U"procuradoria", U"defensoria", U"ordem", U"superintendencia", U"agencia",
      U"uniao", U"poder", U"judiciario", U"publico", U"publica"};
  static constexpr std::initializer_list<View> empresa = {
      U"ltda", U"eireli", U"epp", U"cia", U"companhia", U"sociedade", U"empresa", U"comercio",
      U"industria", U"servicos", U"participacoes", U"holding", U"associacao", U"cooperativa",
      U"fundacao", U"grupo", U"banco", U"instituto", U"hospital", U"clinica", U"escola",
      U"universidade", U"comercial", U"industrial", U"representacoes", U"engenharia", U"consultoria",
      U"transportes", U"logistica", U"incorporadora", U"construtora", U"distribuidora"};
  for (std::size_t i = 0; i < ws.size(); ++i) {
    View w = ws[i];
    if (in(w, documento)) return {"palavra de documento", w};
    // Place words count only as the first word; later in the name they pass this check.
    if (i == 0 && in(w, lugar)) return {"nome de lugar", w};
    if (in(w, orgao)) return {"nome de órgão público", w};
    if (in(w, empresa)) return {"nome de empresa", w};
    if (!has_letter(w)) return {"não é nome de pessoa", w};
  }
  if (ws.size() < 2) return {"nome de uma palavra só", {}};
  // Every word being at most two characters counts as initials, e.g. "j p s".
  bool initials = std::all_of(ws.begin(), ws.end(), [](View w) { return w.size() <= 2; });
  if (initials) return {"só iniciais", {}};
  // "S.A." splits into single letters: a legal form, not initials of a person.
  for (std::size_t i = 0; i + 1 < ws.size(); ++i)
    if (ws[i] == U"s" && ws[i + 1] == U"a" && i + 2 == ws.size()) return {"nome de empresa", U"s.a."};
  return {nullptr, {}};
}

// Uses pieces(), not words(), so connectors are kept: "socio de" gives b = "de" and does not
// administer. "-" splits, so "49 - Socio-Administrador" gives "49", "socio", "administrador"; the
// leading "49" goes and the result is Administers.
Power power_of(View folded) {
  std::vector<View> ws = pieces(folded);
  // A leading code ("49 - Socio-Administrador") names the same qualification.
  while (!ws.empty() && !has_letter(ws.front())) ws.erase(ws.begin());
  if (ws.empty()) return Power::Unknown;
  View a = ws[0];
  View b = ws.size() > 1 ? ws[1] : View{};
  if (in(a, {U"administrador", U"administradora", U"diretor", U"diretora", U"presidente",
             U"procurador", U"procuradora", U"titular", U"empresario", U"empresaria",
             U"liquidante", U"interventor", U"interventora", U"sindico", U"sindica"}))
    return Power::Administers;
  // "vice-presidente" splits on the dash into two pieces, hence the check on two words.
  if (a == U"vice" && b == U"presidente") return Power::Administers;
  if (in(a, {U"socio", U"socia"}) &&
      in(b, {U"administrador", U"administradora", U"gerente", U"comanditado", U"comanditada"}))
    return Power::Administers;
  // Every other qualification, a bare "socio" included, lands here.
  return Power::DoesNotAdminister;
}

}  // namespace core::names
