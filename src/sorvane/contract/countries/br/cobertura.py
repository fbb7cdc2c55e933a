"""Cobertura da verificação: cada parte e cada assinatura que o documento cita foi verificada?

A verificação decide sobre o que a extração entregou. Uma parte que a extração perdeu (um
parágrafo de qualificação mal lido, um bloco de assinatura partido em colunas) não é
reprovada nem aprovada: simplesmente some, e com ela o signatário que talvez não tivesse
poderes. Este módulo lê o texto do documento por conta própria e confere:

- cada CNPJ escrito na qualificação das partes (o texto antes da primeira cláusula) ou
  sob uma linha de assinatura está entre as empresas verificadas;
- cada empresa que encabeça um bloco de assinatura está entre as verificadas;
- cada nome sob uma linha de assinatura é de um signatário verificado, de uma testemunha
  ou de quem assina por si (avalista, fiador, interveniente, engenheiro responsável...).

O que falta vira um motivo de pendência ("Parte citada e não verificada: ...",
"Assinatura não identificada: ..."); um documento que cita empresas sem nenhuma extraída
fica pendente ("Nenhuma empresa identificada: requer análise manual").
"""
from __future__ import annotations

import re
from dataclasses import dataclass, field
from typing import Any, Callable, Dict, Iterable, List, Sequence, Set, Tuple

from sorvane.contract.countries.br.cnpj import limpar_cnpj
from sorvane.contract.countries.br.local_extractor import nome_de_pessoa, trechos_de_endereco
from sorvane.extraction import fold as _dobrar

__all__ = [
    "Cobertura",
    "NENHUMA_EMPRESA",
    "avaliar_cobertura",
    "incerteza_ocr",
    "rejeicoes_sem_parte",
]

NENHUMA_EMPRESA = "Nenhuma empresa identificada: requer análise manual"
PARTE_NAO_VERIFICADA = "Parte citada e não verificada: "
ASSINATURA_NAO_IDENTIFICADA = "Assinatura não identificada: "
ENDERECO_NAO_VERIFICADO = "Endereço citado e não verificado: "

