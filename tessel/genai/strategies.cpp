// The seven generation methods and the asynchronous one: how each prompts and iterates, over
// the one engine.
#include "tessel/genai/strategies.h"

#include <map>

namespace tessel::genai {

namespace {

std::map<std::string, StrategySpec> make_registry() {
  std::map<std::string, StrategySpec> r;
  auto add = [&](StrategySpec s) { r.emplace(s.key, std::move(s)); };

  StrategySpec tendril;
  tendril.key = "tessel_generative";
  tendril.approach =
      "Before the code blocks, reason briefly: name the index sets, parameters, decision variables, objective "
      "and constraints the problem calls for.";
  tendril.critique_rounds = 1;
  tendril.critic_role = "a senior reviewer of optimization models";
  add(tendril);

  StrategySpec standard;
  standard.key = "tessel_standard";
  add(standard);

  StrategySpec cot;
  cot.key = "tessel_chain_of_thought";
  cot.approach =
      "Think step by step before you write any code: describe in words the index sets, the parameters, the "
      "decision variables with their domains, the objective and each constraint; only then write the code blocks.";
  add(cot);

  StrategySpec tot;
  tot.key = "tessel_tree_of_thoughts";
  tot.approach = "Consider the problem from more than one angle and settle on the formulation that is simplest and correct.";
  tot.candidates = 3;
  add(tot);

  StrategySpec loxa;
  loxa.key = "tessel_loxa";
  loxa.approach = "Work in two stages: first a mathematical formulation, then code that implements exactly that formulation.";
  loxa.formulate_first = true;
  loxa.formulation_role = "an operations-research analyst";
  add(loxa);

  StrategySpec experts;
  experts.key = "tessel_chain_of_experts";
  experts.approach =
      "A team of experts works on this problem in turn: an analyst formulates it, a programmer writes the Tessel "
      "code, and a reviewer checks the code against the problem.";
  experts.formulate_first = true;
  experts.formulation_role = "the analyst of the team";
  experts.critique_rounds = 1;
  experts.critic_role = "the reviewer of the team, checking the model line by line";
  add(experts);

  StrategySpec reflexion;
  reflexion.key = "tessel_reflexion";
  reflexion.approach = "After each answer you will be asked to reflect on it and improve it.";
  reflexion.critique_rounds = 2;
  reflexion.critic_role = "your own critic";
  add(reflexion);
  return r;
}

const std::map<std::string, StrategySpec>& registry() {
  static const std::map<std::string, StrategySpec> r = make_registry();
  return r;
}

}  // namespace

const StrategySpec* find_strategy_spec(const std::string& key) {
  auto it = registry().find(key);
  return it == registry().end() ? nullptr : &it->second;
}

const StrategySpec& meshline_spec() {
  static const StrategySpec s = [] {
    StrategySpec m = *find_strategy_spec("tessel_generative");
    m.key = "tessel_generative_meshline";
    m.candidates = 3;
    m.parallel_candidates = true;
    return m;
  }();
  return s;
}

Strategy builtin_strategy(const StrategySpec& spec) {
  Strategy s;
  s.generative_solve = [&spec](const Prompt& prompt, const std::string& model_file, const std::string& data_file,
                               const GenerateOptions& options) {
    return run_generation(spec, prompt, model_file, data_file, options);
  };
  s.generative_feedback = [&spec](const Prompt& prompt, const std::string& model_file, const std::string& data_file,
                                  const GenerateOptions& options) {
    return run_feedback(spec, prompt, model_file, data_file, options);
  };
  return s;
}

}  // namespace tessel::genai
