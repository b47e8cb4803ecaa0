// The compiler of compiled forms: a model tree under the loops' names becomes a program of
// compiled nodes, or nothing where the general path must answer; with it the entry points that
// make the program of one expression, of a loop and of a sum's loops.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tessel/model_tree/iteration_limit.h"
#include "tessel/scipy_matrix_backend/evaluation/compiled_nodes.h"

namespace tessel::scipy {

using namespace compiled;

// The generator's typed tables, read once when a program is made.
struct CompiledAccess {
  using G = SciPyCSCCodeGenerator;
  // The four static accessors below reach members of the generator, so the compiler classes go
  // through this struct instead of touching its tables directly. The binding returned here is a
  // reference into the generator, and decl, may_name_column and numbering take that same binding.
  static G::NameBinding& binding(G& g, const std::string& n) { return g.binding_(n); }
  static const Value& decl(G& g, G::NameBinding& b, const Value& name) { return g.bound_decl_(b, name); }
  static bool may_name_column(G& g, G::NameBinding& b, const std::string& n) { return g.may_name_indexed_column_(b, n); }
  static model_tree::ListNumbering numbering(G& g, G::NameBinding& b, const Value& decl, size_t i) {
    return g.list_numbering_(b, decl, i);
  }
  // Points into the generator's own map, null when the name has no block. A program that keeps the
  // pointer depends on the generator and that entry staying in place.
  static const G::DvarBlock* block(const G& g, const std::string& n) {
    auto it = g.dvar_blocks_.find(n);
    return it == g.dvar_blocks_.end() ? nullptr : &it->second;
  }
  // A block whose elements are not a list counts as none, so a caller holding a non-null result
  // may call elements.items() without checking again.
  static const G::TupleBlock* tuple_block(const G& g, const std::string& n) {
    auto it = g.tuple_blocks_.find(n);
    return it == g.tuple_blocks_.end() || !it->second.elements.is_list() ? nullptr : &it->second;
  }
};

namespace {

// Names in scope, innermost last; the slot of name, or -1.
long find_slot(const std::vector<std::string>& scope, const Value& name) {
  // A name that is not text can match nothing; callers pass raw tree fields and rely on this
  // instead of checking first.
  if (!name.is_str()) return -1;
  // The test lowers i before the body runs, so the unsigned counter covers size-1 down to 0
  // without wrapping. The search from the back makes an inner name hide an outer one: in {i, j, i}
  // the name i gives 2, not 0.
  for (size_t i = scope.size(); i-- > 0;)
    if (scope[i] == name.as_str()) return static_cast<long>(i);
  return -1;
}

// The index expressions that read the same as _eval_index_expr: literals, loop variables, + - *
// of integers, unary minus and parentheses.
std::optional<std::pair<size_t, size_t>> tuple_field(SciPyCSCCodeGenerator& g, const Value& e,
                                                    const std::vector<std::string>& scope);

// Builds the tree bottom up; a null from any depth makes the whole index null, so a partly
// compiled index never gets out. Without g no tuple types can be consulted, and a field access
// then falls through to the final null.
std::unique_ptr<IdxNode> compile_index(const Value& d, const std::vector<std::string>& scope,
                                       SciPyCSCCodeGenerator* g = nullptr) {
  if (!d.is_dict()) return nullptr;
  const std::string_view t = type_of(d);
  if (g && (t == "field_access" || t == "field_access_index")) {
    auto p = tuple_field(*g, d, scope);
    if (!p) return nullptr;
    return std::make_unique<IdxField>(p->first, p->second);
  }
  if (t == "number_literal_index" || t == "number") {
    // Only literals that are whole after normalisation become constants; any other number leaves
    // the index to the general path.
    Value v = detail::normalise_whole(d.get(kw::value));
    if (!v.is_int()) return nullptr;
    return std::make_unique<IdxConst>(v);
  }
  if (t == "string_literal") {
    Value v = d.get(kw::value);
    if (!v.is_str()) return nullptr;
    return std::make_unique<IdxConst>(v);
  }
  if (t == "name_reference_index" || t == "name") {
    // The two node types keep their name under different keys, value for a name and name for a
    // name_reference_index. Only names in scope are taken: an index that names a parameter gives
    // null.
    long s = find_slot(scope, d.get(t == "name" ? kw::value : kw::name));
    if (s < 0) return nullptr;
    return std::make_unique<IdxSlot>(static_cast<size_t>(s));
  }
  if (t == "parenthesized_expression") return compile_index(d.get(kw::expression), scope, g);
  if (t == "uminus") {
    auto n = std::make_unique<IdxNeg>();
    n->v = compile_index(d.get(kw::value), scope, g);
    if (!n->v) return nullptr;
    return n;
  }
  if (t == "binop") {
    const Value op = d.get(kw::op);
    // With only these three operators admitted, the first character identifies the operator
    // completely, which is why the node can store a single char.
    if (!op.is_str() || (op.as_str() != "+" && op.as_str() != "-" && op.as_str() != "*")) return nullptr;
    auto n = std::make_unique<IdxBin>();
    n->op = op.as_str()[0];
    n->l = compile_index(d.get(kw::left), scope, g);
    n->r = compile_index(d.get(kw::right), scope, g);
    if (!n->l || !n->r) return nullptr;
    return n;
  }
  return nullptr;
}

// The slot and field position of tuple_var.field, the field found in the recorded tuple type
// that the access names.
std::optional<std::pair<size_t, size_t>> tuple_field(SciPyCSCCodeGenerator& g, const Value& e,
                                                    const std::vector<std::string>& scope) {
  const Value base = e.get(kw::base);
  const Value field = e.get(kw::field);
  // The base must be a plain name bound in scope; an access through anything else, such as a
  // nested field, is not resolved here.
  if (!base.is_dict() || type_of(base) != "name") return std::nullopt;
  const long s = find_slot(scope, base.get(kw::value));
  const Value sem = base.get(kw::sem_type);
  if (s < 0 || !sem.truthy() || !g.has_tuple_types || !g.tuple_types.is_dict()) return std::nullopt;
  const Value* fields = g.tuple_types.find(sem);
  if (!fields || !fields->is_sequence()) return std::nullopt;
  const auto& fs = fields->items();
  // The position is the field's place in the type's declared order. For a type with fields a, b, c
  // and a variable t in slot 2, t.b gives the pair (2, 1). An entry without a name before the
  // match ends the search with nothing, since the type's layout can then not be relied on.
  for (size_t i = 0; i < fs.size(); ++i) {
    const Value* n = fs[i].is_dict() ? fs[i].find(kw::name) : nullptr;
    if (!n) return std::nullopt;
    if (*n == field) return std::make_pair(static_cast<size_t>(s), i);
  }
  return std::nullopt;
}

// ---- the compiler

class Compiler {
 public:
  // The scope given here fixes the numbering: its names own slots 0 to size-1 and every loop
  // variable met later is put after them. The caller must fill its frame in the same order.
  Compiler(SciPyCSCCodeGenerator& g, const Value& env, std::vector<std::string> scope)
      : g_(g), env_(env), scope_(std::move(scope)), max_scope_(scope_.size()) {}

