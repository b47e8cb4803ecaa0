/*
 * Runs one `tessel` command line and turns its outcome into an exit status. main() parses the
 * arguments with a parser built once per process, wraps the resulting namespace, streams and
 * bindings in a Command, and dispatches on the command word. The branches normalise or reserve
 * paths, call the compiler, solver or generative layer, and pass the resulting text to emit(),
 * which prints it or writes it to a file. A bound function in Bindings takes the place of the
 * built-in operation. Failures a branch does not catch end in main() as one line on the error
 * stream.
 */
#include "tessel/tessel_command/tessel_command.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>

#include "tessel/diagnostic_hints/diagnostic_hints.h"
#include "tessel/genai/genai.h"
#include "tessel/tessel_command/argparse.h"
#include "tessel/tessel_package/tessel_package.h"

namespace tessel::command {

// Filled during static initialisation, so initialisers in other source files must not read it:
// their order relative to this one is not fixed.
const std::vector<std::pair<std::string, std::string>> METHODS = genai::methods();

namespace {

using argparse::Argument;
using argparse::ArgumentParser;

// list_models() branches on these names and treats whatever is neither openai nor google as
// ollama, so a name added here needs a branch there.
const std::vector<std::string> kProviders = {"openai", "google", "ollama"};
// The names users type. solve() and insight() translate them to compiler keys: gurobi stays,
// anything else becomes "scipy". A new name needs a change in both places.
const std::vector<std::string> kSolvers = {"highs", "gurobi"};

// Ends right after the "Solution:" line because insight() appends the solution's JSON directly.
const char* kFeedbackPrompt =
    "Translate the following optimization solution into clear, non-technical language targeting a lay user. "
    "Include key findings and suggested next steps.\n\nSolution:\n";

// The first call builds the grammar and later calls return the same object; it is never deleted,
// so references to it hold until the process ends. Command reads the values back by name with
// underscores, --out-file as "out_file". The argparse test compares help and error texts with a
// Python twin, so wording and order here must change together with that script.
ArgumentParser& build_parser() {
  static ArgumentParser* parser = [] {
    auto* p = new ArgumentParser("tessel", "Tessel command-line interface");
    // The chosen word is stored under "command"; main() takes its absence as a request for the
    // workbench.
    p->add_subparsers("command");

    ArgumentParser& ide = p->add_parser("ide", "Launch the Tessel IDE");
    ide.add_argument(Argument("--debug", "Enable debug mode / verbose logging").flag());

    ArgumentParser& solve = p->add_parser("solve", "Solve a model");
    solve.add_argument(Argument("model", "Path to model (.mod)"));
    solve.add_argument(Argument("data", "Optional data (.dat)").optional());
    solve.add_argument(Argument("--solver", "Solver to use (default highs)").with_choices(kSolvers).with_default(Value("highs")));
    // json solves the model and prints the result; py only exports the script, without solving.
    solve.add_argument(Argument("--out", "Output format").with_choices({"json", "py"}).with_default(Value("json")));
    solve.add_argument(Argument("--out-file", "Write output to file instead of stdout"));

    ArgumentParser& genai = p->add_parser("genai", "Generative AI utilities");
    genai.add_subparsers("genai_cmd");
    ArgumentParser& list = genai.add_parser("list-models", "List LLM models");
    list.add_argument(Argument("provider").optional().with_choices(kProviders).with_default(Value("openai")));
    list.add_argument(Argument("--prefix", "Optional prefix filter for model listing"));
    genai.add_parser("list-methods", "List generative methods");

    ArgumentParser& gen = genai.add_parser("generate", "Generate model+data from a prompt");
    gen.add_argument(Argument("prompt", "Prompt for generation"));
    gen.add_argument(Argument("--model-file", "Path to write generated model (.mod)").mandatory());
    gen.add_argument(Argument("--data-file", "Path to write generated data (.dat)").mandatory());
    gen.add_argument(Argument("--llm-model", "LLM model name (e.g. gpt-5)"));
    gen.add_argument(Argument("--provider", "LLM provider to use for generation").with_choices(kProviders));
    // iterations() repeats this 5 as its fallback, so the two must be kept equal.
    gen.add_argument(Argument("--iterations", "Max iterations for generative loop").integer().with_default(Value(5)));
    gen.add_argument(Argument("--out-file", "Write generation statistics to file"));

    ArgumentParser& ins =
        genai.add_parser("insight", "Generate, solve, and summarise solution in lay terms (markdown)");
    ins.add_argument(Argument("prompt", "Prompt for insight generation"));
    ins.add_argument(Argument("--provider", "LLM provider to use for generation/feedback").with_choices(kProviders));
    ins.add_argument(Argument("--llm-model", "LLM model name (e.g. gpt-5)"));
    ins.add_argument(Argument("--iterations", "Max iterations for generative loop").integer().with_default(Value(5)));
    ins.add_argument(Argument("--solver", "Solver to use for solving the generated model").with_choices(kSolvers).with_default(Value("highs")));
    ins.add_argument(Argument("--out-file", "Write markdown insight to file instead of stdout"));

    ArgumentParser& ask = genai.add_parser("ask", "Ask for feedback on an existing model+data");
    ask.add_argument(Argument("prompt", "Prompt for feedback"));
    ask.add_argument(Argument("--model-file", "Path to model (.mod)").mandatory());
    ask.add_argument(Argument("--data-file", "Path to data (.dat)").mandatory());
    ask.add_argument(Argument("--llm-model", "LLM model name (e.g. gpt-5)"));
    ask.add_argument(Argument("--provider", "LLM provider to use").with_choices(kProviders));
    ask.add_argument(Argument("--out-file", "Write feedback JSON to file"));
    return p;
  }();
  return *parser;
}

// The text of a caught error, exactly as raised.
std::string error_text(const std::exception& e) {
  // A PyError carries its message in str(), other exceptions in what(); the cast picks the right
  // one, and control characters are escaped either way.
  if (auto* py = dynamic_cast<const PyError*>(&e)) return escape_controls(py->str());
  return escape_controls(e.what());
}

// Errors of the generative layer may quote a request with a credential in it.
std::string genai_error_text(const std::exception& e) { return genai::scrub_secrets(error_text(e)); }

// A stream that took no more text (a full disk, a closed stdout) is an error; errno was cleared
// before the write.
void check_written(std::ostream& s) {
  if (s) return;
  // Saved first, since the calls that follow may change errno.
  const int err = errno;
  // Lets later output be tried again. With a full disk the message then reads "Cannot write to
  // standard output: No space left on device"; with errno 0 the reason is left off.
  s.clear();
  throw OSError("Cannot write to standard output" + (err ? ": " + std::string(std::strerror(err)) : std::string()));
}

// One line on the stream.
void line(std::ostream& s, const std::string& text) {
  // A successful call does not reset errno, so an old value would be reported as the cause of a
  // failed write.
  errno = 0;
  s << text << "\n";
  // Pushes buffered text out now; otherwise a failure could surface only at exit, after a status
  // of 0 was chosen.
  s.flush();
  check_written(s);
}

// A line on standard error: if even that fails, there is nobody left to tell.
void say(std::ostream& s, const std::string& text) {
  s << text << "\n";
  s.flush();
  // Drops the failure so that a later message is still attempted. No error is raised here because
  // the callers are often already handling one.
  s.clear();
}

// The model and data texts of a solve.
std::pair<std::string, std::optional<std::string>> read_inputs(const std::string& model_path,
                                                               const std::optional<std::string>& data_path) {
  // The model is read first, so when both files are unreadable the error is about the model.
  std::pair<std::string, std::optional<std::string>> texts{core::read_input(model_path, "model"), std::nullopt};
  if (data_path) texts.second = core::read_input(*data_path, "data");
  return texts;
}

// The script printed as line() prints it, a piece at a time as it is written.
void _export_py_to_stream(const std::string& model_path, const std::optional<std::string>& data_path,
                          const std::string& solver_key, std::ostream& out) {
  auto [model_text, data_text] = read_inputs(model_path, data_path);
  // A failed write throws out of this callback and through the compiler, which ends the export;
  // pieces already written stay on the stream.
  core::OPLCompiler().compile_model_to(model_text, std::move(data_text), solver_key, [&](std::string& piece) {
    errno = 0;
    out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
    // The piece is the compiler's own string, passed by reference, and goes back empty.
    piece.clear();
    check_written(out);
  });
  errno = 0;
  out << "\n";
  out.flush();
  check_written(out);
}

// Prints the text with one line end, or writes it exactly to the file.
void emit(std::ostream& out, const std::string& text, const std::optional<std::string>& out_file) {
  // The file gets no added line end: the text "{}" is two bytes in a file but "{}" plus a newline
  // on the stream.
  if (out_file) {
    _write_text(render_path(*out_file), text);
  } else {
    line(out, text);
  }
}

json::DumpOptions indent_two() {
  json::DumpOptions o;
  o.indent = 2;
  return o;
}

// Why an input path cannot be read, or "" when stat finds it (reading it tells the rest).
std::string input_problem(const std::string& path) {
  struct stat st{};
  // stat follows links, so a link whose target is gone is reported as not found.
  if (::stat(path.c_str(), &st) == 0) return "";
  if (errno == ELOOP) return "is a symbolic-link loop";
  // ENOTDIR arises when a file stands where a folder is needed, as in m.mod/x.
  if (errno == ENOENT || errno == ENOTDIR) return "not found";
  // Other causes, such as a denied permission, are left to the read, which then raises its own
  // error.
  return "";
}

// A path as the messages about missing inputs show it: as it is, or quoted as the other
// messages quote it when it holds what would not print as itself (a line break, a control).
std::string shown_path(const std::string& path) {
  const std::string quoted = str_repr(path);
  // Plain means that quoting added just the two quote marks. m.mod has 5 characters and its quoted
  // form 7, so it is shown bare; a name with a line break grows by more because of the escape and
  // is shown quoted.
  const bool plain = quoted.size() == path.size() + 2 && quoted.compare(1, path.size(), path) == 0;
  return plain ? path : quoted;
}

// Runs one parsed command; the branch methods return the exit status: 0 for success, 1 for a
// failed solve or export, 2 for bad input or a refused output file, 3 for a failed model listing,
// 4 for a generative failure, 5 for a licence limit. It keeps references only, so the namespace,
// streams and bindings must outlive it.
class Command {
 public:
  Command(const Value& ns, std::ostream& out, std::ostream& err, const Bindings& b)
      : ns_(ns), out_(out), err_(err), b_(b) {}

