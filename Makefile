# make demo: install what is missing, build, run the product's main job.
# make test: install what is missing, build, run every test (ctest's summary comes last).
BUILD      ?= build
FUZZ_BUILD ?= build-fuzz
JOBS       ?= $(shell nproc)
CMAKE_GEN  := -G Ninja

.PHONY: all deps build fuzz-build test demo bench clean lint

all: build

deps:
	@scripts/deps.sh

build: deps
	@cmake -S . -B $(BUILD) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

# Fuzz targets need clang; without it the fuzz runs are skipped.
fuzz-build: deps
	@if command -v clang++ >/dev/null; then \
	  CC=clang CXX=clang++ cmake -S . -B $(FUZZ_BUILD) $(CMAKE_GEN) -DCVPN_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null && \
	  cmake --build $(FUZZ_BUILD) -j $(JOBS); \
	else echo "clang++ not found: fuzz runs skipped"; fi

test: build fuzz-build
	@if [ -d $(FUZZ_BUILD) ]; then ctest --test-dir $(FUZZ_BUILD) -j $(JOBS) --output-on-failure; fi
	@ctest --test-dir $(BUILD) -j $(JOBS) --output-on-failure

demo: build
	@scripts/demo.sh $(BUILD)/app/cvpn

bench: build
	@scripts/bench.sh $(BUILD)

clean:
	rm -rf $(BUILD) $(FUZZ_BUILD)
