import unicodedata

import pytest
from hypothesis import given, settings, strategies as st

from sorvane.contract import checker as ck
from sorvane.contract.models import AssinaturaExtraida
from support.checker_fakes import registro, socio

ARG = "Argument '{}' has incorrect type (expected {}, got {})"


# --- name rules ------------------------------------------------------------------------


@pytest.mark.parametrize("texto, esperado", [
    ("  José da CONCEIÇÃO ", "jose da conceicao"),
    ("", ""),
    ("\u3000Ärger\u00a0\n", "arger"),          # Unicode white space trimmed
    ("İSTANBUL", "istanbul"),                  # full lower-casing after dropping Mn
    ("ΟΔΟΣ", "οδος"),
    ("a\u0903b", "a\u0903b"),                  # Mc marks stay
    ("x\x00\ud800 ", "x\x00\ud800"),           # NUL and lone surrogates pass through
])
def test_normalizar_texto(checker, texto, esperado):
    assert checker._normalizar_texto(texto) == esperado


def test_normalizar_texto_matches_python_rule(checker):
    def ref(t):
        t = unicodedata.normalize("NFD", t)
        return "".join(c for c in t if unicodedata.category(c) != "Mn").lower().strip()

    sample = "".join(chr(c) for c in range(0, 0x3000) if not 0xD800 <= c < 0xE000)
    assert checker._normalizar_texto(sample) == ref(sample)
    for c in range(0x10000, 0x20000, 97):
        assert checker._normalizar_texto(chr(c) + " Σa ") == ref(chr(c) + " Σa ")


@pytest.mark.parametrize("a, b, esperado", [
    ("ACME", "Acme Ltda", True),
    ("Maria Silva Souza", "Souza, Maria", False),
    ("João Pedro Alves", "Pedro Alves de Lima", True),
    ("", "Ana", False),
    ("   ", "Ana", False),
    ("Jo", "Joana Dias", True),
    ("José  Conceição", "CONCEICAO JOSE", True),        # two common words, any order
    ("Ana de Sá", "Sá de Ana", False),                   # short words do not count
    ("Carlos Eduardo Lima", "Carlos Carlos Lima", True),
    ("Carlos Carlos", "Carlos Lima Neto Filho", False),  # a repeated word counts once
    ("ﬁlho maria", "FILHO MARIA", False),                # ligature: not a decomposition
    ("Ω𝔸 βγδ ελλ", "ελλ 𝔸x βγδ", True),                 # mixed storage widths
])
def test_comparar_nomes(checker, a, b, esperado):
    assert checker._comparar_nomes(a, b) is esperado
    assert checker._comparar_nomes(b, a) is esperado


def py_comparar_nomes(nome1, nome2):
    def fold(t):
        t = unicodedata.normalize("NFD", t)
        return "".join(c for c in t if unicodedata.category(c) != "Mn").lower().strip()

    n1, n2 = fold(nome1), fold(nome2)
    if not n1 or not n2:
        return False
    if n1 in n2 or n2 in n1:
        return True
    return len({p for p in n1.split() if len(p) > 2} & {p for p in n2.split() if len(p) > 2}) >= 2


NOMES = st.lists(st.sampled_from(["ana", "ANA", "Ána", "josé", "jose", "da", "silva", "ΣΙΛΒΑ", "σιλβα", "𝔸𝔹𝔻",
                                  "x", "souza,", "\u00a0", "\t", "", "ção", "CAO", "ıi"]),
                 max_size=8).map(" ".join)


@settings(max_examples=300, deadline=None)
@given(NOMES, NOMES)
def test_comparar_nomes_matches_python_rule(nome1, nome2):
    c = ck.ContractChecker.__new__(ck.ContractChecker)
    assert c._comparar_nomes(nome1, nome2) is py_comparar_nomes(nome1, nome2)


