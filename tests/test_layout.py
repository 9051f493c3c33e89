"""The package's layers: no module imports, even lazily, a module that imports it back."""

import ast
import importlib
import subprocess
import sys
from pathlib import Path

import pytest

import openchannel
from openchannel import _moved

PACKAGE = Path(openchannel.__file__).parent


def module_name(path):
    parts = path.relative_to(PACKAGE.parent).with_suffix("").parts
    return ".".join(parts[:-1] if parts[-1] == "__init__" else parts)


def runtime_nodes(tree):
    """Every node of the tree but those under ``if TYPE_CHECKING:``."""
    todo = [tree]
    while todo:
        node = todo.pop()
        yield node
        if isinstance(node, ast.If) and getattr(node.test, "id", None) == "TYPE_CHECKING":
            todo.extend(node.orelse)
        else:
            todo.extend(ast.iter_child_nodes(node))


def imports(path):
    """The openchannel modules that the file imports at run time, at any level of its code."""
    name = module_name(path)
    package = name if path.name == "__init__.py" else name.rpartition(".")[0]
    found = set()
    for node in runtime_nodes(ast.parse(path.read_text())):
        if isinstance(node, ast.Import):
            found.update(a.name for a in node.names)
        elif isinstance(node, ast.ImportFrom):
            base = package.split(".")
            if node.level > 1:
                base = base[: len(base) - node.level + 1]
            source = ".".join(base + ([node.module] if node.module else [])) if node.level else node.module
            found.add(source)
            found.update(f"{source}.{a.name}" for a in node.names)
    return found


def graph():
    files = {module_name(p): p for p in PACKAGE.rglob("*.py")}
    return {name: sorted(m for m in imports(path) if m in files and m != name) for name, path in files.items()}


def test_no_import_cycles():
    edges = graph()
    # Importing a module imports its packages first: those edges are not layers.
    edges = {m: [d for d in ds if not m.startswith(d + ".")] for m, ds in edges.items()}
    cycles = []
    state = {}

    def visit(node, stack):
        state[node] = "open"
        for dep in edges[node]:
            if state.get(dep) == "open":
                cycles.append(stack[stack.index(dep):] + [dep])
            elif dep not in state:
                visit(dep, stack + [dep])
        state[node] = "done"

    for node in edges:
        if node not in state:
            visit(node, [node])
    assert cycles == []


@pytest.mark.parametrize("old, new", sorted(_moved.MOVED.items()))
def test_moved_modules_still_import_under_their_old_names(old, new):
    with pytest.warns(DeprecationWarning, match=new):
        module = importlib.import_module(old)
    assert module is importlib.import_module(new)
    assert module.__spec__.name == new
    # reloaded in a fresh interpreter: a reload here would give every later
    # test new classes under the old names
    code = f"import importlib, {new} as m; importlib.reload(m)"
    subprocess.run([sys.executable, "-W", "error::DeprecationWarning", "-c", code], check=True)
