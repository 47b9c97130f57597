# make test: install what building and testing need, build the test build, run every test.
# make run:  install only what building and running need, build the release build, start it.
# The two builds live side by side: build/test (tests, --automation, loopback addresses and the
# test CA) and build/release (the built-in defaults, no tests).
TEST_BUILD ?= build/test
RELEASE_BUILD ?= build/release
JOBS ?= $(shell nproc)
PREFIX ?= /usr/local

.PHONY: all deps test-deps ui e2e-tools configure-test configure-release build build-release test run install bench clean

all: build

deps:
	@./scripts/install-deps.sh

test-deps:
	@./scripts/install-deps.sh --test

# The page files are built into both builds.
ui: deps
	@set -e; if [ -f ui/package.json ]; then \
	  if [ ! -d ui/node_modules ] || [ ui/package-lock.json -nt ui/node_modules/.package-lock.json ]; then \
	    (cd ui && npm ci --no-audit --no-fund) || { echo "make: installing the page's npm packages failed (npm ci in ui/)" >&2; exit 1; }; fi; \
	  (cd ui && npm run build); fi

# The two coding tools the real-tool tests run, from tests/e2e's lock file.
e2e-tools: test-deps
	@cd tests/e2e && if [ ! -x node_modules/.bin/codex ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then \
	  npm ci --no-audit --no-fund || { echo "make: installing the real tools' npm packages failed (npm ci in tests/e2e/)" >&2; exit 1; }; fi

configure-test: test-deps
	@cmake -S . -B $(TEST_BUILD) -G Ninja -DORVANE_TEST_BUILD=ON -DORVANE_BUILD_TESTS=ON

configure-release: deps
	@cmake -S . -B $(RELEASE_BUILD) -G Ninja -DORVANE_TEST_BUILD=OFF -DORVANE_BUILD_TESTS=OFF

build: ui configure-test
	@cmake --build $(TEST_BUILD) -j $(JOBS)

build-release: ui configure-release
	@cmake --build $(RELEASE_BUILD) -j $(JOBS)

test: build e2e-tools
	@if [ -f ui/package.json ]; then (cd ui && npm test); fi
	@cd $(TEST_BUILD) && ctest --output-on-failure -j $(JOBS)

# Runs as whoever started make, so it switches that user's tools.
run: build-release
	@if [ -x $(RELEASE_BUILD)/orvane ]; then $(RELEASE_BUILD)/orvane; else echo "the application is not built yet"; fi

# make install: the release build's executable, its desktop entry and icon under $(PREFIX),
# which may hold spaces and quotes (a $ is written $$, as make reads it).
install: build-release
	@cmake --install $(RELEASE_BUILD) --prefix '$(subst ','\'',$(PREFIX))'

# The benchmarks use the test support library, so they come from the test build.
bench: build
	@for b in $(TEST_BUILD)/bench/*; do [ -x "$$b" ] && [ -f "$$b" ] && "$$b"; done; true

clean:
	rm -rf $(TEST_BUILD) $(RELEASE_BUILD)

# make e2e: the real Codex CLI and Claude Code (tests/e2e, from npm) against a stand-in gateway,
# switched on and off through orvane-invoke, inside a loopback-only network namespace.
.PHONY: e2e
e2e: build e2e-tools
	@tests/e2e/rig_check.sh
	@inv=$$(find $(TEST_BUILD) -name orvane-invoke -type f -perm -u+x | head -n 1); \
	  if [ -z "$$inv" ]; then echo "e2e: orvane-invoke is not built (tools/orvane-invoke)"; exit 1; fi; \
	  tests/e2e/switch_e2e.sh "$$inv"