  // The deepest scope reached so far, not the number of loops seen: with one outer name and two
  // sibling sums of two iterators each it is 3, because the siblings reuse slots 1 and 2. It is
  // final only once everything has been compiled.
  size_t frame_size() const { return max_scope_; }

  // Makes the node that adds an expression into a running form, where evaluate makes the node that
  // yields a value. The order of the cases matters: sums and binops with a direct sum operand are
  // taken before the general + and - case. Null means that the expression is not compiled, and it
  // spreads to the caller.
  Node accumulate(const Value& e) {
    if (!e.is_dict()) return nullptr;
    const std::string_view t = type_of(e);
    auto is_sum = [](const Value& o) { return o.is_dict() && type_of(o) == "sum"; };
    if (t == "sum") return sum<AccSum>(e);
    // Only an operand that is itself a sum node counts; one inside parentheses does not. Any
    // operator other than + and - with a direct sum operand is refused here, although evaluate
    // would accept a product such as 2 * sum.
    if (t == "binop" && (is_sum(e.get(kw::left)) || is_sum(e.get(kw::right)))) {
      const Value op = e.get(kw::op);
      if (!op.is_str() || (op.as_str() != "+" && op.as_str() != "-")) return nullptr;
      auto n = std::make_unique<AccBinSum>();
      n->plus = op.as_str() == "+";
      n->lsum = is_sum(e.get(kw::left));
      n->rsum = is_sum(e.get(kw::right));
      // A sum operand is accumulated (sign 1.0), any other operand evaluated.
      n->l = n->lsum ? sum<AccSum>(e.get(kw::left)) : evaluate(e.get(kw::left));
      n->r = n->rsum ? sum<AccSum>(e.get(kw::right)) : evaluate(e.get(kw::right));
      if (!n->l || !n->r) return nullptr;
      n->vars = n->l->vars || n->r->vars;
      return n;
    }
    if (t == "indexed_name") return wrap_eval(evaluate(e));
    // The order of resolution is loop variable, then column, then scalar parameter, the same as in
    // evaluate, so a loop variable hides a column or parameter of the same name.
    if (t == "name") {
      const Value n = e.get(kw::value);
      if (find_slot(scope_, n) >= 0) return wrap_const(evaluate(e));
      if (auto col = scalar_column(n)) return std::make_unique<AccColumn>(*col);
      if (auto v = scalar_parameter(n)) return wrap_const(std::make_unique<Num>(*v));
      return nullptr;
    }
    if (t == "number") {
      const Value v = e.get(kw::value);
      if (!v.is_number()) return nullptr;
      return wrap_const(std::make_unique<Num>(v.as_float()));
    }
    if (t == "binop") {
      const Value op = e.get(kw::op);
      // Products and quotients do not return from this block; they run on to the last line, where
      // they are evaluated as one value and wrapped.
      if (op.is_str() && (op.as_str() == "+" || op.as_str() == "-")) {
        auto n = std::make_unique<AccAddSub>();
        n->factor = op.as_str() == "+" ? 1.0 : -1.0;
        n->l = accumulate(e.get(kw::left));
        n->r = accumulate(e.get(kw::right));
        if (!n->l || !n->r) return nullptr;
        n->vars = n->l->vars || n->r->vars;
        return n;
      }
    }
    if (t == "parenthesized_expression") {
      // Scaled by 1.0 into a fresh map: the same as the evaluated inner accumulation.
      Node inner = accumulate(e.get(kw::expression));
      if (!inner) return nullptr;
      auto n = std::make_unique<AccEval>();
      n->vars = inner->vars;
      n->v = std::move(inner);
      return n;
    }
    return wrap_eval(evaluate(e));
  }