  // An optional argument counts as present when it exists and is not empty.
  std::optional<std::string> opt(const char* key) const {
    // Treating "" as absent means `solve m.mod ""` solves the model without data.
    Value v = ns_.get(Value(key));
    if (v.is_str() && !v.as_str().empty()) return v.as_str();
    return std::nullopt;
  }
  std::string text(const char* key) const {
    // Cannot express absence, so it is used for arguments the grammar requires or gives a default;
    // the rest go through opt().
    Value v = ns_.get(Value(key));
    return v.is_str() ? v.as_str() : v.str();
  }
  int64_t iterations() const {
    Value v = ns_.get(Value("iterations"));
    return v.is_int() ? v.as_int() : 5;
  }
  genai::GenerateOptions llm_keywords() const {
    // Options the user left out stay unset here. generate() and insight() add iterations and
    // statistics for the generating call; feedback calls use this as it is.
    genai::GenerateOptions o;
    o.model_name = opt("llm_model");
    o.llm_provider = opt("provider");
    return o;
  }

  // The output must never replace the model or data file of the same command: says so and
  // answers true.
  bool out_file_is_one_of(const std::string& model_path, const std::optional<std::string>& data_path,
                          const char* outcome = "nothing was written") {
    const std::optional<std::string> out_file = opt("out_file");
    if (!out_file) return false;
    // Rendered as emit() renders it, so the path compared is the path that would be written.
    const std::string out_path = render_path(*out_file);
    for (const auto& [role, input] : {std::pair<const char*, std::optional<std::string>>{"model", model_path},
                                      {"data", data_path}}) {
      // With `solve m.mod --out-file ./m.mod` both sides are m.mod, and the command is refused
      // before the model is overwritten.
      if (input && core::same_file(out_path, *input)) {
        say(err_, "Error: --out-file " + out_path + " is the " + role + " file of this command; " + outcome);
        return true;
      }
    }
    return false;
  }

