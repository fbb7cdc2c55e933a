"""Clean-up of Brazilian contract text read by OCR, handed to the engine by the contract layer.

Tesseract reads digits as letters ("O" for 0, "l" for 1), breaks numbers with stray spaces
and reads the specks of stamps and rubrics as marks. CNPJ and CPF numbers are repaired only
when the repaired number passes its check digits, so a number is never invented; a CEP
misread or split after its label is put back together when it is eight digits; marks are
dropped.
"""
from __future__ import annotations

import re
from typing import Optional

from sorvane.contract.countries.br.cnpj import formatar_cnpj, limpar_cnpj, validar_cnpj

__all__ = ["cnpj_escrito", "limpar_texto_ocr"]

# Letters Tesseract reads in place of digits inside numbers.
_AS_DIGIT = str.maketrans({
    "O": "0", "o": "0", "Q": "0", "D": "0",
    "I": "1", "l": "1", "i": "1", "|": "1", "!": "1",
    "S": "5", "s": "5", "B": "8", "Z": "2", "z": "2", "G": "6",
})
_AMBIGUOUS = "OoQDIli|!SsBZzG"
_C = rf"[0-9A-Z{re.escape(_AMBIGUOUS)}]"   # a CNPJ character as OCR may give it
_D = rf"[0-9{re.escape(_AMBIGUOUS)}]"      # a digit as OCR may give it
_SP = r"[ \t]{0,2}\n?[ \t]{0,2}"            # stray spaces, or a line broken inside the number
_DASH = rf"{_SP}[-–—~](?:{_SP}[-–—~])?{_SP}"  # the check-digit dash, perhaps read twice
_CNPJ_SHAPED = re.compile(
    rf"(?<![0-9A-Za-z/])"
    rf"(?:{_C}{{2}}{_SP}[.,]?{_SP}{_C}{{3}}{_SP}[.,]?{_SP}{_C}{{3}}{_SP}/{_SP}{_C}{{4}}{_DASH}{_D}{{2}}"
    rf"|[0-9]{_D}{{12}}[0-9])"
    rf"(?![0-9A-Za-z])"
)
_CPF_SHAPED = re.compile(
    rf"(?<![0-9A-Za-z/.])"
    rf"(?:{_D}{{3}}{_SP}\.{_SP}{_D}{{3}}{_SP}\.{_SP}{_D}{{3}}{_DASH}{_D}{{2}})"
    rf"(?![0-9A-Za-z])"
)
# A CEP after its label: letters for digits, a stray space or a lost dash inside; elsewhere
# only a CEP-shaped number whose dash has a space beside it ("09910- 720").
_CEP_LABELLED = re.compile(
    rf"(?<![0-9A-Za-z])(CEP[ \t]*[:.]?[ \t]*)({_D}(?:{_D}|[ \t]?[.\-–][ \t]?|[ \t]){{6,10}}{_D})(?![0-9A-Za-z])"
)
_CEP_SPACED = re.compile(
    r"(?<![0-9A-Za-z./-])([0-9]{5})(?:-[ \t]*\n?[ \t]*|[ \t]*\n?[ \t]*-)([0-9]{3})(?![0-9A-Za-z])"
)
_MIN_DIGITS_CEP = 6
# At least this many real digits before a shape is taken for a number.
_MIN_DIGITS_CNPJ = 8
_MIN_DIGITS_CPF = 7
_MARKS_ONLY = re.compile(r"^[^0-9A-Za-zÀ-ÿ_]*$")
# Marks that specks, a stamp's edge or a rubric's stroke are read as. Contract text does
# not set them apart as words, nor glue them to a word's edge.
_LETTER = "A-Za-zÀ-ÖØ-öø-ÿ"
_SPECK = "*!¦~^°«»"
_LONE_MARKS = re.compile(rf"(?<!\S)[{_SPECK}\"“”‘’'`´]{{1,3}}(?!\S)")
_MARKS_BEFORE_WORD = re.compile(rf"(?<!\S)[{_SPECK}:;]+(?=[{_LETTER}])")
_MARKS_AFTER_WORD = re.compile(rf"(?<=[{_LETTER}])[{_SPECK}]+(?=[\s.,;:)]|$)")
# A lone full stop or comma after a punctuation mark ("Ltda., ."): typed text never doubles them.
_DOUBLED_STOP = re.compile(r"(?<=[.,;:])[ \t]+[.,]{1,3}(?!\S)")
# An accented letter standing alone is no Portuguese word ("à" and "é" are).
_LONE_ACCENTED = re.compile(r"(?<!\S)[ÁÂÃÊÍÓÔÕÚÇÈÌÒÙáâãêíóôõúçèìòù](?!\S)")
# An opening quote glued to a word with no closing quote on its line or the next.
_OPENING_QUOTE = re.compile(rf"(?<!\S)[“\"‘](?=[{_LETTER}])")
_CLOSING_QUOTE = re.compile(r"[”\"’]")


def cnpj_escrito(texto: str) -> Optional[str]:
    """O CNPJ de ``texto`` com a máscara (``00.000.000/0000-00``) quando é válido; senão None."""
    if not validar_cnpj(texto):
        return None
    return formatar_cnpj(limpar_cnpj(texto))


