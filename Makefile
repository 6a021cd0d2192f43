# Quick start: `make run` and `make test` each install what is missing, configure, build and run.
# `make install` puts the program under PREFIX (DESTDIR honoured), `make uninstall` removes what
# it installed, `make deb` builds velko-cli_VERSION_ARCH.deb here.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
PREFIX ?= /usr/local

.PHONY: all setup configure build test run clean install uninstall deb

all: build

setup:
	bash scripts/setup.sh

configure: setup
	cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=$(PREFIX)

build: configure
	cmake --build $(BUILD_DIR) -j$(JOBS)

test: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j$(JOBS)

run: build
	bash scripts/run-sample.sh $(BUILD_DIR)/velko-cli

install: build
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD_DIR)

uninstall:
	DESTDIR="$(DESTDIR)" cmake --build $(BUILD_DIR) --target uninstall

deb: build
	cd $(BUILD_DIR) && cpack -G DEB
	cp $(BUILD_DIR)/velko-cli_*.deb .

clean:
	rm -rf $(BUILD_DIR)
