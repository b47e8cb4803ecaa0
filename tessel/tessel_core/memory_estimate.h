// The memory a compile or a solve will take, estimated from the model's size before any of it is
// built, against what the machine (or the user) allows.
#ifndef TESSEL_TESSEL_CORE_MEMORY_ESTIMATE_H
#define TESSEL_TESSEL_CORE_MEMORY_ESTIMATE_H

#include <optional>
#include <string>
#include <vector>

#include "tessel/model_tree/loop_work.h"

namespace tessel::core {

// What the memory is taken for; each has its own bytes per column, row and term (measured).
enum class MemoryUse {
  scipy_script,        // the SciPy script written out
  gurobi_script,       // the gurobipy script written out (its columns are built when it runs)
  scipy_fast_solve,    // the program built here and solved from arrays
  scipy_script_solve,  // the SciPy script written and run
  gurobi_solve,        // the gurobipy script written and run
};

// The bytes that `use` takes for a model of these sizes.
double estimated_bytes(const std::vector<model_tree::StatementSize>& sizes, MemoryUse use);

// The memory that may be taken, in bytes, and what bounds it: the smallest of the physical memory
// available (MemAvailable), the process's address-space limit, its memory group's room and
// TESSEL_MEMORY_LIMIT. nullopt when none of them can be read. Raises ValueError for a
// TESSEL_MEMORY_LIMIT that is not a size.
struct MemoryRoom {
  double bytes = 0.0;
  std::string bound;  // e.g. "available on this machine"
};
std::optional<MemoryRoom> memory_room();

// A size such as 4000 (megabytes), 512MB, 2.5GB or 8GiB, in bytes; nullopt when it is not one.
std::optional<double> parse_memory_size(const std::string& text);

// Raises SemanticError, with the line of the statement that needs the most, when the estimate
// for `use` exceeds memory_room().
void check_memory(const std::vector<model_tree::StatementSize>& sizes, MemoryUse use);

}  // namespace tessel::core

#endif
