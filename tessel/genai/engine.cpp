/*
 * Turns a problem description into model and data files with the help of a language model, and
 * answers questions about existing files. run_generation asks, extracts the two code blocks,
 * compiles them and sends compiler errors back until the pair compiles or the rounds run out;
 * critiques may follow before the files are written. run_feedback asks one question and offers a
 * revision only once it compiles. Both talk through a Conversation, which keeps the whole message
 * history, and both use validation_error as the judge of a model.
 */
#include "tessel/genai/engine.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <future>
#include <mutex>

#include "tessel/model_tree/call_stop.h"
#include "tessel/pylog/pylog.h"
#include "tessel/tessel_core/tessel_core.h"

namespace tessel::genai {

std::string_view grammar_document_source();  // generated from the grammar document

namespace {

namespace fs = std::filesystem;

// 16 times 2^20 is 16,777,216 bytes; a file of exactly this size is still accepted.
constexpr size_t kMaxInputBytes = 16u << 20;

std::string trim(std::string_view s) {
  size_t a = 0, b = s.size();
  while (a < b && std::isspace(static_cast<unsigned char>(s[a]))) ++a;
  while (b > a && std::isspace(static_cast<unsigned char>(s[b - 1]))) --b;
  return std::string(s.substr(a, b - a));
}

std::string first_line(const std::string& s) {
  const size_t nl = s.find('\n');
  return nl == std::string::npos ? s : s.substr(0, nl);
}

// ---- the prompt input ----

struct PromptParts {
  std::string text;
  std::vector<ImagePart> images;
};

// Accepts plain text, a mapping with `text` and `images`, or None, which gives an empty prompt;
// another kind of value is converted to its text. Images are read here, before the first request
// is sent, so an exception from read_image ends the call before any model is asked.
PromptParts read_prompt(const Prompt& prompt) {
  PromptParts p;
  if (prompt.is_str()) {
    p.text = prompt.as_str();
  } else if (prompt.is_dict()) {
    const Value t = prompt.get(Value("text"));
    p.text = t.is_none() ? "" : t.is_str() ? t.as_str() : t.str();
    const Value images = prompt.get(Value("images"));
    if (images.is_sequence())
      for (const Value& entry : images.items()) {
        // An entry is either a path or a mapping with a `path`. A mapping without one yields an
        // empty text and is skipped below, as is a blank path.
        Value path = entry.is_dict() ? entry.get(Value("path"), Value("")) : entry;
        const std::string text = path.is_str() ? path.as_str() : path.str();
        if (trim(text).empty()) continue;
        p.images.push_back(read_image(text));
      }
  } else if (!prompt.is_none()) {
    p.text = prompt.str();
  }
  return p;
}

// ---- one conversation with a model ----

struct Usage {
  int64_t calls = 0;
  std::optional<int64_t> prompt_tokens, completion_tokens, total_tokens;
  void add(const ChatReply& r) {
    ++calls;
    // A count the provider did not give leaves the sum as it is: replies with none and then 30
    // give 30. If no reply carries a count, the sum stays empty and the statistics omit that key.
    auto plus = [](std::optional<int64_t>& sum, const std::optional<int64_t>& v) {
      if (v) sum = sum.value_or(0) + *v;
    };
    plus(prompt_tokens, r.prompt_tokens);
    plus(completion_tokens, r.completion_tokens);
    plus(total_tokens, r.total_tokens);
  }
};

// Keeps the growing request for one line of talk. A copy forks the history, while both copies go
// on using the same client, usage totals and lock; run_generation relies on this for its
// candidates. The members are pointers, not references, so that one conversation can be assigned
// to another. None of them is owned, so the client, the totals, the mutex and the logger must
// outlive each copy.
class Conversation {
 public:
  Conversation(LLMClient& client, std::string model, std::string system, Usage& usage, std::mutex& usage_mutex,
               logging::Logger& log)
      : client_(&client), usage_(&usage), usage_mutex_(&usage_mutex), log_(&log) {
    request_.model = std::move(model);
    request_.system = std::move(system);
  }