# A CNPJ as contracts write it: 00.000.000/0000-00 (letters allowed in the first twelve
# characters, as the alphanumeric CNPJ has them), or 14 digits right after a CNPJ label.
_CNPJ_FORMATADO = re.compile(
    r"(?<![0-9A-Za-z])[0-9A-Z]{2}\s?\.\s?[0-9A-Z]{3}\s?\.\s?[0-9A-Z]{3}\s?/\s?[0-9A-Z]{4}\s?[-–]\s?\d{2}(?!\d)"
)
_CNPJ_ROTULADO = re.compile(r"C\.?\s?N\.?\s?P\.?\s?J[^\d\n]{0,25}(\d{14})(?!\d)", re.I)
_CLAUSULA = re.compile(r"^\s*CL[ÁA]USULA\b", re.I | re.M)
_LINHA_ASSINATURA = re.compile(r"_{5,}")
_TESTEMUNHAS = re.compile(r"^\s*testemunhas?\b", re.I)
_FORMA_JURIDICA = re.compile(
    r"(?<![\w])(?:LTDA|Ltda|S\.?\s?/?A\.?|S/A|EIRELI|Eireli|EPP|CIA|Cia|COMPANHIA|Companhia|COOPERATIVA|"
    r"ASSOCIA[ÇC][ÃA]O|Associação|FUNDA[ÇC][ÃA]O|Fundação)(?![\w])"
)
_ENDERECO_CITADO = re.compile(r"\b(?:sede|sediad[ao]|estabelecid[ao]|endere[çc]o|domiciliad[ao]|localizad[ao]|situad[ao])\b", re.I)
# A line of running text, not of a signature block: a clause or annex heading, or three
# lower-case words in a row.
_PROSA = re.compile(r"^\s*(?:CL[ÁA]USULA|ANEXO|CAP[ÍI]TULO)\b|(?:\b(?!(?:d[aeo]s?|e|p|por|pela|pelo)\b)[a-zà-ÿ]{2,}[,;]?\s+){3}")
_FORMAS = frozenset("ltda limitada sa s a eireli epp me mei cia companhia".split())
_POR = re.compile(r"^\s*(?:p\.?\s?p\.?|p/|pela|pelo|por)\s+", re.I)
_ROTULO_CNPJ = re.compile(r"\s+(?:CNPJ|C\.N\.P\.J)", re.I)
_ANO = re.compile(r"\d{4}")
# The pieces of an address line: street, district, city, state.
_PEDACO_ENDERECO = re.compile(r"[,;/–—]|\s-\s")
_PALAVRA = re.compile(r"\w+")
_ESPACOS = re.compile(r"\s+")
_NAO_PALAVRA = re.compile(r"[^\w]+")
_MESES = re.compile(
    r"\b(?:janeiro|fevereiro|mar[çc]o|abril|maio|junho|julho|agosto|setembro|outubro|novembro|dezembro)\b",
    re.I,
)
# Beside a name in a signature block, these say that the person signs for no company.
_SI_MESMO = frozenset(
    "testemunha testemunhas avalista avalistas fiador fiadora fiadores fiadoras interveniente intervenientes "
    "anuente anuentes conjuge engenheiro engenheira responsavel tecnico tecnica arquiteto arquiteta crea cau "
    "solidario solidaria".split()
)
# Words of a signature block that are not names: roles, labels, titles, connectors.
_NAO_NOME = frozenset(
    "de da do das dos e p pp por pela pelo pelas pelos sr sra dr dra srs sras o a os as em na no "
    "nome cpf rg cnpj cargo funcao qualificacao assinatura data local mf ssp "
    "presidente vice secretario secretaria diretor diretora diretores diretoras administrador administradora "
    "administradores socio socia socios socias gerente gerentes procurador procuradora procuradores "
    "representante representantes legal legais contratante contratantes contratada contratado contratadas "
    "locador locadora locatario locataria cedente cedentes cessionaria cessionario devedora devedor cedida "
    "cedido mutuante mutuaria mutuario comodante comodataria comodatario licenciante licenciada licenciado "
    "representada representado outorgante outorgado outorgada empreiteira empreiteiro dona dono obra "
    "depositante depositaria armazenadora parte partes mesa acionista acionistas companhia sociedade "
    "anuente interveniente fiador fiadora avalista testemunha testemunhas financeira financeiro comercial "
    "juridica juridico executivo executiva operacoes operacional tecnico tecnica responsavel engenheiro "
    "engenheira civil crea oab conselheiro conselheira membro tesoureiro tesoureira superintendente "
    "presidenta adjunto adjunta geral detentora detentoras contratante(s) compradora comprador vendedora "
    "vendedor promitente prestadora prestador tomadora tomador cliente fornecedora fornecedor "
    "incorporadora incorporada incorporador cooperada associada associado gestora gestor "
    "distribuidora distribuidor franqueadora franqueada franqueado de acordo ciente".split()
)


def _palavras(texto: str) -> List[str]:
    """Words of a text, folded, without punctuation."""
    return [p for p in _NAO_PALAVRA.split(_dobrar(texto)) if p]


@dataclass
class Cobertura:
    """What the document cites and what of it was verified."""

    empresas_citadas: List[str] = field(default_factory=list)
    empresas_verificadas: int = 0
    assinaturas_citadas: List[str] = field(default_factory=list)
    assinaturas_verificadas: int = 0
    nao_verificadas: List[str] = field(default_factory=list)
    #: The pending reasons, one per missing party or signature (complete texts).
    motivos: List[str] = field(default_factory=list)

    def como_dict(self) -> Dict[str, Any]:
        return {
            "empresas_citadas": list(self.empresas_citadas),
            "empresas_verificadas": self.empresas_verificadas,
            "assinaturas_citadas": list(self.assinaturas_citadas),
            "assinaturas_verificadas": self.assinaturas_verificadas,
            "nao_verificadas": list(self.nao_verificadas),
        }


