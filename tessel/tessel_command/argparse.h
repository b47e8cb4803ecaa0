// A small argument parser with the behaviour of Python's argparse that the command relies on:
// nested optional sub-commands, choices, defaults, integer values, required options, help
// texts in argparse's layout, unique abbreviations of long options, usage and exit status 2
// on errors, help and exit status 0 on -h/--help.
#ifndef TESSEL_TESSEL_COMMAND_ARGPARSE_H
#define TESSEL_TESSEL_COMMAND_ARGPARSE_H

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "tessel/pyvalue/pyvalue.h"

namespace tessel::command::argparse {

struct Argument {
  std::string name;  // "--solver" for an option, the destination for a positional
  std::string dest;  // empty: derived from the name
  enum class Kind { Store, StoreTrue } kind = Kind::Store;
  bool optional_positional = false;  // nargs="?"
  bool required = false;             // options only
  bool is_int = false;               // type=int
  std::vector<std::string> choices;
  Value default_value;  // None unless set
  std::string help;     // empty: no help text

  Argument() = default;
  Argument(std::string name_, std::string help_ = "") : name(std::move(name_)), help(std::move(help_)) {}
  Argument& flag() { kind = Kind::StoreTrue; return *this; }
  Argument& optional() { optional_positional = true; return *this; }
  Argument& mandatory() { required = true; return *this; }
  Argument& integer() { is_int = true; return *this; }
  Argument& with_choices(std::vector<std::string> c) { choices = std::move(c); return *this; }
  Argument& with_default(Value v) { default_value = std::move(v); return *this; }
};

class ArgumentParser {
 public:
  ArgumentParser(std::string prog, std::string description = "");

  void add_argument(Argument arg);
  // Declares the sub-commands (stored in dest, None when none is given).
  void add_subparsers(std::string dest);
  ArgumentParser& add_parser(const std::string& name, const std::string& help);

  struct Result {
    bool exit = false;  // help printed or an error reported: the caller returns status
    int status = 0;
    Value ns;  // dict from destination to value; undeclared destinations are absent
  };
  Result parse_args(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) const;

  std::string format_usage() const;
  std::string format_help() const;
  const std::string& prog() const { return prog_; }

 private:
  struct Action {
    Argument arg;
    bool is_help = false;
    bool is_subparsers = false;
    bool is_option() const { return arg.name.size() > 1 && arg.name[0] == '-'; }
  };

  std::string prog_;
  std::string description_;
  std::vector<Action> actions_;
  std::vector<std::pair<std::string, std::unique_ptr<ArgumentParser>>> subparsers_;
  std::vector<std::string> subparser_help_;

  void parse_into(const std::vector<std::string>& args, size_t start, Value& ns, std::vector<std::string>& extras,
                  std::ostream& out, bool& help_shown) const;
  const Action* match_option(const std::string& token) const;
  Value convert(const Action& a, const std::string& text) const;
  std::string action_name(const Action& a) const;
  std::string invocation(const Action& a) const;
  std::string usage_part(const Action& a) const;
  std::string metavar(const Action& a) const;
  std::string choices_text(const std::vector<std::string>& choices) const;
  std::vector<std::string> subparser_names() const;
};

}  // namespace tessel::command::argparse

#endif
