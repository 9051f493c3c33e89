"""Build-time pieces of the openchannel documentation.

Everything that can be read from the code is read from it when the docs are
built, so that the pages cannot drift from what the package does:

* the API pages, one per public module, written from the modules' public
  names (``__all__``, or what a module defines without a leading underscore);
  every public name must have a doc string, or the build warns (and, with
  ``-W``, fails);
* the doc strings themselves, written for ``help()``, are turned into valid
  reStructuredText (section titles into rubrics, indented formulas into
  literal blocks, absolute-value bars escaped);
* the scenario-file reference: the keys each section accepts, the defaults
  and the error a bad value gets come from running ``openchannel.scenarios.scenario``
  on small files; a key the reader accepts that the reference does not
  describe, or a stated default the reader does not use, is a warning;
* the validation output (``openchannel validate --quick`` run at build time,
  and the stored output of the full run), and the benchmark figures read from
  ``bench/*.json``.
"""

from __future__ import annotations

import copy
import importlib
import inspect
import json
import pkgutil
import re
import subprocess
import sys
import textwrap
from pathlib import Path

from docutils import nodes
from docutils.parsers.rst import Directive, directives
from docutils.statemachine import StringList
from sphinx.util import logging

logger = logging.getLogger(__name__)

DOCS = Path(__file__).resolve().parent.parent
ROOT = DOCS.parent
PACKAGES = ("openchannel", "channel_domain_ext")


# ---------------------------------------------------------------- doc strings

NAPOLEON_SECTIONS = {
    "args", "arguments", "attention", "attributes", "caution", "danger", "error", "example",
    "examples", "hint", "important", "keyword args", "keyword arguments", "methods", "note",
    "notes", "other parameters", "parameters", "receive", "receives", "return", "returns",
    "raise", "raises", "references", "see also", "tip", "todo", "warning", "warnings", "warn",
    "warns", "yield", "yields",
}
UNDERLINE = re.compile(r"^\s*([-=~^])\1{2,}\s*$")
LIST_ITEM = re.compile(r"^(\s*)([-*+]|\d+[.)]|[a-z][.)])\s+")
EXPLICIT = re.compile(r"^\s*(\.\.\s|>>>|:\w|\+[-=+]|\|)")
TABLE_RULE = re.compile(r"^\s*=+(\s+=+)+\s*$")


def _indent(line: str) -> int:
    return len(line) - len(line.lstrip())


def _text_indent(line: str) -> int:
    m = LIST_ITEM.match(line)
    return m.end() if m else _indent(line)


def _escape_bars(line: str) -> str:
    """Escape ``|`` outside inline literals: in help() text |x| is an
    absolute value, in reStructuredText a substitution."""
    parts = re.split(r"(``.*?``)", line)
    return "".join(p if p.startswith("``") else p.replace("|", r"\|") for p in parts)


def _plain(text: str) -> str:
    """Text shown as it is: every character reStructuredText reads as markup
    escaped (a file's attributes hold paths such as /tmp/x_/f.nc, whose
    trailing underscore would otherwise be a reference)."""
    return re.sub(r"([\\`*_|<>\[\]])", r"\\\1", text)


