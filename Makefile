# make test: install what is missing, build everything, run every test.
# make run:  the same set-up, then start the application.
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: all deps ui configure build test run bench clean

all: build

deps:
	@./scripts/install-deps.sh

ui: deps
	@if [ -f ui/package.json ]; then \
	  if [ ! -d ui/node_modules ] || [ ui/package-lock.json -nt ui/node_modules/.package-lock.json ]; then \
	    (cd ui && npm ci --no-audit --no-fund); fi; \
	  (cd ui && npm run build); fi

configure: deps
	@cmake -S . -B $(BUILD) -G Ninja

build: ui configure
	@cmake --build $(BUILD) -j $(JOBS)

test: build
	@if [ -f ui/package.json ]; then (cd ui && npm test); fi
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

run: build
	@if [ -x $(BUILD)/orvane ]; then $(BUILD)/orvane; else echo "the application is not built yet"; fi

bench: build
	@for b in $(BUILD)/bench/*; do [ -x "$$b" ] && [ -f "$$b" ] && "$$b"; done; true

clean:
	rm -rf $(BUILD)
