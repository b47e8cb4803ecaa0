// Name resolution: the evaluator entries, the lookup of loop variables, decision variables and
// parameters (data and inline), tuple fields and tuple-form keys, and column keys of references.
#include <algorithm>
#include <cmath>

#include "tessel/scipy_matrix_backend/evaluation/eval_support.h"
#include "tessel/scipy_matrix_backend/evaluation/expression_evaluator.h"
#include "tessel/model_tree/model_tree.h"
#include "tessel/scipy_matrix_backend/scipy_matrix_backend.h"
#include "tessel/tupleset_support/tupleset_support.h"

namespace tessel::scipy {

using namespace detail;

namespace {

// Shared by the lookup entries, so that a wrongly typed argument is reported as a TypeError before
// any table is searched.
void check_lookup_args(const Value& name, const Value& indices, const Value& env) {
  if (!name.is_str()) throw TypeError("name must be str, not " + name.type_name());
  if (!indices.is_none() && !indices.is_list()) throw TypeError("indices must be a list or None, not " + indices.type_name());
  require_dict_or_none(env, "env");
}

// Only the parentheses go; commas, spaces and underscores stay, so "x_(a)" and "x_a" compare equal
// but "x_a b" and "x_a_b" do not.
std::string strip_parens(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char ch : s)
    if (ch != '(' && ch != ')') out += ch;
  return out;
}

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

}  // namespace

namespace detail {

// Reads two list shapes as a mapping: alternating keys and numbers, or a list of two-item pairs.
// ["a", 5, "b", 7] and [["a", 5], ["b", 7]] both give {"a": 5, "b": 7}. Any other list gives None,
// for instance [5, 7, 9], whose items are no keys. An empty list passes the second test with
// nothing to check and gives an empty mapping.
Value mapping_of_pairs(const Value& list) {
  const auto& items = list.items();
  auto key_ok = [](const Value& k) { return k.is_str() || k.is_tuple() || k.is_list(); };
  // A list key is turned into a tuple, the form in which _resolve_parameter probes a mapping with
  // several indices.
  auto as_key = [](const Value& k) { return k.is_list() ? Value::tuple_of(k.items()) : k; };
  Value built;
  if (!items.empty() && items.size() % 2 == 0) {
    bool ok = true;
    // The whole list is checked before anything is built, so one bad pair rejects this shape and
    // leaves the second one to be tried.
    for (size_t i = 0; i < items.size() && ok; i += 2) ok = key_ok(items[i]) && items[i + 1].is_number();
    if (ok) {
      built = Value::dict();
      for (size_t i = 0; i < items.size(); i += 2) built.set(as_key(items[i]), items[i + 1]);
      return built;
    }
  }
  bool ok = true;
  for (const Value& it : items) {
    ok = it.is_sequence() && it.size() == 2 && key_ok(it[0]) && it[1].is_number();
    if (!ok) break;
  }
  if (ok) {
    built = Value::dict();
    for (const Value& it : items) built.set(as_key(it[0]), it[1]);
  }
  return built;
}

}  // namespace detail

// Column keys containing parentheses, by their text without parentheses (first column wins).
struct SciPyCSCCodeGenerator::LooseKeyIndex {
  // Maps the stripped text to the lowest column that has it, together with that column's key as
  // written.
  std::unordered_map<std::string, std::pair<int64_t, std::string>> by_stripped;
  size_t names_scanned = 0;   // var_names entries seen (incremental while var_names mirrors var_indices)
  size_t indices_seen = 0;    // var_indices size at the last full scan
  // Tells which table the entries came from. A change of source forces a rebuild, since the two
  // counters above measure different tables.
  bool from_names = false;
  // Keys without parentheses are left out because _resolve_variable finds those by looking the
  // stripped text up in var_indices directly.
  void note(int64_t col, std::string_view key) {
    if (key.find('(') == std::string_view::npos && key.find(')') == std::string_view::npos) return;
    auto [it, fresh] = by_stripped.try_emplace(strip_parens(key), col, std::string(key));
    // Comparing columns here makes the result independent of the order of the calls, which matters
    // when the keys come from iterating over var_indices.
    if (!fresh && col < it->second.first) it->second = {col, std::string(key)};
  }
};

// ---------------------------------------------------------------- name bindings

