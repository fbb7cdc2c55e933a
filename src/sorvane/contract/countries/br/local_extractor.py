"""Extrator local, por regras, das cláusulas formulares dos contratos brasileiros.

Responde às três perguntas do verificador sem modelo de linguagem (zero tokens, zero
custo), com respostas no formato dos modelos de resposta:

- "empresas": ``{"empresas": [{"cnpj", "razao_social", "nome_fantasia", "endereco",
  "papel_no_contrato"}, ...]}`` a partir da qualificação das partes (razão social,
  CNPJ em qualquer formatação, endereço depois de "com sede", papel CONTRATANTE /
  CONTRATADA / INTERVENIENTE...);
- "assinaturas": ``{"assinaturas": [{"nome_signatario", "tipo_assinatura", "cargo",
  "cpf", "empresa_representada", "cnpj_empresa"}, ...]}`` a partir de "neste ato
  representada por" e dos blocos de assinatura (as testemunhas ficam de fora: não
  assinam por nenhuma das partes);
- "dados_contrato": ``{"tipo_contrato", "objeto", "data", "vigencia", "valor", "foro"}``.

O que não é encontrado fica ``None``. Determinístico: o mesmo texto dá sempre a mesma
resposta.
"""
from __future__ import annotations

import re
import unicodedata
from typing import Any, Dict, List, Optional, Tuple

__all__ = ["TAGS", "extract", "extrair_empresas", "extrair_assinaturas", "extrair_dados_contrato"]

TAGS = ("empresas", "assinaturas", "dados_contrato")

# --- Peças de expressões regulares ---------------------------------------------------

_MAI = "A-ZÀ-ÖØ-Þ"          # letras maiúsculas (Latin-1)
_LET = "A-Za-zÀ-ÖØ-öø-ÿ"     # letras
# Uma palavra de nome próprio: inicial maiúscula (ou tudo maiúsculo), com apóstrofo ou hífen.
_PALAVRA_NOME = rf"[{_MAI}][{_LET}]*(?:['’\-][{_LET}]+)*"
_CONECTOR = r"(?:d[aeo]s?|d['’]|e)"
_NOME_PESSOA = rf"{_PALAVRA_NOME}(?:\s+(?:{_CONECTOR}\s+)?{_PALAVRA_NOME})+"

_CNPJ = re.compile(r"(?<![\d])(\d{2}[.\s]?\d{3}[.\s]?\d{3}\s?/?\s?\d{4}\s?[-–]?\s?\d{2})(?![\d])")
_CPF = re.compile(r"(?<![\d])(\d{3}\.?\d{3}\.?\d{3}\s?[-–]?\s?\d{2})(?![\d])")
_CPF_ROTULADO = re.compile(r"C\.?P\.?F\.?(?:/MF)?[^\d\n]{0,40}?(\d{3}\.?\d{3}\.?\d{3}\s?[-–]?\s?\d{2})(?!\d)", re.I)

_PAPEIS = (
    r"CONTRATANTES?|CONTRATAD[AO]S?|INTERVENIENTES?(?:[\s\-]+ANUENTES?)?|ANUENTES?|FIADOR(?:A|ES|AS)?|AVALISTAS?"
    r"|LOCADOR(?:A)?|LOCAT[ÁA]RI[AO]|VENDEDOR(?:A)?|COMPRADOR(?:A)?|CEDENTES?|CESSION[ÁA]RI[AO]"
    r"|PRESTADOR(?:A)?|TOMADOR(?:A)?|OUTORGANTES?|OUTORGAD[AO]S?|GARANTIDOR(?:A)?|DEVEDOR(?:A)?|CREDOR(?:A)?"
    r"|PARCEIR[AO]S?|LICENCIANTE|LICENCIAD[AO]|FRANQUEADOR(?:A)?|FRANQUEAD[AO]"
)
_PAPEL = re.compile(rf"\b({_PAPEIS})\b", re.I)
_DESIGNACAO = re.compile(
    r"(?:doravante|a\s+seguir|adiante|simplesmente)\s*,?\s*(?:(?:simplesmente|apenas)\s+)?"
    r"(?:(?:denominad|designad|chamad|referid|identificad)[ao]s?\s+(?:simplesmente\s+|apenas\s+)?(?:como\s+)?)?"
    rf"[\"“'‘«]?\s*({_PAPEIS})\b",
    re.I,
)
# Numeração de item: "1.", "1.1.", "(ii)", "b)", "IV -".
_NUMERACAO = r"\(?(?:[ivx]{1,4}|\d{1,3}(?:\.\d{1,3})*|[a-z])\s?[.)\-–]"
_ROTULO = re.compile(rf"^\W*(?:{_NUMERACAO}\s*)?(?:pel[ao]\s+|como\s+)?({_PAPEIS})\s*[:\-–—]", re.I)

