// Module sorvane.contract.countries.br._registro: turns the lines of a block read by the
// registry importer into insert tuples, as long as they stay on the common path.
#include <string>

#include "common/sv.hpp"
#include "core/unicode.hpp"
#include "contract/countries/br/_registro/linhas.hpp"

namespace registro {
namespace {

using sv::Ref;

// Chosen once per call of `linhas` from the "tipo" string; `linha` uses it to pick the expected
// field count (7, 30 or 11), the common-path check and the layout of the tuple.
enum class Tipo { Empresas, Estabelecimentos, Socios };

// These are positions in an establishment line's `Campo` array, joined by `dados` in this order.
// All are below 30, the establishment field count, so they only index entries that `dividir`
// filled.
constexpr std::size_t kDados[] = {4, 6, 10, 13, 14, 15, 16, 17, 18, 19, 20, 27};

template <typename C>
PyObject* texto(int kind, const C* s, Campo c) {
  // Slices one field straight out of the source buffer with no recoding. `kind` and `C` both come
  // from the same str in `linhas`.
  return PyUnicode_FromKindAndData(kind, s + c.inicio, static_cast<Py_ssize_t>(c.tamanho));
}

// The fields stored in "dados", joined by 0x1F.
template <typename C>
PyObject* dados(int kind, const C* s, const Campo* r) {
  // Built in the line's own code-unit type so the joined text keeps the same kind. 0x1F cannot
  // clash with field content because `dividir` refuses any line that contains it.
  std::basic_string<C> buf;
  for (std::size_t j = 0; j < std::size(kDados); ++j) {
    // A separator goes before every field but the first, so 12 fields give 11 separators. An empty
    // field still leaves its separator: fields "a", "", "b" become a, 0x1F, 0x1F, b.
    if (j) buf.push_back(static_cast<C>(0x1F));
    buf.append(s + r[kDados[j]].inicio, r[kDados[j]].tamanho);
  }
  return PyUnicode_FromKindAndData(kind, buf.data(), static_cast<Py_ssize_t>(buf.size()));
}

// The name as the search folds it: lower case (ASCII) or through the Latin-1 table,
// runs of white space to one space, none at the ends. Nothing (no error set) when the
// name needs the full folding: non-ASCII without a table, or beyond Latin-1.
template <typename C>
Ref nome_normalizado(const C* s, Campo c, const unsigned char* tabela, bool* fora) {
  // This first pass decides, before anything is built, whether the cheap fold applies. Any code
  // unit above 0xFF, or any non-ASCII unit when no table was given, gives up.
  bool ascii = true;
  for (std::size_t i = 0; i < c.tamanho; ++i) {
    C ch = s[c.inicio + i];
    if (ch >= 0x80) {
      ascii = false;
      if (ch > 0xFF || tabela == nullptr) {
        *fora = true;
        return Ref();
      }
    }
  }
  // Built as bytes and decoded as Latin-1, so each folded byte becomes exactly one code point.
  std::string buf;
  buf.reserve(c.tamanho);
  bool espaco = false;
  for (std::size_t i = 0; i < c.tamanho; ++i) {
    // The narrowing is lossless because the first pass guaranteed every unit is at most 0xFF.
    unsigned char ch = static_cast<unsigned char>(s[c.inicio + i]);
    if (ascii) {
      // In ASCII mode only A-Z change, and the table is ignored even when given.
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<unsigned char>(ch - 'A' + 'a');
    } else {
      // Once the name has any Latin-1 character, every byte goes through the table, ASCII
      // included. `linhas` checked the table holds 256 entries, so any byte indexes it.
      ch = tabela[ch];
    }
    // Leading white space is dropped because `espaco` stays false while `buf` is empty. A run only
    // raises the flag, and the single space is written just before the next kept byte, so trailing
    // runs vanish. Example: "  ACME   LTDA " gives "acme ltda".
    if (core::is_space(ch)) {
      espaco = !buf.empty();
      continue;
    }
    if (espaco) buf.push_back(' ');
    espaco = false;
    buf.push_back(static_cast<char>(ch));
  }
  // A null Ref here carries a Python error, which `linha` turns into -1.
  return Ref(PyUnicode_DecodeLatin1(buf.data(), static_cast<Py_ssize_t>(buf.size()), nullptr));
}

// Capital "<digits>,<2 digits>" as float("<digits>.<2 digits>").
template <typename C>
bool capital(const C* s, Campo c, double* valor) {
  // Copies the field, swapping ',' for '.', so "1500,00" parses as 1500.0. `empresa_comum` already
  // required digits, a comma and two digits, so the narrowing to char is exact.
  std::string buf;
  buf.reserve(c.tamanho);
  for (std::size_t i = 0; i < c.tamanho; ++i) {
    char ch = static_cast<char>(s[c.inicio + i]);
    buf.push_back(ch == ',' ? '.' : ch);
  }
  *valor = PyOS_string_to_double(buf.c_str(), nullptr, nullptr);
  // -1.0 is also the error return, so only `PyErr_Occurred` marks a real failure.
  return !(*valor == -1.0 && PyErr_Occurred());
}


template <typename C>
PyObject* ou_none(int kind, const C* s, Campo c) {
  // An empty field becomes None rather than "". It is used for the partner's qualification codes.
  if (c.tamanho == 0) return Py_NewRef(Py_None);
  return texto(kind, s, c);
}

// One line: 1 with the tuple appended to `saida`, 0 when it is off the common path,
// -1 on error.
template <typename C>
int linha(int kind, const C* s, std::size_t n, Tipo tipo, PyObject* origem, const unsigned char* tabela,
          PyObject* saida) {
  // Sized for the widest row (30 fields). `dividir` fills only `esperados` entries, and each case
  // reads indices below its own count.
  Campo r[kMaxCampos];
  const std::size_t esperados = tipo == Tipo::Empresas ? 7 : tipo == Tipo::Estabelecimentos ? 30 : 11;
  // A line that does not split cleanly is not an error. Returning 0 makes `linhas` stop there so
  // the full reader takes over.
  if (!dividir(s, n, esperados, r)) return 0;
  Ref tupla;
  switch (tipo) {
    case Tipo::Estabelecimentos: {
      if (!estabelecimento_comum(s, r)) return 0;
      std::basic_string<C> cnpj;
      // Fields 0-2 are concatenated; `estabelecimento_comum` fixed them at 8, 4 and 2 digits,
      // giving a 14-character CNPJ.
      for (int j = 0; j < 3; ++j) cnpj.append(s + r[j].inicio, r[j].tamanho);
      Ref c(PyUnicode_FromKindAndData(kind, cnpj.data(), static_cast<Py_ssize_t>(cnpj.size())));
      if (!c) return -1;
      Ref sit(texto(kind, s, r[5]));
      if (!sit) return -1;
      Ref mf(texto(kind, s, r[3]));
      if (!mf) return -1;
      Ref d(dados(kind, s, r));
      if (!d) return -1;
      tupla = Ref(PyTuple_Pack(5, c.get(), sit.get(), mf.get(), d.get(), origem));
      break;
    }
    case Tipo::Empresas: {
      if (!empresa_comum(s, r)) return 0;
      bool fora = false;
      Ref norm = nome_normalizado(s, r[1], tabela, &fora);
      // `fora` must be tested before the null check: a give-up also yields a null Ref but sets no
      // Python error, so returning -1 for it would raise nothing.
      if (fora) return 0;
      if (!norm) return -1;
      double valor;
      if (!capital(s, r[4], &valor)) return -1;
      Ref basico(texto(kind, s, r[0]));
      if (!basico) return -1;
      Ref razao(texto(kind, s, r[1]));
      if (!razao) return -1;
      Ref natureza(texto(kind, s, r[2]));
      if (!natureza) return -1;
      Ref cap(PyFloat_FromDouble(valor));
      if (!cap) return -1;
      Ref porte(texto(kind, s, r[5]));
      if (!porte) return -1;
      tupla = Ref(PyTuple_Pack(7, basico.get(), razao.get(), norm.get(), natureza.get(), cap.get(),
                               porte.get(), origem));
      break;
    }
    case Tipo::Socios: {
      if (!socio_comum(s, r)) return 0;
      Ref basico(texto(kind, s, r[0]));
      if (!basico) return -1;
      Ref nome(texto(kind, s, r[2]));
      if (!nome) return -1;
      Ref qual(ou_none(kind, s, r[4]));
      if (!qual) return -1;
      // A date made only of zeros, including an empty field, is stored as None; otherwise it is
      // the 8 digits `socio_comum` accepted.
      Ref data(zeros(s, r[5]) ? Py_NewRef(Py_None) : texto(kind, s, r[5]));
      if (!data) return -1;
      Ref rep(texto(kind, s, r[7]));
      if (!rep) return -1;
      Ref nome_rep(texto(kind, s, r[8]));
      if (!nome_rep) return -1;
      Ref qual_rep(ou_none(kind, s, r[9]));
      if (!qual_rep) return -1;
      tupla = Ref(PyTuple_Pack(8, basico.get(), nome.get(), qual.get(), data.get(), rep.get(),
                               nome_rep.get(), qual_rep.get(), origem));
      break;
    }
  }
  // A failed pack or append returns -1, but tuples appended for earlier lines stay in `saida`.
  if (!tupla || PyList_Append(saida, tupla.get()) < 0) return -1;
  return 1;
}

extern sv::Func linhas_def;

PyObject* linhas(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Ref a[7];
  if (!sv::parse(linhas_def, args, nargs, kwnames, a)) return nullptr;
  PyObject* lista = a[0].get();
  // -1 is also a valid result, so only `PyErr_Occurred` signals overflow or a bad type. A negative
  // `limite` simply converts nothing.
  Py_ssize_t inicio = PyLong_AsSsize_t(a[1].get());
  if (inicio == -1 && PyErr_Occurred()) return nullptr;
  Py_ssize_t limite = PyLong_AsSsize_t(a[2].get());
  if (limite == -1 && PyErr_Occurred()) return nullptr;
  Tipo tipo;
  if (PyUnicode_CompareWithASCIIString(a[3].get(), "empresas") == 0) {
    tipo = Tipo::Empresas;
  } else if (PyUnicode_CompareWithASCIIString(a[3].get(), "estabelecimentos") == 0) {
    tipo = Tipo::Estabelecimentos;
  } else if (PyUnicode_CompareWithASCIIString(a[3].get(), "socios") == 0) {
    tipo = Tipo::Socios;
  } else {
    PyErr_Format(PyExc_ValueError, "tipo sem caminho comum: %R", a[3].get());
    return nullptr;
  }
  const unsigned char* tabela = nullptr;
  if (a[5].get() != Py_None) {
    // Exactly 256 bytes, so `tabela[ch]` in `nome_normalizado` is in range for every byte value.
    if (PyBytes_GET_SIZE(a[5].get()) != 256) {
      PyErr_SetString(PyExc_ValueError, "tabela deve ter 256 bytes");
      return nullptr;
    }
    tabela = reinterpret_cast<const unsigned char*>(PyBytes_AS_STRING(a[5].get()));
  }
  // `inicio` equal to the list size is allowed and returns 0.
  if (inicio < 0 || inicio > PyList_GET_SIZE(lista)) {
    PyErr_SetString(PyExc_ValueError, "inicio fora da lista");
    return nullptr;
  }
  Py_ssize_t feitas = 0;
  for (Py_ssize_t i = inicio; feitas < limite && i < PyList_GET_SIZE(lista); ++i) {
    Ref item = Ref::borrow(PyList_GET_ITEM(lista, i));
    // A non-str item stops the loop just like an off-path line.
    if (!PyUnicode_Check(item.get())) break;
    const int kind = PyUnicode_KIND(item.get());
    const int r = sv::visit(item.get(), [&](auto* s, Py_ssize_t n) {
      return linha(kind, s, static_cast<std::size_t>(n), tipo, a[4].get(), tabela, a[6].get());
    });
    if (r < 0) return nullptr;
    // Stopping here leaves the line unconverted; the caller can resume the full reader at `inicio
    // + feitas`.
    if (r == 0) break;
    ++feitas;
  }
  return PyLong_FromSsize_t(feitas);
}

sv::Func linhas_def = {
    "linhas", linhas,
    {{"linhas", sv::T::List}, {"inicio", sv::T::Int}, {"limite", sv::T::Int}, {"tipo", sv::T::Str},
     {"origem", sv::T::Any}, {"tabela", sv::T::Bytes, {}, true}, {"saida", sv::T::List}},
    "Converte as linhas de um bloco, a partir de ``linhas[inicio]``, nas tuplas de inserção.\n"
    "\n"
    "    Para na primeira linha fora do caminho comum (aspas dentro de um campo, campo\n"
    "    que continua na linha seguinte, número de campos errado, campo fora do formato,\n"
    "    item que não é texto), que fica para o leitor completo, ou depois de ``limite``\n"
    "    linhas.\n"
    "\n"
    "    Args:\n"
    "        linhas: as linhas lidas (sem o fim de linha).\n"
    "        inicio: índice da primeira linha a converter.\n"
    "        limite: no máximo tantas linhas.\n"
    "        tipo: \"empresas\", \"estabelecimentos\" ou \"socios\".\n"
    "        origem: o identificador gravado no fim de cada tupla.\n"
    "        tabela: 256 bytes que dobram a razão social Latin-1, ou None (uma razão\n"
    "            com caracteres não ASCII fica então para o leitor completo).\n"
    "        saida: lista que recebe as tuplas.\n"
    "\n"
    "    Returns:\n"
    "        Quantas linhas foram convertidas (e tuplas acrescentadas a ``saida``).\n"
    "\n"
    "    Raises:\n"
    "        ValueError: ``tipo`` desconhecido, ``tabela`` sem 256 bytes, ``inicio`` fora da lista.\n"
    "    "};

extern sv::Func utf8_em_latin1_def;

PyObject* utf8_em_latin1(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Ref a[1];
  if (!sv::parse(utf8_em_latin1_def, args, nargs, kwnames, a)) return nullptr;
  PyObject* texto = a[0].get();
  // True when a lead/continuation pair appears anywhere in the text.
  const bool achou = sv::visit(
      texto, [](auto* s, Py_ssize_t n) { return utf8_como_latin1(s, static_cast<std::size_t>(n)); });
  return PyBool_FromLong(achou);
}

sv::Func utf8_em_latin1_def = {
    "utf8_em_latin1", utf8_em_latin1,
    {{"texto", sv::T::Str}},
    "Diz se o texto tem a marca de UTF-8 lido como Latin-1.\n"
    "\n"
    "    Um caractere de início de sequência UTF-8 (U+00C2 a U+00F4) seguido de um de\n"
    "    continuação (U+0080 a U+00BF), como em \"SERVI\\xc3\\x87OS\".\n"
    "\n"
    "    Args:\n"
    "        texto: o texto decodificado como Latin-1.\n"
    "\n"
    "    Returns:\n"
    "        True se o par aparece em algum lugar do texto.\n"
    "    "};

// Returning -1 from the exec slot makes the module import fail, so both functions are either bound
// or the module is unusable.
int exec_module(PyObject* m) {
  if (!sv::ready()) return -1;
  if (!sv::bind_function(m, linhas_def)) return -1;
  if (!sv::bind_function(m, utf8_em_latin1_def)) return -1;
  return 0;
}

}  // namespace
}  // namespace registro

SV_MODULE(_registro, registro::exec_module,
          "Conversão nativa das linhas comuns dos arquivos do cadastro CNPJ da Receita.")
