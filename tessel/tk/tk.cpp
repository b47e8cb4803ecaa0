#include "tessel/tk/tk.h"

#include <tcl.h>
#include <tk.h>

#include <cstdio>
#include <deque>
#include <iostream>
#include <mutex>
#include <sstream>

namespace tessel::tk {

struct PostState {
  std::mutex mutex;
  bool closed = false;
  Tcl_ThreadId thread{};
};

namespace {

struct CommandData {
  Command fn;
};

struct PostEvent {
  Tcl_Event header;  // first, as Tcl requires
  std::shared_ptr<PostState>* state;
  std::function<void()>* fn;
};

int run_posted(Tcl_Event* ev, int /*flags*/) {
  auto* pe = reinterpret_cast<PostEvent*>(ev);
  std::unique_ptr<std::shared_ptr<PostState>> state(pe->state);
  std::unique_ptr<std::function<void()>> fn(pe->fn);
  bool closed;
  {
    std::lock_guard<std::mutex> lock((*state)->mutex);
    closed = (*state)->closed;
  }
  if (!closed) {
    try {
      (*fn)();
    } catch (const std::exception& e) {
      std::cerr << "Exception in posted callback: " << e.what() << std::endl;
    } catch (...) {
      std::cerr << "Exception in posted callback" << std::endl;
    }
  }
  return 1;
}

int dispatch(ClientData data, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]) {
  auto* cd = static_cast<CommandData*>(data);
  Args args;
  args.reserve(objc > 0 ? objc - 1 : 0);
  for (int i = 1; i < objc; ++i) {
    int n = 0;
    const char* s = Tcl_GetStringFromObj(objv[i], &n);
    args.push_back(from_tcl(std::string_view(s, n)));
  }
  std::string message;
  try {
    std::string r = cd->fn(args);
    std::string t = to_tcl(r);
    Tcl_SetObjResult(interp, Tcl_NewStringObj(t.data(), static_cast<int>(t.size())));
    return TCL_OK;
  } catch (const std::exception& e) {
    message = e.what();
  } catch (...) {
    message = "unknown C++ exception";
  }
  std::string t = to_tcl(message);
  Tcl_SetObjResult(interp, Tcl_NewStringObj(t.data(), static_cast<int>(t.size())));
  return TCL_ERROR;
}

void delete_data(ClientData data) { delete static_cast<CommandData*>(data); }

bool needs_from_tcl(std::string_view s) {
  for (size_t i = 0; i + 1 < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    const auto d = static_cast<unsigned char>(s[i + 1]);
    if (c == 0xC0 && d == 0x80) return true;
    if (c == 0xED && d >= 0xA0) return true;  // a surrogate half
  }
  return false;
}

std::once_flag tcl_once;

}  // namespace

std::string word(double v) {
  std::ostringstream os;
  os.precision(17);
  os << v;
  return os.str();
}

std::string to_tcl(std::string_view utf8) {
  if (utf8.find('\0') == std::string_view::npos) return std::string(utf8);
  std::string out;
  out.reserve(utf8.size() + 8);
  for (char c : utf8) {
    if (c == '\0') {
      out += "\xC0\x80";
    } else {
      out += c;
    }
  }
  return out;
}

std::string from_tcl(std::string_view tcl) {
  if (!needs_from_tcl(tcl)) return std::string(tcl);
  Tcl_Encoding enc = Tcl_GetEncoding(nullptr, "utf-8");
  Tcl_DString ds;
  Tcl_UtfToExternalDString(enc, tcl.data(), static_cast<int>(tcl.size()), &ds);
  std::string out(Tcl_DStringValue(&ds), Tcl_DStringLength(&ds));
  Tcl_DStringFree(&ds);
  Tcl_FreeEncoding(enc);
  return out;
}

Interp::Interp() : post_state_(std::make_shared<PostState>()) {
  std::call_once(tcl_once, [] { Tcl_FindExecutable(nullptr); });
  interp_ = Tcl_CreateInterp();
  if (Tcl_Init(interp_) != TCL_OK || Tk_Init(interp_) != TCL_OK) {
    std::string msg = Tcl_GetStringResult(interp_);
    Tcl_DeleteInterp(interp_);
    interp_ = nullptr;
    throw TclError(msg);
  }
  post_state_->thread = Tcl_GetCurrentThread();
  // Errors of event callbacks go to standard error, never to Tk's dialog.
  create_command_named("::tessel_bgerror", [](const Args& a) -> std::string {
    std::string info = a.empty() ? std::string() : a[0];
    if (a.size() > 1) {
      // the options dictionary: find -errorinfo
      const std::string& opts = a[1];
      const std::string key = "-errorinfo ";
      auto p = opts.find(key);
      if (p != std::string::npos) info = opts.substr(p + key.size());
    }
    std::cerr << "Exception in Tk callback\n" << info << std::endl;
    return "";
  });
  call({"interp", "bgerror", "", "::tessel_bgerror"});
}

