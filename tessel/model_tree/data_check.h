// The data check shared by both back ends: data that cannot mean what the model declares are
// refused before any code is written, at the line of the data file that assigns them, or at the
// model's line for a value written there.
#ifndef TESSEL_MODEL_TREE_DATA_CHECK_H
#define TESSEL_MODEL_TREE_DATA_CHECK_H

#include "tessel/pyvalue/pyvalue.h"

namespace tessel::model_tree {

// Refuses, with a SemanticError, an external parameter, set or range that the data do not give
// (at the declaration's line), data of the wrong kind (a fraction, a truth value or a text for an
// int parameter, a whole float such as 3.0 being an int), a set that names an element twice,
// data for a name the model does not declare, and every value that its declaration cannot hold
// (check_data_shapes). data_lines: the line of the data file that assigns each name.
void check_data(const Value& ast, const Value& data_dict, const Value& data_lines = Value());

// The shapes and types of the values each declaration is read from (the data's, else its own):
// a parameter's scalar or nested lists, mappings (keys in their dimension, a tuple key spanning
// several) and flat key/value lists, with leaves of its type; the elements of typed sets; the
// records of sets of tuples and tuple arrays (field count and field types); lists whose length
// is not their dimension's. A mapping that lacks an index is left to the read that needs it.
void check_data_shapes(const Value& ast, const Value& data, const Value& data_lines);

// The tree with every inline parameter and tuple array that the data also give turned into an
// external one (a copy; the tree itself when there is none): the data win whole, never mixed
// with the model's values.
Value with_data_over_inline(const Value& ast, const Value& data);

}  // namespace tessel::model_tree

#endif
