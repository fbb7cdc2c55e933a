"""The versioned JSON Schema of ``sorvane-verificar --json``: shipped in the package, and what
the command prints (one document, a batch with documents that could not be verified, the
``--output`` lines) follows it."""
import copy
import json
import runpy
from importlib import resources

import pytest
from jsonschema import Draft202012Validator

from sorvane.contract import cli
from support.cli import ROOT, run_cli


@pytest.fixture(scope="module")
def schema():
    shipped = resources.files("sorvane.contract").joinpath("schemas", "resultado-v2.schema.json")
    data = json.loads(shipped.read_text(encoding="utf-8"))
    Draft202012Validator.check_schema(data)
    assert cli.RESULT_SCHEMA.read_text(encoding="utf-8") == shipped.read_text(encoding="utf-8")
    return data


def validator(schema, definition=None):
    if definition is None:
        return Draft202012Validator(schema)
    return Draft202012Validator({"$ref": f"#/$defs/{definition}", "$defs": schema["$defs"]})


def errors(v, instance):
    return [f"{list(e.absolute_path)}: {e.message}" for e in v.iter_errors(instance)]


def run_json(capsys, *args):
    cli.main(["--json", *map(str, args)])
    return json.loads(capsys.readouterr().out)


def test_what_the_command_prints_follows_the_schema(sample, clean_env, schema, tmp_path, capsys):
    base = ["--provider", "local", "--registry", sample.db]
    v = validator(schema)
    singles = [run_json(capsys, *base, sample.pdf[name]) for name in ("aprovado", "reprovado", "pendente")]
    assert [r["resultado_final"] for r in singles] == ["APROVADO", "REPROVADO", "PENDENTE"]
    for result in singles:
        assert errors(v, result) == []

    broken = tmp_path / "quebrado.pdf"
    broken.write_bytes(b"%PDF-1.7\n% truncated")
    out = tmp_path / "saida.jsonl"
    batch = run_json(capsys, *base, "--output", out, sample.pdf["aprovado"], broken, tmp_path / "sumiu.pdf")
    assert [r["resultado_final"] for r in batch] == ["APROVADO", "PENDENTE", "PENDENTE"]
    assert errors(v, batch) == []
    lines = [json.loads(l) for l in out.read_text(encoding="utf-8").splitlines()]
    assert len(lines) == 3 and all(errors(validator(schema, "linha"), l) == [] for l in lines)


@pytest.fixture(scope="module")
def approved(sample):
    proc = run_cli("--json", "--provider", "local", "--registry", sample.db, sample.pdf["aprovado"])
    assert proc.returncode == 0, proc.stderr
    return json.loads(proc.stdout)


@pytest.mark.parametrize(
    "change",
    [
        lambda r: r.update(resultado_final="APROVADA"),
        lambda r: r.update(chave_nova=1),
        lambda r: r.pop("justificativa"),
        lambda r: r["empresas"][0].update(cnpj_encontrado="sim"),
        lambda r: r["metricas"].update(tokens=-1),
        lambda r: r["assinaturas"][0]["campos"][0].update(status="ok"),
        lambda r: r["metricas"].update(ocr={"paginas": [{"pagina": 1, "confianca": 101.0, "baixa_confianca": False}],
                                            "confianca_media": 101.0, "limiar_confianca": 80.0}),
        lambda r: r["metricas"].update(ocr={"paginas": [], "confianca_media": 90.0, "limiar_confianca": 80.0}),
        lambda r: r["metricas"].update(ocr={"paginas": [{"pagina": 1, "confianca": 90.0}],
                                            "confianca_media": 90.0, "limiar_confianca": 80.0}),
    ],
    ids=["verdict", "unknown key", "missing key", "company flag type", "negative tokens", "field status",
         "ocr confidence over 100", "ocr without pages", "ocr page without its flag"],
)
def test_the_schema_catches_a_result_that_drifts(approved, schema, change):
    drifted = copy.deepcopy(approved)
    change(drifted)
    assert errors(validator(schema), drifted)
    assert errors(validator(schema), [{"path": "x.pdf", **drifted}])


def test_a_scanned_contract_result_follows_the_schema(sample, schema, tmp_path):
    scan_pdf = runpy.run_path(str(ROOT / "tools" / "scan_pdf.py"))["scan_pdf"]
    scanned = scan_pdf(sample.pdf["aprovado"], tmp_path / "escaneado.pdf", dpi=300, seed=0)
    out = tmp_path / "saida.jsonl"
    proc = run_cli("--json", "--provider", "local", "--registry", sample.db, "--output", out, scanned, timeout=300)
    assert proc.returncode == 0, proc.stderr
    result = json.loads(proc.stdout)
    assert [p["pagina"] for p in result["metricas"]["ocr"]["paginas"]] == [1, 2]
    assert errors(validator(schema), result) == []
    (line,) = [json.loads(l) for l in out.read_text(encoding="utf-8").splitlines()]
    assert line["metricas"]["ocr"] == result["metricas"]["ocr"]
    assert errors(validator(schema, "linha"), line) == []
