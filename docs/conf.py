"""Sphinx configuration of the openchannel documentation (``make docs``)."""

import os
import sys
from pathlib import Path

import openchannel

sys.path.insert(0, str(Path(__file__).parent / "_ext"))

project = "openchannel"
author = "the openchannel developers"
copyright = "the openchannel developers, MIT licence"
release = openchannel.__version__
version = ".".join(release.split(".")[:2])

extensions = [
    "sphinx.ext.autodoc",
    "sphinx.ext.napoleon",
    "sphinx.ext.mathjax",
    "sphinx.ext.intersphinx",
    "sphinxarg.ext",
    "sphinx_gallery.gen_gallery",
    "myst_parser",
    "openchannel_docs",
]

source_suffix = {".rst": "restructuredtext", ".md": "markdown"}
root_doc = "index"
exclude_patterns = ["_build", "examples/README.rst", "gallery/*.ipynb",
                    "gallery/*.py", "gallery/*.zip", "gallery/*.md5", "gallery/*.json"]
# Single back-quotes in the doc strings mark code, as in help() text.
default_role = "literal"
nitpicky = False
# The doc strings' parameter types ("Boundary, type name or mapping") are
# looked up as Python objects; a name that several modules define is no error.
suppress_warnings = ["ref.python"]

# The code's doc strings use the NumPy style ("Parameters" with underlines);
# napoleon reads them and leaves everything else to the help()-text filter
# in _ext/openchannel_docs.py.
napoleon_google_docstring = False
napoleon_numpy_docstring = True
napoleon_use_rtype = False
napoleon_use_ivar = True
# Parameter types as written ("number, function of x"), not looked up as objects.
napoleon_use_param = False
autodoc_member_order = "bysource"
autodoc_typehints = "description"
autodoc_typehints_format = "short"
autodoc_default_options = {}
autodoc_class_signature = "mixed"

intersphinx_mapping = {
    "python": ("https://docs.python.org/3", None),
} if os.environ.get("OPENCHANNEL_DOCS_INTERSPHINX") else {}

myst_enable_extensions = []
myst_heading_anchors = 3

# The gallery runs its examples when the docs are built (make docs); the fast
# check (make docs-check) turns that off with -D plot_gallery=0.
sphinx_gallery_conf = {
    "examples_dirs": "examples",
    "gallery_dirs": "gallery",
    "filename_pattern": r"/plot_",
    "within_subsection_order": "FileNameSortKey",
    "download_all_examples": False,
    "remove_config_comments": True,
    "matplotlib_animations": False,
    "image_scrapers": ("matplotlib",),
    "reset_modules": ("matplotlib",),
    "abort_on_example_error": True,
    "show_memory": False,
    "min_reported_time": 1,
}

html_theme = "pydata_sphinx_theme"
html_title = f"openchannel {release}"
html_theme_options = {
    "navigation_with_keys": False,
    "show_toc_level": 2,
    "secondary_sidebar_items": ["page-toc"],
}
# Wide tables scroll, long code lines scroll (docs/_static/openchannel.css).
html_static_path = ["_static"]
html_css_files = ["openchannel.css"]
html_last_updated_fmt = None
html_show_sourcelink = False