SciPyCSCCodeGenerator::NameBinding& SciPyCSCCodeGenerator::binding_(const std::string& name) {
  // Bindings hold for one tree and one data dictionary.
  const Value* decls = ast.is_dict() ? ast.find(model_tree::key::declarations) : nullptr;
  // The address of the declaration items stands for the tree's identity, and the size beside it
  // catches a list that grew or shrank in place. A tree without a declaration list counts as null
  // and 0.
  const void* id = (decls && decls->is_sequence()) ? static_cast<const void*>(&decls->items()) : nullptr;
  const size_t n = id ? decls->size() : 0;
  // A change of any of the three drops every binding at once. That also ends the references
  // returned by earlier calls, so a NameBinding must not be held across a change of tree or data.
  if (bindings_decls_ != id || bindings_decls_size_ != n || !bindings_data_.is(data_dict)) {
    bindings_.clear();
    bindings_decls_ = id;
    bindings_decls_size_ = n;
    bindings_data_ = data_dict;
  }
  return bindings_[name];
}

const Value& SciPyCSCCodeGenerator::bound_decl_(NameBinding& b, const Value& name) {
  // The tree's declarations do not change once the script is being generated.
  if (!b.decl_read) {
    // The flag is set only after the search returns: if _find_decl throws, the next call searches
    // again instead of reading an empty declaration.
    b.decl = _find_decl(name);
    b.decl_read = true;
  }
  return b.decl;
}

// Numberings are computed on demand and in dimension order, since the vector's size is the next
// dimension to compute. A first request for i = 2 fills 0, 1 and 2; a later one for i = 1 computes
// nothing.
const model_tree::ListNumbering& SciPyCSCCodeGenerator::list_numbering_(NameBinding& b, const Value& decl, size_t i) {
  while (b.numbering.size() <= i)
    b.numbering.push_back(model_tree::list_numbering(decl, b.numbering.size(), data_dict, declaration_index()));
  return b.numbering[i];
}

// Answers "maybe" or "no". For x, a column "x_1" gives true, but so does "x_y" of a variable named
// x_y, so true only means that the full lookup is needed. The true answer is remembered, and
// columns_seen lets a repeated "no" look at new columns only.
bool SciPyCSCCodeGenerator::may_name_indexed_column_(NameBinding& b, const std::string& name) {
  if (b.column_prefix) return true;
  // Fewer columns than were scanned means that the list was replaced or cut, so the scan starts
  // over.
  if (var_names.size() < b.columns_seen) b.columns_seen = 0;
  for (; b.columns_seen < var_names.size(); ++b.columns_seen) {
    const std::string_view key = var_names[b.columns_seen];
    // The length test comes first, so that the character after the name can be read.
    if (key.size() > name.size() && key[name.size()] == '_' && key.compare(0, name.size(), name) == 0) {
      b.column_prefix = true;
      return true;
    }
  }
  return false;
}

// ---------------------------------------------------------------- evaluator entries

LinearForm SciPyCSCCodeGenerator::_eval_expr(const Value& expr, const Value& env) {
  return _eval_expr(expr, env, _entry_mode());
}

LinearForm SciPyCSCCodeGenerator::_eval_expr(const Value& expr, const Value& env, EvalMode mode) {
  // The evaluator is created by whichever entry is called first and then shared by all of them.
  if (!_expr_evaluator) _expr_evaluator = std::make_shared<ExpressionEvaluator>(*this);
  return _expr_evaluator->eval(expr, env, mode);
}

LinearForm SciPyCSCCodeGenerator::_eval_operand(const Value& expr, const Value& env) {
  if (!_expr_evaluator) _expr_evaluator = std::make_shared<ExpressionEvaluator>(*this);
  // This entry accepts None as the environment and passes on an empty dictionary in its place.
  return _expr_evaluator->operand(expr, env.is_none() ? Value::dict() : env, _entry_mode());
}

LinearForm SciPyCSCCodeGenerator::_eval_index_expr(const Value& dim_expr, const Value& env) {
  require_dict(dim_expr, "dim_expr");
  require_dict(env, "env");
  if (!_expr_evaluator) _expr_evaluator = std::make_shared<ExpressionEvaluator>(*this);
  return _expr_evaluator->_eval_index_expr(dim_expr, env, _entry_mode());
}

// ---------------------------------------------------------------- lookup

SciPyCSCCodeGenerator::LookupResult SciPyCSCCodeGenerator::_lookup_var_or_param(const Value& name,
                                                                                const Value& indices,
                                                                                const Value& env) {
  check_lookup_args(name, indices, env);
  return _resolve_param_value(name, indices, env);
}