Interp::~Interp() {
  {
    std::lock_guard<std::mutex> lock(post_state_->mutex);
    post_state_->closed = true;
  }
  if (interp_) {
    if (main_window_alive()) Tcl_Eval(interp_, "destroy .");
    Tcl_DeleteInterp(interp_);
    // Run what is left of the deletion (Tk's own idle handlers of the destroyed windows).
    for (int i = 0; i < 10000 && Tcl_DoOneEvent(TCL_DONT_WAIT | TCL_ALL_EVENTS); ++i) {
    }
  }
}

std::string Interp::result_text() {
  int n = 0;
  const char* s = Tcl_GetStringFromObj(Tcl_GetObjResult(interp_), &n);
  return from_tcl(std::string_view(s, n));
}

std::string Interp::call(const std::vector<std::string>& words) {
  std::vector<Tcl_Obj*> objs;
  objs.reserve(words.size());
  for (const auto& w : words) {
    std::string t = to_tcl(w);
    Tcl_Obj* o = Tcl_NewStringObj(t.data(), static_cast<int>(t.size()));
    Tcl_IncrRefCount(o);
    objs.push_back(o);
  }
  const int code = Tcl_EvalObjv(interp_, static_cast<int>(objs.size()), objs.data(), TCL_EVAL_GLOBAL);
  std::string r = result_text();
  for (Tcl_Obj* o : objs) Tcl_DecrRefCount(o);
  if (code == TCL_ERROR) throw TclError(r);
  return r;
}

std::string Interp::eval(const std::string& script) {
  const int code = Tcl_EvalEx(interp_, script.c_str(), -1, TCL_EVAL_GLOBAL);
  std::string r = result_text();
  if (code == TCL_ERROR) throw TclError(r);
  return r;
}

std::string Interp::create_command(Command fn, std::string_view prefix) {
  std::string name = "::tessel_" + std::string(prefix) + std::to_string(++next_id_);
  create_command_named(name, std::move(fn));
  return name;
}

void Interp::create_command_named(const std::string& name, Command fn) {
  auto* cd = new CommandData{std::move(fn)};
  Tcl_CreateObjCommand(interp_, name.c_str(), dispatch, cd, delete_data);
}

void Interp::delete_command(const std::string& name) { Tcl_DeleteCommand(interp_, name.c_str()); }

void Interp::set_var(const std::string& name, std::string_view value) {
  std::string t = to_tcl(value);
  if (!Tcl_SetVar2Ex(interp_, name.c_str(), nullptr, Tcl_NewStringObj(t.data(), static_cast<int>(t.size())),
                     TCL_GLOBAL_ONLY | TCL_LEAVE_ERR_MSG)) {
    throw TclError(result_text());
  }
}

std::string Interp::get_var(const std::string& name) {
  Tcl_Obj* o = Tcl_GetVar2Ex(interp_, name.c_str(), nullptr, TCL_GLOBAL_ONLY | TCL_LEAVE_ERR_MSG);
  if (!o) throw TclError(result_text());
  int n = 0;
  const char* s = Tcl_GetStringFromObj(o, &n);
  return from_tcl(std::string_view(s, n));
}

bool Interp::var_exists(const std::string& name) {
  return Tcl_GetVar2Ex(interp_, name.c_str(), nullptr, TCL_GLOBAL_ONLY) != nullptr;
}

// A one-shot command: it deletes itself before it runs (the deletion frees the lambda, so
// what runs is kept in locals first).
std::string Interp::one_shot(std::function<void()> fn, std::string_view prefix) {
  auto fnp = std::make_shared<std::function<void()>>(std::move(fn));
  auto name = std::make_shared<std::string>();
  *name = create_command(
      [this, fnp, name](const Args&) -> std::string {
        const auto keep = fnp;
        const std::string self = *name;
        Interp* owner = this;
        owner->delete_command(self);
        (*keep)();
        return "";
      },
      prefix);
  return *name;
}

