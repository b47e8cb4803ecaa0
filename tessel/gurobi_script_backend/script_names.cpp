// The model's names as script identifiers: which names stay, how the others are written, and the
// rewrite of a model tree and its data into those identifiers before any line is written.
#include "tessel/gurobi_script_backend/script_names.h"

#include <unordered_set>
#include <vector>

namespace tessel::gurobi {

namespace {

// Python's keywords and builtins (every one, not only those the script calls today), the
// modules and objects the script binds, and the result block's names.
const std::unordered_set<std::string_view>& taken_names() {
  // Built once, on the first call, and shared by every later one. The views point at string
  // literals, which live as long as the program, so an entry made from a temporary string would
  // dangle. A name listed here is respelled throughout the script: a model set called "sum"
  // becomes "_m_sum_", and the builtin stays reachable.
  static const std::unordered_set<std::string_view> taken = {
      // keywords
      "False", "None", "True", "and", "as", "assert", "async", "await", "break", "class", "continue", "def", "del",
      "elif", "else", "except", "finally", "for", "from", "global", "if", "import", "in", "is", "lambda", "nonlocal",
      "not", "or", "pass", "raise", "return", "try", "while", "with", "yield",
      // builtins
      "ArithmeticError", "AssertionError", "AttributeError", "BaseException", "BaseExceptionGroup",
      "BlockingIOError", "BrokenPipeError", "BufferError", "BytesWarning", "ChildProcessError",
      "ConnectionAbortedError", "ConnectionError", "ConnectionRefusedError", "ConnectionResetError",
      "DeprecationWarning", "EOFError", "Ellipsis", "EncodingWarning", "EnvironmentError", "Exception",
      "ExceptionGroup", "FileExistsError", "FileNotFoundError", "FloatingPointError", "FutureWarning",
      "GeneratorExit", "IOError", "ImportError", "ImportWarning", "IndentationError", "IndexError",
      "InterruptedError", "IsADirectoryError", "KeyError", "KeyboardInterrupt", "LookupError", "MemoryError",
      "ModuleNotFoundError", "NameError", "NotADirectoryError", "NotImplemented", "NotImplementedError", "OSError",
      "OverflowError", "PendingDeprecationWarning", "PermissionError", "ProcessLookupError", "PythonFinalizationError",
      "RecursionError", "ReferenceError", "ResourceWarning", "RuntimeError", "RuntimeWarning", "StopAsyncIteration",
      "StopIteration", "SyntaxError", "SyntaxWarning", "SystemError", "SystemExit", "TabError", "TimeoutError",
      "TypeError", "UnboundLocalError", "UnicodeDecodeError", "UnicodeEncodeError", "UnicodeError",
      "UnicodeTranslateError", "UnicodeWarning", "UserWarning", "ValueError", "Warning", "ZeroDivisionError", "abs",
      "aiter", "all", "anext", "any", "ascii", "bin", "bool", "breakpoint", "bytearray", "bytes", "callable", "chr",
      "classmethod", "compile", "complex", "copyright", "credits", "delattr", "dict", "dir", "divmod", "enumerate",
      "eval", "exec", "exit", "filter", "float", "format", "frozenset", "getattr", "globals", "hasattr", "hash",
      "help", "hex", "id", "input", "int", "isinstance", "issubclass", "iter", "len", "license", "list", "locals",
      "map", "max", "memoryview", "min", "next", "object", "oct", "open", "ord", "pow", "print", "property", "quit",
      "range", "repr", "reversed", "round", "set", "setattr", "slice", "sorted", "staticmethod", "str", "sum",
      "super", "tuple", "type", "vars", "zip",
      // the script's own
      "gp", "GRB", "gurobipy", "itertools", "math", "model", "results_container", "results", "solution", "stats",
      "v"};
  return taken;
}

// The patterns of the script's auxiliaries that do not start with "_": `<kind>_b<counter>_...`
// binaries, and prefixed flags and counts.
bool is_auxiliary_pattern(std::string_view text) {
  // For these three the prefix alone decides, whatever follows it.
  for (std::string_view p : {"cmp_aux_", "neq_flag_", "implication_flag_"})
    if (text.starts_with(p)) return true;
  for (std::string_view kind : {"cmp", "not", "and", "or", "lit", "imp"}) {
    // The starts_with test comes first because substr throws when its start lies past the end of
    // the text. The second substr may come out shorter than two characters, which simply fails the
    // comparison.
    if (!text.starts_with(kind) || text.substr(kind.size()).substr(0, 2) != "_b") continue;
    std::string_view rest = text.substr(kind.size() + 2);
    size_t digits = 0;
    while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
    // At least one digit and then "_" are required. "and_b12_x" leaves "12_x", two digits and "_",
    // so it matches; "and_b12" ends at the digits and "and_b_x" has none, so neither does.
    if (digits > 0 && digits < rest.size() && rest[digits] == '_') return true;
  }
  return false;
}

bool is_identifier(std::string_view name) {
  auto alpha = [](char ch) { return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || ch == '_'; };
  // The empty test must come first, since name[0] is read right after it.
  if (name.empty() || !alpha(name[0])) return false;
  for (char ch : name)
    if (!alpha(ch) && !(ch >= '0' && ch <= '9')) return false;
  return true;
}

bool is_word_char(char ch) {
  return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '_';
}

// Rebuilds a tree as new values instead of changing the old one. node() walks containers, dict()
// decides by key which texts are names, and name() respells those and records them in `back`. One
// instance has to serve both tree and data for `back` to cover the two.
class Renamer {
 public:
  // Script identifier to model name, for respelled names only. A name met again gives the same
  // pair, so the emplace that then does nothing loses nothing.
  std::unordered_map<std::string, std::string> back;

