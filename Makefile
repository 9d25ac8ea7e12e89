# Front door: `make` builds, `make test` runs every test (plain, then sanitizer builds),
# `make demo` shows the programs, `make bench` prints the benchmarks with their baselines.
JOBS ?= $(shell nproc)
GEN := -G Ninja

.PHONY: all build bootstrap test test-asan test-tsan test-plain test-aarch64 test-libcxx test-package demo bench package clean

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

build-libcxx/build.ninja: | bootstrap
	@cmake -S . -B build-libcxx $(GEN) -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=clang++ -DRZ_LIBCXX=ON -DRZ_INSTALL=OFF >/dev/null

# The device's compiler and C++ library (clang, libc++): every file is compiled, what needs
# no Qt is linked and its tests run, and every file is held to what Qt 5.12 has.
test-libcxx: build-libcxx/build.ninja
	@cd build-libcxx && ninja -j $(JOBS) $$(ninja -t targets all | sed -n 's/^\([^:]*\.o\): .*/\1/p') \
	  $$(ctest -N -L 'qt-free' | sed -n 's/^ *Test *#[0-9]*: //p')
	@cd build-libcxx && ctest --output-on-failure -j $(JOBS) -L 'qt-free|device'

test-plain: build
	@cd build && ctest --output-on-failure -j $(JOBS)

# The plain run comes last so that its summary line is the last thing printed; the steps
# before it say how long they took.
test: bootstrap
	@$(call timed,test-asan)
	@$(call timed,test-tsan)
	@$(call timed,test-aarch64)
	@$(call timed,test-libcxx)
	@$(call timed,test-package)
	@$(MAKE) --no-print-directory test-plain

timed = start=$$(date +%s); $(MAKE) --no-print-directory $(1); status=$$?; \
	echo "$(1): $$(( $$(date +%s) - start )) s" >&2; exit $$status

# Debian packages, built by Debian's own tools from a copy of the tree, for this machine
# and for the device's processor (arm64): build/packages/ARCH/. Only the libraries and the
# programs are built for them.
package: bootstrap
	@tools/package

# The packages checked as a packager and a library user would (nothing is installed), and
# this machine's built once more from another directory: the same bytes.
test-package: package
	@tools/package -o build/packages-rebuilt $$(dpkg --print-architecture)
	@tests/package/check_packages build/packages build/packages-rebuilt

demo: build
	@tools/demo

bench: build
	@tools/bench

clean:
	rm -rf build build-asan build-tsan build-aarch64 build-libcxx
