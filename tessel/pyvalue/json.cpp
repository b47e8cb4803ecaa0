#include "tessel/pyvalue/pyvalue.h"

namespace tessel::json {

std::string dumps(const Value&, const DumpOptions&) { throw NotImplementedError("json.dumps"); }
Value loads(std::string_view) { throw NotImplementedError("json.loads"); }

}  // namespace tessel::json
