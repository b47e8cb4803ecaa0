// Logical forms inside a forall run as programs: the form an implication or a count of
// comparisons takes is decided once from its node kinds, its arithmetic runs as compiled forms,
// references to dvar blocks give their columns through the block's own key, and truth columns are
// looked up by typed keys. Each iteration first computes everything it needs; only when all of it
// is answered are columns and rows added, through the same emitters the general path uses, so
// the script is the general path's to the byte. Anything else takes the general path.
#include <cmath>
#include <functional>

#include "tessel/scipy_matrix_backend/evaluation/compiled_form.h"
#include "tessel/scipy_matrix_backend/lowering/constraints_build.h"
#include "tessel/scipy_matrix_backend/evaluation/eval_support.h"
#include "tessel/scipy_matrix_backend/lowering/logic/logic_predicates.h"
#include "tessel/scipy_matrix_backend/scipy_matrix_backend.h"

namespace tessel::scipy {

using namespace logic;
using Entries = ConstraintBuild::Entries;

namespace {

const Value kAntecedent{"antecedent"};
const Value kConsequent{"consequent"};

// The names of the columns the lowering appends (truth, flag and side columns).
bool aux_column_name(std::string_view n) {
  for (const char* p : {"cmp_flag_", "implication_flag_c", "implication_side_", "_baux", "xor_flag", "or_flag"})
    if (n.starts_with(p)) return true;
  return false;
}

// Names the programs must not read: an appended column could come to be named by them.
bool aux_like(const std::string& n) {
  for (const char* p : {"cmp", "implication", "_baux", "xor", "or_flag"})
    if (n.starts_with(p)) return true;
  return n == "or";
}

// The columns appended while a program lives: auxiliary ones leave its compiled forms valid, any
// other kind ends the program (its iterations take the general path).
struct ColumnWatch {
  size_t seen = 0;
  bool stale = false;
  bool fresh(const SciPyCSCCodeGenerator& g, const std::vector<CompiledForm*>& forms) {
    const size_t n = g.var_names.size();
    if (stale || n == seen) return !stale;
    for (size_t k = seen; k < n; ++k)
      if (!aux_column_name(g.var_names[k])) return !(stale = true);
    for (CompiledForm* f : forms) f->adopt_columns();
    seen = n;
    return true;
  }
  // After a run that found the watch fresh at before: where the run appended just the count
  // columns it made itself (all auxiliary), they are taken in now rather than read again.
  void own(const SciPyCSCCodeGenerator& g, const std::vector<CompiledForm*>& forms, size_t before, size_t count) {
    const size_t n = g.var_names.size();
    if (stale || seen != before || n != before + count) return;
    for (CompiledForm* f : forms) f->adopt_columns();
    seen = n;
  }
};

// Does any name or indexed name in node look like an auxiliary column's name?
bool mentions_aux_like(const Value& node, int depth = 0) {
  if (depth > 200) return true;
  if (node.is_dict()) {
    const std::string_view t = type_of(node);
    const Value* n = t == "name" ? node.find(kw::value) : t == "indexed_name" ? node.find(kw::name) : nullptr;
    if (n && (!n->is_str() || aux_like(n->as_str()))) return true;
    for (const auto& [k, v] : node.entries())
      if ((v.is_dict() || v.is_list()) && mentions_aux_like(v, depth + 1)) return true;
  } else if (node.is_list()) {
    for (const Value& v : node.items())
      if (mentions_aux_like(v, depth + 1)) return true;
  }
  return false;
}

long slot_of(const std::vector<std::string>& scope, const Value& name) {
  if (!name.is_str()) return -1;
  for (size_t i = scope.size(); i-- > 0;)
    if (scope[i] == name.as_str()) return static_cast<long>(i);
  return -1;
}

// ---------------------------------------------------------------------------------------------
// A reference to a dvar block's element: its index values as _multi_indexed_var_name reads them
// (a written whole number as it is, other indices as the index evaluation gives them), then the
// block's key of those values. Nothing where the block's key cannot tell: the general path's
// other spellings decide there.

struct IndexExpr {
  enum Kind { Slot, Const, Add, Sub, Mul, Neg } kind = Const;
  size_t slot = 0;
  Value c;
  std::unique_ptr<IndexExpr> l, r;

