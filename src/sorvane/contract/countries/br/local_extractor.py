"""Extrator local, por regras, das cláusulas formulares dos contratos brasileiros.

Responde às três perguntas do verificador sem modelo de linguagem (zero tokens, zero
custo), com respostas no formato dos modelos de resposta:

- "empresas": ``{"empresas": [{"cnpj", "razao_social", "nome_fantasia", "endereco",
  "papel_no_contrato"}, ...]}`` a partir da qualificação das partes, esteja ela em
  parágrafos (com rótulo de papel, numerada, num parágrafo só, com o papel numa linha
  antes), num quadro-resumo ou num anexo, com um item por linha;
- "assinaturas": ``{"assinaturas": [{"nome_signatario", "tipo_assinatura", "cargo",
  "cpf", "empresa_representada", "cnpj_empresa"}, ...]}`` a partir de "representada por"
  e dos blocos de assinatura (empilhados ou lado a lado, com as linhas intercaladas pela
  camada de texto do PDF) e dos rodapés de assinatura digital. Testemunhas, fiadores e
  quem assina por si (um engenheiro responsável) ficam de fora: não assinam por nenhuma
  das empresas;
- "dados_contrato": ``{"tipo_contrato", "objeto", "data", "vigencia", "valor", "foro"}``.

O CNPJ é limpo e validado só pelas funções nativas do módulo ``cnpj``; os padrões aceitam
o CNPJ alfanumérico (12 letras maiúsculas ou dígitos e 2 dígitos) e quem decide se ele vale
é ``validar_cnpj``. Um CNPJ rotulado que não passa na validação é repassado como escrito:
o verificador o trata como inválido, busca a empresa pelo nome e mostra a divergência, em
vez de ela sumir. Nenhum CNPJ é inventado.

O que não é encontrado fica ``None``. Determinístico: o mesmo texto dá sempre a mesma
resposta.
"""
from __future__ import annotations

import bisect
import re
from typing import Any, Dict, List, Optional, Tuple

from sorvane.contract.countries.br import cnpj as _cnpj
from sorvane.contract.countries.br import keywords as _keywords
from sorvane.contract.countries.br.razao_social import nucleo as _nucleo

__all__ = [
    "TAGS", "extract", "extrair_empresas", "extrair_assinaturas", "extrair_dados_contrato", "nome_de_pessoa",
    "trechos_de_endereco",
]

TAGS = ("empresas", "assinaturas", "dados_contrato")

# --- Peças de expressões regulares ---------------------------------------------------

_MAI = "A-ZÀ-ÖØ-Þ"          # letras maiúsculas (Latin-1)
_LET = "A-Za-zÀ-ÖØ-öø-ÿ"     # letras
# Uma palavra de nome próprio: inicial maiúscula (ou tudo maiúsculo), com apóstrofo ou hífen.
_PALAVRA_NOME = rf"[{_MAI}][{_LET}]*(?:['’\-][{_LET}]+)*"
_CONECTOR = r"(?:d[aeo]s?|d['’]|e)"
# Um nome de pessoa: o primeiro e o último nome por extenso; um do meio pode vir abreviado
# na inicial com ponto ("João C. da Silva").
_PALAVRA_MEIO = rf"(?:{_PALAVRA_NOME}|[{_MAI}]\.)"
_NOME_PESSOA = rf"{_PALAVRA_NOME}(?:\s+(?:{_CONECTOR}\s+)?{_PALAVRA_MEIO})*\s+(?:{_CONECTOR}\s+)?{_PALAVRA_NOME}"

# CNPJ numérico ou alfanumérico: 2.3.3/4-2, cada separador opcional (ou trocado, ou com
# espaço), uma quebra de linha permitida entre os grupos; os dois últimos são dígitos.
_SEP_CNPJ = r"[ \t]?(?:[./\-–\\][ \t]?)?(?:\n[ \t]*)?"
_AN = "[0-9A-Z]"
_CNPJ = re.compile(
    rf"(?<![0-9A-Za-z])({_AN}{{2}}{_SEP_CNPJ}{_AN}{{3}}{_SEP_CNPJ}{_AN}{{3}}{_SEP_CNPJ}{_AN}{{4}}{_SEP_CNPJ}\d{{2}})"
    rf"(?![0-9A-Za-z])"
)
_ROTULO_CNPJ = re.compile(r"C\.?\s?N\.?\s?P\.?\s?J", re.I)
_CPF = r"(?:\d{3}\.?\d{3}\.?\d{3}\s?[-–]?\s?\d{2}|\*{3}\.?\d{3}\.?\d{3}-?\*{2})"
_CPF_ROTULADO = re.compile(rf"C\.?P\.?F\.?(?:/MF)?[^\d*\n]{{0,40}}?({_CPF})(?![\d*])", re.I)

_ORDINAIS = r"(?:PRIMEIR[AO]|SEGUND[AO]|TERCEIR[AO]|QUART[AO]|QUINT[AO]|SEXT[AO])"
_PALAVRA_PAPEL = (
    r"(?:CONTRATANTES?|CONTRATAD[AO]S?|SUBCONTRATAD[AO]|LOCADOR(?:A|ES|AS)?|LOCAT[ÁA]RI[AO]S?|SUBLOCADOR(?:A)?"
    r"|SUBLOCAT[ÁA]RI[AO]|REPRESENTANTES?|REPRESENTAD[AO]S?|REVELADORA|RECEPTORA|DIVULGADORA|CEDENTES?"
    r"|CESSION[ÁA]RI[AO]S?|FORNECEDOR(?:A|ES|AS)?|CONSORCIAD[AO]S?|INTERVENIENTES?|ANUENTES?|FIADOR(?:A|ES|AS)?"
    r"|AVALISTAS?|DEVEDOR(?:A)?|CREDOR(?:A)?|COMPRADOR(?:A)?|VENDEDOR(?:A)?|PRESTADOR(?:A)?|TOMADOR(?:A)?"
    r"|OUTORGANTES?|OUTORGAD[AO]S?|LICENCIANTES?|LICENCIAD[AO]S?|FRANQUEADOR(?:A)?|FRANQUEAD[AO]S?"
    r"|DISTRIBUIDOR(?:A)?|EMPREITEIR[AO]|SUBEMPREITEIR[AO]|COMODANTES?|COMODAT[ÁA]RI[AO]|MUTUANTES?"
    r"|MUTU[ÁA]RI[AO]|PARCEIR[AO]S?|ADQUIRENTES?|ALIENANTES?|GARANTIDOR(?:A)?|INCORPORADOR(?:A)?"
    r"|ARRENDADOR(?:A)?|ARRENDAT[ÁA]RI[AO]|CONCEDENTES?|CONCESSION[ÁA]RI[AO]|PATROCINADOR(?:A)?|PATROCINAD[AO]"
    r"|TRANSPORTADOR(?:A)?|DEPOSITANTES?|DEPOSIT[ÁA]RI[AO]|BENEFICI[ÁA]RI[AO]|SEGURADOR(?:A)?|ESTIPULANTES?"
    r"|AGENCIADOR(?:A)?|AGENCIAD[AO]|PERMITENTES?|PERMISSION[ÁA]RI[AO]"
    r"|PROMITENTES?(?:\s+(?:VENDEDOR(?:A)?|COMPRADOR(?:A)?|CEDENTES?|CESSION[ÁA]RI[AO]))?)"
)
_PAPEIS = (
    rf"(?:{_ORDINAIS}\s+)?(?:PARTE\s+)?(?:{_PALAVRA_PAPEL}(?:\s+(?:L[ÍI]DER|ANUENTES?))?|DON[AO]\s+DA\s+OBRA)"
)
_PAPEL = re.compile(rf"\b({_PAPEIS})\b", re.I)
_DESIGNACAO = re.compile(
    r"(?:\b(?:doravante|a\s+seguir|adiante|aqui|neste\s+instrumento)\s*,?\s*)?"
    r"(?:\b(?:denominad|designad|chamad|referid|identificad|nomead|tratad)[ao]s?\s*,?\s*"
    r"|\bdoravante\s+(?=(?:simplesmente|apenas)\b))"
    r"(?:(?:simplesmente|apenas|somente)\s+)?(?:(?:de|como)\s+)?"
    rf"[\"“'‘«(]?\s*({_PAPEIS})\b[\"”'’»)]?",
    re.I,
)
# Numeração de item: "1.", "1.1.", "(ii)", "b)", "IV -".
_NUMERACAO = r"\(?(?:[ivx]{1,4}|\d{1,3}(?:\.\d{1,3})*|[a-z])\s?[.)\-–]"
# "QUADRO I – LOCADORA", "Quadro 2 - Contratada": a section of the summary table per party.
_QUADRO = r"(?:QUADRO|SE[ÇC][ÃA]O|PARTE)\s+(?:[IVX]{1,4}|\d{1,2}|[A-Z])\b\s*[.:\-–—]?\s*"
# Words a party's label may have around its role: "DADOS DO CONTRATADO:", "Representante Comercial:".
_ANTES_DO_PAPEL = r"(?:(?:dados|qualifica[çc][ãa]o|identifica[çc][ãa]o)\s+d[aoe]s?\s+)"
_DEPOIS_DO_PAPEL = r"(?:\s+(?:comercial|principal|l[íi]der|contratad[ao]|contratante))"
_ROTULO = re.compile(
    rf"^\W*(?:{_NUMERACAO}\s*)?(?:{_QUADRO})?{_ANTES_DO_PAPEL}?(?:pel[ao]\s+|como\s+)?({_PAPEIS}){_DEPOIS_DO_PAPEL}?"
    rf"\s*(?:[:\-–—]|\n|$)", re.I
)
_ROTULO_QUADRO = re.compile(rf"^\W*{_QUADRO}({_PAPEIS})\s+(?=(?-i:[A-ZÀ-Þ]))", re.I)
_COMO_PAPEL = re.compile(rf"\b(?:na\s+qualidade\s+de|como)\s+[\"“]?({_PAPEIS})\b", re.I)