SciPyCSCCodeGenerator::LookupResult SciPyCSCCodeGenerator::_resolve_param_value(const Value& name,
                                                                                const Value& indices,
                                                                                const Value& env_in) {
  check_lookup_args(name, indices, env_in);
  // The order decides which meaning of a name wins: loop value, then column, then data, then
  // inline value of the model. Changing it would change what a name that has several of these
  // refers to.
  const Value env = env_in.is_none() ? Value::dict() : env_in;
  // Only a reference without indices can be a loop value; with indices the environment does not
  // answer for the name itself.
  if (indices.is_none()) {
    if (const Value* v = env.find(name)) return {false, *v, false};
  }
  // A name declared as something other than a decision variable skips the column search, so a
  // parameter p read at 1 cannot be taken for a column whose key happens to be "p_1". This call
  // stands outside the try blocks below: an index outside a variable's declared domain ends the
  // lookup with its own message and does not fall through to the data.
  if (!_declared_non_column(name.as_str()))
    if (auto v = _resolve_variable(name, indices)) return *v;
  // Data first, then the model's inline values.
  try {
    // Only a SemanticError moves the search on to the inline values; other exceptions leave the
    // method.
    return _resolve_parameter(name, indices, env);
  } catch (const SemanticError&) {
  }
  try {
    return _resolve_ast_parameter(name, indices);
  } catch (const SemanticError&) {
  }
  std::string msg = "Parameter or variable '" + name.as_str() + "' with indices " + indices.str() +
                    " not found in environment.";
  module_logger().error("[resolve_param_value] SemanticError: " + msg);
  throw SemanticError(msg);
}

// ---------------------------------------------------------------- variable references

std::optional<ColumnId> SciPyCSCCodeGenerator::indexed_key_column_(const std::string& name,
                                                                  const std::string& joined) const {
  // A renamed column is looked up first, by name and joined text together, so that it takes
  // precedence over a column whose key is that same joined text.
  if (!renamed_columns_.empty())
    if (auto it = renamed_columns_.find(renamed_key_(name, joined)); it != renamed_columns_.end()) return it->second;
  auto it = var_indices.find(joined);
  if (it == var_indices.end()) return std::nullopt;
  return it->second;
}

bool SciPyCSCCodeGenerator::_declared_non_column(const std::string& name) const {
  // The first declaration of a name says what it is, as _find_decl reads it.
  const Value* decls = ast.is_dict() ? ast.find(model_tree::key::declarations) : nullptr;
  // The set of names is cached and rebuilt when the declaration list has another address or
  // length, as for the bindings.
  const void* id = (decls && decls->is_sequence()) ? static_cast<const void*>(&decls->items()) : nullptr;
  const size_t n = id ? decls->size() : 0;
  if (non_column_decls_ != id || non_column_decls_size_ != n) {
    non_column_names_.clear();
    auto other = [](const Value& d) {
      const Value t = d.get(kw::type);
      // A declaration whose type is not a string does not count as a non-column; its name goes
      // through the column search as usual.
      return t.is_str() && t.as_str() != "dvar" && t.as_str() != "dvar_indexed";
    };
    if (id)
      for (const Value& d : decls->items()) {
        if (!d.is_dict() || !d.get(kw::name).is_str() || !other(d)) continue;
        const std::string& nm = d.get(kw::name).as_str();
        const Value* first = declaration_index().find(nm);
        // The later declarations of a name do not decide: if x is first a dvar and then a range,
        // the first one fails this test and x stays a possible column.
        if (first != nullptr && other(*first)) non_column_names_.insert(nm);
      }
    // The stamp is written after the loop, so an exception on the way leaves the old one in place
    // and the next call builds the set again.
    non_column_decls_ = id;
    non_column_decls_size_ = n;
  }
  return !non_column_names_.empty() && non_column_names_.count(name) > 0;
}

