// Small builders of model-tree nodes and a runner of generated scripts for the back end's tests.
#ifndef TESSEL_SCIPY_MATRIX_BACKEND_SCIPY_TEST_UTIL_H
#define TESSEL_SCIPY_MATRIX_BACKEND_SCIPY_TEST_UTIL_H

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <iostream>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "tessel/pyvalue/pyvalue.h"
#include "tessel/testing/test_support.h"

namespace tessel {
// gtest prints values in their Python form.
inline void PrintTo(const Value& v, std::ostream* os) { *os << v.repr(); }
}  // namespace tessel

namespace tessel::scipy::testing {

// The value goes in unchanged, so num(3) gives {"type": "number", "value": 3}. Passing a node
// instead of a plain number would nest one node inside another.
inline Value num(Value v) { return Value::dict({{"type", "number"}, {"value", std::move(v)}}); }
inline Value nm(const std::string& s) { return Value::dict({{"type", "name"}, {"value", s}}); }
inline Value ref(const std::string& s) { return Value::dict({{"type", "name_reference_index"}, {"name", s}}); }
// Each dimension is itself a node, as in at("x", {nm("i"), num(2)}); plain numbers need num()
// first.
inline Value at(const std::string& name, std::initializer_list<Value> dims) {
  return Value::dict({{"type", "indexed_name"}, {"name", name}, {"dimensions", Value::list(dims)}});
}
inline Value bin(const std::string& op, Value l, Value r) {
  return Value::dict({{"type", "binop"}, {"op", op}, {"left", std::move(l)}, {"right", std::move(r)}});
}
// A comparison as the semantic pass marks it.
inline Value cmp(const std::string& op, Value l, Value r) {
  // Built as an ordinary binop and then marked, so a node from bin("<=", l, r) differs from this
  // one only by lacking the sem_type key.
  Value b = bin(op, std::move(l), std::move(r));
  b.set("sem_type", "boolean");
  return b;
}
inline Value paren(Value e) { return Value::dict({{"type", "parenthesized_expression"}, {"expression", std::move(e)}}); }
// The operand sits under "value", whereas paren keeps its inner node under "expression".
inline Value neg(Value e) { return Value::dict({{"type", "uminus"}, {"value", std::move(e)}}); }
// Both ends are expression nodes, so a bound may depend on a loop variable, as in rs(nm("i"),
// num(5)); range1 covers two plain integers.
inline Value rs(Value s, Value e) {
  return Value::dict({{"type", "range_specifier"}, {"start", std::move(s)}, {"end", std::move(e)}});
}
inline Value range1(int a, int b) { return rs(num(a), num(b)); }
inline Value iter(const std::string& var, Value range) { return Value::dict({{"iterator", var}, {"range", std::move(range)}}); }
inline Value sum(std::initializer_list<Value> its, Value body, Value filter = Value()) {
  Value s = Value::dict({{"type", "sum"}, {"iterators", Value::list(its)}, {"expression", std::move(body)}});
  // Without a filter the key is left out altogether rather than stored as None.
  if (!filter.is_none()) s.set("index_constraint", std::move(filter));
  return s;
}
// Wraps both ends with num, so it takes plain numbers; ends that are already nodes belong in
// range_dim.
inline Value dim_range(Value a, Value b) {
  return Value::dict({{"type", "range_index"}, {"start", num(std::move(a))}, {"end", num(std::move(b))}});
}
inline Value dim_set(const std::string& s) { return Value::dict({{"type", "named_set_dimension"}, {"name", s}}); }
inline Value dim_named_range(const std::string& r) { return Value::dict({{"type", "named_range_dimension"}, {"name", r}}); }
inline Value inline_range(const std::string& name, Value s, Value e) {
  return Value::dict({{"type", "range_declaration_inline"}, {"name", name}, {"start", std::move(s)}, {"end", std::move(e)}});
}
inline Value param_ext(const std::string& name) { return Value::dict({{"type", "parameter_external"}, {"name", name}}); }
// An empty needle is found in any text, so such a check passes whatever hay holds.
inline bool contains(const std::string& hay, const std::string& needle) { return hay.find(needle) != std::string::npos; }

inline Value dvar(const std::string& name, Value var_type = Value()) {
  Value d = Value::dict({{"type", "dvar"}, {"name", name}});
  if (!var_type.is_none()) d.set("var_type", var_type);
  return d;
}
// A range dimension from two expressions as they stand (dim_range wraps numbers).
inline Value range_dim(Value start, Value end) {
  return Value::dict({{"type", "range_index"}, {"start", start}, {"end", end}});
}
// Unlike dvar, this stores var_type even when it is None, so the key is present in the node either
// way.
inline Value dvar_indexed(const std::string& name, Value var_type, std::vector<Value> dims) {
  return Value::dict(
      {{"type", "dvar_indexed"}, {"name", name}, {"var_type", var_type}, {"dimensions", Value::list_of(dims)}});
}
inline Value model(std::vector<Value> decls, Value objective = Value(), std::vector<Value> constraints = {}) {
  // An omitted objective becomes "minimize 0", so a tree made here has an objective node; a test
  // of a tree without one must build the dict itself.
  if (objective.is_none()) objective = Value::dict({{"type", "minimize"}, {"expression", num(0)}});
  return Value::dict({{"declarations", Value::list_of(decls)},
                      {"objective", objective},
                      {"constraints", Value::list_of(constraints)}});
}
// The sense is the node's type itself: objective("maximize", e) gives {"type": "maximize",
// "expression": e}.
inline Value objective(const std::string& sense, Value expr) {
  return Value::dict({{"type", sense}, {"expression", expr}});
}

struct ScriptRun {
  // Holds -1 until run_script stores the code of the finished process.
  int exit_code = -1;
  Value record;        // results_container['scipy_output'], numpy scalars as plain numbers
  std::string stdout_text;
  std::string stderr_text;
};

// Runs the script with Debian's Python (argument vector, no shell) in a fresh folder and reads its result record.
inline ScriptRun run_script(const std::string& script, const std::string& tag = "script") {
  // mkdtemp overwrites the X's in place, so the template must be a writable array and not a
  // pointer to a literal.
  char dir_tmpl[] = "/tmp/tessel_scipy_test_XXXXXX";
  std::string dir = mkdtemp(dir_tmpl);
  std::string path = dir + "/" + tag + ".py", out = dir + "/record.json";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the child process opens it.
  std::ofstream(path) << script;
  // Running under the name '__main__' lets a main guard in the script fire, and compiling with the
  // real path puts the tag's file name into tracebacks. conv makes dict keys texts, since JSON has
  // no other kind, and descends into dicts only: a list is passed on as it stands. An exception in
  // the script ends the wrapper before it opens the record file.
  static const char* wrapper =
      "import sys, json\n"
      "g = {'__name__': '__main__'}\n"
      "exec(compile(open(sys.argv[1]).read(), sys.argv[1], 'exec'), g)\n"
      "def conv(v):\n"
      "    if isinstance(v, dict): return {str(k): conv(x) for k, x in v.items()}\n"
      "    if hasattr(v, 'item'): return v.item()\n"
      "    return v\n"
      "open(sys.argv[2], 'w').write(json.dumps(conv(g['results_container']['scipy_output'])))\n";
  ScriptRun run;
  const auto proc = testing_support::run_process({testing_support::kPython, "-c", wrapper, path, out}, dir);
  run.exit_code = proc.code;
  run.stdout_text = proc.out;
  run.stderr_text = proc.err;
  if (!proc.err.empty()) std::cerr << proc.err;  // a failing script's traceback stays in the test's log
  const std::string record = testing_support::read_file(out);
  // Empty text is no valid JSON, so it is not parsed and record stays None; a test can tell that
  // case by exit_code and stderr_text.
  if (!record.empty()) run.record = json::loads(record);
  // rmdir removes only an empty folder, so both files have to go first.
  std::remove(path.c_str());
  std::remove(out.c_str());
  rmdir(dir.c_str());
  return run;
}

}  // namespace tessel::scipy::testing

#endif