  // The index evaluation's value (whole numbers as ints); false for any other outcome.
  bool eval(const CompiledFrame& f, Value& out) const {
    switch (kind) {
      case Slot: {
        const Value& v = f.slots[slot];
        if (v.is_list() || v.is_tuple() || v.is_dict()) return false;
        out = detail::normalise_whole(v);
        return true;
      }
      case Const:
        out = c;
        return true;
      case Neg: {
        Value v;
        if (!l->eval(f, v)) return false;
        v = detail::normalise_whole(v);
        if (!v.is_int() && !v.is_bool()) return false;
        if (v.as_int() == INT64_MIN) return false;
        out = Value(static_cast<long long>(-v.as_int()));
        return true;
      }
      default: {
        Value a, b;
        if (!l->eval(f, a) || !r->eval(f, b)) return false;
        if (!(a.is_int() || a.is_bool()) || !(b.is_int() || b.is_bool())) return false;
        const long double x = static_cast<long double>(a.as_int()), y = static_cast<long double>(b.as_int());
        const long double res = kind == Add ? x + y : kind == Sub ? x - y : x * y;
        if (res > static_cast<long double>(INT64_MAX) || res < static_cast<long double>(INT64_MIN)) return false;
        out = Value(static_cast<long long>(static_cast<int64_t>(res)));
        return true;
      }
    }
  }

  // A dimension of an index list below its top level.
  static std::unique_ptr<IndexExpr> compile(const Value& d, const std::vector<std::string>& scope) {
    if (!d.is_dict()) return nullptr;
    const std::string_view t = type_of(d);
    auto n = std::make_unique<IndexExpr>();
    if (t == "number_literal_index") {
      n->c = detail::normalise_whole(d.get(kw::value));
      return n;
    }
    if (t == "string_literal") {
      n->c = d.get(kw::value);
      return n->c.is_str() ? std::move(n) : nullptr;
    }
    if (t == "name_reference_index" || t == "name") {
      const long s = slot_of(scope, d.get(t == "name" ? kw::value : kw::name));
      if (s < 0) return nullptr;
      n->kind = Slot;
      n->slot = static_cast<size_t>(s);
      return n;
    }
    if (t == "parenthesized_expression") return compile(d.get(kw::expression), scope);
    if (t == "uminus") {
      n->kind = Neg;
      n->l = compile(d.get(kw::value), scope);
      return n->l ? std::move(n) : nullptr;
    }
    if (t == "binop") {
      const Value op = d.get(kw::op);
      if (!op.is_str()) return nullptr;
      if (op.as_str() == "+") n->kind = Add;
      else if (op.as_str() == "-") n->kind = Sub;
      else if (op.as_str() == "*") n->kind = Mul;
      else return nullptr;
      n->l = compile(d.get(kw::left), scope);
      n->r = compile(d.get(kw::right), scope);
      return n->l && n->r ? std::move(n) : nullptr;
    }
    return nullptr;
  }
};

struct BlockRef {
  Value name;
  std::vector<std::unique_ptr<IndexExpr>> dims;
  std::vector<Value> values;
  SciPyCSCCodeGenerator::DvarBlock* block = nullptr;
  long range_slot = -1;  // the loop slot of a range block's one index, once the block is found
  const std::string* name_text = nullptr;  // name's text then

  static std::unique_ptr<BlockRef> compile(SciPyCSCCodeGenerator& g, const Value& node,
                                           const std::vector<std::string>& scope) {
    if (type_of(node) != "indexed_name") return nullptr;
    const Value name = node.get(kw::name);
    const Value dims = node.get(kw::dimensions);
    if (!name.is_str() || !dims.is_list() || dims.size() == 0) return nullptr;
    const Value decl = g._find_decl(name);
    if (!decl.is_dict() || type_of(decl) != model_tree::kind::dvar_indexed) return nullptr;
    auto r = std::make_unique<BlockRef>();
    r->name = name;
    for (const Value& d : dims.items()) {
      std::unique_ptr<IndexExpr> x;
      // A whole number written as the index is read as written (2.0 stays a real).
      if (type_of(d) == "number_literal_index") {
        x = std::make_unique<IndexExpr>();
        x->c = d.get(kw::value);
      } else {
        x = IndexExpr::compile(d, scope);
      }
      if (!x) return nullptr;
      r->dims.push_back(std::move(x));
    }
    r->values.resize(r->dims.size());
    return r;
  }

  // The column, -1 where the block's key cannot tell.
  ColumnId column(SciPyCSCCodeGenerator& g, const CompiledFrame& f) {
    // A loop's whole number over a range block, as the general steps below would read it.
    if (range_slot >= 0)
      if (const Value& v = f.slots[static_cast<size_t>(range_slot)]; v.is_int())
        return g._range_block_column(*block, *name_text, v.as_int());
    return any_column(g, f);
  }

