# make setup : install every dependency, build, install the package, run the demo
# make test  : build and run all tests (C++ under ASan/UBSan via ctest, Python via pytest)
PYTHON ?= python3
BUILD ?= build
ASAN_BUILD ?= build-asan
SANITIZE ?= 1
JOBS ?= $(shell nproc)

.PHONY: setup deps build build-asan install demo test test-cpp test-python bench

setup: deps build install demo

deps:
	scripts/install-deps

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPython_EXECUTABLE=$$(command -v $(PYTHON))

build: $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

$(ASAN_BUILD)/build.ninja:
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZORVANE_SANITIZE=ON \
	  -DZORVANE_DCHECK=ON -DZORVANE_BUILD_PYTHON=OFF -DZORVANE_BUILD_BENCH=OFF \
	  -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g"

build-asan: $(ASAN_BUILD)/build.ninja
	cmake --build $(ASAN_BUILD) -j $(JOBS)

install:
	$(PYTHON) -m pip install -q --disable-pip-version-check .

demo:
	$(PYTHON) -c "import _zorvane; v = _zorvane.Vocab.from_dict({b'a': 0, b'bc': 1}); print(len(v))"

ifeq ($(SANITIZE),1)
test-cpp: build-asan
	cd $(ASAN_BUILD) && ctest --output-on-failure -j $(JOBS)
else
test-cpp: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)
endif

test-python: build
	PYTHONPATH=$(BUILD)/python:python $(PYTHON) -m pytest -q tests/python

test: test-cpp test-python

bench: build
	@ls $(BUILD)/bench
