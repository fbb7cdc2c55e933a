"""sorvane.extraction: context signatures, question groups, batch prompt and batch schema."""
import sys
from types import SimpleNamespace as NS

import pytest

from sorvane import extraction as ex
from support.leak import assert_no_leak


def question(id="q", name="Pergunta", prompt="Responda: {texto}", description=None, **extra):
    return NS(config=NS(id=id, name=name, description=description), user_prompt=prompt, **extra)


def rng(start, end, from_position=None):
    return NS(start=start, end=end, from_position=from_position)


# ---------------------------------------------------------------------------
# context_signature
# ---------------------------------------------------------------------------

@pytest.mark.parametrize("extra, expected", [
    ({}, ((), None)),
    ({"keywords": None, "page_range": None}, ((), None)),
    ({"keywords": [], "page_range": 0}, ((), None)),
    ({"keywords": ["b", "a", "b"]}, (("a", "b", "b"), None)),
    ({"keywords": ("z", "y")}, (("y", "z"), None)),
    ({"keywords": {"c": 1, "a": 2}}, (("a", "c"), None)),
    ({"page_range": rng(1, 3, "end")}, ((), (1, 3, "end"))),
])
def test_context_signature(extra, expected):
    assert ex.context_signature(question(**extra)) == expected
    assert ex.context_signature(NS(**extra)) == expected          # nothing else is read


def test_context_signature_errors():
    with pytest.raises(TypeError):
        ex.context_signature(NS(keywords=["a", 1]))
    with pytest.raises(AttributeError):
        ex.context_signature(NS(page_range=NS(start=1, end=2)))
    with pytest.raises(TypeError):
        ex.context_signature(NS(keywords=5))
    with pytest.raises(TypeError) as e:
        ex.context_signature()
    assert str(e.value) == "context_signature() takes exactly 1 positional argument (0 given)"


# ---------------------------------------------------------------------------
# group_questions
# ---------------------------------------------------------------------------

def test_group_questions_batches_by_signature():
    a, b = {"keywords": ["x", "y"]}, {"keywords": ["y"], "page_range": rng(0, 2)}
    q1, q2, q3, q4, q5 = (question(id=str(i), **s) for i, s in enumerate([a, b, a, a, b], 1))
    q3.keywords = ["y", "x"]                        # same signature, other order
    batches = ex.group_questions([q1, q2, q3, q4, q5], 2)
    assert batches == [[q1, q3], [q4], [q2, q5]]
    assert batches[0][0] is q1
    assert ex.group_questions([q1, q2, q3, q4, q5], 10**30) == [[q1, q3, q4], [q2, q5]]
    assert ex.group_questions([q1, q2, q3, q4, q5], 3.9) == [[q1, q3, q4], [q2, q5]]


@pytest.mark.parametrize("per_call", [1, 0, -3, 1.9, -(10**30), True])
def test_group_questions_one_per_batch(per_call):
    qs = [question(id=str(i)) for i in range(4)]        # all share a context
    assert ex.group_questions(qs, per_call) == [[q] for q in qs]


def test_group_questions_edges(monkeypatch):
    assert ex.group_questions([], 5) == []
    with pytest.raises(TypeError):                        # unhashable signature
        ex.group_questions([question(page_range=rng([1], 2))], 2)
    assert len(ex.group_questions([question(page_range=rng([1], 2))], 1)) == 1
    monkeypatch.setattr(ex, "context_signature", lambda q: q.config.id[0])
    qs = [question(id=i) for i in ["a1", "b1", "a2", "b2", "a3"]]
    assert ex.group_questions(qs, 5) == [[qs[0], qs[2], qs[4]], [qs[1], qs[3]]]


# ---------------------------------------------------------------------------
# build_batch_prompt
# ---------------------------------------------------------------------------

def test_build_batch_prompt():
    qs = [
        question("partes", "Partes", "  Liste as partes de {texto} e {texto}.  ", "nome e CNPJ"),
        question("valor", "Valor", "Qual o valor?\n{texto}"),
        question(7, "Vigência ", "{texto}", "   "),
        question("x", 3.5, "ok", "anotação\t "),
    ]
    assert ex.build_batch_prompt(qs, "Texto do contrato\n") == (
        "Responda cada pergunta abaixo com base no documento.\n"
        "\n"
        "1. [partes] Partes: Liste as partes de  e . nome e CNPJ\n"
        "2. [valor] Valor: Qual o valor?\n"
        "3. [7] Vigência :\n"
        "4. [x] 3.5: ok anotação\n"
        "\n"
        "DOCUMENTO:\n"
        "Texto do contrato\n")


@pytest.mark.parametrize("qs, texto, expected", [
    ([], "T", "Responda cada pergunta abaixo com base no documento.\n\n\nDOCUMENTO:\nT"),
    ([question("a", "A", "p")], "", "Responda cada pergunta abaixo com base no documento.\n\n1. [a] A: p\n\nDOCUMENTO:\n"),
    ([question("ü", "名前", "質問 {texto}", "😀")], "ß\ud800",
     "Responda cada pergunta abaixo com base no documento.\n\n1. [ü] 名前: 質問 😀\n\nDOCUMENTO:\nß\ud800"),
    ([question("a", "A", "p\u3000", "nota\u3000")], "",
     "Responda cada pergunta abaixo com base no documento.\n\n1. [a] A: p nota\n\nDOCUMENTO:\n"),
])
def test_build_batch_prompt_edges(qs, texto, expected):
    got = ex.build_batch_prompt(qs, texto)
    assert got == expected
    assert hash(got) == hash(expected)       # the result is a well-formed str


