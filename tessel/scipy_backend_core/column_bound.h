// One side of a column's bounds, typed: open (the script's None), an integer or a float (or a
// bool). The script prints an integer side as "0" and a float side as "0.0", so the kind is kept.
#ifndef TESSEL_SCIPY_BACKEND_CORE_COLUMN_BOUND_H
#define TESSEL_SCIPY_BACKEND_CORE_COLUMN_BOUND_H

#include <cstdint>
#include <string>
#include <utility>

#include "tessel/pyvalue/pyvalue.h"

namespace tessel {

class ColumnBound {
 public:
  enum class Kind : uint8_t { None, Int, Float, Bool };

  ColumnBound() = default;  // open
  // None, an int, a float or a bool; TypeError for any other value.
  ColumnBound(const Value& v) {  // NOLINT: bounds are written as values throughout
    switch (v.kind()) {
      case Value::Kind::None: return;
      case Value::Kind::Bool: kind_ = Kind::Bool, i_ = v.as_int(); return;
      case Value::Kind::Int: kind_ = Kind::Int, i_ = v.as_int(); return;
      case Value::Kind::Float: kind_ = Kind::Float, d_ = v.as_float(); return;
      default: throw TypeError("a column bound must be a number or None, not " + v.type_name());
    }
  }
  static ColumnBound of_int(int64_t i) {
    ColumnBound b;
    b.kind_ = Kind::Int;
    b.i_ = i;
    return b;
  }
  static ColumnBound of_float(double d) {
    ColumnBound b;
    b.kind_ = Kind::Float;
    b.d_ = d;
    return b;
  }

  Kind kind() const { return kind_; }
  bool is_none() const { return kind_ == Kind::None; }
  bool is_number() const { return kind_ != Kind::None; }
  bool is_int() const { return kind_ == Kind::Int; }
  bool is_float() const { return kind_ == Kind::Float; }
  int64_t as_int() const { return kind_ == Kind::Int || kind_ == Kind::Bool ? i_ : value().as_int(); }
  // As Value::as_float: the open side raises its TypeError.
  double as_float() const {
    if (kind_ == Kind::Float) return d_;
    if (kind_ == Kind::Int || kind_ == Kind::Bool) return static_cast<double>(i_);
    return value().as_float();
  }
  Value value() const {
    if (kind_ == Kind::Int) return Value(i_);
    if (kind_ == Kind::Float) return Value(d_);
    if (kind_ == Kind::Bool) return Value(i_ != 0);
    return Value();
  }
  operator Value() const { return value(); }  // NOLINT
  std::string repr() const { return value().repr(); }

 private:
  Kind kind_ = Kind::None;
  union {
    int64_t i_ = 0;
    double d_;
  };
};

using ColumnBounds = std::pair<ColumnBound, ColumnBound>;  // (lower, upper)

}  // namespace tessel

#endif