  [[gnu::noinline]] ColumnId any_column(SciPyCSCCodeGenerator& g, const CompiledFrame& f) {
    if (block && dims.size() == 1 && dims[0]->kind == IndexExpr::Slot && !block->dims.empty() && block->dims[0].range) {
      // What makes the block answer so holds while the program lives: read once.
      range_slot = static_cast<long>(dims[0]->slot);
      name_text = &name.as_str();
      if (const Value& v = f.slots[dims[0]->slot]; v.is_int()) return g._range_block_column(*block, name.as_str(), v.as_int());
    }
    for (size_t i = 0; i < dims.size(); ++i)
      if (!dims[i]->eval(f, values[i])) return -1;
    // The block is found once: what makes it answer holds while the program lives.
    if (!block) block = g._key_block(name, values.size());
    return block ? g._block_column(*block, name.as_str(), values) : -1;
  }
};

// A column named by a variable reference: a fixed scalar column or a block's element.
struct ColumnRef {
  ColumnId fixed = -1;
  std::unique_ptr<BlockRef> block;

  static std::optional<ColumnRef> compile(SciPyCSCCodeGenerator& g, const Value& node,
                                          const std::vector<std::string>& scope) {
    ColumnRef r;
    if (type_of(node) == "name") {
      const Value n = node.get(kw::value);
      if (!n.is_str() || g._declared_non_column(n.as_str())) return std::nullopt;
      auto it = g.var_indices.find(n.as_str());
      if (it == g.var_indices.end()) return std::nullopt;
      r.fixed = it->second;
      return r;
    }
    r.block = BlockRef::compile(g, node, scope);
    if (!r.block) return std::nullopt;
    return r;
  }
  ColumnId column(SciPyCSCCodeGenerator& g, const CompiledFrame& f) const {
    return block ? block->column(g, f) : fixed;
  }
};

// ---------------------------------------------------------------------------------------------
// A side of an implication as _lin_imp reads it: variable references by their columns, other
// names and references by their values, numbers, + and -, and whatever else through the
// evaluator (here its compiled form).

struct LinSide {
  enum Kind { Col, Value_, Form, Num, Plus, Minus } kind = Num;
  ColumnRef col;
  std::unique_ptr<CompiledForm> form;
  double num = 0.0;
  std::unique_ptr<LinSide> l, r;
  CompiledValue a, b;
  std::vector<CompiledForm*>* forms = nullptr;

  static std::unique_ptr<LinSide> compile(SciPyCSCCodeGenerator& g, const Value& expr, const std::vector<std::string>& scope,
                                          const Value& env, std::vector<CompiledForm*>& forms, int depth = 0) {
    if (!expr.is_dict() || depth > 200) return nullptr;
    auto n = std::make_unique<LinSide>();
    const std::string_view t = type_of(expr);
    auto evaluated = [&](Kind kind) -> std::unique_ptr<LinSide> {
      n->kind = kind;
      n->form = CompiledForm::compile(g, expr, scope, env, CompiledForm::Mode::Evaluate);
      if (!n->form) return nullptr;
      forms.push_back(n->form.get());
      return std::move(n);
    };
    if (t == "parenthesized_expression") return compile(g, expr.get(kw::expression), scope, env, forms, depth + 1);
    if (t == "name") {
      const Value v = expr.get(kw::value);
      if (!v.is_str()) return nullptr;
      if (g.var_indices.count(v.as_str()) && !g._declared_non_column(v.as_str())) {
        n->kind = Col;
        n->col.fixed = g.var_indices.at(v.as_str());
        return n;
      }
      // Not a column: a parameter or a loop value, for its number.
      return evaluated(Value_);
    }
    if (t == "indexed_name") {
      const Value decl = g._find_decl(expr.get(kw::name));
      if (decl.is_dict() && type_of(decl) == model_tree::kind::dvar_indexed) {
        auto ref = ColumnRef::compile(g, expr, scope);
        if (!ref) return nullptr;
        n->kind = Col;
        n->col = std::move(*ref);
        return n;
      }
      return evaluated(Value_);
    }
    if (t == "number") {
      const Value v = expr.get(kw::value);
      if (!v.is_none() && !v.is_number()) return nullptr;
      n->num = v.is_none() ? 0.0 : v.as_float();
      return n;
    }
    const std::string op = op_of(expr);
    if (t == "binop" && (op == "+" || op == "-")) {
      n->kind = op == "+" ? Plus : Minus;
      n->l = compile(g, expr.get(kw::left), scope, env, forms, depth + 1);
      n->r = compile(g, expr.get(kw::right), scope, env, forms, depth + 1);
      return n->l && n->r ? std::move(n) : nullptr;
    }
    if (t == "sum" || t == "uminus" || (t == "binop" && (op == "*" || op == "/"))) return evaluated(Form);
    return nullptr;
  }