std::string Interp::after(int ms, std::function<void()> fn) {
  return call({"after", std::to_string(ms < 0 ? 0 : ms), one_shot(std::move(fn), "after")});
}

std::string Interp::after_idle(std::function<void()> fn) { return call({"after", "idle", one_shot(std::move(fn), "idle")}); }

void Interp::after_cancel(const std::string& id) {
  // The script of a pending timer is the name of its command: delete that command too.
  std::string script;
  try {
    std::vector<std::string> info = split_list(call({"after", "info", id}));
    if (!info.empty()) script = info[0];
  } catch (const TclError&) {
    return;  // already fired or unknown
  }
  call({"after", "cancel", id});
  if (script.rfind("::tessel_", 0) == 0) delete_command(script);
}

void Interp::bind(const std::string& tag, const std::string& sequence, Command fn, bool add,
                  const std::vector<std::string>& substitutions) {
  const std::string name = create_command(std::move(fn), "bind");
  // The script holds only our command name and Tk's % fields, never user text.
  std::string script = "if {[" + name;
  for (const auto& s : substitutions) script += " " + s;
  script += "] eq \"break\"} break";
  call({"bind", tag, sequence, (add ? "+" : "") + script});
}

std::vector<std::string> Interp::split_list(const std::string& list) {
  std::string t = to_tcl(list);
  Tcl_Obj* o = Tcl_NewStringObj(t.data(), static_cast<int>(t.size()));
  Tcl_IncrRefCount(o);
  int n = 0;
  Tcl_Obj** elems = nullptr;
  if (Tcl_ListObjGetElements(interp_, o, &n, &elems) != TCL_OK) {
    Tcl_DecrRefCount(o);
    throw TclError(result_text());
  }
  std::vector<std::string> out;
  out.reserve(n);
  for (int i = 0; i < n; ++i) {
    int len = 0;
    const char* s = Tcl_GetStringFromObj(elems[i], &len);
    out.push_back(from_tcl(std::string_view(s, len)));
  }
  Tcl_DecrRefCount(o);
  return out;
}

std::string Interp::merge_list(const std::vector<std::string>& words) {
  Tcl_Obj* list = Tcl_NewListObj(0, nullptr);
  Tcl_IncrRefCount(list);
  for (const auto& w : words) {
    std::string t = to_tcl(w);
    Tcl_ListObjAppendElement(nullptr, list, Tcl_NewStringObj(t.data(), static_cast<int>(t.size())));
  }
  int n = 0;
  const char* s = Tcl_GetStringFromObj(list, &n);
  std::string out = from_tcl(std::string_view(s, n));
  Tcl_DecrRefCount(list);
  return out;
}

bool Interp::do_one_event(bool wait) { return Tcl_DoOneEvent(wait ? TCL_ALL_EVENTS : (TCL_ALL_EVENTS | TCL_DONT_WAIT)) != 0; }

void Interp::update() {
  while (Tcl_DoOneEvent(TCL_ALL_EVENTS | TCL_DONT_WAIT)) {
  }
}

void Interp::update_idletasks() { call({"update", "idletasks"}); }

bool Interp::main_window_alive() const { return interp_ && Tk_MainWindow(interp_) != nullptr; }

void Interp::mainloop() {
  quit_ = false;
  while (!quit_ && main_window_alive()) Tcl_DoOneEvent(TCL_ALL_EVENTS);
}

bool Interp::exists(const std::string& widget) {
  try {
    return call({"winfo", "exists", widget}) == "1";
  } catch (const TclError&) {
    return false;
  }
}

Poster Interp::poster() { return Poster(post_state_); }

bool Poster::post(std::function<void()> fn) const {
  if (!state_) return false;
  std::lock_guard<std::mutex> lock(state_->mutex);
  if (state_->closed) return false;
  auto* ev = static_cast<PostEvent*>(static_cast<void*>(Tcl_Alloc(sizeof(PostEvent))));
  ev->header.proc = run_posted;
  ev->header.nextPtr = nullptr;
  ev->state = new std::shared_ptr<PostState>(state_);
  ev->fn = new std::function<void()>(std::move(fn));
  Tcl_ThreadQueueEvent(state_->thread, &ev->header, TCL_QUEUE_TAIL);
  Tcl_ThreadAlert(state_->thread);
  return true;
}

}  // namespace tessel::tk