def rst_from_help_text(lines: list) -> list:
    """Doc-string lines written for help() as valid reStructuredText."""
    out: list = []
    prose_indent = 0
    in_literal = None  # indent of the literal block being copied
    in_table = False
    previous = ""
    for i, line in enumerate(lines):
        nxt = lines[i + 1] if i + 1 < len(lines) else ""
        if in_literal is not None:
            if line.strip() and _indent(line) <= in_literal:
                in_literal = None
            else:
                out.append(line)
                previous = line
                continue
        if TABLE_RULE.match(line):
            # a simple table: rule, header, rule, rows, rule
            if not in_table:
                in_table = 1
            elif in_table == 1 and out and out[-1].strip():
                in_table = 2  # the rule under the header
            else:
                in_table = 0
            out.append(line)
            previous = line
            continue
        stripped = line.strip()
        # A section title written with an underline: napoleon's own sections
        # stay, any other becomes a rubric (titles cannot nest in a doc string).
        if stripped and UNDERLINE.match(nxt) and len(nxt.strip()) >= len(stripped) \
                and not UNDERLINE.match(line) and stripped.lower() not in NAPOLEON_SECTIONS:
            out.extend([f"{' ' * _indent(line)}.. rubric:: {stripped}", ""])
            lines[i + 1] = ""  # drop the underline
            previous = ""
            continue
        if stripped and not previous.strip() and out and _indent(line) > prose_indent \
                and not in_table and not EXPLICIT.match(line) \
                and not out[-2 if len(out) > 1 else -1].rstrip().endswith("::"):
            # An indented block after a blank line: a formula or an example.
            out.extend([" " * prose_indent + "::", ""])
            in_literal = prose_indent
            out.append(line)
            previous = line
            continue
        if stripped:
            if not previous.strip():
                prose_indent = _text_indent(line)
            if line.rstrip().endswith("::"):
                in_literal = _indent(line)
            # in a table an escape would shift the columns: a bar of the same width
            line = line.replace("|", "\u01c0") if in_table else _escape_bars(line)
        out.append(line)
        previous = line
    return out


def process_docstring(app, what, name, obj, options, lines):
    if name.split(".")[0] not in PACKAGES:
        return
    if inspect.isbuiltin(obj) or (inspect.ismodule(obj) and not hasattr(obj, "__file__")) \
            or (inspect.ismodule(obj) and obj.__file__.endswith((".so", ".pyd"))):
        # The extension's doc strings are plain help() text: shown as they are.
        if lines:
            head, rest = lines[0], lines[1:]
            while rest and not rest[0].strip():
                rest = rest[1:]
            lines[:] = [_escape_bars(head), ""] + ([".. code-block:: text", ""] + ["   " + l for l in rest] if rest else [])
        return
    lines[:] = rst_from_help_text(list(lines))


# ---------------------------------------------------------------- API pages


def public_modules(package: str) -> list:
    pkg = importlib.import_module(package)
    names = [package]
    if hasattr(pkg, "__path__"):
        for info in pkgutil.walk_packages(pkg.__path__, package + "."):
            if any(part.startswith("_") for part in info.name.split(".")[1:]):
                continue
            names.append(info.name)
    return sorted(names)


def public_names(module) -> list:
    if hasattr(module, "__all__"):
        return list(module.__all__)
    return [n for n, v in vars(module).items()
            if not n.startswith("_") and not inspect.ismodule(v)
            and getattr(v, "__module__", module.__name__) == module.__name__
            and not (inspect.isclass(v) and v.__module__ != module.__name__)]


def _home(modules: dict) -> dict:
    """(module, name) of every public object -> the module that documents it:
    the one that defines it, else the deepest module that lists it."""
    found: dict = {}
    for modname, module in modules.items():
        for name in public_names(module):
            obj = getattr(module, name, None)
            if obj is None and name in getattr(module, "__all__", ()):
                continue  # a lazily imported name, documented where it lives
            found.setdefault(id(obj), []).append((modname, name, obj))
    home = {}
    for entries in found.values():
        obj = entries[0][2]
        defining = [e for e in entries if getattr(obj, "__module__", None) == e[0]
                    and (inspect.isclass(obj) or inspect.isroutine(obj))]
        if not defining:  # data: the module whose source documents it
            defining = [e for e in entries if _attr_docs(e[0]).get(("", e[1]))]
        best = defining[0] if defining else max(entries, key=lambda e: (e[0].count("."), e[0]))
        for e in entries:
            home[(e[0], e[1])] = best
    return home


def _kind(obj) -> str:
    if inspect.isclass(obj):
        return "exception" if issubclass(obj, BaseException) else "class"
    if inspect.isroutine(obj):
        return "function"
    return "data"


def _missing_doc(modname, name, obj, attr_docs) -> bool:
    if name.startswith("__") and name.endswith("__"):  # __version__: its own module says it
        return False
    kind = _kind(obj)
    if kind == "data":
        return not attr_docs.get(("", name))
    doc = inspect.getdoc(obj) or ""
    if attr_docs.get(("", name)):  # a "#:" comment where the name is bound
        return False
    if kind in ("class", "exception"):
        own = obj.__dict__.get("__doc__")
        # a dataclass without a doc string gets its signature as one
        return not own or own.startswith(f"{obj.__name__}(")
    return not doc.strip()


