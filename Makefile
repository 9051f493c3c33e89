# Everything a fresh machine needs: `make demo` and `make test` each create the
# virtual environment and install the package from this checkout.
PYTHON ?= python3
VENV   ?= .venv
PY     := $(VENV)/bin/python
SOURCES := pyproject.toml CMakeLists.txt $(shell find src -type f -not -path '*/__pycache__/*')

.PHONY: test demo bench clean

$(PY):
	$(PYTHON) -m venv $(VENV)
	$(PY) -m pip install --quiet --upgrade pip

# One stamp per set of extras; a change to any source reinstalls.
$(VENV)/.installed-%: $(SOURCES) | $(PY)
	$(PY) -m pip install --quiet ".[$*]"
	touch $@

test: $(VENV)/.installed-test
	$(PY) -m pytest

demo: $(VENV)/.installed-test
	$(PY) examples/still_water.py

# The divide/square-root floor of the benchmark is a small C++ loop of its own.
FLOOR := $(VENV)/bench/floor.so
$(FLOOR): bench/floor.cpp | $(PY)
	mkdir -p $(dir $@)
	$(CXX) -O2 -std=c++17 -ffp-contract=off -fno-math-errno -fPIC -shared -o $@ $<

bench: $(VENV)/.installed-bench $(FLOOR)
	OPENBLAS_NUM_THREADS=1 $(PY) bench/run.py --floor $(FLOOR) --readme README.md

clean:
	rm -rf $(VENV) build dist .pytest_cache
