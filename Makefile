# Two entry points for a fresh Debian machine: `make demo` and `make test`.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
ifeq ($(CI),true)
  CMAKE_FLAGS += -DHALVOREN_WERROR=ON
endif

.PHONY: all deps build demo test stress fuzz sim-faults bench package release clean

all: build

deps:
	scripts/install_deps.sh build

build: deps
	cmake -S . -B $(BUILD_DIR) -DHALVOREN_STAND_IN=ON $(CMAKE_FLAGS)
	cmake --build $(BUILD_DIR) -j $(JOBS)

# Only what the demo runs: the shim and the stand-in browser, not the tests or the benchmark.
demo: deps
	cmake -S . -B $(BUILD_DIR) -DHALVOREN_STAND_IN=ON $(CMAKE_FLAGS)
	cmake --build $(BUILD_DIR) -j $(JOBS) --target halvoren_mcp_shim halvoren_stand_in_browser
	scripts/demo.sh $(BUILD_DIR)

test:
	scripts/test.sh $(BUILD_DIR)

# The whole CTest suite again and again on two cores beside a CPU load, until ten runs in a row
# pass, to find the tests that depend on scheduling or load (STRESS_PACKAGE=1: the Debian package
# build's test run instead).
stress:
	scripts/install_deps.sh stress
	$(if $(STRESS_PACKAGE),scripts/install_deps.sh package)
	scripts/test_stress.sh $(if $(STRESS_PACKAGE),--package) $(BUILD_DIR)

# Random fuzzing, to look for new faults: each target for 20 s (FUZZ_LONG=1: an hour) from a
# random seed. `make test` runs the fixed, repeatable part of it.
fuzz:
	scripts/install_deps.sh fuzz
	scripts/test_fuzz.sh --random $(BUILD_DIR)

# Evidence that the simulations catch faults: each small fault of scripts/sim_faults.sh (of the
# session machine or of the trace recorder) applied in a scratch copy of the tree, the simulator
# that proves it rebuilt and run on fixed seeds, "caught" or "MISSED" printed per fault (some
# minutes; not part of `make test`).
sim-faults: deps
	scripts/sim_faults.sh $(BUILD_DIR)

# The benchmark of the release build (static PIE, hardened), in a build directory of its own.
bench:
	scripts/install_deps.sh bench
	scripts/configure_release.sh $$(uname -m) $(BUILD_DIR)-bench >/dev/null
	bench/run.sh $(BUILD_DIR)-bench

# The Debian package, dist/halvoren-mcp-shim_VERSION_ARCH.deb (DEB_BUILD_OPTIONS=nocheck skips
# its tests).
package:
	scripts/install_deps.sh package
	scripts/package.sh dist

# The static release tarballs and their SHA256SUMS, in dist/: x86_64 and aarch64 on an x86_64
# host, aarch64 alone on an aarch64 one (scripts/release_arches.sh says which it skips).
release:
	scripts/install_deps.sh release
	scripts/release.sh dist

# Every tree the targets and the scripts build in: BUILD_DIR, the trees beside it (-asan, -fuzz,
# -memcheck and -packaging from make test's steps, -release-werror from make test in CI, -bench,
# -stress and -stress-package from make stress, -sim-faults from make sim-faults),
# scripts/package.sh's and scripts/release.sh's work directories, and dist/.
clean:
	rm -rf $(BUILD_DIR) \
	  $(addprefix $(BUILD_DIR)-,asan fuzz memcheck packaging release-werror bench stress stress-package sim-faults) \
	  build-package build-release dist