_QUALIFICACAO_EMPRESA = re.compile(
    r"(?:,|\(|\s[-–—]\s)\s*(?:uma\s+|a\s+)?(?:pessoa\s+jur[íi]dica|sociedade|empresa\s+(?:individual|brasileira|p[úu]blica|privada|de)"
    r"|inscrit[ao]|com\s+sede|sediad[ao]|estabelecid[ao]|localizad[ao]|com\s+endere[çc]o|CNPJ|C\.N\.P\.J|neste\s+ato"
    r"|por\s+meio|devidamente|doravante|constitu[íi]d[ao]|institui[çc][ãa]o|associa[çc][ãa]o|cooperativa"
    r"|companhia|entidade|organiza[çc][ãa]o|microempresa|empresa\s+de\s+pequeno|nome\s+fantasia"
    r"|registrad[ao]|matriculad[ao]|representad[ao]|situad[ao])"
    r"|\s+(?:inscrit[ao]\s+no|com\s+sede|CNPJ|sediad[ao])\b",
    re.I,
)
_SUFIXO_EMPRESA = re.compile(
    r"\b(?:LTDA\.?|LIMITADA|S\.?\s?/?A\.?|S/S|EIRELI|EPP|ME|MEI|CIA\.?|COMPANHIA|COOPERATIVA|ASSOCIA[ÇC][ÃA]O)(?=$|[\s,.;)])",
    re.I,
)
_ENDERECO = re.compile(
    r"(?:com\s+sede(?:\s+social)?|sediad[ao]|estabelecid[ao]|com\s+endere[çc]o(?:\s+comercial)?|localizad[ao])"
    r"(?:\s+e\s+foro)?\s*(?:(?:na|no|em|à|a|ao|sito|sita|situad[ao]\s+(?:na|no|em|à))\s+)?[:,]?\s*"
    r"(?P<end>.+?)"
    r"(?=\s*(?:,\s*(?:(?:e\s+)?inscrit|neste\s+ato|doravante|representad|por\s+meio|(?:com\s+|sob\s+o\s+)?CNPJ|C\.N\.P\.J"
    r"|devidamente|sob\s+o|com\s+seus?\s+atos|registrad|matriculad|nome\s+fantasia|a\s+seguir|adiante|tendo)"
    r"|\s+(?:e\s+)?inscrit[ao]\s+no|\s+neste\s+ato|;|$))",
    re.I,
)
_REPRESENTACAO = re.compile(
    r"representad[ao]s?\b(?:(?!\bpor\b)[^;]){0,120}?\b(?:por|pel[oa]s?)\b\s*", re.I
)
_QUALIFICADORES_PESSOA = (
    r"brasileir|estrangeir|portugu[eê]s|portador|inscrit|casad|solteir|divorciad|vi[úu]v|separad|residente"
    r"|domiciliad|nascid|maior|natural|RG\b|R\.G|CPF|C\.P\.F|CI\b|C\.I|CNH|identidade|empres[áa]ri|engenheir"
    r"|advogad|administrador|contador|economista|m[ée]dic|comerciante|analista|gerente|publicit|arquitet"
    r"|em\s+uni[ãa]o|profiss|bachar|t[ée]cnic|professor|consultor"
)
_TRATAMENTO = (
    r"(?:\b(?:o|a)\s+)?(?:\b(?:Sr|Sra|Srª|Dr|Dra|Drª)\.?\s+|\b(?:Senhor|Senhora|Doutor|Doutora)\s+)?"
)
# Vírgula seguida da qualificação de uma pessoa ("MARIA SOUZA, brasileira, ...").
_VIRGULA_QUALIFICADOR = re.compile(rf"\s*,\s*(?=(?i:{_QUALIFICADORES_PESSOA}))")
# O nome que termina exatamente antes dessa vírgula (até 10 palavras), buscado numa janela curta:
# procurar "nome + vírgula + qualificação" de uma vez custa tempo quadrático em texto todo em maiúsculas.
_NOME_NO_FIM = re.compile(
    rf"{_TRATAMENTO}(?<!\w)(?P<nome>{_PALAVRA_NOME}(?:\s+(?:{_CONECTOR}\s+)?{_PALAVRA_NOME}){{1,9}})$"
)
_PESSOA_SOLTA = re.compile(rf"{_TRATAMENTO}(?<!\w)(?P<nome>{_NOME_PESSOA})")
_JANELA_NOME = 160
_PALAVRAS_CARGO = frozenset(
    "socio socia socios socias administrador administradora administradores diretor diretora diretores diretoras "
    "presidente vice superintendente procurador procuradora procuradores gerente geral executivo executiva "
    "financeiro financeira comercial operacional juridico juridica tecnico tecnica titular representante legal "
    "legais conselheiro conselheira membro delegado delegada sr sra dr dra senhor senhora contratante contratada "
    "interveniente anuente testemunha testemunhas nome cargo cpf cnpj rg assinatura de da do e".split()
)
_POSSESSIVOS = frozenset("seu sua seus suas pelo pela pelos pelas o a os as por neste ato".split())
_FORMAS_JURIDICAS_NOME = frozenset("ltda ltda. limitada s.a. s/a sa eireli epp me mei cia cia.".split())

