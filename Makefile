# The first two commands of the README: `make demo` and `make test`.
PY      := .venv/bin/python
BUILD   := build/dev
ASAN    := build/asan
CMAKE   := .venv/bin/cmake
JOBS    ?= $(shell nproc)

.PHONY: setup build demo test test-native asan bench clean

setup:
	@./scripts/setup.sh

$(BUILD)/build.ninja: | setup
	$(CMAKE) -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release \
	  -DCMAKE_MAKE_PROGRAM=$(abspath .venv/bin/ninja) \
	  -DPython_EXECUTABLE=$(abspath $(PY)) -DZORVA_OUTPUT_DIR=$(abspath zorva)

build: setup $(BUILD)/build.ninja
	$(CMAKE) --build $(BUILD) -j $(JOBS)

demo: build
	PYTHONPATH=$(CURDIR) $(PY) examples/demo.py

test: build
	PYTHONPATH=$(CURDIR) ZORVA_NATIVE_TESTS=$(abspath $(BUILD))/zorva_native_tests \
	  $(PY) -m pytest -q tests

# The whole suite under AddressSanitizer and UndefinedBehaviorSanitizer.
asan: setup
	$(CMAKE) -S . -B $(ASAN) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZORVA_SANITIZE=ON \
	  -DCMAKE_MAKE_PROGRAM=$(abspath .venv/bin/ninja) \
	  -DPython_EXECUTABLE=$(abspath $(PY)) -DZORVA_OUTPUT_DIR=$(abspath $(ASAN))/zorva
	$(CMAKE) --build $(ASAN) -j $(JOBS)
	cp zorva/*.py $(ASAN)/zorva/
	PYTHONPATH=$(abspath $(ASAN)) ZORVA_NATIVE_TESTS=$(abspath $(ASAN))/zorva_native_tests \
	  LD_PRELOAD="$$(g++ -print-file-name=libasan.so) $$(g++ -print-file-name=libubsan.so)" \
	  ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  $(PY) -m pytest -q -p no:cacheprovider tests

bench: build
	PYTHONPATH=$(CURDIR) $(PY) bench/run.py $(GROUP)

clean:
	rm -rf build zorva/_zorva*.so
