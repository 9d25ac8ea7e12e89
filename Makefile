# Front door: `make` builds, `make test` runs every test (plain, then sanitizer builds),
# `make demo` shows the programs, `make bench` prints the benchmarks with their baselines.
JOBS ?= $(shell nproc)
GEN := -G Ninja

.PHONY: all build bootstrap test test-asan test-tsan test-plain demo bench clean

all: build

bootstrap:
	@tools/bootstrap

build: bootstrap
	@cmake -S . -B build $(GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	@cmake --build build -j $(JOBS)

build-asan/build.ninja: | bootstrap
	@cmake -S . -B build-asan $(GEN) -DCMAKE_BUILD_TYPE=Debug -DRZ_SANITIZE=address >/dev/null

build-tsan/build.ninja: | bootstrap
	@cmake -S . -B build-tsan $(GEN) -DCMAKE_BUILD_TYPE=Debug -DRZ_SANITIZE=thread >/dev/null

test-asan: build-asan/build.ninja
	@cmake --build build-asan -j $(JOBS)
	@cd build-asan && ctest --output-on-failure -j $(JOBS) --timeout 300

# ThreadSanitizer covers the Qt-free tests only (Qt itself is not built for it).
test-tsan: build-tsan/build.ninja
	@cmake --build build-tsan -j $(JOBS)
	@cd build-tsan && ctest --output-on-failure -j $(JOBS) --timeout 300 -L qt-free

test-plain: build
	@cd build && ctest --output-on-failure -j $(JOBS) --timeout 300

# The plain run comes last so that its summary line is the last thing printed.
test: bootstrap
	@$(MAKE) --no-print-directory test-asan
	@$(MAKE) --no-print-directory test-tsan
	@$(MAKE) --no-print-directory test-plain

demo: build
	@tools/demo

bench: build
	@tools/bench

clean:
	rm -rf build build-asan build-tsan