  bool eval(SciPyCSCCodeGenerator& g, CompiledFrame& f, CompiledValue& out) {
    switch (kind) {
      case Col: {
        const ColumnId c = col.column(g, f);
        if (c < 0) return false;
        out.terms.reset(c, 1.0);
        out.constant = 0.0;
        return true;
      }
      case Value_:
        // A value with columns is no parameter: the general path reports it.
        return form->run(f, out) && out.terms.empty();
      case Form:
        return form->run(f, out);
      case Num:
        out.terms.clear();
        out.constant = num;
        return true;
      default: {
        if (!l->eval(g, f, a) || !r->eval(g, f, b)) return false;
        const double s = kind == Plus ? 1.0 : -1.0;
        out.terms.assign(a.terms);
        for (const auto& [k, v] : b.terms.entries()) out.terms.add(k, s * v);
        out.constant = a.constant + s * b.constant;
        return true;
      }
    }
  }
};

// l - r as _diff_imp forms it.
void difference(const CompiledValue& l, const CompiledValue& r, CompiledValue& out) {
  out.terms.assign(l.terms);
  for (const auto& [k, v] : r.terms.entries()) out.terms.add(k, -v);
  out.constant = l.constant - r.constant;
}

// ---------------------------------------------------------------------------------------------
// Implications.

// The two sides of a comparison, oriented: d = first - second.
struct Comparison {
  std::string op;
  std::unique_ptr<LinSide> first, second;
  CompiledValue a, b, d;
  bool eval(SciPyCSCCodeGenerator& g, CompiledFrame& f) {
    // A column or a number on each side: the difference is written at once, as difference() sums it.
    const LinSide::Kind k1 = first->kind, k2 = second->kind;
    if ((k1 == LinSide::Col || k1 == LinSide::Num) && (k2 == LinSide::Col || k2 == LinSide::Num)) {
      const ColumnId c1 = k1 == LinSide::Col ? first->col.column(g, f) : -1;
      if (k1 == LinSide::Col && c1 < 0) return false;
      const ColumnId c2 = k2 == LinSide::Col ? second->col.column(g, f) : -1;
      if (k2 == LinSide::Col && c2 < 0) return false;
      if (k1 == LinSide::Col) d.terms.reset(c1, 1.0);
      else d.terms.clear();
      if (k2 == LinSide::Col) d.terms.add(c2, -1.0);
      d.constant = (k1 == LinSide::Num ? first->num : 0.0) - (k2 == LinSide::Num ? second->num : 0.0);
      return true;
    }
    if (!first->eval(g, f, a) || !second->eval(g, f, b)) return false;
    difference(a, b, d);
    return true;
  }
};

class ImplicationProgram : public LogicProgram {
 public:
  enum Form {
    GtZeroImpliesOne,  // x > 0 => y == 1, y binary: x - M*y <= 0
    FlagAtom,          // linear antecedent => atom of a binary column
    FlagComparison,    // linear antecedent => linear consequent
    ZeroImpliesBound,  // x == 0 => y <= c (or y == 0), x binary: y - M*x <= c
    OneImpliesBinary,  // x == 1 => y >= 1 (or y <= 0), x and y binary: one row between them
  };

