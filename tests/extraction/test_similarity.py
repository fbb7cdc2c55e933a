"""sorvane.extraction: page chunking, cosine similarity and similarity ranking."""
import math
from fractions import Fraction
from types import SimpleNamespace

import pytest
from hypothesis import given, settings, strategies as st

from sorvane import extraction as ex
from support.leak import assert_no_leak


def page(text, number=None, **extra):
    p = SimpleNamespace(text=text, **extra)
    if number is not None:
        p.metadata = {"page": number}
    return p


# ---------------------------------------------------------------------------
# chunk_pages
# ---------------------------------------------------------------------------

def windows(n, max_chars=2000, overlap=200):
    """Expected (start, end) windows of an n-character page."""
    if n <= max_chars:
        return [(0, n)]
    step = max_chars - max(0, min(overlap, max_chars - 1))
    return [(s, min(s + max_chars, n)) for s in range(0, n, step)]


@pytest.mark.parametrize("n, kwargs, expected", [
    (4500, {}, [(0, 2000), (1800, 3800), (3600, 4500)]),
    (2000, {}, [(0, 2000)]),
    (2001, {}, [(0, 2000), (1800, 2001)]),
    (3800, {}, [(0, 2000), (1800, 3800), (3600, 3800)]),    # the last lies inside the one before
    (12, {"max_chars": 10, "overlap": 5000}, [(i, min(i + 10, 12)) for i in range(12)]),
    (5, {"max_chars": 1, "overlap": 3}, [(i, i + 1) for i in range(5)]),
    (10, {"max_chars": 4, "overlap": -7}, [(0, 4), (4, 8), (8, 10)]),
    (10, {"max_chars": 4.9, "overlap": 1.99}, [(0, 4), (3, 7), (6, 10), (9, 10)]),   # int(): truncation
    (10, {"max_chars": 10**30}, [(0, 10)]),
    (10, {"max_chars": 3, "overlap": 10**30}, [(i, min(i + 3, 10)) for i in range(10)]),
    (10, {"max_chars": 3, "overlap": True}, [(0, 3), (2, 5), (4, 7), (6, 9), (8, 10)]),
])
def test_chunk_windows(n, kwargs, expected):
    text = "".join(chr(0x41 + i % 26) for i in range(n))
    chunks = ex.chunk_pages([page(text, 7)], **kwargs)
    assert [(c["page"], c["chunk"]) for c in chunks] == [(7, i) for i in range(len(expected))]
    assert [c["text"] for c in chunks] == [text[s:e] for s, e in expected]
    assert all(list(c) == ["text", "page", "chunk"] for c in chunks)


@settings(max_examples=150, deadline=None)
@given(st.text(st.characters() | st.sampled_from(["\ud800", "\x00", " ", "\u3000", "\U0001F600"]),
               max_size=60),
       st.integers(1, 12), st.integers(-3, 15))
def test_chunks_are_code_point_windows(text, max_chars, overlap):
    stripped = text.strip()
    chunks = ex.chunk_pages([page(text)], max_chars, overlap)
    assert [c["text"] for c in chunks] == (
        [stripped[s:e] for s, e in windows(len(stripped), max_chars, overlap)] if stripped else [])
    assert all(c["page"] == 1 for c in chunks)


def test_page_numbers_and_skipped_pages():
    pages = [
        page("x" * 4500),                       # 3 chunks, numbered 1
        page(" \t\n\u3000 "),                   # blanks only: no chunk
        page(None), page(""), page(0), SimpleNamespace(), {"text": "a dict page"},
        page("  curta  "),                      # count of chunks so far + 1 = 4
        page("outra", metadata={}),             # key missing: 5
        page("com número", 42),
        page("meta sem get? ok", metadata={"page": None}),
    ]
    chunks = ex.chunk_pages(pages)
    assert [(c["page"], c["chunk"]) for c in chunks] == [
        (1, 0), (1, 1), (1, 2), (4, 0), (5, 0), (42, 0), (None, 0)]
    assert chunks[3]["text"] == "curta"


def test_metadata_mapping_get_is_used():
    class Meta:
        def get(self, key, default):
            return f"{key}:{default}"
    assert ex.chunk_pages([page("a", metadata=Meta()), page("b", metadata=Meta())]) == [
        {"text": "a", "page": "page:1", "chunk": 0}, {"text": "b", "page": "page:2", "chunk": 0}]