  // Makes the node that yields the expression's value. Its vars flag tells whether columns can
  // occur in the result, and the callers use it to refuse products of two such values, divisors
  // with columns and conditions that are not plain numbers. Node types not listed, text literals
  // among them, give null.
  Node evaluate(const Value& e) {
    if (!e.is_dict()) return nullptr;
    const std::string_view t = type_of(e);
    if (t == "number") {
      const Value v = e.get(kw::value);
      if (!v.is_number()) return nullptr;
      return std::make_unique<Num>(v.as_float());
    }
    // Parentheses leave no node behind, since the tree's shape already fixes the grouping.
    if (t == "parenthesized_expression") return evaluate(e.get(kw::expression));
    if (t == "uminus") {
      auto n = std::make_unique<Neg>();
      n->v = evaluate(e.get(kw::value));
      if (!n->v) return nullptr;
      n->vars = n->v->vars;
      return n;
    }
    if (t == "binop") return binop(e);
    if (t == "sum") return sum<EvalSum>(e);
    if (t == "indexed_name") return reference(e);
    if (t == "field_access") {
      auto p = field_position(e);
      if (!p) return nullptr;
      return std::make_unique<FieldNum>(p->first, p->second);
    }
    if (t == "conditional") return conditional(e);
    if (t == "name") {
      const Value n = e.get(kw::value);
      if (long s = find_slot(scope_, n); s >= 0) return std::make_unique<SlotNum>(static_cast<size_t>(s));
      if (auto col = scalar_column(n)) return std::make_unique<Column>(*col);
      if (auto v = scalar_parameter(n)) return std::make_unique<Num>(*v);
      return nullptr;
    }
    return nullptr;
  }

 private:
  // Null passes straight through, so callers can hand over the result of evaluate without testing
  // it.
  Node wrap_eval(Node v) {
    if (!v) return nullptr;
    // A column reference's form scaled by 1.0, its constant 0.0 + 1.0 * 0.0: the reference's own.
    if (dynamic_cast<const DvarRef*>(v.get())) return v;
    auto n = std::make_unique<AccEval>();
    n->vars = v->vars;
    n->v = std::move(v);
    return n;
  }
  // Admits only a node without columns, because an AccConst stands for a plain number. Null passes
  // through as null.
  Node wrap_const(Node v) {
    if (!v || v->vars) return nullptr;
    auto n = std::make_unique<AccConst>();
    n->v = std::move(v);
    return n;
  }

  std::optional<ColumnId> scalar_column(const Value& n) const {
    // A name can have an entry in var_indices and still be declared as something other than a
    // column; the declaration wins, and scalar_parameter tests the same pair of conditions so that
    // a name is never taken as both.
    if (!n.is_str() || g_._declared_non_column(n.as_str())) return std::nullopt;
    auto it = g_.var_indices.find(n.as_str());
    if (it == g_.var_indices.end()) return std::nullopt;
    return it->second;
  }

  // A scalar parameter whose data is a number (or a truth value), read as the name resolution
  // reads it: its map companion first, then its own entry; nothing for any other kind of datum.
  std::optional<double> scalar_parameter(const Value& n) const {
    if (!n.is_str() || (g_.var_indices.count(n.as_str()) && !g_._declared_non_column(n.as_str()))) return std::nullopt;
    // The mere presence of a companion ends the attempt: for a parameter cap, an entry cap__map
    // gives nothing here and the value under cap is not looked at.
    if (g_.data_dict.find(Value(n.as_str() + "__map"))) return std::nullopt;
    const Value* v = g_.data_dict.find(n);
    if (!v || !(v->is_int() || v->is_float() || v->is_bool())) return std::nullopt;
    // The number is read while compiling and baked into a Num node, so a later change of the data
    // does not reach a program already made.
    return v->as_float();
  }

  Node binop(const Value& e) {
    const Value op = e.get(kw::op);
    if (!op.is_str()) return nullptr;
    const std::string& o = op.as_str();
    if (o != "+" && o != "-" && o != "*" && o != "/") return nullptr;
    Node l = evaluate(e.get(kw::left));
    // Each side is checked as soon as it is compiled, so the right side is not compiled when the
    // left already has no compiled form.
    if (!l) return nullptr;
    Node r = evaluate(e.get(kw::right));
    if (!r) return nullptr;
    if (o == "+" || o == "-") {
      auto n = std::make_unique<AddSub>();
      n->sub = o == "-";
      n->vars = l->vars || r->vars;
      n->l = std::move(l);
      n->r = std::move(r);
      return n;
    }
    // Products of two forms with columns, and divisions by one, are the general path's errors.
    if (l->vars && r->vars) return nullptr;
    if (o == "/" && r->vars) return nullptr;
    if (o == "*") {
      auto n = std::make_unique<Mul>();
      // At most one side can have columns by now, so the product remains linear whichever side
      // that is.
      n->vars = l->vars || r->vars;
      n->l = std::move(l);
      n->r = std::move(r);
      return n;
    }
    auto n = std::make_unique<Div>();
    // The divisor was just shown to have no columns, so the dividend alone decides.
    n->vars = l->vars;
    n->l = std::move(l);
    n->r = std::move(r);
    return n;
  }

