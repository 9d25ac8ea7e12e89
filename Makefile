# Front door: `make` builds, `make test` runs every test (plain, then sanitizer builds),
# `make demo` shows the programs, `make bench` prints the benchmarks with their baselines.
JOBS ?= $(shell nproc)
GEN := -G Ninja

.PHONY: all build bootstrap test test-asan test-tsan test-plain test-aarch64 demo bench package clean

all: build

bootstrap:
	@tools/bootstrap

build: bootstrap
	@cmake -S . -B build $(GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr >/dev/null
	@cmake --build build -j $(JOBS)

build-asan/build.ninja: | bootstrap
	@cmake -S . -B build-asan $(GEN) -DCMAKE_BUILD_TYPE=Debug -DRZ_SANITIZE=address >/dev/null

build-aarch64/build.ninja: | bootstrap
	@cmake -S . -B build-aarch64 $(GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake >/dev/null

build-tsan/build.ninja: | bootstrap
	@cmake -S . -B build-tsan $(GEN) -DCMAKE_BUILD_TYPE=Debug -DRZ_SANITIZE=thread >/dev/null

test-asan: build-asan/build.ninja
	@cmake --build build-asan -j $(JOBS)
	@cd build-asan && ctest --output-on-failure -j $(JOBS)

# ThreadSanitizer covers the Qt-free tests only (Qt itself is not built for it).
test-tsan: build-tsan/build.ninja
	@cmake --build build-tsan -j $(JOBS)
	@cd build-tsan && ctest --output-on-failure -j $(JOBS) -L qt-free

# Built for the device's processor (AArch64) and run under qemu-aarch64.
test-aarch64: build-aarch64/build.ninja
	@cmake --build build-aarch64 -j $(JOBS)
	@cd build-aarch64 && ctest --output-on-failure -j $(JOBS)

test-plain: build
	@cd build && ctest --output-on-failure -j $(JOBS)

# The plain run comes last so that its summary line is the last thing printed; the steps
# before it say how long they took.
test: bootstrap
	@$(call timed,test-asan)
	@$(call timed,test-tsan)
	@$(call timed,test-aarch64)
	@$(MAKE) --no-print-directory test-plain

timed = start=$$(date +%s); $(MAKE) --no-print-directory $(1); status=$$?; \
	echo "$(1): $$(( $$(date +%s) - start )) s" >&2; exit $$status

# Debian packages (runtime and -dev) for this machine and for the device's processor, in
# build/ and build-aarch64/. dpkg-shlibdeps works out the arm64 dependencies from the arm64
# libraries installed beside this machine's.
package: build build-aarch64/build.ninja
	@cmake --build build-aarch64 -j $(JOBS)
	@cd build && cpack -G DEB
	@cd build-aarch64 && DEB_HOST_ARCH=arm64 DEB_HOST_GNU_TYPE=aarch64-linux-gnu DEB_HOST_MULTIARCH=aarch64-linux-gnu \
		cpack -G DEB

demo: build
	@tools/demo

bench: build
	@tools/bench

clean:
	rm -rf build build-asan build-tsan build-aarch64
