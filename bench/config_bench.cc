// Times the switch's text edits of config.toml on files of growing size. The file is shaped
// like a real one: a few top-level keys, then many project, MCP server and profile tables
// with comments, inline tables, arrays and multi-line strings.
#include <benchmark/benchmark.h>

#include <string>

#include <fmt/format.h>

#include "codex/config_toml.h"

namespace {

using namespace orvane;

std::string config_of_size(size_t bytes) {
  std::string text =
      "# Codex settings\nmodel = \"gpt-5-codex\"  # default\nmodel_provider = \"azure\"\n"
      "openai_base_url = \"https://proxy.corp.example/v1\"\napproval_policy = \"on-request\"\n"
      "tui = { notifications = true }\n\n"
      "[model_providers.azure]\nname = \"Azure\"\nbase_url = \"https://corp.openai.azure.com/openai\"\n";
  for (int i = 0; text.size() < bytes; ++i) {
    text += fmt::format(
        "\n# project {0}\n[projects.\"/home/ana/src/project-{0}\"]\ntrust_level = \"trusted\"\n"
        "\n[mcp_servers.server{0}]\ncommand = \"npx\"\nargs = [\n  \"-y\",  # latest\n  \"@acme/mcp-{0}\",\n]\n"
        "env = {{ TOKEN = \"t{0}\", MODE = 'fast' }}\n"
        "[profiles.p{0}]\nmodel = \"gpt-5-mini\"\ninstructions = \"\"\"\nBe brief.\nProject {0}.\n\"\"\"\n",
        i);
  }
  return text;
}

void BM_ApplyCodexConfig(benchmark::State& state) {
  const std::string text = config_of_size(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    auto out = apply_codex_config(text, LOCAL_PROXY_URL);
    if (!out) state.SkipWithError(out.error().message.c_str());
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.SetComplexityN(static_cast<int64_t>(text.size()));
}

void BM_RestoreCodexConfig(benchmark::State& state) {
  const std::string original = config_of_size(static_cast<size_t>(state.range(0)));
  auto applied = apply_codex_config(original, LOCAL_PROXY_URL);
  if (!applied) {
    state.SkipWithError(applied.error().message.c_str());
    return;
  }
  for (auto _ : state) {
    auto out = restore_codex_config(*applied, std::string_view(original));
    if (!out) state.SkipWithError(out.error().message.c_str());
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * original.size()));
  state.SetComplexityN(static_cast<int64_t>(original.size()));
}

BENCHMARK(BM_ApplyCodexConfig)->Arg(10 << 10)->Arg(100 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond)->Complexity();
BENCHMARK(BM_RestoreCodexConfig)->Arg(10 << 10)->Arg(100 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond)->Complexity();

}  // namespace

BENCHMARK_MAIN();