  Value name(const Value& v) {
    // A name slot may hold something other than text; that value passes through as it is.
    if (!v.is_str()) return v;
    const std::string& text = v.as_str();
    if (is_plain_script_name(text)) return v;
    std::string id = script_identifier(text);
    back.emplace(id, text);
    return Value(std::move(id));
  }

  Value node(const Value& v) {
    if (v.is_dict()) return dict(v);
    if (v.is_list() || v.is_tuple()) {
      std::vector<Value> out;
      out.reserve(v.size());
      for (const Value& item : v.items()) out.push_back(node(item));
      return v.is_list() ? Value::list_of(std::move(out)) : Value::tuple_of(std::move(out));
    }
    // Text that arrives here is left alone, even when it equals a model name: only the key it sits
    // under, seen in dict(), makes it a name.
    return v;
  }

 private:
  Value dict(const Value& d) {
    // Has to stay a local variable, because `t` below is a view into its string.
    const Value type = d.get("type");
    const std::string_view t = type.is_str() ? std::string_view(type.as_str()) : std::string_view();
    // Every typed node's `name` is a model name, except a function's and a tuple type's.
    const bool named = !t.empty() && t != "funcall" && t != "tuple_type";
    Value out = Value::dict();
    for (const auto& [k, child] : d.entries()) {
      const std::string_view key = k.is_str() ? std::string_view(k.as_str()) : std::string_view();
      // `value` is a name only under type "name": there "sum" becomes "_m_sum_", while under
      // another type the same text goes through node() and stays.
      if ((key == "name" && named) || key == "iterator" || key == "index_set" || (key == "value" && t == "name"))
        out.set(k, name(child));
      else if (key == "label_template" && child.is_dict())
        out.set(k, label_template(child));
      else if (key == "fields")  // field names are keys of records, never identifiers
        out.set(k, child);
      else
        out.set(k, node(child));
    }
    return out;
  }

