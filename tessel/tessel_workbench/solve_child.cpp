// The solve child's side: framing, the wrapper around the core's solve, the program's path.
#include "tessel/tessel_workbench/solve_child.h"

#include <unistd.h>

#include <filesystem>

#include "tessel/tessel_core/tessel_core.h"

namespace tessel::workbench {

std::string frame_message(const _SolverQueueMessage& message) {
  const std::string body = message.kind == "success" ? json::dumps(message.payload) : message.payload.str();
  return message.kind + "\n" + std::to_string(body.size()) + "\n" + body;
}

std::optional<_SolverQueueMessage> unframe_message(std::string_view bytes) {
  const auto nl1 = bytes.find('\n');
  if (nl1 == std::string_view::npos) return std::nullopt;
  const auto nl2 = bytes.find('\n', nl1 + 1);
  if (nl2 == std::string_view::npos) return std::nullopt;
  const std::string_view count = bytes.substr(nl1 + 1, nl2 - nl1 - 1);
  if (count.empty() || count.find_first_not_of("0123456789") != std::string_view::npos || count.size() > 18)
    return std::nullopt;
  const std::string_view body = bytes.substr(nl2 + 1);
  if (body.size() != std::stoull(std::string(count))) return std::nullopt;
  _SolverQueueMessage m{std::string(bytes.substr(0, nl1)), Value()};
  try {
    m.payload = m.kind == "success" ? json::loads(body) : Value(std::string(body));
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return m;
}

void _solve_wrapper(const std::string& model_file, const std::string& data_file, const std::string& solver_choice,
                    const std::string& out_path) {
  _SolverQueueMessage message;
  try {
    message = {"success", core::solve(model_file, data_file, solver_choice)};
  } catch (const PyError& e) {
    message = {"error", Value(e.str() + "\n\nTraceback (most recent call last):\n  File \"tessel_core\", in solve\n" +
                              e.type_name() + ": " + e.str() + "\n")};
  } catch (const std::exception& e) {
    message = {"error", Value(std::string(e.what()) + "\n\nTraceback (most recent call last):\n  File \"tessel_core\", "
                                                      "in solve\nException: " + e.what() + "\n")};
  }
  core::write_text(out_path, frame_message(message));
}

std::string solve_child_program() {
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    const auto beside = self.parent_path() / "tessel-solve-child";
    if (::access(beside.c_str(), X_OK) == 0) return beside.string();
  }
  return TESSEL_SOLVE_CHILD_PATH;
}

}  // namespace tessel::workbench
