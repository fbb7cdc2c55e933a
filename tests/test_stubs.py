"""The committed .pyi stubs of the native modules agree with the built modules."""
import ast
import importlib
import inspect
import pathlib
import sys

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tools"))
import gen_stubs  # noqa: E402


def stub_params(node: ast.FunctionDef) -> list[tuple[str, object]]:
    args = node.args
    positional = args.posonlyargs + args.args
    defaults = [inspect.Parameter.empty] * (len(positional) - len(args.defaults))
    defaults += [ast.literal_eval(d) for d in args.defaults]
    return [(a.arg, d) for a, d in zip(positional, defaults)]


def live_params(obj) -> list[tuple[str, object]]:
    return [(p.name, p.default) for p in inspect.signature(obj).parameters.values()]


def defs(body) -> dict[str, ast.FunctionDef]:
    return {n.name: n for n in body if isinstance(n, ast.FunctionDef)}


@pytest.mark.parametrize("module", gen_stubs.MODULES)
def test_stub_matches_built_module(module):
    mod = importlib.import_module(module)
    tree = ast.parse(gen_stubs.stub_path(module).read_text(encoding="utf-8"))
    scopes = [(mod, defs(tree.body), gen_stubs.native_functions(mod))]
    for node in tree.body:
        if isinstance(node, ast.ClassDef) and isinstance(getattr(mod, node.name, None), type):
            cls = getattr(mod, node.name)
            scopes.append((cls, defs(node.body), gen_stubs.native_members(cls)))
    for owner, stubbed, live in scopes:
        assert set(live) <= set(stubbed), owner                               # nothing unstubbed
        assert all(hasattr(owner, n) for n in stubbed), owner                 # nothing stale
        for name, obj in live.items():
            assert stub_params(stubbed[name]) == live_params(obj), f"{owner}.{name}"
    # And the generator reproduces the stub as committed.
    assert gen_stubs.render(module) == gen_stubs.stub_path(module).read_text(encoding="utf-8")


def test_native_defaults_are_the_python_layers():
    """The checker declares its provider defaults in C++ (its docstring shows them); they
    are the engine's and the command line's, named once in ``sorvane.providers``."""
    from sorvane import providers
    from sorvane.contract.checker import ContractChecker
    from sorvane.engine.core import Sorvane

    checker = inspect.signature(ContractChecker).parameters
    assert checker["model"].default == providers.DEFAULT_MODEL
    assert checker["azure_api_version"].default == providers.DEFAULT_AZURE_API_VERSION
    assert inspect.signature(Sorvane).parameters["model"].default == providers.DEFAULT_MODEL
