#include "tessel/tessel_core/memory_estimate.h"

#include <sys/resource.h>

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "tessel/diagnostic_hints/diagnostic_hints.h"

namespace tessel::core {

namespace {

struct Cost {
  double column, row, term, objective_term;  // bytes
  double name_byte;                          // bytes for each byte of a column's name
  double label_byte = 0.0;                   // bytes for each byte of a row's name from a label
};

// Peak memory of the whole process tree, fitted to models of 10^6 columns (10^5 for a script
// solve) with no rows, one row per column and ten terms a row: SciPy 1.17 with its HiGHS, gurobipy
// 13. Most of a SciPy solve is HiGHS's own; a gurobipy script's columns are built when it runs.
// Names longer than the usual (1,000 bytes over 2x10^5 columns): the keys held while the script
// is written, the script's two copies and the interpreter's strings.
Cost cost_of(MemoryUse use) {
  switch (use) {
    case MemoryUse::scipy_script: return {130, 40, 30, 0, 1.5};
    case MemoryUse::gurobi_script: return {0, 0, 0, 0, 0};
    case MemoryUse::scipy_fast_solve: return {600, 610, 150, 0, 3.5};
    case MemoryUse::scipy_script_solve: return {4400, 1500, 2450, 0, 5};
    // A row's name is held by the script and by the solver; 5,000-byte labels on 10^5 rows took 1.08
    // bytes a byte. The SciPy back end keeps no row names.
    case MemoryUse::gurobi_solve: return {500, 245, 25, 15, 3, 1.1};
  }
  return {0, 0, 0, 0, 0};
}

const char* purpose(MemoryUse use) {
  return use == MemoryUse::scipy_script || use == MemoryUse::gurobi_script ? "to write its script" : "to solve";
}

double statement_bytes(const model_tree::StatementSize& s, const Cost& c) {
  return s.columns * c.column + s.rows * c.row + s.terms * c.term + s.objective_terms * c.objective_term +
         s.name_bytes * c.name_byte + s.label_bytes * c.label_byte;
}

std::string size_text(double bytes) {
  char buf[64];
  if (bytes >= 1e9)
    std::snprintf(buf, sizeof buf, "%.1f GB", bytes / 1e9);
  else if (bytes >= 1e6)
    std::snprintf(buf, sizeof buf, "%.0f MB", bytes / 1e6);
  else if (bytes >= 1e3)
    std::snprintf(buf, sizeof buf, "%.0f kB", bytes / 1e3);
  else
    std::snprintf(buf, sizeof buf, "%.0f bytes", bytes);
  return buf;
}

// "1 row", "100000000 rows"
std::string count_text(double n, const char* noun) {
  char buf[96];
  if (n < 1e18)
    std::snprintf(buf, sizeof buf, "%.0f %s%s", n, noun, n == 1.0 ? "" : "s");
  else
    std::snprintf(buf, sizeof buf, "%.3g %ss", n, noun);
  return buf;
}

// A field of /proc/meminfo or /proc/self/status, in bytes (the files give kB).
std::optional<double> kb_field(const char* path, const std::string& field) {
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (line.compare(0, field.size(), field) != 0 || line.size() <= field.size() || line[field.size()] != ':')
      continue;
    std::istringstream rest(line.substr(field.size() + 1));
    double kb = 0;
    if (rest >> kb) return kb * 1024.0;
  }
  return std::nullopt;
}

}  // namespace

std::optional<double> parse_memory_size(const std::string& text) {
  size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  const char* start = text.c_str() + i;
  char* end = nullptr;
  const double n = std::strtod(start, &end);
  if (end == start || !std::isfinite(n) || n <= 0 || *start == '+' || *start == '-') return std::nullopt;
  std::string unit;
  for (const char* p = end; *p; ++p)
    if (!std::isspace(static_cast<unsigned char>(*p))) unit += static_cast<char>(std::toupper(static_cast<unsigned char>(*p)));
  static const std::pair<const char*, double> units[] = {
      {"", 1e6},     {"B", 1.0},   {"K", 1e3},   {"KB", 1e3},   {"M", 1e6},           {"MB", 1e6},
      {"G", 1e9},    {"GB", 1e9},  {"T", 1e12},  {"TB", 1e12},  {"KIB", 1024.0},      {"MIB", 1048576.0},
      {"GIB", 1073741824.0},       {"TIB", 1099511627776.0}};
  for (const auto& [name, scale] : units)
    if (unit == name) return n * scale;
  return std::nullopt;
}

std::optional<MemoryRoom> memory_room() {
  std::optional<MemoryRoom> room;
  auto bound = [&](double bytes, std::string what) {
    if (!room || bytes < room->bytes) room = MemoryRoom{bytes, std::move(what)};
  };
  if (const std::optional<double> avail = kb_field("/proc/meminfo", "MemAvailable"))
    bound(*avail, "available on this machine");
  rlimit as{};
  if (::getrlimit(RLIMIT_AS, &as) == 0 && as.rlim_cur != RLIM_INFINITY) {
    const double used = kb_field("/proc/self/status", "VmSize").value_or(0.0);
    bound(std::max(0.0, static_cast<double>(as.rlim_cur) - used), "left under this process's address-space limit");
  }
  const char* cap = std::getenv("TESSEL_MEMORY_LIMIT");
  if (cap != nullptr && *cap != '\0') {
    const std::optional<double> bytes = parse_memory_size(cap);
    if (!bytes)
      throw ValueError("TESSEL_MEMORY_LIMIT must be a size in megabytes or with a unit (4000, 512MB, 8GB), not " +
                       str_repr(cap));
    bound(*bytes, "that TESSEL_MEMORY_LIMIT allows");
  }
  return room;
}

double estimated_bytes(const std::vector<model_tree::StatementSize>& sizes, MemoryUse use) {
  const Cost c = cost_of(use);
  double total = 0.0;
  for (const model_tree::StatementSize& s : sizes) total += statement_bytes(s, c);
  return total;
}

void check_memory(const std::vector<model_tree::StatementSize>& sizes, MemoryUse use) {
  const double need = estimated_bytes(sizes, use);
  if (need <= 0.0) return;
  const std::optional<MemoryRoom> room = memory_room();
  if (!room || need <= room->bytes) return;
  const Cost c = cost_of(use);
  double columns = 0.0, rows = 0.0, terms = 0.0, names = 0.0, labels = 0.0, largest = -1.0;
  Value line;
  for (const model_tree::StatementSize& s : sizes) {
    columns += s.columns;
    rows += s.rows;
    terms += s.terms + s.objective_terms;
    names += s.name_bytes;
    if (c.label_byte > 0.0) labels += s.label_bytes;
    if (statement_bytes(s, c) > largest) {
      largest = statement_bytes(s, c);
      line = s.line;
    }
  }
  throw SemanticError("The model would take about " + size_text(need) + " of memory " + purpose(use) +
                          " (estimated for " + count_text(columns, "column") +
                          (names > 0.0 ? " with " + size_text(names) + " of names" : std::string()) + ", " +
                          count_text(rows, "row") +
                          (labels > 0.0 ? " with " + size_text(labels) + " of names from labels" : std::string()) +
                          " and " + count_text(terms, "term") + "), more than the " + size_text(room->bytes) + " " + room->bound +
                          ".",
                      line);
}

}  // namespace tessel::core