  static std::unique_ptr<LogicProgram> compile(ConstraintBuild& b, const Value& constr, const std::vector<std::string>& scope,
                                               const Value& env) {
    SciPyCSCCodeGenerator& g = b.self;
    auto [ant, cons] = b._normalize_implication_nodes(constr.at(kAntecedent), constr.at(kConsequent), env);
    ant = ConstraintBuild::_unwrap(ant);
    cons = ConstraintBuild::_unwrap(cons);
    if (type_of(cons) != "constraint") return nullptr;
    if (mentions_aux_like(ant) || mentions_aux_like(cons)) return nullptr;
    std::unique_ptr<ImplicationProgram> p(new ImplicationProgram(b));
    // x == 0 in front takes its own rows where x is binary, and only then.
    if (const Value x0 = ConstraintBuild::_extract_var_eq_val(ant, 0); !x0.is_none()) {
      const Value lc = cons.get(kw::left), rc = cons.get(kw::right);
      const std::string cop = op_of(cons);
      const bool num = type_of(rc) == "number";
      const bool le = cop == "<=" && ConstraintBuild::_is_var(lc) && num;
      const bool eq0 = cop == "==" && ConstraintBuild::_is_var(lc) && num && ConstraintBuild::_is_zero_number(rc);
      if (!le && !eq0) return nullptr;
      auto x = ColumnRef::compile(g, x0, scope);
      auto y = ColumnRef::compile(g, lc, scope);
      if (!x || !y) return nullptr;
      p->form_ = ZeroImpliesBound;
      p->x_ = std::move(*x);
      p->y_ = std::move(*y);
      p->eq0_ = eq0;
      p->bound_ = le ? rc.get(kw::value, Value(0.0)).as_float() : 0.0;
      p->frame_size_ = scope.size();
      return p;
    }
    const Value x_node = ConstraintBuild::_is_single_var_gt_zero(ant), y_node = ConstraintBuild::_is_var_eq_one(cons);
    if (!x_node.is_none() && !y_node.is_none()) {
      auto x = ColumnRef::compile(g, x_node, scope);
      auto y = ColumnRef::compile(g, y_node, scope);
      if (!x || !y) return nullptr;
      p->form_ = GtZeroImpliesOne;
      p->x_ = std::move(*x);
      p->y_ = std::move(*y);
      p->frame_size_ = scope.size();
      return p;
    }
    // x == 1 in front of y >= 1 or y <= 0: one row where both are binary.
    if (const Value x1 = ConstraintBuild::_extract_var_eq_val(ant, 1);
        !x1.is_none() && ConstraintBuild::is_comparison_constraint(cons)) {
      const Value lc = cons.get(kw::left), rc = cons.get(kw::right);
      const std::string cop = op_of(cons);
      if (!ConstraintBuild::_is_var(lc) || type_of(rc) != "number") return nullptr;
      const Value v = rc.get(kw::value);
      const bool ge1 = cop == ">=" && v == Value(1), le0 = cop == "<=" && v == Value(0);
      if (!ge1 && !le0) return nullptr;
      auto x = ColumnRef::compile(g, x1, scope);
      auto y = ColumnRef::compile(g, lc, scope);
      if (!x || !y) return nullptr;
      p->form_ = OneImpliesBinary;
      p->x_ = std::move(*x);
      p->y_ = std::move(*y);
      p->positive_ = ge1;
      p->frame_size_ = scope.size();
      return p;
    }
    if (!ConstraintBuild::is_comparison_constraint(ant)) return nullptr;
    const std::string aop = op_of(ant);
    if (aop != ">=" && aop != ">" && aop != "<=" && aop != "<" && aop != "==") return nullptr;
    // The antecedent's difference as _antecedent_rows orients it.
    const bool swap = aop == "<=" || aop == "<";
    p->ant_.op = aop;
    p->ant_.first = LinSide::compile(g, ant.get(swap ? kw::right : kw::left), scope, env, p->forms_);
    p->ant_.second = LinSide::compile(g, ant.get(swap ? kw::left : kw::right), scope, env, p->forms_);
    if (!p->ant_.first || !p->ant_.second) return nullptr;
    if (ConstraintBuild::is_comparison_constraint(cons)) {
      const std::string cop = op_of(cons);
      if (cop != "<=" && cop != "<" && cop != ">=" && cop != ">") return nullptr;
      // The consequent as _emit_consequent orients it: d <= 0.
      const bool le = cop == "<=" || cop == "<";
      p->form_ = FlagComparison;
      p->cons_.op = cop;
      p->cons_.first = LinSide::compile(g, cons.get(le ? kw::left : kw::right), scope, env, p->forms_);
      p->cons_.second = LinSide::compile(g, cons.get(le ? kw::right : kw::left), scope, env, p->forms_);
      if (!p->cons_.first || !p->cons_.second) return nullptr;
    } else {
      // An atom v == 0/1 (either way round) as the reification reads it.
      if (!ConstraintBuild::_is_atomic_bool(cons)) return nullptr;
      const Value& l = cons.at(kw::left);
      const Value& r = cons.at(kw::right);
      const bool var_left = ConstraintBuild::_is_var(l) && ConstraintBuild::_is_number_01(r);
      const Value& var = var_left ? l : r;
      auto atom = ColumnRef::compile(g, var, scope);
      if (!atom) return nullptr;
      p->form_ = FlagAtom;
      p->atom_ = std::move(*atom);
      p->positive_ = (var_left ? r : l).at(kw::value) == Value(1);
    }
    p->frame_size_ = scope.size();
    for (CompiledForm* f : p->forms_) p->frame_size_ = std::max(p->frame_size_, f->frame_size());
    return p;
  }