  // Does a bound expression read any name in scope (then its value changes with the loops)?
  bool reads_scope(const Value& node) const {
    // Deliberately coarse: each text value of a dict is compared with the scope, whatever key it
    // sits under, so a literal that happens to spell a loop variable also counts as a read. Such a
    // false hit only sends the expression to the general path.
    if (node.is_dict()) {
      for (const auto& [k, v] : node.entries()) {
        if (v.is_str() && find_slot(scope_, v) >= 0) return true;
        if ((v.is_dict() || v.is_list()) && reads_scope(v)) return true;
      }
    } else if (node.is_list()) {
      for (const Value& v : node.items())
        if (reads_scope(v)) return true;
    }
    return false;
  }

  // Shared by both kinds of sum: AccSum adds into a running form, EvalSum yields a value. The
  // order is fixed: the lookup is recorded while only outer names are in scope, loops then pushes
  // the iterators, and the filter and body are compiled last because they refer to those names.
  template <class SumNode>
  Node sum(const Value& e) {
    auto n = std::make_unique<SumNode>();
    // The depth marks where this sum's variables begin. Restore cuts the scope back to it on every
    // way out, early returns and exceptions included, so that a sibling expression cannot see this
    // sum's iterators. The maximum depth is kept, as the frame still needs those slots.
    const size_t depth = scope_.size();
    struct Restore {
      std::vector<std::string>& s;
      size_t d;
      ~Restore() { s.resize(d); }
    } restore{scope_, depth};
    {
      const Value its = e.get(kw::iterators);
      const Value f = e.get(kw::index_constraint);
      // The lookup is filled only when there is a filter and at least one iterator runs over
      // something other than a numeric range. The first such iterator is enough: the whole
      // iterator list is recorded at once and the loop stops.
      if (f.is_dict() && field_index_enabled() && its.is_list()) {
        for (const Value& it : its.items()) {
          const Value rng = it.is_dict() ? it.get(kw::range) : Value();
          if (!rng.is_dict() || type_of(rng) == "range_specifier") continue;
          FieldLookup& l = n->lookup;
          l.gen = &g_;
          l.iterators = its;
          l.filter_node = f;
          l.texts = std::is_same_v<SumNode, AccSum>;
          // Pairs each outer name with its slot: inside loops over i and j the entries are (i, 0)
          // and (j, 1). This sum's own iterators are not in scope yet and so are not among them.
          for (size_t k = 0; k < depth; ++k) l.enclosing.emplace_back(Value(scope_[k]), k);
          break;
        }
      }
    }
    // On false some iterators may already be on the scope; Restore removes them.
    if (!loops(e.get(kw::iterators), n->loops)) return nullptr;
    if (const Value f = e.get(kw::index_constraint); !f.is_none()) {
      // The accumulation's filters let texts compare; the evaluator's sums follow their mode.
      n->filter = filter(f, std::is_same_v<SumNode, AccSum>);
      if (!n->filter) return nullptr;
    }
    n->body = term(e.get(kw::expression));
    if (!n->body) return nullptr;
    n->vars = n->body->vars;
    return n;
  }

 public:
  // The loops of an iterator list, their variables pushed on the scope; false when a domain is
  // not fixed for the whole program or cannot be taken.
  bool loops(const Value& its, Loops& out, const Narrowing* narrowing = nullptr) {
    // An empty iterator list is refused as well, so a compiled loop nest has at least one level.
    if (!its.is_list() || its.size() == 0) return false;
    for (const Value& it : its.items()) {
      if (!it.is_dict()) return false;
      const Value name = it.get(kw::iterator);
      const Value rng = it.get(kw::range);
      if (!name.is_str() || !rng.is_dict()) return false;
      // A range bound that follows a loop variable is taken per iteration by the general path.
      if (type_of(rng) == "range_specifier" && reads_scope(rng)) return false;
      // One slot is pushed per iterator, so the size of out.slots is the index of the current one.
      // The narrowed domain is borrowed and not entered in owned, so the caller must keep it alive
      // as long as these loops.
      if (narrowing && narrowing->iterator == out.slots.size()) {
        out.domains.push_back(narrowing->domain);
        out.only.push_back(narrowing->positions);
      } else {
        auto dom = std::make_unique<IterationDomain>();
        try {
          // The domain is worked out once, from env_ and not from the frame, which is why it has
          // to be the same for every pass of the enclosing loops.
          iteration_domain(g_, it, env_, *dom);
        } catch (const PyError&) {
          return false;
        }
        // The raw pointer is taken before ownership moves; the domain itself stays at its address
        // when the owned list grows. The lists domains, only and slots get one entry each per
        // iterator and must stay parallel.
        out.domains.push_back(dom.get());
        out.owned.push_back(std::move(dom));
        out.only.push_back(nullptr);
      }
      out.slots.push_back(scope_.size());
      scope_.push_back(name.as_str());
      max_scope_ = std::max(max_scope_, scope_.size());
    }
    // Counted in double so that a product of large domains cannot overflow an integer: a range of
    // 1000 values with a set of 50 elements gives 50000. A narrowed iterator counts with its full
    // domain, and nested sums are counted by their own call. A PyError raised by the check is not
    // caught here but in the entry points.
    double combinations = 1;
    for (const auto& d : out.domains)
      combinations *= d->is_range ? model_tree::span_count(d->lo, d->hi) : static_cast<double>(d->elems->size());
    model_tree::check_iterations(combinations);
    return true;
  }

