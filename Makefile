# The first two commands of the README: `make demo` and `make test`.
PY      := .venv/bin/python
CMAKE   := .venv/bin/cmake
JOBS    ?= $(shell nproc)
# BUILD is the CMake build folder; PKG the folder that receives the importable
# package (the source tree itself by default, so tests import it in place).
BUILD   ?= build/dev
PKG     ?= $(CURDIR)
ASAN    := build/asan
TSAN    := build/tsan
NATIVE   = $(abspath $(BUILD))/zorva_native_tests
# CI (the CI variable set, as `bash .ci/run` sets it) builds with warnings as
# errors.
WERROR  := $(if $(CI),-DZORVA_WERROR=ON,-DZORVA_WERROR=OFF)
# What pytest runs (the whole suite by default).
PYTEST_ARGS ?= tests

.PHONY: setup setup-test build demo layers test asan tsan bench clean

# setup: what building and running the library needs; setup-test adds the
# packages only the tests and benchmarks import.
setup:
	@./scripts/setup.sh

setup-test:
	@./scripts/setup.sh test

define configure
	$(CMAKE) -S . -B $(1) -G Ninja -DCMAKE_MAKE_PROGRAM=$(abspath .venv/bin/ninja) \
	  -DPython_EXECUTABLE=$(abspath $(PY)) -DZORVA_OUTPUT_DIR=$(abspath $(2))/zorva $(WERROR) $(3) >/dev/null
endef

build: setup
	@[ -f $(BUILD)/build.ninja ] || $(call configure,$(BUILD),$(PKG),-DCMAKE_BUILD_TYPE=Release)
	$(CMAKE) --build $(BUILD) -j $(JOBS)
	@[ "$(abspath $(PKG))" = "$(CURDIR)" ] || cp zorva/*.py $(PKG)/zorva/

demo: build
	PYTHONPATH=$(PKG) $(PY) examples/demo.py

# Every include points down the layers (the table is in the script).
layers: setup-test
	$(PY) scripts/check_layers.py

test: layers build
	PYTHONPATH=$(PKG) ZORVA_NATIVE_TESTS=$(NATIVE) $(PY) -P -m pytest -q $(PYTEST_ARGS)

# The whole suite under AddressSanitizer and UndefinedBehaviorSanitizer.
asan: setup-test
	@[ -f $(ASAN)/build.ninja ] || $(call configure,$(ASAN),$(ASAN)/pkg,-DCMAKE_BUILD_TYPE=RelWithDebInfo -DZORVA_SANITIZE=ON)
	$(CMAKE) --build $(ASAN) -j $(JOBS)
	cp zorva/*.py $(ASAN)/pkg/zorva/
	PYTHONPATH=$(abspath $(ASAN))/pkg ZORVA_NATIVE_TESTS=$(abspath $(ASAN))/zorva_native_tests \
	  LD_PRELOAD="$$(g++ -print-file-name=libasan.so) $$(g++ -print-file-name=libubsan.so)" \
	  ASAN_OPTIONS=detect_leaks=0:allocator_may_return_null=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  $(PY) -P -m pytest -q -p no:cacheprovider $(PYTEST_ARGS)

# The native tests of what threads share without the interpreter's lock
# (buffer memory, its releasing thread and fork handling, the FFT plan cache)
# under ThreadSanitizer. A child that keeps a block starts its own releasing
# thread, which the sanitizer allows only with die_after_fork=0. The pool
# runs on the calling thread (one thread): its workers are oneTBB's, which is
# not built for the sanitizer, so the hand-over of a job to them is invisible
# to it and would be reported as a race.
TSAN_TESTS = 'blocks_*' 'a_freed_block*' 'kept_blocks*' 'children_forked*' 'plan_cache*' 'fftw_plans*' \
  'two_level*' one_fftw_plan_runs_on_several_threads_at_once the_releasing_thread_never_spins_on_a_keeper_that_cannot_give_back \
  a_deadline_brought_forward_wakes_the_releasing_thread
tsan: setup
	@[ -f $(TSAN)/build.ninja ] || $(call configure,$(TSAN),$(TSAN)/pkg,-DCMAKE_BUILD_TYPE=RelWithDebInfo -DZORVA_TSAN=ON)
	$(CMAKE) --build $(TSAN) -j $(JOBS) --target zorva_native_tests
	ZORVA_NUM_THREADS=1 TSAN_OPTIONS=die_after_fork=0:halt_on_error=1 $(TSAN)/zorva_native_tests $(TSAN_TESTS)

# ROWS=TEXT keeps only the rows whose label contains TEXT.
# THREADS=N runs the benchmarks on N threads pinned to the first N cores, for
# zorva and the reference libraries alike (empty: every core).
BENCH_ENV = $(if $(THREADS),ZORVA_NUM_THREADS=$(THREADS) OMP_NUM_THREADS=$(THREADS) \
  OPENBLAS_NUM_THREADS=$(THREADS) MKL_NUM_THREADS=$(THREADS) taskset -c 0-$$(($(THREADS)-1)))

bench: setup-test build
	PYTHONPATH=$(PKG) $(BENCH_ENV) $(PY) bench/run.py $(if $(ROWS),-k "$(ROWS)") $(GROUP)

clean:
	rm -rf build zorva/_zorva*.so
