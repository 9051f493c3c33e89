# Everything a fresh machine needs: `make demo` and `make test` each create the
# virtual environment and install the package from this checkout.
PYTHON ?= python3
VENV   ?= .venv
PY     := $(VENV)/bin/python
SOURCES := pyproject.toml CMakeLists.txt $(shell find src -type f -not -path '*/__pycache__/*')

.PHONY: test demo bench fortran fuzz sanitize memcheck check-cf clean docs docs-check docs-validation

$(PY):
	$(PYTHON) -m venv $(VENV)
	$(PY) -m pip install --quiet --upgrade pip

# One stamp per set of extras; a change to any source reinstalls.
$(VENV)/.installed-%: $(SOURCES) | $(PY)
	@echo "building the C++ extension and installing openchannel[$*] into $(VENV) (a few minutes the first time) ..."
	$(PY) -m pip install --quiet ".[$*]"
	touch $@

test: $(VENV)/.installed-test
	$(PY) -m pytest

# The wet dam break (Stoker) into $(DEMO_OUT): NetCDF, CSV and the plot; the
# summary ends with the error against the exact solution.
DEMO_OUT ?= out/demo
demo: $(VENV)/.installed-demo
	$(VENV)/bin/openchannel run dam-break-wet --out $(DEMO_OUT)

# The divide/square-root floor of the benchmark is a small C++ loop of its own.
FLOOR := $(VENV)/bench/floor.so
$(FLOOR): bench/floor.cpp | $(PY)
	mkdir -p $(dir $@)
	$(CXX) -O2 -std=c++17 -ffp-contract=off -fno-math-errno -fPIC -shared -o $@ $<