_MESES = "janeiro|fevereiro|março|marco|abril|maio|junho|julho|agosto|setembro|outubro|novembro|dezembro"
_DATA_EXTENSO = re.compile(rf"\b(\d{{1,2}})\s*[º°o]?\s+de\s+({_MESES})\s+de\s+(\d{{4}})\b", re.I)
_DATA_NUMERICA = re.compile(r"(?<![\d/])(\d{1,2})/(\d{1,2})/(\d{4})(?![\d/])")
_VALOR = re.compile(r"R\$\s*\d{1,3}(?:\.?\d{3})*(?:,\d{2})?(?:\s*\([^)]{1,160}\))?")
_DURACAO = re.compile(
    r"\d+\s*\([^)]{1,40}\)\s*(?:dias?|meses|m[êe]s|anos?)(?:\s+(?:[úu]teis|corridos))?"
    r"|\d+\s+(?:dias?|meses|m[êe]s|anos?)(?:\s+(?:[úu]teis|corridos))?"
    r"|prazo\s+indeterminado|tempo\s+indeterminado",
    re.I,
)
_FORO = re.compile(
    r"\bforo\s+(?:central\s+)?(?:d[aeo]\s+)?(?P<foro>.+?)(?=\s*(?:[,;]|\.(?:\s|$)|\s+para\s|\s+com\s+(?:expressa\s+)?ren[úu]ncia"
    r"|\s+como\s+(?:o\s+)?competente|\s+(?:excluindo|renunciando)|\s+que\s|$))",
    re.I,
)
_CLAUSULA = re.compile(r"^\s*CL[ÁA]USULA\b", re.I | re.M)
_TITULO_CONTRATO = re.compile(r"\b(?:CONTRATO|INSTRUMENTO|TERMO|ACORDO|ADITIVO|DISTRATO)\b", re.I)
_LINHA_ASSINATURA = re.compile(r"^\s*(?:\d+\s*[.)\-]\s*|[A-Za-zÀ-ÿ ]{0,20}:\s*)?_{5,}\s*$")
_TESTEMUNHAS = re.compile(r"^\s*(?:\d+\s*[.)\-]\s*)?TESTEMUNHAS?\b", re.I)
_ASSINATURA_DIGITAL = re.compile(
    rf"(?:assinad[oa]\s+(?:digitalmente|eletronicamente|de\s+forma\s+(?:digital|eletr[ôo]nica))\s+por|assinado\s+por)"
    rf"\s*:?\s*(?P<nome>{_PALAVRA_NOME}(?:\s+(?:{_CONECTOR}\s+)?{_PALAVRA_NOME})+)(?:\s*[:\-]\s*(?P<cpf>\d{{11}}))?",
    re.I,
)
_MARCAS_DIGITAIS = re.compile(r"ICP[\s-]?Brasil|assinad[oa]\s+digitalmente|certificado\s+digital|assinatura\s+digital", re.I)


# --- Utilidades ----------------------------------------------------------------------


def _dobrar(texto: str) -> str:
    """Sem acentos, minúsculas, espaços colapsados: para comparar nomes."""
    t = unicodedata.normalize("NFD", texto)
    t = "".join(c for c in t if unicodedata.category(c) != "Mn")
    return " ".join(t.lower().split())


def _plano(texto: str) -> str:
    return " ".join(texto.split())


def _preparar(texto: str) -> str:
    texto = texto.replace("\r\n", "\n").replace("\r", "\n").replace("\u00ad", "").replace("\u00a0", " ")
    texto = texto.replace("\u2010", "-").replace("\u2011", "-")
    return texto


def _digitos(texto: str) -> str:
    return "".join(c for c in texto if c.isdigit())


def _cnpj_valido(digitos: str) -> bool:
    if len(digitos) != 14 or digitos == digitos[0] * 14:
        return False

    def dv(base: str, pesos: List[int]) -> str:
        resto = sum(int(c) * p for c, p in zip(base, pesos)) % 11
        return "0" if resto < 2 else str(11 - resto)

    p1 = [5, 4, 3, 2, 9, 8, 7, 6, 5, 4, 3, 2]
    primeiro = dv(digitos[:12], p1)
    return digitos[12:] == primeiro + dv(digitos[:12] + primeiro, [6] + p1)


def _limpar_fim(texto: str) -> str:
    texto = texto.strip().strip(",;:–—-").strip()
    texto = texto.strip("\"“”'‘’«»").strip()
    return texto


def _normalizar_papel(papel: str) -> str:
    p = " ".join(papel.upper().split())
    if p.startswith("INTERVENIENTE") or p.startswith("ANUENTE"):
        return "INTERVENIENTE"
    return p


def _eh_cargo(nome: str) -> bool:
    return all(w.strip(".,") in _PALAVRAS_CARGO for w in _dobrar(nome).replace("-", " ").split())


def _eh_empresa(texto: str) -> bool:
    return bool(_SUFIXO_EMPRESA.search(texto)) or bool(_CNPJ.search(texto))


def _mesma_empresa(a: str, b: str) -> bool:
    na, nb = _nucleo_empresa(a), _nucleo_empresa(b)
    return bool(na) and bool(nb) and (na in nb or nb in na)


def _nucleo_empresa(nome: str) -> str:
    palavras = [w.strip(".,;:()\"'") for w in _dobrar(nome).split()]
    palavras = [w for w in palavras if w]
    while palavras and palavras[-1] in _FORMAS_JURIDICAS_NOME | {"s", "a", "s/a", "s.a", "-"}:
        palavras.pop()
    return " ".join(palavras)


