// The built-in strategy modules: a closed registry keyed by method key.
#ifndef TESSEL_GENAI_STRATEGIES_H
#define TESSEL_GENAI_STRATEGIES_H

#include <string>

#include "tessel/genai/engine.h"

namespace tessel::genai {

// The spec of a method key of the generation method table; nullptr for any other key.
const StrategySpec* find_strategy_spec(const std::string& key);
// tessel_generative_meshline: Tendril with its first-round candidates asked concurrently.
const StrategySpec& meshline_spec();
// The two functions of a strategy module over the engine.
Strategy builtin_strategy(const StrategySpec& spec);

}  // namespace tessel::genai

#endif
