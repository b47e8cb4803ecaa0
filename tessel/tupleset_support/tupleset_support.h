// Reads the elements of a set of tuples, in order, from the data dictionary or else the model tree.
#ifndef TESSEL_TUPLESET_SUPPORT_TUPLESET_SUPPORT_H
#define TESSEL_TUPLESET_SUPPORT_TUPLESET_SUPPORT_H

#include "tessel/pyvalue/pyvalue.h"

namespace tessel {

class TupleSetHelper {
 public:
  TupleSetHelper() = delete;

  // A new list with one entry per element of the set, in order, every tuple literal turned into a
  // tuple value. Read from data_dict[set_name] when that is a list or a mapping with `elements`
  // (else `value`); otherwise from the first `set` or `set_of_tuples` declaration of that name
  // that has `elements` or `value`; otherwise empty. Raises nothing of its own.
  static Value get_tuple_set(const Value& set_name, const Value& ast, const Value& data_dict);

  // A mapping with `elements`, a list or a tuple becomes a tuple of its converted items, to any
  // depth; anything else is returned as it is.
  static Value _to_tuple_recursive(const Value& val);
};

}  // namespace tessel

#endif
