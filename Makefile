# make test: install what is missing, build everything, run every test.
# make run:  the same set-up, then start the application.
BUILD ?= build
JOBS ?= $(shell nproc)
PREFIX ?= /usr/local

.PHONY: all deps ui e2e-tools configure build test run install bench clean

all: build

deps:
	@./scripts/install-deps.sh

ui: deps
	@if [ -f ui/package.json ]; then \
	  if [ ! -d ui/node_modules ] || [ ui/package-lock.json -nt ui/node_modules/.package-lock.json ]; then \
	    (cd ui && npm ci --no-audit --no-fund); fi; \
	  (cd ui && npm run build); fi

# The two coding tools the real-tool tests run, from tests/e2e's lock file.
e2e-tools: deps
	@cd tests/e2e && if [ ! -x node_modules/.bin/codex ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then \
	  npm ci --no-audit --no-fund; fi

configure: deps
	@cmake -S . -B $(BUILD) -G Ninja

build: ui configure
	@cmake --build $(BUILD) -j $(JOBS)

test: build e2e-tools
	@if [ -f ui/package.json ]; then (cd ui && npm test); fi
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

run: build
	@if [ -x $(BUILD)/orvane ]; then $(BUILD)/orvane; else echo "the application is not built yet"; fi

# make install: the executable, its desktop entry and icon under $(PREFIX).
install: build
	@cmake --install $(BUILD) --prefix $(PREFIX)

bench: build
	@for b in $(BUILD)/bench/*; do [ -x "$$b" ] && [ -f "$$b" ] && "$$b"; done; true

clean:
	rm -rf $(BUILD)

# make e2e: the real Codex CLI and Claude Code (tests/e2e, from npm) against a stand-in gateway,
# switched on and off through orvane-invoke, inside a loopback-only network namespace.
.PHONY: e2e
e2e: build e2e-tools
	@tests/e2e/rig_check.sh
	@inv=$$(find $(BUILD) -name orvane-invoke -type f -perm -u+x | head -n 1); \
	  if [ -z "$$inv" ]; then echo "e2e: orvane-invoke is not built (tools/orvane-invoke)"; exit 1; fi; \
	  tests/e2e/switch_e2e.sh "$$inv"
