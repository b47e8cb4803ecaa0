// Compiled forms: an expression inside loops turned once into a typed program whose loop
// variables live in slots, then run per iteration instead of walking the tree per term. A program
// gives exactly the coefficients and constants of the general path (the same floating-point
// operations in the same order), or says that an iteration needs the general path.
#ifndef TESSEL_SCIPY_MATRIX_BACKEND_COMPILED_FORM_H
#define TESSEL_SCIPY_MATRIX_BACKEND_COMPILED_FORM_H

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tessel/pyvalue/pyvalue.h"
#include "tessel/scipy_matrix_backend/table/linear_form.h"

namespace tessel::scipy {

class SciPyCSCCodeGenerator;

// False when TESSEL_COMPILED_FORMS=0 (read once): every form then takes the general path.
bool compiled_forms_enabled();
// TESSEL_COMPILED_FORMS=count: the iterations that programs answered and that went to the
// general path are counted, and the constraint build writes the counts to stderr.
struct CompiledCounts {
  size_t compiled = 0, general = 0;
};
bool compiled_forms_counting();
CompiledCounts& compiled_counts();

// The values one iterator takes under the current bindings: an integer interval or a list of
// elements (the loop enumeration and the compiled sums read the same domains).
struct IterationDomain {
  bool is_range = false;
  int64_t lo = 0, hi = -1;
  std::vector<Value> owned;
  Value hold;  // keeps a data list alive while its items are visited
  const std::vector<Value>* elems = nullptr;
};
void iteration_domain(SciPyCSCCodeGenerator& g, const Value& iterator, const Value& env, IterationDomain& dom);
// The elements of a set of tuples as TupleSetHelper::get_tuple_set gives them, converted once
// per data list (the data's own list when it holds flat tuples already).
Value tuple_set_list(SciPyCSCCodeGenerator& g, const Value& set_name);

// Coefficients by column in first-insertion order, duplicates summed in arrival order (what
// CoeffMap does), reusable without reallocation.
class CompiledTerms {
 public:
  using Entry = CoeffMap::Entry;
  const std::vector<Entry>& entries() const { return entries_; }
  bool empty() const { return entries_.empty(); }
  // Inline: a constant or a single column clears its terms once per element.
  void clear() {
    if (index_ != Index::Scan) return clear_index();
    max_key_ = -1;
    negative_ = false;
    entries_.clear();
  }
  // What clear() then set(key, v) leave, without the search of the empty map. Inline for a map
  // that is not indexed and has its room already: every column reference of a program asks this.
  // (No growth of the list here: its code would cost every caller a stack frame.)
  void reset(ColumnId key, double v) {
    if (index_ != Index::Scan || entries_.empty()) return reset_slow(key, v);
    entries_.erase(entries_.begin() + 1, entries_.end());
    entries_.front() = Entry(key, v);
    max_key_ = key > -1 ? key : -1;
    negative_ = key < 0;
  }
  // What reset(k1, v1) then add(k2, v2) leave, for k2 other than k1.
  void reset(ColumnId k1, double v1, ColumnId k2, double v2) {
    if (index_ != Index::Scan || entries_.size() < 2) {
      reset(k1, v1);
      add(k2, v2);
      return;
    }
    entries_.erase(entries_.begin() + 2, entries_.end());
    entries_[0] = Entry(k1, v1);
    entries_[1] = Entry(k2, v2);
    const ColumnId top = k1 > k2 ? k1 : k2;
    max_key_ = top > -1 ? top : -1;
    negative_ = k1 < 0 || k2 < 0;
  }
  // d[key] = d.get(key, 0) + v, and d[key] = v. A map of a few entries, most rows' sides, is
  // searched and grown here without the call.
  void add(ColumnId key, double v) {
    if (index_ == Index::Scan && entries_.size() < kScanMax) {
      for (auto& e : entries_)
        if (e.first == key) {
          e.second += v;
          return;
        }
      entries_.emplace_back(key, v);
      max_key_ = key > max_key_ ? key : max_key_;
      negative_ = negative_ || key < 0;
      return;
    }
    add_slow(key, v);
  }
  void set(ColumnId key, double v);
  // d[key] = d.get(key, 0.0) + v (or - v) with one lookup: an absent key starts from 0.0. A map
  // of a few entries is searched here, as add() does.
  void combine(ColumnId key, double v, bool sub) {
    if (index_ == Index::Scan && entries_.size() < kScanMax) {
      for (auto& e : entries_)
        if (e.first == key) {
          e.second = sub ? e.second - v : e.second + v;
          return;
        }
      return append_scan(key, sub ? 0.0 - v : 0.0 + v);
    }
    combine_slow(key, v, sub);
  }
  void swap(CompiledTerms& o) noexcept {
    entries_.swap(o.entries_);
    slots_.swap(o.slots_);
    std::swap(index_, o.index_);
    std::swap(max_key_, o.max_key_);
    std::swap(negative_, o.negative_);
  }
  double get(ColumnId key) const;  // 0.0 when absent
  void assign(const CompiledTerms& o);
  void scale(double f) {
    for (auto& e : entries_) e.second *= f;
  }