_QUALIFICACAO_EMPRESA = re.compile(
    r"\s*(?:,|\(|\s[-–—]\s)\s*(?:(?:uma|a|o)\s+)?(?:pessoa\s+jur[íi]dica|sociedade|empresa\s+(?:individual|brasileira|"
    r"p[úu]blica|privada|de|com)|inscrit[ao]|com\s+sede|sediad[ao]|estabelecid[ao]|localizad[ao]|com\s+endere[çc]o"
    r"|(?:com\s+|portador[a]?\s+do\s+)?C\.?N\.?P\.?J|neste\s+ato|por\s+(?:sua|seu|meio|interm[ée]dio)|devidamente"
    r"|doravante|constitu[íi]d[ao]|institui[çc][ãa]o|associa[çc][ãa]o|cooperativa|companhia|entidade"
    r"|organiza[çc][ãa]o|microempresa|empresa\s+de\s+pequeno|cujo|nome\s+fantasia|registrad[ao]|matriculad[ao]"
    r"|representad[ao]|situad[ao]|filial|matriz|aqui\s+denominad|a\s+seguir|adiante|denominad|designad)"
    r"|\s+(?:inscrit[ao]\s+no|com\s+sede|CNPJ|C\.N\.P\.J|sediad[ao]|estabelecid[ao]|neste\s+ato)\b",
    re.I,
)
_EMPRESA_QUALIFICADA = re.compile(
    r"[,(]\s*(?:uma\s+|a\s+)?pessoa\s+jur[íi]dica|pessoa\s+jur[íi]dica\s+de\s+direito|inscrit[ao]\s+no\s+C\.?N\.?P\.?J|com\s+sede|sediad[ao]\s+n|sociedade\s+(?:empres|an[ôo]n|limitad)",
    re.I,
)
_SUFIXO_EMPRESA = re.compile(
    r"\b(?:LTDA\.?|LIMITADA|S\.?\s?/?A\.?|S/S|EIRELI|EPP|ME|MEI|CIA\.?|COMPANHIA|COOPERATIVA|ASSOCIA[ÇC][ÃA]O)"
    r"(?=$|[\s,.;:)])",
)
_ENDERECO = re.compile(
    r"(?:com\s+sede(?:\s+social)?|sediad[ao]|estabelecid[ao]|com\s+endere[çc]o(?:\s+comercial)?|localizad[ao]|situad[ao])"
    r"(?:\s+e\s+foro)?\s*(?:(?:na|no|em|à|a|ao|sito|sita|situad[ao]\s+(?:na|no|em|à))\s+)?[:,]?\s*"
    r"(?P<end>.+?)"
    r"(?=\s*(?:,\s*(?:(?:e\s+)?inscrit|neste\s+ato|doravante|representad|por\s+meio|(?:com\s+|sob\s+o\s+)?CNPJ|C\.N\.P\.J"
    r"|devidamente|sob\s+o|com\s+seus?\s+atos|registrad|matriculad|nome\s+fantasia|a\s+seguir|adiante|tendo|aqui"
    r"|denominad|designad|e-?mail|telefone|cujo)"
    r"|\s+(?:e\s+)?inscrit[ao]\s+no|\s+neste\s+ato|\s*\(|;|$))",
    re.I,
)
_REPRESENTACAO = re.compile(
    r"representad[ao]s?\b(?:(?!\bpor\b)[^;]){0,120}?\b(?:por|pel[oa]s?)\b\s*", re.I
)
_TRATAMENTO = re.compile(
    r"^(?:(?:o|a)\s+)?(?:(?:Sr|Sra|Srª|Dr|Dra|Drª|Eng|Engª|Engº|Enga|Prof|Profª)\.?\s+|(?:Senhor|Senhora|Doutor|Doutora)\s+)",
    re.I,
)
# Palavras que nunca fazem parte de um nome de pessoa (dobradas: sem acento, minúsculas).
_NAO_NOME = frozenset(
    "socio socia socios socias administrador administradora administradores diretor diretora diretores diretoras "
    "presidente vice superintendente procurador procuradora procuradores gerente geral executivo executiva "
    "financeiro financeira comercial operacional juridico juridica tecnico tecnica titular representante legal "
    "legais conselheiro conselheira membro delegado delegada sr sra dr dra eng senhor senhora testemunha "
    "testemunhas nome cargo cpf cnpj rg assinatura assinaturas data local head chief officer ceo cfo coo cto "
    "manager duas dois uma um contrato instrumento clausula responsavel engenheiro engenheira crea oab "
    "parte partes por pela pelo p/ ltda s.a. s/a eireli me epp cia empresa sociedade anexo departamento setor "
    "diretoria gerencia recursos humanos compras vendas suprimentos contabilidade operacoes marketing "
    "paragrafo unico testemunha1 testemunha2 local data "
    # document labels and registration numbers
    "quadro item pagina folha nire registro matricula inscricao protocolo processo edital ata mesa "
    # professional councils and public bodies (a qualification's, never a person's words)
    "crc crm cau cra coren crp cro crf crmv creci oab/sp conselho regional federal prefeitura municipal "
    "municipio estado secretaria ministerio tribunal junta comercial cartorio oficio camara receita".split()
)
# First words of a place, never of a person: "Rua Harmonia", "Jardim Vera Cruz", "Bom Fim" is
# caught by the parties' addresses instead (a district has no word of its own).
_LUGAR = frozenset(
    "rua r av avenida alameda al travessa tv praca pca rodovia rod estrada largo jardim jd vila vl bairro parque "
    "conjunto conj setor quadra qd bloco lote edificio ed residencial loteamento distrito nucleo chacara sitio "
    "fazenda condominio centro cidade comarca ladeira beco viela passagem servidao via km".split()
)
_CARGO = frozenset(
    "socio socia socios socias administrador administradora administradores diretor diretora diretores diretoras "
    "presidente vice superintendente procurador procuradora procuradores gerente geral executivo executiva "
    "financeiro financeira comercial operacional juridico juridica tecnico tecnica titular representante legal "
    "legais conselheiro conselheira membro delegado delegada head chief officer ceo cfo coo cto manager "
    "secretario secretaria mesa de da do e".split()
)
_POSSESSIVOS = frozenset("seu sua seus suas pelo pela pelos pelas o a os as por neste ato".split())
_CONECTORES = frozenset("de da do das dos e d' d’ del di du".split())
_PARADAS_NOME = frozenset(
    "contrato instrumento termo aditivo acordo alteracao quadro quadro-resumo resumo clausula anexo qualificacao "
    "partes parte objeto condicoes ata".split()
)
_LINHA_ASSINATURA = re.compile(r"_{5,}")
_MARCAS_DIGITAIS = re.compile(r"ICP[\s-]?Brasil|assinad[oa]\s+digitalmente|certificado\s+digital|assinatura\s+digital"
                              r"|assinad[oa]\s+de\s+forma\s+digital", re.I)
_ASSINATURA_DIGITAL = re.compile(
    r"(?:assinad[oa]\s+(?:digitalmente|eletronicamente|de\s+forma\s+(?:digital|eletr[ôo]nica))\s+por"
    r"|documento\s+assinado\s+por|assinado\s+por|signed\s+by"
    r"|documento\s+assinado\s+digitalmente(?=[ \t]*\n))[ \t]*:?[ \t]*(?P<resto>[^\n]*)",
    re.I,
)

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

_ESTADOS = {
    "acre": "AC", "alagoas": "AL", "amapa": "AP", "amazonas": "AM", "bahia": "BA", "ceara": "CE",
    "distrito federal": "DF", "espirito santo": "ES", "goias": "GO", "maranhao": "MA", "mato grosso do sul": "MS",
    "mato grosso": "MT", "minas gerais": "MG", "para": "PA", "paraiba": "PB", "parana": "PR", "pernambuco": "PE",
    "piaui": "PI", "rio de janeiro": "RJ", "rio grande do norte": "RN", "rio grande do sul": "RS", "rondonia": "RO",
    "roraima": "RR", "santa catarina": "SC", "sao paulo": "SP", "sergipe": "SE", "tocantins": "TO",
}
# Estados cujo nome é também o da capital: só são estado quando repetem a cidade.
_ESTADO_CAPITAL = frozenset({"sao paulo", "rio de janeiro"})


# --- Utilidades ----------------------------------------------------------------------


def _dobrar(texto: str) -> str:
    """Sem acentos, minúsculas, espaços colapsados: para comparar nomes."""
    return " ".join(_keywords.normalizar_texto(texto).split())


def _dobrar_posicional(texto: str) -> str:
    """Como ``_dobrar``, mas caractere a caractere: as posições continuam as do texto."""
    dobrado = _keywords.normalizar_texto(texto)
    if len(dobrado) == len(texto):
        return dobrado
    return "".join((_keywords.normalizar_texto(c) or " ")[0] for c in texto)


def _plano(texto: str) -> str:
    return " ".join(texto.split())


def _preparar(texto: str) -> str:
    texto = texto.replace("\r\n", "\n").replace("\r", "\n").replace("\u00ad", "").replace("\u00a0", " ")
    texto = texto.replace("\u2010", "-").replace("\u2011", "-").replace("\t", " ")
    # the PDF text layer marks a word hyphenated at the end of a line with U+0002: the word is whole
    texto = re.sub(r"\x02[ \t]*\n?[ \t]*", "", texto)
    # Palavra hifenizada no fim da linha (OCR, texto justificado): "contra-\ntada" -> "contratada"
    # (só com minúscula dos dois lados: "Sócia-\nAdministradora" e "SHANGRI-\nLA" ficam como estão)
    return re.sub(r"(?<=[a-zà-öø-ÿ])-\n(?=[a-zà-öø-ÿ])", "", texto)


def _limpar_fim(texto: str) -> str:
    texto = texto.strip().strip(",;:–—-").strip()
    texto = texto.strip("\"“”'‘’«»").strip()
    return texto


def _normalizar_papel(papel: str) -> str:
    p = " ".join(papel.upper().split())
    if p.startswith("INTERVENIENTE") or p.startswith("ANUENTE"):
        return "INTERVENIENTE"
    return p


def _palavras(texto: str) -> List[str]:
    return [w.strip(".,;:()\"'“”") for w in _dobrar(texto).replace("-", " ").split()]


def _eh_cargo(texto: str) -> bool:
    palavras = [w for w in _palavras(texto.replace("/", " ")) if w]
    return bool(palavras) and all(w in _CARGO for w in palavras)


def _nucleo_empresa(nome: str) -> str:
    return _nucleo(_dobrar(nome).replace("-", " "))


def _mesma_pessoa(a: str, b: str) -> bool:
    """Mesmo nome sem acentos e caixa, ou um nome contido (palavra a palavra) no outro."""
    pa, pb = _palavras(a), _palavras(b)
    if pa == pb:
        return True
    sa, sb = set(pa) - _CONECTORES, set(pb) - _CONECTORES
    return len(sa) >= 2 and len(sb) >= 2 and (sa <= sb or sb <= sa)


def nome_de_pessoa(texto: str) -> Optional[str]:
    """O nome de pessoa que o texto é (tratamento tirado), ou ``None``: frases, cargos,
    papéis, rótulos de documento, conselhos e órgãos públicos, nomes de empresa e de
    lugar não são nomes."""
    texto = _limpar_fim(texto.strip().rstrip("."))
    texto = _TRATAMENTO.sub("", texto).strip()
    if not re.fullmatch(_NOME_PESSOA, texto):
        return None
    palavras = texto.split()
    if not 2 <= len(palavras) <= 8:
        return None
    if all(len(w.strip(".")) < 2 for w in palavras):
        return None  # só iniciais ("P. E."): marcas ou letras soltas, não um nome
    dobradas = [w.strip(".") for w in _dobrar(texto).replace("-", " ").split()]
    if any(w in _NAO_NOME for w in dobradas) or _PAPEL.search(texto) or _SUFIXO_EMPRESA.search(texto):
        return None
    if re.fullmatch(rf"{_ORDINAIS}", palavras[0], re.I) or dobradas[0].rstrip(".") in _LUGAR:
        return None
    return texto


# --- CNPJ ----------------------------------------------------------------------------


def _cnpj_como_escrito(bruto: str) -> str:
    """O CNPJ como escrito, sem a quebra de linha (e os espaços) que o partiu."""
    return _plano(re.sub(r"\s*\n\s*", "", bruto))


def _candidatos_cnpj(texto: str) -> List[Tuple[int, bool, bool, str]]:
    """(posição, rotulado, válido, como escrito) de cada candidato a CNPJ do texto."""
    achados = []
    for m in _CNPJ.finditer(texto):
        bruto = m.group(1)
        digitos = sum(c.isdigit() for c in bruto)
        mascarado = re.fullmatch(r"\w{2}\.\w{3}\.\w{3}/\w{4}-\d{2}", _cnpj_como_escrito(bruto)) is not None
        antes = texto[max(0, m.start() - 60): m.start()]
        rotulado = _ROTULO_CNPJ.search(antes) is not None
        if digitos < 8 and not mascarado and not rotulado:
            continue  # letras demais para um CNPJ sem máscara nem rótulo: é palavra, não número
        escrito = _cnpj_como_escrito(bruto)
        achados.append((m.start(), rotulado, bool(_cnpj.validar_cnpj(escrito)), escrito))
    return achados


def _cnpj_do_trecho(seg: str) -> Optional[str]:
    """O CNPJ da parte: o primeiro rotulado e válido; senão o primeiro válido; senão o
    primeiro rotulado, como escrito (inválido: o verificador busca pelo nome)."""
    candidatos = _candidatos_cnpj(seg)
    for criterio in (lambda c: c[1] and c[2], lambda c: c[2], lambda c: c[1]):
        for c in candidatos:
            if criterio(c):
                return c[3]
    return None


def _mesmo_cnpj(a: Optional[str], b: Optional[str]) -> bool:
    return bool(a) and bool(b) and _cnpj.limpar_cnpj(a) == _cnpj.limpar_cnpj(b) and bool(_cnpj.limpar_cnpj(a))


# --- Endereço ------------------------------------------------------------------------


_NOMES_ESTADOS = "|".join(sorted(_ESTADOS, key=len, reverse=True))


def _uf(nome: str) -> Optional[str]:
    return _ESTADOS.get(_dobrar(nome))


