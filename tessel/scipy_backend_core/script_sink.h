// Where a back end's script goes while it is written.
#ifndef TESSEL_SCIPY_BACKEND_CORE_SCRIPT_SINK_H
#define TESSEL_SCIPY_BACKEND_CORE_SCRIPT_SINK_H

#include <functional>
#include <string>

namespace tessel {

// Receives a script a piece at a time, in order, as a writer makes it. It takes the piece's text
// and leaves `piece` empty; the buffer left may be one the sink is done with.
using ScriptSink = std::function<void(std::string& piece)>;

}  // namespace tessel

#endif
