# `make run`: install what is missing, build, serve on the embedded defaults.
# `make test`: install, build, start the test services, run every test.
# `make bench`: benchmarks; `make fuzz`: the record validator under libFuzzer.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
ifeq ($(CI),true)
CMAKE_FLAGS += -DKIVO_WERROR=ON
endif

.PHONY: deps configure build run test bench fuzz clean build-report

deps:
	@scripts/install-deps

# Benchmarks are built only by `make bench` (in the same folder: switching costs no rebuild).
BENCH ?= OFF

configure: deps
	@cmake -S . -B $(BUILD) -G Ninja -DKIVO_BUILD_BENCH=$(BENCH) $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

run: configure
	@cmake --build $(BUILD) -j $(JOBS) --target kivo
	@echo "Create a client key with: $(BUILD)/apps/kivo admin create-client --name my-app"
	@echo "then a user and its token: $(BUILD)/apps/kivo admin create-user --api-key KEY --identifier me@example.com"
	@echo "                           $(BUILD)/apps/kivo admin create-token --api-key KEY --user-id USER_ID"
	@$(BUILD)/apps/kivo serve

test: build
	@scripts/run-tests $(BUILD)

bench:
	@$(MAKE) --no-print-directory build BENCH=ON
	@scripts/run-bench $(BUILD)

# `make fuzz [FUZZ_SECONDS=180]`: libFuzzer over the typed-record validator (clang).
FUZZ_SECONDS ?= 180
fuzz: deps
	@tests/platform/record/run-fuzz $(FUZZ_SECONDS)

# The 15 slowest steps of the last build and its total time.
build-report:
	@scripts/build-report $(BUILD)

clean:
	rm -rf $(BUILD)
