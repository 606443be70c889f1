# Shortcuts for the project's scripts; the scripts are what CI and the README
# use, so that a fresh machine needs nothing but sh to start.
.PHONY: all check test demo asan memcheck fuzz package bench clean

FUZZ_SECONDS ?= 60

all:
	scripts/build build

check test:
	scripts/check

demo:
	scripts/demo

asan:
	scripts/build build-asan -DMETER_SANITIZE=ON
	ctest --test-dir build-asan --output-on-failure
	tests/e2e/run build-asan

memcheck: all
	scripts/memcheck build

fuzz:
	scripts/fuzz $(FUZZ_SECONDS)

package:
	scripts/package

bench: all
	bench/upload-bench

clean:
	rm -rf build build-asan build-fuzz build-package