// Without indices the name itself must be a column key. With indices the steps are: a quick exit
// when no key can match, the exact key, the key without parentheses, and last the declared domain.
// An empty result means "not a column" and lets the caller try parameters, whereas an index
// outside the declared domain throws a SemanticError.
std::optional<SciPyCSCCodeGenerator::LookupResult> SciPyCSCCodeGenerator::_resolve_variable(const Value& name,
                                                                                            const Value& indices) {
  if (!name.is_str()) throw TypeError("name must be str, not " + name.type_name());
  if (!indices.is_none() && !indices.is_list()) throw TypeError("indices must be a list or None, not " + indices.type_name());
  auto& log = module_logger();
  const std::string& n = name.as_str();
  if (indices.is_none()) {
    if (auto it = var_indices.find(n); it != var_indices.end()) {
      log.debug([&] { return "[resolve_variable] Found scalar variable: " + n; });
      return LookupResult{true, name, false, it->second};
    }
    log.debug([&] { return "[resolve_variable] Scalar variable not found: " + n; });
    return std::nullopt;
  }
  // No column key starts with "<name>_": neither the exact nor the loose match can succeed, and only
  // a dvar_indexed declaration has a domain to check.
  if (typed_binding_enabled() && var_names.size() == var_indices.size()) {
    // The prefix scan reads var_names, so this exit is used only while that list has as many
    // entries as var_indices.
    NameBinding& binding = binding_(n);
    if (!may_name_indexed_column_(binding, n)) {
      try {
        // A dvar_indexed name goes on even though no column can match, because the domain check at
        // the end may have an error to report for it.
        if (!model_tree::is_kind(bound_decl_(binding, name), "dvar_indexed")) {
          log.debug([&] { return "[resolve_variable] No indexed variable named: " + n; });
          return std::nullopt;
        }
      } catch (const PyError&) {
        // an unreadable tree: the full path below reports it as before
      }
    }
  }
  std::vector<Value> norm;
  norm.reserve(indices.size());
  for (const Value& v : indices.items()) {
    // A boolean index is turned into its integer, so true names the column ending in "_1" and not
    // one ending in the text of a boolean.
    if (v.is_bool()) norm.push_back(Value(v.as_int()));
    else norm.push_back(normalise_whole(v));
  }
  // The joined text is not unique: x at (1, "2_3") and x at ("1_2", 3) both give "x_1_2_3". That
  // is why the block test below has a say before the text is looked up.
  std::string vname = n + "_";
  for (size_t i = 0; i < norm.size(); ++i) vname += (i ? "_" : "") + norm[i].str();
  Value norm_list = Value::list_of(norm);
  log.debug([&] { return "[resolve_variable] Trying indexed variable: " + vname + " (indices=" + norm_list.repr() + ")"; });
  // An index outside its dimension names no column, whatever column its joined text names.
  const bool outside_block = _block_holds(name, norm) == false;
  if (auto col = outside_block ? std::nullopt : indexed_key_column_(n, vname)) {
    log.debug([&] { return "[resolve_variable] Found indexed variable: " + vname; });
    // The key is read back from var_names by column, since the key of a renamed column can differ
    // from the text that was looked up.
    return LookupResult{true, Value(std::string(var_names[static_cast<size_t>(*col)])), false, *col};
  }

  // Loose match: a key equal to the candidate once parentheses are dropped, first in column order.
  if (!outside_block) {
    const std::string prefix = n + "_";
    const std::string stripped = strip_parens(vname);
    std::optional<std::pair<int64_t, std::string>> best;
    // A key that has no parentheses itself is found here; the index below holds only the keys that
    // have some. Both candidates are compared later, and the lower column wins.
    if (auto it = var_indices.find(stripped); it != var_indices.end() && starts_with(stripped, prefix))
      best = std::make_pair(it->second, stripped);
    if (!loose_key_index_) loose_key_index_ = std::make_shared<LooseKeyIndex>();
    LooseKeyIndex& idx = *loose_key_index_;
    if (var_names.size() == var_indices.size()) {
      // An index built from the other table, or one that has scanned more names than now exist,
      // cannot be continued and is started again.
      if (!idx.from_names || idx.names_scanned > var_names.size()) {
        idx = LooseKeyIndex{};
        idx.from_names = true;
      }
      // Only names added since the last call are read, so repeated lookups while columns are being
      // created do not rescan the whole table.
      for (; idx.names_scanned < var_names.size(); ++idx.names_scanned)
        idx.note(static_cast<int64_t>(idx.names_scanned), var_names[idx.names_scanned]);
    } else if (idx.from_names || idx.indices_seen != var_indices.size()) {
      // Here var_names cannot serve as the source, so the index is built in full from var_indices.
      // It is built again when the number of entries differs from the last full scan.
      idx = LooseKeyIndex{};
      for (const auto& [k, col] : var_indices) idx.note(col, k);
      idx.indices_seen = var_indices.size();
    }
    // The key as written must also begin with the variable's name and an underscore; equal
    // stripped text alone is not enough.
    if (auto it = idx.by_stripped.find(stripped); it != idx.by_stripped.end() && starts_with(it->second.second, prefix)) {
      if (!best || it->second.first < best->first) best = it->second;
    }
    if (best) {
      log.debug([&] { return "[resolve_variable] Found symbolic indexed variable: " + best->second; });
      return LookupResult{true, Value(best->second), false, best->first};
    }
  }

  // Declared-domain check of dvar_indexed references.
  try {
    Value decl = _find_decl(name);
    if (decl.is_dict() && decl.truthy() && decl.get(kw::type) == Value("dvar_indexed")) {
      Value dims = decl.get(kw::dimensions);
      if (dims.is_none()) dims = Value::list();
      // With another number of indices than declared dimensions there is nothing to compare one by
      // one, and the reference is simply reported as not found.
      if (dims.size() == norm.size()) {
        std::vector<std::string> details;
        // Both ends belong to the range: for 1..3 the index 3 passes, and 4 adds "4 not in
        // [1..3]". A value that is not an integer fails even when it lies between the ends.
        auto range_test = [&](const Value& v, const Value& s_expr, const Value& e_expr) {
          Value s = _eval_bound(s_expr);
          Value e = _eval_bound(e_expr);
          int64_t lo = _bound_to_int(s), hi = _bound_to_int(e);
          if (!v.is_int() || v.as_int() < lo || v.as_int() > hi)
            details.push_back(v.str() + " not in [" + std::to_string(lo) + ".." + std::to_string(hi) + "]");
        };
        for (size_t i = 0; i < norm.size(); ++i) {
          const Value& d = dims[i];
          const Value& v = norm[i];
          Value t = d.get(kw::type);
          if (t == Value("range_index")) {
            range_test(v, d.at(kw::start), d.at(kw::end));
          } else if (t == Value("named_range_dimension")) {
            // Only a range declared inline has ends to read here; for another kind of declaration
            // the dimension goes unchecked.
            Value rd = _find_decl(d.get(kw::name), Value("range_declaration_inline"));
            if (rd.is_dict() && rd.truthy()) range_test(v, rd.at(kw::start), rd.at(kw::end));
          } else if (t == Value("named_set_dimension")) {
            Value set_name = d.get(kw::name);
            Value set_decl = _find_decl(set_name);
            Value members;
            bool test = false;
            // An entry in the data takes precedence over the model's declaration, even when it is
            // None; in that case no membership test is made.
            if (const Value* entry = data_dict.find(set_name)) {
              if (entry->is_dict() && entry->contains(kw::elements)) members = entry->at(kw::elements);
              else members = *entry;
              test = !members.is_none();
            } else if (set_decl.is_dict() && set_decl.truthy()) {
              Value st = set_decl.get(kw::type);
              if (st == Value("typed_set")) {
                members = set_decl.get(kw::value);
                // A typed_set without a value is tested as an empty set, so no index belongs to
                // it. A set of tuples without a value is not tested at all.
                if (!members.truthy()) members = Value::list();
                test = true;
              } else if (st == Value("set_of_tuples") || st == Value("set_of_tuples_external")) {
                // The parser keeps the tuples written in the model under `elements`.
                Value val = set_decl.contains(kw::elements) ? set_decl.get(kw::elements) : set_decl.get(kw::value);
                if (val.truthy()) {
                  std::vector<Value> tuples;
                  // Records may be dictionaries with `elements` or plain sequences; both become
                  // tuples, so that an index that is a tuple can be compared with them.
                  for (const Value& rec : val.items())
                    tuples.push_back(Value::tuple_of(rec.is_dict() ? rec.at(kw::elements).items() : rec.items()));
                  members = Value::list_of(std::move(tuples));
                  test = true;
                }
              }
            }
            if (test && !members.contains(v)) details.push_back(v.str() + " not in " + set_name.str());
          }
        }
        // The failures of all dimensions go into one message, for example "4 not in [1..3]; 9 not
        // in [1..5]".
        if (!details.empty()) {
          std::string joined;
          for (size_t i = 0; i < details.size(); ++i) joined += (i ? "; " : "") + details[i];
          std::string msg = "Index " + norm_list.repr() + " for '" + n + "' is out of declared domain (" + joined + ")";
          log.debug([&] { return "[resolve_variable] " + msg; });
          throw SemanticError(msg);
        }
      }
    }
  } catch (const SemanticError&) {
    // This handler stands first so that the domain error thrown above reaches the caller and is
    // not treated as an unreadable declaration.
    throw;
  } catch (const PyError&) {
    // An unreadable declaration only skips the domain check.
  }
  log.debug([&] { return "[resolve_variable] Indexed variable not found: " + vname + " (indices=" + indices.repr() + ")"; });
  return std::nullopt;
}