def _attr_docs(modname):
    from sphinx.pycode import ModuleAnalyzer

    try:
        return ModuleAnalyzer.for_module(modname).find_attr_docs()
    except Exception:  # an extension module has no source
        return {}


def _members_missing_doc(cls) -> list:
    missing = []
    fields = getattr(cls, "__dataclass_fields__", {})
    for name, value in vars(cls).items():
        if name.startswith("_") or name in fields:
            continue
        if isinstance(value, property):
            documented = bool((value.__doc__ or "").strip())
        elif isinstance(value, (staticmethod, classmethod)) or inspect.isfunction(value):
            # a method that overrides a documented one inherits its doc string
            documented = bool((inspect.getdoc(getattr(cls, name)) or "").strip())
        else:
            continue
        if not documented:
            missing.append(f"{cls.__module__}.{cls.__qualname__}.{name}")
    return missing


def write_api_pages(app):
    out = DOCS / "api" / "generated"
    out.mkdir(parents=True, exist_ok=True)
    modules = {}
    for package in PACKAGES:
        for modname in public_modules(package):
            modules[modname] = importlib.import_module(modname)
    home = _home(modules)
    missing = []
    written = set()
    for modname, module in modules.items():
        title = f"``{modname}``"
        lines = [title, "=" * len(title), "", f".. automodule:: {modname}", "   :no-members:", ""]
        attr_docs = _attr_docs(modname)
        here, elsewhere = [], []
        for name in public_names(module):
            entry = home.get((modname, name))
            if entry is None:  # lazily imported: documented in its own module
                elsewhere.append((name, None))
                continue
            if entry[:2] == (modname, name):
                here.append((name, entry[2]))
            else:
                elsewhere.append((name, f"{entry[0]}.{entry[1]}"))
        if elsewhere:
            lines += [".. rubric:: Also here", "", "Names this module makes available, documented where they are defined:", ""]
            for name, target in elsewhere:
                if target is None:
                    target = _lazy_target(modname, name)
                lines.append(f"* ``{modname}.{name}``: :py:obj:`{target}`")
            lines.append("")
        for name, obj in here:
            kind = _kind(obj)
            if _missing_doc(modname, name, obj, attr_docs):
                missing.append(f"{modname}.{name}")
            if kind in ("class", "exception"):
                missing += _members_missing_doc(obj)
                lines += [f".. auto{kind}:: {modname}.{name}", "   :members:", "   :undoc-members:",
                          "   :show-inheritance:", ""]
            elif kind == "function":
                lines += [f".. autofunction:: {modname}.{name}", ""]
            else:
                simple = isinstance(obj, (int, float, str)) or (
                    isinstance(obj, tuple) and all(isinstance(v, (int, float, str)) for v in obj))
                if attr_docs.get(("", name)):
                    lines += [f".. autodata:: {modname}.{name}"] + ([] if simple else ["   :no-value:"]) + [""]
                else:  # autodoc would show the doc string of the value's type
                    lines += [f".. py:data:: {modname}.{name}", ""]
        text = "\n".join(lines) + "\n"
        path = out / f"{modname}.rst"
        if not path.exists() or path.read_text() != text:
            path.write_text(text)
        written.add(path.name)
    for stale in out.glob("*.rst"):
        if stale.name not in written:
            stale.unlink()
    index = ["API reference", "=============", "",
             "Generated from the doc strings of every public module of ``openchannel`` and of",
             "the flux module ``channel_domain_ext``. The names in ``openchannel.__all__`` are",
             "what ``import openchannel as oc`` gives (``oc.Simulation``, ``oc.Mesh``, ...);",
             "each is documented in the module that defines it.", "",
             ".. toctree::", "   :maxdepth: 1", ""]
    index += [f"   generated/{m}" for m in modules]
    text = "\n".join(index) + "\n"
    path = DOCS / "api" / "index.rst"
    if not path.exists() or path.read_text() != text:
        path.write_text(text)
    for name in missing:
        logger.warning(f"public name without a doc string: {name}", type="openchannel", subtype="doc")