  // A sum's filter over numbers (no decision variable, no truth value compared with "!=",
  // which would get a column of its own): its truth as 1.0 or 0.0.
  Node filter(const Value& f, bool texts) {
    // The names in scope are handed over as bound, so that a loop variable is not mistaken for a
    // decision variable of the same name.
    Value bound = Value::dict();
    for (const std::string& n : scope_) bound.set(Value(n), Value());
    if (g_._mentions_decision_variable(f, bound)) return nullptr;
    // The text mode is saved and put back because filters nest: a sum inside this filter sets its
    // own mode, and the rest of the outer filter must continue in the one it began with.
    const bool outer = texts_;
    texts_ = texts;
    Node n = truth(f);
    texts_ = outer;
    return n;
  }

  // Takes only logic and comparisons. A bare number or parameter gives null here, and callers that
  // accept a number as a condition try evaluate next.
  Node truth(const Value& e) {
    if (!e.is_dict()) return nullptr;
    const std::string_view t = type_of(e);
    if (t == "parenthesized_expression") return truth(e.get(kw::expression));
    auto n = std::make_unique<Truth>();
    if (t == "not") {
      n->op = Truth::Not;
      n->l = truth(e.get(kw::value));
      return n->l ? std::move(n) : nullptr;
    }
    if (t == "and" || t == "or") {
      n->op = t == "and" ? Truth::And : Truth::Or;
      n->l = truth(e.get(kw::left));
      n->r = truth(e.get(kw::right));
      return n->l && n->r ? std::move(n) : nullptr;
    }
    if (t != "binop") return nullptr;
    const Value op = e.get(kw::op);
    if (!op.is_str()) return nullptr;
    static const std::pair<const char*, Truth::Op> kOps[] = {{"==", Truth::Eq}, {"!=", Truth::Ne}, {"<", Truth::Lt},
                                                            {">", Truth::Gt},   {"<=", Truth::Le}, {">=", Truth::Ge}};
    const auto* hit = std::find_if(std::begin(kOps), std::end(kOps), [&](const auto& p) { return op.as_str() == p.first; });
    if (hit == std::end(kOps)) return nullptr;
    // Simple operands are tried first, as only Equality can handle texts. When it gives null the
    // numeric comparison still follows: i == 2 becomes an Equality, while i + 1 == 2 becomes a
    // Truth node over two evaluated numbers.
    if (hit->second == Truth::Eq || hit->second == Truth::Ne) {
      if (Node q = equality(e.get(kw::left), e.get(kw::right), hit->second == Truth::Ne)) return q;
    }
    n->op = hit->second;
    // Operands are numbers: never a truth value (a comparison, a literal) themselves.
    for (const Value& side : {e.get(kw::left), e.get(kw::right)}) {
      // Parentheses are stripped before the type is looked at, so (i < 3) == 1 is refused just
      // like a bare comparison used as an operand.
      const Value* core = &side;
      while (core && core->is_dict() && type_of(*core) == "parenthesized_expression") core = core->find(kw::expression);
      if (!core || !core->is_dict() || core->get(kw::sem_type) == Value("boolean")) return nullptr;
    }
    n->l = evaluate(e.get(kw::left));
    n->r = evaluate(e.get(kw::right));
    if (!n->l || !n->r || n->l->vars || n->r->vars) return nullptr;
    return n;
  }

  // A summand: comparisons and truth values counted as terms are the general path's.
  Node term(const Value& body) {
    // Only the core under the parentheses is tested, to be sure that there is a node at all. A
    // comparison is then turned away by evaluate, whose binop knows only the four arithmetic
    // operators.
    const Value* core = &body;
    while (core && core->is_dict() && type_of(*core) == "parenthesized_expression") core = core->find(kw::expression);
    if (!core || !core->is_dict()) return nullptr;
    return evaluate(body);
  }

 private:
  // The slot and field position of tuple_var.field, the field found in the recorded tuple type
  // that the access names.
  std::optional<std::pair<size_t, size_t>> field_position(const Value& e) const { return tuple_field(g_, e, scope_); }

  // Fills out only when it returns true. A name outside the scope, such as a parameter, is not an
  // operand, so i == n with a parameter n goes on to the numeric comparison.
  bool operand(const Value& side, Operand& out) const {
    if (!side.is_dict()) return false;
    const std::string_view t = type_of(side);
    if (t == "name") {
      const long s = find_slot(scope_, side.get(kw::value));
      if (s < 0) return false;
      out.kind = Operand::Slot;
      out.slot = static_cast<size_t>(s);
      return true;
    }
    if (t == "field_access") {
      auto p = field_position(side);
      if (!p) return false;
      out.kind = Operand::Field;
      out.slot = p->first;
      out.pos = p->second;
      return true;
    }
    if (t == "string_literal" || t == "number") {
      const Value v = side.get(kw::value);
      if (t == "string_literal" ? !v.is_str() : !v.is_number()) return false;
      out.kind = Operand::Literal;
      // Number literals are kept as floats, so 3 and 3.0 in the model give the same operand.
      out.literal = t == "number" ? Value(v.as_float()) : v;
      return true;
    }
    return false;
  }