// ---------------------------------------------------------------- parameters from the data

SciPyCSCCodeGenerator::LookupResult SciPyCSCCodeGenerator::_resolve_parameter(const Value& name, const Value& indices,
                                                                              const Value& env) {
  check_lookup_args(name, indices, env);
  auto& log = module_logger();
  const std::string& n = name.as_str();
  const Value companion(n + "__map");
  Value val;
  // An entry under the name followed by "__map" wins over the entry under the plain name.
  if (const Value* p = data_dict.find(companion)) {
    val = *p;
  } else if (const Value* q = data_dict.find(name)) {
    val = *q;
  }

  // Flat key/value lists and lists of pairs become mappings, kept in the data copy. The rows of a
  // tuple array can look like such pairs (<"a", 1>) and must stay rows.
  Value array_decl;  // the tuple-array declaration of the name, when it is one
  // The declaration is needed only for an indexed read of a list; in the other cases array_decl
  // stays None and the value is treated as ordinary data.
  if (!indices.is_none() && val.is_list()) {
    const Value& decl = bound_decl_(binding_(n), name);
    Value t = decl.is_dict() ? decl.get(kw::type) : Value();
    if (t.is_str() && (t.as_str() == "tuple_array" || t.as_str() == "tuple_array_external")) array_decl = decl;
  }
  const bool tuple_array = !array_decl.is_none();
  if (!indices.is_none() && val.is_list() && !tuple_array) {
    try {
      Value built = mapping_of_pairs(val);
      // None means that the list has neither pair shape; it then stays a list and is read by
      // position further down.
      if (!built.is_none()) {
        val = built;
        data_dict.set(name, built);
        log.debug([&] { return "[resolve_parameter] Converted flat KV list to dict for param '" + n + "': " + built.str(); });
      }
    } catch (const PyError&) {
    }
  }
  log.debug([&] {
    return "[resolve_parameter] Lookup param: " + n + ", indices=" + indices.str() + ", val=" + val.str() +
           ", env=" + env.str();
  });

  auto not_found = [&]() -> LookupResult {
    // This lambda always throws. Its return type only allows it to stand in a return statement.
    log.debug([&] { return "[resolve_parameter] Param not found: " + n + ", indices=" + indices.str(); });
    throw SemanticError("Parameter or variable '" + n + "' with indices " + indices.str() + " not found in environment.");
  };

  if (indices.is_none()) {
    // Texts and booleans are returned unchanged and are tested before the numbers, which come back
    // as floats: 3 becomes 3.0.
    if (val.is_str() || val.is_bool()) {
      log.debug([&] { return "[resolve_parameter] Found scalar non-numeric param: " + val.repr(); });
      return {false, val, false};
    }
    if (val.is_int() || val.is_float()) {
      log.debug([&] { return "[resolve_parameter] Found scalar param: " + val.str(); });
      return {false, Value(val.as_float()), false};
    }
    // A list or a mapping referred to without indices has no scalar value, so it counts as not
    // found here.
    return not_found();
  }
  if (val.is_none()) return not_found();

  // Turns a raw data value into a result, or into nothing when its type is not usable. With
  // from_tuple_hit set there is always a result, which the dereference at the dictionary hit below
  // relies on.
  auto classify = [&](const Value& v, bool from_tuple_hit) -> std::optional<LookupResult> {
    if (v.is_number()) {
      log.debug([&] { return "[resolve_parameter] Found numeric param: " + v.str(); });
      return LookupResult{false, Value(v.as_float()), false};
    }
    if (v.is_str()) {
      log.debug([&] { return "[resolve_parameter] Found scalar indexed param: " + v.repr(); });
      return LookupResult{false, v, false};
    }
    if (v.is_dict()) {
      log.debug([&] { return "[resolve_parameter] Found dict param: " + v.str(); });
      return LookupResult{false, v, false};
    }
    if (v.is_sequence()) {
      log.debug([&] { return "[resolve_parameter] Found list/tuple param: " + v.str(); });
      // A tuple array's row is one tuple value, whose fields are read by name.
      if (tuple_array && v.is_list()) {
        // As a record keyed by field name, which field access reads (the rows are in field order).
        Value fields;
        if (const Value tt = array_decl.get(kw::tuple_type); tt.is_str()) {
          Value tdecl = _find_decl(tt, Value("tuple_type"));
          if (tdecl.is_dict()) fields = tdecl.get(kw::fields);
        }
        // Names and values are paired by position, so their counts must agree: fields name and qty
        // with the row ["a", 1] give {"name": "a", "qty": 1}. Otherwise the row is returned as a
        // plain tuple.
        if (fields.is_list() && fields.size() == v.size()) {
          Value rec = Value::dict();
          for (size_t k = 0; k < v.size(); ++k) rec.set(fields[k].get(kw::name), v[k]);
          return LookupResult{false, rec, false};
        }
        return LookupResult{false, TupleSetHelper::_to_tuple_recursive(v), false};
      }
      return LookupResult{false, v, false};
    }
    if (from_tuple_hit) return LookupResult{false, v, false};
    return std::nullopt;
  };

  try {
    // Index values arrive evaluated; they are used as they are (a text is never re-read as code).
    const auto& idx = indices.items();
    if (val.is_dict()) {
      // A single index that is a tuple is itself the key; otherwise the indices together form it,
      // so 1 and 2 probe (1, 2). A single plain index is wrapped as well, and if that misses, the
      // read by shape below gets its turn.
      Value probe = (idx.size() == 1 && idx[0].is_tuple()) ? idx[0] : Value::tuple_of(idx);
      if (const Value* hit = val.find(probe)) return *classify(*hit, true);
    }
    NameBinding& binding = binding_(n);
    const Value& decl = bound_decl_(binding, name);
    // Passed as a function, so that a dimension's numbering is computed only when the read asks
    // for it, and then kept in the binding.
    auto numbering = [&](size_t i) -> const model_tree::ListNumbering& { return list_numbering_(binding, decl, i); };
    const Value cur = model_tree::read_by_shape(
        val, idx, name, numbering, env, [&](const Value& x, const Value& level, std::optional<int64_t> start) {
          // The callback only writes the log; it has no part in choosing the element.
          log.debug([&] {
            if (start)
              return "[resolve_parameter] List lookup with start=" + std::to_string(*start) + ": v[" +
                     std::to_string(*model_tree::list_position(x) - *start) + "] (len=" + std::to_string(level.size()) +
                     ")";
            return "[resolve_parameter] Index eval: idx=" + x.str() + ", idx_eval=" + x.str() + ", v=" + level.str() +
                   ", env=" + env.str();
          });
        });
    if (auto r = classify(cur, false)) return *r;
  } catch (const SemanticError&) {
    // A SemanticError keeps its own message, while other errors during the read are logged and end
    // as "not found" below.
    throw;
  } catch (const PyError& e) {
    log.debug([&] { return std::string("[resolve_parameter] Exception during lookup: ") + e.str(); });
  }
  return not_found();
}