def _endereco_como_cadastro(end: str) -> str:
    """Logradouro, número, complemento, bairro, cidade/UF e CEP, sem as expressões de
    ligação ("na cidade de", "Estado de", "nesta Capital") e com o estado como UF."""
    end = _plano(end)
    end = re.sub(r"\s*,?\s*\b(?:n[ao]|nesta|desta)\s+(?:cidade|munic[íi]pio)\s+(?:e\s+comarca\s+)?d[eo]\s+", ", ",
                 end, flags=re.I)
    end = re.sub(r"(^|,)\s*(?:cidade|munic[íi]pio)\s+d[eo]\s+", r"\1 ", end, flags=re.I)
    end = re.sub(r"\s*,?\s*\b(?:nesta|desta)\s+(?:capital|cidade)\b", "", end, flags=re.I)
    dobrado = _dobrar_posicional(end)
    # "..., Estado de São Paulo" / "- Estado do Paraná" / "no Estado de SP"
    partes: List[str] = []
    pos = 0
    for m in re.finditer(rf"\s*[,/\-–]?\s*(?:n?o\s+)?estado\s+d[eoa]\s+(?P<nome>{_NOMES_ESTADOS}|[a-z]{{2}}\b)", dobrado):
        nome = end[m.start("nome"): m.end("nome")]
        uf = _ESTADOS.get(_dobrar(nome)) or (nome.upper() if len(nome) == 2 else None)
        if not uf:
            continue
        partes.append(end[pos: m.start()] + "/" + uf)
        pos = m.end()
    end = "".join(partes) + end[pos:]
    # "Curitiba, Paraná, CEP" -> "Curitiba/PR, CEP" (o nome do estado logo depois da cidade)
    pedacos = [p.strip() for p in end.split(",")]
    saida: List[str] = []
    for p in pedacos:
        dob = _dobrar(p)
        if saida and dob in _ESTADOS and "/" not in saida[-1]:
            anterior = _dobrar(saida[-1])
            if dob not in _ESTADO_CAPITAL or anterior == dob:
                saida[-1] = saida[-1] + "/" + _ESTADOS[dob]
                continue
        saida.append(p)
    end = ", ".join(p for p in saida if p)
    end = re.sub(r"\s*/\s*", "/", end) if re.search(r"\s/\s*[A-Z]{2}\b", end) else end
    return _limpar_fim(end.strip(" ,."))


def _endereco(seg: str) -> Optional[str]:
    m = _ENDERECO.search(_plano(seg))
    if not m:
        return None
    end = _endereco_como_cadastro(_limpar_fim(m.group("end")))
    return end or None


# --- Partes do contrato --------------------------------------------------------------


def _preambulo(texto: str) -> str:
    """O texto antes da primeira cláusula (a qualificação das partes); o texto todo se não há cláusulas."""
    m = re.search(r"^\s*CL[ÁA]USULA\b", texto, re.I | re.M)
    if m and m.start() > 0:
        return texto[: m.start()]
    return texto


_SEPARADORES = re.compile(
    r";|\n[ \t]*\n|(?:,?\s*\be)?,?\s*\b(?:de\s+um\s+lado|de\s+outro\s+lado|por\s+outro\s+lado|e\s+ainda|e,\s*ainda"
    r"|bem\s+como|de\s+outro(?=\s*,))\b\s*,?:?"
    # "..., e a empresa X" / "e a sociedade X": a segunda parte no mesmo parágrafo
    r"|,?\s+\be\s+(?=(?:a|o)\s+(?:empresa|sociedade|companhia|firma)\s)"
    # "..., CEP 80060-070, e BOREAL SANEAMENTO S.A., pessoa jurídica ...": the next party named
    # right after ", e", told by its own qualification
    r"|,\s*\be\s+(?=(?-i:[A-ZÀ-Þ0-9])[^,;]{1,150}?,\s*(?:pessoa\s+jur|sociedade|empresa\s|companhia|inscrit"
    r"|com\s+sede|sediad|(?-i:CNPJ)))"
    # uma linha que começa com numeração ("1.", "(ii)", "b)") ou com um rótulo de papel ("CONTRATADA:",
    # "REPRESENTADA" sozinho na linha)
    rf"|\n(?=[ \t]*(?:{_NUMERACAO}[ \t]|(?:pel[ao]\s+)?(?:{_PAPEIS})[ \t]*(?:[:\-–—]|\n|$)))"
    # a section of the summary table ("QUADRO II – LOCATÁRIA", "QUADRO III – IMÓVEL")
    rf"|\n(?=[ \t]*{_QUADRO})"
    # a line opening with a party's label ("DADOS DO CONTRATADO:", "Representante Comercial:")
    rf"|\n(?=[ \t]*{_ANTES_DO_PAPEL}?(?:{_PAPEIS}){_DEPOIS_DO_PAPEL}?[ \t]*:)"
    # a list of parties opened in the running text ("..., a saber: ALFA LTDA, inscrita ...")
    r"|(?:\ba\s+saber|\bquais\s+sejam|\bseguintes?|\babaixo\s+qualificad[ao]s?)\s*:\s*"
    r"(?=(?-i:[A-ZÀ-Þ0-9])[^,;]{1,150}?,\s*(?:pessoa\s+jur|sociedade|empresa\s|companhia|inscrit|com\s+sede"
    r"|sediad|(?-i:CNPJ)))",
    re.I,
)


def _segmentos(texto: str) -> List[str]:
    """Trechos candidatos a qualificação de uma parte (com as quebras de linha)."""
    segmentos: List[str] = []
    for seg in _SEPARADORES.split(texto):
        if not seg or not seg.strip():
            continue
        # Duas partes no mesmo trecho: corta depois de cada "doravante denominada X" seguido de outra parte.
        inicio = 0
        for m in _DESIGNACAO.finditer(seg):
            resto = seg[m.end(): m.end() + 600]
            if _CNPJ.search(resto) or _QUALIFICACAO_EMPRESA.search(resto):
                segmentos.append(seg[inicio:m.end()])
                inicio = m.end()
        segmentos.append(seg[inicio:])
    return [s.strip(" ,.\n") for s in segmentos if s.strip(" ,.\n")]


def _nome_no_fim(cabeca: str, largura: int) -> Optional[str]:
    """O nome de empresa com que ``cabeca`` termina: as palavras de nome (maiúsculas,
    números, conectores) contadas de trás para a frente até um rótulo, um papel, uma
    pontuação de separação, uma palavra minúscula ou o fim de uma linha curta (um título)."""
    # Um nome de empresa cabe em poucas palavras: só o fim da cabeça interessa (e um texto
    # enorme sem separação não custa mais do que isso).
    cortada = len(cabeca) > 400
    cabeca = cabeca[-400:]
    tokens = list(re.finditer(r"\S+", cabeca))
    i = len(tokens)
    quebras: List[Tuple[int, int]] = []   # (primeiro token depois da quebra, tamanho da linha de cima)
    while i > 0:
        tok = tokens[i - 1].group()
        quebra_aqui = i < len(tokens) and "\n" in cabeca[tokens[i - 1].end(): tokens[i].start()]
        if i < len(tokens):
            if tok.endswith((",", ":", ";")):
                break
            if quebra_aqui:
                if tok.endswith(":") or _PAPEL.fullmatch(tok.strip(".,()")):
                    break
                acima = cabeca[cabeca.rfind("\n", 0, tokens[i - 1].start()) + 1: tokens[i - 1].end()]
                primeira = _dobrar(acima.split()[0]).strip(":.") if acima.split() else ""
                if primeira in _ROTULOS_DE_DADO and re.search(r"\d", acima):
                    break   # "NIRE 35.2.1840033-9" or "CNPJ ..." on the line above: data, not the name
                quebras.append((i, len(acima.strip())))
        nucleo = tok.strip("\"“”'‘’«»[]")
        if nucleo.endswith(":") or not nucleo:
            break
        if re.fullmatch(rf"\(?(?:[IVXivx]{{1,4}}|\d{{1,3}}(?:\.\d{{1,3}})*)[.)\-–]|\(?[A-Za-z]\)", nucleo):
            break
        if nucleo in ("-", "–", "—"):
            # "I - ALFA LTDA" (numeração) ou "PAPEL – ALFA": para; "ALFA LTDA - ME", "ALFA - COMÉRCIO": segue
            anterior = tokens[i - 2].group().strip("\"“”'‘’«»[]") if i >= 2 else ""
            if (not anterior or re.fullmatch(r"\(?(?:[IVXivx]{1,4}|\d{1,3})[.)]?", anterior)
                    or _PAPEL.fullmatch(anterior.strip(".,:()")) or not (anterior[:1].isupper() or anterior[:1].isdigit())
                    or anterior.endswith((",", ":", ";"))):
                break
            i -= 1
            continue
        if i < len(tokens) and _rotulo_antes_do_nome(tokens, i, cabeca):
            break   # "como CONTRATANTE ALFA LTDA", "QUADRO I - CONTRATADA ALFA LTDA": the role is a label
        dobrado = _dobrar(nucleo).strip(".,()")
        if dobrado in _CONECTORES or nucleo == "&":
            i -= 1
            continue
        if not (nucleo[:1].isupper() or nucleo[:1].isdigit() or nucleo[:1] == "(" or _eh_marca(nucleo)):
            volta = _minusculas_do_nome(tokens, i, cabeca)
            if volta is None:
                break
            i = volta
            continue
        if dobrado in _PARADAS_NOME:
            # Um título nas linhas de cima ("CONTRATO DE PRESTAÇÃO DE SERVIÇOS" e, na linha
            # seguinte, o nome da empresa): o nome começa depois da primeira linha curta (a
            # última do título; as linhas de parágrafo quebradas são cheias).
            if quebras:
                i = next((q for q, tamanho in quebras if tamanho < 0.8 * largura), quebras[0][0])
            break
        i -= 1
    if i == len(tokens) or (i == 0 and cortada):
        return None   # no name, or one that goes on past the window: a cut piece is no name
    nome = cabeca[tokens[i].start():]
    palavras = nome.split()
    while len(palavras) > 1 and (_dobrar(palavras[0]) in _CONECTORES | {"a", "o", "as", "os"}):
        palavras = palavras[1:]
    nome = _limpar_fim(_sem_rotulos(" ".join(palavras)))
    if not nome or not re.search(rf"[{_MAI}]", nome):
        return None
    # "LTDA." perde o ponto final; "S.A." o mantém.
    if nome.endswith(".") and "." not in nome.rsplit(" ", 1)[-1][:-1]:
        nome = nome[:-1].rstrip()
    return nome or None


def _sem_rotulos(nome: str) -> str:
    """Sem o rótulo antes do nome ("PESSOA JURÍDICA ALFA LTDA") e sem a designação depois
    dele ("ALFA S.A. (“Depositante”)"), que não fazem parte dele."""
    nome = re.sub(r"^(?:PESSOA\s+JUR[ÍI]DICA|RAZ[ÃA]O\s+SOCIAL|NOME\s+EMPRESARIAL|DENOMINA[ÇC][ÃA]O(?:\s+SOCIAL)?)"
                  r"\s*[:\-–—]?\s+", "", nome, flags=re.I)
    # a document's title before it: "ALTERAÇÃO CONTRATUAL DA SOCIEDADE ALFA LTDA"
    nome = re.sub(r"^(?:ALTERA[ÇC][ÃA]O|CONTRATUAL|ATA|CONTRATO|INSTRUMENTO|ASSEMBL[EÉ]IA|CONSOLIDA[ÇC][ÃA]O|TERMO"
                  r"|REUNI[ÃA]O|SUM[ÁA]RIO|EXTRATO)\b[^,;]*?\bD[AO]\s+"
                  r"(?:(?:SOCIEDADE|EMPRESA)(?:\s+(?:EMPRES[ÁA]RIA|LIMITADA|AN[ÔO]NIMA))?\s+)?(?=\S)", "", nome, flags=re.I)
    return re.sub(r"\s*\(\s*[\"“'‘«][^)]*\)\s*$", "", nome)


def _rotulo_antes_do_nome(tokens: List["re.Match[str]"], i: int, cabeca: str) -> bool:
    """O token ``i - 1`` é um papel em maiúsculas usado como rótulo do nome que começa em
    ``i``: vem depois de algo que não é palavra de nome (o começo, uma palavra minúscula,
    um travessão, uma numeração, outro rótulo), e o nome depois dele não é só a forma
    jurídica. "ROSSETTO DISTRIBUIDORA HOSPITALAR LTDA" continua um nome só."""
    tok = tokens[i - 1].group().strip("\"“”'‘’«»[]")
    if not tok.isupper() or not _PAPEL.fullmatch(tok.strip(".,()")):
        return False
    if i < 2 or not _nucleo_empresa(cabeca[tokens[i].start():]):
        return False
    antes = tokens[i - 2].group().strip("\"“”'‘’«»[]")
    if antes.endswith((",", ":", ";")):
        return False   # "VENDEDORA: DISTRIBUIDORA SERRA VERDE LTDA": the label was before
    if antes in ("-", "–", "—") or re.fullmatch(rf"{_ORDINAIS}|[IVX]{{1,4}}|\d{{1,3}}[.)]?|QUADRO", antes) \
            or _PAPEL.fullmatch(antes.strip(".,()")):
        return True
    # after a lower-case word ("como CONTRATANTE ALFA"): only a word that is a role and nothing
    # else; "a DISTRIBUIDORA SERRA VERDE LTDA" is a name that starts with a line of business
    return not (antes[:1].isupper() or antes[:1].isdigit()) and _dobrar(tok.strip(".,()")) not in _RAMOS


