"""Contract checker name rules: native folding, name matching and QSA search against
the straightforward Python methods (NFD, mark filter, lower, strip, word sets)."""
import re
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

    # The same name: connectors aside, a middle name may be its initial, first and last
    # in full; power by the qualification's head words.
    CONECTORES = {"da", "de", "do", "das", "dos", "e"}
    PODER = {"administrador", "administradora", "diretor", "diretora", "presidente", "procurador",
             "procuradora", "titular", "empresario", "empresaria", "liquidante", "interventor",
             "interventora", "sindico", "sindica"}

    def _palavras(self, texto):
        return [p for p in re.split(r"[\s.,;:()\[\]\"/\\\-–—“”‘’|_]+", self._normalizar_texto(texto))
                if p and p not in self.CONECTORES]

    def _mesmo_nome(self, a, b):
        wa, wb = self._palavras(a), self._palavras(b)
        if len(wa) < 2 or len(wa) != len(wb):
            return False
        for i, (x, y) in enumerate(zip(wa, wb)):
            if x == y and (len(x) > 1 or 0 < i < len(wa) - 1):
                continue
            if i in (0, len(wa) - 1):
                return False
            if not ((len(x) == 1 and len(y) > 1 and y[0] == x) or (len(y) == 1 and len(x) > 1 and x[0] == y)):
                return False
        return True

    def _administra(self, qualificacao):
        ws = [w for w in re.split(r"[\s\-]+", self._normalizar_texto(qualificacao or "")) if w]
        while ws and not any(c.isalpha() for c in ws[0]):
            ws.pop(0)
        if not ws:
            return None
        if ws[0] in self.PODER or ws[:2] == ["vice", "presidente"]:
            return True
        return ws[0] in ("socio", "socia") and len(ws) > 1 and ws[1] in (
            "administrador", "administradora", "gerente", "comanditado", "comanditada")

    def _verificar_poder_assinatura(self, nome_signatario, dados_receita):
        socios = dados_receita.get("socios", [])
        achado = None
        for socio in socios:
            nome = socio.get("nome", "")
            if self._comparar_nomes(nome_signatario, nome) and self._mesmo_nome(nome_signatario, nome):
                achado = (socio, False)
                break
            rep = socio.get("nome_representante", "")
            if achado is None and rep and self._comparar_nomes(nome_signatario, rep) and \
                    self._mesmo_nome(nome_signatario, rep):
                achado = (socio, True)
        if achado is None:
            return False, None
        socio, via_rep = achado
        if not via_rep:
            return (True, socio.get("qualificacao")) if self._administra(socio.get("qualificacao")) else (False, None)
        qrep = socio.get("qualificacao_representante")
        if self._administra(socio.get("qualificacao")):
            return True, qrep
        if self._administra(qrep) and not any(self._administra(s.get("qualificacao")) for s in socios):
            return True, qrep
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
    {"nome": n, "qualificacao": q, "nome_representante": r, "qualificacao_representante": "Administrador"}
    for n, q, r in [("ROBERTO CARLOS MENEZES", "Sócio", ""),
                    ("HOLDING PARANÁ PARTICIPAÇÕES S/A", "Sócio-Administrador", "FERNANDA LIMA CASTRO"),
                    ("LUCIANA DE ALMEIDA PRADO", "Sócio", ""), ("JOSÉ CONCEIÇÃO NETO", "Diretor", ""),
                    ("ANA BEATRIZ G. FERREIRA", "Presidente", "")]
]}
SIGNATARIOS = ["Ana Beatriz Gonçalves Ferreira", "Fernanda Lima Castro", "Pedro Henrique Duarte",
               "Roberto Carlos Menezes"]


def folds(obj):
    return lambda: [obj._normalizar_texto(t) for t in TEXTOS]


def matches(obj):
    return lambda: [obj._comparar_nomes(a, b) for a, b in PARES]


def qsa(obj):
    return lambda: [obj._verificar_poder_assinatura(n, REGISTRO) for n in SIGNATARIOS]


assert folds(native)() == folds(python)()
assert matches(native)() == matches(python)()
assert qsa(native)() == qsa(python)() == [(True, "Presidente"), (True, "Administrador"), (False, None),
                                         (False, None)]

CASES = [
    Case("ContractChecker._normalizar_texto (7 names)", folds(native), folds(python), 10),
    Case("ContractChecker._comparar_nomes (6 pairs)", matches(native), matches(python), 10),
    Case("ContractChecker._verificar_poder_assinatura (QSA of 5, 4 names)", qsa(native), qsa(python), 10),
]