def test_build_batch_prompt_values_go_through_str():
    class Prompt:
        def replace(self, old, new):
            return NS(strip=lambda: "pedido")

    class Id:
        def __str__(self):
            return "ID"

    q = NS(config=NS(id=Id(), name=None, description=0), user_prompt=Prompt())
    assert ex.build_batch_prompt([q], "").split("\n")[2] == "1. [ID] None: pedido"


@pytest.mark.parametrize("q", [
    NS(user_prompt="p"),
    NS(config=NS(name="n"), user_prompt="p"),
    NS(config=NS(id="i"), user_prompt="p"),
    NS(config=NS(id="i", name="n")),
    NS(config=NS(id="i", name="n"), user_prompt=None),
])
def test_build_batch_prompt_missing_attributes(q):
    with pytest.raises(AttributeError):
        ex.build_batch_prompt([q], "t")


@pytest.mark.parametrize("call, msg", [
    (lambda: ex.build_batch_prompt((), "t"), "Argument 'questions' has incorrect type (expected list, got tuple)"),
    (lambda: ex.build_batch_prompt([], b"t"), "Argument 'texto' has incorrect type (expected str, got bytes)"),
    (lambda: ex.group_questions([], "2"), "Argument 'per_call' has incorrect type (expected int, got str)"),
    (lambda: ex.group_questions([]), "group_questions() takes exactly 2 positional arguments (1 given)"),
    (lambda: ex.build_batch_schema(None), "Argument 'questions' has incorrect type (expected list, got NoneType)"),
])
def test_argument_errors(call, msg):
    with pytest.raises(TypeError) as e:
        call()
    assert str(e.value) == msg


# ---------------------------------------------------------------------------
# build_batch_schema
# ---------------------------------------------------------------------------

def test_build_batch_schema():
    import pydantic

    class Partes(pydantic.BaseModel):
        nomes: list[str]

    qs = [question("partes", "Partes", response_model=Partes),
          question("valor", "Valor", response_model=None),
          question("data", "Data"),
          question("valor", 12, response_model=float)]        # replaces the first "valor", keeps its place
    model = ex.build_batch_schema(qs)
    assert issubclass(model, pydantic.BaseModel)
    assert model.__name__ == "RespostasEmLote" and model.__module__ == "sorvane.extraction"
    fields = model.model_fields
    assert list(fields) == ["partes", "valor", "data"]
    assert [(f.annotation, f.description, f.is_required()) for f in fields.values()] == [
        (Partes, "Resposta de: Partes", True), (float, "Resposta de: 12", True),
        (str, "Resposta de: Data", True)]
    obj = model(partes={"nomes": ["A"]}, valor="1.5", data="hoje")
    assert obj.partes.nomes == ["A"] and obj.valor == 1.5
    assert ex.build_batch_schema(qs) is not model
    assert list(ex.build_batch_schema([]).model_fields) == []


def test_build_batch_schema_errors():
    with pytest.raises(TypeError):
        ex.build_batch_schema([question(id=1)])
    with pytest.raises(AttributeError):
        ex.build_batch_schema([NS(config=NS(id="a"))])
    with pytest.raises(AttributeError):
        ex.build_batch_schema([NS(config=NS(name="a"))])


def test_build_batch_schema_imports_pydantic_when_it_runs(monkeypatch):
    monkeypatch.setitem(sys.modules, "pydantic", None)
    with pytest.raises(ImportError):
        ex.build_batch_schema([question()])
    monkeypatch.undo()
    assert ex.build_batch_schema([question()]).__name__ == "RespostasEmLote"


def test_no_leaks():
    qs = [question(str(i), f"Nome {i}", "Pergunta {texto} número %d" % i, "nota" if i % 2 else None,
                   keywords=["b", "a"][: i % 3], page_range=rng(1, 2) if i % 4 else None)
          for i in range(12)]
    assert_no_leak(lambda: ex.context_signature(qs[5]))
    assert_no_leak(lambda: ex.context_signature(NS(keywords=[1, "a"])))
    assert_no_leak(lambda: ex.group_questions(qs, 3))
    assert_no_leak(lambda: ex.group_questions(qs, 1))
    assert_no_leak(lambda: ex.group_questions([question(page_range=rng([1], 2))], 2))
    assert_no_leak(lambda: ex.build_batch_prompt(qs, "documento " * 100), calls=1000)
    assert_no_leak(lambda: ex.build_batch_prompt([NS(config=NS(id=1, name=2))], ""))

    # The prompt builder's other ways: wide texts trimmed by the right strip, a template
    # that is a str subclass or another object (its own replace and strip), and a template
    # whose replace raises.
    class Template(str):
        pass

    class Odd:
        def replace(self, old, new):
            return NS(strip=lambda: 7)

    class Broken:
        def replace(self, old, new):
            raise RuntimeError("replace")

    wide = [question("𝐀", "Ação\u2003", "  {texto} Pergunta ü €  ", "nota 𝐁  "),
            question("b", Template("Nome"), Template("  {texto} x  ")), question("c", "n", Odd())]
    assert_no_leak(lambda: ex.build_batch_prompt(wide, "documento ü"))
    assert_no_leak(lambda: ex.build_batch_prompt([question(prompt=Broken())], "x"))
    assert_no_leak(lambda: ex.build_batch_schema(qs[:3]), calls=300, warmup=50, slack=200)
    assert_no_leak(lambda: ex.build_batch_schema([question(id=1)]), calls=300, warmup=50, slack=200)
