/*
 * Turns a command line into a dict of destinations and values, and lays out usage and help texts.
 * One ordered list of declared arguments drives both jobs, so declaration order decides which
 * positional takes which token and how rows are sorted. Parsing fills in defaults, walks the
 * tokens, hands the rest to a sub-command's own parser once its name turns up, and then checks
 * what is required. Errors travel as an exception to the public entry, which prints them with the
 * usage of the parser that raised them. Positionals must be declared before sub-parsers are added,
 * whose program names include them.
 */
#include "tessel/tessel_command/argparse.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <set>
#include <sstream>

namespace tessel::command::argparse {

namespace {

// Upper bound for the column where help texts start; longer invocations push their help onto the
// next line instead of moving the column.
constexpr size_t kMaxHelpPosition = 24;

// Thrown while parsing and caught in parse_args, so it does not leave this class. The pointer
// names the parser at fault, which may be a nested one, so that its usage is printed and not the
// outermost one's.
struct Failure {
  const ArgumentParser* parser;
  std::string message;
};

size_t text_width() {
  // argparse: the terminal width from COLUMNS (80 when unset), minus 2.
  long columns = 80;
  // A COLUMNS that is set but unusable still keeps the terminal from being asked: "abc" leaves 80,
  // which gives a width of 78.
  if (const char* c = std::getenv("COLUMNS")) {
    char* end = nullptr;
    long v = std::strtol(c, &end, 10);
    if (end && *end == '\0' && v > 0) columns = v;
  } else if (winsize ws{}; ::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) {
    columns = ws.ws_col;
  }
  // The floor of 11 also keeps the signed difference from going negative before the cast to
  // size_t.
  return static_cast<size_t>(std::max(columns - 2, 11L));
}

bool is_negative_number(const std::string& s) {
  // argparse's '^-\d+$|^-\d*\.\d+$'
  if (s.size() < 2 || s[0] != '-') return false;
  size_t i = 1, digits = 0;
  while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++digits;
  if (i == s.size()) return digits > 0;
  if (s[i] != '.') return false;
  ++i;
  size_t frac = 0;
  while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++frac;
  // Digits are needed after the point but not before it: "-.5" is a number, "-5." is not.
  return i == s.size() && frac > 0;
}

// An explicit dest wins; otherwise leading dashes go and inner ones become underscores, so
// "--dry-run" is stored under "dry_run".
std::string dest_of(const Argument& a) {
  if (!a.dest.empty()) return a.dest;
  std::string d = a.name;
  while (!d.empty() && d[0] == '-') d.erase(0, 1);
  std::replace(d.begin(), d.end(), '-', '_');
  return d;
}

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Fills lines greedily and collapses runs of blanks. A word longer than width is not split but
// gets a line of its own, and empty text gives no lines at all.
std::vector<std::string> wrap(const std::string& text, size_t width) {
  std::vector<std::string> words;
  std::istringstream in(text);
  for (std::string w; in >> w;) words.push_back(w);
  std::vector<std::string> lines;
  std::string line;
  for (const std::string& w : words) {
    if (!line.empty() && line.size() + 1 + w.size() > width) {
      lines.push_back(line);
      line.clear();
    }
    line += (line.empty() ? "" : " ") + w;
  }
  if (!line.empty()) lines.push_back(line);
  return lines;
}

// argparse's get_lines for the usage text.
std::vector<std::string> usage_lines(const std::vector<std::string>& parts, const std::string& indent,
                                     const std::string* prefix, size_t width) {
  std::vector<std::string> lines;
  std::vector<std::string> line;
  // Starts one short because each part is counted with a blank before it, which the first part
  // does not have: after "usage: " (7) a part of 4 makes 6 + 1 + 4 = 11. The indent must therefore
  // not be empty.
  size_t line_len = prefix ? prefix->size() - 1 : indent.size() - 1;
  auto flush = [&] {
    std::string joined;
    for (size_t i = 0; i < line.size(); ++i) joined += (i ? " " : "") + line[i];
    lines.push_back(indent + joined);
  };
  for (const std::string& part : parts) {
    if (line_len + 1 + part.size() > width && !line.empty()) {
      flush();
      line.clear();
      line_len = indent.size() - 1;
    }
    line.push_back(part);
    line_len += part.size() + 1;
  }
  if (!line.empty()) flush();
  // The caller prints the prefix itself, so the first line gives up its indent; the following
  // lines keep theirs and hang below the first part after the program name.
  if (prefix && !lines.empty()) lines[0] = lines[0].substr(indent.size());
  return lines;
}

}  // namespace

// Every parser, nested ones included, starts with the help action, so its options list is never
// empty.
ArgumentParser::ArgumentParser(std::string prog, std::string description)
    : prog_(std::move(prog)), description_(std::move(description)) {
  Action help;
  help.arg.name = "-h";
  help.arg.dest = "help";
  help.arg.help = "show this help message and exit";
  help.is_help = true;
  actions_.push_back(std::move(help));
}

void ArgumentParser::add_argument(Argument arg) {
  Action a;
  a.arg = std::move(arg);
  // Resolved once here, so that the other methods can read arg.dest directly.
  a.arg.dest = dest_of(a.arg);
  actions_.push_back(std::move(a));
}

// The name has no leading dash, so the action is read as a positional. Its default value stays
// None, which is what the dict holds when no sub-command is given.
void ArgumentParser::add_subparsers(std::string dest) {
  Action a;
  a.arg.name = dest;
  a.arg.dest = dest;
  a.is_subparsers = true;
  actions_.push_back(std::move(a));
}

ArgumentParser& ArgumentParser::add_parser(const std::string& name, const std::string& help) {
  // A sub-command's program name is the parent's with the positionals before it.
  std::string prog = prog_;
  for (const Action& a : actions_)
    if (!a.is_option() && !a.is_help && !a.is_subparsers) prog += " " + usage_part(a);
  // With a positional "model", the sub-command "run" of "tool" is called "tool model run". The
  // parser lives behind a unique_ptr, so the returned reference stays valid when later calls make
  // the vector grow.
  subparsers_.emplace_back(name, std::make_unique<ArgumentParser>(prog + " " + name));
  // Runs parallel to subparsers_: format_help pairs the two by index.
  subparser_help_.push_back(help);
  return *subparsers_.back().second;
}

std::vector<std::string> ArgumentParser::subparser_names() const {
  std::vector<std::string> names;
  for (const auto& [n, p] : subparsers_) names.push_back(n);
  return names;
}

std::string ArgumentParser::choices_text(const std::vector<std::string>& choices) const {
  std::string s = "{";
  for (size_t i = 0; i < choices.size(); ++i) s += (i ? "," : "") + choices[i];
  return s + "}";
}

// Sub-command names are read at call time, so those added after add_subparsers show up too.
// Choices replace the name; otherwise "--time-limit" shows as TIME_LIMIT and a positional as its
// dest.
std::string ArgumentParser::metavar(const Action& a) const {
  if (a.is_subparsers) return choices_text(subparser_names());
  if (!a.arg.choices.empty()) return choices_text(a.arg.choices);
  return a.is_option() ? upper(a.arg.dest) : a.arg.dest;
}

std::string ArgumentParser::action_name(const Action& a) const {
  if (a.is_help) return "-h/--help";
  return a.is_option() ? a.arg.name : a.arg.dest;
}

std::string ArgumentParser::invocation(const Action& a) const {
  if (a.is_help) return "-h, --help";
  if (!a.is_option()) return metavar(a);
  if (a.arg.kind == Argument::Kind::StoreTrue) return a.arg.name;
  return a.arg.name + " " + metavar(a);
}

// Square brackets mark what may be left out; format_usage looks at the leading bracket to decide
// whether a part may be split.
std::string ArgumentParser::usage_part(const Action& a) const {
  if (a.is_help) return "[-h]";
  if (a.is_subparsers) return metavar(a) + " ...";
  if (!a.is_option()) return a.arg.optional_positional ? "[" + metavar(a) + "]" : metavar(a);
  std::string part = a.arg.kind == Argument::Kind::StoreTrue ? a.arg.name : a.arg.name + " " + metavar(a);
  return a.arg.required ? part : "[" + part + "]";
}

std::string ArgumentParser::format_usage() const {
  const size_t width = text_width();
  std::vector<std::string> opt_parts, pos_parts;
  for (const Action& a : actions_) {
    // As argparse, only bracketed groups stay whole when the usage wraps.
    std::vector<std::string>& parts = a.is_option() || a.is_help ? opt_parts : pos_parts;
    const std::string part = usage_part(a);
    if (part.starts_with("[")) {
      parts.push_back(part);
      continue;
    }
    // A required "--solver NAME" becomes two parts here, so a line may break between them, while
    // "[--solver NAME]" stays in one piece.
    std::istringstream words(part);
    for (std::string w; words >> w;) parts.push_back(w);
  }
  const std::string prefix = "usage: ";
  std::string one = prog_;
  for (auto& p : opt_parts) one += " " + p;
  for (auto& p : pos_parts) one += " " + p;
  if (prefix.size() + one.size() <= width) return prefix + one + "\n";
  std::vector<std::string> lines;
  // The hanging indent is used only while the program name leaves enough room beside it: at width
  // 78 the limit is 58.5, so names of up to 51 characters qualify.
  if (prefix.size() + prog_.size() <= 0.75 * width) {
    const std::string indent(prefix.size() + prog_.size() + 1, ' ');
    std::vector<std::string> first = {prog_};
    if (!opt_parts.empty()) {
      first.insert(first.end(), opt_parts.begin(), opt_parts.end());
      lines = usage_lines(first, indent, &prefix, width);
      // When options exist, positionals start on a fresh line, even if the last option line has
      // room left.
      auto more = usage_lines(pos_parts, indent, nullptr, width);
      lines.insert(lines.end(), more.begin(), more.end());
    } else {
      first.insert(first.end(), pos_parts.begin(), pos_parts.end());
      lines = usage_lines(first, indent, &prefix, width);
    }
  } else {
    const std::string indent(prefix.size(), ' ');
    std::vector<std::string> parts = opt_parts;
    parts.insert(parts.end(), pos_parts.begin(), pos_parts.end());
    lines = usage_lines(parts, indent, nullptr, width);
    // Added after wrapping, so the long program name stands alone on the first line and the parts
    // follow, indented by 7.
    lines.insert(lines.begin(), prog_);
  }
  std::string text = prefix;
  for (size_t i = 0; i < lines.size(); ++i) text += (i ? "\n" : "") + lines[i];
  return text + "\n";
}

std::string ArgumentParser::format_help() const {
  const size_t width = text_width();
  std::vector<const Action*> positionals, options;
  for (const Action& a : actions_) (a.is_option() || a.is_help ? options : positionals).push_back(&a);

  // One entry per row: indent, invocation, help.
  struct Row {
    size_t indent;
    std::string invocation;
    std::string help;
  };
  auto rows_of = [&](const Action& a) {
    std::vector<Row> rows = {{2, invocation(a), a.arg.help}};
    if (a.is_subparsers)
      for (size_t i = 0; i < subparsers_.size(); ++i) rows.push_back({4, subparsers_[i].first, subparser_help_[i]});
    return rows;
  };
  size_t max_len = 0;
  for (const Action& a : actions_)
    for (const Row& r : rows_of(a)) max_len = std::max(max_len, r.invocation.size() + 2);
  // Two columns of indent and two of gap surround the longest invocation: 10 characters put the
  // help at column 14, and from 20 on the cap of 24 holds.
  const size_t help_position = std::min(max_len + 2, kMaxHelpPosition);
  // The comparison comes first because the unsigned difference would wrap around on a narrow
  // terminal.
  const size_t help_width = std::max(width > help_position ? width - help_position : 0, size_t{11});

  auto section = [&](const std::string& title, const std::vector<const Action*>& list) {
    std::string s = title + ":\n";
    for (const Action* a : list) {
      for (const Row& r : rows_of(*a)) {
        // Cannot drop below zero: "-h, --help" is among the rows and keeps help_position at 14 or
        // more, which leaves 8 even for sub-command rows with indent 4.
        const size_t action_width = help_position - r.indent - 2;
        std::string line(r.indent, ' ');
        // Handled apart because wrap returns no lines for an empty text, and help_lines[0] below
        // needs one.
        if (r.help.empty()) {
          s += line + r.invocation + "\n";
          continue;
        }
        size_t first_indent = 0;
        if (r.invocation.size() <= action_width) {
          line += r.invocation + std::string(action_width - r.invocation.size(), ' ') + "  ";
        } else {
          line += r.invocation + "\n";
          first_indent = help_position;
        }
        std::vector<std::string> help_lines = wrap(r.help, help_width);
        s += line + std::string(first_indent, ' ') + help_lines[0] + "\n";
        for (size_t i = 1; i < help_lines.size(); ++i) s += std::string(help_position, ' ') + help_lines[i] + "\n";
      }
    }
    return s;
  };

  std::string text = format_usage();
  if (!description_.empty()) text += "\n" + description_ + "\n";
  if (!positionals.empty()) text += "\n" + section("positional arguments", positionals);
  if (!options.empty()) text += "\n" + section("options", options);
  return text;
}

// Exact names are tried first, so "--time" is found even if "--time-limit" exists as well. Names
// with a single dash must match in full. An ambiguous prefix throws, even when the token is only
// being looked at as a possible value.
const ArgumentParser::Action* ArgumentParser::match_option(const std::string& token) const {
  for (const Action& a : actions_) {
    if (a.is_help && (token == "-h" || token == "--help")) return &a;
    if (a.is_option() && a.arg.name == token) return &a;
  }
  if (!token.starts_with("--")) return nullptr;
  // Unique prefixes of long options are accepted, as argparse does by default.
  std::vector<const Action*> hits;
  std::vector<std::string> names;
  for (const Action& a : actions_) {
    const std::string name = a.is_help ? "--help" : a.arg.name;
    if ((a.is_option() || a.is_help) && name.starts_with("--") && name.starts_with(token)) {
      hits.push_back(&a);
      names.push_back(name);
    }
  }
  if (hits.size() > 1) {
    std::string list;
    for (size_t i = 0; i < names.size(); ++i) list += (i ? ", " : "") + names[i];
    throw Failure{this, "ambiguous option: " + token + " could match " + list};
  }
  return hits.empty() ? nullptr : hits[0];
}

Value ArgumentParser::convert(const Action& a, const std::string& text) const {
  Value v(text);
  if (a.arg.is_int) {
    std::optional<int64_t> n;
    try {
      n = try_py_int(text);
    } catch (const PyError&) {
      n.reset();
    }
    if (!n) throw Failure{this, "argument " + action_name(a) + ": invalid int value: " + str_repr(text)};
    v = Value(static_cast<long long>(*n));
  }
  // The typed text is compared, not the converted number: with the choices "1" and "2", "01" is
  // refused. Defaults do not pass through here, so they are neither converted nor checked.
  if (!a.arg.choices.empty() &&
      std::find(a.arg.choices.begin(), a.arg.choices.end(), text) == a.arg.choices.end()) {
    std::string list;
    for (size_t i = 0; i < a.arg.choices.size(); ++i) list += (i ? ", " : "") + str_repr(a.arg.choices[i]);
    throw Failure{this, "argument " + action_name(a) + ": invalid choice: " + str_repr(text) + " (choose from " +
                            list + ")"};
  }
  return v;
}

void ArgumentParser::parse_into(const std::vector<std::string>& args, size_t start, Value& ns,
                                std::vector<std::string>& extras, std::ostream& out, bool& help_shown) const {
  for (const Action& a : actions_) {
    // Nested parsers share one dict. A destination the parent has already filled keeps its value
    // instead of falling back to the sub-command's default.
    if (a.is_help || ns.contains(Value(a.arg.dest))) continue;
    ns.set(Value(a.arg.dest), a.arg.kind == Argument::Kind::StoreTrue ? Value(false) : a.arg.default_value);
  }
  std::vector<const Action*> positionals;
  for (const Action& a : actions_)
    if (!a.is_option() && !a.is_help) positionals.push_back(&a);
  size_t next_pos = 0;
  std::set<const Action*> seen;
  bool only_positionals = false;

  // argparse's reading of a token as an option: known names, then prefixes, else positional
  // for negative numbers and texts with blanks.
  auto option_of = [&](const std::string& tok, std::string& name, std::optional<std::string>& value) -> int {
    value.reset();
    name = tok;
    if (tok.size() < 2 || tok[0] != '-') return 0;
    if (const Action* a = match_option(tok); a && (a->arg.name == tok || (a->is_help && (tok == "-h" || tok == "--help"))))
      return 1;
    if (size_t eq = tok.find('='); eq != std::string::npos && tok.starts_with("--")) {
      name = tok.substr(0, eq);
      value = tok.substr(eq + 1);
    }
    if (match_option(name)) return 1;
    name = tok;
    value.reset();
    if (is_negative_number(tok)) return 0;
    if (tok.find(' ') != std::string::npos) return 0;
    return 2;  // an unknown option
  };

  for (size_t i = start; i < args.size(); ++i) {
    const std::string& tok = args[i];
    // Only the first "--" is dropped; a later one counts as a positional.
    if (!only_positionals && tok == "--") {
      only_positionals = true;
      continue;
    }
    std::string name;
    std::optional<std::string> explicit_value;
    const int kind = only_positionals ? 0 : option_of(tok, name, explicit_value);
    // Unknown options are collected and parsing goes on, so a missing required argument is
    // reported before them. A value after such an option is read as a positional.
    if (kind == 2) {
      extras.push_back(tok);
      continue;
    }
    if (kind == 1) {
      const Action* a = match_option(name);
      // Returning here skips the check for required arguments, so help works on an otherwise
      // incomplete command line.
      if (a->is_help) {
        out << format_help();
        help_shown = true;
        return;
      }
      if (a->arg.kind == Argument::Kind::StoreTrue) {
        if (explicit_value)
          throw Failure{this, "argument " + action_name(*a) + ": ignored explicit argument " + str_repr(*explicit_value)};
        ns.set(Value(a->arg.dest), Value(true));
      } else {
        std::string text;
        if (explicit_value) {
          text = *explicit_value;
        } else {
          std::string n2;
          std::optional<std::string> v2;
          // "--" is tested before option_of, which would take it as a prefix of every long option.
          // A negative number such as "-5" passes as a value; a text like "-x" is refused unless
          // written as "--limit=-x".
          if (i + 1 >= args.size() || args[i + 1] == "--" || option_of(args[i + 1], n2, v2) != 0)
            throw Failure{this, "argument " + action_name(*a) + ": expected one argument"};
          text = args[++i];
        }
        ns.set(Value(a->arg.dest), convert(*a, text));
      }
      seen.insert(a);
      continue;
    }
    if (next_pos >= positionals.size()) {
      extras.push_back(tok);
      continue;
    }
    const Action* p = positionals[next_pos++];
    seen.insert(p);
    if (p->is_subparsers) {
      auto it = std::find_if(subparsers_.begin(), subparsers_.end(), [&](const auto& s) { return s.first == tok; });
      if (it == subparsers_.end()) {
        std::string list;
        for (size_t k = 0; k < subparsers_.size(); ++k) list += (k ? ", " : "") + str_repr(subparsers_[k].first);
        throw Failure{this, "argument " + p->arg.dest + ": invalid choice: " + str_repr(tok) + " (choose from " +
                                list + ")"};
      }
      ns.set(Value(p->arg.dest), Value(tok));
      // The sub-parser takes all remaining tokens, so options of this parser must come before the
      // sub-command's name. After the break this parser still checks its own required arguments.
      it->second->parse_into(args, i + 1, ns, extras, out, help_shown);
      if (help_shown) return;
      break;
    }
    ns.set(Value(p->arg.dest), convert(*p, tok));
  }
  std::string missing;
  for (const Action& a : actions_) {
    // A sub-command is never required; without one its destination stays None.
    if (a.is_help || a.is_subparsers || seen.count(&a)) continue;
    const bool needed = a.is_option() ? a.arg.required : !a.arg.optional_positional;
    if (needed) missing += (missing.empty() ? "" : ", ") + action_name(a);
  }
  if (!missing.empty()) throw Failure{this, "the following arguments are required: " + missing};
}

// On failure the dict may be only partly filled, so callers must look at exit before using ns.
// Help goes to out with status 0, errors go to err with status 2.
ArgumentParser::Result ArgumentParser::parse_args(const std::vector<std::string>& args, std::ostream& out,
                                                  std::ostream& err) const {
  Result result;
  result.ns = Value::dict();
  std::vector<std::string> extras;
  bool help_shown = false;
  try {
    parse_into(args, 0, result.ns, extras, out, help_shown);
    if (help_shown) {
      result.exit = true;
      result.status = 0;
      return result;
    }
    if (!extras.empty()) {
      std::string list;
      for (size_t i = 0; i < extras.size(); ++i) list += (i ? " " : "") + extras[i];
      // Extras from all levels end up in one list, so this error is reported with the usage of the
      // parser that parse_args was called on.
      throw Failure{this, "unrecognized arguments: " + list};
    }
  } catch (const Failure& f) {
    err << f.parser->format_usage() << f.parser->prog() << ": error: " << f.message << "\n";
    result.exit = true;
    result.status = 2;
  }
  return result;
}

}  // namespace tessel::command::argparse