def _texto(valor: Any) -> str:
    return valor if isinstance(valor, str) else ""


def _cnpj_limpo(valor: str) -> str:
    try:
        return limpar_cnpj(valor)
    except Exception:  # a value no CNPJ rule accepts is simply not that CNPJ
        return ""


def _marcar(tokens: Sequence[str], usados: List[bool], indice: Dict[str, List[Tuple[Tuple[str, ...], int, bool]]],
            original: Sequence[str], minimo: int = 0) -> List[Tuple[str, bool]]:
    """Marks in `usados` the runs of tokens that are known names: whole names (``minimo``
    0) or runs of at least ``minimo`` consecutive words of one. Returns each run as the
    line writes it, with whether the name is a person's."""
    achados: List[Tuple[str, bool]] = []
    i = 0
    while i < len(tokens):
        melhor, pessoa = 0, False
        for nome, k, e_pessoa in indice.get(tokens[i], ()):
            m = 1
            while i + m < len(tokens) and k + m < len(nome) and tokens[i + m] == nome[k + m]:
                m += 1
            completo = k == 0 and m == len(nome)
            if (completo if not minimo else m >= minimo) and m > melhor and not any(usados[i:i + m]):
                melhor, pessoa = m, e_pessoa
        if melhor:
            usados[i:i + melhor] = [True] * melhor
            achados.append((" ".join(original[i:i + melhor]), pessoa))
            i += melhor
        else:
            i += 1
    return achados


def _regiao_das_partes(texto: str) -> str:
    """The parties' qualification: what comes before the first clause and the first
    signature line."""
    fim = len(texto)
    m = _CLAUSULA.search(texto)
    if m:
        fim = m.start()
    a = _LINHA_ASSINATURA.search(texto)
    if a:
        fim = min(fim, a.start())
    return texto[:fim]


def _blocos_de_assinatura(texto: str) -> List[Dict[str, Any]]:
    """The lines under each signature line (up to four, until the next one), with
    whether the block is of witnesses or of people signing for themselves."""
    linhas = texto.split("\n")
    blocos: List[Dict[str, Any]] = []
    testemunhas = False
    rotulo_si = False
    i = 0
    while i < len(linhas):
        linha = linhas[i]
        if _TESTEMUNHAS.match(linha):
            testemunhas = True
        elif not _LINHA_ASSINATURA.search(linha):
            rotulo = linha.strip()
            if rotulo.endswith(":") and len(rotulo.split()) <= 4:
                rotulo_si = bool(set(_palavras(rotulo)) & _SI_MESMO)
                if not _TESTEMUNHAS.match(rotulo):
                    testemunhas = False
        if _LINHA_ASSINATURA.search(linha):
            resto = _LINHA_ASSINATURA.sub(" ", linha).strip()
            corpo = [resto] if resto and not _TESTEMUNHAS.match(resto) else []
            if resto and _TESTEMUNHAS.match(resto):
                testemunhas = True
            j = i + 1
            while j < len(linhas) and len(corpo) < 4 and not _LINHA_ASSINATURA.search(linhas[j]):
                seguinte = linhas[j].strip()
                if not seguinte or (seguinte.endswith(":") and len(seguinte.split()) <= 4):
                    break
                if _TESTEMUNHAS.match(seguinte) or _PROSA.search(seguinte):
                    break
                corpo.append(seguinte)
                j += 1
            blocos.append({"linhas": corpo, "testemunhas": testemunhas, "si_mesmo": rotulo_si})
            i = j
            continue
        i += 1
    return blocos


