# One entry point: make run, make test, make bench, make fuzz.
BUILD_DIR ?= build
FUZZ_DIR  ?= build-fuzz
JOBS      ?= $(shell nproc)
CONFIG    ?= config/local.yaml

.PHONY: deps configure build run test bench fuzz clean interop-deps

deps:
	@scripts/install-deps.sh

$(BUILD_DIR)/build.ninja:
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo

configure: $(BUILD_DIR)/build.ninja

build: deps configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

# Builds the daemon and only what it links (not the tests, benchmarks and tools) and starts it.
# The daemon dials the public bootstrap peers by design; here it runs in a network namespace
# that has only loopback, so nothing leaves the machine.
run: deps configure
	cmake --build $(BUILD_DIR) -j $(JOBS) --target qovd
	@mkdir -p var
	@echo "qovd with $(CONFIG): identity, peer cache and agent card go to its data_dir, mail to its"
	@echo "mail_data_dir (with config/local.yaml: ./var/data and ./var/mail-data; DataDir below)."
	@echo "Stop it with Ctrl-C at any moment, also while it starts."
	scripts/run-isolated.sh $(BUILD_DIR)/qovd -config $(CONFIG)

interop-deps:
	@scripts/install-interop-deps.sh

test: build interop-deps
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

bench: build interop-deps
	scripts/bench.sh $(BUILD_DIR)

# libFuzzer builds of fuzz/*_fuzz.cpp (clang-16, sanitizers) in $(FUZZ_DIR), each run briefly;
# FUZZ_SECONDS, FUZZ_RUNS and FUZZ_JOBS set how long and how many at once (scripts/run-fuzz.sh),
# FUZZ_TARGETS which. The ordinary build replays every target's seed corpus as a test (fuzz_*).
fuzz: deps
	cmake -S . -B $(FUZZ_DIR) -G Ninja -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 \
	  -DQOV_FUZZ=ON -DQOV_TESTS=OFF -DQOV_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(FUZZ_DIR) -j $(JOBS) --target fuzz_all
	scripts/run-fuzz.sh $(FUZZ_DIR) $(FUZZ_TARGETS)

clean:
	rm -rf $(BUILD_DIR) $(FUZZ_DIR)
