// The generative-assistant MCP server "Corvid MCP": lists providers, models and methods,
// generates a model/data pair from a prompt, asks for feedback on a pair, and runs the
// generate-solve-explain insight workflow. It runs standalone over standard input and output;
// an example client entry: {"Corvid MCP": {"type": "stdio", "command": "corvid-mcp"}}.
#ifndef TESSEL_CORVID_AGENT_SERVER_CORVID_AGENT_SERVER_H
#define TESSEL_CORVID_AGENT_SERVER_CORVID_AGENT_SERVER_H

#include <cstdint>
#include <exception>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "tessel/_tessel_tool_server/_tessel_tool_server.h"
#include "tessel/genai/genai.h"
#include "tessel/model_tree/call_stop.h"
#include "tessel/mcp/mcp.h"
#include "tessel/pyvalue/pyvalue.h"

namespace tessel::corvid_agent_server {

// The same constants and method table as the compile/solve server's.
using tessel_tool_server::DEFAULT_MODEL;
using tessel_tool_server::DEFAULT_PROVIDER;
using tessel_tool_server::DEFAULT_SOLVER;
using tessel_tool_server::METHODS;

// The solver names follow the compile/solve server's rules.
using tessel_tool_server::_normalize_solver;
using tessel_tool_server::_solve_backend;

// A provider name to "openai", "google" or "ollama" (none and "" give DEFAULT_PROVIDER); any
// other name raises ValueError "Unsupported provider '<name>'. Expected one of: ...".
std::string _normalize_provider(const std::optional<std::string>& provider);
// model_name when a non-empty model is given, llm_provider (normalised) when a non-empty provider is.
genai::GenerateOptions _build_llm_kwargs(const std::optional<std::string>& llm_model = std::nullopt,
                                         const std::optional<std::string>& provider = std::nullopt);

// Runs func(args...) on a new worker thread, waits for it and returns its result or rethrows its
// exception; the worker has ended when this returns. A stop of the calling thread's call reaches
// the worker (its requests and rounds end, and it writes nothing).
template <class F, class... Args>
std::invoke_result_t<std::decay_t<F>, std::decay_t<Args>...> _run_in_thread(F&& func, Args&&... args) {
  using T = std::invoke_result_t<std::decay_t<F>, std::decay_t<Args>...>;
  std::packaged_task<T()> task([stop = current_call_stop(), f = std::forward<F>(func),
                                ... a = std::forward<Args>(args)]() mutable -> T {
    const CallStopScope scope(stop);
    return std::invoke(f, a...);
  });
  std::future<T> future = task.get_future();
  std::thread worker(std::move(task));
  worker.join();
  return future.get();
}

// The asynchronous generation runs to its end inside a worker of its own: the factory is called there.
Value _run_coro_in_thread(const std::function<Value()>& coro_factory);

// The generation of tessel.genai.tessel_generative_meshline when it can be had, probed at each call.
std::optional<genai::GenerateFn> _try_import_meshline();

// Generates the pair through the asynchronous backend when the probe finds it, else through
// generative_solve; returns the statistics (a dict) or none.
Value _generate_with_best_available_backend(const std::string& prompt, const std::string& model_file,
                                            const std::string& data_file, int64_t iterations = 5,
                                            const std::optional<std::string>& llm_model = std::nullopt,
                                            const std::optional<std::string>& provider = std::nullopt);
// The same after the probe: async_backend is what _try_import_meshline gave.
Value _generate_with_backend(const std::optional<genai::GenerateFn>& async_backend, const std::string& prompt,
                             const std::string& model_file, const std::string& data_file, int64_t iterations,
                             const std::optional<std::string>& llm_model, const std::optional<std::string>& provider);

// generative_feedback on a worker thread, with only the model and provider keywords given.
Value _ask_for_feedback(const std::string& prompt, const std::string& model_file, const std::string& data_file,
                        const std::optional<std::string>& llm_model = std::nullopt,
                        const std::optional<std::string>& provider = std::nullopt);

Value list_providers();
Value list_models(const std::optional<std::string>& provider = std::string(DEFAULT_PROVIDER),
                  const std::optional<std::string>& prefix = std::nullopt);

// The tools.
Value list_providers_tool();
Value list_models_tool(const std::optional<std::string>& provider = std::string(DEFAULT_PROVIDER),
                       const std::optional<std::string>& prefix = std::nullopt);
Value list_methods_tool();
Value generate_tool(const std::string& prompt, const std::string& model_file, const std::string& data_file,
                    const std::optional<std::string>& llm_model = std::nullopt,
                    const std::optional<std::string>& provider = std::nullopt, int64_t iterations = 5);
Value ask_tool(const std::string& prompt, const std::string& model_file, const std::string& data_file,
               const std::optional<std::string>& llm_model = std::nullopt,
               const std::optional<std::string>& provider = std::nullopt);
// Generates into a new private folder "tessel_mcp_..." of the system temporary folder (left for
// the caller), solves, asks for an explanation and returns model_path, data_path, stats, results,
// feedback and markdown.
Value insight_tool(const std::string& prompt, const std::optional<std::string>& provider = std::nullopt,
                   const std::optional<std::string>& llm_model = std::nullopt, int64_t iterations = 5,
                   const std::string& solver = DEFAULT_SOLVER);

// The server object "Corvid MCP" with its six tools, built on first use.
const mcp::FastMCP& server();

}  // namespace tessel::corvid_agent_server

#endif