  // "==" / "!=" of loop values, tuple fields and literals, numbers or texts.
  Node equality(const Value& left, const Value& right, bool negate) {
    auto n = std::make_unique<Equality>();
    if (!operand(left, n->l) || !operand(right, n->r)) return nullptr;
    // Two literals are left to the numeric comparison in truth: 1 == 1 still compiles there, while
    // two texts do not, since evaluate has no node for a text.
    if (n->l.kind == Operand::Literal && n->r.kind == Operand::Literal) return nullptr;
    n->negate = negate;
    n->texts = texts_;
    return n;
  }

  Node conditional(const Value& e) {
    auto n = std::make_unique<Conditional>();
    // The condition is evaluated in the caller's mode, in which texts may not compare.
    const bool outer = texts_;
    texts_ = false;
    const Value cond = e.get(kw::condition);
    // Tried as a truth first and as a number second. The mode is put back before the result is
    // tested, so an early return cannot leave it switched off, and the branches are compiled in
    // the surrounding mode.
    n->c = truth(cond);
    if (!n->c) n->c = evaluate(cond);
    texts_ = outer;
    if (!n->c || n->c->vars) return nullptr;
    // Both branches must compile, even one that the condition would never choose, because the
    // choice is made only when the program runs.
    n->t = evaluate(e.get(kw::then_));
    n->e = evaluate(e.get(kw::else_));
    if (!n->t || !n->e) return nullptr;
    n->vars = n->t->vars || n->e->vars;
    return n;
  }

  // x[t] for a dvar over a set of tuples and a tuple loop value t.
  Node tuple_reference(const Value& e, const std::string& n, const Value& dims) {
    // Null from this method means "not this shape" and not a refusal: reference goes on with its
    // other forms. A name that has a regular block is left to those.
    if (CompiledAccess::block(g_, n) || dims.size() != 1) return nullptr;
    const Value& d = dims[0];
    const std::string_view dt = type_of(d);
    if (dt != "name_reference_index" && dt != "name") return nullptr;
    const long s = find_slot(scope_, d.get(dt == "name" ? kw::value : kw::name));
    if (s < 0) return nullptr;
    const Value decl = g_._find_decl(e.get(kw::name));
    if (!decl.is_dict() || !decl.truthy() || type_of(decl) != model_tree::kind::dvar_indexed) return nullptr;
    const Value ddims = decl.get(kw::dimensions);
    if (!ddims.is_sequence() || ddims.size() != 1 || type_of(ddims[0]) != "named_set_dimension") return nullptr;
    const Value set_decl = g_._find_decl(ddims[0].get(kw::name));
    if (!set_decl.is_dict() || !set_decl.truthy()) return nullptr;
    const std::string_view st = type_of(set_decl);
    if (st != model_tree::kind::set_of_tuples && st != model_tree::kind::set_of_tuples_external) return nullptr;
    auto r = std::make_unique<TupleDvarRef>();
    r->columns = &g_.var_indices;
    r->slot = static_cast<size_t>(s);
    // For a variable x the prefix is "x[", the beginning of a column name to be found in the table
    // that columns points to. That table stays the generator's and must outlive the node.
    r->prefix = e.get(kw::name).str() + "[";
    // The block is used only if it was made for this very declaration object and all its columns
    // exist: a base of 10 with 5 elements needs at least 15 names. Otherwise the node keeps just
    // the prefix and the name table.
    if (const auto* tb = CompiledAccess::tuple_block(g_, n);
        tb && tb->decl.is(decl) && static_cast<size_t>(tb->base) + tb->elements.size() <= g_.var_names.size()) {
      r->elements = &tb->elements.items();
      r->base = tb->base;
    }
    return r;
  }

