// The two value-to-text rules of the Gurobi script, over pyvalue's one repr writer.
#ifndef TESSEL_GUROBI_SCRIPT_BACKEND_SCRIPT_TEXT_H
#define TESSEL_GUROBI_SCRIPT_BACKEND_SCRIPT_TEXT_H

#include <cctype>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tessel/model_tree/model_tree.h"
#include "tessel/pyvalue/pyvalue.h"

namespace tessel::gurobi {

// Plain text (Python's str): a translated text unchanged, a number as Python writes it, except
// that inf and nan are written as expressions the script can read.
inline std::string plain_text(const Value& v) {
  if (v.is_str()) return v.as_str();
  if (v.is_float()) return script_float(v.as_float());
  return script_repr(v);
}

// Python literal form (repr) of a data or model value.
inline std::string literal(const Value& v) { return script_repr(v); }
inline std::string literal(std::string_view text) { return str_repr(text); }
inline std::string literal(const std::string& text) { return str_repr(text); }
inline std::string literal(const char* text) { return str_repr(text); }

// The name argument for a solver object: the solver takes at most 255 characters, and a longer
// name (long identifiers of the model) goes through the script's _solver_name.
inline std::string solver_name_arg(const std::string& text) {
  return text.size() <= 255 ? literal(text) : "_solver_name(" + literal(text) + ")";
}

// Whether a script text holds the identifier as a whole word.
inline bool mentions_word(const std::string& text, const std::string& word) {
  auto is_word = [](char ch) { return std::isalnum(static_cast<unsigned char>(ch)) || ch == '_'; };
  for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) {
    const bool starts = at == 0 || !is_word(text[at - 1]);
    const bool ends = at + word.size() == text.size() || !is_word(text[at + word.size()]);
    if (starts && ends) return true;
  }
  return false;
}

inline std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

// The node's `type` when it is text, else empty.
inline std::string kind_of(const Value& node) { return std::string(model_tree::type_of(node)); }

// A model-tree entry read by key (KeyError when missing; TypeError for a node that is no mapping).
inline const Value& key(const Value& node, const char* k) {
  if (!node.is_dict()) throw TypeError("'" + node.type_name() + "' object is not subscriptable");
  return node.at(k);
}

// The node under any parentheses.
using model_tree::unwrap_parens;

using model_tree::is_comparison_op;

// A binop or constraint node with one of the six comparison operators, "!=" included (no unwrapping).
inline bool is_comparison(const Value& n) {
  const std::string k = kind_of(n);
  return (k == "binop" || k == "constraint") && model_tree::is_any_comparison_op(n.get("op"));
}

// A node whose value is a truth: a comparison or a logical connective (no unwrapping).
inline bool is_truth_node(const Value& n) {
  const std::string k = kind_of(n);
  return is_comparison(n) || k == "and" || k == "or" || k == "not" || k == "implies";
}

// Restores a saved field on every way out of a scope.
template <class T>
struct Restore {
  T& field;
  T saved;
  explicit Restore(T& f) : field(f), saved(f) {}
  ~Restore() { field = std::move(saved); }
};

inline bool in(const std::vector<std::string>& names, const std::string& name) {
  for (const auto& n : names)
    if (n == name) return true;
  return false;
}

// Loop variables entered into a scope of ranges: a name already there keeps its place and takes
// the new range text.
inline void extend_scope(std::vector<std::pair<std::string, std::string>>& scope,
                         const std::vector<std::string>& vars, const std::vector<std::string>& ranges) {
  for (size_t k = 0; k < vars.size(); ++k) {
    bool found = false;
    for (auto& entry : scope)
      if (entry.first == vars[k]) {
        entry.second = ranges[k];
        found = true;
      }
    if (!found) scope.emplace_back(vars[k], ranges[k]);
  }
}

}  // namespace tessel::gurobi

#endif
