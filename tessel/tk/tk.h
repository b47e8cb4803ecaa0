// A small C++ layer over the Tcl/Tk 8.6 C library: one interpreter with Tk, commands given as
// separate words, C++ callbacks registered as Tcl commands, variables, timers, bindings and a
// thread-safe way to post work to the event loop.
#ifndef TESSEL_TK_TK_H
#define TESSEL_TK_TK_H

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

struct Tcl_Interp;

namespace tessel::tk {

// An error that Tcl reported (the counterpart of tkinter's TclError).
class TclError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Tcl keeps NUL as C0 80 and may keep characters beyond the BMP as surrogate pairs; these two
// turn standard UTF-8 into Tcl's form and back, so text crosses the boundary without loss.
std::string to_tcl(std::string_view utf8);
std::string from_tcl(std::string_view tcl);

// The arguments a Tcl command receives (the command name excluded), as UTF-8.
using Args = std::vector<std::string>;
// A command returns its result text; "break" from a binding stops the later bind tags.
using Command = std::function<std::string(const Args&)>;

// Text of one word of a command.
inline std::string word(std::string_view s) { return std::string(s); }
inline std::string word(const std::string& s) { return s; }
inline std::string word(const char* s) { return std::string(s); }
inline std::string word(bool b) { return b ? "1" : "0"; }
template <class T>
  requires std::is_integral_v<T>
std::string word(T v) {
  return std::to_string(v);
}
std::string word(double v);

class Poster;

class Interp {
 public:
  // Creates a Tcl interpreter and loads Tk into it (the main window "."). Throws TclError when
  // Tk cannot start (no display). bgerror prints to standard error.
  Interp();
  ~Interp();
  Interp(const Interp&) = delete;
  Interp& operator=(const Interp&) = delete;

  Tcl_Interp* raw() const { return interp_; }

  // Evaluates one command given as separate words; returns its result, throws TclError.
  std::string call(const std::vector<std::string>& words);
  template <class... A>
  std::string operator()(const A&... a) {
    return call(std::vector<std::string>{word(a)...});
  }
  // Evaluates a script of our own (never user text).
  std::string eval(const std::string& script);

  // Registers fn as a new Tcl command of a unique name, which is returned. C++ exceptions are
  // caught at the boundary and become Tcl errors.
  std::string create_command(Command fn, std::string_view prefix = "cb");
  void create_command_named(const std::string& name, Command fn);
  void delete_command(const std::string& name);

  // Global variables.
  void set_var(const std::string& name, std::string_view value);
  std::string get_var(const std::string& name);
  bool var_exists(const std::string& name);

  // One-shot timers; the ids are Tk's "after#N" texts. Cancelling a fired id is harmless.
  std::string after(int ms, std::function<void()> fn);
  std::string after_idle(std::function<void()> fn);
  void after_cancel(const std::string& id);

  // bind tag sequence: fn gets the values of the substitutions (e.g. "%W"); a result "break"
  // stops the later bind tags. add=true keeps the bindings already there ("+").
  void bind(const std::string& tag, const std::string& sequence, Command fn, bool add = false,
            const std::vector<std::string>& substitutions = {});

  // Tcl list <-> words.
  std::vector<std::string> split_list(const std::string& list);
  std::string merge_list(const std::vector<std::string>& words);

  // Event loop.
  bool do_one_event(bool wait);  // true when an event was handled
  void update();                 // every pending event, idle callbacks included
  void update_idletasks();
  void mainloop();  // until quit() or the main window is destroyed
  void quit() { quit_ = true; }

  bool exists(const std::string& widget);  // winfo exists
  bool main_window_alive() const;

  // A handle through which any thread may post work to this interpreter's event loop.
  Poster poster();

 private:
  std::string result_text();
  std::string one_shot(std::function<void()> fn, std::string_view prefix);

  Tcl_Interp* interp_ = nullptr;
  unsigned long next_id_ = 0;
  bool quit_ = false;
  std::shared_ptr<struct PostState> post_state_;
};

// Posts callables from any thread to the event loop of one interpreter. After the interpreter
// is gone, post() drops the work and returns false.
class Poster {
 public:
  Poster() = default;
  bool post(std::function<void()> fn) const;

 private:
  friend class Interp;
  explicit Poster(std::shared_ptr<PostState> s) : state_(std::move(s)) {}
  std::shared_ptr<PostState> state_;
};

}  // namespace tessel::tk

#endif