  int workbench() {
    // Neither this error nor the next is caught here; main() prints it and returns 1.
    if (!b_.DEVOZO) throw RuntimeError("The Tessel workbench is not available in this build.");
    const bool debug = ns_.get(Value("debug")).truthy();
    std::unique_ptr<WorkbenchWindow> window = b_.DEVOZO(debug);
    if (!window) throw RuntimeError("The Tessel workbench could not be created.");
    window->mainloop();
    return 0;
  }

  // Checks both inputs and the output path before any work, so those mistakes give 2 and leave
  // files untouched. The work then takes one of three routes: script to a file, script streamed to
  // stdout, or a whole text handed to emit().
  int solve() {
    const std::string model_path = render_path(text("model"));
    std::optional<std::string> data_path;
    if (auto d = opt("data")) data_path = render_path(*d);
    if (const std::string why = input_problem(model_path); !why.empty()) {
      say(err_, "Error: model file " + why + ": " + shown_path(model_path));
      return 2;
    }
    if (const std::string why = data_path ? input_problem(*data_path) : ""; !why.empty()) {
      say(err_, "Error: data file " + why + ": " + shown_path(*data_path));
      return 2;
    }
    if (out_file_is_one_of(model_path, data_path)) return 2;
    const std::string solver_key = text("solver") == "gurobi" ? "gurobi" : "scipy";
    try {
      std::string output;
      // The file route comes first because _export_py_to_file() itself chooses between a bound
      // compiler and writing piece by piece.
      if (text("out") == "py" && opt("out_file")) {
        _export_py_to_file(model_path, data_path, solver_key, render_path(*opt("out_file")), b_);
        return 0;
      }
      // A bound compile_model returns its result whole, so streaming is possible only without one.
      if (text("out") == "py" && !b_.compile_model) {
        _export_py_to_stream(model_path, data_path, solver_key, out_);
        return 0;
      }
      // Reached for py only with a bound compiler and no output file; the other py cases have
      // returned above.
      if (text("out") == "py")
        output = _export_py(model_path, data_path, solver_key, b_);
      else
        output = json_text(_run_solve(model_path, data_path, solver_key, b_));
      emit(out_, output, opt("out_file"));
      return 0;
    } catch (const core::LicenceLimit& e) {
      // This handler must stay ahead of the general one, because handlers are tried in order and
      // status 5 would otherwise be lost to 1.
      say(err_, "Error during solve/export: " + error_text(e));
      return 5;
    } catch (const std::exception& e) {
      say(err_, "Error during solve/export: " + error_text(e));
      return 1;
    }
  }

