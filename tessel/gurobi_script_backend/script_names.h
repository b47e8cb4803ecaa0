// The model's names as identifiers of the generated script. A name that Python or the script
// itself already uses (a keyword, a builtin, a module, the model object, the result record, the
// helpers, the auxiliaries' patterns) is written "_m_<name>_"; every other name stays as it is.
// Plain names never start with "_", and no name the script makes itself starts with "_m_", so
// the two never meet; the trailing "_" keeps "<name>_index" of a written name apart from a model
// name that itself ends in "_index".
#ifndef TESSEL_GUROBI_SCRIPT_BACKEND_SCRIPT_NAMES_H
#define TESSEL_GUROBI_SCRIPT_BACKEND_SCRIPT_NAMES_H

#include <string>
#include <string_view>
#include <unordered_map>

#include "tessel/pyvalue/pyvalue.h"

namespace tessel::gurobi {

// Whether a model name can stand in the script as it is.
bool is_plain_script_name(std::string_view name);

// The script identifier of a model name.
std::string script_identifier(std::string_view name);

// A model tree and its data with every model name written as its script identifier, and the way
// back (script identifier -> model name) for the names that changed.
struct ScriptNaming {
  Value ast;
  Value data;
  std::unordered_map<std::string, std::string> model_names;
};
ScriptNaming with_script_names(const Value& ast, const Value& data);

// The text with every written name (as a whole word) given back as the model wrote it.
std::string with_model_names(const std::string& text, const std::unordered_map<std::string, std::string>& names);

}  // namespace tessel::gurobi

#endif
