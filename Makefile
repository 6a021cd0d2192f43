# Quick start: `make run` and `make test` each install what is missing, configure, build and run.
# `make install` puts the program under PREFIX (DESTDIR honoured), `make uninstall` removes what
# it installed, `make deb` builds velko-cli_VERSION_ARCH.deb here.
# `make check` adds what CI runs after `make test`: the clang-format layout check, clang-tidy, the
# suite under ASan + UBSan (build-asan/), the threaded parts under TSan (build-tsan/) and 60 s of
# each fuzz target.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
PREFIX ?= /usr/local
# ON turns compiler warnings into errors (.ci/run does; the sanitizer builds always do).
VELKO_WERROR ?= OFF

.PHONY: all setup configure build test run check format tidy asan tsan fuzz clean install uninstall deb

all: build

setup:
	bash scripts/setup.sh

configure: setup
	cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=$(PREFIX) \
		-DVELKO_WERROR=$(VELKO_WERROR)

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

check: format tidy asan tsan fuzz

format: setup
	bash scripts/check-format.sh

tidy: build
	JOBS=$(JOBS) bash scripts/check-tidy.sh $(BUILD_DIR)

asan: setup
	JOBS=$(JOBS) bash scripts/sanitize.sh address

tsan: setup
	JOBS=$(JOBS) bash scripts/sanitize.sh thread

fuzz: setup
	bash fuzz/run.sh 60

clean:
	rm -rf $(BUILD_DIR) build-asan build-tsan fuzz/build
