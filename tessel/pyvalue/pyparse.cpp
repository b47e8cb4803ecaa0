#include "tessel/pyvalue/pyvalue.h"

namespace tessel {

std::optional<int64_t> try_py_int(std::string_view) { throw NotImplementedError("int()"); }
std::optional<double> try_py_float(std::string_view) { throw NotImplementedError("float()"); }
int64_t py_int(std::string_view t) { return *try_py_int(t); }
double py_float(std::string_view t) { return *try_py_float(t); }

}  // namespace tessel