  bool run(CompiledFrame& f) override {
    SciPyCSCCodeGenerator& g = b_.self;
    growth_.step(b_, expected_runs_);
    if (!watch_.fresh(g, forms_)) return false;
    if (form_ == GtZeroImpliesOne) {
      const ColumnId x = x_.column(g, f), y = y_.column(g, f);
      if (x < 0 || y < 0 || !b_.is_binary_column(y)) return false;
      one_.clear();
      one_.emplace_back(x, 1.0);
      const double M = b_.upper_big_m(one_, 0.0);
      b_.link_row(b_.ub, {{x, 1.0}, {y, -M}}, 0.0);
      b_.note_wall_of_last_ub(M, 0.0);
      return true;
    }
    if (form_ == ZeroImpliesBound) {
      const ColumnId x = x_.column(g, f), y = y_.column(g, f);
      if (x < 0 || y < 0 || !b_.is_binary_column(x)) return false;
      one_.clear();
      one_.emplace_back(y, 1.0);
      const double M = b_.upper_big_m(one_, -bound_);
      b_.link_row(b_.ub, {{y, 1.0}, {x, -M}}, bound_);
      b_.note_wall_of_last_ub(M, 0.0);
      // y == 0 holds from both sides where y can be negative.
      if (eq0_) {
        const auto [ylo, yhi] = b_.column_bounds(y);
        if (!(ylo && *ylo >= 0.0)) {
          one_.clear();
          one_.emplace_back(y, -1.0);
          const double Mn = b_.upper_big_m(one_, 0.0);
          b_.link_row(b_.ub, {{y, -1.0}, {x, -Mn}}, 0.0);
          b_.note_wall_of_last_ub(Mn, 0.0);
        }
      }
      return true;
    }
    if (form_ == OneImpliesBinary) {
      const ColumnId x = x_.column(g, f), y = y_.column(g, f);
      if (x < 0 || y < 0 || !b_.is_binary_column(x) || !b_.is_binary_column(y)) return false;
      if (positive_) b_.link_row(b_.ub, {{x, 1.0}, {y, -1.0}}, 0.0);  // x - y <= 0
      else b_.link_row(b_.ub, {{x, 1.0}, {y, 1.0}}, 1.0);             // x + y <= 1
      return true;
    }
    // Everything is computed before the first column is added.
    if (!ant_.eval(g, f)) return false;
    ColumnId atom = -1;
    if (form_ == FlagComparison) {
      if (!cons_.eval(g, f)) return false;
    } else {
      atom = atom_.column(g, f);
      const auto& truth_atoms = b_.tiers.atom_truth_columns;
      if (atom < 0 || (!truth_atoms.empty() && truth_atoms.count(atom)) || !b_.is_binary_column(atom)) return false;
    }
    if (!ahead_) {
      ahead_ = true;
      // What this run adds: a flag (and two side columns for "=="), the antecedent's rows, the
      // consequent's row.
      const bool eq = ant_.op == "==";
      const size_t a = ant_.d.terms.entries().size() + 1;
      const size_t c = form_ == FlagComparison ? cons_.d.terms.entries().size() + 1 : 2;
      growth_.ahead(b_, expected_runs_, eq ? 3 : 1, eq ? 6 : 3, (eq ? 4 * a + 3 : 2 * a) + c);
    }
    const size_t before = g.var_names.size();
    const ColumnId flag = b_._new_implication_flag();
    b_.antecedent_rows(flag, ant_.op, ant_.d.terms.entries(), ant_.d.constant);
    if (form_ == FlagComparison) {
      // A strict consequent holds with a margin.
      double c = cons_.d.constant;
      if (cons_.op == "<" || cons_.op == ">") c += b_.strict_margin(cons_.d.terms.entries(), c);
      b_.consequent_row(flag, cons_.d.terms.entries(), c);
    } else {
      const ColumnId side = positive_ ? atom : b_.negate_column(atom);
      // In column order (the side is the older column), which the row stores as it comes.
      b_.link_row(b_.ub, {{side, -1.0}, {flag, 1.0}}, 0.0);
    }
    // The flag, and the two side columns of "==".
    watch_.own(g, forms_, before, ant_.op == "==" ? 3 : 1);
    return true;
  }