def test_comparar_nomes_uses_the_current_folding(checker):
    folded = type("Folded", (str,), {})                       # not an exact str: generic rules
    checker._normalizar_texto = lambda t: folded(t.lower())
    assert checker._comparar_nomes("Aaa Bbb cc", "bbb x aaa") is True
    assert checker._comparar_nomes("Aaa Bbb", "bbb aa") is False
    assert checker._comparar_nomes("", "bbb aa") is False
    checker._normalizar_texto = lambda t: t.upper()
    assert checker._comparar_nomes("ab", "xAB") is True
    checker._normalizar_texto = lambda t: 1
    with pytest.raises(TypeError):
        checker._comparar_nomes("a", "b")


@pytest.mark.parametrize("call, msg", [
    (lambda c: c._normalizar_texto(None), ARG.format("texto", "str", "NoneType")),
    (lambda c: c._comparar_nomes("a", None), ARG.format("nome2", "str", "NoneType")),
    (lambda c: c._comparar_nomes("a"), "_comparar_nomes() takes exactly 2 positional arguments (1 given)"),
    (lambda c: c._verificar_poder_assinatura("a", []), ARG.format("dados_receita", "dict", "list")),
    (lambda c: c._validar_assinaturas([], None), ARG.format("dados_receita_cache", "dict", "NoneType")),
    (lambda c: c._validar_assinaturas((), {}), ARG.format("assinaturas", "list", "tuple")),
])
def test_argument_errors(checker, call, msg):
    with pytest.raises(TypeError) as e:
        call(checker)
    assert str(e.value) == msg


# --- signing power ----------------------------------------------------------------------


@pytest.mark.parametrize("socios, esperado", [
    ([socio("JOAO PEDRO ALVES", "Diretor")], (True, "Diretor")),
    ([socio("JOAO P. ALVES", "Presidente")], (True, "Presidente")),        # middle name as its initial
    ([socio("JOAO PEDRO ALVES", "Sócio")], (False, None)),                  # a quotista: no power
    ([socio("JOAO CARLOS ALVES", "Diretor")], (False, None)),               # a namesake
    ([socio("OUTRO NOME"), socio("JOÃO PEDRO ALVES", "Sócio-Gerente")], (True, "Sócio-Gerente")),
    # the representative of a partner company that administers this one
    ([{"nome": "HOLDING SA", "qualificacao": "Sócio-Administrador", "nome_representante": "João Pedro Alves",
       "qualificacao_representante": "Administrador"}], (True, "Administrador")),
    # ... of a partner company that is a plain partner beside an administrator of its own
    ([socio("ANA LIMA", "Diretor"), {"nome": "HOLDING SA", "qualificacao": "Sócio",
                                     "nome_representante": "João Pedro Alves",
                                     "qualificacao_representante": "Administrador"}], (False, None)),
    ([{"nome": "JOAO PEDRO ALVES"}], (False, None)),                        # qualification unknown
    ([socio("MARIA")], (False, None)),
    ([], (False, None)),
    (None, (False, None)),  # no QSA key
])
def test_verificar_poder_assinatura(checker, socios, esperado):
    rec = {} if socios is None else {"socios": socios}
    assert checker._verificar_poder_assinatura("João Pedro Alves", rec) == esperado


def test_partner_name_must_be_text(checker):
    with pytest.raises(TypeError, match="Argument 'nome2'"):
        checker._verificar_poder_assinatura("Ana", {"socios": [{"nome": None}]})


# --- signatory validation -------------------------------------------------------------


def campos(v):
    return [(c.campo, c.status, c.valor_contrato, c.valor_receita, c.mensagem) for c in v.campos]


