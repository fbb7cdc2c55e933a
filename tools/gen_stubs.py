"""Regenerate the .pyi stubs of the native modules from the built modules.

    python tools/gen_stubs.py           # rewrite the stubs in src/
    python tools/gen_stubs.py --check   # exit 1 and show a diff when a stub is stale

Each function and method of a stub is rewritten from ``inspect.signature`` of the
built object (parameter names, order, kinds and default values, as the native
declaration gives them); its annotations, decorators and body are kept from the
stub, matched by parameter name. Native functions a stub lacks are added, stub
functions the module no longer has are dropped. Everything else in a stub (module
docstring, imports, attributes) is left as written.
"""
from __future__ import annotations

import argparse
import ast
import difflib
import importlib
import inspect
import pathlib
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
SRC = ROOT / "src"

MODULES = (
    "sorvane.extraction",
    "sorvane.resilience",
    "sorvane.contract.checker",
    "sorvane.contract.countries.br.cnpj",
    "sorvane.contract.countries.br.ie",
    "sorvane.contract.countries.br.keywords",
    "sorvane.contract.countries.br._registro",
)

WIDTH = 100


def stub_path(module: str) -> pathlib.Path:
    return SRC.joinpath(*module.split(".")).with_suffix(".pyi")


def is_native(obj) -> bool:
    """A callable whose signature comes from a native declaration."""
    return callable(obj) and getattr(obj, "__text_signature__", None) is not None


def native_functions(mod) -> dict[str, object]:
    return {k: v for k, v in vars(mod).items() if is_native(v) and getattr(v, "__module__", None) == mod.__name__}


def native_members(cls) -> dict[str, object]:
    out = {}
    for k, v in vars(cls).items():
        target = v.fget if isinstance(v, property) else v
        if is_native(target) and getattr(target, "__module__", None) == cls.__module__:
            out[k] = target
    return out


def render_default(value) -> str:
    if isinstance(value, str):
        text = repr(value)
        if '"' not in value:
            text = '"' + text[1:-1].replace("\\'", "'") + '"'
        return text
    return repr(value)


def render_def(name: str, sig: inspect.Signature, old: ast.FunctionDef | None, source: str, indent: str) -> str:
    annotations: dict[str, str] = {}
    returns = None
    decorators: list[str] = []
    body = None
    if old is not None:
        for a in old.args.posonlyargs + old.args.args + old.args.kwonlyargs:
            if a.annotation is not None:
                annotations[a.arg] = ast.get_source_segment(source, a.annotation)
        if old.returns is not None:
            returns = ast.get_source_segment(source, old.returns)
        decorators = ["@" + ast.get_source_segment(source, d) for d in old.decorator_list]
        first = old.body[0]
        if not (len(old.body) == 1 and isinstance(first, ast.Expr) and isinstance(first.value, ast.Constant)
                and first.value.value is Ellipsis):
            body = [ast.get_source_segment(source, stmt, padded=False) for stmt in old.body]

    params = []
    seen_kw_only = False
    for p in sig.parameters.values():
        if p.kind is p.KEYWORD_ONLY and not seen_kw_only:
            params.append("*")
            seen_kw_only = True
        text = p.name
        if p.kind is p.VAR_POSITIONAL:
            text = "*" + text
        elif p.kind is p.VAR_KEYWORD:
            text = "**" + text
        ann = annotations.get(p.name)
        if ann is not None:
            text += f": {ann}"
        if p.default is not p.empty:
            text += (" = " if ann is not None else "=") + render_default(p.default)
        params.append(text)
        if p.kind is p.POSITIONAL_ONLY and (
            not any(q.kind is q.POSITIONAL_ONLY for q in list(sig.parameters.values())[len(params):])
        ):
            params.append("/")

    tail = f" -> {returns}" if returns else ""
    end = ":" if body else ": ..."
    lines = [indent + d for d in decorators]
    one = f"{indent}def {name}({', '.join(params)}){tail}{end}"
    if len(one) <= WIDTH:
        lines.append(one)
    else:
        wrapped = f"{indent}    {', '.join(params)}"
        if len(wrapped) <= WIDTH:
            lines += [f"{indent}def {name}(", wrapped, f"{indent}){tail}{end}"]
        else:
            lines.append(f"{indent}def {name}(")
            lines += [f"{indent}    {p}," for p in params]
            lines.append(f"{indent}){tail}{end}")
    for stmt in body or ():
        lines += [indent + "    " + ln if ln else ln for ln in stmt.splitlines()]
    return "\n".join(lines)


def render(module: str) -> str:
    """The stub of `module` with its native signatures regenerated."""
    mod = importlib.import_module(module)
    path = stub_path(module)
    source = path.read_text(encoding="utf-8")
    tree = ast.parse(source)
    lines = source.splitlines()
    edits: list[tuple[int, int, str]] = []  # (first line, last line) 1-based, replacement

    def span(node) -> tuple[int, int]:
        first = min([node.lineno] + [d.lineno for d in getattr(node, "decorator_list", [])])
        return first, node.end_lineno

    def regenerate(owner, body, live: dict[str, object], indent: str, insert_after: int) -> None:
        done = set()
        for node in body:
            if not isinstance(node, ast.FunctionDef):
                continue
            first, last = span(node)
            obj = live.get(node.name)
            if obj is None:
                # Kept when the name is bound to something else than a native callable
                # (a Python helper); dropped when the module no longer has it.
                if not hasattr(owner, node.name):
                    edits.append((first, last, None))
                continue
            edits.append((first, last, render_def(node.name, inspect.signature(obj), node, source, indent)))
            done.add(node.name)
        missing = [n for n in live if n not in done]
        if missing:
            text = "\n".join(render_def(n, inspect.signature(live[n]), None, source, indent) for n in missing)
            edits.append((insert_after + 1, insert_after, text))

    live_funcs = native_functions(mod)
    regenerate(mod, tree.body, live_funcs, "", len(lines))
    for node in tree.body:
        if isinstance(node, ast.ClassDef):
            cls = getattr(mod, node.name, None)
            if isinstance(cls, type):
                regenerate(cls, node.body, native_members(cls), "    ", node.end_lineno)

    for first, last, text in sorted(edits, key=lambda e: (e[0], e[1]), reverse=True):
        new = [] if text is None else text.splitlines()
        lines[first - 1:last] = new
    return "\n".join(lines) + "\n"


def main(argv: list[str]) -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--check", action="store_true", help="only report stale stubs")
    args = ap.parse_args(argv)
    stale = 0
    for module in MODULES:
        path = stub_path(module)
        old = path.read_text(encoding="utf-8")
        new = render(module)
        if new == old:
            continue
        stale += 1
        if args.check:
            rel = path.relative_to(ROOT)
            sys.stdout.writelines(difflib.unified_diff(old.splitlines(True), new.splitlines(True), f"a/{rel}", f"b/{rel}"))
        else:
            path.write_text(new, encoding="utf-8")
            print(f"wrote {path.relative_to(ROOT)}")
    return 1 if args.check and stale else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