// ---------------------------------------------------------------- inline parameters of the model

SciPyCSCCodeGenerator::LookupResult SciPyCSCCodeGenerator::_resolve_ast_parameter(const Value& name,
                                                                                  const Value& indices) {
  if (!name.is_str()) throw TypeError("name must be str, not " + name.type_name());
  if (!indices.is_none() && !indices.is_list()) throw TypeError("indices must be a list or None, not " + indices.type_name());
  Value decls = ast.is_dict() ? ast.get(kw::declarations) : Value();
  if (decls.is_sequence()) {
    for (const Value& d : decls.items()) {
      if (!d.is_dict()) continue;
      Value t = d.get(kw::type);
      // Declarations are tried in order and the first scalar inline parameter of that name
      // answers, converted to a float.
      if (t == Value("parameter_inline") && d.at(kw::name) == name) {
        return {false, Value(to_float(d.get(kw::value))), false};
      }
      if (!indices.is_none() && t == Value("parameter_inline_indexed") && d.at(kw::name) == name) {
        try {
          // Read as data of the same shape is: from each dimension's start, or in its set's order.
          const Value cur = model_tree::read_by_shape(d.at(kw::value), indices.items(), name, d, data_dict,
                                                      declaration_index());
          // A result that is not a number is passed over: the loop goes on with the later
          // declarations and throws after the last one.
          if (cur.is_number()) return {false, Value(cur.as_float()), false};
        } catch (const SemanticError&) {
          throw;
        } catch (const PyError&) {
        }
      }
    }
  }
  throw SemanticError("AST parameter '" + name.as_str() + "' with indices " + indices.str() + " not found.");
}