 private:
  explicit ImplicationProgram(ConstraintBuild& b) : b_(b) { watch_.seen = b.self.var_names.size(); }
  ConstraintBuild& b_;
  ColumnWatch watch_;
  GrowthReserve growth_;
  Form form_ = FlagAtom;
  ColumnRef x_, y_, atom_;
  bool positive_ = true;
  bool eq0_ = false;
  bool ahead_ = false;
  double bound_ = 0.0;
  Comparison ant_, cons_;
  std::vector<CompiledForm*> forms_;
  Entries one_;
};

// ---------------------------------------------------------------------------------------------
// Counts of comparisons: sum(...) (a op b) against a number.

class CountProgram : public LogicProgram {
 public:
  static std::unique_ptr<LogicProgram> compile(ConstraintBuild& b, const Value& constr, const std::vector<std::string>& scope,
                                               const Value& env) {
    SciPyCSCCodeGenerator& g = b.self;
    const std::string op = op_of(constr);
    if (op != ">=" && op != "==" && op != ">" && op != "<=" && op != "<") return nullptr;
    const Value left = constr.get(kw::left), right = constr.get(kw::right);
    // The node as the branch sees it: no parentheses to take off, a number on the right.
    if (type_of(left) != "sum" || type_of(right) != "number" || !right.get(kw::value).is_number()) return nullptr;
    if (!ConstraintBuild::_sum_of_comparisons(left)) return nullptr;
    const Value inner = ConstraintBuild::_unwrap(left.get(kw::expression));
    const std::string cop = op_of(inner);
    if (cop != "<=" && cop != ">=" && cop != "==" && cop != "<" && cop != ">") return nullptr;
    const Value cl = inner.get(kw::left), cr = inner.get(kw::right);
    if (mentions_aux_like(left)) return nullptr;
    // "a == sum(...) (comparison)" is a conjunction of its own.
    if (cop == "==")
      for (const Value& side : {cl, cr}) {
        const Value s = ConstraintBuild::_unwrap(side);
        if (type_of(s) == "sum" && ConstraintBuild::_is_simple_comparison(s.get(kw::expression))) return nullptr;
      }
    std::unique_ptr<CountProgram> p(new CountProgram(b));
    p->loops_ = CompiledSumLoops::compile(g, left.get(kw::iterators), left.get(kw::index_constraint), scope, env);
    if (!p->loops_) return nullptr;
    const std::vector<std::string>& inner_scope = p->loops_->inner_scope();
    p->left_ = CompiledForm::compile(g, cl, inner_scope, env, CompiledForm::Mode::Evaluate);
    p->right_ = CompiledForm::compile(g, cr, inner_scope, env, CompiledForm::Mode::Evaluate);
    if (!p->left_ || !p->right_) return nullptr;
    p->forms_ = {p->left_.get(), p->right_.get()};
    p->op_ = op;
    p->cmp_ = cop;
    p->plain_ = cop == "<" ? ">=" : cop == ">" ? "<=" : cop;
    p->plain_line_ = "# comparison truth var for " + p->plain_;
    p->cmp_line_ = "# comparison truth var for " + cop;
    p->cmp_code_ = ConstraintBuild::comparison_code(cop);
    p->plain_code_ = ConstraintBuild::comparison_code(p->plain_);
    p->k_ = count_bound(op, right.at(kw::value).as_float());
    p->strict_ = cop == "<" || cop == ">";
    p->equation_ = p->plain_ == "==";
    p->row_sign_ = op == ">=" || op == ">" ? -1.0 : 1.0;
    p->count_eq_ = op == "==";
    p->le_code_ = ConstraintBuild::comparison_code("<=");
    p->ge_code_ = ConstraintBuild::comparison_code(">=");
    p->frame_size_ = std::max({p->loops_->frame_size(), p->left_->frame_size(), p->right_->frame_size()});
    return p;
  }

  bool run(CompiledFrame& f) override {
    SciPyCSCCodeGenerator& g = b_.self;
    growth_.step(b_, expected_runs_);
    if (!watch_.fresh(g, forms_)) return false;
    // The truth of "strict" is the complement of the truth of "plain", the other way round.
    const bool strict = strict_;
    const std::string& plain = plain_;
    elems_.clear();
    terms_.clear();
    keys_.clear();
    const bool answered = loops_->each(f, [&] {
      if (!left_->run(f, l_) || !right_->run(f, r_)) return false;
      Elem e;
      e.terms_at = terms_.size();
      // e = left - right as the truth column takes it (the left side's terms where the right has none).
      const CompiledTerms* et = &l_.terms;
      if (!r_.terms.empty()) {
        e_.terms.assign(l_.terms);
        for (const auto& [k, v] : r_.terms.entries()) e_.terms.set(k, e_.terms.get(k) - v);
        et = &e_.terms;
      }
      const Entries& es = et->entries();
      terms_.insert(terms_.end(), es.begin(), es.end());
      e.terms_end = terms_.size();
      e.constant = l_.constant - r_.constant;
      // The keys of the comparison (and of its complement), as every path makes them.
      e.key_at = keys_.size();
      for (const int64_t code : {cmp_code_, plain_code_}) {
        b_.comparison_key(code, es, e.constant, key_);
        keys_.insert(keys_.end(), key_.begin(), key_.end());
        if (!strict) break;
      }
      e.key_len = (keys_.size() - e.key_at) / (strict ? 2 : 1);
      elems_.push_back(e);
      return true;
    });
    if (!answered) return false;

    // The keys' places are fetched while the first ones are looked up.
    for (Elem& e : elems_) {
      e.hash = TruthKeyTable::hash_of(keys_.data() + e.key_at, e.key_len);
      b_.tiers.truths.prefetch(e.hash);
    }
    // A missed key is entered at once under the column it is going to get (a repeat of it in this
    // sum finds it), so that the new columns come in one run before their rows: the columns, the
    // rows and their order are those of one column at a time.
    const int64_t first_truth = static_cast<int64_t>(b_.truth_size());
    const ColumnId first_col = static_cast<ColumnId>(g.var_names.size());
    ColumnId next = first_col;
    made_.clear();
    row_.clear();
    for (const Elem& e : elems_) {
      const int64_t* key = keys_.data() + e.key_at;
      if (!strict) {
        // One probe finds the key or enters it under the column it is going to get.
        ColumnId z = b_.tiers.truths.find_or_insert(key, e.key_len, e.hash, next);
        if (z < 0) {
          z = next;
          made_.push_back(Made{&e, z, true, -1});
          // An equation's truth column is followed by its side column.
          next += equation_ ? 2 : 1;
        }
        row_.emplace_back(z, row_sign_);
        continue;
      }
      ColumnId z = b_.tiers.truths.find(key, e.key_len, e.hash);
      if (z < 0) {
        Made m{&e, -1, false, -1};
        if (strict) {
          const int64_t* plain_key = key + e.key_len;
          const uint64_t plain_hash = TruthKeyTable::hash_of(plain_key, e.key_len);
          m.t = b_.tiers.truths.find(plain_key, e.key_len, plain_hash);
          if (m.t < 0) {
            m.t = next++;
            m.t_new = true;
            b_.tiers.truths.insert(plain_key, e.key_len, plain_hash, m.t);
          }
          z = m.z = next++;
        } else {
          // An equation's truth column is followed by its side column.
          z = m.t = next;
          next += equation_ ? 2 : 1;
          m.t_new = true;
        }
        b_.tiers.truths.insert(key, e.key_len, e.hash, z);
        made_.push_back(m);
      }
      row_.emplace_back(z, row_sign_);
    }
    const bool equation = equation_;
    const size_t before = g.var_names.size();
    if (next > first_col && !equation) b_.new_truth_columns(static_cast<size_t>(next - first_col), first_truth);
    for (const Made& m : made_) {
      if (equation) b_.new_truth_columns(1, first_truth + (&m - made_.data()));
      if (m.t_new) {
        // A one-column form like the last one needs no list of its terms.
        const bool single = m.e->terms_end == m.e->terms_at + 1 && (plain_code_ == le_code_ || plain_code_ == ge_code_) &&
                            b_.single_truth_rows(plain_code_ == le_code_, m.t, terms_[m.e->terms_at], m.e->constant);
        if (!single) {
          entries_.assign(terms_.begin() + static_cast<long>(m.e->terms_at), terms_.begin() + static_cast<long>(m.e->terms_end));
          b_.truth_rows(plain, m.t, entries_, m.e->constant);
        }
        b_.comment_line(plain_line_);
      }
      if (m.z >= 0) {
        b_.link_row(b_.eq, {{m.z, 1.0}, {m.t, 1.0}}, 1.0);  // z = 1 - t
        b_.comment_line(cmp_line_);
      }
    }
    if (count_eq_) b_.terms_row(b_.eq, row_, Value(k_));
    else b_.terms_row(b_.ub, row_, Value(row_sign_ < 0 ? -k_ : k_));
    // The truth columns (and side columns) this run made.
    watch_.own(g, forms_, before, static_cast<size_t>(next - first_col));
    return true;
  }