  // Adds the question to the history, sends the whole history and stores the reply, so that a
  // later question can refer to earlier answers. If complete() throws, the question stays in the
  // history without a reply and the call is not counted.
  std::string ask(const std::string& text, std::vector<ImagePart> images = {}) {
    request_.messages.push_back({"user", text, std::move(images)});
    log_->debug([&] {
      return "request to " + value(client_->provider()) + " model " + request_.model + ": " +
             std::to_string(request_.messages.size()) + " messages";
    });
    ChatReply reply = client_->complete(request_);
    log_->debug([&] { return "reply of " + std::to_string(reply.text.size()) + " characters"; });
    {
      // The lock is taken only once the reply has arrived, so parallel candidates do not wait for
      // each other's requests.
      std::lock_guard<std::mutex> lock(*usage_mutex_);
      usage_->add(reply);
    }
    request_.messages.push_back({"assistant", reply.text, {}});
    return reply.text;
  }

 private:
  LLMClient* client_;
  ChatRequest request_;
  Usage* usage_;
  std::mutex* usage_mutex_;
  logging::Logger* log_;
};

const char* kFormat =
    "Answer format: end your answer with exactly two fenced code blocks, the first holding the whole model file "
    "(.mod) and the second the whole data file (.dat); write an empty second block when the model needs no data. "
    "Put no other code blocks in your answer.";

// The model gets the full compiler message here, while the progress lines show just its first
// line.
std::string repair_request(const std::string& error) {
  return "The Tessel compiler rejects this model and data:\n\n" + error +
         "\n\nCorrect the model and the data and answer again with the whole model file and the whole data file in "
         "two fenced code blocks.";
}

const char* kNoBlocks =
    "Your answer did not hold the model and the data. Answer with two fenced code blocks: first the whole model "
    "file (.mod), then the whole data file (.dat).";

const char* kCandidateHints[] = {
    "Write the most direct formulation.",
    "Choose index sets and ranges that keep the model compact.",
    "Take particular care over the constraints that are easiest to miss.",
    "Prefer explicit data in the data file over numbers written into the model.",
};

// Owns the client that the conversations point to, so it has to live as long as they do.
struct Resolved {
  LLMProvider provider;
  std::string model;
  std::unique_ptr<LLMClient> client;
};

// An empty provider or model name counts as not given. The provider is settled first, because the
// default model depends on it.
Resolved resolve(const GenerateOptions& options, const ClientFactory& factory) {
  Resolved r;
  r.provider = options.llm_provider && !options.llm_provider->empty() ? parse_provider(*options.llm_provider)
                                                                      : LLMProvider::OPENAI;
  r.model = options.model_name && !options.model_name->empty() ? *options.model_name : default_model(r.provider);
  r.client = factory(r.provider);
  return r;
}

// The text of a file the caller names, refusing what cannot be a model or data file (a FIFO
// would block, a huge file would be sent whole).
std::string read_input_file(const std::string& path) {
  core::check_path_text(path);  // the made-up files of /proc and /sys are refused by read_text
  struct stat st{};
  // stat follows links, so a link to a FIFO or a directory is refused as well. When stat fails,
  // the path goes on to read_text, which deals with it.
  if (::stat(path.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) throw OSError("Not a regular file: " + str_repr(path));
    if (static_cast<size_t>(st.st_size) > kMaxInputBytes)
      throw ValueError("The file " + str_repr(path) + " is larger than 16 MiB");
  }
  return core::read_text(path);
}

// Both files at one path would lose the model.
void check_distinct(const std::string& model_file, const std::string& data_file) {
  core::check_path_text(model_file);
  core::check_path_text(data_file);
  // Comparing the texts catches equal paths even when neither file exists yet; same_file is there
  // for different spellings and links that lead to one file.
  if (model_file == data_file || core::same_file(model_file, data_file))
    throw ValueError("The model file and the data file are the same path: " + str_repr(model_file));
}

void report(const GenerateOptions& options, const std::string& line) {
  if (options.progress) options.progress(line);
}

// Rounds to milliseconds: 1.23456 s becomes 1235 / 1000 = 1.235. The steady clock is not affected
// by changes to the system time.
double seconds_since(std::chrono::steady_clock::time_point t0) {
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return std::round(s * 1000) / 1000;
}

}  // namespace

std::string_view grammar_text() { return grammar_document_source(); }

// Returns no value when the pair compiles, and the error text otherwise. Errors derived from
// std::exception become text instead of leaving the function, because callers send that text back
// to the model. The mutex is static, so it covers every call in the process, not just the
// candidates of one run.
std::optional<std::string> validation_error(const std::string& model, const std::string& data) {
  // Concurrent candidates share one compile at a time: the compiler promises no more.
  static std::mutex compile_mutex;
  std::lock_guard<std::mutex> lock(compile_mutex);
  try {
    core::OPLCompiler().compile_model(model, data, "scipy");
    return std::nullopt;
  } catch (const PyError& e) {
    return e.str();
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
}

// The system prompt is sent with each request of the run, so the grammar and the answer format
// also hold for repairs and critiques. The strategy's approach goes in between when it has one.
std::string generation_system_prompt(const StrategySpec& spec) {
  std::string s =
      "You are an expert in mathematical optimization. You write linear and mixed-integer models in the Tessel "
      "modelling language, a subset of OPL: a model file (.mod) with declarations, one objective and the "
      "constraints, and a data file (.dat) with plain data assignments. Use only the forms of the grammar below; "
      "every parameter declared with `...` in the model gets its value in the data file.\n\n";
  if (!spec.approach.empty()) s += spec.approach + "\n\n";
  s += kFormat;
  s += "\n\nThe grammar of the Tessel language:\n\n";
  s += grammar_text();
  return s;
}

// Asks for one JSON object instead of code blocks, since run_feedback hands the reply to
// parse_feedback_reply. An empty string for a revised file means that the file stays as it is, and
// run_feedback reads it that way.
std::string feedback_system_prompt(const StrategySpec& spec) {
  std::string s =
      "You are an expert in mathematical optimization who reviews models written in the Tessel modelling "
      "language (a subset of OPL). The user asks a question about a model file and its data file.\n\n";
  if (!spec.approach.empty()) s += spec.approach + "\n\n";
  s +=
      "Answer with one JSON object and nothing else: {\"feedback\": \"<your answer in Markdown>\", "
      "\"revised_model\": \"<the whole revised model file, or an empty string when it needs no change>\", "
      "\"revised_data\": \"<the whole revised data file, or an empty string when it needs no change>\"}. Revise "
      "only when the question asks for a change or the model is wrong; a revision uses only the forms of the "
      "grammar below.\n\nThe grammar of the Tessel language:\n\n";
  s += grammar_text();
  return s;
}

// Returns the assessment as text, or a dictionary of statistics when the options ask for it. The
// files are written only at the end, so an exception during the rounds or critiques leaves
// existing files untouched. A pair that never compiled is written too, and the assessment then
// says that it did not validate.
Value run_generation(const StrategySpec& spec, const Prompt& prompt, const std::string& model_file,
                     const std::string& data_file, const GenerateOptions& options, const ClientFactory& factory) {
  const auto t0 = std::chrono::steady_clock::now();
  // Done before anything is asked, so that a bad pair of paths costs no model call.
  check_distinct(model_file, data_file);
  Resolved r = resolve(options, factory);
  // Five rounds unless the caller says otherwise, and never fewer than one: 0 or -3 becomes 1.
  const int64_t iterations = std::max<int64_t>(1, options.iterations.value_or(5));
  PromptParts input = read_prompt(prompt);
  logging::Logger& log = logging::getLogger("tessel.genai." + spec.key);
  Usage usage;
  std::mutex usage_mutex;
  const std::string system = generation_system_prompt(spec);
  Conversation conv(*r.client, r.model, system, usage, usage_mutex, log);
  const std::string who = value(r.provider) + " model " + r.model;

  // The stock sentence is used only when there are images and no text. A prompt with both sends
  // its text along with the images.
  std::string task = trim(input.text).empty() && !input.images.empty()
                         ? "Model the optimization problem shown in the attached image(s)."
                         : "Problem description:\n\n" + input.text;
  std::string next = task;
  std::vector<ImagePart> images = std::move(input.images);
  if (spec.formulate_first) {
    report(options, "Formulating the problem (" + spec.formulation_role + ") with " + who + "...");
    conv.ask(task + "\n\nAct as " + spec.formulation_role +
                 ". First write the mathematical formulation only: the index sets, the parameters with their "
                 "values, the decision variables with their domains, the objective and every constraint. No code "
                 "yet.",
             std::move(images));
    // The images are already in the conversation's history, which is sent whole each time, so
    // attaching them again would only repeat them.
    images.clear();
    next = "Now write the Tessel model and data files for this formulation.";
  }

  // `current` is the last pair extracted from a reply, and `error` is the outcome of the latest
  // round, empty on success. They can come from different rounds: if round 4 gives a pair that
  // fails to compile and round 5 gives no blocks, the pair of round 4 is kept with the error of
  // round 5.
  std::optional<Extracted> current;
  std::optional<std::string> error;
  // Gets one entry per round, None for the round that compiled. A reply without blocks, then a
  // compile error, then a success give two texts and a None.
  Value errors = Value::list();
  bool validated = false;
  int64_t rounds = 0;
  for (int64_t round = 1; round <= iterations; ++round) {
    throw_if_call_stopped();  // a cancelled call asks nothing more
    rounds = round;
    const std::string tag = "Round " + std::to_string(round) + "/" + std::to_string(iterations);
    report(options, tag + ": asking " + who + "...");
    std::optional<Extracted> got;
    if (round == 1 && spec.candidates > 1) {
      // Several independent first answers; the compiler picks the one to go on with.
      struct Candidate {
        std::unique_ptr<Conversation> conv;
        std::optional<Extracted> ex;
        std::optional<std::string> err;
      };
      const int n = spec.candidates;
      std::vector<Candidate> cands(n);
      // The caller's stop is captured here, on the calling thread, and set again inside each job,
      // so that a job running on another thread still works under it. Each job writes only to its
      // own slot of `cands`, which therefore needs no lock.
      auto run_one = [&, stop = current_call_stop()](int i) {
        const CallStopScope scope(stop);
        // Each candidate starts from a copy of the conversation, including the formulation if
        // there was one, and does not see the others' answers.
        cands[i].conv = std::make_unique<Conversation>(conv);
        // With more than four candidates the hints repeat: index 4 gets the first one again.
        const std::string hint = kCandidateHints[i % 4];
        cands[i].ex = extract_model_and_data(cands[i].conv->ask(next + "\n\n" + hint, images));
        if (cands[i].ex) cands[i].err = validation_error(cands[i].ex->model, cands[i].ex->data);
      };
      if (spec.parallel_candidates) {
        std::vector<std::future<void>> jobs;
        for (int i = 0; i < n; ++i) jobs.push_back(std::async(std::launch::async, run_one, i));
        // get() waits for a job and rethrows its exception. The futures come from std::async with
        // the async policy, so their destructors wait too: even when one get() throws, no job
        // outlives the local variables it uses by reference.
        for (auto& j : jobs) j.get();
      } else {
        for (int i = 0; i < n; ++i) run_one(i);
      }
      int best = 0, best_score = -1;
      for (int i = 0; i < n; ++i) {
        // No blocks score 0, blocks that fail to compile 1, and a pair that compiles 2. Only a
        // higher score replaces the best, so the earliest wins a tie: scores 1, 2, 2 pick index 1,
        // reported as candidate 2.
        const int score = !cands[i].ex ? 0 : cands[i].err ? 1 : 2;
        if (score > best_score) best = i, best_score = score;
      }
      report(options, tag + ": " + std::to_string(n) + " candidates, " +
                          std::to_string(std::count_if(cands.begin(), cands.end(),
                                                       [](const Candidate& c) { return c.ex && !c.err; })) +
                          " compile; going on with candidate " + std::to_string(best + 1));
      // The winner's history replaces the common one, so a repair request refers to the answer the
      // model really gave. The other histories are dropped, but their calls and tokens remain in
      // the usage totals.
      conv = *cands[best].conv;
      got = cands[best].ex;
    } else {
      got = extract_model_and_data(conv.ask(next, std::move(images)));
    }
    // Later rounds send no images of their own. In the candidate branch the images were copied,
    // not moved, so they have to be cleared here.
    images.clear();
    if (!got) {
      error = "The reply holds no model and data.";
      errors.append(Value(*error));
      report(options, tag + ": the reply holds no model and data.");
      next = kNoBlocks;
      continue;
    }
    current = got;
    // A chosen candidate is compiled a second time here, so that both branches share the steps
    // below.
    error = validation_error(got->model, got->data);
    if (!error) {
      validated = true;
      errors.append(Value());
      report(options, tag + ": the model and data compile.");
      break;
    }
    errors.append(Value(*error));
    report(options, tag + ": the model does not compile: " + first_line(*error));
    next = repair_request(*error);
  }

  // Critiques start only from a pair that compiles. They continue the same conversation, where the
  // problem description and the latest model already stand.
  for (int c = 1; validated && c <= spec.critique_rounds; ++c) {
    throw_if_call_stopped();
    report(options, "Critique " + std::to_string(c) + "/" + std::to_string(spec.critique_rounds) + " (" +
                        spec.critic_role + ")...");
    const std::string reply = conv.ask(
        "Act as " + spec.critic_role +
        ". Check this model against the problem description: does it capture every requirement, with the right "
        "objective sense, constraints and data? If it is correct, answer exactly NO CHANGES. Otherwise name the "
        "flaws briefly and answer with the corrected model and data in two fenced code blocks.");
    std::optional<Extracted> revised = extract_model_and_data(reply);
    // Extraction alone decides: a reply that yields no pair ends the critiques, whatever its
    // wording.
    if (!revised) {
      report(options, "Critique " + std::to_string(c) + ": no changes.");
      break;
    }
    // The critiques end here and `current` keeps the last pair that compiled, so a critique cannot
    // replace a working model with a broken one.
    if (auto err = validation_error(revised->model, revised->data)) {
      report(options, "Critique " + std::to_string(c) + ": the revision does not compile and is not used: " +
                          first_line(*err));
      break;
    }
    current = revised;
    report(options, "Critique " + std::to_string(c) + ": the revised model and data compile.");
  }

  // Reached without a pair only when no round's reply held both blocks; nothing has been written
  // at this point.
  if (!current)
    throw RuntimeError("The language model gave no model and data in " + std::to_string(rounds) +
                       (rounds == 1 ? " round" : " rounds"));
  throw_if_call_stopped();  // nobody waits for these files: they must not replace another call's
  // Checked again at the write: a link made meanwhile must not turn one file into the other. Once
  // the model is there, a link to it shows as its inode.
  check_distinct(model_file, data_file);
  replace_file(model_file, current->model);
  check_distinct(model_file, data_file);
  replace_file(data_file, current->data);
  report(options, "Wrote " + model_file + " and " + data_file + ".");

  const std::string assessment =
      validated ? "The generated model and data compile (validated in round " + std::to_string(rounds) + " of " +
                      std::to_string(iterations) + ")."
                : "The generated model and data did not validate after " + std::to_string(rounds) +
                      (rounds == 1 ? " round: " : " rounds: ") + first_line(error.value_or("no model"));
  if (!options.return_statistics) return Value(assessment);
  Value stats = Value::dict();
  stats.set(Value("method"), Value(spec.key));
  stats.set(Value("provider"), Value(value(r.provider)));
  stats.set(Value("llm_model"), Value(r.model));
  // This is the limit after the minimum of one was applied, while `rounds` is the number actually
  // run. `llm_calls` can be higher than both: a formulation, three candidates and one critique
  // make 5 calls in a single round.
  stats.set(Value("iterations"), Value(static_cast<long long>(iterations)));
  stats.set(Value("rounds"), Value(static_cast<long long>(rounds)));
  stats.set(Value("llm_calls"), Value(static_cast<long long>(usage.calls)));
  stats.set(Value("validated"), Value(validated));
  stats.set(Value("errors"), errors);
  stats.set(Value("seconds"), Value(seconds_since(t0)));
  stats.set(Value("model_file"), Value(model_file));
  stats.set(Value("data_file"), Value(data_file));
  stats.set(Value("assessment"), Value(assessment));
  if (usage.prompt_tokens) stats.set(Value("prompt_tokens"), Value(static_cast<long long>(*usage.prompt_tokens)));
  if (usage.completion_tokens)
    stats.set(Value("completion_tokens"), Value(static_cast<long long>(*usage.completion_tokens)));
  if (usage.total_tokens) stats.set(Value("total_tokens"), Value(static_cast<long long>(*usage.total_tokens)));
  return stats;
}

// Writes no files: the answer and any revision come back in the returned mapping. Both files are
// read before the model is asked, so an unreadable one costs no call.
Value run_feedback(const StrategySpec& spec, const Prompt& prompt, const std::string& model_file,
                   const std::string& data_file, const GenerateOptions& options, const ClientFactory& factory) {
  Resolved r = resolve(options, factory);
  PromptParts input = read_prompt(prompt);
  const std::string model_text = read_input_file(model_file);
  const std::string data_text = read_input_file(data_file);
  logging::Logger& log = logging::getLogger("tessel.genai." + spec.key);
  Usage usage;
  std::mutex usage_mutex;
  Conversation conv(*r.client, r.model, feedback_system_prompt(spec), usage, usage_mutex, log);
  const std::string who = value(r.provider) + " model " + r.model;

  report(options, "Asking " + who + " for feedback...");
  std::string question = input.text + "\n\nModel file (" + model_file + "):\n```\n" + model_text + "\n```\n\nData file (" +
                         data_file + "):\n```\n" + data_text + "\n```";
  Value result = parse_feedback_reply(conv.ask(question, std::move(input.images)));

  // A revision is offered only when it compiles; the model gets two chances to mend it.
  for (int attempt = 0;; ++attempt) {
    // Read afresh on each pass, because `result` is replaced after every repair request.
    const std::string rm = result.get(Value("revised_model")).as_str();
    const std::string rd = result.get(Value("revised_data")).as_str();
    if (rm.empty() && rd.empty()) break;
    // A half that was not revised is taken from the file on disk, so the check covers the pair the
    // user would end up with. If only the data is revised, it is compiled with the original model.
    auto err = validation_error(rm.empty() ? model_text : rm, rd.empty() ? data_text : rd);
    if (!err) {
      report(options, "The revised model and data compile.");
      break;
    }
    report(options, "The revision does not compile: " + first_line(*err));
    // Attempts 0 and 1 each ask for a correction; at attempt 2 the third failed compile ends the
    // loop. The feedback text stays, with a note added, and both revisions are emptied so that the
    // caller cannot take them up.
    if (attempt == 2) {
      result.set(Value("feedback"),
                 Value(result.get(Value("feedback")).as_str() +
                       "\n\n(The proposed revision is not offered: it does not compile: " + first_line(*err) + ")"));
      result.set(Value("revised_model"), Value(""));
      result.set(Value("revised_data"), Value(""));
      break;
    }
    const Value before = result;
    result = parse_feedback_reply(conv.ask(
        "The Tessel compiler rejects the revised model and data:\n\n" + *err +
        "\n\nCorrect them and answer again with the JSON object {\"feedback\", \"revised_model\", \"revised_data\"}."));
    // A correction may come back with the files alone; the earlier feedback is then kept, so the
    // user's question does not lose its answer.
    if (result.get(Value("feedback")).as_str().empty()) result.set(Value("feedback"), before.get(Value("feedback")));
  }
  return result;
}

void replace_file(const std::string& path, std::string_view text) {
  // As the CLI writes its out-file: through a link to its target, into a FIFO as it is, a regular
  // file by a temporary file renamed over it.
  core::write_text(path, text);
}

}  // namespace tessel::genai