# The bench extra builds PyClaw from source, with gfortran: installed from
# Debian here when it is missing and we may (root, apt-get).
$(VENV)/.installed-bench: | fortran
fortran:
	@command -v gfortran >/dev/null 2>&1 || { \
	  if [ "$$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then \
	    apt-get update && DEBIAN_FRONTEND=noninteractive apt-get install -y gfortran; \
	  else \
	    echo "make bench builds PyClaw, which needs gfortran: install it (Debian: apt-get install gfortran)" >&2; \
	    exit 1; \
	  fi; }

# The installation before the channel and the network were one model (the
# network then stepped in Python), for bench/network.py's before / now.
BEFORE_REV ?= 31c7eb3
BEFORE_SITE := $(VENV)/bench/before-$(BEFORE_REV)
$(BEFORE_SITE): | $(PY)
	rm -rf $@ $@.src && mkdir -p $@.src
	git archive $(BEFORE_REV) | tar -x -C $@.src
	$(PY) -m pip install --quiet --no-deps --target $@ $@.src
	rm -rf $@.src

bench: $(VENV)/.installed-bench $(FLOOR) $(if $(BEFORE),,$(BEFORE_SITE))
	OPENBLAS_NUM_THREADS=1 $(PY) bench/run.py --floor $(FLOOR) --readme docs/guide.md
	OPENBLAS_NUM_THREADS=1 $(PY) bench/framework_step.py
	OPENBLAS_NUM_THREADS=1 $(PY) bench/network.py $(if $(BEFORE),--against $(BEFORE),--before $(BEFORE_SITE))
	OPENBLAS_NUM_THREADS=1 $(PY) bench/peer.py --readme docs/guide.md
	OPENBLAS_NUM_THREADS=1 $(PY) bench/swmm_reach.py --json bench/swmm.json
	OPENBLAS_NUM_THREADS=1 $(PY) bench/swmm_confluence.py --json bench/swmm_confluence.json
	OPENBLAS_NUM_THREADS=1 $(PY) bench/threads.py
	OPENBLAS_NUM_THREADS=1 $(PY) bench/sections_speed.py --json bench/sections.json

# The documentation site, into docs/_build/html, warnings as errors. `make docs`
# runs the gallery's examples; `make docs-check` builds everything else (API
# reference, command line, scenario reference, validation --quick) without
# running them. `make docs-validation` stores the full `openchannel validate`
# output that the validation page shows, then builds.
DOCS_BUILD := docs/_build
SPHINX := $(PY) -m sphinx -W --keep-going -q -j auto
docs: $(VENV)/.installed-docs
	OPENBLAS_NUM_THREADS=1 $(SPHINX) -b html docs $(DOCS_BUILD)/html
docs-check: $(VENV)/.installed-docs
	OPENBLAS_NUM_THREADS=1 $(SPHINX) -b html -D plot_gallery=0 -D openchannel_validate_quick=0 -d $(DOCS_BUILD)/check-doctrees \
	    docs $(DOCS_BUILD)/check-html
docs-validation: $(VENV)/.installed-docs
	{ echo "# openchannel validate, the full run, stored for the documentation (make docs-validation refreshes it)"; \
	  echo "# $$($(VENV)/bin/openchannel --version), $$(date -u +%Y-%m-%d)"; \
	  $(VENV)/bin/openchannel validate; } > docs/validation/full.txt.tmp
	mv docs/validation/full.txt.tmp docs/validation/full.txt
	$(MAKE) docs

# Hostile input for the method and for the engine object, many cases in
# forked children, and the leak check at full size.
fuzz: $(VENV)/.installed-test
	$(PY) tests/method_fuzz.py --cases 10000
	$(PY) tests/engine_fuzz.py --cases 5000
	LEAK_CALLS=100000 $(PY) -m pytest -q -p no:cacheprovider tests/test_leaks.py

# The extension built with AddressSanitizer and UndefinedBehaviorSanitizer in a
# folder of its own, and the native-code tests run against it with the
# sanitizer runtimes preloaded into the interpreter, once on each copy of the
# kernel: the AVX2 copy that users run (on a machine that has AVX2) and the
# baseline (SSE2) copy. The test of the library's exported names is left
# out: the sanitizer runtime adds symbols of its own.
SANITIZE_BUILD := build/sanitize
SANITIZE_FLAGS := -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer
SANITIZE_TESTS := tests/test_kernel.py tests/test_method.py tests/test_access.py \
                  tests/test_binding.py tests/test_util_numeric.py tests/test_util_printing.py \
                  tests/test_fuzz.py
sanitize: $(VENV)/.installed-test
	cmake -S . -B $(SANITIZE_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	      -DPython_EXECUTABLE=$(abspath $(PY)) -DCMAKE_CXX_FLAGS="$(SANITIZE_FLAGS)"
	cmake --build $(SANITIZE_BUILD) --parallel 4
	for baseline in 0 1; do \
	  echo "sanitizers over the kernel with CHANNEL_DOMAIN_EXT_BASELINE=$$baseline"; \
	  CHANNEL_DOMAIN_EXT_BASELINE=$$baseline \
	  ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  LD_PRELOAD="$$($(CXX) -print-file-name=libasan.so) $$($(CXX) -print-file-name=libubsan.so)" \
	  PYTHONPATH=$(abspath $(SANITIZE_BUILD)) $(PY) -m pytest -q -p no:cacheprovider -s $(SANITIZE_TESTS) \
	      --deselect tests/test_binding.py::test_the_library_exports_exactly_its_c_routines || exit 1; \
	done

# A short simulation under valgrind's memcheck; only errors whose stack passes
# through the extension count.
memcheck: $(VENV)/.installed-test
	PYTHONMALLOC=malloc OPENBLAS_NUM_THREADS=1 valgrind --tool=memcheck --track-origins=yes \
	    --xml=yes --xml-file=$(VENV)/memcheck.xml $(PY) tools/memcheck_run.py
	$(PY) tools/memcheck_report.py $(VENV)/memcheck.xml

# The NetCDF files of every built-in and of an ensemble through the CF
# checker (cfchecks, from PyPI, in a virtual environment of its own) and
# `nccopy -k classic`. cfchecks needs the UDUNITS-2 library and nccopy comes
# with netcdf-bin: both are installed from Debian when missing (as root).
CF_VENV := $(VENV)/cfchecker
check-cf: $(VENV)/.installed-test
	@if ! command -v nccopy >/dev/null || ! ldconfig -p | grep -q libudunits2; then \
	    apt-get update && DEBIAN_FRONTEND=noninteractive apt-get install -y netcdf-bin libudunits2-0; fi
	test -x $(CF_VENV)/bin/cfchecks || { $(PYTHON) -m venv $(CF_VENV) && \
	    $(CF_VENV)/bin/python -m pip install --quiet "cfchecker==4.1.0"; }
	$(PY) tools/check_cf.py --cfchecks $(CF_VENV)/bin/cfchecks

clean:
	rm -rf $(VENV) build dist .pytest_cache