def test_outcomes(fakes, capsys):
    acme = registro(socios=[socio("ANA LIMA SOUZA", "Diretora"),
                            {"nome": "BETA SA", "nome_representante": "CARLOS REIS MOTA",
                             "qualificacao_representante": ""}])
    vazia = registro(cnpj="22", socios=[])
    grande = registro(cnpj="33", socios=[socio(n) for n in ("P1", "P2", "P3", "P4", "P5")])
    cache = {"11222333000181": acme, "acme comercio": acme, "22": vazia, "33": grande}
    c = ck.ContractChecker("BR")
    assinaturas = [
        AssinaturaExtraida(nome_signatario="Ana Lima Souza", cnpj_empresa="11.222.333/0001-81", cargo="Diretora",
                           tipo_assinatura="digital"),
        AssinaturaExtraida(nome_signatario="Carlos Reis Mota", empresa_representada="ACME Comércio"),
        AssinaturaExtraida(nome_signatario="Zé Ninguém", cnpj_empresa="22"),
        AssinaturaExtraida(nome_signatario="Zé Ninguém", cnpj_empresa="33"),
        AssinaturaExtraida(nome_signatario="Ana Lima Souza", empresa_representada="Desconhecida"),
        AssinaturaExtraida(nome_signatario="Pessoa Sem Empresa"),
        AssinaturaExtraida(nome_signatario="N/A", tipo_assinatura="testemunha"),
        AssinaturaExtraida(nome_signatario=""),
        AssinaturaExtraida(nome_signatario="n/a", cnpj_empresa="44"),
    ]
    out = c._validar_assinaturas(assinaturas, cache)
    sem_qualificacao = "Qualificação não informada no cadastro: confirmar no contrato social ou procuração"
    nao = "Não foi possível verificar: empresa representada ({}) sem registro verificado"
    assert [campos(v) for v in out] == [
        [("Poder de Assinatura", "aprovado", "Ana Lima Souza", "Diretora", "Signatário tem poder (Diretora)")],
        [("Poder de Assinatura", "pendente", "Carlos Reis Mota", "representante de BETA SA", sem_qualificacao)],
        [("Poder de Assinatura", "reprovado", "Zé Ninguém", "QSA vazio", "Signatário NÃO encontrado no QSA")],
        [("Poder de Assinatura", "reprovado", "Zé Ninguém", "QSA: P1, P2, P3...", "Signatário NÃO encontrado no QSA")],
        # her company is named but not at hand: another party's QSA does not decide for it
        [("Poder de Assinatura", "pendente", "Ana Lima Souza", None, nao.format("Desconhecida"))],
        [("Poder de Assinatura", "pendente", "Pessoa Sem Empresa", None, "Não foi possível verificar")],
        [("Identificação", "pendente", None, None, "Signatário não identificado")],
        [("Identificação", "pendente", None, None, "Signatário não identificado")],
        [("Poder de Assinatura", "pendente", "n/a", None, nao.format("44"))],
    ]
    assert [(v.tem_poder_assinatura, v.qualificacao_qsa, v.problemas) for v in out] == [
        (True, "Diretora", []), (False, "", [sem_qualificacao]), (False, None, ["Signatário sem poder de assinatura"]),
        (False, None, ["Signatário sem poder de assinatura"]), (False, None, []), (False, None, []),
        (False, None, ["Signatário não identificado"]), (False, None, ["Signatário não identificado"]),
        (False, None, []),
    ]
    assert out[0].model_dump(exclude={"campos"}) == {
        "nome_signatario": "Ana Lima Souza", "cargo": "Diretora", "empresa_representada": None,
        "cnpj_empresa": "11.222.333/0001-81", "tipo_assinatura": "digital", "tem_poder_assinatura": True,
        "qualificacao_qsa": "Diretora", "problemas": [], "origem": None}
    assert out[0].campos[0].evidencia == {
        "regra": "mesmo nome no QSA, qualificação de administração",
        "empresa": {"cnpj": "11222333000181", "razao_social": "ACME COMERCIO LTDA"},
        "qsa": {"nome": "ANA LIMA SOUZA", "qualificacao": "Diretora", "nome_representante": None,
                "qualificacao_representante": None, "via": "socio"},
        "partes": None}
    assert out[1].campos[0].evidencia["qsa"]["via"] == "representante"
    assert out[6].nome_signatario == "(não identificado)" and out[6].tipo_assinatura == "testemunha"
    assert capsys.readouterr().out == (
        "✍️ \n--- Verificando Assinaturas ---\n"
        "👤 Verificando: Ana Lima Souza\n ✅ Ana Lima Souza TEM PODER (Diretora)\n"
        f"👤 Verificando: Carlos Reis Mota\n ⚠️ Carlos Reis Mota - {sem_qualificacao}\n"
        "👤 Verificando: Zé Ninguém\n ❌ Zé Ninguém NÃO TEM PODER\n"
        "👤 Verificando: Zé Ninguém\n ❌ Zé Ninguém NÃO TEM PODER\n"
        "👤 Verificando: Ana Lima Souza\n ⚠️ Ana Lima Souza - não foi possível verificar\n"
        "👤 Verificando: Pessoa Sem Empresa\n ⚠️ Pessoa Sem Empresa - não foi possível verificar\n"
        "👤 Verificando: n/a\n ⚠️ n/a - não foi possível verificar\n")


