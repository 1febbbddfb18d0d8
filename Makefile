# korvana: `make demo` and `make test` work on a fresh machine with nothing
# done by hand: system libraries, virtual environment, build, then the job.

PYTHON  ?= python3
VENV    := .venv
VPY     := $(VENV)/bin/python
BUILD   := build/wheel
STAMPS  := build/stamps
APT_PKGS := g++ pkg-config libfftw3-dev libcjson-dev libgtest-dev libfec-dev
# gcc's AddressSanitizer and UndefinedBehaviorSanitizer runtimes.
SAN_APT_PKGS := libasan8 libubsan1
# clang with libFuzzer and its sanitizer runtimes.
FUZZ_APT_PKGS := clang libclang-rt-dev
VENV_PKGS := "scikit-build-core>=0.10" "numpy>=2.0" cmake ninja pytest scipy reedsolo galois sigmf
SUDO    := $(shell [ "$$(id -u)" = 0 ] || echo sudo)

# The sanitizer build: its own build directory and virtual environment. Every
# UBSan report is fatal; float-to-integer overflow is checked as well. FFT plans
# come from estimate mode there (no wisdom measured under ASan), which also checks
# that no test depends on the measured plans.
SAN_VENV  := .venv-sanitize
SAN_VPY   := $(SAN_VENV)/bin/python
SAN_BUILD := build/sanitize
SAN_CHECKS   := -fsanitize=address,undefined,float-cast-overflow
SAN_CXXFLAGS := $(SAN_CHECKS) -fno-sanitize-recover=all -fno-omit-frame-pointer -g
SAN_ASAN  := allocator_may_return_null=1:check_initialization_order=1
SAN_UBSAN := UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

# libFuzzer targets (make fuzz FUZZ_SECONDS=N runs each for N seconds).
FUZZ_BUILD   := build/fuzz
FUZZ_SECONDS ?= 60
FUZZ_CORES   := $(patsubst tests/fuzz/fuzz_%.cpp,%,$(wildcard tests/fuzz/fuzz_*.cpp))
FUZZ_CXXFLAGS := -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all \
                 -fno-omit-frame-pointer -g

WHEEL_OPTS := --config-settings=cmake.define.KORVANA_TESTS=ON \
              --config-settings=cmake.define.KORVANA_BENCH=ON
SAN_OPTS := $(WHEEL_OPTS) --config-settings=build-dir=$(SAN_BUILD) \
            --config-settings=install.strip=false \
            --config-settings=cmake.define.KORVANA_FFT_WISDOM=OFF \
            "--config-settings=cmake.define.CMAKE_CXX_FLAGS=$(SAN_CXXFLAGS)" \
            "--config-settings=cmake.define.CMAKE_EXE_LINKER_FLAGS=$(SAN_CHECKS)" \
            "--config-settings=cmake.define.CMAKE_MODULE_LINKER_FLAGS=$(SAN_CHECKS)" \
            "--config-settings=cmake.define.CMAKE_SHARED_LINKER_FLAGS=$(SAN_CHECKS)"

.PHONY: all deps venv install demo test bench sanitize fuzz clean

all: install

# $(call apt_need,PACKAGES): installs the Debian packages that are missing.
define apt_need
@missing=""; for p in $(1); do \
  dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q "install ok installed" || missing="$$missing $$p"; \
done; \
if [ -n "$$missing" ]; then \
  echo "installing:$$missing"; \
  $(SUDO) apt-get update -qq && DEBIAN_FRONTEND=noninteractive $(SUDO) apt-get install -y -qq $$missing; \
fi
endef

# Debian packages the build links against (FFTW, cJSON, GoogleTest) and the
# benchmark peer libfec; installed only when missing.
deps:
	$(call apt_need,$(APT_PKGS))

# $(call make_venv,DIR): a virtual environment with the build and test tools.
define make_venv
@mkdir -p $(STAMPS)
[ -x $(1)/bin/python ] || $(PYTHON) -m venv $(1)
$(1)/bin/python -m pip install -q --upgrade pip
$(1)/bin/python -m pip install -q $(VENV_PKGS)
@touch $@
endef

$(STAMPS)/venv: pyproject.toml
	$(call make_venv,$(VENV))

$(STAMPS)/venv-sanitize: pyproject.toml
	$(call make_venv,$(SAN_VENV))

venv: $(STAMPS)/venv

# One hash over everything a build of the package reads: C++ sources and headers,
# CMake files, the Python package, pyproject.toml, and the install options.
# $(call src_hash,OPTIONS_VARIABLE)
define src_hash
{ find . \( -path ./build -o -path './.venv*' -o -path ./.git -o -path ./tests/fuzz \
            -o -name __pycache__ \) -prune -o -type f \
         \( -name '*.cpp' -o -name '*.h' -o -name CMakeLists.txt -o -name '*.cmake' \) -print; \
  find src/korvana -name __pycache__ -prune -o -type f -print; echo pyproject.toml; } \
  | LC_ALL=C sort | xargs sha1sum | { cat; echo '$($(1))'; } | sha1sum | cut -d' ' -f1
endef

