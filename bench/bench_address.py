"""Address normalisation and comparison: native functions against the straightforward
Python rules (NFD, mark filter, lower, the digit-separator rule and sixteen regex
substitutions, word sets)."""
import re
import unicodedata

from harness import Case
from sorvane.contract.countries.br import cnpj as mod

SUBSTITUICOES = [
    (r"(?<=[0-9])[.\-](?=[0-9])", ""),
    (r"\s+", " "),
    (r"[.,;:\-/\\]", " "),
    (r"\bn[ºo]?\s*", ""),
    (r"\brua\b", "r"),
    (r"\bavenida\b", "av"),
    (r"\bavda?\b", "av"),
    (r"\btravessa\b", "tv"),
    (r"\bpracas?\b", "pc"),
    (r"\bedificio\b", "ed"),
    (r"\bpredio\b", "ed"),
    (r"\bconjunto\b", "cj"),
    (r"\bconj\b", "cj"),
    (r"\bsala\b", "sl"),
    (r"\bandar\b", "and"),
    (r"\bbairro\b", ""),
    (r"\bcep\b", ""),
]
CAMPOS = ["logradouro", "numero", "complemento", "bairro", "cidade", "uf", "cep"]


def py_normalizar_endereco(endereco):
    texto = unicodedata.normalize("NFD", endereco)
    texto = "".join(c for c in texto if unicodedata.category(c) != "Mn")
    texto = texto.lower().strip()
    for padrao, troca in SUBSTITUICOES:
        texto = re.sub(padrao, troca, texto)
    return texto.strip()


def py_comparar_enderecos(endereco_contrato, dados_receita, threshold=0.85):
    if not endereco_contrato or not dados_receita:
        return False, 0.0, ""
    end = dados_receita.get("endereco", {})
    partes_receita = [end.get(campo) for campo in CAMPOS if end.get(campo)]
    endereco_receita = " ".join(partes_receita)
    if not endereco_receita:
        return False, 0.0, ""
    contrato_norm = py_normalizar_endereco(endereco_contrato)
    receita_norm = py_normalizar_endereco(endereco_receita)
    if contrato_norm == receita_norm:
        return True, 1.0, endereco_receita
    if contrato_norm in receita_norm or receita_norm in contrato_norm:
        return True, 0.9, endereco_receita
    palavras_contrato = {p for p in contrato_norm.split() if len(p) > 2}
    palavras_receita = {p for p in receita_norm.split() if len(p) > 2}
    if not palavras_contrato or not palavras_receita:
        return False, 0.0, endereco_receita
    similaridade = len(palavras_contrato & palavras_receita) / len(palavras_contrato | palavras_receita)
    return similaridade >= threshold, similaridade, endereco_receita


# Contract addresses as extracted from documents: accented and plain, with labels.
CONTRATOS = [
    "Av. Paulista, nº 1.000, 10º andar, Bela Vista, São Paulo - SP, CEP 01310-100",
    "Rua das Flores, 123 - Sala 4, Centro, Curitiba/PR",
    "AVENIDA BRIGADEIRO FARIA LIMA 3477 CONJ 52 ITAIM BIBI SAO PAULO SP 04538-133",
    "Praça da Sé, s/n, Edifício Central, Bairro Sé, São Paulo",
    "Travessa Nova Esperança, 45, Zona Norte, Manaus - AM",
    "Rodovia BR-116, km 10, Galpão 3, Distrito Industrial, Feira de Santana - BA",
]
REGISTROS = [
    {"endereco": {"logradouro": "AVENIDA PAULISTA", "numero": "1000", "complemento": "ANDAR 10",
                  "bairro": "BELA VISTA", "cidade": "SAO PAULO", "uf": "SP", "cep": "01310-100"}},
    {"endereco": {"logradouro": "R DAS FLORES", "numero": "123", "complemento": "SALA 4",
                  "bairro": "CENTRO", "cidade": "CURITIBA", "uf": "PR", "cep": "80020-000"}},
    {"endereco": {"logradouro": "AV BRIGADEIRO FARIA LIMA", "numero": "3477", "complemento": "CONJ 52",
                  "bairro": "ITAIM BIBI", "cidade": "SAO PAULO", "uf": "SP", "cep": "04538-133"}},
    {"endereco": {"logradouro": "PRACA DA SE", "numero": "S/N", "complemento": "",
                  "bairro": "SE", "cidade": "SÃO PAULO", "uf": "SP", "cep": "01001-000"}},
    {"endereco": {"logradouro": "TV NOVA ESPERANCA", "numero": "45", "complemento": None,
                  "bairro": "NOVA ESPERANÇA", "cidade": "MANAUS", "uf": "AM", "cep": "69000-000"}},
    {"endereco": {"logradouro": "ROD BR 116", "numero": "SN", "complemento": "KM 10 GALPAO 3",
                  "bairro": "DISTRITO INDUSTRIAL", "cidade": "FEIRA DE SANTANA", "uf": "BA",
                  "cep": "44000-000"}},
]
PARES = list(zip(CONTRATOS, REGISTROS))

for c, r in PARES:
    assert mod.comparar_enderecos(c, r) == py_comparar_enderecos(c, r), c
    assert mod._normalizar_endereco(c) == py_normalizar_endereco(c), c


def native_normalizar():
    f = mod._normalizar_endereco
    for c in CONTRATOS:
        f(c)


def python_normalizar():
    for c in CONTRATOS:
        py_normalizar_endereco(c)


def native_comparar():
    f = mod.comparar_enderecos
    for c, r in PARES:
        f(c, r)


def python_comparar():
    for c, r in PARES:
        py_comparar_enderecos(c, r)


CASES = [
    Case("_normalizar_endereco (6 contract addresses)", native_normalizar, python_normalizar, 20),
    Case("comparar_enderecos (6 contract/registry pairs)", native_comparar, python_comparar, 20),
]