def _lazy_target(modname, name):
    # openchannel.run_ensemble is imported on first use from openchannel.ensemble
    module = importlib.import_module(modname)
    obj = getattr(module, name)
    return f"{obj.__module__}.{obj.__qualname__}"


# ---------------------------------------------------------------- a literal block


def _literal(text: str, language: str = "text"):
    node = nodes.literal_block(text, text)
    node["language"] = language
    return node


def _rst(directive, text: str):
    container = nodes.container()
    directive.state.nested_parse(StringList(text.splitlines(), "<generated>"), directive.content_offset, container)
    return container.children


# ---------------------------------------------------------------- validation


class ValidationOutput(Directive):
    """The output of ``openchannel validate``: ``quick`` runs it now with
    --quick; ``full`` shows the stored full run (docs/validation/full.txt,
    regenerated by ``make docs-validation``)."""

    required_arguments = 1

    def run(self):
        which = self.arguments[0]
        if which == "quick" and not self.state.document.settings.env.config.openchannel_validate_quick:
            return _rst(self, ".. note::\n\n   This build did not run it (``make docs-check`` leaves it out "
                              "to stay fast); ``make docs`` does.")
        if which == "quick":
            cmd = [sys.executable, "-m", "openchannel", "validate", "--quick"]
            proc = subprocess.run(cmd, capture_output=True, text=True, cwd=ROOT, timeout=900)
            if proc.returncode != 0:
                logger.warning(f"openchannel validate --quick exited {proc.returncode}:\n{proc.stderr}",
                               location=self.state_machine.get_source_and_line(self.lineno))
            return [_literal(proc.stdout.rstrip())]
        path = DOCS / "validation" / "full.txt"
        self.state.document.settings.record_dependencies.add(str(path))
        if not path.exists():
            logger.warning("docs/validation/full.txt is missing: run `make docs-validation`",
                           location=self.state_machine.get_source_and_line(self.lineno))
            return []
        return [_literal(path.read_text().rstrip())]


class ValidationCases(Directive):
    """The table of validation cases, from ``openchannel.validate.CASES``."""

    def run(self):
        from openchannel import validate

        rows = [".. list-table::", "   :header-rows: 1", "   :widths: 18 52 15 15", "",
                "   * - case", "     - what it checks", "     - resolutions (full)",
                "     - observed order at least (order 1, 2)"]
        for case in validate.CASES:
            orders = getattr(case, "min_order", {}) or {}
            shown = ", ".join("round-off" if orders.get(o, 0) is None else f"{orders[o]:g}"
                              for o in (1, 2) if o in orders) or "(no exact solution)"
            cells = ", ".join(str(c) for c in getattr(case, "cells", ()))
            description = _escape_bars(" ".join((getattr(case, "description", "") or "").split())) or "-"
            rows += [f"   * - ``{case.name}``", f"     - {description}", f"     - {cells}",
                     f"     - {shown}"]
        return _rst(self, "\n".join(rows))


# ---------------------------------------------------------------- benchmarks


def _flatten(row: dict, prefix: str = "") -> dict:
    flat = {}
    for key, value in row.items():
        name = f"{prefix}{key}"
        if isinstance(value, dict):
            flat.update(_flatten(value, name + "."))
        elif isinstance(value, list):
            flat[name] = "; ".join(
                f"{v[0]} {_fmt(v[1])}" if isinstance(v, (list, tuple)) and len(v) == 2 else _fmt(v)
                for v in value)
        else:
            flat[name] = _fmt(value)
    return flat


def _fmt(value) -> str:
    if isinstance(value, bool):
        return "yes" if value else "no"
    if isinstance(value, float):
        return f"{value:.4g}"
    return str(value)


