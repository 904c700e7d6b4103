# The only entry points: deps, build, run, test, bench.
.PHONY: all deps web build run test bench clean

BUILD_DIR ?= build
MAKEFLAGS += --no-print-directory
JOBS ?= $(shell nproc)

all: build

deps:
	@scripts/install-deps

# The front end's sources in web/ joined into web-original/index.html (unconfigured unless ARDIL_* build
# settings are given; `make run` builds its own configured copy for the local server).
web: deps
	@node scripts/build-web.mjs --out web-original

build: deps web
	@cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	@cmake --build $(BUILD_DIR) -j $(JOBS)

run: build
	@scripts/run

test: build
	@scripts/test

bench: build
	@scripts/bench

clean:
	rm -rf $(BUILD_DIR) web-original/index.html