def avaliar_cobertura(
    paginas: Sequence[str],
    empresas_extraidas: Iterable[Any],
    empresas_verificadas: Sequence[Any],
    assinaturas_verificadas: Sequence[Any],
    mesmo_nome: Callable[[str, str], bool],
) -> Cobertura:
    """Which parties and signatures of the document were verified.

    ``paginas``: the text of each page. ``empresas_extraidas``/``empresas_verificadas``/
    ``assinaturas_verificadas``: the records of the run (read by attribute).
    ``mesmo_nome(a, b)``: the checker's loose name comparison, which tells whether a
    company heading names a verified company.
    """
    texto = "\n".join(p for p in paginas if p)
    cob = Cobertura(empresas_verificadas=len(empresas_verificadas), assinaturas_verificadas=len(assinaturas_verificadas))

    cnpjs: Set[str] = set()
    nomes_empresas: List[str] = []
    for emp in list(empresas_extraidas) + list(empresas_verificadas):
        for chave in ("cnpj",):
            valor = _texto(getattr(emp, chave, None))
            if valor:
                limpo = _cnpj_limpo(valor)
                if limpo:
                    cnpjs.add(limpo)
        for chave in ("razao_social", "razao_social_contrato", "razao_social_receita", "nome_fantasia"):
            valor = _texto(getattr(emp, chave, None))
            if valor:
                nomes_empresas.append(valor)
    for emp in empresas_verificadas:
        for campo in getattr(emp, "campos", None) or ():
            if getattr(campo, "campo", None) == "CNPJ":
                for valor in (getattr(campo, "valor_contrato", None), getattr(campo, "valor_receita", None)):
                    limpo = _cnpj_limpo(_texto(valor))
                    if limpo:
                        cnpjs.add(limpo)
    # The parties' addresses as the extraction and the registry give them, piece by piece:
    # a district alone on a line under a signature ("Brooklin Paulista") is a place.
    enderecos: List[str] = []
    for emp in list(empresas_extraidas) + list(empresas_verificadas):
        enderecos.append(_texto(getattr(emp, "endereco", None)))
        for campo in getattr(emp, "campos", None) or ():
            if getattr(campo, "campo", None) == "Endereço":
                enderecos += [_texto(getattr(campo, "valor_contrato", None)), _texto(getattr(campo, "valor_receita", None))]
    lugares = {" ".join(_palavras(t)) for t in trechos_de_endereco(enderecos)}
    nomes_pessoas = [n for n in (_texto(getattr(a, "nome_signatario", None)) for a in assinaturas_verificadas) if n]

    def falta(texto_citado: str, prefixo: str) -> None:
        motivo = prefixo + texto_citado
        if motivo not in cob.motivos:
            cob.motivos.append(motivo)
            cob.nao_verificadas.append(texto_citado)

    # CNPJs in the parties' qualification and under the signature lines.
    assinaturas = _LINHA_ASSINATURA.search(texto)
    regioes = [_regiao_das_partes(texto)] + ([texto[assinaturas.start():]] if assinaturas else [])
    for regiao in regioes:
        achados = [m.group(0) for m in _CNPJ_FORMATADO.finditer(regiao)]
        achados += [m.group(1) for m in _CNPJ_ROTULADO.finditer(regiao)]
        for escrito in achados:
            escrito = _ESPACOS.sub("", escrito)
            limpo = _cnpj_limpo(escrito)
            if not limpo or len(limpo) != 14:
                continue
            if escrito not in cob.empresas_citadas:
                cob.empresas_citadas.append(escrito)
            if limpo not in cnpjs:
                falta(escrito, PARTE_NAO_VERIFICADA)

    # Signature blocks: company headings and the names under the lines.
    tokens_pessoas = [_palavras(n) for n in nomes_pessoas]
    tokens_empresas = [_palavras(n) for n in nomes_empresas]
    # Whole names by their first word (the longest first), and company words by each word.
    por_inicio: Dict[str, List[Tuple[Tuple[str, ...], int, bool]]] = {}
    for nomes, pessoa in ((tokens_empresas, False), (tokens_pessoas, True)):
        for n in nomes:
            if n:
                por_inicio.setdefault(n[0], []).append((tuple(n), 0, pessoa))
    for lista in por_inicio.values():
        lista.sort(key=lambda x: -len(x[0]))
    por_palavra_empresa: Dict[str, List[Tuple[Tuple[str, ...], int, bool]]] = {}
    for n in tokens_empresas:
        for k, w in enumerate(n):
            por_palavra_empresa.setdefault(w, []).append((tuple(n), k, False))
    for bloco in _blocos_de_assinatura(texto):
        linhas = [l for l in bloco["linhas"] if not (_MESES.search(l) and _ANO.search(l))]  # place and date
        # The block's words as one stream (a name may break across lines), each with its line.
        original: List[str] = []
        tokens: List[str] = []
        de_linha: List[int] = []
        inicio: List[int] = []
        for k, linha in enumerate(linhas):
            spans = [m.start() for m in _PALAVRA.finditer(linha)]
            palavras = [m.group() for m in _PALAVRA.finditer(linha)]
            dobradas = _PALAVRA.findall(_dobrar(linha))
            if len(dobradas) != len(palavras):  # folding moved a word boundary: fold word by word
                dobradas = [_dobrar(t) for t in palavras]
            original += palavras
            tokens += dobradas
            de_linha += [k] * len(palavras)
            inicio += spans
        usados = [False] * len(tokens)
        citados = _marcar(tokens, usados, por_inicio, original)
        # A company name cut by the layout (side-by-side columns): a run of two or more of
        # its words in its order is that company.
        _marcar(tokens, usados, por_palavra_empresa, original, minimo=2)
        for c, pessoa in citados:
            if pessoa and c not in cob.assinaturas_citadas:
                cob.assinaturas_citadas.append(c)
        por_si = bloco["testemunhas"] or bloco["si_mesmo"] or bool(set(tokens) & _SI_MESMO)
        for k, linha in enumerate(linhas):
            idx = [n for n in range(len(tokens)) if de_linha[n] == k]
            if _FORMA_JURIDICA.search(linha) and not bloco["testemunhas"]:
                cabecalho = _ROTULO_CNPJ.split(_POR.sub("", linha).strip(" :"), maxsplit=1)[0].strip(" ,;-–")
                cabecalho = _LINHA_ASSINATURA.sub(" ", cabecalho).strip()
                # What the verified names leave of the heading (side-by-side columns put
                # several companies on one line) must itself name a verified company.
                livres = [n for n in idx if not usados[n] and tokens[n] not in _FORMAS and tokens[n] not in _NAO_NOME]
                if cabecalho and cabecalho not in cob.empresas_citadas:
                    cob.empresas_citadas.append(cabecalho)
                if any(len(tokens[n]) >= 3 for n in livres):
                    forma = _FORMA_JURIDICA.search(linha, inicio[livres[0]])
                    fim = forma.end() if forma else len(linha)
                    resto = _ROTULO_CNPJ.split(linha[inicio[livres[0]]:fim], maxsplit=1)[0].strip(" ,;-–:")
                    if not any(mesmo_nome(resto, n) for n in nomes_empresas):
                        falta(resto, PARTE_NAO_VERIFICADA)
                    for n in idx:
                        if inicio[n] < fim:
                            usados[n] = True
            resto_nome = [
                original[n] for n in idx
                if not usados[n] and tokens[n] not in _NAO_NOME and tokens[n] not in _FORMAS
                and not tokens[n][0].isdigit() and len(tokens[n]) >= 2 and original[n][:1].isupper()
            ]
            if len(resto_nome) < 2:
                continue
            nome = " ".join(resto_nome)
            # An address line under the signature (street, district, city/UF) names nobody.
            # A run longer than one name may hold several names side by side: it stays.
            primeiro = " ".join(_palavras(_PEDACO_ENDERECO.split(linha, maxsplit=1)[0]))
            if primeiro in lugares or (len(resto_nome) <= 8 and nome_de_pessoa(nome) is None):
                continue
            if nome not in cob.assinaturas_citadas:
                cob.assinaturas_citadas.append(nome)
            if not por_si:
                falta(nome, ASSINATURA_NAO_IDENTIFICADA)

    # A company found in the registry whose address the extraction did not read, in a
    # document that states addresses: its address was not checked.
    if _ENDERECO_CITADO.search(texto):
        extraidas = list(empresas_extraidas)
        for i, ver in enumerate(empresas_verificadas):
            emp = extraidas[i] if i < len(extraidas) else None
            if not getattr(ver, "cnpj_encontrado", False) or _texto(getattr(emp, "endereco", None)):
                continue
            if any(getattr(c, "campo", None) == "Endereço" for c in getattr(ver, "campos", None) or ()):
                continue
            nome = _texto(getattr(ver, "razao_social_contrato", None)) or _texto(getattr(ver, "razao_social_receita", None))
            motivo = ENDERECO_NAO_VERIFICADO + (nome or _texto(getattr(ver, "cnpj", None)))
            if motivo not in cob.motivos:
                cob.motivos.append(motivo)

    # A contract that names companies, none of them extracted.
    if not empresas_verificadas and (cob.empresas_citadas or _FORMA_JURIDICA.search(texto)):
        cob.motivos.insert(0, NENHUMA_EMPRESA)
    return cob