# Roles that are also lines of business, and so start company names.
_RAMOS = frozenset(
    "distribuidora distribuidor fornecedora fornecedor transportadora transportador incorporadora incorporador "
    "seguradora segurador prestadora prestador agenciadora agenciador patrocinadora patrocinador arrendadora "
    "arrendador empreiteira franqueadora administradora garantidora concessionaria permissionaria parceira "
    "representante representantes comercial construtora depositaria".split()
)


def _eh_marca(palavra: str) -> bool:
    """Uma marca em caixa mista que começa minúscula ("iFood", "eBay"): palavra de nome."""
    return palavra[:1].islower() and any(c.isupper() for c in palavra[1:])


# Palavras minúsculas que nunca estão dentro de um nome de empresa: a frase em volta dele.
_FORA_DO_NOME = frozenset(
    "a o as os um uma e lado outro outra empresa sociedade firma companhia entre pela pelo pelas pelos "
    "presente instrumento parte partes qualificada qualificadas denominada seguir".split()
)


def _minusculas_do_nome(tokens: List["re.Match[str]"], i: int, cabeca: str) -> Optional[int]:
    """Quando o que se leu até aqui (``tokens[i:]``) é só uma forma jurídica ("LTDA"), as
    palavras minúsculas antes dela são do nome se uma palavra de nome as precede ("ALFA
    tecnologia LTDA"): o índice dessa palavra, ou ``None``."""
    if _nucleo_empresa(cabeca[tokens[i].start():]) if i < len(tokens) else False:
        return None
    j = i
    while j > 0 and i - j < 3:
        tok = tokens[j - 1].group().strip("\"“”'‘’«»[]")
        dobrado = _dobrar(tok)
        if not tok or not tok[:1].islower() or dobrado in _FORA_DO_NOME or tok.endswith((",", ":", ";")):
            break
        j -= 1
    if j == i or j == 0:
        return None
    antes = tokens[j - 1].group().strip("\"“”'‘’«»[]")
    if not antes or antes.endswith((",", ":", ";")) or not (antes[:1].isupper() or _eh_marca(antes)) \
            or _PAPEL.fullmatch(antes.strip(".,()")):
        return None
    if "\n" in cabeca[tokens[j - 1].end(): tokens[i].start()]:
        return None
    return j - 1


# Rótulos dos dados em volta de uma parte (endereço, inscrições): um "nome" feito só deles
# e de números ("CEP 13015-002", uma linha solta do seu parágrafo) não é empresa.
_ROTULOS_DE_DADO = frozenset({"cep", "cnpj", "cnpj/mf", "cpf", "cpf/mf", "rg", "n", "no", "nº", "n.º", "ie", "nire"})


def _parece_razao(nome: str) -> bool:
    if not _nucleo_empresa(nome):
        return False   # only a legal form ("LTDA"): the name is missing, not "LTDA"
    if re.search(r"\bPESSOA\s+(?:JUR[ÍI]DICA|F[ÍI]SICA)\b", nome, re.I):
        return False   # a title or a label ("PRESTAÇÃO DE SERVIÇOS DE PESSOA JURÍDICA"), not a company
    palavras = [w.strip(".,:;()") for w in _dobrar(nome).split()]
    return any(len(w) >= 2 and any(c.isalpha() for c in w) and w not in _ROTULOS_DE_DADO for w in palavras)


def _razao_social(seg: str, largura: int) -> Optional[str]:
    plano_ini = re.sub(r"[ \t]+", " ", seg)
    m = _QUALIFICACAO_EMPRESA.search(plano_ini)
    cabeca = plano_ini[: m.start()] if m else plano_ini
    nome = _nome_no_fim(cabeca, largura)
    if nome and len(nome) <= 160 and not _PAPEL.fullmatch(nome) and _parece_razao(nome):
        return nome
    # Último recurso: a sequência em maiúsculas terminada por uma forma jurídica.
    plano = _plano(seg)
    sufixo = next((s for s in _SUFIXO_EMPRESA.finditer(plano) if plano[max(0, s.start() - 1): s.start()] == " "), None)
    if sufixo is None:
        return None
    janela = plano[max(0, sufixo.start() - 150): sufixo.end()]
    m2 = re.search(rf"[{_MAI}0-9&][{_MAI}0-9&.,'’\- ]*$", janela)
    if not m2 or len(m2.group(0)) <= len(sufixo.group(0)) + 1:
        return None
    nome = _limpar_fim(_sem_rotulos(m2.group(0)))
    if nome.endswith(".") and "." not in nome.rsplit(" ", 1)[-1][:-1]:
        nome = nome[:-1].rstrip()
    return nome if nome and len(nome) <= 160 and _parece_razao(nome) else None


_DESIGNACAO_ENTRE_ASPAS = re.compile(
    r"(?:\(\s*|\b(?:denominad|designad|chamad|referid|identificad|nomead)[ao]s?\s+(?:simplesmente\s+|apenas\s+)?"
    r"(?:(?:de|como)\s+)?)[\"“'‘«]\s*(?P<papel>[A-ZÀ-Þ][A-ZÀ-Þ\-]+(?:\s+(?:D[AEO]S?|[A-ZÀ-Þ][A-ZÀ-Þ\-]+)){0,3})\s*[\"”'’»]"
)


def _papel(seg: str) -> Optional[str]:
    m = _DESIGNACAO.search(seg)
    if m:
        return _normalizar_papel(m.group(1))
    m = _DESIGNACAO_ENTRE_ASPAS.search(seg)
    if m:
        return _normalizar_papel(m.group("papel"))
    m = _ROTULO.search(seg) or _ROTULO_QUADRO.search(seg)
    if m:
        return _normalizar_papel(m.group(1))
    m = _COMO_PAPEL.search(seg)
    if m:
        return _normalizar_papel(m.group(1))
    return None


def _nome_fantasia(seg: str) -> Optional[str]:
    m = re.search(r"nome\s+fantasia\s*(?:é|e|de|:|-)?\s*[\"“']?([^,;\"”')]+)", _plano(seg), re.I)
    return _limpar_fim(m.group(1)) if m else None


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


def _pessoas_em(trecho: str) -> List[Dict[str, Optional[str]]]:
    """Pessoas nomeadas num trecho de representação ("seus diretores, JOÃO ..., brasileiro,
    CPF ..., e ANA ..."): cada oração separada por vírgula ou " e " que é um nome (tirados
    o cargo e o possessivo da frente) é uma pessoa; o cargo é o que vem antes do nome."""
    pessoas: List[Dict[str, Optional[str]]] = []
    trecho = re.sub(r"\([^)]*\)", lambda m: "," + m.group(0)[1:-1] + ",", trecho)
    oracoes = list(re.finditer(r"[^,;]+", trecho))
    cargo_pendente: Optional[str] = None
    depois_do_nome = False   # a oração anterior foi um nome
    for o in oracoes:
        for parte in re.split(r"\s+e\s+(?=[A-ZÀ-Þ])|\s+[-–—]\s+", o.group()):
            texto = _plano(parte)
            if not texto:
                continue
            palavras = texto.split()
            k = 0
            cargo_palavras: List[str] = []
            while k < len(palavras) and (_dobrar(palavras[k]).strip(".") in _POSSESSIVOS | _CARGO
                                         or _eh_cargo(palavras[k])):
                if _dobrar(palavras[k]) not in _POSSESSIVOS:
                    cargo_palavras.append(palavras[k])
                k += 1
            while cargo_palavras and _dobrar(cargo_palavras[-1]) in _CONECTORES:
                cargo_palavras.pop()
            resto = " ".join(palavras[k:])
            nome = nome_de_pessoa(resto) if resto else None
            if nome:
                cargo = " ".join(cargo_palavras) or cargo_pendente
                if cargo_palavras and _dobrar(cargo_palavras[-1]).endswith("s"):
                    cargo_pendente = cargo   # "seus sócios A e B": o cargo no plural vale para os seguintes
                pessoas.append({"nome": nome, "cargo": cargo, "cpf": None})
                depois_do_nome = True
                continue
            if not resto and cargo_palavras:
                if depois_do_nome and pessoas[-1]["cargo"] is None:
                    # "MARIA SOUZA, Diretora, brasileira"; "ANA e CAIO (Sócios)": para todos os sem cargo
                    plural = _dobrar(cargo_palavras[-1]).endswith("s")
                    for pessoa in (pessoas if plural else pessoas[-1:]):
                        if pessoa["cargo"] is None:
                            pessoa["cargo"] = " ".join(cargo_palavras)
                else:
                    cargo_pendente = " ".join(cargo_palavras)
            elif pessoas and pessoas[-1]["cpf"] is None:
                cpf = _CPF_ROTULADO.search(texto)
                if cpf:
                    pessoas[-1]["cpf"] = cpf.group(1).strip()
            depois_do_nome = False
    for p in pessoas:
        if p["cargo"]:
            cargo = _limpar_fim(p["cargo"])
            if _dobrar(cargo).endswith("s") and len(pessoas) > 1:
                cargo = _singular(cargo)
            elif _dobrar(cargo).endswith("es") or _dobrar(cargo).split("-")[0].endswith("ios"):
                cargo = _singular(cargo)
            p["cargo"] = cargo[:1].upper() + cargo[1:]
    return pessoas


def _representantes(seg: str) -> List[Dict[str, Optional[str]]]:
    """Pessoas depois de "representada por": nome, cargo e CPF."""
    plano = _plano(seg)
    m = _REPRESENTACAO.search(plano)
    if not m:
        return []
    resto = plano[m.end():]
    fim = _DESIGNACAO.search(resto)
    if fim:
        resto = resto[: fim.start()]
    return _pessoas_em(resto[: _fim_da_frase(resto)])


_ABREVIATURAS = frozenset("sr sra srs sras dr dra drs eng enga prof profa exmo exma ilmo ilma ltda cia".split())


def _fim_da_frase(texto: str) -> int:
    """Onde termina a primeira frase do texto: um ponto depois de uma palavra de três letras
    ou mais que não é abreviatura ("RIBAS." sim; "Sr." e "A." não), antes de espaço e
    maiúscula ou do fim."""
    for m in re.finditer(r"([^\W\d_]{3,})\.(?=\s+[A-ZÀ-Þ]|\s*$)", texto):
        if _dobrar(m.group(1)) not in _ABREVIATURAS:
            return m.end()
    return len(texto)


def _pessoas_partes(seg: str) -> List[str]:
    """Nomes de pessoas físicas qualificadas como parte (um fiador, um locador pessoa física)."""
    plano = _plano(seg)
    if _REPRESENTACAO.search(plano) and not re.search(r"\bFIADOR|\bAVALISTA", plano, re.I):
        return []
    if not re.search(r"\b(?:brasileir|portador|residente|domiciliad|CPF)", plano, re.I):
        return []
    nomes = []
    for o in re.finditer(r"[^,;:]+", plano):
        for parte in re.split(r"\s+e\s+(?:sua\s+esposa\s+|seu\s+marido\s+|sua\s+c[ôo]njuge\s+)?(?=[A-ZÀ-Þ])", o.group()):
            texto = re.sub(rf"^(?:e\s+)?(?:ainda\s+)?(?:como\s+)?(?:{_PAPEIS})?\s*", "", parte.strip(), flags=re.I)
            nome = nome_de_pessoa(texto) if texto else None
            if nome:
                nomes.append(nome)
    return nomes


def _nova_parte(cnpj: Optional[str], razao: Optional[str], fantasia: Optional[str], endereco: Optional[str],
                papel: Optional[str], representantes: List[Dict[str, Optional[str]]]) -> Dict[str, Any]:
    return {"cnpj": cnpj, "razao_social": razao, "nome_fantasia": fantasia, "endereco": endereco,
            "papel_no_contrato": papel, "representantes": representantes}