def test_non_str_text_follows_its_own_methods():
    # bytes strip and slice like a str would: the rule is applied, not a type check
    assert ex.chunk_pages([page(b"  abcdef ")], 4, 1) == [
        {"text": b"abcd", "page": 1, "chunk": 0}, {"text": b"def", "page": 1, "chunk": 1}]

    class Text(str):
        def strip(self):
            return "patched"
    assert ex.chunk_pages([page(Text("  x  "))])[0]["text"] == "patched"


@pytest.mark.parametrize("bad, exc", [
    (page(5), AttributeError),                   # 5.strip()
    (page("texto", metadata=None), AttributeError),
    (page("texto", metadata={}.items()), AttributeError),
])
def test_bad_pages_raise(bad, exc):
    with pytest.raises(exc):
        ex.chunk_pages([page("ok"), bad])


def test_empty_page_is_skipped_before_metadata_is_read():
    assert ex.chunk_pages([page("  ", metadata=None)]) == []


@pytest.mark.parametrize("call, exc, msg", [
    (lambda: ex.chunk_pages([], max_chars=0), ValueError, "max_chars deve ser >= 1"),
    (lambda: ex.chunk_pages([page("x")], -(10**40)), ValueError, "max_chars deve ser >= 1"),
    (lambda: ex.chunk_pages([], 0.5), ValueError, "max_chars deve ser >= 1"),
    (lambda: ex.chunk_pages((), 10), TypeError, "Argument 'pages' has incorrect type (expected list, got tuple)"),
    (lambda: ex.chunk_pages([], "10"), TypeError, "Argument 'max_chars' has incorrect type (expected int, got str)"),
    (lambda: ex.chunk_pages([], 10, None), TypeError, "Argument 'overlap' has incorrect type (expected int, got NoneType)"),
    (lambda: ex.chunk_pages(), TypeError, "chunk_pages() takes at least 1 positional argument (0 given)"),
])
def test_chunk_pages_errors(call, exc, msg):
    with pytest.raises(exc) as e:
        call()
    assert str(e.value) == msg


# ---------------------------------------------------------------------------
# cosine_similarity
# ---------------------------------------------------------------------------

def ref_cosine(a, b):
    """The rule in plain Python."""
    if not a or not b or len(a) != len(b):
        return 0.0
    produto = sum(x * y for x, y in zip(a, b))
    norma_a = sum(x * x for x in a) ** 0.5
    norma_b = sum(y * y for y in b) ** 0.5
    if norma_a == 0 or norma_b == 0:
        return 0.0
    return produto / (norma_a * norma_b)


def same(x, y):
    return type(x) is type(y) and (x == y or (x != x and y != y))


@pytest.mark.parametrize("a, b, expected", [
    ([1, 0], [0, 1], 0.0),
    ([1, 2], [2, 4], 1.0),
    ([1.0, 2.0], [-1.0, -2.0], -1.0),
    ([0, 0], [1, 2], 0.0),
    ([0.0], [0.0], 0.0),
    ([1, 2], [1, 2, 3], 0.0),
    ([], [], 0.0),
    ([], [1], 0.0),
])
def test_cosine_examples(a, b, expected):
    assert ex.cosine_similarity(a, b) == pytest.approx(expected)
    assert type(ex.cosine_similarity(a=a, b=b)) is float


class Num(float):
    def __mul__(self, other):
        return 2 * float(self) * other
    __rmul__ = __mul__


class Int(int):
    def __mul__(self, other):
        return int(self) * other + 1
    __rmul__ = __mul__


numbers = st.one_of(
    st.floats(allow_nan=True, allow_infinity=True),
    st.floats(-1e6, 1e6),
    st.integers(-2**40, 2**40),
    st.integers(-2**70, 2**70),       # beyond 64 bits: the interpreter's arithmetic
    st.booleans(),
    st.sampled_from([2**62, -2**63, 3 * 2**61]),    # 64-bit products and sums overflow
)


@settings(max_examples=250, deadline=None)
@given(st.integers(1, 8).flatmap(lambda n: st.tuples(st.lists(numbers, min_size=n, max_size=n),
                                                      st.lists(numbers, min_size=n, max_size=n))))
def test_cosine_equals_the_python_rule_bit_for_bit(ab):
    a, b = ab
    try:
        expected = ref_cosine(a, b)
    except Exception as e:   # huge ints: OverflowError converting to float
        with pytest.raises(type(e)):
            ex.cosine_similarity(a, b)
        return
    assert same(ex.cosine_similarity(a, b), expected)