  // The label's own text stays; its loop variables are the forall's.
  Value label_template(const Value& tmpl) {
    Value out = Value::dict();
    for (const auto& [k, child] : tmpl.entries()) {
      // The forall's own `iterator` entries go through name() too, so both places get the same
      // spelling and the label still finds its variables.
      if (k == Value("iterators") && child.is_sequence()) {
        std::vector<Value> its;
        for (const Value& it : child.items()) its.push_back(name(it));
        out.set(k, Value::list_of(std::move(its)));
      } else {
        out.set(k, child);
      }
    }
    return out;
  }
};

// Whether any model name of the tree or the data needs another spelling (most models have none,
// and then nothing is copied).
bool any_renamed(const Value& v) {
  // The key rules here must match those of Renamer::dict(). A key respelled there but not checked
  // here would keep its clashing name whenever nothing else in the model needs respelling.
  if (v.is_dict()) {
    const Value type = v.get("type");
    const bool named = type.is_str() && type.as_str() != "funcall" && type.as_str() != "tuple_type";
    for (const auto& [k, child] : v.entries()) {
      const bool name_key = (k == Value("name") && named) || k == Value("iterator") || k == Value("index_set") ||
                            (k == Value("value") && type == Value("name"));
      if (name_key && child.is_str() && !is_plain_script_name(child.as_str())) return true;
      if (k == Value("label_template") && child.is_dict()) {
        const Value its = child.get("iterators");
        if (its.is_sequence())
          for (const Value& it : its.items())
            if (it.is_str() && !is_plain_script_name(it.as_str())) return true;
        // Goes on without descending, as the rest of a label template is copied unchanged.
        continue;
      }
      if (k != Value("fields") && !name_key && (child.is_dict() || child.is_list() || child.is_tuple()) &&
          any_renamed(child))
        return true;
    }
    return false;
  }
  if (v.is_list() || v.is_tuple()) {
    for (const Value& item : v.items())
      if ((item.is_dict() || item.is_list() || item.is_tuple()) && any_renamed(item)) return true;
  }
  return false;
}

}  // namespace

bool is_plain_script_name(std::string_view name) {
  // is_identifier runs first and so guards name[0] against an empty name. Refusing a leading "_"
  // keeps written names distinct: a model name "_m_sum_" is itself written "_m__m_sum__", apart
  // from the "_m_sum_" that stands for "sum".
  return is_identifier(name) && name[0] != '_' && !taken_names().count(name) && !is_auxiliary_pattern(name) &&
         !name.ends_with("_index") && !name.ends_with("_data");
}

std::string script_identifier(std::string_view name) {
  if (is_plain_script_name(name)) return std::string(name);
  // Not to be applied twice: a written name starts with "_", is therefore not plain, and would be
  // wrapped again.
  return "_m_" + std::string(name) + "_";
}

ScriptNaming with_script_names(const Value& ast, const Value& data) {
  ScriptNaming out{ast, data, {}};
  bool data_renamed = false;
  if (data.is_dict())
    for (const auto& [k, v] : data.entries())
      if (k.is_str() && !is_plain_script_name(k.as_str())) data_renamed = true;
  // Leaves `model_names` empty, which lets with_model_names return its text at once.
  if (!data_renamed && !any_renamed(ast)) return out;
  Renamer r;
  out.ast = r.node(ast);
  if (data.is_dict()) {
    out.data = Value::dict();
    // Only the top-level keys of the data are names; the values under them are kept as they are.
    for (const auto& [k, v] : data.entries()) out.data.set(r.name(k), v);
  }
  // Must follow the last call to the renamer, since the move empties its map.
  out.model_names = std::move(r.back);
  return out;
}

std::string with_model_names(const std::string& text, const std::unordered_map<std::string, std::string>& names) {
  // Every written name contains "_m_", so a text without it has nothing to give back.
  if (names.empty() || text.find("_m_") == std::string::npos) return text;
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    if (is_word_char(text[i]) && (i == 0 || !is_word_char(text[i - 1]))) {
      size_t end = i;
      while (end < text.size() && is_word_char(text[end])) ++end;
      // The whole run of word characters is looked up, not a part of it. With "sum" respelled,
      // "x[_m_sum_]" becomes "x[sum]", while "x_m_sum_" is a different word and stays. The
      // replacement goes straight to `out` and is not scanned again.
      const auto it = names.find(text.substr(i, end - i));
      out += it == names.end() ? text.substr(i, end - i) : it->second;
      i = end;
      continue;
    }
    out += text[i++];
  }
  return out;
}

}  // namespace tessel::gurobi