def test_scan_serves_only_a_signatory_linked_to_no_company_and_names_the_company(checker):
    a = registro(cnpj="1", razao="A LTDA", socios=[socio("OUTRO NOME")])
    b = registro(cnpj="2", razao="B LTDA", socios=[socio("ANA LIMA", "Sócia-Administradora")])
    d = registro(cnpj="3", razao="D LTDA", socios=[socio("ANA LIMA", "Diretora")])
    cache = {"1": a, "2": b, "3": d, "4": b}
    solta, ligada = checker._validar_assinaturas([AssinaturaExtraida(nome_signatario="Ana Lima"),
                                                  AssinaturaExtraida(nome_signatario="Ana Lima", cnpj_empresa="99")],
                                                 cache)
    assert solta.qualificacao_qsa == "Sócia-Administradora" and solta.tem_poder_assinatura
    assert solta.campos[0].evidencia["empresa"] == {"cnpj": "2", "razao_social": "B LTDA"}
    assert solta.campos[0].mensagem == "Signatário tem poder (Sócia-Administradora) no QSA de B LTDA"
    assert ligada.campos[0].status == "pendente" and not ligada.tem_poder_assinatura


def test_empty_cache_and_empty_list(fakes, capsys):
    c = ck.ContractChecker("BR")
    assert c._validar_assinaturas([], {}) == []
    assert capsys.readouterr().out == "✍️ \n--- Verificando Assinaturas ---\n"
    out = c._validar_assinaturas([AssinaturaExtraida(nome_signatario="Ana", cnpj_empresa="1")], {})
    assert out[0].campos[0].status == "pendente"


def test_no_registry_calls_and_cache_untouched(fakes, monkeypatch):
    c = ck.ContractChecker("BR", verbose=False)
    calls = []
    monkeypatch.setattr(ck, "limpar_cnpj", lambda x: calls.append(x) or "K")
    cache = {"K": registro(socios=[socio("ANA LIMA")])}
    snapshot = dict(cache)
    out = c._validar_assinaturas([AssinaturaExtraida(nome_signatario="Ana Lima", cnpj_empresa="any")], cache)
    assert out[0].tem_poder_assinatura and calls == ["any"]
    assert cache == snapshot and fakes.adapter.calls == []


def test_malformed_records_end_the_validation(checker):
    ass = [AssinaturaExtraida(nome_signatario="Zé Ninguém", cnpj_empresa="1")]
    with pytest.raises(TypeError, match="expected dict, got list"):   # the scan of a signer linked to nothing
        checker._validar_assinaturas([AssinaturaExtraida(nome_signatario="Zé Ninguém")], {"x": ["not a record"]})
    with pytest.raises(TypeError):  # QSA names must be text for the summary
        checker._validar_assinaturas(ass, {"1": {"socios": [{"nome": "A"}, {"nome": 5}]}})
