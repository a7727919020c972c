# `make run`: install what is missing, build, serve on the embedded defaults.
# `make test`: install, build, start the test services, run every test.
# `make bench`: benchmarks; `make fuzz`: every libFuzzer target; `make sanitize`: the suite
# under AddressSanitizer + UBSan.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
ifeq ($(CI),true)
CMAKE_FLAGS += -DKIVO_WERROR=ON
endif

.PHONY: deps deps-test configure configure-run build run test bench fuzz sanitize clean build-report format lint

# What building and serving need (`make run`); what the suite needs besides (everything else).
deps:
	@scripts/install-deps
deps-test:
	@scripts/install-deps --test

# Benchmarks are built only by `make bench` (in the same folder: switching costs no rebuild).
BENCH ?= OFF

configure: deps-test
	@cmake -S . -B $(BUILD) -G Ninja -DKIVO_BUILD_TESTS=ON -DKIVO_BUILD_BENCH=$(BENCH) $(CMAKE_FLAGS) >/dev/null

# A fresh build folder is configured without the suite (it needs the test packages); one that
# `make test` set up keeps it.
RUN_TESTS = $(if $(wildcard $(BUILD)/CMakeCache.txt),,-DKIVO_BUILD_TESTS=OFF)
configure-run: deps
	@cmake -S . -B $(BUILD) -G Ninja $(RUN_TESTS) -DKIVO_BUILD_BENCH=OFF $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

run: configure-run
	@cmake --build $(BUILD) -j $(JOBS) --target kivo
	@echo "A first client key, user and token: README.md, \"A first client key, user and token\""
	@$(BUILD)/apps/kivo serve

# The suite, then a short round of every fuzz target on its seeds (fixed seed: the same inputs
# on every run, so a finding comes from a change, not from chance). The fuzz targets build beside
# the suite at low priority, in the time its tests leave the cores idle while they wait on servers
# and child processes (about half of it); that build's output goes to $(FUZZ_LOG).
FUZZ_LOG = $(BUILD)/fuzz-build.log
test: build
	@setsid nice -n 15 tests/fuzz/run-fuzz --build >$(FUZZ_LOG) 2>&1 & fuzz=$$!; \
	  trap "kill -- -$$fuzz 2>/dev/null" EXIT INT TERM; \
	  scripts/run-tests $(BUILD) || exit 1; \
	  wait $$fuzz || { tail -40 $(FUZZ_LOG); echo "fuzz build failed: $(FUZZ_LOG)"; exit 1; }
	@FUZZ_PARALLEL=2 FUZZ_SEED=1 tests/fuzz/run-fuzz 10

bench:
	@scripts/install-deps --bench
	@$(MAKE) --no-print-directory build BENCH=ON
	@scripts/run-bench $(BUILD)

# `make fuzz [FUZZ_SECONDS=60]`: every target of tests/fuzz for that long each (clang, in build-fuzz).
FUZZ_SECONDS ?= 60
fuzz: deps-test
	@tests/fuzz/run-fuzz $(FUZZ_SECONDS)

# `make sanitize`: the suite built with AddressSanitizer + UBSan in build-sanitize, and run there;
# any report fails the test that caused it.
SANITIZE_BUILD ?= build-sanitize
sanitize: deps-test
	@cmake -S . -B $(SANITIZE_BUILD) -G Ninja -DKIVO_SANITIZE=ON -DKIVO_BUILD_BENCH=OFF \
	  -DCMAKE_BUILD_TYPE=Sanitize "-DCMAKE_CXX_FLAGS_SANITIZE=-O1 -g1" $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(SANITIZE_BUILD) -j $(JOBS)
	@ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 LSAN_OPTIONS=suppressions=$(CURDIR)/tests/lsan.supp UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
	  scripts/run-tests $(SANITIZE_BUILD)

# The 15 slowest steps of the last build and its total time.
build-report:
	@scripts/build-report $(BUILD)

clean:
	rm -rf $(BUILD)

# `make format`: clang-format over every C++ file in git (style in .clang-format).
format:
	@git ls-files '*.cpp' '*.h' | xargs clang-format -i

# `make lint`: fails, naming each file and line, where a C++ file in git differs from `make format`.
lint: deps-test
	@git ls-files '*.cpp' '*.h' | xargs clang-format --dry-run -Werror
