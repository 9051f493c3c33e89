"""The Python examples of the documentation's guide pages run as written.

The gallery's scripts run when the site is built; the code blocks of the
pages below are run here, each page's blocks in order in one namespace, as a
reader would paste them. A block guarded by ``if __name__ == "__main__":``
(the ensemble, which starts a cluster) is compiled but not run.
"""

import re
from pathlib import Path

import pytest

DOCS = Path(__file__).resolve().parent.parent / "docs"
BLOCK = re.compile(r"^\.\. code-block:: python\n\n((?:(?:   .*)?\n)+)", re.M)


def python_blocks(page):
    text = (DOCS / page).read_text()
    return ["\n".join(line[3:] for line in block.splitlines()) for block in BLOCK.findall(text)]


@pytest.mark.parametrize("page, blocks", [("index.rst", 1), ("tutorial.rst", 4), ("recipes.rst", 8)])
def test_the_pages_python_examples_run(page, blocks, capsys):
    found = python_blocks(page)
    assert len(found) == blocks, f"{page}: expected {blocks} python blocks, found {len(found)}"
    namespace = {"__name__": "docs_example"}
    for code in found:
        exec(compile(code, f"{page} example", "exec"), namespace)
    out = capsys.readouterr().out
    assert "steps" in out  # each page prints a run's summary