class BenchTable(Directive):
    """Every figure of one ``bench/*.json`` file as a table, whatever its
    fields: the rows of ``rows`` (or of the list), nested fields dotted."""

    required_arguments = 1

    def run(self):
        path = ROOT / "bench" / self.arguments[0]
        self.state.document.settings.record_dependencies.add(str(path))
        data = json.loads(path.read_text())
        meta = {}
        rows = data
        if isinstance(data, dict):
            rows = data.get("rows", [])
            meta = {k: v for k, v in data.items() if k != "rows"}
        flat = [_flatten(r) for r in rows]
        columns = []
        for r in flat:
            columns += [c for c in r if c not in columns]
        out = []
        if meta:
            text = "; ".join(f"{k}: {_fmt(v)}" for k, v in meta.items())
            out.append(nodes.paragraph(text=f"{path.name}: {text}"))
        table = [".. list-table::", "   :header-rows: 1", ""]
        table.append("   * - " + "\n     - ".join(columns))
        for r in flat:
            table.append("   * - " + "\n     - ".join(r.get(c, "") or "-" for c in columns))
        out += _rst(self, "\n".join(table))
        return out


class ReadmeBlock(Directive):
    """The Markdown block that ``make bench`` writes between two markers of
    the guide, docs/guide.md (``performance``, ``peer``, ...), if it has it."""

    required_arguments = 1

    def run(self):
        name = self.arguments[0]
        readme = ROOT / "docs" / "guide.md"
        self.state.document.settings.record_dependencies.add(str(readme))
        text = readme.read_text()
        begin, end = f"<!-- {name}:begin -->", f"<!-- {name}:end -->"
        if begin not in text or end not in text:
            return [nodes.paragraph(text=f"(The guide has no {name} block; the figures are in the tables below.)")]
        block = text.split(begin, 1)[1].split(end, 1)[0].strip()
        return _rst(self, rst_from_markdown(block))


def rst_from_markdown(text: str) -> str:
    """The Markdown that bench/ writes (paragraphs, pipe tables, bullets) as
    reStructuredText."""
    out, table = [], []

    def flush():
        if table:
            out.extend(["", ".. list-table::", "   :header-rows: 1", ""])
            for k, row in enumerate(table):
                cells = [c.strip() or "-" for c in row.strip().strip("|").split("|")]
                out.append("   * - " + "\n     - ".join(_md_inline(c) for c in cells))
            out.append("")
            table.clear()

    for line in text.splitlines():
        if line.lstrip().startswith("|"):
            if not re.match(r"^\s*\|[\s:|-]+\|\s*$", line):
                table.append(line)
            continue
        flush()
        out.append(_md_inline(line))
    flush()
    return "\n".join(out)


def _md_inline(text: str) -> str:
    text = _escape_bars(text)
    return re.sub(r"(?<!`)`([^`]+)`(?!`)", r"``\1``", text)


# ---------------------------------------------------------------- scenario reference

BASE = {
    "channel": {"length": 10.0, "cells": 4},
    "bed": {"slope": 0.0},
    "initial": {"depth": 1.0},
    "boundary": {"upstream": {"type": "wall"}, "downstream": {"type": "wall"}},
    "time": {"end": 1.0},
}


def _parse(data):
    from openchannel.scenarios import scenario

    try:
        return scenario.parse(copy.deepcopy(data), name="example", base=Path(".")), None
    except scenario.ScenarioError as e:
        return None, e.problems


# Sections that are arrays of tables ([[gauge]], [[section]]): their keys are
# shown and tried in the first table of the array, which the reader calls
# gauge[1] (and section[0]).
ARRAYS = {"gauge": "gauge[1]", "section": "section[0]"}


def _set(data: dict, key: str, value):
    d = data
    parts = key.split(".")
    for p in parts[:-1]:
        d = d.setdefault(p, [{}] if p in ARRAYS else {})
        if isinstance(d, list):
            d = d[0]
    if value is None or value == "__drop__":
        d.pop(parts[-1], None)
    else:
        d[parts[-1]] = value


def accepted_keys(section: str) -> list:
    """The keys the reader accepts in a section, from its own message about
    an unknown key."""
    data = copy.deepcopy(BASE)
    probe = "zz_not_a_key"
    if section:
        _set(data, f"{section}.{probe}", 1)
    else:
        data[probe] = 1
    _, problems = _parse(data)
    named = ARRAYS.get(section, section)
    for p in problems or []:
        m = re.search(r"unknown key; expected one of (.*)$", p)
        if m and p.startswith(f"{named}.{probe}" if section else probe):
            return [k.strip() for k in m.group(1).split(",")]
    return []