# --- Partes do contrato --------------------------------------------------------------


def _preambulo(texto: str) -> str:
    """O texto antes da primeira cláusula (a qualificação das partes); o texto todo se não há cláusulas."""
    m = _CLAUSULA.search(texto)
    if m and m.start() > 0:
        return texto[: m.start()]
    return texto


_SEPARADORES = re.compile(
    r";|\n\s*\n|(?:,?\s*\be)?,?\s*\b(?:de\s+outro\s+lado|por\s+outro\s+lado|e\s+ainda|e,\s*ainda|bem\s+como)\b\s*,?"
    # uma linha que começa com numeração ("1.", "(ii)", "b)") ou com um rótulo de papel ("CONTRATADA:")
    rf"|\n(?=\s*(?:{_NUMERACAO}\s|(?:{_PAPEIS})\s*[:\-–—]))",
    re.I,
)


def _segmentos(preambulo: str) -> List[str]:
    """Trechos candidatos a qualificação de uma parte, já sem quebras de linha."""
    brutos = [_plano(s) for s in _SEPARADORES.split(preambulo)]
    segmentos: List[str] = []
    for seg in brutos:
        if not seg:
            continue
        # Duas partes no mesmo trecho: corta depois de cada "doravante denominada X" seguido de outra parte.
        inicio = 0
        for m in _DESIGNACAO.finditer(seg):
            resto = seg[m.end(): m.end() + 600]
            if _CNPJ.search(resto) or _QUALIFICACAO_EMPRESA.search(resto):
                segmentos.append(seg[inicio:m.end()])
                inicio = m.end()
        segmentos.append(seg[inicio:])
    return [s.strip(" ,.") for s in segmentos if s.strip(" ,.")]


def _cnpj_do_trecho(seg: str) -> Optional[str]:
    candidatos = []
    for m in _CNPJ.finditer(seg):
        antes = seg[max(0, m.start() - 60): m.start()]
        rotulado = re.search(r"C\.?N\.?P\.?J", antes, re.I) is not None
        candidatos.append((not rotulado, not _cnpj_valido(_digitos(m.group(1))), m.start(), m.group(1)))
    if not candidatos:
        return None
    rotulado_ou_valido = [c for c in candidatos if not c[0] or not c[1]]
    if not rotulado_ou_valido:
        return None
    return min(rotulado_ou_valido, key=lambda c: c[2])[3].strip()


def _razao_social(seg: str) -> Optional[str]:
    m = _QUALIFICACAO_EMPRESA.search(seg)
    cabeca = seg[: m.start()] if m else seg
    # Rótulos e aberturas: "CONTRATANTE:", "De um lado,", "Pelo presente instrumento, ..."
    if ":" in cabeca:
        cabeca = cabeca.rsplit(":", 1)[1]
    cabeca = re.sub(r"^.*\b(?:de\s+um\s+lado|de\s+outro\s+lado|por\s+outro\s+lado|e\s+ainda|ainda)\b\s*,?", "", cabeca,
                    flags=re.I)
    cabeca = re.sub(r"^.*\b(?:instrumento\s+particular|presente\s+instrumento|presente\s+contrato)\b[^,]*,", "",
                    cabeca, flags=re.I)
    cabeca = _limpar_fim(cabeca)
    cabeca = re.sub(rf"^{_NUMERACAO}\s*", "", cabeca, flags=re.I)
    cabeca = re.sub(rf"^(?:como\s+)?(?:{_PAPEIS})\s*[,:\-–—]?\s*", "", cabeca, flags=re.I)
    cabeca = re.sub(r"^(?:(?:e|a|o)\s+)?(?:empresa|sociedade|companhia|firma|pessoa\s+jur[íi]dica)\s+", "", cabeca,
                    flags=re.I)
    cabeca = re.sub(r"^(?:e|a|o)\s+(?=[A-ZÀ-Ý])", "", cabeca)
    cabeca = _limpar_fim(cabeca)
    if not cabeca or len(cabeca) > 160 or not re.search(rf"[{_MAI}]", cabeca):
        # Último recurso: a sequência em maiúsculas terminada por uma forma jurídica.
        # Busca a forma jurídica (linear) e a sequência em maiúsculas logo antes dela, numa janela curta.
        sufixo = next((m2 for m2 in _SUFIXO_EMPRESA.finditer(seg)
                       if m2.group(0)[:1].isupper() and seg[max(0, m2.start() - 1): m2.start()] == " "), None)
        if sufixo is None:
            return None
        janela = seg[max(0, sufixo.start() - 150): sufixo.end()]
        m2 = re.search(rf"[{_MAI}0-9&][{_MAI}0-9&.,'’\- ]*$", janela)
        if not m2 or len(m2.group(0)) <= len(sufixo.group(0)) + 1:
            return None
        cabeca = _limpar_fim(m2.group(0))
    # "LTDA." perde o ponto final; "S.A." o mantém.
    if cabeca.endswith(".") and "." not in cabeca.rsplit(" ", 1)[-1][:-1]:
        cabeca = cabeca[:-1].rstrip()
    return cabeca or None


