// The iterations that a model's loops would run, counted before the compile does any of them.
#ifndef TESSEL_MODEL_TREE_LOOP_WORK_H
#define TESSEL_MODEL_TREE_LOOP_WORK_H

#include <vector>

#include "tessel/pyvalue/pyvalue.h"

namespace tessel::model_tree {

// One statement's share of the program a model builds, counted with the same domain sizes as the
// loops: a variable declaration's columns, a constraint's rows and terms, the objective's terms.
struct StatementSize {
  Value line;  // None when the statement has no line
  double columns = 0.0, rows = 0.0, terms = 0.0, objective_terms = 0.0;
  double name_bytes = 0.0;   // the columns' names beyond 16 bytes each (the keys hold members' texts)
  double label_bytes = 0.0;  // the rows' names that a constraint's label makes (label and indices)
};

// Raises SemanticError, with the statement's line, when a sum or forall would run more than the
// iteration limit counted with every loop around it (a sum in a sum, a sum in a forall) and with
// decision expressions counted where they are read, or when the loops of all statements together
// would. A range whose bounds read the variables of loops around it counts by its sizes over their
// values (its average where those loops take each of their values once, else its largest); a
// set's members, whole or not, are the values its variable takes. With `indexed_filters`, a loop
// whose filter the SciPy back end answers from an index of a set (T == K, T reading one iterator
// over a set, K none of the loop's iterators) counts the matches of each lookup times the other
// iterators; a filter it scans counts the scan.
// Returns the size of every declaration of variables and every constraint, counted on the way.
std::vector<StatementSize> check_loop_work(const Value& ast, const Value& data, bool indexed_filters);

}  // namespace tessel::model_tree

#endif