@pytest.mark.parametrize("a, b", [
    ([0.1] * 1536, [0.3, -0.2] * 768),
    ([1e16, 1.0, 1.0, 3], [1.0, 1.0, 1.0, 1.0]),          # compensated float sum, int terms after it
    ([2, 0.5, 7], [3, 1.5, True]),
    ([1e200, 1e200], [1e200, 1.0]),                         # overflow to inf / nan
    ([float("inf"), 1.0], [1.0, 1.0]),
    ([-0.0, 0.0], [-0.0, 1.0]),
    ([1e-160, 1e-161], [1e-160, 3e-170]),                   # subnormal squares
    ([Fraction(1, 3), 2], [Fraction(2, 7), 5]),
    ([Num(1.5), 2.0], [1.0, Num(-3.0)]),                     # float subclass with its own __mul__
    ([Int(3), 2, 0.5], [1, Int(-4), 2]),                     # int subclass with its own __mul__
    ([2**62, 2**62], [2, 2]),                               # 64-bit sums overflow
])
def test_cosine_special_inputs_match_python(a, b):
    assert same(ex.cosine_similarity(a, b), ref_cosine(a, b))


@pytest.mark.parametrize("a, b, exc", [
    ([1, "x"], [1, 2], TypeError),
    ([10**400], [1], OverflowError),
    ([None], [1.0], TypeError),
])
def test_cosine_arithmetic_errors(a, b, exc):
    with pytest.raises(exc):
        ex.cosine_similarity(a, b)


def test_cosine_list_mutated_by_an_element():
    def make():
        a = [1.0, 2.0, 3.0]

        class Shrink(float):
            def __mul__(self, other):
                a.clear()
                return float(self) * other
            __rmul__ = __mul__
        return a, [Shrink(1.0), 1.0, 1.0]
    assert same(ex.cosine_similarity(*make()), ref_cosine(*make()))


@pytest.mark.parametrize("call, msg", [
    (lambda: ex.cosine_similarity((1,), [1]), "Argument 'a' has incorrect type (expected list, got tuple)"),
    (lambda: ex.cosine_similarity([1], None), "Argument 'b' has incorrect type (expected list, got NoneType)"),
    (lambda: ex.cosine_similarity([1]), "cosine_similarity() takes exactly 2 positional arguments (1 given)"),
])
def test_cosine_argument_errors(call, msg):
    with pytest.raises(TypeError) as e:
        call()
    assert str(e.value) == msg


# ---------------------------------------------------------------------------
# top_k_por_similaridade
# ---------------------------------------------------------------------------

def ref_top_k(q, chunks, k):
    if not chunks:
        return []
    scores = [(i, ref_cosine(q, c)) for i, c in enumerate(chunks)]
    scores.sort(key=lambda p: p[1], reverse=True)
    return [i for i, _ in scores[:max(k, 1)]]


# unit vectors at known angles to q = [1, 0]: cosines 0.9, 0.5, 0.9
Q = [1.0, 0.0]
C = [[0.9, math.sqrt(1 - 0.81)], [0.5, math.sqrt(0.75)], [0.9, math.sqrt(1 - 0.81)]]


@pytest.mark.parametrize("k, expected", [
    (2, [0, 2]), (0, [0]), (-5, [0]), (1, [0]), (10, [0, 2, 1]), (10**30, [0, 2, 1]),
    (-(10**30), [0]), (2.7, [0, 2]),
])
def test_top_k_examples(k, expected):
    assert ex.top_k_por_similaridade(Q, C, k) == expected


def test_top_k_empty_and_degenerate():
    assert ex.top_k_por_similaridade([1.0], [], 0) == []
    assert ex.top_k_por_similaridade([], [[1.0], [2.0]], 5) == [0, 1]      # all 0.0: index order
    assert ex.top_k_por_similaridade([1, 2], [[1], [2, 4], [0, 0]], 3) == [1, 0, 2]


@settings(max_examples=150, deadline=None)
@given(st.lists(st.sampled_from([0.0, 1.0, -1.0, 0.5, 2, 1e308, float("inf"), float("nan"), True]),
                min_size=3, max_size=3),
       st.lists(st.lists(st.sampled_from([0.0, 1.0, -1.0, 0.5, 2, 1e308, float("inf"), float("nan")]),
                         min_size=2, max_size=4), max_size=12),
       st.integers(-2, 14))
def test_top_k_equals_the_python_rule(q, chunks, k):
    # ties, zero vectors, length mismatches, NaN scores (ordered as list.sort orders them)
    assert ex.top_k_por_similaridade(q, chunks, k) == ref_top_k(q, chunks, k)