def _papel(seg: str) -> Optional[str]:
    m = _DESIGNACAO.search(seg)
    if m:
        return _normalizar_papel(m.group(1))
    m = _ROTULO.search(seg)
    if m:
        return _normalizar_papel(m.group(1))
    m = re.search(rf"\b(?:na\s+qualidade\s+de|como)\s+[\"“]?({_PAPEIS})\b", seg, re.I)
    if m:
        return _normalizar_papel(m.group(1))
    return None


def _endereco(seg: str) -> Optional[str]:
    m = _ENDERECO.search(seg)
    if not m:
        return None
    end = _limpar_fim(m.group("end"))
    return end or None


def _nome_fantasia(seg: str) -> Optional[str]:
    m = re.search(r"nome\s+fantasia\s*(?:de\s+)?[:\-]?\s*[\"“']?([^,;\"”')]+)", seg, re.I)
    return _limpar_fim(m.group(1)) if m else None


def _sem_cargo_na_frente(texto: str, inicio: int, nome: str) -> Optional[Tuple[int, int, str]]:
    """Tira do começo do nome as palavras de cargo ou possessivos (texto todo em maiúsculas:
    "SEU DIRETOR JOÃO DA SILVA"); ``None`` se não sobra um nome de ao menos duas palavras."""
    palavras = list(re.finditer(r"\S+", nome))
    k = 0
    while len(palavras) - k > 2 and _dobrar(palavras[k].group()) in _PALAVRAS_CARGO | _POSSESSIVOS:
        k += 1
    resto = nome[palavras[k].start():] if palavras else ""
    if not resto or _eh_cargo(resto):
        return None
    return (inicio + palavras[k].start(), inicio + len(nome), resto)


def _pessoas_qualificadas(resto: str) -> List[Tuple[int, int, str]]:
    """(início, fim, nome) de cada nome seguido de vírgula e qualificação de pessoa."""
    achados = []
    limite = 0
    for v in _VIRGULA_QUALIFICADOR.finditer(resto):
        inicio = max(limite, v.start() - _JANELA_NOME, resto.rfind(",", 0, v.start()) + 1,
                     resto.rfind(";", 0, v.start()) + 1)
        m = _NOME_NO_FIM.search(resto, inicio, v.start())
        limite = v.end()
        if m:
            achado = _sem_cargo_na_frente(resto, m.start("nome"), m.group("nome"))
            if achado:
                achados.append(achado)
    return achados


def _representantes(seg: str) -> List[Dict[str, Optional[str]]]:
    """Pessoas depois de "representada por": nome, cargo e CPF."""
    m = _REPRESENTACAO.search(seg)
    if not m:
        return []
    resto = seg[m.end():]
    fim = _DESIGNACAO.search(resto)
    if fim:
        resto = resto[: fim.start()]
    achados = _pessoas_qualificadas(resto)
    if not achados:
        for p in _PESSOA_SOLTA.finditer(resto[:200]):
            achado = _sem_cargo_na_frente(resto, p.start("nome"), p.group("nome"))
            if achado:
                achados = [achado]
                break
    pessoas = []
    anterior = 0
    for i, (inicio, fim, nome) in enumerate(achados):
        proximo = achados[i + 1][0] if i + 1 < len(achados) else len(resto)
        cargo = resto[anterior:inicio]
        cargo = re.sub(r"^\s*(?:,\s*)?(?:e\s+)?", "", cargo)
        cargo = re.sub(r"^(?:(?:seus?|suas?|pel[oa]s?|o|a|os|as|respectiv[oa]s?|por)\s+)+", "", cargo.strip(),
                       flags=re.I)
        cargo = re.sub(r"\b(?:o|a)\s*$|\b(?:Sr|Sra|Srª|Dr|Dra|Drª)\.?\s*$", "", cargo.strip(), flags=re.I)
        cargo = _limpar_fim(cargo)
        if not cargo or len(cargo) > 60 or re.search(r"\d", cargo) or not _eh_cargo(cargo.replace("/", " ")):
            cargo = ""
        trecho = resto[fim:proximo]
        cpf = _CPF_ROTULADO.search(trecho)
        pessoas.append({
            "nome": _limpar_fim(nome),
            "cargo": cargo[:1].upper() + cargo[1:] if cargo else None,
            "cpf": cpf.group(1).strip() if cpf else None,
        })
        anterior = proximo
    # Um cargo no plural ("seus diretores") vale, no singular, para cada um dos nomeados depois dele.
    plural = pessoas[0]["cargo"] if pessoas and pessoas[0]["cargo"] and _dobrar(pessoas[0]["cargo"]).endswith("s") else None
    if plural:
        singular = _singular(plural)
        for pessoa in pessoas:
            if pessoa["cargo"] is None or pessoa["cargo"] == plural:
                pessoa["cargo"] = singular
    return pessoas


