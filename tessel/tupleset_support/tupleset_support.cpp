#include "tessel/tupleset_support/tupleset_support.h"

#include "tessel/model_tree/model_tree.h"

namespace tessel {

Value TupleSetHelper::_to_tuple_recursive(const Value& val) { return model_tree::to_tuple_recursive(val); }

Value TupleSetHelper::get_tuple_set(const Value& set_name, const Value& ast, const Value& data_dict) {
  return model_tree::set_elements(set_name, ast, data_dict);
}

}  // namespace tessel
