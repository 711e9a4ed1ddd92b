"""The typing stubs describe exactly what the compiled modules export."""

import ast
import importlib
import inspect
import pathlib
import pydoc
import re

import pytest

import korvane
from reference.platform import MISSING, needs_torch

PKG = pathlib.Path(korvane.__file__).resolve().parent
# anomfit imports torch when it loads.
MODULE_PARAMS = ["image", "pointscan", pytest.param("anomfit", marks=needs_torch)]
MODULES = ["image", "pointscan"] + ([] if MISSING else ["anomfit"])
# Stands in for the anomfit cases where the module cannot load.
SKIPPED_ANOMFIT = [] if not MISSING else [pytest.param(None, None, marks=needs_torch, id="anomfit")]
SKIPPED_ANOMFIT_FN = [] if not MISSING else [pytest.param(None, marks=needs_torch, id="anomfit")]
# Special methods that are part of a class's public face.
PUBLIC_DUNDERS = {"__init__", "__call__", "__getitem__", "__len__"}


def stub_tree(name):
    path = PKG / f"{name}.pyi"
    assert path.exists(), f"{path.name} is not installed beside the module"
    return ast.parse(path.read_text())


def public(names):
    return [n for n in names if not n.startswith("_") or n in PUBLIC_DUNDERS]


def stub_members(node):
    members = {}
    for item in node.body:
        if isinstance(item, (ast.FunctionDef, ast.ClassDef)):
            members[item.name] = item
        elif isinstance(item, ast.AnnAssign):
            members[item.target.id] = item
    return members


def runtime_params(obj):
    """(names, defaults) of a callable from inspect.signature, which must work on every public
    callable; every parameter binds by position or keyword."""
    sig = inspect.signature(obj)
    params = [p for p in sig.parameters.values() if p.name != "self"]
    kinds = {p.name: p.kind for p in params if p.kind is not inspect.Parameter.POSITIONAL_OR_KEYWORD}
    assert not kinds, f"parameters not bound by position or keyword: {kinds}"
    return [p.name for p in params], {p.name: p.default for p in params
                                      if p.default is not inspect.Parameter.empty}


def ast_params(fn):
    args = [a for a in fn.args.args if a.arg != "self"]
    defaults = dict(zip([a.arg for a in fn.args.args][-len(fn.args.defaults):] if fn.args.defaults else [],
                        [ast.literal_eval(d) for d in fn.args.defaults]))
    return [a.arg for a in args], defaults


@pytest.mark.parametrize("name", MODULE_PARAMS)
def test_stub_names_exactly_the_module_exports(name):
    module = importlib.import_module(f"korvane.{name}")
    stub = stub_members(stub_tree(name))
    assert list(stub) == public(vars(module)), "module-level names differ from the stub"


def cases():
    for name in MODULES:
        module = importlib.import_module(f"korvane.{name}")
        stub = stub_members(stub_tree(name))
        for member, node in stub.items():
            obj = getattr(module, member)
            if isinstance(node, ast.ClassDef):
                yield pytest.param(obj, node, id=f"{name}.{member}")


@pytest.mark.parametrize("cls, node", [*cases(), *SKIPPED_ANOMFIT])
def test_class_stubs_match_methods_and_signatures(cls, node):
    members = stub_members(node)
    methods = {k for k, v in members.items() if isinstance(v, ast.FunctionDef)}
    runtime = {k for k, v in vars(cls).items() if callable(v) and k in public([k])}
    assert methods == runtime
    # Attributes the class itself defines (properties, descriptors) are annotated in the stub.
    descriptors = {k for k, v in vars(cls).items()
                   if not k.startswith("_") and not callable(v) and hasattr(v, "__get__")}
    assert descriptors <= set(members)
    for method in methods:
        assert ast_params(members[method]) == runtime_params(getattr(cls, method)), method
    # The class itself reports its constructor's parameters, as a Python class does.
    if "__init__" in methods:
        assert ast_params(members["__init__"]) == runtime_params(cls)


@pytest.mark.parametrize("cls, node", [*cases(), *SKIPPED_ANOMFIT])
def test_help_lists_the_methods_as_methods(cls, node):
    # As for a class written in Python: no "static methods", no "method of ... instance".
    methods = {k for k, v in stub_members(node).items() if isinstance(v, ast.FunctionDef)}
    kinds = {name: kind for name, kind, owner, _ in pydoc.classify_class_attrs(cls) if owner is cls}
    assert {m: kinds[m] for m in methods} == {m: "method" for m in methods}
    assert " instance\n" not in pydoc.render_doc(cls, renderer=pydoc.plaintext)


@pytest.mark.parametrize("name", MODULE_PARAMS)
def test_function_stubs_match_signatures(name):
    module = importlib.import_module(f"korvane.{name}")
    for member, node in stub_members(stub_tree(name)).items():
        if isinstance(node, ast.FunctionDef):
            assert ast_params(node) == runtime_params(getattr(module, member)), member


def public_callables():
    for name in MODULES:
        module = importlib.import_module(f"korvane.{name}")
        for member, node in stub_members(stub_tree(name)).items():
            obj = getattr(module, member)
            if isinstance(node, ast.FunctionDef):
                yield pytest.param(obj, id=f"{name}.{member}")
            elif isinstance(node, ast.ClassDef):
                for method, item in stub_members(node).items():
                    if isinstance(item, ast.FunctionDef) and method in vars(obj):
                        yield pytest.param(vars(obj)[method], id=f"{name}.{member}.{method}")


@pytest.mark.parametrize("fn", [*public_callables(), *SKIPPED_ANOMFIT_FN])
def test_docstrings_read_as_a_python_module_s(fn):
    # The signature lives in __text_signature__; the docstring itself starts with its text.
    fn = getattr(fn, "__func__", fn)
    doc = fn.__doc__ or ""
    first = doc.lstrip().split("\n", 1)[0]
    assert not re.match(rf"^{re.escape(fn.__name__)}\(", first), first
    assert not re.search(r"(?m)^--$", doc[:200])


def test_package_is_marked_typed():
    assert (PKG / "py.typed").exists()
