"""Contract checker name rules: native folding, name matching and QSA search against
the straightforward Python methods (NFD, mark filter, lower, strip, word sets)."""
import unicodedata

from harness import Case
from sorvane.contract.checker import ContractChecker


class PyChecker:
    def _normalizar_texto(self, texto):
        if not texto:
            return ""
        texto = unicodedata.normalize("NFD", texto)
        texto = "".join(c for c in texto if unicodedata.category(c) != "Mn")
        return texto.lower().strip()

    def _comparar_nomes(self, nome1, nome2):
        n1 = self._normalizar_texto(nome1)
        n2 = self._normalizar_texto(nome2)
        if not n1 or not n2:
            return False
        if n1 in n2 or n2 in n1:
            return True
        palavras1 = {p for p in n1.split() if len(p) > 2}
        palavras2 = {p for p in n2.split() if len(p) > 2}
        return len(palavras1 & palavras2) >= 2

    def _verificar_poder_assinatura(self, nome_signatario, dados_receita):
        for socio in dados_receita.get("socios", []):
            if self._comparar_nomes(nome_signatario, socio.get("nome", "")):
                return True, socio.get("qualificacao")
            nome_rep = socio.get("nome_representante", "")
            if nome_rep and self._comparar_nomes(nome_signatario, nome_rep):
                return True, socio.get("qualificacao_representante")
        return False, None


native = ContractChecker("BR", openai_api_key="bench", verbose=False)
python = PyChecker()

TEXTOS = [
    "  José da CONCEIÇÃO ", "ACME COMÉRCIO E SERVIÇOS LTDA", "Transportes São João S/A",
    "maria aparecida de souza", "Construtora Ñandú Ltda.", "JOÃO PEDRO ALVES", "",
]
PARES = [
    ("João Pedro Alves", "PEDRO ALVES DE LIMA"),
    ("Maria Silva Souza", "Souza, Maria"),
    ("ACME", "Acme Comércio Ltda"),
    ("Ana Beatriz Gonçalves", "ANA BEATRIZ GONCALVES FERREIRA"),
    ("Carlos Eduardo Lima", "Roberto Carlos Menezes"),
    ("Transportes São João", "Logística Paraná Comércio e Serviços Ltda"),
]
REGISTRO = {"socios": [
    {"nome": n, "qualificacao": "Sócio", "nome_representante": r, "qualificacao_representante": "Procurador"}
    for n, r in [("ROBERTO CARLOS MENEZES", ""), ("HOLDING PARANÁ PARTICIPAÇÕES S/A", "FERNANDA LIMA CASTRO"),
                 ("LUCIANA DE ALMEIDA PRADO", ""), ("JOSÉ CONCEIÇÃO NETO", ""),
                 ("ANA BEATRIZ GONÇALVES FERREIRA", "")]
]}
SIGNATARIOS = ["Ana Beatriz Gonçalves", "Fernanda Lima Castro", "Pedro Henrique Duarte"]


def folds(obj):
    return lambda: [obj._normalizar_texto(t) for t in TEXTOS]


def matches(obj):
    return lambda: [obj._comparar_nomes(a, b) for a, b in PARES]


def qsa(obj):
    return lambda: [obj._verificar_poder_assinatura(n, REGISTRO) for n in SIGNATARIOS]


assert folds(native)() == folds(python)()
assert matches(native)() == matches(python)()
assert qsa(native)() == qsa(python)()

CASES = [
    Case("ContractChecker._normalizar_texto (7 names)", folds(native), folds(python), 10),
    Case("ContractChecker._comparar_nomes (6 pairs)", matches(native), matches(python), 10),
    Case("ContractChecker._verificar_poder_assinatura (QSA of 5, 3 names)", qsa(native), qsa(python), 10),
]