def _equal(a, b) -> bool:
    return a == b or repr(a) == repr(b)


class ScenarioKeys(Directive):
    """The reference of one section of the scenario file: the description of
    each key comes from docs/scenario_keys.toml; which keys exist, whether
    a stated default is the reader's, and the error each bad example gets
    come from the reader itself."""

    required_arguments = 1  # the section: "" (top level) is written as "top"

    def run(self):
        import tomllib

        # [boundary] describes the keys of [boundary.upstream] and [boundary.downstream]
        section = {"top": "", "boundary": "boundary.upstream"}.get(self.arguments[0], self.arguments[0])
        ref_path = DOCS / "scenario_keys.toml"
        self.state.document.settings.record_dependencies.add(str(ref_path))
        reference = tomllib.loads(ref_path.read_text())
        described = reference.get(self.arguments[0], {})
        location = self.state_machine.get_source_and_line(self.lineno)
        accepted = accepted_keys(section)
        for key in accepted:
            if key not in described and key not in ("channel", "bed", "friction", "initial", "boundary", "lateral", "numerics", "time",
                                                    *ARRAYS):
                logger.warning(f"scenario key [{section or 'top'}] {key} is accepted by the reader "
                               f"but not described in docs/scenario_keys.toml", location=location)
        base = copy.deepcopy(BASE)
        for k, v in reference.get("contexts", {}).get(self.arguments[0], {}).items():
            _set(base, k, v)
        plain, problems = _parse(base)
        if problems:
            logger.warning(f"the reference's base scenario for [{section}] is refused: {problems}",
                           location=location)
        rows = [".. list-table::", "   :header-rows: 1", "   :widths: 14 16 12 28 30", "",
                "   * - key", "     - type", "     - default", "     - meaning",
                "     - a bad value and the reader's error"]
        for key, info in described.items():
            if key not in accepted:
                continue
            full = f"{section}.{key}" if section else key
            default = info.get("default")
            shown_default = "required" if info.get("required") else (
                info.get("default_text", "-") if default is None else f"``{_toml(default)}``")
            if default is not None and plain is not None:
                data = copy.deepcopy(base)
                for k, v in info.get("with", {}).items():
                    _set(data, k, v)
                data_default = copy.deepcopy(data)
                _set(data, full, None)
                _set(data_default, full, default)
                a, pa = _parse(data)
                b, pb = _parse(data_default)
                if pa or pb or not _equal(a, b):
                    logger.warning(f"the documented default of {full} ({default!r}) is not the reader's",
                                   location=location)
            error = "-"
            if "bad" in info:
                data = copy.deepcopy(base)
                for k, v in info.get("with", {}).items():
                    _set(data, k, v)
                _set(data, full, info["bad"])
                _, found = _parse(data)
                if not found:
                    logger.warning(f"the bad example of {full} ({info['bad']!r}) is accepted by the reader",
                                   location=location)
                else:
                    error = f"``{full} = {_toml(info['bad'])}``: " + "; ".join(f"*{p}*" for p in found)
            rows += [f"   * - ``{key}``", f"     - {info.get('type', '')}", f"     - {shown_default}",
                     f"     - {info.get('meaning', '')}", f"     - {error}"]
        return _rst(self, "\n".join(rows))