def test_top_k_large_matches_rule():
    import random
    rnd = random.Random(5)
    q = [rnd.uniform(-1, 1) for _ in range(64)]
    chunks = [[rnd.uniform(-1, 1) for _ in range(64)] for _ in range(300)]
    chunks += [list(chunks[7]), [round(x, 1) for x in chunks[3]], [int(x * 10) for x in q]]
    for k in (1, 5, 40, 300, 1000):
        assert ex.top_k_por_similaridade(q, chunks, k) == ref_top_k(q, chunks, k)


@pytest.mark.parametrize("change", ["grow", "shrink", "replace"])
def test_top_k_question_changed_by_an_element(change):
    # An element's arithmetic changes the question vector between chunks: later
    # chunks are compared with the question as it is then, as in the plain rule.
    def make():
        q = [1.0, 2.0, 3.0]

        class Meddler(float):
            def __rmul__(self, other):
                if change == "grow":
                    q.append(1.0)
                elif change == "shrink":
                    del q[1:]
                else:
                    q[:] = [3.0, 2.0, 1.0]
                return float(self) * other
            __mul__ = __rmul__
        chunks = [[1.0, 2.0, 3.0], [Meddler(1.0), 0.0, 0.0], [1.0, 2.0, 3.0],
                  [1.0, 2.0, 3.0, 4.0], [1.0], [3.0, 2.0, 1.0]]
        return q, chunks
    assert ex.top_k_por_similaridade(*make(), 6) == ref_top_k(*make(), 6)


def test_top_k_uses_cosine_similarity_by_name(monkeypatch):
    calls = []

    def fake(a, b):
        calls.append(b)
        return {"x": 1, "y": 3, "z": 2}[b]
    monkeypatch.setattr(ex, "cosine_similarity", fake)
    assert ex.top_k_por_similaridade([], ["x", "y", "z"], 2) == [1, 2]
    assert calls == ["x", "y", "z"]
    monkeypatch.setattr(ex, "cosine_similarity", lambda a, b: 1j)
    with pytest.raises(TypeError):
        ex.top_k_por_similaridade([], [[1], [2]], 1)


def test_top_k_chunk_vector_must_be_a_list():
    with pytest.raises(TypeError) as e:
        ex.top_k_por_similaridade([1.0], [[1.0], (1.0,)], 1)
    assert str(e.value) == "Argument 'b' has incorrect type (expected list, got tuple)"


@pytest.mark.parametrize("call, msg", [
    (lambda: ex.top_k_por_similaridade([1.0], [[1.0]]),
     "top_k_por_similaridade() takes exactly 3 positional arguments (2 given)"),
    (lambda: ex.top_k_por_similaridade((1.0,), [], 1),
     "Argument 'pergunta_embedding' has incorrect type (expected list, got tuple)"),
    (lambda: ex.top_k_por_similaridade([1.0], [], "3"),
     "Argument 'k' has incorrect type (expected int, got str)"),
    (lambda: ex.top_k_por_similaridade([1.0], [], None),
     "Argument 'k' has incorrect type (expected int, got NoneType)"),
])
def test_top_k_argument_errors(call, msg):
    with pytest.raises(TypeError) as e:
        call()
    assert str(e.value) == msg


def test_no_leaks():
    text = "Cláusula primeira — objeto do contrato. " * 150
    pages = [page(text, i) for i in range(5)] + [page("  "), page("curta")]
    q = [0.1 * i for i in range(64)]
    chunks = [[0.01 * (i + j) for j in range(64)] for i in range(20)]
    mixed = [[1, 2.5, True] * 4, [2**70, 1, 0] * 4, [Fraction(1, 3), 1, 1] * 4]
    assert_no_leak(lambda: ex.chunk_pages(pages, 500, 50), calls=500)
    assert_no_leak(lambda: ex.chunk_pages([page(5)]))
    assert_no_leak(lambda: ex.chunk_pages([], 0))
    assert_no_leak(lambda: ex.cosine_similarity(q, chunks[3]))
    assert_no_leak(lambda: ex.cosine_similarity(mixed[0], mixed[1]))
    assert_no_leak(lambda: ex.cosine_similarity(mixed[2], mixed[0]))
    assert_no_leak(lambda: ex.cosine_similarity([1, "x"], [1, 2]))
    assert_no_leak(lambda: ex.top_k_por_similaridade(q, chunks, 5), calls=500)
    assert_no_leak(lambda: ex.top_k_por_similaridade(mixed[0], mixed + [[float("nan")] * 12], 2))
    assert_no_leak(lambda: ex.top_k_por_similaridade(q, [q, (1,)], 2))