_CHAVE_ITEM = re.compile(
    r"^\s*(?:\d+(?:\.\d+)*\.?\s*[-–)]?\s*)?(?P<k>Raz[ãa]o\s+social|Nome\s+empresarial|Denomina[çc][ãa]o(?:\s+social)?"
    r"|Empresa|Nome|CNPJ(?:/MF)?|C\.N\.P\.J\.?|Endere[çc]o(?:\s+(?:completo|da\s+sede|comercial))?|Sede"
    r"|Representantes?(?:\s+lega(?:l|is))?|Representad[ao]\s+por|Nome\s+fantasia|Logradouro|N[úu]mero|Complemento"
    r"|Bairro|Cidade|Munic[íi]pio|UF|Estado|CEP|Papel|Qualidade)\s*:\s*(?P<v>.*)$",
    re.I,
)
_CABECALHO_PARTE = re.compile(rf"^\s*(?:{_NUMERACAO}\s*)?(?:{_QUADRO})?(?:pel[ao]\s+)?({_PAPEIS})\s*:?\s*$", re.I)


# A row of a two-column table (item | value) as the text layer writes it.
_LINHA_CHAVE_VALOR = re.compile(r"\s*\|?\s*([^|:]{2,40}?)\s*\|\s*([^|]+?)\s*\|?\s*")


# The same items when a drawn table's text layer keeps the label and the value on one line
# with nothing between them ("Endereço Rua Fernandes Vieira, nº 380, ..."): only labels
# that are never the start of a sentence, each taken only when its value has the value's shape.
_CHAVE_SEM_SEPARADOR = re.compile(
    r"^\s*(?P<k>Raz[ãa]o\s+social|Nome\s+empresarial|Denomina[çc][ãa]o\s+social|CNPJ(?:/MF)?"
    r"|Endere[çc]o(?:\s+(?:completo|da\s+sede|comercial))?|Sede|Representantes?\s+lega(?:l|is))\s+(?P<v>\S.*)$",
    re.I,
)


def _item_sem_separador(linha: str) -> Optional["re.Match[str]"]:
    m = _CHAVE_SEM_SEPARADOR.match(linha)
    if not m:
        return None
    chave, valor = _dobrar(m.group("k")), m.group("v").strip()
    if chave.startswith(("endereco", "sede")):
        return m if _TIPO_LOGRADOURO.match(valor) else None
    if chave.startswith("cnpj"):
        return m if valor[:1].isdigit() and _cnpj_do_trecho("CNPJ " + valor) else None
    if chave.startswith("representante"):
        return m if nome_de_pessoa(re.split(r"\s*[,;(–—-]\s*", valor, maxsplit=1)[0]) else None
    return m if _SUFIXO_EMPRESA.search(valor) else None


def _partes_em_itens(texto: str) -> List[Dict[str, Any]]:
    """Partes qualificadas com um item por linha (quadro-resumo, anexo): "Razão social:",
    "CNPJ:", "Endereço:", "Representante:", sob um cabeçalho com o papel; também numa
    tabela de duas colunas, item | valor."""
    partes: List[Dict[str, Any]] = []
    atual: Dict[str, Any] = {}
    papel: Optional[str] = None

    def fechar() -> None:
        if atual.get("razao") or atual.get("cnpj"):
            endereco = atual.get("endereco")
            if not endereco:
                pedacos = [atual.get(k) for k in ("logradouro", "numero", "complemento", "bairro")]
                cidade = atual.get("cidade")
                if cidade and atual.get("uf"):
                    cidade = f"{cidade}/{atual['uf']}"
                pedacos.append(cidade)
                if atual.get("cep"):
                    pedacos.append("CEP " + atual["cep"])
                endereco = ", ".join(p for p in pedacos if p) or None
            cnpj = _cnpj_do_trecho("CNPJ " + atual["cnpj"]) if atual.get("cnpj") else None
            partes.append(_nova_parte(cnpj or (atual.get("cnpj") or None), atual.get("razao"), atual.get("fantasia"),
                                      _endereco_como_cadastro(endereco) if endereco else None,
                                      atual.get("papel"), _pessoas_em(atual.get("reps", ""))))
        atual.clear()

    for linha in texto.split("\n"):
        celulas = _LINHA_CHAVE_VALOR.fullmatch(linha)
        if celulas:
            linha = f"{celulas.group(1)}: {celulas.group(2)}"   # "| Endereço | Rua ... |"
        cab = _CABECALHO_PARTE.match(linha)
        if cab:
            fechar()
            papel = _normalizar_papel(cab.group(1))
            atual["papel"] = papel
            continue
        m = _CHAVE_ITEM.match(linha) or _item_sem_separador(linha)
        if not m:
            continue
        chave, valor = _dobrar(m.group("k")), _limpar_fim(m.group("v"))
        if chave == "nome" and not _SUFIXO_EMPRESA.search(valor):
            continue   # "Nome:" de uma pessoa (o representante), não da empresa
        if chave.startswith(("razao", "nome empresarial", "denominacao", "empresa")) or chave == "nome":
            if atual.get("razao"):
                fechar()
                atual["papel"] = None
            nome = valor
            if nome.endswith(".") and "." not in nome.rsplit(" ", 1)[-1][:-1]:
                nome = nome[:-1].rstrip()
            atual["razao"] = nome
            atual.setdefault("papel", papel)
            papel = None
        elif chave.startswith(("cnpj", "c.n.p.j")):
            atual["cnpj"] = valor
        elif chave.startswith(("endereco", "sede")):
            atual["endereco"] = valor
        elif chave.startswith("representa"):
            atual["reps"] = (atual.get("reps", "") + ", " + valor).strip(", ")
        elif chave == "nome fantasia":
            atual["fantasia"] = valor
        elif chave in ("logradouro", "numero", "complemento", "bairro", "cep", "uf"):
            atual[chave] = valor
        elif chave in ("cidade", "municipio"):
            atual["cidade"] = valor
        elif chave == "estado":
            atual["uf"] = _uf(valor) or valor
        elif chave in ("papel", "qualidade"):
            atual["papel"] = _normalizar_papel(valor)
    fechar()
    return partes


_TIPO_LOGRADOURO = re.compile(
    r"^(?:Rua|R\.|Avenida|Av\.?|Alameda|Al\.|Travessa|Tv\.|Pra[çc]a|P[çc]\.|Rodovia|Estrada|Largo|SCS|SCN|SBS|SAS"
    r"|SHS|Quadra|Setor|Via|Vila)\b", re.I)


def _partes_em_tabela(texto: str) -> List[Dict[str, Any]]:
    """Partes numa tabela cujas colunas a camada de texto separa por "|" (papel | razão
    social | CNPJ | endereço, em qualquer ordem)."""
    partes = []
    linhas: List[str] = []
    for linha in texto.split("\n"):
        if linha.count("|") >= 2:
            linhas.append(linha)
        elif linhas and linhas[-1] is not None and linha.strip() and "|" not in linha and not _eh_frase(linha) \
                and not _CABECALHO_PARTE.match(linha):
            linhas[-1] += " " + linha.strip()   # a célula que a quebra de linha continuou
        elif linhas:
            linhas.append(None)  # type: ignore[arg-type]
    for linha in linhas:
        if linha is None:
            continue
        celulas = [_limpar_fim(c) for c in linha.split("|")]
        cnpj = _cnpj_do_trecho(linha)
        if cnpj is None:
            continue
        papel = razao = endereco = None
        for c in celulas:
            if not c:
                continue
            if papel is None and _PAPEL.fullmatch(c):
                papel = _normalizar_papel(c)
            elif _TIPO_LOGRADOURO.match(c) and endereco is None:
                endereco = _endereco_como_cadastro(c)
            elif razao is None and not _CNPJ.search(c) and re.search(rf"[{_MAI}]{{2}}", c) and (
                    _SUFIXO_EMPRESA.search(c) or c.isupper()):
                razao = _nome_no_fim(c, 0)
        if razao:
            partes.append(_nova_parte(cnpj, razao, None, endereco, papel, []))
    return partes


_SUFIXO_EMPRESA_CAIXA = re.compile(_SUFIXO_EMPRESA.pattern, re.I)   # "Ltda." in a name in mixed case
def _partes_em_tabela_quebrada(texto: str) -> List[Dict[str, Any]]:
    """Partes numa tabela desenhada cujas células a camada de texto devolve quebradas em
    várias linhas, sem bordas: a razão social nas linhas logo acima do CNPJ (que fica
    sozinho nas suas linhas, mesmo partido em duas), o endereço nas linhas de baixo até a
    UF ou o CEP e, depois dele, o nome do representante, se houver. A linha da tabela começa
    no papel ("LOCADORA Imobiliária ...") ou, sem coluna de papel, onde as linhas deixam de
    ser de maiúsculas (o fim da linha de cima da tabela); a razão social termina na forma
    jurídica, sem o que não é uma parte."""
    linhas = texto.split("\n")
    inicios = [0]
    for ln in linhas:
        inicios.append(inicios[-1] + len(ln) + 1)
    partes = []
    for m in _CNPJ.finditer(texto):
        k = bisect.bisect_right(inicios, m.start()) - 1
        fim = bisect.bisect_right(inicios, m.end() - 1) - 1
        if linhas[k][: m.start() - inicios[k]].strip() or linhas[fim][m.end() - inicios[fim]:].strip():
            continue   # the number in running text, not alone in its cell
        nome: List[str] = []
        papel = None
        j = k - 1
        while j >= 0 and k - j <= 6:
            atual = linhas[j].strip()
            if not atual or _CNPJ.search(atual) or _eh_frase(atual) or _ROTULO_CNPJ.search(atual):
                break
            rotulo = re.match(rf"^({_PAPEIS})\b\s*(.*)$", atual, re.I)
            if rotulo and rotulo.group(1).isupper() and _dobrar(rotulo.group(1)) not in _RAMOS:
                papel = _normalizar_papel(rotulo.group(1))
                if rotulo.group(2):
                    nome.insert(0, rotulo.group(2))
                break
            if nome and all(x.isupper() for x in nome) and not atual.isupper():
                break   # the row above ends here (a person, the items): the name starts below
            nome.insert(0, atual)
            j -= 1
        razao = _limpar_fim(" ".join(nome))
        if razao.endswith(".") and "." not in razao.rsplit(" ", 1)[-1][:-1]:
            razao = razao[:-1].rstrip()   # "Ltda." loses its final point, "S.A." keeps it
        if not razao or not _SUFIXO_EMPRESA_CAIXA.search(razao.rsplit(" ", 1)[-1]) or not _parece_razao(razao) \
                or (papel is None and not razao.isupper()):
            continue
        endereco: List[str] = []
        resto = fim + 1
        for seguinte in linhas[fim + 1: fim + 6]:
            seguinte = seguinte.strip()
            if not seguinte or _eh_frase(seguinte) or _CNPJ.search(seguinte) or re.match(rf"^(?:{_PAPEIS})\b", seguinte) \
                    or _LINHA_ASSINATURA.search(seguinte) or _CLAUSULA.match(seguinte):
                break
            endereco.append(seguinte)
            resto += 1
            if re.search(r"/\s*[A-Z]{2}\.?$|\d{5}-?\d{3}\.?$", seguinte):
                break   # the UF or the CEP ends the address cell
        end = " ".join(endereco)
        representantes = []
        pessoa: List[str] = []
        for seguinte in linhas[resto: resto + 3]:
            seguinte = seguinte.strip()
            if not seguinte or not re.fullmatch(rf"{_PALAVRA_NOME}(?:\s+(?:{_CONECTOR}\s+)?{_PALAVRA_NOME})*", seguinte):
                break
            pessoa.append(seguinte)
            nome_pessoa = nome_de_pessoa(" ".join(pessoa))
            if nome_pessoa:
                representantes = [{"nome": nome_pessoa, "cargo": None, "cpf": None}]
        partes.append(_nova_parte(_cnpj_como_escrito(m.group(1)), razao, None,
                                  _endereco_como_cadastro(end) if _TIPO_LOGRADOURO.match(end) else None, papel,
                                  representantes))
    return partes


