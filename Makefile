# make setup : install every dependency, build, install the package, run the demo
# make test  : build and run all tests (C++ under ASan/UBSan via ctest, Python via pytest)
#              and compile the C++ benchmarks without running them (bench-build)
#
# Two build trees, each compiled once:
#   build/      optimised library and the extension module, configured the way
#               `pip install .` configures it (pyproject.toml), so `make install`
#               reuses it instead of compiling the library again. pytest imports
#               the module from build/python. The C++ tests are not built here
#               unless asked for (`make test SANITIZE=0`); the benchmarks are
#               compiled here by `make bench` and by `make test` (bench-build:
#               built, not run), reusing the optimised library.
#   build-asan/ library and C++ tests under ASan and UBSan, run by ctest.
PYTHON ?= python3
BUILD ?= build
ASAN_BUILD ?= build-asan
SANITIZE ?= 1
JOBS ?= $(shell nproc)

.PHONY: setup deps build build-asan install demo test test-cpp test-python bench bench-build

setup: deps build install demo

deps:
	scripts/install-deps

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DZORVANE_BUILD_TESTS=OFF -DZORVANE_BUILD_BENCH=OFF \
	  -DPython_EXECUTABLE=$$(command -v $(PYTHON))

build: $(BUILD)/build.ninja
	cmake --build $(BUILD) --target _zorvane -j $(JOBS)

$(ASAN_BUILD)/build.ninja:
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZORVANE_SANITIZE=ON \
	  -DZORVANE_DCHECK=ON -DZORVANE_BUILD_PYTHON=OFF -DZORVANE_BUILD_BENCH=OFF \
	  -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1"

build-asan: $(ASAN_BUILD)/build.ninja
	cmake --build $(ASAN_BUILD) -j $(JOBS)

# Reuses $(BUILD): same generator, build type and options as pyproject.toml,
# and the build requirements installed by scripts/install-deps (no isolated
# environment, whose fresh nanobind copy would force a rebuild).
install:
	$(PYTHON) -m pip install -q --disable-pip-version-check --no-build-isolation \
	  -C build-dir=$(BUILD) .

demo:
	PYTHONPATH=$(BUILD)/python:python $(PYTHON) examples/json_demo.py

ifeq ($(SANITIZE),1)
test-cpp: build-asan
	cd $(ASAN_BUILD) && ctest --output-on-failure -j $(JOBS)
else
test-cpp: $(BUILD)/build.ninja
	cmake -S . -B $(BUILD) -DZORVANE_BUILD_TESTS=ON
	cmake --build $(BUILD) -j $(JOBS)
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)
endif

test-python: build
	PYTHONPATH=$(BUILD)/python:python $(PYTHON) -m pytest -q tests/python

test: test-cpp test-python bench-build

# Compiles every C++ benchmark and runs none, so one that no longer builds
# fails CI. Builds only the bench targets, never the C++ tests of this tree.
bench-build: $(BUILD)/build.ninja
	cmake -S . -B $(BUILD) -DZORVANE_BUILD_BENCH=ON > /dev/null
	cmake --build $(BUILD) --target zorvane_benches -j $(JOBS)

bench: bench-build
	@ls $(BUILD)/bench