  Node reference(const Value& e) {
    const Value name = e.get(kw::name);
    const Value dims = e.get(kw::dimensions);
    if (!name.is_str() || !dims.is_list() || dims.size() == 0) return nullptr;
    // Unequal sizes mean that names and columns do not pair one to one, and a column number
    // computed from a block could then belong to another name.
    if (g_.var_names.size() != g_.var_indices.size()) return nullptr;
    const std::string& n = name.as_str();
    // Must come before the general index code: a tuple variable would compile as an ordinary slot
    // index there, and the reference would then be refused for want of a block.
    if (Node t = tuple_reference(e, n, dims)) return t;
    std::vector<std::unique_ptr<IdxNode>> idx;
    for (const Value& d : dims.items()) {
      auto x = compile_index(d, scope_, &g_);
      if (!x) return nullptr;
      idx.push_back(std::move(x));
    }
    auto& b = CompiledAccess::binding(g_, n);
    const Value& decl = CompiledAccess::decl(g_, b, name);
    if (!decl.is_dict()) return nullptr;
    const std::string_view kind = type_of(decl);
    if (kind == model_tree::kind::dvar_indexed) {
      const auto* blk = CompiledAccess::block(g_, n);
      // Column numbers are computed from the block, so it must belong to this very declaration and
      // have as many dimensions as the reference has indices; a partial reference is not compiled.
      if (!blk || blk->dims.empty() || !blk->decl.is(decl) || blk->dims.size() != idx.size()) return nullptr;
      // The last column of the block must exist: a base of 4 and a count of 6 need at least 10
      // names.
      if (static_cast<size_t>(blk->base) + blk->count() > g_.var_names.size()) return nullptr;
      auto r = std::make_unique<DvarRef>();
      r->blk = blk;
      r->dims = std::move(idx);
      r->find_range_slots();
      return r;
    }
    if (kind.substr(0, 9) != "parameter") return nullptr;
    if (CompiledAccess::may_name_column(g_, b, n)) return nullptr;
    // The map companion wins over the entry under the plain name, so cost__map is read before
    // cost. Unlike for a scalar parameter, the companion is used here and not merely noticed.
    const Value* val = g_.data_dict.find(Value(n + "__map"));
    if (!val) val = g_.data_dict.find(name);
    if (!val) return nullptr;
    const bool keyed = val->is_dict();
    // A list that can be read as a mapping of pairs is turned away, since reading it by position
    // would give other values than reading it by key.
    if (!keyed && (!val->is_list() || !detail::mapping_of_pairs(*val).is_none())) return nullptr;
    const Value* ddims = decl.find(kw::dimensions);
    // Declared dimensions and indices can be matched one by one only when their counts agree;
    // otherwise no index is translated through a set.
    const bool remap = ddims && ddims->is_sequence() && ddims->size() == idx.size();
    if (ddims && ddims->is_sequence() && ddims->size() == 1 &&
        type_of((*ddims)[0]) == model_tree::kind::named_set_dimension) {
      const Value set_name = (*ddims)[0].get(kw::name);
      if (!set_name.is_str()) return nullptr;
      const std::string_view set_kind =
          type_of(CompiledAccess::decl(g_, CompiledAccess::binding(g_, set_name.as_str()), set_name));
      if (set_kind == model_tree::kind::set_of_tuples || set_kind == model_tree::kind::set_of_tuples_external)
        return nullptr;
    }
    if (keyed) {
      // One tuple key anywhere is enough to refuse the whole dict, so the keyed node meets only
      // single, non-tuple keys at each level it was checked for.
      for (const auto& [k, v] : val->entries())
        if (k.is_tuple()) return nullptr;
      auto r = std::make_unique<KeyedParamRef>();
      r->data = *val;
      r->idx = std::move(idx);
      return r;
    }
    auto r = std::make_unique<ParamRef>();
    r->data = *val;
    r->idx = std::move(idx);
    r->dims.resize(r->idx.size());
    for (size_t i = 0; i < r->idx.size(); ++i) {
      ParamRef::Dim& d = r->dims[i];
      try {
        model_tree::ListNumbering num = CompiledAccess::numbering(g_, b, decl, i);
        // A level numbered by a set of its own is left unnumbered; for the others the number of
        // the first element is kept in start.
        if (!num.numeric_set.is_list()) {
          d.numbered = true;
          d.start = num.start;
        }
      } catch (const PyError&) {
        // a level read by an index the general path reads: it stays the general path's
      }
      if (!remap) continue;
      const Value& dd = (*ddims)[i];
      if (type_of(dd) != model_tree::kind::named_set_dimension) continue;
      // Text indices need a set whose data is a list at this moment. Without one the dimension
      // simply gets no position table, which is not a refusal.
      const Value* elements = g_.data_dict.find(dd.get(kw::name));
      if (!elements || !elements->is_list()) continue;
      auto pos = std::make_unique<std::unordered_map<std::string_view, size_t>>();
      const auto& items = elements->items();
      // Positions count from 1, and a repeated text keeps its first: a set a, b, a gives a = 1 and
      // b = 2. Elements that are not text get no entry but still take up a position.
      for (size_t k = 0; k < items.size(); ++k)
        if (items[k].is_str()) pos->try_emplace(items[k].as_str(), k + 1);
      // The dimension holds a bare pointer while owned_positions keeps the table alive. The
      // table's keys are views into the set's own texts, so the set is held too; dropping either
      // would leave the lookups dangling.
      d.positions = pos.get();
      r->owned_positions.push_back(std::move(pos));
      r->held_sets.push_back(*elements);
    }
    // Runs last, once the indices and the dimensions' numbering and tables are all in place.
    r->find_int_slots();
    return r;
  }