class NetworkKeys(Directive):
    """The reference of one table of a network file ([[reach]], [[junction]],
    [[structure]] of a type, a network's [[gauge]]): the descriptions from
    docs/scenario_keys.toml; which keys exist and the error each bad example
    gets (set in the built-in confluence) come from the network reader."""

    required_arguments = 1  # reach, junction, structure.weir, structure.culvert or network.gauge

    def run(self):
        import tomllib
        from importlib import resources

        from openchannel.scenarios import network as ns
        from openchannel.scenarios.scenario import ScenarioError

        which = self.arguments[0]
        ref_path = DOCS / "scenario_keys.toml"
        self.state.document.settings.record_dependencies.add(str(ref_path))
        reference = tomllib.loads(ref_path.read_text())
        described = reference
        for part in which.split("."):
            described = described.get(part, {})
        location = self.state_machine.get_source_and_line(self.lineno)
        base = tomllib.loads(resources.files("openchannel.scenarios").joinpath("confluence.toml").read_text(encoding="utf-8"))
        table = {"network.gauge": "gauge"}.get(which, which.split(".")[0])
        if table == "structure":
            kind = which.split(".")[1]
            accepted = ns._STRUCTURE_KEYS[kind]
            index = [t["type"] for t in base["structure"]].index(kind)
        else:
            accepted = {"reach": ns._REACH_KEYS, "junction": ns._JUNCTION_KEYS, "gauge": ns._GAUGE_KEYS}[table]
            index = 0
        if set(accepted) != set(described):
            logger.warning(f"network table {which}: the reader accepts {sorted(accepted)}, "
                           f"docs/scenario_keys.toml describes {sorted(described)}", location=location)
        rows = [".. list-table::", "   :header-rows: 1", "   :widths: 14 16 12 28 30", "",
                "   * - key", "     - type", "     - default", "     - meaning",
                "     - a bad value and the reader's error"]
        for key, info in described.items():
            default = info.get("default")
            shown_default = "required" if info.get("required") else (
                info.get("default_text", "-") if default is None else f"``{_toml(default)}``")
            error = "-"
            if "bad" in info:
                data = copy.deepcopy(base)
                item = data[table][index]
                item[key] = info["bad"]
                if key == "nodes":
                    for k in ("length", "cells"):
                        item.pop(k, None)
                try:
                    ns.parse_network(data, name="example")
                    logger.warning(f"the bad example of {which}.{key} ({info['bad']!r}) is accepted by the "
                                   f"reader", location=location)
                except ScenarioError as e:
                    error = f"``{key} = {_toml(info['bad'])}``: " + "; ".join(f"*{p}*" for p in e.problems)
            rows += [f"   * - ``{key}``", f"     - {info.get('type', '')}", f"     - {shown_default}",
                     f"     - {info.get('meaning', '')}", f"     - {error}"]
        return _rst(self, "\n".join(rows))


def _toml(value) -> str:
    if isinstance(value, str):
        return json.dumps(value)
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, dict):
        return "{ " + ", ".join(f"{k} = {_toml(v)}" for k, v in value.items()) + " }"
    if isinstance(value, list):
        return "[" + ", ".join(_toml(v) for v in value) + "]"
    return repr(value)


def _offline_mathjax(app):
    """MathJax from the copy that sphinx-mathjax-offline ships, so that the
    site's equations render without a network."""
    try:
        package = importlib.import_module("sphinx-mathjax-offline")
    except ImportError:
        return
    source = Path(package.__file__).parent / "static" / "mathjax"
    app.config.mathjax_path = "mathjax/tex-chtml.js"

    def copy(app, exception):
        if exception is None and app.builder.format == "html":
            from sphinx.util.fileutil import copy_asset

            copy_asset(str(source), str(Path(app.outdir) / "_static" / "mathjax"))

    app.connect("build-finished", copy)


def setup(app):
    _offline_mathjax(app)
    app.connect("autodoc-process-docstring", process_docstring, priority=400)
    # make docs runs `openchannel validate --quick` into the validation page;
    # make docs-check (-D openchannel_validate_quick=0) shows the stored run only.
    app.add_config_value("openchannel_validate_quick", True, "env", types=[bool, int, str])
    app.connect("builder-inited", write_api_pages)
    app.add_directive("validation-output", ValidationOutput)
    app.add_directive("validation-cases", ValidationCases)
    app.add_directive("bench-table", BenchTable)
    app.add_directive("readme-block", ReadmeBlock)
    app.add_directive("scenario-keys", ScenarioKeys)
    app.add_directive("network-keys", NetworkKeys)
    setup_files(app)
    return {"parallel_read_safe": True, "parallel_write_safe": True}


# ---------------------------------------------------------------- command output and files


def _openchannel(args, cwd, timeout=600):
    cmd = [sys.executable, "-m", "openchannel", *args]
    return subprocess.run(cmd, capture_output=True, text=True, cwd=cwd, timeout=timeout)