 private:
  explicit CountProgram(ConstraintBuild& b) : b_(b) { watch_.seen = b.self.var_names.size(); }
  ColumnWatch watch_;
  GrowthReserve growth_;
  std::vector<CompiledForm*> forms_;
  struct Elem {
    size_t terms_at = 0, terms_end = 0, key_at = 0, key_len = 0;
    uint64_t hash = 0;
    double constant = 0.0;
  };
  ConstraintBuild& b_;
  std::string op_, cmp_, plain_, plain_line_, cmp_line_;
  int64_t cmp_code_ = 0, plain_code_ = 0, le_code_ = -1, ge_code_ = -1;
  bool count_eq_ = false;
  double k_ = 0.0;
  // The operators' readings, made once rather than compared as text per run.
  bool strict_ = false, equation_ = false;
  double row_sign_ = 1.0;
  std::unique_ptr<CompiledSumLoops> loops_;
  std::unique_ptr<CompiledForm> left_, right_;
  CompiledValue l_, r_, e_;
  std::vector<Elem> elems_;
  // A key this run missed: the plain truth column t (made here when t_new) and the strict one z.
  struct Made {
    const Elem* e;
    ColumnId t;
    bool t_new;
    ColumnId z;
  };
  std::vector<Made> made_;
  Entries terms_, entries_;
  std::vector<int64_t> keys_, key_;
  std::vector<std::pair<ColumnId, double>> row_;
};

}  // namespace

std::unique_ptr<LogicProgram> compile_logic(ConstraintBuild& b, const Value& inner, const std::vector<std::string>& scope,
                                            const Value& env) {
  if (!compiled_forms_enabled() || module_logger().isEnabledFor(logging::DEBUG)) return nullptr;
  SciPyCSCCodeGenerator& g = b.self;
  if (g.var_names.size() != g.var_indices.size()) return nullptr;
  try {
    const std::string_view t = type_of(inner);
    if (t == "implication_constraint") return ImplicationProgram::compile(b, inner, scope, env);
    if (t == "constraint") return CountProgram::compile(b, inner, scope, env);
  } catch (const PyError&) {
    // whatever the checks could not read, the general path reads and reports
  }
  return nullptr;
}

}  // namespace tessel::scipy
