"""The package version, kept in step with pyproject.toml."""

#: The package's version.
__version__ = "0.1.0"
