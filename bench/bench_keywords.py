"""Keyword screening on a 30-page contract text: native against the Python rule."""
import unicodedata

from harness import Case
from sorvane.contract.countries.br import keywords as mod

PAGE = (
    "CONTRATO DE PRESTAÇÃO DE SERVIÇOS\n"
    "Pelo presente instrumento particular, ALFA TECNOLOGIA E SISTEMAS LTDA., pessoa jurídica "
    "de direito privado, inscrita no CNPJ sob o nº 12.345.678/0001-95, com sede na Avenida "
    "Paulista, nº 1.000, conjunto 101, Bela Vista, São Paulo/SP, neste ato representada por "
    "sua sócia-administradora, doravante denominada CONTRATANTE, e BETA SERVIÇOS DE LIMPEZA "
    "S.A., doravante denominada CONTRATADA, têm entre si justo e contratado o seguinte.\n"
    "CLÁUSULA PRIMEIRA – DO OBJETO. A CONTRATADA prestará serviços de limpeza e conservação.\n"
    "CLÁUSULA SEGUNDA – DA VIGÊNCIA. O presente contrato vigorará por 12 (doze) meses.\n"
    "CLÁUSULA TERCEIRA – DO VALOR E DO PAGAMENTO. Pelo objeto, a CONTRATANTE pagará o valor "
    "mensal de R$ 15.000,00, até o quinto dia útil do mês subsequente.\n"
    "CLÁUSULA QUARTA – DAS OBRIGAÇÕES. Cabe às partes cumprir fielmente este ajuste.\n"
    "CLÁUSULA QUINTA – DA RESCISÃO. O contrato poderá ser rescindido mediante aviso prévio.\n"
    "CLÁUSULA SEXTA – DO FORO. Fica eleito o foro da Comarca de São Paulo/SP.\n"
) * 3
TEXT = "\n\f".join(PAGE for _ in range(30))


def py_normalizar_texto(texto):
    if not texto:
        return ""
    texto = unicodedata.normalize("NFD", texto)
    texto = "".join(c for c in texto if unicodedata.category(c) != "Mn")
    return texto.lower()


def py_validar_documento_contrato(texto):
    if not texto:
        return False, 0, []
    texto_norm = py_normalizar_texto(texto)
    for kw in mod.KEYWORDS_EXCLUSAO:
        if py_normalizar_texto(kw) in texto_norm:
            return False, 0, ["EXCLUSÃO: " + kw]
    encontradas = [kw for kw in mod.KEYWORDS_VALIDACAO if py_normalizar_texto(kw) in texto_norm]
    return len(encontradas) >= mod.MIN_KEYWORDS, len(encontradas), encontradas


assert mod.normalizar_texto(TEXT) == py_normalizar_texto(TEXT)
assert mod.validar_documento_contrato(TEXT) == py_validar_documento_contrato(TEXT)

CASES = [
    Case("normalizar_texto (30-page contract)", lambda: mod.normalizar_texto(TEXT),
         lambda: py_normalizar_texto(TEXT), 10),
    Case("validar_documento_contrato (30-page contract)", lambda: mod.validar_documento_contrato(TEXT),
         lambda: py_validar_documento_contrato(TEXT), 10),
]