def _largura(texto: str) -> int:
    """Largura típica das linhas de parágrafo (as quebras de linha do PDF caem perto dela)."""
    tamanhos = sorted(len(ln.strip()) for ln in texto.split("\n") if ln.strip())
    return tamanhos[int(len(tamanhos) * 0.9)] if tamanhos else 80


def _partes_em(texto: str, largura: int) -> Tuple[List[Dict[str, Any]], List[str]]:
    partes: List[Dict[str, Any]] = []
    pessoas_partes: List[str] = []
    for seg in _segmentos(texto):
        cnpj = _cnpj_do_trecho(seg)
        if cnpj is None and not _EMPRESA_QUALIFICADA.search(_plano(seg)):
            pessoas_partes.extend(_pessoas_partes(seg))
            continue
        razao = _razao_social(seg, largura)
        if not razao and not cnpj:
            continue
        partes.append(_nova_parte(cnpj, razao, _nome_fantasia(seg), _endereco(seg), _papel(seg),
                                  _representantes(seg)))
    return partes, pessoas_partes


def _juntar_partes(grupos: List[List[Dict[str, Any]]]) -> List[Dict[str, Any]]:
    """As partes em ordem de aparição, sem repetir empresa (mesmo CNPJ ou mesmo nome)."""
    partes: List[Dict[str, Any]] = []
    por_cnpj: Dict[str, Dict[str, Any]] = {}
    por_nome: Dict[str, Dict[str, Any]] = {}
    for grupo in grupos:
        for parte in grupo:
            cnpj = _cnpj.limpar_cnpj(parte["cnpj"]) if parte["cnpj"] else ""
            nome = _nucleo_empresa(parte["razao_social"]) if parte["razao_social"] else ""
            repetida = (por_cnpj.get(cnpj) if cnpj else None) or (por_nome.get(nome) if nome else None)
            if repetida is None:
                partes.append(parte)
                if cnpj:
                    por_cnpj[cnpj] = parte
                if nome:
                    por_nome[nome] = parte
                continue
            for k, v in parte.items():
                if v and not repetida.get(k):
                    repetida[k] = v
    return partes


# "na sede social da PAMPA ENERGIA S.A. (“Companhia”), na Avenida ..., CEP 90480-000": the
# seat of the company a minutes or declaration is about, stated where the meeting took place.
_SEDE_DE = re.compile(
    r"\bn[ao]\s+(?:sua\s+)?sede(?:\s+social)?\s+(?:d[ao]\s+(?P<quem>[^,;()]{3,150}?))?\s*(?:\([^)]{0,60}\)\s*)?,?\s*"
    r"(?:(?:localizad|situad|sit)[ao]\s+)?(?:n[ao]|à|em)\s+"
    r"(?P<end>(?:Rua|R\.|Avenida|Av\.?|Alameda|Travessa|Pra[çc]a|Rodovia|Estrada|Largo)\s[^;]{5,200}?"
    r"CEP\s*(?:n[º°o.]*\s*)?\d{2}\.?\d{3}\s?-?\s?\d{3})",
    re.I,
)
_QUEM_GENERICO = re.compile(r"(?:sociedade|companhia|empresa)", re.I)


def _sedes_citadas(texto: str, partes: List[Dict[str, Any]]) -> None:
    """Fills the address of a party without one from the seat the text states for it: by its
    name, or as "a sociedade"/"a companhia" for the first party (the one the document is
    about)."""
    plano = _plano(texto)
    for m in _SEDE_DE.finditer(plano):
        quem = (m.group("quem") or "").strip()
        if not quem or _QUEM_GENERICO.fullmatch(quem):
            alvo = partes[0] if partes else None
        else:
            nucleo = _nucleo_empresa(quem)
            alvo = next((p for p in partes if p["razao_social"] and _nucleo_empresa(p["razao_social"]) == nucleo), None)
        if alvo is not None and not alvo["endereco"]:
            alvo["endereco"] = _endereco_como_cadastro(m.group("end")) or None


def _partes(texto: str) -> Tuple[List[Dict[str, Any]], List[str]]:
    """As partes com os seus representantes, e os nomes das pessoas físicas que são parte."""
    largura = _largura(texto)
    preambulo = _preambulo(texto)
    itens = _partes_em_itens(preambulo) + _partes_em_tabela(preambulo) + _partes_em_tabela_quebrada(preambulo)
    paragrafos, pessoas = _partes_em(preambulo, largura)
    partes = _juntar_partes([itens, paragrafos])
    if not partes and len(preambulo) < len(texto):
        # Partes qualificadas numa cláusula ("CLÁUSULA PRIMEIRA – DAS PARTES") ou num anexo: o texto todo.
        itens = _partes_em_itens(texto) + _partes_em_tabela(texto)
        paragrafos, pessoas = _partes_em(texto, largura)
        partes = _juntar_partes([itens, paragrafos])
    _sedes_citadas(preambulo, partes)
    return _em_ordem_de_aparicao(texto, partes), pessoas


def _em_ordem_de_aparicao(texto: str, partes: List[Dict[str, Any]]) -> List[Dict[str, Any]]:
    """The parties in the order the text first writes their CNPJ or legal name (the layouts
    are read one after the other); as they are when one of them is not found as written."""
    posicoes = []
    for p in partes:
        achados = [texto.find(v) for v in (p["cnpj"], p["razao_social"]) if v]
        achados = [a for a in achados if a >= 0]
        if not achados:
            return partes
        posicoes.append(min(achados))
    return [p for _, p in sorted(zip(posicoes, partes), key=lambda x: x[0])]


def extrair_empresas(texto: str) -> List[Dict[str, Optional[str]]]:
    """As empresas qualificadas no contrato, no formato de ``EmpresaExtraida``."""
    texto = _preparar(texto)
    return [
        {**{k: p[k] for k in ("cnpj", "razao_social", "nome_fantasia", "endereco", "papel_no_contrato")},
         "origem": None, "incerto": None}
        for p in _partes(texto)[0]
    ]


# --- Assinaturas ---------------------------------------------------------------------

# Referência a quem assina por si (fiador, testemunha, engenheiro responsável): não é empresa.
_SI_MESMO = -1

_ROTULO_CAMPO = re.compile(
    r"(?:(?<=\s)|^)(?P<k>Nome|Cargo|Fun[çc][ãa]o|Qualifica[çc][ãa]o|CPF(?:/MF)?|RG|CNPJ(?:/MF)?|Rep\.?\s*legal"
    r"|Representante\s+legal|Representante|Procurador|Por|Assinatura|Data|Local|E-?mail)\s*:\s*"
    r"|(?:(?<=\s)|^)(?P<k2>CPF(?:/MF)?|CNPJ(?:/MF)?)\s*(?:n[º°o.]*\s*)?(?=[\d*])",
    re.I,
)
_PAPEL_DE_PESSOA = re.compile(r"(?:FIADOR|AVALISTA|ANUENTE|C[ÔO]NJUGE)", re.I)
_PREFIXO_EMPRESA = re.compile(r"^(?:p/|p\.\s?p\.|pp\.|por|pel[ao])\s+", re.I)


class _Pessoa:
    __slots__ = ("nome", "cargo", "cpf", "ref", "origem")

    def __init__(self, nome: str) -> None:
        self.nome = nome
        self.cargo: Optional[str] = None
        self.cpf: Optional[str] = None
        self.ref: Optional[int] = None
        self.origem = "nenhum"


_MAX_PARTES_BLOCOS = 40
_MAX_CONHECIDOS = 200


def _alternativas(textos: Any) -> Optional["re.Pattern[str]"]:
    """Uma expressão que acha qualquer dos textos (dobrados) como palavras inteiras, o mais longo primeiro."""
    unicos = sorted({t for t in textos if t}, key=lambda t: (-len(t), t))
    if not unicos:
        return None
    return re.compile(r"(?<![\w-])(?:" + "|".join(re.escape(t) for t in unicos) + r")(?![\w-])")


_ATO_SOCIETARIO = re.compile(
    r"\b(?:ATA|ALTERA[ÇC][ÃA]O\s+(?:DO\s+)?CONTRATO\s+SOCIAL|ALTERA[ÇC][ÃA]O\s+CONTRATUAL|ASSEMBL[EÉ]IA|REUNI[ÃA]O\s+D[AEO]"
    r"|SUM[ÁA]RIO\s+D[AE]|CONSOLIDA[ÇC][ÃA]O|DISTRATO\s+SOCIAL|CONTRATO\s+SOCIAL)\b", re.I)
# The signature label of the officers of a meeting: they sign for the company of the act.
_MESA = re.compile(r"(?:pela\s+)?mesa(?:\s+diretora|\s+dos\s+trabalhos)?|presidente\s+e\s+secret[áa]ri[oa]", re.I)


_CARGO_DA_MESA = re.compile(r"^(?:secret[áa]ri[oa]|presidente)(?:\s+da\s+mesa)?$|\bda\s+mesa\b", re.I)


class _Zona:
    """O que se sabe para ler os blocos: as partes, os nomes já conhecidos e a que parte
    cada um pertence (representantes da qualificação; pessoas que são parte = si mesmas)."""

    def __init__(self, partes: List[Dict[str, Any]], pessoas_partes: List[str], digitais: List[str]) -> None:
        # Um contrato tem poucas partes: um texto com centenas delas não faz cada linha de
        # assinatura custar centenas de buscas.
        partes = partes[:_MAX_PARTES_BLOCOS]
        self.partes = partes
        self.conhecidos: List[Tuple[str, Optional[int]]] = []
        for i, p in enumerate(partes):
            for rep in p["representantes"]:
                self.conhecidos.append((rep["nome"], i))
        for nome in pessoas_partes:
            self.conhecidos.append((nome, _SI_MESMO))
        for nome in digitais:
            self.conhecidos.append((nome, None))
        del self.conhecidos[_MAX_CONHECIDOS:]
        self._por_nome = {}
        for nome, ref in self.conhecidos:
            self._por_nome.setdefault(_dobrar(nome), (nome, ref))
        # Como cada parte aparece no texto dos blocos: o nome inteiro (sem forma jurídica) e o
        # começo dele (as duas primeiras palavras), que é o que fica numa linha quando a coluna
        # é estreita e o nome quebra.
        self.chaves_partes: List[Tuple[str, int]] = []
        self.chaves_parciais: set = set()   # the first words only: they start a line, never end a name
        for i, p in enumerate(partes):
            nucleo = _nucleo_empresa(p["razao_social"]) if p["razao_social"] else ""
            palavras = nucleo.split()
            if not palavras:
                continue   # no name, or only a legal form ("LTDA"): nothing to look for in the blocks
            self.chaves_partes.append((nucleo, i))
            inicio = palavras[:2] if len(palavras[0]) >= 4 else palavras[:3]
            if len(inicio) < len(palavras):
                self.chaves_partes.append((" ".join(inicio), i))
                self.chaves_parciais.add(" ".join(inicio))
        self.chaves_partes.sort(key=lambda c: -len(c[0]))
        # O papel de cada parte como a qualificação o escreveu ("FABRICANTE"), mesmo fora do léxico.
        papeis = [(_dobrar(p["papel_no_contrato"]), i) for i, p in enumerate(partes) if p["papel_no_contrato"]]
        contagem: Dict[str, int] = {}
        for papel, _ in papeis:
            contagem[papel] = contagem.get(papel, 0) + 1
        self.chaves_papeis = sorted(((p, i) for p, i in papeis if contagem[p] == 1), key=lambda c: -len(c[0]))
        self.nucleos = [(i, _nucleo_empresa(p["razao_social"])) for i, p in enumerate(partes) if p["razao_social"]]
        self.nucleos = [(i, n) for i, n in self.nucleos if n]
        self.busca_partes = _alternativas(c for c, _ in self.chaves_partes)
        self.busca_papeis = _alternativas(c for c, _ in self.chaves_papeis)
        self.busca_conhecidos = _alternativas(_dobrar(n) for n, _ in self.conhecidos)
        self.parte_da_chave = {}
        for chave, i in self.chaves_partes:
            self.parte_da_chave.setdefault(chave, i)
        self.parte_do_papel_escrito = dict(self.chaves_papeis)
        self.sujeito: Optional[int] = None   # the company whose act the document is (minutes, amendment)

    def marcar_ato(self, texto: str) -> None:
        """Num ato societário (ata, alteração contratual, sumário), a sociedade do ato: a
        parte cujo nome está no título (as primeiras linhas), ou a do trecho "sócios da
        sociedade X" / "acionistas da companhia X"."""
        cabeca = "\n".join(ln for ln in texto.split("\n")[:8])
        if not _ATO_SOCIETARIO.search(cabeca):
            return
        titulo = _dobrar(cabeca)
        for i, nucleo in self.nucleos:
            if re.search(rf"(?<![\w-]){re.escape(nucleo)}(?![\w-])", titulo):
                self.sujeito = i
                return
        m = re.search(r"(?:socios|acionistas|quotistas)\s+d[ao]\s+(?:sociedade|companhia)[^,;]{0,40}?\s(.{5,120})",
                      _dobrar(texto))
        if m:
            self.sujeito = next((i for i, n in self.nucleos if m.group(1).startswith(n)), None)

    def parte_do_papel(self, papel: str) -> Optional[int]:
        papel = _normalizar_papel(papel)
        for i, p in enumerate(self.partes):
            if p["papel_no_contrato"] and _dobrar(p["papel_no_contrato"]) == _dobrar(papel):
                return i
        # "CONTRATANTE" no bloco para "PRIMEIRA CONTRATANTE" na qualificação, e vice-versa
        candidatas = [i for i, p in enumerate(self.partes)
                      if p["papel_no_contrato"] and _dobrar(papel) in _dobrar(p["papel_no_contrato"])]
        return candidatas[0] if len(candidatas) == 1 else None

    def parte_do_nome(self, nome: str) -> Optional[int]:
        alvo = _nucleo_empresa(nome)
        if not alvo:
            return None
        for i, nucleo in self.nucleos:
            if alvo in nucleo or nucleo in alvo:
                return i
        return None

    def parte_do_cnpj(self, cnpj: str) -> Optional[int]:
        for i, p in enumerate(self.partes):
            if _mesmo_cnpj(p["cnpj"], cnpj):
                return i
        return None

    def conhecido(self, nome: str) -> Optional[Tuple[str, Optional[int]]]:
        exato = self._por_nome.get(_dobrar(nome))
        if exato is not None:
            return exato
        for conhecido in self.conhecidos:
            if _mesma_pessoa(nome, conhecido[0]):
                return conhecido
        return None