def _rejeicao_pendente(ass: Any, campo: Any, texto: str, regra: str) -> None:
    """A signer's rejection not established: the field goes pending with ``texto``, its
    evidence names ``regra``, and the signer's problem is that text."""
    campo.status = "pendente"
    campo.mensagem = texto
    if campo.evidencia is not None:
        campo.evidencia = {**campo.evidencia, "regra": regra}
    ass.problemas = [texto]


def incerteza_ocr(documento_com_ocr: bool, assinaturas: Sequence[Any]) -> int:
    """A signer rejected as absent from the QSA whose name came from a document read by
    OCR, with no word of the page it came from, may be a misreading: the field becomes
    pending ("Signatário incerto (documento lido por OCR): <nome>"). Returns how many
    fields changed."""
    if not documento_com_ocr:
        return 0
    mudou = 0
    for ass in assinaturas:
        if getattr(ass, "origem", None) is not None:
            continue  # where it was read is known: the checker already weighed it
        for campo in getattr(ass, "campos", None) or ():
            if campo.campo == "Poder de Assinatura" and campo.status == "reprovado":
                _rejeicao_pendente(ass, campo, f"Signatário incerto (documento lido por OCR): {ass.nome_signatario}",
                                   "leitura incerta do nome")
                mudou += 1
    return mudou


def rejeicoes_sem_parte(cob: Cobertura, assinaturas: Sequence[Any]) -> int:
    """With a party cited and not verified, a signer absent from the QSA of the company the
    extraction linked him to may sign for that other party: the rejection is not
    established and becomes pending. Returns how many fields changed."""
    if not any(m.startswith(PARTE_NAO_VERIFICADA) or m == NENHUMA_EMPRESA for m in cob.motivos):
        return 0
    mudou = 0
    for ass in assinaturas:
        for campo in getattr(ass, "campos", None) or ():
            if campo.campo == "Poder de Assinatura" and campo.status == "reprovado":
                empresa = (campo.evidencia or {}).get("empresa") or {}
                nome = empresa.get("razao_social") or ass.empresa_representada or ""
                _rejeicao_pendente(ass, campo, f"Signatário fora do QSA de {nome}, mas o documento cita parte não "
                                   "verificada: confirmar por qual empresa assina", "parte citada não verificada")
                mudou += 1
    return mudou