def _cpf_valid(digits: str) -> bool:
    """CPF check digits (mod 11 over weights 10..2, then 11..2); repeated digits are invalid."""
    if len(digits) != 11 or not digits.isdigit() or digits == digits[0] * 11:
        return False
    for size in (9, 10):
        total = sum(int(d) * w for d, w in zip(digits[:size], range(size + 1, 1, -1)))
        check = (total * 10) % 11 % 10
        if check != int(digits[size]):
            return False
    return True


def _repair_cnpj(match: "re.Match[str]") -> str:
    raw = match.group(0)
    if sum(c.isdigit() for c in raw) < _MIN_DIGITS_CNPJ:
        return raw
    written = cnpj_escrito(raw)
    if written is not None:
        # The number as written is valid: only stray spaces and line breaks go.
        return written if any(c.isspace() for c in raw) else raw
    repaired = raw.translate(_AS_DIGIT)
    if repaired != raw:
        written = cnpj_escrito(repaired)
        if written is not None:
            return written
    return raw  # check digits fail: left as read, and the verification will not use it


def _repair_cpf(match: "re.Match[str]") -> str:
    raw = match.group(0)
    if sum(c.isdigit() for c in raw) < _MIN_DIGITS_CPF:
        return raw
    digits = "".join(c for c in raw.translate(_AS_DIGIT) if c.isdigit())
    if (digits != "".join(c for c in raw if c.isdigit()) or any(c.isspace() for c in raw)) and _cpf_valid(digits):
        return f"{digits[:3]}.{digits[3:6]}.{digits[6:9]}-{digits[9:]}"
    return raw


def _repair_cep(match: "re.Match[str]") -> str:
    label, raw = match.groups()
    if sum(c.isdigit() for c in raw) < _MIN_DIGITS_CEP:
        return match.group(0)
    digits = re.sub(r"[\s.\-–]", "", raw).translate(_AS_DIGIT)
    # One stray space at most, and a dash only before the last three digits: a number
    # that merely follows the CEP is never taken into it.
    parts = re.split(r"[\-–]", raw)
    if (len(digits) != 8 or not digits.isdigit() or len(re.findall(r"\s+", raw.strip())) > 1
            or len(parts) > 2 or (len(parts) == 2 and len(parts[1].strip()) != 3)):
        return match.group(0)
    return f"{label}{digits[:5]}-{digits[5:]}"


def _drop_stray_quotes(text: str) -> str:
    out, last = [], 0
    for m in _OPENING_QUOTE.finditer(text):
        # The rest of its line and the next one.
        stop = text.find("\n", m.end())
        stop = -1 if stop < 0 else text.find("\n", stop + 1)
        if not _CLOSING_QUOTE.search(text, m.end(), len(text) if stop < 0 else stop):
            out.append(text[last:m.start()])
            last = m.end()
    out.append(text[last:])
    return "".join(out)


def _drop_lone_marks(match: "re.Match[str]") -> str:
    # Between two numbers a lone mark may be the number's own separator, read apart.
    text, start, end = match.string, match.start(), match.end()
    before = text[:start].rstrip()
    after = text[end:].lstrip()
    if before[-1:].isdigit() and after[:1].isdigit():
        return match.group(0)
    return ""


def limpar_texto_ocr(text: str) -> str:
    """Repara o texto de uma página lida por OCR para o extrator.

    - CNPJ e CPF com letras no lugar de dígitos ("O" por 0, "l" por 1...), espaços
      soltos, traço lido duas vezes ou quebra de linha no meio: o número reparado
      substitui o lido só quando os dígitos verificadores conferem; senão o texto
      lido fica como está. Nenhum número é inventado.
    - CEP depois do rótulo "CEP" com letras no lugar de dígitos, espaços soltos ou sem
      o traço: volta a ``00000-000`` quando são oito dígitos; um CEP com espaço junto ao
      traço ("09910- 720") perde o espaço.
    - Marcas de carimbo e rubrica: linhas só de marcas saem; marcas soltas entre
      palavras (``*``, ``!``, aspas...), coladas à borda de uma palavra ("Manoel!",
      ":um") ou uma letra acentuada sozinha ("Ê") saem; aspas de abertura sem
      fechamento na linha ou na seguinte saem; um ponto ou vírgula solto logo depois de
      outra pontuação ("Ltda., .") sai. Os demais pontos, vírgulas e traços ficam.
    """
    text = text.replace("\r\n", "\n").replace("\r", "\n").replace("\f", "\n")
    text = _CNPJ_SHAPED.sub(_repair_cnpj, text)
    text = _CPF_SHAPED.sub(_repair_cpf, text)
    text = _CEP_LABELLED.sub(_repair_cep, text)
    text = _CEP_SPACED.sub(r"\1-\2", text)
    text = _drop_stray_quotes(text)
    text = _MARKS_BEFORE_WORD.sub("", text)
    text = _MARKS_AFTER_WORD.sub("", text)
    text = _LONE_MARKS.sub(_drop_lone_marks, text)
    text = _LONE_ACCENTED.sub("", text)
    text = _DOUBLED_STOP.sub("", text)
    lines = [re.sub(r"[ \t]{2,}", " ", line).strip() for line in text.split("\n")]
    kept = [line for line in lines if not line or not _MARKS_ONLY.match(line)]
    return re.sub(r"\n{3,}", "\n\n", "\n".join(kept)).strip("\n")
