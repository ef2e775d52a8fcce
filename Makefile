# make demo: install what is missing, build, run the product's main job.
# make test: install what is missing, build, run every test (ctest's summary comes last).
# make fuzz SECONDS=N: every fuzz target for N seconds from its checked-in corpus.
# make soak MINUTES=N: a virtual LAN under load and injected faults (not part of make test).
# make windows: cvpn.exe and the Windows test executables, cross-built (build-win/).
BUILD      ?= build
FUZZ_BUILD ?= build-fuzz
TSAN_BUILD ?= build-tsan
ASAN_BUILD ?= build-asan
WIN_BUILD  ?= build-win
SECONDS    ?= 60
MINUTES    ?= 5
JOBS       ?= $(shell nproc)
CMAKE_GEN  := -G Ninja

.PHONY: all deps build fuzz-build tsan asan fuzz soak test demo bench bench-tunnel clean lint tidy screenshots windows windows-test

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

# The engines' threads under ThreadSanitizer: engine tests and the two-edge LAN under load.
tsan: deps
	@cmake -S . -B $(TSAN_BUILD) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCVPN_SANITIZE=thread -DCVPN_BENCH=OFF >/dev/null
	@cmake --build $(TSAN_BUILD) -j $(JOBS) --target cvpn cvpn_engine_tests cvpn_e2e_tests
	@TSAN_OPTIONS=halt_on_error=1 $(TSAN_BUILD)/tests/cvpn_engine_tests --gtest_brief=1
	@TSAN_OPTIONS=halt_on_error=1 $(TSAN_BUILD)/tests/cvpn_e2e_tests --gtest_brief=1 --gtest_filter='EdgeLan.*'

# Every ctest test again (unit, integration, end-to-end, corpus replays) under AddressSanitizer
# and UndefinedBehaviorSanitizer, halting on the first report; the end-to-end tests run the
# sanitized cvpn. ASAN_SKIP (a ctest -E pattern, empty by default) can leave tests out.
ASAN_SKIP ?=
asan: deps
	@cmake -S . -B $(ASAN_BUILD) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCVPN_SANITIZE=address,undefined -DCVPN_BENCH=OFF >/dev/null
	@cmake --build $(ASAN_BUILD) -j $(JOBS)
	@ASAN_OPTIONS=halt_on_error=1:abort_on_error=1:detect_stack_use_after_return=1 \
	  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
	  ctest --test-dir $(ASAN_BUILD) -j $(JOBS) --output-on-failure $(if $(ASAN_SKIP),-E '$(ASAN_SKIP)')

# Every fuzz target for SECONDS seconds, two at a time, each from a scratch copy of its
# checked-in corpus (fuzz/corpus/<target>); new inputs and crashers stay under $(FUZZ_BUILD)/campaign.
fuzz: fuzz-build
	@scripts/fuzz.sh $(FUZZ_BUILD) $(SECONDS)

# A supernode and three edges in namespaces under iperf3 load for MINUTES minutes while
# faults are injected; prints per-process resources and whether traffic came back (root).
soak: build
	@scripts/soak.sh $(BUILD)/app/cvpn $(MINUTES)

# Layout of every C++ source, as .clang-format says.
lint: deps
	@git ls-files '*.cpp' '*.h' | xargs clang-format --dry-run --Werror

# clang-tidy with the checks of .clang-tidy over the libraries (not part of make test: slow).
tidy: build
	@git ls-files 'engine/*.cpp' 'control/*.cpp' 'xml/*.cpp' 'platform/*.cpp' | xargs clang-tidy -p $(BUILD) --quiet

# Windows: the same tree cross-built with mingw-w64 (cmake/mingw-w64.cmake); cvpn.exe lands in
# $(WIN_BUILD)/app. The tests run under Wine in a fresh prefix (scripts/wine_ctest.sh).
windows: deps
	@cmake -S . -B $(WIN_BUILD) $(CMAKE_GEN) -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
	  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCVPN_BENCH=OFF >/dev/null
	@cmake --build $(WIN_BUILD) -j $(JOBS)

windows-test: windows
	@scripts/wine_ctest.sh $(WIN_BUILD) $(JOBS)

test: lint build fuzz-build tsan asan windows-test
	@if [ -d $(FUZZ_BUILD) ]; then ctest --test-dir $(FUZZ_BUILD) -j $(JOBS) --output-on-failure; fi
	@ctest --test-dir $(BUILD) -j $(JOBS) --output-on-failure

demo: build
	@scripts/demo.sh $(BUILD)/app/cvpn

bench: build
	@scripts/bench.sh $(BUILD)

# Our edge against tinc and OpenVPN (installed from Debian by the script) and the plain underlay
# between two namespaces, interleaved over rounds; one table of medians, raw figures kept (root).
bench-tunnel: deps
	@cmake -S . -B $(BUILD) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	@cmake --build $(BUILD) -j $(JOBS) --target cvpn
	@bench/tunnel_bench.sh $(BUILD)/app/cvpn

# Every dialog of the desktop window rendered offscreen to docs/screenshots/*.png (for README).
screenshots: deps
	@cmake -S . -B $(BUILD) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	@cmake --build $(BUILD) -j $(JOBS) --target cvpn_screenshots
	@mkdir -p docs/screenshots
	@QT_QPA_PLATFORM=offscreen $(BUILD)/tests/cvpn_screenshots docs/screenshots

clean:
	rm -rf $(BUILD) $(FUZZ_BUILD) $(TSAN_BUILD) $(ASAN_BUILD) $(WIN_BUILD)