def _singular(cargo: str) -> str:
    """"Diretores" -> "Diretor", "Sócios-Administradores" -> "Sócio-Administrador"."""
    def uma(palavra: str) -> str:
        dobrada = _dobrar(palavra)
        if dobrada.endswith("res") or dobrada.endswith("ses"):
            return palavra[:-2]
        if dobrada.endswith("s") and len(dobrada) > 3:
            return palavra[:-1]
        return palavra
    return re.sub(rf"[{_LET}]+", lambda m: uma(m.group(0)), cargo)


def _partes(texto: str) -> List[Dict[str, Any]]:
    """As partes com os seus representantes, em ordem de aparição, sem repetir empresa."""
    preambulo = _preambulo(texto)
    partes = _partes_em(preambulo)
    if not partes and len(preambulo) < len(texto):
        # Partes qualificadas numa cláusula ("CLÁUSULA PRIMEIRA – DAS PARTES"): o texto todo.
        partes = _partes_em(texto)
    return partes


def _partes_em(texto: str) -> List[Dict[str, Any]]:
    partes: List[Dict[str, Any]] = []
    por_cnpj: Dict[str, Dict[str, Any]] = {}
    por_nome: Dict[str, Dict[str, Any]] = {}
    for seg in _segmentos(texto):
        cnpj = _cnpj_do_trecho(seg)
        qualificada = cnpj is not None or re.search(
            r"pessoa\s+jur[íi]dica|inscrit[ao]\s+no\s+C\.?N\.?P\.?J|com\s+sede", seg, re.I)
        if not qualificada:
            continue
        razao = _razao_social(seg)
        if not razao and not cnpj:
            continue
        parte = {
            "cnpj": cnpj,
            "razao_social": razao,
            "nome_fantasia": _nome_fantasia(seg),
            "endereco": _endereco(seg),
            "papel_no_contrato": _papel(seg),
            "representantes": _representantes(seg),
        }
        repetida = (por_cnpj.get(_digitos(cnpj)) if cnpj else None) or (
            por_nome.get(_dobrar(razao)) if razao else None)
        if repetida is not None:
            for k, v in parte.items():
                if not repetida.get(k) and v:
                    repetida[k] = v
            continue
        if cnpj:
            por_cnpj[_digitos(cnpj)] = parte
        if razao:
            por_nome[_dobrar(razao)] = parte
        partes.append(parte)
    return partes


def extrair_empresas(texto: str) -> List[Dict[str, Optional[str]]]:
    """As empresas qualificadas no contrato, no formato de ``EmpresaExtraida``."""
    texto = _preparar(texto)
    return [
        {k: p[k] for k in ("cnpj", "razao_social", "nome_fantasia", "endereco", "papel_no_contrato")}
        for p in _partes(texto)
    ]


# --- Assinaturas ---------------------------------------------------------------------


def _blocos_assinatura(texto: str) -> List[Dict[str, Optional[str]]]:
    """Blocos de assinatura (linha de sublinhados e as linhas logo abaixo), sem as testemunhas."""
    linhas = [ln.strip() for ln in texto.split("\n")]
    blocos = []
    testemunhas = False
    for i, ln in enumerate(linhas):
        if _TESTEMUNHAS.match(ln) and not _LINHA_ASSINATURA.match(ln):
            testemunhas = True
            continue
        if not _LINHA_ASSINATURA.match(ln):
            continue
        # Rótulo logo acima ("CONTRATANTE:", "Pela CONTRATADA:"), até duas linhas não vazias.
        rotulo = None
        acima = [x for x in linhas[max(0, i - 3): i] if x][-2:]
        for x in reversed(acima):
            if _TESTEMUNHAS.match(x):
                testemunhas = True
                break
            m = _ROTULO.match(x + (":" if not x.endswith(":") else "")) if len(x) < 40 else None
            if m:
                rotulo = _normalizar_papel(m.group(1))
                testemunhas = False
                break
            if _LINHA_ASSINATURA.match(x):
                break
        if testemunhas:
            continue
        m = re.match(r"^\s*([A-Za-zÀ-ÿ ]{1,20}):\s*_", ln)
        if m and _PAPEL.fullmatch(m.group(1).strip()):
            rotulo = _normalizar_papel(m.group(1))
        bloco: Dict[str, Optional[str]] = {"rotulo": rotulo, "nome": None, "cargo": None, "cpf": None,
                                           "empresa": None, "cnpj": None}
        for x in linhas[i + 1: i + 8]:
            if not x:
                if any(bloco[k] for k in ("nome", "empresa")):
                    break
                continue
            if _LINHA_ASSINATURA.match(x) or _TESTEMUNHAS.match(x) or (_ROTULO.match(x) and len(x) < 40):
                break
            _ler_linha_assinatura(x, bloco)
        if bloco["nome"]:
            blocos.append(bloco)
    return blocos