def _linhas_da_zona(linhas: List[str]) -> List[str]:
    """As linhas da área de assinaturas: da primeira linha de assinatura (e o rótulo ou a
    empresa logo acima dela) até um anexo; frases e rodapés digitais ficam de fora."""
    # Depois da última cláusula: traços no corpo do contrato ("R$ ______") não abrem a área.
    ultima_clausula = max((i for i, ln in enumerate(linhas) if re.match(r"^\s*CL[ÁA]USULA\b", ln, re.I)), default=0)
    inicio = next((i for i, ln in enumerate(linhas) if i >= ultima_clausula and _eh_linha_de_assinatura(ln)), None)
    if inicio is None:
        inicio = next((i for i, ln in enumerate(linhas) if _eh_linha_de_assinatura(ln)), None)
    if inicio is None:
        return []
    k = inicio
    while k > 0 and inicio - k < 3:
        acima = linhas[k - 1].strip()
        if not acima or _eh_frase(acima) or _DATA_EXTENSO.search(acima) or _DATA_NUMERICA.search(acima):
            break
        k -= 1
    zona: List[str] = []
    for ln in linhas[k:]:
        if re.match(r"^\s*ANEXO\b", ln, re.I):
            break
        if _eh_frase(ln) or _ASSINATURA_DIGITAL.search(ln) or (
                (_DATA_EXTENSO.search(ln) or _DATA_NUMERICA.search(ln)) and not _LINHA_ASSINATURA.search(ln)):
            continue
        # "EMPRESA: ______ Ana\nSouza Lima, Diretora": o nome quebrado no fim da linha continua na seguinte
        if zona and _LINHA_ASSINATURA.search(zona[-1]) and not _LINHA_ASSINATURA.search(ln):
            depois = _LINHA_ASSINATURA.split(zona[-1])[-1].split()
            if len(depois) == 1 and depois[0][:1].isupper() and ln.strip()[:1].isupper():
                zona[-1] = zona[-1].rstrip() + " " + ln.strip()
                continue
        zona.append(ln)
    return zona


def _eh_linha_de_assinatura(linha: str) -> bool:
    """Uma linha com traços de assinatura e pouco mais ("CONTRATANTE: ______", "1. ____ 2. ____")."""
    if not _LINHA_ASSINATURA.search(linha) or "R$" in linha:
        return False
    resto = _LINHA_ASSINATURA.sub(" ", linha)
    return len(resto.split()) <= 6


def _eh_frase(linha: str) -> bool:
    """Texto corrido (muitas palavras minúsculas): não é linha de bloco de assinatura."""
    minusculas = sum(1 for w in linha.split() if w[:1].islower() and _dobrar(w) not in _CONECTORES)
    return minusculas >= 5


def _fichas(linhas: List[str], zona: _Zona) -> List[Tuple[str, Any]]:
    """A área de assinaturas como sequência de fichas: ("FILEIRA", colunas) no começo de cada
    linha com traços de assinatura, ("LINHA",), ("TESTEMUNHAS",),
    ("REF", parte), ("PESSOA", nome), ("CARGO", texto), ("CPF", texto)."""
    fichas: List[Tuple[str, Any]] = []
    colunas = 1
    for linha in linhas:
        tracos = list(_LINHA_ASSINATURA.finditer(linha))
        if tracos:
            colunas = len(tracos)
            fichas.append(("FILEIRA", colunas))
        pos = 0
        for m in tracos:
            fichas.extend(_fichas_texto(linha[pos:m.start()], zona, colunas))
            fichas.append(("LINHA", None))
            pos = m.end()
        fichas.extend(_fichas_texto(linha[pos:], zona, colunas))
    return fichas


def _fichas_texto(texto: str, zona: _Zona, colunas: int = 1) -> List[Tuple[str, Any]]:
    texto = _plano(texto)
    texto = re.sub(r"^\(?(?:\d{1,2}|[IVX]{1,4})\s?[.)\-–]\s*", "", texto).strip()
    texto = re.sub(r"(?:^|\s)\d{1,2}[.)]\s*$", "", texto).strip()  # "1." antes da próxima linha
    if not texto:
        return []
    fichas: List[Tuple[str, Any]] = []
    m = re.match(r"^testemunhas?\b\s*(?:\d+\s*)?[:\-]?\s*", texto, re.I)
    if m:
        fichas.append(("TESTEMUNHAS", None))
        texto = texto[m.end():]
        if not texto:
            return fichas
    # Campos rotulados ("Nome:", "Cargo:", "CPF:"...) dividem a linha, inclusive quando duas
    # colunas caíram na mesma linha ("Nome: Ana Souza Nome: João Lima").
    rotulos = list(_ROTULO_CAMPO.finditer(texto))
    pedacos: List[Tuple[Optional[str], str]] = []
    if not rotulos or rotulos[0].start() > 0:
        pedacos.append((None, texto[: rotulos[0].start()] if rotulos else texto))
    for i, r in enumerate(rotulos):
        fim = rotulos[i + 1].start() if i + 1 < len(rotulos) else len(texto)
        pedacos.append((_dobrar(r.group("k") or r.group("k2")), texto[r.end():fim]))
    for chave, valor in pedacos:
        valor = valor.strip()
        if not valor:
            continue
        if chave in ("cargo", "funcao", "qualificacao"):
            fichas.append(("CARGO", _limpar_fim(valor)))
        elif chave in ("cpf", "cpf/mf", "rg"):
            if chave.startswith("cpf"):
                fichas.append(("CPF", _limpar_fim(valor)))
        elif chave in ("cnpj", "cnpj/mf"):
            i = zona.parte_do_cnpj(valor)
            if i is not None:
                fichas.append(("REF", i))
        elif chave in ("assinatura", "data", "local", "e-mail", "email"):
            continue
        else:
            fichas.extend(_fichas_livres(valor, zona, chave is not None, colunas))
    return fichas


def _fichas_livres(texto: str, zona: _Zona, pessoa: bool, colunas: int = 1) -> List[Tuple[str, Any]]:
    """Fichas de um texto sem rótulo de campo: empresas das partes, papéis, nomes
    conhecidos e, no que sobra, nomes de pessoa (com o cargo depois de um travessão)."""
    achados: List[Tuple[int, int, Tuple[str, Any]]] = []
    dobrado = _dobrar_posicional(texto)

    def livre(a: int, b: int) -> bool:
        return all(b <= x or a >= y for x, y, _ in achados)

    if zona.busca_partes is not None:
        for m in zona.busca_partes.finditer(dobrado):
            if m.group() in zona.chaves_parciais and dobrado[:m.start()].strip() and not texto.isupper() \
                    and nome_de_pessoa(texto.strip()):
                continue   # "Otávio Mendonça Reis": a person named like the company, not the company
            fim = m.end()
            suf = _SUFIXO_EMPRESA.match(texto[fim:].lstrip())
            if suf:
                fim = len(texto) - len(texto[fim:].lstrip()) + suf.end()
            achados.append((m.start(), fim, ("REF", zona.parte_da_chave[m.group()])))
    if zona.busca_conhecidos is not None:
        for m in zona.busca_conhecidos.finditer(dobrado):
            if livre(m.start(), m.end()):
                achados.append((m.start(), m.end(), ("PESSOA", texto[m.start():m.end()])))
    if not pessoa:
        for m in re.finditer(rf"(?<![\w-])(?:(?:pel[ao])\s+)?({_PAPEIS})(?![\w-])", texto, re.I):
            if not livre(m.start(), m.end()) or not m.group(1)[:1].isupper():
                continue
            i = zona.parte_do_papel(m.group(1))
            if i is None and _PAPEL_DE_PESSOA.match(m.group(1)):
                i = _SI_MESMO   # fiador, avalista, anuente que não é parte: assina por si
            achados.append((m.start(), m.end(), ("REF", i)))
        if zona.busca_papeis is not None:
            for m in zona.busca_papeis.finditer(dobrado):
                if livre(m.start(), m.end()) and texto[m.start()].isupper():
                    achados.append((m.start(), m.end(), ("REF", zona.parte_do_papel_escrito[m.group()])))
    achados.sort(key=lambda a: a[0])
    fichas: List[Tuple[str, Any]] = []
    pos = 0
    for inicio, fim, ficha in achados + [(len(texto), len(texto), None)]:
        fichas.extend(_fichas_restantes(texto[pos:inicio], zona, pessoa, colunas))
        if ficha is not None:
            fichas.append(ficha)
        pos = max(pos, fim)
    return fichas


def _fichas_restantes(texto: str, zona: _Zona, pessoa: bool, colunas: int = 1) -> List[Tuple[str, Any]]:
    rotulo = texto.strip().endswith(":")
    texto = _limpar_fim(_PREFIXO_EMPRESA.sub("", texto.strip()))
    if not texto or not re.search(rf"[{_LET}]", texto):
        return []
    if _SUFIXO_EMPRESA.search(texto) and not pessoa:
        # Uma empresa que não é parte, ou o resto quebrado do nome de uma parte ("AZUL LTDA").
        i = zona.parte_do_nome(texto)
        return [("REF", i)] if i is not None else []
    if rotulo and not pessoa and _MESA.fullmatch(texto.rstrip(":").strip()):
        return [("REF", zona.sujeito)] if zona.sujeito is not None else []
    if rotulo and not pessoa and re.fullmatch(r"(?:acionistas?|s[óo]ci[oa]s?|quotistas?|cotistas?|presentes)(?:\s+presentes)?",
                                             texto.rstrip(":").strip(), re.I):
        return []   # a section of the blocks ("Acionistas:"): each block below names whom it signs for
    if rotulo and not pessoa and len(texto.split()) <= 4 and not nome_de_pessoa(texto) and not re.fullmatch(
            r"(?:assinaturas?|assinam|partes|signat[áa]rios|de\s+acordo|anu[êe]ncia)", texto, re.I):
        # Rótulo que não é papel de nenhuma parte ("RESPONSÁVEL TÉCNICO:"): quem assina embaixo assina por si.
        if _eh_cargo(texto.rstrip(":")):
            return [("CARGO", _limpar_fim(texto))]
        return [("REF", _SI_MESMO)]
    if colunas >= 2 and not pessoa and len(texto.split()) >= 2 * colunas:
        lado_a_lado = _nomes_lado_a_lado(texto, colunas)
        if lado_a_lado:
            return [("PESSOA", n) for n in lado_a_lado]
    partes = re.split(r"\s+[-–—|]\s+|\s*,\s+|\s*\(\s*", texto, maxsplit=1)
    nome = nome_de_pessoa(partes[0])
    if nome:
        fichas: List[Tuple[str, Any]] = [("PESSOA", nome)]
        if len(partes) > 1 and _limpar_fim(partes[1].rstrip(")")):
            fichas.append(("CARGO", _limpar_fim(partes[1].rstrip(")"))))
        return fichas
    if _eh_cargo(texto):
        return [("CARGO", texto)]
    return [("PESSOA", n) for n in _nomes_lado_a_lado(texto, colunas)]