// ---------------------------------------------------------------- tuple fields and tuple-form keys

Value SciPyCSCCodeGenerator::_resolve_tuple_field(const Value& tuple_type, const Value& field,
                                                  const Value& tuple_val) const {
  // None is the answer for a missing type table, an unknown type or an unknown field, so the
  // caller has to tell "no such field" from a value.
  if (!has_tuple_types || !tuple_types.is_dict()) return Value();
  const Value* fields = tuple_types.find(tuple_type);
  if (!fields || !fields->is_sequence()) return Value();
  const auto& fs = fields->items();
  for (size_t i = 0; i < fs.size(); ++i) {
    // The field's place in the declared type gives its position in the value: with fields name and
    // qty, qty of ("a", 5) is item 1, hence 5. A sequence too short for that position throws an
    // IndexError, while a dictionary is read by field name and its length does not matter.
    if (fs[i].at(kw::name) == field) {
      // A record given as a list (a set of tuples kept in its data shape) reads like a tuple.
      if (tuple_val.is_sequence()) {
        if (i >= tuple_val.size()) throw IndexError("tuple index out of range");
        return tuple_val[i];
      }
      if (tuple_val.is_dict()) return tuple_val.get(field);
      return Value();
    }
  }
  return Value();
}

// ---------------------------------------------------------------- column keys of references

