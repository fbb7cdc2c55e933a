// Unit tests of the plain C++ core (native/core), run without the interpreter:
// CNPJ characters and check digits, text fold, word sets, address rules, vector math.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "core/address.hpp"
#include "core/base64.hpp"
#include "core/cnpj.hpp"
#include "core/names.hpp"
#include "core/unicode.hpp"
#include "core/vector.hpp"
#include "core/words.hpp"

namespace {

// Counts failed checks across every test function; the checks record a failure and carry on, so a
// single run reports all failures and main turns a non-zero count into exit status 1.
int failures = 0;

// The do/while(0) wrapper lets the macro stand as one statement, so it works under a brace-less
// if, as at the guarded checks in test_fold and test_names.
#define CHECK(cond)                                                           \
  do {                                                                        \
    if (!(cond)) {                                                            \
      std::fprintf(stderr, "%s:%d: CHECK failed: %s\n", __FILE__, __LINE__, #cond); \
      ++failures;                                                             \
    }                                                                         \
  } while (0)

// Encodes code points as UTF-8 only so that failing text comparisons print readably; for example
// U+00E7 gives 0xC0|(0xE7>>6) = 0xC3, then 0x80|(0xE7&0x3F) = 0xA7.
std::string utf8(std::u32string_view s) {
  std::string out;
  for (char32_t c : s) {
    // Branches by the count of significant bits: below 0x80 one byte, below 0x800 two, below
    // 0x10000 three, and four for everything above that.
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// Both arguments go through utf8, which takes a u32string_view, so got and want must be
// convertible to one; the values are printed only when they differ.
#define CHECK_EQ_TEXT(got, want)                                                              \
  do {                                                                                        \
    if ((got) != (want)) {                                                                    \
      std::fprintf(stderr, "%s:%d: got \"%s\", want \"%s\"\n", __FILE__, __LINE__,            \
                   utf8(got).c_str(), utf8(want).c_str());                                    \
      ++failures;                                                                             \
    }                                                                                         \
  } while (0)

// Code units of one str kind, from code points.
template <typename C>
std::vector<C> units(std::u32string_view s) {
  // Narrows each code point to C by plain conversion, so callers pass only text whose code points
  // fit: Latin-1 for uint8_t, plane 0 for uint16_t.
  return std::vector<C>(s.begin(), s.end());
}

// Each row gives the expected space, word and decimal answers for one code point; -1 in decimal
// means "not a decimal digit".
void test_code_points() {
  struct Case {
    char32_t c;
    bool space, word;
    int decimal;
  };
  // Among the rows, 0xB2 and 0x2168 are word characters with no decimal value. 0x200B counts as
  // neither space nor word, and 0x110000, past the last Unicode code point, is rejected by every
  // predicate.
  const Case cases[] = {
      {U' ', true, false, -1},      {U'\t', true, false, -1},    {0x1C, true, false, -1},
      {0x85, true, false, -1},      {0xA0, true, false, -1},     {0x3000, true, false, -1},
      {0x200B, false, false, -1},   {U'_', false, true, -1},     {U'a', false, true, -1},
      {U'7', false, true, 7},       {0xE7, false, true, -1},     {0x0663, false, true, 3},
      {0xFF10, false, true, 0},     {0x1D7D9, false, true, 1},   {0xB2, false, true, -1},
      {0x2168, false, true, -1},    {U'-', false, false, -1},    {0x110000, false, false, -1},
  };
  for (const Case& k : cases) {
    CHECK(core::is_space(k.c) == k.space);
    CHECK(core::is_word(k.c) == k.word);
    CHECK(core::decimal_value(k.c) == k.decimal);
    // Ties is_decimal to decimal_value, so the two can never disagree on any row.
    CHECK(core::is_decimal(k.c) == (k.decimal >= 0));
  }
  CHECK(core::is_mn(0x0301));
  CHECK(!core::is_mn(U'a'));
}

// Checks the Latin-1 byte fold, the plane-0 fold with its fallback signal, and trim, each over
// code units built by units.
void test_fold() {
  // Latin-1: every code point folds to one.
  const std::u32string_view latin1_in = U"ÁÉÍÓÚ àçÑ ÄË ßÿ ÆØ";
  const std::u32string_view latin1_out = U"aeiou acn ae ßy æø";
  std::vector<std::uint8_t> src = units<std::uint8_t>(latin1_in), dst(src.size());
  // The returned byte is checked only for having its high bit set on this non-ASCII input; the
  // ASCII-range case below ignores it.
  std::uint8_t all = core::fold_latin1(src.data(), src.size(), dst.data());
  CHECK_EQ_TEXT(std::u32string(dst.begin(), dst.end()), std::u32string(latin1_out));
  CHECK(all >= 0x80);
  std::vector<std::uint8_t> ascii = units<std::uint8_t>(U"CONSOLAÇÃO"), folded(ascii.size());
  core::fold_latin1(ascii.data(), ascii.size(), folded.data());
  CHECK_EQ_TEXT(std::u32string(folded.begin(), folded.end()), std::u32string(U"consolacao"));

  // Plane 0: marks folded away, letters of other scripts lowered.
  struct Case {
    std::u32string_view in;
    std::u32string_view out;  // empty: needs the full normalisation
  };
  const Case cases[] = {
      {U"Ŝão Ĳ", U"sao ĳ"},
      {U"e\u0301 A\u0327", U"e a"},
      {U"ΑΘΗΝΑ", U""},  // final sigma aside, Greek capitals lower; no sigma here
      {U"ΣΟΦΙΑ", U""},  // capital sigma depends on its context
      {U"ЖЁЛТЫЙ", U"желтыи"},
  };
  for (const Case& k : cases) {
    std::vector<std::uint16_t> s = units<std::uint16_t>(k.in), d(s.size());
    std::uint16_t bits = 0;
    // fold_bmp returns the folded length, or -1 when the text needs the full normalisation; bits
    // is passed in but never inspected here.
    std::ptrdiff_t m = core::fold_bmp(s.data(), s.size(), d.data(), bits);
    // This row is handled before the empty-output test, because its table entry has an empty out
    // and would otherwise be required to return -1; here it must fold all 5 capitals.
    if (k.in == U"ΑΘΗΝΑ") {
      CHECK(m == 5);
      CHECK_EQ_TEXT(std::u32string(d.begin(), d.begin() + m), std::u32string(U"αθηνα"));
      continue;
    }
    // An empty expected output marks the rows where fold_bmp must give up with -1.
    if (k.out.empty()) {
      CHECK(m == -1);
      continue;
    }
    CHECK(m >= 0);
    if (m >= 0) CHECK_EQ_TEXT(std::u32string(d.begin(), d.begin() + m), std::u32string(k.out));
  }

  // trim works on the half-open range [a, b). The ideographic space at 0 and the ASCII space at 1
  // are skipped, and the tab at 6 and newline at 7 are cut, leaving [2, 6), which is "ab c".
  const std::u32string padded = U"\u3000 ab c\t\n";
  std::size_t a = 0, b = padded.size();
  core::trim(padded.data(), a, b);
  CHECK(a == 2 && b == 6);
}

// Covers CNPJ character values, the mod-11 check digit, cleaning to 14 characters, masking and
// digit collection.
void test_cnpj() {
  using namespace core::cnpj;
  CHECK(char_value(U'0') == 0);
  CHECK(char_value(U'9') == 9);
  // Letters take their ASCII code minus 48, like digits: 'A' is 65 − 48 = 17 and 'Z' is 90 − 48 =
  // 42.
  CHECK(char_value(U'A') == 17);
  CHECK(char_value(U'Z') == 42);
  CHECK(char_value(U'a') == -1);
  CHECK(char_value(U'/') == -1);
  CHECK(char_value(0x0667) == 7);
  // The expected values fit the remainder of the sum mod 11, taken non-negative. Remainders 0 and
  // 1 give digit 0, and any other gives 11 minus the remainder: 13 leaves 2, so 9, and −1 leaves
  // 10, so 1.
  CHECK(digit_of_sum(0) == 0);
  CHECK(digit_of_sum(12) == 0);   // remainder 1
  CHECK(digit_of_sum(13) == 9);   // remainder 2
  CHECK(digit_of_sum(-1) == 1);   // the remainder is taken non-negative: 10
  CHECK(digit_of_sum(-10) == 0);  // remainder 1

  struct Case {
    std::u32string_view text;
    std::u32string_view cleaned;  // the 14 characters, empty when there are none
    bool valid;
  };
  // cleaned is what cleaned14 must write, with separators dropped and letters upper-cased; valid
  // is then judged on those 14 characters by valid_digits.
  const Case cases[] = {
      {U"11.222.333/0001-81", U"11222333000181", true},
      {U"11.222.333/0001-82", U"11222333000182", false},
      {U"11111111111111", U"11111111111111", false},
      {U"12.ABC.345/01DE-35", U"12ABC34501DE35", true},
      {U"12.abc.345/01de-35", U"12ABC34501DE35", true},
      {U"12.ABC.345/01DE-36", U"12ABC34501DE36", false},
      {U"AB.CDE.FGH/IJKL-80", U"ABCDEFGHIJKL80", true},
      {U"A0000000000032", U"A0000000000032", true},
      {U"00.000.000/000A-04", U"00000000000A04", true},
      {U"12 ABC 345\u00A001DE 35", U"12ABC34501DE35", true},
      {U"12ABC34501DE3A", U"", false},     // letters only among the first 12
      {U"12.ÁBC.345/01DE-35", U"", false},  // only ASCII letters
      {U"CNPJ 12.ABC.345/01DE-35", U"", false},
      {U"123456", U"", false},
      // Other scripts' digits clean to themselves, but the check digits are ASCII.
      {U"\u0661\u0661\u0662\u0662\u0662\u0663\u0663\u0663\u0660\u0660\u0660\u0661\u0668\u0661",
       U"\u0661\u0661\u0662\u0662\u0662\u0663\u0663\u0663\u0660\u0660\u0660\u0661\u0668\u0661", false},
      {U"\u0661\u0661\u0662\u0662\u0662\u0663\u0663\u0663\u0660\u0660\u0660\u066181",
       U"\u0661\u0661\u0662\u0662\u0662\u0663\u0663\u0663\u0660\u0660\u0660\u066181", true},
  };
  for (const Case& k : cases) {
    char32_t cp[14];
    // cleaned14 must fill exactly 14 characters, or return false and leave nothing to compare.
    bool has = cleaned14(k.text.data(), static_cast<std::ptrdiff_t>(k.text.size()), cp);
    CHECK(has == !k.cleaned.empty());
    if (!has) continue;
    CHECK_EQ_TEXT(std::u32string(cp, 14), std::u32string(k.cleaned));
    CHECK(valid_digits(cp) == k.valid);
    // The same on the narrowest code units that hold the text.
    if (std::u32string(k.text).find_first_of(U"\u0661\u00A0") == std::u32string::npos) {
      std::vector<std::uint8_t> narrow = units<std::uint8_t>(k.text);
      char32_t cp8[14];
      CHECK(cleaned14(narrow.data(), static_cast<std::ptrdiff_t>(narrow.size()), cp8));
      CHECK(std::u32string(cp8, 14) == std::u32string(cp, 14));
    }
  }

  // Check digits over the character values, numeric and alphanumeric.
  const std::u32string_view bases[] = {U"112223330001", U"12ABC34501DE"};
  // Each pair is the two check digits of the base above it; "112223330001" must yield 8 then 1,
  // matching the valid case "…/0001-81".
  const int want[][2] = {{8, 1}, {3, 5}};
  for (int b = 0; b < 2; ++b) {
    int v[13];
    for (int i = 0; i < 12; ++i) v[i] = char_value(bases[b][i]);
    int d1 = check_digit(v, kPesos1, 12);
    // The first digit is appended as the 13th value before the second is computed over 13 weights,
    // so the second digit depends on the first.
    v[12] = d1;
    int d2 = check_digit(v, kPesos2, 13);
    CHECK(d1 == want[b][0]);
    CHECK(d2 == want[b][1]);
  }

  char32_t cp[14];
  std::u32string_view t = U"12ABC34501DE35";
  std::copy(t.begin(), t.end(), cp);
  // mask_into writes exactly 18 chars with no terminator: 14 characters plus the two dots, slash
  // and dash. The string is therefore built with an explicit length.
  char out[18];
  mask_into(cp, out);
  CHECK(std::string(out, 18) == "12.ABC.345/01DE-35");

  // A text with more digits than a CNPJ stops the count early.
  char32_t many[14];
  std::u32string_view digits = U"123456789012345678";
  // Given 18 digits and room for 14, the count is expected to stop at 15, one past the capacity,
  // instead of reaching 18.
  CHECK(collect_digits(digits.data(), static_cast<std::ptrdiff_t>(digits.size()), many, 14) == 15);
}

// Exercises the shared-word test on mixed code-unit widths and the WordSet fallback past its
// inline buffer.
void test_words() {
  struct Case {
    std::u32string_view a, b;
    std::ptrdiff_t min_common;
    bool want;
  };
  // min_common 0 is expected to pass even with no shared word. Repeated words count once, so
  // "silva silva" offers only one distinct word.
  const Case cases[] = {
      {U"joao da silva", U"silva joao", 2, true},
      {U"joao da silva", U"maria silva", 2, false},
      {U"silva silva", U"silva silva", 2, false},  // one distinct word
      {U"an de sa", U"an de sa", 1, false},         // no word longer than two
      {U"jose\u3000pereira", U"pereira jose", 2, true},
      {U"x", U"y", 0, true},
      {U"joão souza", U"souza joão", 2, true},
  };
  for (const Case& k : cases) {
    bool got = core::common_words_at_least(k.a.data(), k.a.size(), k.b.data(), k.b.size(),
                                           core::kMinWordLength, k.min_common);
    CHECK(got == k.want);
    // Same answer with each side in other code units.
    if (k.a.find(0x3000) == std::u32string_view::npos) {
      std::vector<std::uint8_t> a8 = units<std::uint8_t>(k.a);
      std::vector<std::uint16_t> b16 = units<std::uint16_t>(k.b);
      CHECK(core::common_words_at_least(a8.data(), a8.size(), b16.data(), b16.size(),
                                        core::kMinWordLength, k.min_common) == k.want);
    }
  }
  // More words than the inline buffer holds.
  std::u32string many, other;
  // Word i is "w" plus letter i%26 plus letter i/26; for i below 52 every pair is distinct, e.g.
  // i=27 gives "wbb", so all 40 words differ.
  for (int i = 0; i < 40; ++i) {
    std::u32string w = U"w" + std::u32string(1, static_cast<char32_t>(U'a' + i % 26)) +
                       std::u32string(1, static_cast<char32_t>(U'a' + i / 26)) + U" ";
    many += w;
    if (i % 2 == 0) other += w;
  }
  core::WordSet<char32_t> wm(many.data(), many.size()), wo(other.data(), other.size());
  CHECK(wm.size() == 40);
  // other holds the 20 even-indexed words, all in many, so the Jaccard index is 20 / (40 + 20 −
  // 20) = 0.5.
  CHECK(wm.shared(wo) == 20);
  CHECK(std::fabs(wm.jaccard(wo) - 0.5) < 1e-12);
}

// normalize_folded output keeps the spaces around removed tokens, hence the double spaces in the
// expected strings; the uint16_t rerun must match the char32_t result exactly.
void test_address() {
  struct Case {
    std::u32string_view folded;
    std::u32string_view normal;
  };
  const Case cases[] = {
      {U"rua augusta, no 1.322 - bairro consolacao", U"r augusta  1322    consolacao"},
      {U"avenida paulista, 1578 conj. 12 sala 3", U"av paulista  1578 cj  12 sl 3"},
      {U"praca da se  n 5 cep 01001-000", U"pc da se 5  01001000"},
      {U"travessa do ouvidor n\u00BA 12", U"tv do ouvidor 12"},
      {U"  ", U""},
  };
  for (const Case& k : cases) {
    core::address::Text out;
    core::address::normalize_folded(k.folded.data(), k.folded.size(), out);
    CHECK_EQ_TEXT(out, std::u32string(k.normal));
    std::vector<std::uint16_t> u16 = units<std::uint16_t>(k.folded);
    core::address::Text out16;
    core::address::normalize_folded(u16.data(), u16.size(), out16);
    CHECK(out16 == out);
  }
  struct Cmp {
    std::u32string_view a, b;
    bool confere;
    double sim;
  };
  // Each row gives the verdict and similarity expected from compare at threshold 0.85;
  // similarities are compared within 1e-12.
  const Cmp cmps[] = {
      {U"av paulista 1000", U"av paulista 1000", true, 1.0},
      {U"paulista 1000", U"av paulista 1000 sp", true, 0.9},
      {U"r augusta 1322 consolacao", U"r augusta 1322 jardins sao paulo", false, 2.0 / 6.0},
      {U"r augusta 1322", U"r augusta 1322 augusta", true, 0.9},
      {U"r ab", U"r cd", false, 0.0},
  };
  for (const Cmp& k : cmps) {
    core::address::Verdict v = core::address::compare(k.a, k.b, 0.85);
    CHECK(v.confere == k.confere);
    CHECK(std::fabs(v.similaridade - k.sim) < 1e-12);
  }
  // The threshold is a parameter of compare; this pair must pass at 0.6.
  CHECK(core::address::compare(U"r augusta 1322 sao paulo", U"r augusta 1322 sao jose", 0.6).confere);
}

// Every same_name pair is checked in both argument orders, so the rule is expected to be
// symmetric.
void test_names() {
  using core::names::same_name;
  struct Same {
    std::u32string_view a, b;
    bool same;
  };
  for (Same k : {
           Same{U"joao carlos da silva", U"joao carlos silva", true},     // connector absent on one side
           Same{U"joao c. da silva", U"joao carlos da silva", true},      // middle name as its initial
           Same{U"joao c da silva", U"joao carlos da silva", true},
           Same{U"j. carlos da silva", U"joao carlos da silva", false},   // the first name in full
           Same{U"joao carlos da s.", U"joao carlos da silva", false},    // the last name in full
           Same{U"joao pedro da silva", U"joao carlos da silva", false},  // a namesake
           Same{U"ricardo almeida souza", U"ricardo almeida prado", false},
           Same{U"joao silva", U"joao carlos silva", false},              // a word missing
           Same{U"silva joao", U"joao silva", false},                     // order
           Same{U"ana", U"ana", false},                                   // one word is nobody's name
           Same{U"ana lima", U"ana lima", true},
           Same{U"maria-jose lima", U"maria jose lima", true},
           Same{U"dr. joao carlos da silva", U"joao carlos da silva", true},  // a form of address
           Same{U"dr. silva", U"joao silva", false},
       }) {
    CHECK(same_name(k.a, k.b) == k.same);
    CHECK(same_name(k.b, k.a) == k.same);
  }

  // U+0002, the soft hyphen U+00AD and U+200B must all be removed, joining "refrige", "ra" and
  // "cao" into one word.
  std::u32string marked = U"refrige\u0002ra\u00adcao \u200bcearense";
  core::names::drop_invisible(marked);
  CHECK_EQ_TEXT(marked, std::u32string(U"refrigeracao cearense"));

  using core::names::same_firm_name;
  CHECK(same_firm_name(U"acme comercio", U"acme com."));
  CHECK(same_firm_name(U"acme ind. e com. de pecas", U"acme industria comercio pecas"));
  CHECK(!same_firm_name(U"schultz moveis e decoracoes", U"casa schultz comercio de mobiliario"));
  CHECK(!same_firm_name(U"acme", U"acme servicos"));
  CHECK(!same_firm_name(U"ab comercio", U"abc comercio"));   // two letters are no abbreviation

  struct Shape {
    std::u32string_view name;
    const char* kind;  // nullptr: a person's name
  };
  // A null kind means shape_flaw must find no flaw; otherwise the expected kind text is compared.
  for (Shape k : {Shape{U"maria da conceicao souza", nullptr}, Shape{U"irma dulcineia aparecida fontes", nullptr},
                  Shape{U"carteira de identidade", "palavra de documento"},
                  Shape{U"jardim vera cruz", "nome de lugar"},
                  Shape{U"conselho regional de engenharia", "nome de órgão público"},
                  Shape{U"paiva manutencao industrial ltda", "nome de empresa"},
                  Shape{U"ucian vl", nullptr}, Shape{U"a. b. c.", "só iniciais"},
                  Shape{U"ricardo", "nome de uma palavra só"}, Shape{U"acme s.a.", "nome de empresa"},
                  Shape{U"pedro jardim", nullptr}}) {
    core::names::Flaw f = core::names::shape_flaw(k.name);
    CHECK((f.kind == nullptr) == (k.kind == nullptr));
    // Kinds are compared by content with strcmp only when both are set; the line above already
    // checked that they are set together.
    if (f.kind && k.kind) CHECK(std::strcmp(f.kind, k.kind) == 0);
  }

  using core::names::Power;
  using core::names::power_of;
  // Job titles are expected to parse with or without a leading code and hyphen, and in feminine or
  // hyphenated forms.
  for (auto q : {U"administrador", U"diretor", U"presidente", U"socio-administrador", U"socio gerente",
                 U"titular pessoa fisica residente ou domiciliado no brasil", U"empresario", U"procurador",
                 U"diretor residente ou domiciliado no exterior", U"49 - socio-administrador",
                 U"socia-administradora", U"vice-presidente", U"socio comanditado"})
    CHECK(power_of(q) == Power::Administers);
  for (auto q : {U"socio", U"conselheiro de administracao", U"socio comanditario",
                 U"socio pessoa juridica domiciliado no brasil", U"fundador", U"beneficiario final",
                 U"socio capitalista", U"secretario"})
    CHECK(power_of(q) == Power::DoesNotAdminister);
  // Empty text and text with no words yield Unknown rather than DoesNotAdminister.
  CHECK(power_of(U"") == Power::Unknown);
  CHECK(power_of(U" - ") == Power::Unknown);
}

// The pieces the name rules are built on, and their edges: words and connectors, the
// invisible characters of a text layer, firm names opened by generic words, empty texts.
void test_name_edges() {
  using core::names::View;
  // The expected list shows splitting at hyphens, brackets, bars, underscores and curly quotes,
  // and dropping the connectors "da", "e", "de" and "dos".
  std::vector<View> ws = core::names::words(U"maria-jose (da) silva|neta_e \u201cfilha\u201d de  dos");
  const View want[] = {U"maria", U"jose", U"silva", U"neta", U"filha"};
  // Compares count and order together; std::equal alone would read past want if words returned
  // more items.
  CHECK(ws.size() == std::size(want) && std::equal(ws.begin(), ws.end(), std::begin(want)));
  CHECK(core::names::words(U"").empty() && core::names::words(U" - da e ").empty());

  // Word joiner, byte-order mark, DEL and zero-width joiner are expected to go, while tab and
  // newline stay.
  std::u32string marks = U"a\u2060b\ufeffc\u007fd\u200de\tf\ng";
  core::names::drop_invisible(marks);
  CHECK_EQ_TEXT(marks, std::u32string(U"abcde\tf\ng"));  // white space stays

  using core::names::same_firm_name;
  using core::names::same_name;
  CHECK(same_firm_name(U"pessoa juridica acme comercio", U"acme comercio"));
  CHECK(same_firm_name(U"a empresa acme & filhos", U"acme filhos"));
  CHECK(!same_firm_name(U"", U""));
  CHECK(!same_firm_name(U"acme", U""));
  CHECK(!same_name(U"", U""));
  CHECK(!same_name(U"dr. sr. ana", U"ana"));
  CHECK(!same_name(U"j. silva", U"j. silva"));  // an initial for a first name is no name

  using core::names::shape_flaw;
  // A flaw reports the offending word as well as its kind, so both are checked.
  core::names::Flaw f = shape_flaw(U"joao 123");
  CHECK(f.kind && std::strcmp(f.kind, "não é nome de pessoa") == 0 && f.word == U"123");
  f = shape_flaw(U"ana cpf 123");
  CHECK(f.kind && std::strcmp(f.kind, "palavra de documento") == 0 && f.word == U"cpf");
  CHECK(shape_flaw(U"").kind && std::strcmp(shape_flaw(U"").kind, "nome de uma palavra só") == 0);

  using core::names::Power;
  using core::names::power_of;
  for (auto q : {U"liquidante", U"interventora", U"sindico", U"titular", U"vice presidente",
                 U"administradora residente ou domiciliada no exterior", U"socia comanditada"})
    CHECK(power_of(q) == Power::Administers);
  for (auto q : {U"vice", U"socia", U"12 - socio", U"conselheira"}) CHECK(power_of(q) == Power::DoesNotAdminister);
  CHECK(power_of(U"49") == Power::Unknown);  // a code and no words
}

// Each row lists the CEP, number, municipality and state that parse_contract must extract; an
// empty field means nothing may be found.
void test_address_parts() {
  using core::address::parse_contract;
  struct Case {
    std::u32string_view text;
    std::u32string_view cep, numero, municipio, uf;
  };
  for (Case k : {
           Case{U"rua itapeva, 538, conj. 71, bela vista, sao paulo/sp, cep 01332-000", U"01332000", U"538",
                U"sao paulo", U"sp"},
           Case{U"scs quadra 2, bloco “c”, nº 22, ed. serra dourada, 9º andar, asa sul, brasilia – df, "
                U"cep 70300-902", U"70300902", U"22", U"brasilia", U"df"},
           Case{U"na avenida marechal floriano nº 99, 6º andar, centro, na cidade e estado do rio de janeiro", U"",
                U"99", U"rio de janeiro", U"rj"},
           Case{U"joinville, estado de santa catarina, a rua blumenau, n 1.316, america", U"", U"1316",
                U"joinville", U"sc"},
           Case{U"rodovia sc-283, km 3, s/n, efapi, chapeco/sc", U"", U"s/n", U"chapeco", U"sc"},
           Case{U"av. paulista, 1.000, 12º andar, nesta capital", U"", U"1000", U"", U""},
           Case{U"rua x, 10, centro, nesta cidade de chapeco/sc", U"", U"10", U"chapeco", U"sc"},
           Case{U"rua das hortensias, 540, pituba, na cidade de salvador, estado bahia", U"", U"540", U"salvador",
                U"ba"},
           Case{U"al. santos, 1.165, 11º andar, cep 01419-002", U"01419002", U"1165", U"", U""},
       }) {
    core::address::Parts p = parse_contract(k.text);
    CHECK_EQ_TEXT(p.cep, std::u32string(k.cep));
    CHECK_EQ_TEXT(p.numero, std::u32string(k.numero));
    CHECK_EQ_TEXT(p.municipio, std::u32string(k.municipio));
    CHECK_EQ_TEXT(p.uf, std::u32string(k.uf));
  }
  // registry_number drops thousands dots and maps the forms of "no number" to "s/n"; "km" alone
  // yields nothing.
  CHECK(core::address::registry_number(U"1.000") == U"1000");
  CHECK(core::address::registry_number(U"s/n") == U"s/n");
  CHECK(core::address::registry_number(U"sn") == U"s/n");
  CHECK(core::address::registry_number(U"") == U"");
  CHECK(core::address::registry_number(U"sem numero") == U"s/n");
  CHECK(core::address::registry_number(U"km") == U"");

  using core::address::uf_of_state;
  CHECK(uf_of_state(U"sao paulo") == U"sp");
  CHECK(uf_of_state(U"rio grande do sul") == U"rs");
  CHECK(uf_of_state(U"mato grosso") == U"mt");
  CHECK(uf_of_state(U"mato grosso do sul") == U"ms");
  CHECK(uf_of_state(U"distrito federal") == U"df");
  // uf_of_state matches whole state names only: a partial name, empty text or a trailing space all
  // give empty.
  CHECK(uf_of_state(U"paulo").empty() && uf_of_state(U"").empty() && uf_of_state(U"sao paulo ").empty());
}

// Checks vector math on doubles and on Num, the compensated Sum, top_indices and base64 encoding.
void test_vectors() {
  using core::Num;
  const double a[] = {1.0, 2.0, 2.0};
  const double b[] = {2.0, 0.0, 1.0};
  CHECK(core::norm(a, 3) == 3.0);
  CHECK(core::dot(a, b, 3) == 4.0);
  // cosine_from takes the dot product and both norms: 4 / (3 · √5), with √5 being the norm of b =
  // √(4 + 0 + 1).
  CHECK(*core::cosine_from(4.0, 3.0, std::sqrt(5.0)) == 4.0 / (3.0 * std::sqrt(5.0)));
  CHECK(*core::cosine_from(1.0, 0.0, 2.0) == 0.0);  // a zero vector is unlike anything

  // Integers add exactly until a float comes, as sum() adds.
  const Num ints[] = {{0, 3, true}, {0, 4, true}};
  CHECK(*core::norm(ints, 2) == 5.0);
  const Num big[] = {{0, INT64_MAX / 2, true}, {0, INT64_MAX / 2, true}};
  // Squaring INT64_MAX/2 exceeds int64, so norm must return an empty result instead of a wrong
  // number.
  CHECK(!core::norm(big, 2));  // the squares overflow: left to the interpreter
  const Num mixed_a[] = {{0, 1, true}, {0.5, 0, false}};
  const Num mixed_b[] = {{0, 2, true}, {4.0, 0, false}};
  // 1·2 done as integers plus 0.5·4.0 done as floats gives 4.0.
  CHECK(*core::dot(mixed_a, mixed_b, 2) == 4.0);
  // Compensated: 1e16 + 1 + 1 - 1e16 is 2, not 0.
  core::Sum s;
  for (double x : {1e16, 1.0, 1.0, -1e16}) s.add_float(x);
  CHECK(s.value() == 2.0);

  std::vector<double> scores = {0.5, 0.9, 0.5, 0.1, 0.9};
  // Ties keep the lower index first: the two 0.9 scores give 1 then 4, and 0.5 gives 0 before 2.
  std::vector<std::size_t> top = core::top_indices(scores, 3);
  CHECK((top == std::vector<std::size_t>{1, 4, 0}));
  // Asking for more indices than there are scores returns all 5.
  CHECK(core::top_indices(scores, 10).size() == 5);

  struct B64 {
    const char* in;
    const char* out;
  };
  for (B64 k : {B64{"", ""}, B64{"M", "TQ=="}, B64{"Ma", "TWE="}, B64{"Man", "TWFu"},
                B64{"contrato", "Y29udHJhdG8="}}) {
    std::size_t n = std::strlen(k.in);
    // The string is pre-filled with '?' to base64_size(n) characters, 4 per started group of 3
    // bytes, e.g. 8 bytes give 12; any position the encoder leaves unwritten fails the comparison.
    std::string out(core::base64_size(n), '?');
    core::base64_encode(reinterpret_cast<const unsigned char*>(k.in), n, out.data());
    CHECK(out == k.out);
  }
}

}  // namespace

// Runs every test in turn regardless of earlier failures, and only the total count decides the
// exit status.
int main() {
  test_code_points();
  test_fold();
  test_cnpj();
  test_words();
  test_address();
  test_names();
  test_name_edges();
  test_address_parts();
  test_vectors();
  if (failures != 0) {
    std::fprintf(stderr, "%d check(s) failed\n", failures);
    return 1;
  }
  std::puts("core: all checks passed");
  return 0;
}