def _nomes_lado_a_lado(texto: str, colunas: int) -> List[str]:
    """Nomes de colunas vizinhas que a camada de texto juntou numa linha ("Ana Souza Lima
    João Pereira Neto"): divididos em tantos nomes quantas colunas, o mais parelho possível,
    sem começar nem terminar um nome num conector."""
    palavras = texto.split()
    if colunas < 2 or len(palavras) < 2 * colunas:
        return []
    melhor: Optional[Tuple[int, List[str]]] = None

    def dividir(inicio: int, resto: int, acc: List[List[str]]) -> None:
        nonlocal melhor
        if resto == 1:
            partes = acc + [palavras[inicio:]]
            nomes = [nome_de_pessoa(" ".join(p)) for p in partes]
            if all(nomes):
                tamanhos = [len(p) for p in partes]
                custo = max(tamanhos) - min(tamanhos)
                if melhor is None or custo < melhor[0]:
                    melhor = (custo, [n for n in nomes if n])
            return
        for fim in range(inicio + 2, len(palavras) - 2 * (resto - 1) + 1):
            dividir(fim, resto - 1, acc + [palavras[inicio:fim]])

    if len(palavras) <= 8 * colunas and colunas <= 4:
        dividir(0, colunas, [])
    return melhor[1] if melhor else []


def _ligar(fichas: List[Tuple[str, Any]], zona: _Zona) -> List[_Pessoa]:
    """Liga cada pessoa dos blocos à parte por que assina.

    As referências a partes (rótulo de papel, nome da empresa, "p/ EMPRESA", CNPJ) entram
    numa fila na ordem em que aparecem; cada pessoa toma a primeira da fila. Em blocos lado
    a lado a camada de texto dá primeiro as k referências e depois as k pessoas, na mesma
    ordem das colunas; em blocos empilhados referência e pessoa se alternam: a fila serve aos
    dois. Sem referência na fila, a pessoa fica com a da pessoa anterior (vários signatários
    de uma empresa) ou, numa fileira de blocos abaixo de uma fileira de várias colunas, com a
    da pessoa da mesma coluna na fileira de cima. Quando o contrato escreve a empresa (ou o papel) embaixo do nome, a
    referência que vem depois de pessoas ainda sem parte, no mesmo bloco, é delas, uma a
    uma, na ordem das colunas. Depois de "Testemunhas", ninguém assina por empresa até
    aparecer de novo uma parte."""
    pessoas: List[_Pessoa] = []
    fila: List[int] = []
    ultima: Optional[int] = None
    bloco: List[_Pessoa] = []
    bloco_com_ref = False
    testemunhas = False
    rodape: Optional[bool] = None   # estilo do documento: empresa embaixo do nome?
    fileira: List[_Pessoa] = []
    colunas_partes: List[Optional[int]] = []   # a parte de cada coluna da última fileira de várias colunas
    for tipo, valor in fichas:
        if tipo == "FILEIRA":
            if len(fileira) >= 2 and all(p.ref is not None and p.origem != "testemunha" for p in fileira):
                colunas_partes = [p.ref for p in fileira]
            fileira = []
        elif tipo == "LINHA":
            bloco, bloco_com_ref = [], False
        elif tipo == "TESTEMUNHAS":
            testemunhas = True
            fila.clear()
            ultima = None
        elif tipo == "REF":
            if testemunhas:
                if valor == _SI_MESMO:
                    continue
                testemunhas = False
            pendentes = [p for p in bloco if p.origem in ("nenhum", "ultima")]
            if pendentes and not bloco_com_ref and rodape is not False:
                rodape = True
                pendentes[0].ref, pendentes[0].origem = valor, "rodape"
                ultima = valor
                continue
            if bloco and bloco[-1].ref == valor:
                continue
            if valor not in fila:
                fila.append(valor)
        elif tipo == "PESSOA":
            p = _Pessoa(valor)
            if testemunhas:
                p.ref, p.origem = _SI_MESMO, "testemunha"
            elif fila:
                p.ref, p.origem = fila.pop(0), "fila"
                bloco_com_ref = True
                if rodape is None:
                    rodape = False
            elif len(colunas_partes) > len(fileira) and not bloco_com_ref:
                p.ref, p.origem = colunas_partes[len(fileira)], "ultima"
            elif ultima is not None:
                p.ref, p.origem = ultima, "ultima"
            if p.ref is not None:
                ultima = p.ref if p.ref != _SI_MESMO or p.origem != "testemunha" else ultima
            pessoas.append(p)
            bloco.append(p)
            fileira.append(p)
        elif tipo == "CARGO" and pessoas and not pessoas[-1].cargo:
            pessoas[-1].cargo = valor
        elif tipo == "CPF" and pessoas and not pessoas[-1].cpf:
            pessoas[-1].cpf = valor
    # Quem já era conhecido pela qualificação fica com a parte dela, a não ser que o bloco
    # diga outra por escrito (o administrador da holding que assina também pela controlada).
    for p in pessoas:
        if p.origem == "testemunha":
            continue
        conhecido = zona.conhecido(p.nome)
        if zona.sujeito is not None and p.cargo and _CARGO_DA_MESA.search(p.cargo):
            p.ref = zona.sujeito   # the meeting's chair or secretary signs the minutes of the company
        elif conhecido is not None and conhecido[1] == _SI_MESMO and zona.sujeito is not None:
            p.ref = zona.sujeito   # a partner qualified in person signs the act of his company
        elif conhecido is not None and conhecido[1] is not None and not (
                p.origem in ("fila", "rodape") and p.ref is not None and p.ref != _SI_MESMO):
            p.ref = conhecido[1]
        elif p.ref is None and zona.sujeito is not None:
            p.ref = zona.sujeito   # num ato societário, quem assina sem empresa assina pela sociedade do ato
    return pessoas


def _digitais(texto: str) -> List[Tuple[str, Optional[str]]]:
    """(nome, CPF) de cada rodapé de assinatura digital; certificados de empresa ficam de fora."""
    achados = []
    for m in _ASSINATURA_DIGITAL.finditer(texto):
        resto = m.group("resto")
        if not resto.strip(" :"):
            seguinte = texto[m.end():].lstrip("\n").split("\n", 1)[0]
            resto = seguinte
        corte = re.search(r"\s*(?::|,|;|\s[-–—]\s|\s+CPF\b|\s+em\s+\d|\s+com\s+certificado|\s+\(|\s+\d)", resto)
        nome = _limpar_fim(resto[: corte.start()] if corte else resto)
        nome = nome_de_pessoa(nome)
        if not nome:
            continue
        cpf = re.search(rf"(?<![\d*])({_CPF}|\d{{11}})(?![\d*])", resto)
        achados.append((nome, cpf.group(1) if cpf else None))
    return achados


def _trechos_de_endereco(texto: str, partes: List[Dict[str, Any]]) -> List[str]:
    """Os pedaços (entre vírgulas) dos endereços das partes: logradouro, bairro, cidade."""
    return trechos_de_endereco(p["endereco"] for p in partes)


def trechos_de_endereco(enderecos: Any) -> List[str]:
    """Os pedaços (entre vírgulas) de endereços: logradouro, bairro, cidade. Um bairro não
    tem palavra própria ("Brooklin Paulista"): só o endereço de uma parte diz que é lugar."""
    trechos = []
    for endereco in enderecos:
        for pedaco in re.split(r"[,;/–—]|\s-\s", endereco or ""):
            pedaco = re.sub(r"^\s*(?:bairro|n[º°o.]*\s*\d\S*)\s*", "", pedaco.strip(), flags=re.I).strip(" .")
            if len(pedaco.split()) >= 2:
                trechos.append(pedaco)
    return trechos


def extrair_assinaturas(texto: str) -> List[Dict[str, Optional[str]]]:
    """Representantes e signatários, no formato de ``AssinaturaExtraida``."""
    texto = _preparar(texto)
    partes, pessoas_partes = _partes(texto)
    digitais = _digitais(texto)
    digital = bool(_MARCAS_DIGITAIS.search(texto))
    zona = _Zona(partes, pessoas_partes, [n for n, _ in digitais])
    zona.marcar_ato(texto)
    registros: List[Dict[str, Optional[str]]] = []
    por_nome: Dict[str, Dict[str, Optional[str]]] = {}

    def achar(nome: str) -> Optional[Dict[str, Optional[str]]]:
        exato = por_nome.get(_dobrar(nome))
        if exato is not None or len(registros) > _MAX_CONHECIDOS:
            return exato
        return next((r for r in registros if _mesma_pessoa(r["nome_signatario"] or "", nome)), None)

    def juntar(nome: str, inferida: bool = False, **campos: Optional[str]) -> None:
        existente = achar(nome)
        if existente is not None and not inferida and campos.get("empresa_representada") \
                and existente["empresa_representada"] \
                and _nucleo_empresa(campos["empresa_representada"]) != _nucleo_empresa(
                    existente["empresa_representada"]):
            # the same person signing for another company as well: a record for each
            outro = next((r for r in registros if r is not existente and _mesma_pessoa(r["nome_signatario"] or "", nome)
                          and r["empresa_representada"] == campos["empresa_representada"]), None)
            if outro is None:
                registro = {"nome_signatario": existente["nome_signatario"], "tipo_assinatura": None, "cargo": None,
                            "cpf": existente["cpf"], "empresa_representada": None, "cnpj_empresa": None,
                            "origem": None, "incerto": None}
                registro.update({k: v for k, v in campos.items() if v})
                registros.append(registro)
                return
            existente = outro
        if existente is None:
            registro = {"nome_signatario": nome, "tipo_assinatura": None, "cargo": None, "cpf": None,
                        "empresa_representada": None, "cnpj_empresa": None, "origem": None, "incerto": None}
            registro.update({k: v for k, v in campos.items() if v})
            registros.append(registro)
            por_nome.setdefault(_dobrar(nome), registro)
            return
        for k, v in campos.items():
            if v and not existente.get(k):
                existente[k] = v

    for parte in partes:
        for rep in parte["representantes"]:
            juntar(rep["nome"], cargo=rep["cargo"], cpf=rep["cpf"],
                   empresa_representada=parte["razao_social"], cnpj_empresa=parte["cnpj"])
    excluidos = [n for n in pessoas_partes]
    enderecos = _alternativas(_dobrar(e) for e in _trechos_de_endereco(texto, partes))
    for p in _ligar(_fichas(_linhas_da_zona(texto.split("\n")), zona), zona):
        if p.ref == _SI_MESMO:
            excluidos.append(p.nome)
            continue
        if enderecos is not None and zona.conhecido(p.nome) is None and enderecos.fullmatch(_dobrar(p.nome)):
            continue   # a street or district of a party's address written under its block, not a person
        if (zona.sujeito is None or p.ref != zona.sujeito) and any(_mesma_pessoa(p.nome, n) for n in pessoas_partes):
            continue
        parte = partes[p.ref] if p.ref is not None else None
        # a company only inferred for the block (the signer's above, the column's) never
        # makes a second record for someone already signing for another one
        juntar(p.nome, p.origem in ("ultima", "nenhum"),
               tipo_assinatura="digital" if digital else "manuscrita", cargo=p.cargo, cpf=p.cpf,
               empresa_representada=parte["razao_social"] if parte else None,
               cnpj_empresa=parte["cnpj"] if parte else None)
    for nome, cpf in digitais:
        existente = achar(nome)
        if existente is not None:
            existente["tipo_assinatura"] = "digital"
            if cpf and not existente["cpf"]:
                existente["cpf"] = cpf
            continue
        if any(_mesma_pessoa(nome, n) for n in excluidos):
            continue
        juntar(nome, tipo_assinatura="digital", cpf=cpf)
    return registros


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