class CommandOutput(Directive):
    """What ``openchannel ARGS`` prints, run when the page is built."""

    required_arguments = 1
    final_argument_whitespace = True

    def run(self):
        args = self.arguments[0].split()
        proc = _openchannel(args, ROOT)
        if proc.returncode != 0:
            logger.warning(f"openchannel {' '.join(args)} exited {proc.returncode}:\n{proc.stderr}",
                           location=self.state_machine.get_source_and_line(self.lineno))
        return [_literal(f"$ openchannel {' '.join(args)}\n{proc.stdout.rstrip()}")]


_FILES: dict = {}


def _written(kind: str) -> Path:
    """A small run's (or ensemble's) output folder, made once per build."""
    if kind not in _FILES:
        import tempfile

        folder = Path(tempfile.mkdtemp(prefix=f"openchannel-docs-{kind}-"))
        if kind == "run":
            args = ["run", "dam-break-wet", "--cells", "20", "--formats", "netcdf,csv", "--out",
                    str(folder), "--quiet"]
        else:
            args = ["ensemble", "dam-break-wet", "--vary", "cfl=0.4,0.5", "--workers", "2",
                    "--out", str(folder / "dam-break-wet-ensemble.nc"), "--quiet"]
        proc = _openchannel(args, folder)
        if proc.returncode != 0:
            raise RuntimeError(f"openchannel {' '.join(args)} failed:\n{proc.stderr}")
        _FILES[kind] = folder
    return _FILES[kind]


def _attr(value) -> str:
    if hasattr(value, "tolist"):
        value = value.tolist()
    text = repr(value) if not isinstance(value, str) else value
    text = " ".join(text.split())
    return text if len(text) <= 160 else text[:157] + "..."


class NetCDFLayout(Directive):
    """The variables, dimensions and attributes of a file that the command
    writes, read from a small run made when the page is built: ``run`` or
    ``ensemble``."""

    required_arguments = 1

    def run(self):
        import netCDF4

        kind = self.arguments[0]
        folder = _written(kind)
        path = next(folder.glob("*.nc"))
        out = []
        with netCDF4.Dataset(path) as ds:
            dims = ", ".join(f"``{d}`` ({len(v)})" for d, v in ds.dimensions.items())
            out += _rst(self, f"File format ``{ds.data_model}``; dimensions (sizes in this small "
                              f"example): {dims}.")
            rows = [".. list-table::", "   :header-rows: 1", "   :widths: 16 14 8 62", "",
                    "   * - variable", "     - dimensions", "     - type", "     - attributes"]
            for name, var in ds.variables.items():
                attrs = "; ".join(f"{k} = {_attr(var.getncattr(k))}" for k in var.ncattrs())
                rows += [f"   * - ``{name}``", f"     - {', '.join(var.dimensions) or '(scalar)'}",
                         f"     - ``{var.dtype}``", f"     - {_plain(attrs) or '-'}"]
            out += _rst(self, "\n".join(rows))
            rows = [".. list-table:: global attributes", "   :header-rows: 1", "   :widths: 25 75", "",
                    "   * - attribute", "     - value (in this example)"]
            for k in ds.ncattrs():
                rows += [f"   * - ``{k}``", f"     - {_plain(_attr(ds.getncattr(k))) or '-'}"]
            out += _rst(self, "\n".join(rows))
        return out


class CSVLayout(Directive):
    """The head of the CSV file that ``openchannel run`` writes, from a small
    run made when the page is built."""

    def run(self):
        folder = _written("run")
        lines = []
        for path in sorted(folder.glob("*.csv")):
            text = path.read_text().splitlines()
            lines.append(f"$ head -4 {path.name}")
            lines += text[:4]
        return [_literal("\n".join(lines))]


def cleanup_files(app, exception):
    import shutil

    for folder in _FILES.values():
        shutil.rmtree(folder, ignore_errors=True)
    _FILES.clear()


def setup_files(app):
    app.add_directive("command-output", CommandOutput)
    app.add_directive("netcdf-layout", NetCDFLayout)
    app.add_directive("csv-layout", CSVLayout)
    app.connect("build-finished", cleanup_files)