std::string SciPyCSCCodeGenerator::_multi_indexed_var_name(const Value& expr, const Value& env,
                                                           const IndexEvaluator& eval_index_expr) {
  // Evaluates the indices, then tries several spellings of the key in a fixed order and returns
  // the first that names a column or a data entry. An expression that is not an indexed_name
  // returns its plain name at once.
  require_dict(expr, "expr");
  if (expr.at(kw::type) != Value("indexed_name")) return expr.at(kw::name).str();
  const std::string base = expr.at(kw::name).str();
  const Value loop_env = env.is_none() ? Value::dict() : env;
  std::vector<Value> values;
  Value dims = expr.get(kw::dimensions);
  if (dims.is_none()) dims = Value::list();
  for (const Value& dim : dims.items()) {
    Value v;
    if (dim.get(kw::type) == Value("number_literal_index")) {
      v = dim.at(kw::value);
    } else {
      if (eval_index_expr) {
        // An evaluator given by the caller replaces the built-in evaluation entirely; its errors
        // are not caught, so the fallback to the loop value does not apply to it.
        v = eval_index_expr(dim, loop_env).constant;
      } else {
        // Every index is evaluated, so x[i+1], x["NY"] and x[n] name their own columns; an index
        // that cannot be evaluated here (a field of an unbound record) reads the loop value only.
        try {
          v = _eval_index_expr(dim, loop_env).constant;
        } catch (const SemanticError&) {
          const Value* p = dim.is_dict() && dim.contains(kw::name) ? loop_env.find(dim.at(kw::name)) : nullptr;
          v = p ? *p : Value();
        }
      }
    }
    // A pair whose first item is a dictionary stands for its second item, which is what goes into
    // the key.
    if (v.is_tuple() && v.size() == 2 && v[0].is_dict()) v = v[1];
    values.push_back(v);
  }
  // A key found through the block comes first and is returned without the test against the known
  // names.
  if (const auto key = _block_key(expr.at(kw::name), values)) return std::string(*key);
  auto known = [&](const std::string& key) { return var_indices.count(key) > 0 || data_dict.contains(Value(key)); };
  // A single tuple index is tried as it is first. The next spelling wraps all values in a tuple,
  // which for this case would put one tuple inside another.
  if (values.size() == 1 && values[0].is_tuple()) {
    std::string k = base + "[" + values[0].repr() + "]";
    if (known(k)) return k;
  }
  {
    std::string k = base + "[" + Value::tuple_of(values).repr() + "]";
    if (known(k)) return k;
  }
  std::string joined;
  for (size_t i = 0; i < values.size(); ++i) joined += (i ? "_" : "") + values[i].str();
  if (values.size() == 1) {
    std::string k = base + "_" + values[0].str();
    if (known(k)) return k;
  }
  if (values.size() >= 2) {
    std::string k = base + "_" + joined;
    if (known(k)) return k;
  }
  // A name that already carries an index in brackets is flattened before the new indices are
  // added: "y[1,2]" becomes "y_1_2", and with the index 3 the key tried is "y_1_2_3".
  if (base.find('[') != std::string::npos && base.find(']') != std::string::npos) {
    std::string cleaned;
    for (char ch : base) {
      if (ch == '[') cleaned += '_';
      else if (ch == ']' || ch == '(' || ch == ')' || ch == ' ') continue;
      else if (ch == ',') cleaned += '_';
      else cleaned += ch;
    }
    std::string k = cleaned + "_" + joined;
    if (known(k)) return k;
  }
  // When no spelling is known, the bare name is returned without an error, so the result is not
  // proof that the reference exists.
  return base;
}

}  // namespace tessel::scipy
