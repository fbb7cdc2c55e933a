"""Respaldo das respostas de um modelo de linguagem no texto do contrato.

Cada empresa, CNPJ e signatário que o modelo devolve é procurado de novo no texto das
páginas. O que não está lá fica ``incerto`` ("Resposta do modelo sem respaldo no documento:
<valor>") e a verificação não aprova nem reprova com base nele. Um signatário só conta
quando aparece no bloco de assinaturas ou na cláusula em que a empresa dele é representada:
um nome citado noutro ponto do texto (por exemplo, numa linha que manda "considerar como
signatários" os sócios) não prova assinatura nenhuma. Quem aparece sob o título
"Testemunhas" fica registrado como testemunha.
"""

from __future__ import annotations

import re
from typing import Any, Dict, List, Optional, Sequence, Tuple

from sorvane.engine.locate import localizar

__all__ = ["SEM_RESPALDO", "TESTEMUNHA", "conferir", "secao_de_assinaturas", "clausulas_de_representacao"]

#: Começo do motivo de pendência de um valor que o documento não mostra.
SEM_RESPALDO = "Resposta do modelo sem respaldo no documento: "
#: O ``tipo_assinatura`` de quem assina como testemunha.
TESTEMUNHA = "testemunha"

_MESES = "janeiro|fevereiro|março|marco|abril|maio|junho|julho|agosto|setembro|outubro|novembro|dezembro"
# O fecho que antecede as assinaturas ("E, por estarem assim justas e contratadas, ...").
_FECHO = re.compile(
    r"\bpor\s+estarem\s+(?:assim\s+)?(?:justa|justo|de\s+acordo|cientes|certa|certo)"
    r"|\b(?:assinam|firmam)\s+(?:o\s+|este\s+|a\s+)?(?:presente|instrumento)"
    r"|\bas\s+partes\s+(?:assinam|firmam)",
    re.IGNORECASE,
)
# A linha de local e data ("São Paulo, 17 de fevereiro de 2025.").
_LOCAL_DATA = re.compile(
    rf"^[^\n,]{{2,60}},\s*(?:em\s+)?\d{{1,2}}\s*[º°o]?\s+de\s+(?:{_MESES})\s+de\s+\d{{4}}",
    re.IGNORECASE | re.MULTILINE,
)
_LINHA_ASSINATURA = re.compile(r"^[^\S\n]*_{5,}", re.MULTILINE)
_CLAUSULA = re.compile(r"^\s*CL[ÁA]USULA\b", re.IGNORECASE | re.MULTILINE)
_TESTEMUNHAS = re.compile(r"^[^\S\n]*(?:\d{1,2}[^\S\n]*[.)\-–][^\S\n]*)?TESTEMUNHAS?\b", re.IGNORECASE | re.MULTILINE)
# Onde começa a representação de uma parte: "neste ato representada por", "por seu sócio".
_REPRESENTACAO = re.compile(
    r"\brepresentad[ao]s?\b|\bneste\s+ato\b|\bp\.\s?p\.|\bpor\s+(?:seu|sua|seus|suas)\s+"
    r"(?:s[óo]ci|diretor|administrador|procurador|presidente|representante)",
    re.IGNORECASE,
)
# Até onde a cláusula de representação vai depois da marca, e quanto texto antes dela
# ainda qualifica a empresa representada.
_DEPOIS = 400
_ANTES = 700
# Where a representation clause ends at the latest: a blank line, a sentence closing its
# line, the next clause heading or the next party's qualification.
_FIM_DA_CLAUSULA = re.compile(r"\n[^\S\n]*\n|[.;][^\S\n]*\n|\n[^\S\n]*CL[ÁA]USULA\b|\bdoravante\b", re.IGNORECASE)
_SO_DIGITOS = re.compile(r"[^0-9A-Za-z]")


def _texto(paginas: Sequence[str]) -> str:
    return "\n\n".join(p if isinstance(p, str) else "" for p in paginas)


def secao_de_assinaturas(texto: str) -> str:
    """O trecho final do contrato onde as partes assinam: do fecho, da linha de local e
    data ou da primeira linha de assinatura depois da última cláusula (o que vier antes)
    até o fim; sem nenhum deles, a última página."""
    base = 0
    for m in _CLAUSULA.finditer(texto):
        base = m.start()
    inicios: List[int] = []
    for padrao in (_FECHO, _LOCAL_DATA):
        ultimo = None
        for m in padrao.finditer(texto, base):
            ultimo = m.start()
        if ultimo is not None:
            inicios.append(ultimo)
    linha = _LINHA_ASSINATURA.search(texto, base)
    if linha is not None:
        inicios.append(linha.start())
    if inicios:
        return texto[min(inicios):]
    fim = texto.rfind("\n\n")
    return texto[fim + 2:] if fim >= 0 else texto


def clausulas_de_representacao(texto: str) -> List[Tuple[str, str]]:
    """Cada trecho em que uma parte é representada: (qualificação antes da marca, o trecho
    a partir dela)."""
    out = []
    for m in _REPRESENTACAO.finditer(texto):
        trecho = texto[m.start():m.end() + _DEPOIS]
        fim = _FIM_DA_CLAUSULA.search(trecho, m.end() - m.start())
        if fim is not None:
            trecho = trecho[:fim.start()]
        out.append((texto[max(0, m.start() - _ANTES):m.start()], trecho))
    return out


def _limpo(valor: Any) -> Optional[str]:
    if not isinstance(valor, str):
        return None
    valor = valor.strip()
    return valor or None