 private:
  enum class Index : uint8_t { Scan, Hash, Dense };
  static constexpr size_t kScanMax = 8;  // entries searched by a scan before an index is made
  void add_slow(ColumnId key, double v);
  void combine_slow(ColumnId key, double v, bool sub);
  void reset_slow(ColumnId key, double v);
  // A new entry of a map that stays a scan.
  void append_scan(ColumnId key, double v);
  long position(ColumnId key) const;
  void clear_index();
  void append(ColumnId key, double v);
  void index_all();
  std::vector<Entry> entries_;
  // Entry numbers plus one (0 is a free slot) once the map outgrows a scan: by the key itself
  // where the keys are few columns apart (Dense), else by open addressing (Hash, the key read
  // from the entry). Free everywhere while not indexed.
  std::vector<uint32_t> slots_;
  Index index_ = Index::Scan;
  ColumnId max_key_ = -1;
  bool negative_ = false;
};

// A linear form as the programs compute it: coefficients and a float constant.
struct CompiledValue {
  CompiledTerms terms;
  double constant = 0.0;
};

// The values of the loop variables of one iteration, by slot.
struct CompiledFrame {
  std::vector<Value> slots;
};

class CompiledNode;

// One compiled expression. Scope: the loop-variable names visible to the expression, one slot
// each (a later name shadows an earlier one of the same text).
class CompiledForm {
 public:
  enum class Mode {
    Accumulate,  // as _accumulate_sum_to_dict(expr, env, 1.0) computes it
    Evaluate,    // as the evaluator's eval(expr, env) computes it
    Filter,      // a loop's filter over data: its truth as a number (0.0 rejects)
  };
  // Nothing when the expression holds anything the programs do not cover; env is the binding
  // of the enclosing loops when the program is made (names not in scope are read there). texts:
  // the evaluation's mode lets texts compare with "==".
  static std::unique_ptr<CompiledForm> compile(SciPyCSCCodeGenerator& g, const Value& expr,
                                               const std::vector<std::string>& scope, const Value& env, Mode mode,
                                               bool texts = false);
  ~CompiledForm();
  // False: this frame needs the general path (nothing was changed anywhere).
  bool run(CompiledFrame& frame, CompiledValue& out);
  // run, with a linear form's sums, scaled columns, columns and numbers read by a plan made on
  // the first call instead of a run per node: the same entries in the same order, the same
  // constant, the same answer.
  bool run_linear(CompiledFrame& frame, CompiledValue& out);
  // What run gives for a program that is one column reference or one number, without a form:
  // Column (col: one term at 1.0, constant 0.0), Number (k: no terms), Failed (run would fail),
  // Run (no such program or frame: run answers).
  enum class Leaf { Column, Number, Failed, Run };
  // Whether run_linear reads the program by a plan of several steps (a sum, a scaled column):
  // a column or a number alone is cheapest by run.
  bool composite();
  // Whether the program is a number literal (AccConst of one, or the literal itself): k, its form's
  // constant (no terms) on every run while the program holds.
  bool literal(double& k);
  // Whether the program is one number of another kind (read_leaf reads it).
  bool number();
  // Whether the program still holds: the columns are those it was made with (run fails if not).
  bool holds() const;
  Leaf read_leaf(CompiledFrame& frame, ColumnId& col, double& k);
  // Slots the frame must hold.
  size_t frame_size() const { return frame_size_; }
  // The columns appended since the program was made are auxiliary ones (truth and flag columns)
  // whose names the program reads nowhere, as its caller made sure: the program stays valid.
  void adopt_columns();

 private:
  CompiledForm();
  struct Linear;
  std::unique_ptr<Linear> linear_;
  bool linear_made_ = false;
  bool leaf_ = false;  // the plan is one column or one number
  void make_linear();
  std::unique_ptr<CompiledNode> root_;
  size_t frame_size_ = 0;
  SciPyCSCCodeGenerator* gen_ = nullptr;
  size_t columns_ = 0;  // columns when compiled: the blocks and bindings hold while it stays so
};

// A sum's loops and filter inside the loops of scope (a sum in a forall's constraint): its
// iterators take the slots after scope's, its domains are fixed when it is made.
class CompiledSumLoops {
 public:
  static std::unique_ptr<CompiledSumLoops> compile(SciPyCSCCodeGenerator& g, const Value& iterators, const Value& filter,
                                                   const std::vector<std::string>& scope, const Value& env);
  ~CompiledSumLoops();
  // fn() for every combination the filter admits, in the general enumeration's order, with the
  // iterators' values in their slots; false as soon as the filter or fn cannot answer.
  bool each(CompiledFrame& frame, const std::function<bool()>& fn);
  size_t frame_size() const;
  // scope and the sum's iterators: the names its summand is compiled with.
  const std::vector<std::string>& inner_scope() const;

 private:
  CompiledSumLoops();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A sum's loops and summand compiled inside the enclosing loops' binding outer_env (a dict; its
// values stay fixed while the program runs).
struct Narrowing;

class CompiledLoop {
 public:
  // filter: the sum's index constraint or None; narrowing: the matches of a looked-up field, which
  // the loop then visits instead of its iterator's whole domain.
  static std::unique_ptr<CompiledLoop> compile(SciPyCSCCodeGenerator& g, const Value& iterators, const Value& filter,
                                               const Value& body, const Value& outer_env,
                                               const Narrowing* narrowing = nullptr);
  ~CompiledLoop();
  // Every combination in the general enumeration's order that the filter admits: fn(value) with
  // the summand's form; fallback(env) with the loop's own environment where the program cannot
  // answer (the filter included).
  void each(const std::function<void(const CompiledValue&)>& fn, const std::function<void(const Value& env)>& fallback);
  // each() with fn adding every coefficient times sign into vec (grown for columns past its end)
  // and the constant times sign into offset, without a call per combination.
  void add_each(std::vector<double>& vec, double sign, double& offset,
                const std::function<void(const Value& env)>& fallback);

 private:
  CompiledLoop();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tessel::scipy

#endif