def _ler_linha_assinatura(x: str, bloco: Dict[str, Optional[str]]) -> None:
    m = re.match(r"^(?:Nome|Signat[áa]rio|Representante(?:\s+legal)?)\s*:\s*(.+)$", x, re.I)
    if m:
        bloco["nome"] = _limpar_fim(m.group(1))
        return
    m = re.match(r"^(?:Cargo|Fun[çc][ãa]o|Qualifica[çc][ãa]o)\s*:\s*(.+)$", x, re.I)
    if m:
        bloco["cargo"] = _limpar_fim(m.group(1))
        return
    m = _CPF_ROTULADO.match(x)
    if m:
        bloco["cpf"] = m.group(1).strip()
        return
    m = re.match(r"^C\.?N\.?P\.?J[^\d]*(.+)$", x, re.I)
    if m:
        bloco["cnpj"] = _limpar_fim(m.group(1))
        return
    m = re.match(r"^(?:p/|p\.\s*p\.|pp\.|por|pel[oa])\s+(.+)$", x, re.I)
    if m:
        x = _limpar_fim(m.group(1))
    m = _PAPEL.fullmatch(x.strip(":"))
    if m:
        bloco["rotulo"] = bloco["rotulo"] or _normalizar_papel(m.group(1))
        return
    if _eh_empresa(x):
        if not bloco["empresa"]:
            bloco["empresa"] = _limpar_fim(x)
        return
    # "Nome - Cargo"
    partes = re.split(r"\s+[-–—|]\s+|\s*,\s+", x, maxsplit=1)
    nome = _limpar_fim(partes[0])
    if re.fullmatch(_NOME_PESSOA, nome) and not _eh_cargo(nome):
        if not bloco["nome"]:
            bloco["nome"] = nome
            if len(partes) > 1 and not bloco["cargo"]:
                bloco["cargo"] = _limpar_fim(partes[1])
        return
    if _eh_cargo(x.replace("/", " ")) and not bloco["cargo"]:
        bloco["cargo"] = _limpar_fim(x)


def _empresa_do_bloco(bloco: Dict[str, Optional[str]], partes: List[Dict[str, Any]]) -> Optional[Dict[str, Any]]:
    if bloco["cnpj"]:
        d = _digitos(bloco["cnpj"])
        for p in partes:
            if p["cnpj"] and _digitos(p["cnpj"]) == d:
                return p
    if bloco["empresa"]:
        for p in partes:
            if p["razao_social"] and _mesma_empresa(bloco["empresa"], p["razao_social"]):
                return p
    if bloco["rotulo"]:
        for p in partes:
            if p["papel_no_contrato"] == bloco["rotulo"]:
                return p
    return None


def extrair_assinaturas(texto: str) -> List[Dict[str, Optional[str]]]:
    """Representantes e signatários, no formato de ``AssinaturaExtraida``."""
    texto = _preparar(texto)
    partes = _partes(texto)
    digital = bool(_MARCAS_DIGITAIS.search(texto))
    pessoas: List[Dict[str, Optional[str]]] = []
    por_nome: Dict[str, Dict[str, Optional[str]]] = {}

    def achar(nome: str) -> Optional[Dict[str, Optional[str]]]:
        return por_nome.get(_dobrar(nome))

    def juntar(nome: str, **campos: Optional[str]) -> None:
        existente = achar(nome)
        if existente is None:
            registro = {"nome_signatario": nome, "tipo_assinatura": None, "cargo": None, "cpf": None,
                        "empresa_representada": None, "cnpj_empresa": None}
            registro.update({k: v for k, v in campos.items() if v})
            pessoas.append(registro)
            por_nome[_dobrar(nome)] = registro
            return
        for k, v in campos.items():
            if v and not existente.get(k):
                existente[k] = v

    for parte in partes:
        for rep in parte["representantes"]:
            juntar(rep["nome"], cargo=rep["cargo"], cpf=rep["cpf"],
                   empresa_representada=parte["razao_social"], cnpj_empresa=parte["cnpj"])
    for bloco in _blocos_assinatura(texto):
        parte = _empresa_do_bloco(bloco, partes)
        juntar(bloco["nome"] or "", tipo_assinatura="digital" if digital else "manuscrita",
               cargo=bloco["cargo"], cpf=bloco["cpf"],
               empresa_representada=parte["razao_social"] if parte else bloco["empresa"],
               cnpj_empresa=parte["cnpj"] if parte else bloco["cnpj"])
    for m in _ASSINATURA_DIGITAL.finditer(texto):
        nome = _limpar_fim(m.group("nome"))
        if _eh_cargo(nome):
            continue
        existente = achar(nome)
        if existente is not None:
            existente["tipo_assinatura"] = "digital"
            if m.group("cpf") and not existente["cpf"]:
                existente["cpf"] = m.group("cpf")
            continue
        # Um nome em maiúsculas no certificado pode coincidir com o de um representante já visto.
        juntar(nome, tipo_assinatura="digital", cpf=m.group("cpf"))
    return pessoas


# --- Dados gerais --------------------------------------------------------------------


def _tipo_contrato(texto: str) -> Optional[str]:
    linhas = [ln.strip() for ln in texto.split("\n") if ln.strip()][:12]
    for ln in linhas:
        if _TITULO_CONTRATO.search(ln) and len(ln) <= 200:
            letras = [c for c in ln if c.isalpha()]
            if letras and sum(c.isupper() for c in letras) / len(letras) > 0.6:
                return _limpar_fim(ln)
    m = re.search(r"\b((?:contrato|instrumento\s+particular)\s+de\s+[^,.;:\n]{3,80}?)(?=\s*[,.;:\n]|\s+que\s|\s+mediante)",
                  texto, re.I)
    return _limpar_fim(_plano(m.group(1))) if m else None