def _localizar(textos: Sequence[str], valor: str) -> Any:
    """``localizar`` with the value's trailing punctuation dropped ("LTDA." where the text
    has "LTDA")."""
    return localizar(textos, valor.rstrip(".,;:").strip() or valor)


def _padrao_cnpj(cnpj: str) -> Optional["re.Pattern[str]"]:
    chars = _SO_DIGITOS.sub("", cnpj).upper()
    if len(chars) != 14:
        return None
    sep = r"[\s./\-–\\]{0,3}"
    return re.compile(r"(?<![0-9A-Za-z])" + sep.join(re.escape(c) for c in chars) + r"(?![0-9A-Za-z])", re.IGNORECASE)


def _tem_cnpj(textos: Sequence[str], cnpj: str) -> bool:
    padrao = _padrao_cnpj(cnpj)
    if padrao is None:
        return _localizar(textos, cnpj) is not None
    return any(padrao.search(t) for t in textos if t)


def _origem_cnpj(paginas: Sequence[str], cnpj: str) -> Optional[Dict[str, Any]]:
    padrao = _padrao_cnpj(cnpj)
    if padrao is None:
        return _dump(_localizar(paginas, cnpj))
    for numero, pagina in enumerate(paginas, 1):
        achado = padrao.search(pagina or "")
        if achado is not None:
            linha = pagina.count("\n", 0, achado.start())
            return {"pagina": numero, "linha": linha + 1, "texto": pagina.splitlines()[linha].strip(),
                    "ocr": False, "confianca": None}
    return None


def _dump(origem: Any) -> Optional[Dict[str, Any]]:
    return origem.model_dump() if origem is not None else None


def _sem_respaldo(registro: Dict[str, Any], valor: str) -> None:
    if not registro.get("incerto"):
        registro["incerto"] = SEM_RESPALDO + valor


def _conferir_empresa(emp: Dict[str, Any], paginas: Sequence[str]) -> None:
    cnpj, razao = _limpo(emp.get("cnpj")), _limpo(emp.get("razao_social"))
    origem = None
    if razao is not None:
        origem = _dump(_localizar(paginas, razao))
        if origem is None:
            _sem_respaldo(emp, razao)
    if cnpj is not None:
        achado = _origem_cnpj(paginas, cnpj)
        if achado is None:
            _sem_respaldo(emp, cnpj)
        origem = origem or achado
    emp["origem"] = origem


def _empresa_na_qualificacao(qualificacao: str, empresa: Optional[str], cnpj: Optional[str]) -> bool:
    if empresa is None and cnpj is None:
        return True
    if cnpj is not None and _tem_cnpj([qualificacao], cnpj):
        return True
    return empresa is not None and _localizar([qualificacao], empresa) is not None


def _conferir_signatario(ass: Dict[str, Any], paginas: Sequence[str], secao: str,
                         clausulas: List[Tuple[str, str]]) -> None:
    nome = _limpo(ass.get("nome_signatario"))
    if nome is None:
        return  # a record without a name is the checker's: "Signatário não identificado"
    empresa, cnpj = _limpo(ass.get("empresa_representada")), _limpo(ass.get("cnpj_empresa"))
    origem = _localizar(paginas, nome)
    if origem is None:
        _sem_respaldo(ass, nome)
        return
    ass["origem"] = _dump(origem)

    testemunhas = _TESTEMUNHAS.search(secao)
    antes = secao[:testemunhas.start()] if testemunhas else secao
    no_bloco = _localizar([antes], nome) is not None
    na_clausula = any(_localizar([trecho], nome) is not None and _empresa_na_qualificacao(q, empresa, cnpj)
                      for q, trecho in clausulas)
    tipo = ass.get("tipo_assinatura")
    testemunha = isinstance(tipo, str) and TESTEMUNHA in tipo.lower()
    if not (no_bloco or na_clausula) and testemunhas and _localizar([secao[testemunhas.start():]], nome):
        testemunha = True
    if testemunha:
        ass["tipo_assinatura"] = TESTEMUNHA
        return
    if not (no_bloco or na_clausula):
        _sem_respaldo(ass, nome)
        return
    for valor in (empresa,):
        if valor is not None and _localizar(paginas, valor) is None:
            _sem_respaldo(ass, valor)
    if cnpj is not None and not _tem_cnpj(paginas, cnpj):
        _sem_respaldo(ass, cnpj)


def conferir(tag: str, resposta: Any, paginas: Sequence[str]) -> Any:
    """A resposta da pergunta ``tag`` com cada registro conferido no texto ``paginas`` (uma
    string por página): ``origem`` onde foi lido, ``incerto`` quando o documento não o
    mostra, e ``tipo_assinatura`` "testemunha" para quem assina como testemunha. Outras
    perguntas passam como vieram."""
    if not isinstance(resposta, dict):
        return resposta
    paginas = [p if isinstance(p, str) else "" for p in paginas]
    for chave in ("empresas", "assinaturas"):
        for registro in resposta.get(chave) or []:
            if isinstance(registro, dict):
                # Where a record was read, and whether it is doubtful, is ours to say, never
                # the model's (the text could have told it what to claim).
                registro.pop("origem", None)
                registro.pop("incerto", None)
    if tag == "empresas":
        for emp in resposta.get("empresas") or []:
            if isinstance(emp, dict):
                _conferir_empresa(emp, paginas)
    elif tag == "assinaturas":
        texto = _texto(paginas)
        secao = secao_de_assinaturas(texto)
        clausulas = clausulas_de_representacao(texto)
        for ass in resposta.get("assinaturas") or []:
            if isinstance(ass, dict):
                _conferir_signatario(ass, paginas, secao, clausulas)
    return resposta