  int list_models() {
    const std::string provider = opt("provider").value_or("openai");
    try {
      const std::optional<std::string> prefix = opt("prefix");
      std::vector<std::string> names = provider == "openai"   ? genai::list_openai_models(prefix)
                                       : provider == "google" ? genai::list_gemini_models(prefix)
                                                              : genai::list_ollama_models(prefix);
      std::string joined;
      // The separator goes before every name but the first, since line() adds the final line end.
      // An empty list prints one blank line.
      for (size_t i = 0; i < names.size(); ++i) joined += (i ? "\n" : "") + names[i];
      line(out_, genai::scrub_secrets(joined));
      return 0;
    } catch (const std::exception& e) {
      say(err_, "Error listing models for " + provider + ": " + genai_error_text(e));
      return 3;
    }
  }

  int list_methods() {
    for (const auto& [label, key] : METHODS) line(out_, label + ": " + key);
    return 0;
  }

  int generate() {
    const std::string prompt = text("prompt"), model_file = text("model_file"), data_file = text("data_file");
    // Checked before the costly generation starts; the check is repeated once the files have been
    // written.
    if (out_file_is_one_of(model_file, data_file)) return 2;
    try {
      genai::GenerateOptions o = llm_keywords();
      o.iterations = iterations();
      o.return_statistics = true;
      Value stats = tessel::generative_solve(Value(prompt), model_file, data_file, o);
      // Again now that the files are there: a link made meanwhile shows as their inode.
      if (out_file_is_one_of(model_file, data_file, "the statistics were not written")) return 2;
      emit(out_, genai::scrub_secrets(json_text(stats)), opt("out_file"));
      return 0;
    } catch (const std::exception& e) {
      say(err_, "Error during generative_solve: " + genai_error_text(e));
      return 4;
    }
  }