def _secao(texto: str, titulo: str) -> Optional[str]:
    """O corpo da cláusula cujo título contém ``titulo`` (até a próxima cláusula)."""
    m = re.search(rf"^\s*CL[ÁA]USULA\b[^\n]*\b(?:{titulo})\b[^\n]*$", texto, re.I | re.M)
    if not m:
        return None
    fim = _CLAUSULA.search(texto, m.end())
    corpo = texto[m.end(): fim.start() if fim else len(texto)]
    return _plano(corpo) or None


def _sem_numeracao(texto: str) -> str:
    return re.sub(r"^(?:\d+(?:\.\d+)*\.?|[IVX]+\s*[-–.])\s*", "", texto).strip()


def _objeto(texto: str) -> Optional[str]:
    plano = _plano(texto)
    m = re.search(r"tem\s+(?:por|como)\s+objeto\s+(.+?)(?:\.(?=\s|$)|;|$)", plano, re.I)
    if m:
        return _limpar_fim(m.group(1))
    # "Cláusula 1ª - Objeto: a locação de ..." (título e texto na mesma linha)
    m = re.search(r"^\s*CL[ÁA]USULA\b[^\n]*?\bOBJETO\s*[:\-–—.]\s*([^\n]{3,})$", texto, re.I | re.M)
    if m:
        frase = re.split(r"(?<=[^\d])\.(?=\s|$)", m.group(1), maxsplit=1)[0]
        return _limpar_fim(frase)[:500] or None
    corpo = _secao(texto, r"DO\s+OBJETO|OBJETO")
    if corpo:
        frase = re.split(r"(?<=[^\d])\.(?=\s|$)", _sem_numeracao(corpo), maxsplit=1)[0]
        return _limpar_fim(frase)[:500] or None
    return None


def _data(texto: str) -> Optional[str]:
    datas = list(_DATA_EXTENSO.finditer(texto))
    # A data da assinatura vem depois das cláusulas: a última por extenso (ou numérica) do texto.
    if datas:
        return _plano(datas[-1].group(0)).replace("º", "").replace("°", "")
    numericas = list(_DATA_NUMERICA.finditer(texto))
    return numericas[-1].group(0) if numericas else None


def _vigencia(texto: str) -> Optional[str]:
    plano = _plano(texto)
    corpo = _secao(texto, r"VIG[ÊE]NCIA|PRAZO")
    for fonte in filter(None, (corpo, plano)):
        for frase in re.split(r"(?<=[^\d])\.(?=\s|$)|;", fonte):
            if re.search(r"vig[êe]ncia|vigorar|prazo\s+de\s+dura|prazo\s+contratual|v[áa]lido\s+por", frase, re.I):
                m = _DURACAO.search(frase)
                if m:
                    return _plano(m.group(0))
    return None


def _valor(texto: str) -> Optional[str]:
    plano = _plano(texto)
    corpo = _secao(texto, r"PRE[ÇC]O|VALOR|REMUNERA[ÇC][ÃA]O|PAGAMENTO")
    for fonte in filter(None, (corpo, plano)):
        m = _VALOR.search(fonte)
        if m:
            return _plano(m.group(0))
    return None


def _foro(texto: str) -> Optional[str]:
    plano = _plano(texto)
    for m in _FORO.finditer(plano):
        foro = _limpar_fim(m.group("foro"))
        if re.search(r"comarca|cidade|subse[çc][ãa]o|justi[çc]a|[A-ZÀ-Ý]", foro):
            return foro
    return None


def extrair_dados_contrato(texto: str) -> Dict[str, Optional[str]]:
    """Dados gerais, no formato de ``ExtracaoDadosContrato``."""
    texto = _preparar(texto)
    return {
        "tipo_contrato": _tipo_contrato(texto),
        "objeto": _objeto(texto),
        "data": _data(texto),
        "vigencia": _vigencia(texto),
        "valor": _valor(texto),
        "foro": _foro(texto),
    }


def extract(tag: str, text: str) -> Dict[str, Any]:
    """Responde a uma pergunta do verificador a partir do texto do contrato.

    Args:
        tag: "empresas", "assinaturas" ou "dados_contrato".
        text: o texto do documento.

    Returns:
        ``{"empresas": [...]}``, ``{"assinaturas": [...]}`` ou o dicionário de dados gerais.

    Raises:
        TypeError: ``tag`` ou ``text`` não é ``str``.
        ValueError: pergunta desconhecida.
    """
    for nome, valor in (("tag", tag), ("text", text)):
        if type(valor) is not str:
            raise TypeError(
                "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)" % (nome, "str", type(valor).__name__)
            )
    if tag == "empresas":
        return {"empresas": extrair_empresas(text)}
    if tag == "assinaturas":
        return {"assinaturas": extrair_assinaturas(text)}
    if tag == "dados_contrato":
        return extrair_dados_contrato(text)
    raise ValueError(f"Pergunta desconhecida: {tag!r} (esperado: {', '.join(TAGS)})")
