# Quick start: `make run` and `make test` each install what is missing, configure, build and run.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)

.PHONY: all setup configure build test run clean

all: build

setup:
	bash scripts/setup.sh

configure: setup
	cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo

build: configure
	cmake --build $(BUILD_DIR) -j$(JOBS)

test: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j$(JOBS)

run: build
	bash scripts/run-sample.sh $(BUILD_DIR)/velko-cli

clean:
	rm -rf $(BUILD_DIR)