  SciPyCSCCodeGenerator& g_;
  Value env_;
  std::vector<std::string> scope_;
  // Only ever grows; scope_ shrinks after each sum.
  size_t max_scope_;
  bool texts_ = false;  // texts may compare with "==" (the mode keeps symbolic truths)
};

}  // namespace

// Every refusal ends as a null result, so the caller must be ready to take the general path. The
// names in scope give the slot order that the frame must follow when the form is run.
std::unique_ptr<CompiledForm> CompiledForm::compile(SciPyCSCCodeGenerator& g, const Value& expr,
                                                    const std::vector<std::string>& scope, const Value& env,
                                                    Mode mode, bool texts) {
  if (!compiled_forms_enabled()) return nullptr;
  // Trace lines come from the general path only.
  if (module_logger().isEnabledFor(logging::DEBUG)) return nullptr;
  if (g.var_names.size() != g.var_indices.size()) return nullptr;
  Compiler c(g, env.is_dict() ? env : Value::dict(), scope);
  Node root;
  try {
    if (mode == Mode::Filter) {
      root = c.filter(expr, texts);
      if (!root) {
        // A filter that is a number (a parameter, arithmetic) admits where it is not zero.
        Value bound = Value::dict();
        for (const std::string& n : scope) bound.set(Value(n), Value());
        // filter gives null both for a decision variable and for a shape it does not know, so the
        // first reason is ruled out again before the expression is tried as a number. A comparison
        // refused above stays refused, as evaluate has no node for one.
        if (!g._mentions_decision_variable(expr, bound)) root = c.evaluate(expr);
        if (root && root->vars) root = nullptr;
      }
    } else {
      root = mode == Mode::Accumulate ? c.accumulate(expr) : c.evaluate(expr);
    }
  } catch (const PyError&) {
    return nullptr;
  }
  if (!root) return nullptr;
  std::unique_ptr<CompiledForm> f(new CompiledForm());
  f->root_ = std::move(root);
  f->frame_size_ = c.frame_size();
  // The form keeps a plain pointer to the generator, and its nodes may point into the generator's
  // blocks, so it must not outlive them. The column count is that of the moment of compiling.
  f->gen_ = &g;
  f->columns_ = g.var_names.size();
  return f;
}

std::unique_ptr<CompiledLoop> CompiledLoop::compile(SciPyCSCCodeGenerator& g, const Value& iterators,
                                                    const Value& filter, const Value& body, const Value& outer_env,
                                                    const Narrowing* narrowing) {
  if (!compiled_forms_enabled() || module_logger().isEnabledFor(logging::DEBUG)) return nullptr;
  if (g.var_names.size() != g.var_indices.size() || !iterators.is_list() || !outer_env.is_dict()) return nullptr;
  auto impl = std::make_unique<Impl>();
  std::vector<std::string> scope;
  // Name and value are pushed together, so a name's index in scope is also its slot in the frame.
  // With two outer names and two iterators, slots 0 and 1 hold the outer values, 2 and 3 the
  // iterators, and a sum in the body starts at 4.
  for (const auto& [k, v] : outer_env.entries()) {
    if (!k.is_str()) return nullptr;
    scope.push_back(k.as_str());
    impl->frame.slots.push_back(v);
  }
  for (const Value& it : iterators.items()) {
    const Value name = it.is_dict() ? it.get(kw::iterator) : Value();
    if (!name.is_str()) return nullptr;
    // A name bound twice moves in the loop's environment as it is rebound.
    if (std::find(scope.begin(), scope.end(), name.as_str()) != scope.end()) return nullptr;
    // The iterators are compared among themselves here because scope holds only the outer names;
    // the compiler pushes the iterators on its own copy.
    for (const std::string& n : impl->names)
      if (n == name.as_str()) return nullptr;
    impl->names.push_back(name.as_str());
  }
  Compiler c(g, outer_env, scope);
  try {
    if (!c.loops(iterators, impl->loops, narrowing)) return nullptr;
    if (!filter.is_none()) {
      impl->filter = c.filter(filter, true);
      if (!impl->filter) return nullptr;
    }
    impl->body = c.term(body);
  } catch (const PyError&) {
    return nullptr;
  }
  if (!impl->body) return nullptr;
  impl->gen = &g;
  impl->columns = g.var_names.size();
  impl->outer = outer_env;
  // Sized only after the body is compiled, since sums inside it can deepen the frame. The depth is
  // never below the number of outer names, so their values stay in place.
  impl->frame.slots.resize(c.frame_size());
  std::unique_ptr<CompiledLoop> out(new CompiledLoop());
  out->impl_ = std::move(impl);
  return out;
}

// Compiles only the loops and the filter of a sum, without a body. It knows the outer names but
// not their values, so it records the frame's size where CompiledLoop prepares a filled frame.
std::unique_ptr<CompiledSumLoops> CompiledSumLoops::compile(SciPyCSCCodeGenerator& g, const Value& iterators,
                                                            const Value& filter, const std::vector<std::string>& scope,
                                                            const Value& env) {
  if (!compiled_forms_enabled() || module_logger().isEnabledFor(logging::DEBUG)) return nullptr;
  if (!iterators.is_list()) return nullptr;
  auto impl = std::make_unique<Impl>();
  impl->scope = scope;
  for (const Value& it : iterators.items()) {
    const Value name = it.is_dict() ? it.get(kw::iterator) : Value();
    if (!name.is_str()) return nullptr;
    // A name bound twice moves in the loop's environment as it is rebound.
    if (std::find(impl->scope.begin(), impl->scope.end(), name.as_str()) != impl->scope.end()) return nullptr;
    impl->scope.push_back(name.as_str());
  }
  // Gets the outer scope and not impl->scope: loops pushes the iterators itself, and passing the
  // extended list would enter them twice and shift their slots away from the order recorded in
  // impl->scope.
  Compiler c(g, env.is_dict() ? env : Value::dict(), scope);
  try {
    if (!c.loops(iterators, impl->loops)) return nullptr;
    if (!filter.is_none()) {
      impl->filter = c.filter(filter, true);
      if (!impl->filter) return nullptr;
    }
  } catch (const PyError&) {
    return nullptr;
  }
  impl->gen = &g;
  impl->frame_size = c.frame_size();
  std::unique_ptr<CompiledSumLoops> out(new CompiledSumLoops());
  out->impl_ = std::move(impl);
  return out;
}

}  // namespace tessel::scipy