# $(call stamped_install,PYTHON,BUILD_DIR,STAMP,OPTIONS_VARIABLE): installs the package
# into PYTHON's environment unless STAMP holds the hash of the same sources and
# options. The stamp is removed first and written only after a successful install,
# so a failed build is retried next time.
define stamped_install
@h=$$($(call src_hash,$(4))); \
if [ -x $(1) ] && [ -f $(2)/CMakeCache.txt ] && [ "$$(cat $(3) 2>/dev/null)" = "$$h" ]; then \
  echo "korvana: sources unchanged since the last install into $(1); not rebuilt"; \
else \
  rm -f $(3); mkdir -p $(STAMPS); \
  echo "korvana: installing into $(1), building in $(2)"; \
  $(1) -m pip install -q --no-build-isolation $($(4)) ".[test]" && echo "$$h" > $(3); \
fi
endef

# The package is built by its own build backend into a fixed build directory,
# so rebuilds are incremental and CTest runs the C++ tests of that same build.
install: deps venv
	$(call stamped_install,$(VPY),$(BUILD),$(STAMPS)/install,WHEEL_OPTS)

demo: install
	$(VPY) -m korvana.demo

test: install
	$(VENV)/bin/ctest --test-dir $(BUILD) --output-on-failure
	$(VPY) -m pytest

bench: install
	-$(VPY) -m pip install -q pyfftw
	@for b in bench/bench_*.py; do echo "== $$b"; $(VPY) $$b || exit 1; done

# The C++ tests and the whole pytest suite under ASan and UBSan. CTest runs with
# leak detection on. The interpreter does not free everything it allocated before
# it exits (interned objects, module state, NumPy's caches), so the pytest run
# turns leak detection off; leaks of the cores are the C++ tests' to find. Python
# is not built with ASan, so the runtime is preloaded (with libstdc++, whose
# exception entry points ASan wraps) and Python's own allocator is bypassed.
# Tests capture only Python's streams, so a sanitizer report reaches the log.
sanitize: deps $(STAMPS)/venv-sanitize
	$(call apt_need,$(SAN_APT_PKGS))
	$(call stamped_install,$(SAN_VPY),$(SAN_BUILD),$(STAMPS)/install-sanitize,SAN_OPTS)
	ASAN_OPTIONS=$(SAN_ASAN):detect_leaks=1 $(SAN_UBSAN) \
	    $(SAN_VENV)/bin/ctest --test-dir $(SAN_BUILD) --output-on-failure
	LD_PRELOAD="$$(g++ -print-file-name=libasan.so) $$(g++ -print-file-name=libstdc++.so)" \
	    PYTHONMALLOC=malloc ASAN_OPTIONS=$(SAN_ASAN):detect_leaks=0 $(SAN_UBSAN) \
	    $(SAN_VPY) -m pytest --capture=sys

# Coverage-guided fuzzing of every stateful core's state blob followed by normal
# operation: each target runs FUZZ_SECONDS seconds from the seed corpus its seed
# writer makes. Findings are written to $(FUZZ_BUILD)/artifacts.
fuzz: deps venv
	$(call apt_need,$(FUZZ_APT_PKGS))
	$(VENV)/bin/cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release \
	    -DCMAKE_CXX_COMPILER=clang++ -DPython_EXECUTABLE=$(abspath $(VPY)) \
	    -DCMAKE_MAKE_PROGRAM=$(abspath $(VENV)/bin/ninja) \
	    -DKORVANA_FUZZ=ON -DKORVANA_FFT_WISDOM=OFF "-DCMAKE_CXX_FLAGS=$(FUZZ_CXXFLAGS)" \
	    "-DCMAKE_EXE_LINKER_FLAGS=-fsanitize=address,undefined"
	$(VENV)/bin/cmake --build $(FUZZ_BUILD) --target korvana_fuzz -j 2
	@mkdir -p $(FUZZ_BUILD)/artifacts
	@for c in $(FUZZ_CORES); do \
	  rm -rf $(FUZZ_BUILD)/seeds/$$c; mkdir -p $(FUZZ_BUILD)/seeds/$$c $(FUZZ_BUILD)/corpus/$$c; \
	  $(FUZZ_BUILD)/tests/fuzz/seed_$$c $(FUZZ_BUILD)/seeds/$$c || exit 1; \
	  echo "== fuzz_$$c for $(FUZZ_SECONDS) s"; \
	  $(FUZZ_BUILD)/tests/fuzz/fuzz_$$c -max_total_time=$(FUZZ_SECONDS) -print_final_stats=1 \
	      -artifact_prefix=$(FUZZ_BUILD)/artifacts/$$c- \
	      $(FUZZ_BUILD)/corpus/$$c $(FUZZ_BUILD)/seeds/$$c > $(FUZZ_BUILD)/fuzz_$$c.log 2>&1; \
	  rc=$$?; \
	  grep -E "stat::(number_of_executed_units|average_exec_per_sec)|^(Done|INFO: Done)" \
	      $(FUZZ_BUILD)/fuzz_$$c.log | sed "s/^/  fuzz_$$c: /"; \
	  if [ $$rc -ne 0 ]; then tail -n 60 $(FUZZ_BUILD)/fuzz_$$c.log; \
	      echo "fuzz_$$c failed; log: $(FUZZ_BUILD)/fuzz_$$c.log"; exit 1; fi; \
	done

clean:
	rm -rf build $(VENV) $(SAN_VENV)