  int ask() {
    const std::string prompt = text("prompt"), model_file = text("model_file"), data_file = text("data_file");
    if (out_file_is_one_of(model_file, data_file)) return 2;
    try {
      Value feedback = tessel::generative_feedback(Value(prompt), model_file, data_file, llm_keywords());
      emit(out_, genai::scrub_secrets(json_text(feedback)), opt("out_file"));
      return 0;
    } catch (const std::exception& e) {
      say(err_, "Error during generative_feedback: " + genai_error_text(e));
      return 4;
    }
  }

  // Chains generation, solve and feedback, each with its own error line and status, so a later
  // stage runs only if the earlier ones succeeded. The working files are not removed at the end,
  // whether the command succeeds or fails.
  int insight() {
    const std::string prompt = text("prompt");
    const std::string solver_key = opt("solver").value_or("highs") == "gurobi" ? "gurobi" : "scipy";
    // A bound clock makes the file names predictable.
    const std::time_t when = b_.now ? b_.now() : std::time(nullptr);
    // The working pair; failures here are not guarded.
    const std::string dir = "tmp";
    struct stat st{};
    // lstat looks at the entry itself; stat would follow the link and report its target.
    if (::lstat(dir.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
      throw OSError("Refusing to write generated files through the symbolic link " + str_repr(dir));
    std::error_code ec;
    // An existing folder is not an error here; a plain file named tmp is, and it ends up in ec.
    std::filesystem::create_directories(dir, ec);
    if (ec) throw OSError("[Errno " + std::to_string(ec.value()) + "] " + ec.message() + ": " + str_repr(dir));
    const auto [model_file, data_file] = insight_pair(dir, when);
    // Comes after insight_pair() because only then are the names known and the files present to
    // compare with.
    if (out_file_is_one_of(model_file, data_file)) return 2;

    const genai::GenerateOptions keywords = llm_keywords();
    try {
      // A copy, so that the iteration count and statistics flag do not reach the feedback call
      // below.
      genai::GenerateOptions o = keywords;
      o.iterations = iterations();
      o.return_statistics = true;
      // The returned statistics are dropped; what the next stage needs is the pair of files.
      tessel::generative_solve(Value(prompt), model_file, data_file, o);
    } catch (const std::exception& e) {
      say(err_, "Error during generation: " + genai_error_text(e));
      return 4;
    }
    Value result;
    try {
      result = _run_solve(model_file, data_file, solver_key, b_);
    } catch (const std::exception& e) {
      say(err_, "Error solving generated model: " + error_text(e));
      return 1;
    }
    const std::string solution = json_text(result);
    Value feedback;
    try {
      // The question sent is the fixed text plus the solution, not the user's prompt, which
      // appears only in the final document.
      feedback = tessel::generative_feedback(Value(std::string(kFeedbackPrompt) + solution), model_file, data_file,
                                             keywords);
    } catch (const std::exception& e) {
      say(err_, "Error during feedback/translation: " + genai_error_text(e));
      return 4;
    }
    std::string insight_text;
    if (feedback.is_dict()) {
      const Value f = feedback.get(Value("feedback")), s = feedback.get(Value("summary"));
      // Takes the first non-empty answer: {"feedback": "", "summary": "Eat oats"} gives "Eat
      // oats". If both are empty or missing, the whole dictionary is shown as JSON.
      if (f.truthy())
        insight_text = f.str();
      else if (s.truthy())
        insight_text = s.str();
      else
        insight_text = json::dumps(feedback, indent_two());
    } else {
      insight_text = feedback.str();
    }
    const std::string document = "# GenAI Insight\n\n## Problem Description\n\n" + prompt + "\n\n## Insight\n\n" +
                                 insight_text + "\n";
    // Scrubbed as a whole, because the user's own prompt is part of the document too.
    emit(out_, genai::scrub_secrets(document), opt("out_file"));
    return 0;
  }

  int genai() {
    const Value cmd = ns_.get(Value("genai_cmd"));
    // `tessel genai` alone has no subcommand, so the word is empty and falls through to unknown()
    // with status 2.
    const std::string c = cmd.is_str() ? cmd.as_str() : "";
    if (c == "insight") return insight();
    if (c == "list-models") return list_models();
    if (c == "list-methods") return list_methods();
    if (c == "generate") return generate();
    if (c == "ask") return ask();
    return unknown();
  }

  int unknown() {
    say(err_, "Unknown command");
    return 2;
  }

 private:
  const Value& ns_;
  std::ostream& out_;
  std::ostream& err_;
  const Bindings& b_;
};

}  // namespace

const argparse::ArgumentParser& command_parser() { return build_parser(); }

std::string _read_text(const std::string& path) { return core::read_text(path); }

void _write_text(const std::string& path, const std::string& text) { core::write_text(path, text); }

Value _run_solve(const std::string& model_path, const std::optional<std::string>& data_path,
                 const std::string& solver_key, const Bindings& bindings) {
  if (bindings.solve) return bindings.solve(model_path, data_path, solver_key);
  return tessel::solve(model_path, data_path, solver_key);
}

std::string _export_py(const std::string& model_path, const std::optional<std::string>& data_path,
                       const std::string& solver_key, const Bindings& bindings) {
  auto [model_text, data_text] = read_inputs(model_path, data_path);
  core::CompileResult result = bindings.compile_model
                                   ? bindings.compile_model(model_text, data_text, solver_key)
                                   : core::OPLCompiler().compile_model(model_text, data_text, solver_key);
  // A member of a local object is not moved by a plain return, so the move is spelled out.
  return std::move(result.code);  // the script is tens of megabytes: no copy
}

void _export_py_to_file(const std::string& model_path, const std::optional<std::string>& data_path,
                        const std::string& solver_key, const std::string& out_path, const Bindings& bindings) {
  if (bindings.compile_model) return _write_text(out_path, _export_py(model_path, data_path, solver_key, bindings));
  auto [model_text, data_text] = read_inputs(model_path, data_path);
  // Opened after both inputs were read, so an unreadable input fails before the output file is
  // involved.
  core::TextFileWriter file(out_path);
  core::OPLCompiler().compile_model_to(model_text, std::move(data_text), solver_key, [&](std::string& piece) { file.put(piece); });
  // Must follow the last piece; if the compiler throws, this line is not reached.
  file.finish();
}

// Works on the text alone and never looks at the disk. ".." is kept, because dropping it with its
// parent would name another place when that parent is a link.
std::string render_path(const std::string& path) {
  if (path.empty()) return ".";
  std::string root;
  // Exactly two leading slashes are kept, while three or more collapse to one: //a stays //a, ///a
  // becomes /a.
  if (path.starts_with("//") && !path.starts_with("///"))
    root = "//";
  else if (path.starts_with("/"))
    root = "/";
  std::string rest;
  size_t i = 0;
  // For "./a//b/" the parts are ".", "a", "", "b" and "", of which a and b remain, giving a/b.
  // Using <= lets the empty part after a final slash be visited; the next i is past the end and
  // stops the loop.
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    const std::string part = path.substr(i, j - i);
    if (!part.empty() && part != ".") rest += (rest.empty() ? "" : "/") + part;
    i = j + 1;
  }
  // Nothing left means the path was only slashes and dots: "/." gives "/", "./" gives ".".
  if (rest.empty()) return root.empty() ? "." : root;
  return root + rest;
}

std::string json_text(const Value& value) {
  json::DumpOptions o;
  o.indent = 2;
  // Sorted keys make the text independent of the order in which the result was filled.
  o.sort_keys = true;
  o.ensure_ascii = true;
  // Values JSON has no form for are written as their string instead of failing the dump.
  o.default_str = true;
  o.non_finite_as_null = true;  // a reader of strict JSON takes every result
  return json::dumps(value, o);
}

// Returns names whose files already exist, empty and closed, which is what holds them for this
// run. Both files always carry the same number.
std::pair<std::string, std::string> insight_pair(const std::string& dir, std::time_t when) {
  std::tm local{};
  ::localtime_r(&when, &local);
  char stamp[64];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d_%H-%M-%S", &local);
  const std::string stem = dir + "/gen_tessel_" + stamp;
  // The first try has no suffix, then come _1, _2 and so on, so two runs within one second get
  // different pairs.
  for (long n = 0;; ++n) {
    const std::string base = n == 0 ? stem : stem + "_" + std::to_string(n);
    const std::string mod = base + ".mod", dat = base + ".dat";
    struct stat st{};
    // lstat also counts a dangling link as taken. One occupied name rules out the pair, so a new
    // model is never matched with an old data file.
    if (::lstat(mod.c_str(), &st) == 0 || ::lstat(dat.c_str(), &st) == 0) continue;
    // Reserve both names so that a concurrent run or a planted link cannot take them.
    const int fm = ::open(mod.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fm < 0) {
      // Another process took the name after the check above, so the next number is tried. Other
      // errors, such as a read-only folder, would recur for every number and are thrown to avoid
      // an endless loop.
      if (errno == EEXIST) continue;
      throw OSError("[Errno " + std::to_string(errno) + "] " + std::strerror(errno) + ": " + str_repr(mod));
    }
    ::close(fm);
    const int fd = ::open(dat.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
      // Kept before the unlink below, which may overwrite errno. That unlink gives back the model
      // name, so no half pair is left.
      const int err = errno;
      ::unlink(mod.c_str());
      if (err == EEXIST) continue;
      throw OSError("[Errno " + std::to_string(err) + "] " + std::strerror(err) + ": " + str_repr(dat));
    }
    ::close(fd);
    return {mod, dat};
  }
}

int main(const std::vector<std::string>& argv, std::ostream& out, std::ostream& err, const Bindings& bindings) {
  // Nothing escapes as an abort: failures the branches leave open end as one line.
  try {
    ArgumentParser::Result parsed = build_parser().parse_args(argv, out, err);
    // The parser has already written its help or error text to the streams; only the status is
    // passed on.
    if (parsed.exit) return parsed.status;
    // Refers to parsed.ns, so parsed must stay alive until the branch returns.
    Command command(parsed.ns, out, err, bindings);
    const Value cmd = parsed.ns.get(Value("command"));
    if (cmd.is_none()) return command.workbench();
    const std::string c = cmd.str();
    if (c == "ide") return command.workbench();
    if (c == "solve") return command.solve();
    if (c == "genai") return command.genai();
    return command.unknown();
  } catch (const core::SolveInterrupted& stop) {
    // The solver's group is ended and its folder removed; nothing more to say.
    return stop.exit_status();
  } catch (const std::exception& e) {
    say(err, "Error: " + error_text(e));
    return 1;
  } catch (...) {
    // Catches thrown objects not derived from std::exception, which carry no message to show.
    say(err, "Error: unknown failure");
    return 1;
  }
}

// The bindings default to empty, so this form solves with the package's own code and has no
// workbench to open.
int main(const std::vector<std::string>& argv) { return main(argv, std::cout, std::cerr); }

}  // namespace tessel::command
