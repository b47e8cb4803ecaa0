// The editor notebook and its bindings, edit tracking with debounced highlight passes, the
// active editor, tab switching, select-all, undo and redo.
#include "tessel/tessel_workbench/tessel_workbench.h"

namespace tessel::workbench {

// Builds both editors as pages of one notebook and connects their events: key and click releases
// go to _on_text_change, the shortcut keys to the undo, redo and select-all methods, and a tab
// switch to on_tab_changed. The widget paths kept in the members are what the other methods
// compare against and act on.
void DEVOZO::_setup_editors(const std::string& parent) {
  auto& t = tk();
  const std::string outer = parent + ".editor";
  t("ttk::frame", outer, "-relief", "flat", "-borderwidth", 0);
  // The -stretch option belongs to Tk's panedwindow, so parent has to be one.
  t(parent, "add", outer, "-stretch", "always");
  editor_notebook = outer + ".nb";
  t("ttk::notebook", editor_notebook, "-style", "Editor.TNotebook");
  t("pack", editor_notebook, "-fill", "both", "-expand", 1);
  // Shared by both editors. "-undo 1" turns on the history that _undo, _redo and the separators in
  // _replace_as_one_edit depend on.
  const std::vector<std::string> editor_options = {
      "-wrap", "none", "-undo", "1", "-font", tk_->merge_list({editor_font_family, std::to_string(current_font_size)}),
      "-bg", "#ffffff", "-fg", "#212529", "-insertbackground", "#212529", "-relief", "flat", "-bd", "0"};

  model_frame = editor_notebook + ".model";
  t("ttk::frame", model_frame, "-style", "Editor.TFrame");
  model_text = _make_scrolled_text(model_frame, editor_options);
  _replace_scrolled_text_vbar(model_text);
  t("pack", _scrolled_frame(model_text), "-fill", "both", "-expand", 1, "-padx", 5, "-pady", 5);
  auto on_model_changed = [this] {
    _on_text_change(model_text, false);
    return std::string();
  };
  auto on_data_changed = [this] {
    _on_text_change(data_text, true);
    return std::string();
  };
  bind(model_text, "<KeyRelease>", on_model_changed);
  // A click can move the caret without any key, so the caret position is refreshed here too.
  bind(model_text, "<ButtonRelease-1>", on_model_changed);
  bind(model_text, "<Control-Key-a>", [this] { return _select_all_model(); });

  data_frame = editor_notebook + ".data";
  t("ttk::frame", data_frame, "-style", "Editor.TFrame");
  data_text = _make_scrolled_text(data_frame, editor_options);
  _replace_scrolled_text_vbar(data_text);
  t("pack", _scrolled_frame(data_text), "-fill", "both", "-expand", 1, "-padx", 5, "-pady", 5);
  bind(data_text, "<KeyRelease>", on_data_changed);
  bind(data_text, "<ButtonRelease-1>", on_data_changed);
  bind(data_text, "<Control-Key-a>", [this] { return _select_all_data(); });

  // With Shift held the keysym is normally Z, but z when Caps Lock is also on, so redo is bound to
  // both.
  for (const std::string& w : {model_text, data_text}) {
    bind(w, "<Control-z>", [this] { return _undo_shortcut(); });
    bind(w, "<Control-Shift-Z>", [this] { return _redo_shortcut(); });
    bind(w, "<Control-Shift-z>", [this] { return _redo_shortcut(); });
  }
  if (is_macos()) {
    for (const std::string& w : {model_text, data_text}) {
      bind(w, "<Command-z>", [this] { return _undo_shortcut(); });
      bind(w, "<Command-Shift-Z>", [this] { return _redo_shortcut(); });
    }
  }
  _watch_editor_view(model_text);
  _watch_editor_view(data_text);
  // The order of the two adds matters: the model page gets index 0, and the tab tests here and in
  // the save commands read 0 as the model.
  t(editor_notebook, "add", model_frame, "-text", "Model");
  t(editor_notebook, "add", data_frame, "-text", "Data");
  bind(editor_notebook, "<<NotebookTabChanged>>", [this] {
    on_tab_changed();
    return std::string();
  });
  editor_frame = outer;
}

void DEVOZO::_on_text_change(const std::string& text_widget, bool is_data) {
  _update_caret_position(text_widget);
  _schedule_highlight(text_widget, is_data);
}

// Each call restarts the widget's timers, so a pass runs only after a pause: with an idle delay of
// 800 ms, keys at 0 and 500 ms give one validating pass at about 1300 ms. Data text also gets an
// earlier pass without validation; model text has only the validating one. The text is marked
// stale even during shutdown, when no timer is started.
void DEVOZO::_schedule_highlight(const std::string& text_widget, bool is_data) {
  _mark_highlight_stale(text_widget);
  if (_shutting_down) return;
  _cancel_scheduled_highlight(text_widget, "fast");
  _cancel_scheduled_highlight(text_widget, "validate");
  if (is_data) {
    // Timers are keyed by widget and kind, so editing one editor leaves the other's passes
    // pending. The lambda copies text_widget because it runs after this call has returned.
    _highlight_after_ids[{text_widget, "fast"}] =
        tk_->after(_highlight_debounce_ms, [this, text_widget] { _run_scheduled_highlight(text_widget, true, false); });
    _highlight_after_ids[{text_widget, "validate"}] = tk_->after(
        _highlight_validate_idle_ms, [this, text_widget] { _run_scheduled_highlight(text_widget, true, true); });
  } else {
    _highlight_after_ids[{text_widget, "validate"}] = tk_->after(
        _highlight_validate_idle_ms, [this, text_widget] { _run_scheduled_highlight(text_widget, false, true); });
  }
}

void DEVOZO::_cancel_scheduled_highlight(const std::string& text_widget, const std::string& kind) {
  auto it = _highlight_after_ids.find({text_widget, kind});
  if (it == _highlight_after_ids.end()) return;
  // Copied first, because erasing the entry invalidates the iterator.
  const std::string id = it->second;
  _highlight_after_ids.erase(it);
  if (id.empty()) return;
  try {
    tk_->after_cancel(id);
  } catch (const std::exception&) {
  }
}

// Asks for the selected page's path, then turns it into a position. Throws if Tk reports an error
// or the answer is not a number; _get_active_editor then falls back to the model.
int DEVOZO::_selected_tab_index() {
  const std::string tab = tk()(editor_notebook, "select");
  return std::stoi(tk()(editor_notebook, "index", tab));
}

std::string DEVOZO::_get_active_editor() {
  try {
    return _selected_tab_index() == 0 ? model_text : data_text;
  } catch (const std::exception&) {
    return model_text;
  }
}

// Focus decides first, so undo and redo act on the editor being typed in. When focus is elsewhere,
// such as the output pane, the selected tab decides.
std::string DEVOZO::_get_active_text_widget() {
  std::string focus;
  try {
    focus = tk()("focus");
  } catch (const std::exception&) {
    focus.clear();
  }
  if (focus == model_text || focus == data_text) return focus;
  return _selected_tab_index() == 0 ? model_text : data_text;
}

void DEVOZO::on_tab_changed() {
  const bool model = _selected_tab_index() == 0;
  const std::string& w = model ? model_text : data_text;
  tk()("focus", w);
  // Called directly instead of through the timers, so the newly shown editor is up to date at
  // once.
  highlight(w, !model);  // refreshes the status bar's fields
}

namespace {
std::string select_all(tk::Interp& t, const std::string& w) {
  // "end" lies past the newline Tk keeps after the last line: for "a\nb\nc" the selection runs
  // from 1.0 to 4.0.
  t(w, "tag", "add", "sel", "1.0", "end");
  t(w, "mark", "set", "insert", "1.0");
  t(w, "see", "insert");
  // Stops Tk from running the Text class's own binding for the same key afterwards.
  return "break";
}
}  // namespace

std::string DEVOZO::_select_all_model() { return select_all(tk(), model_text); }

std::string DEVOZO::_select_all_data() { return select_all(tk(), data_text); }

// Tk raises an error when the undo stack is empty; it is swallowed and the caret and highlight
// refresh still runs.
void DEVOZO::_undo() {
  const std::string w = _get_active_text_widget();
  try {
    tk()(w, "edit", "undo");
  } catch (const tk::TclError&) {
    // nothing to undo
  }
  _on_text_change(w, w == data_text);
}

// The separators on both sides keep the deletion and insertion together as one undo step, apart
// from typing before or after it.
void DEVOZO::_replace_as_one_edit(const std::string& text_widget, const std::string& from, const std::string& to,
                                  const std::string& text) {
  auto& t = tk();
  t(text_widget, "edit", "separator");
  t(text_widget, "replace", from, to, text);
  t(text_widget, "edit", "separator");
}

// Pending passes are cancelled and none is scheduled, so callers run highlight themselves, as
// open_into and new_model do.
void DEVOZO::_set_editor_text(const std::string& text_widget, const std::string& text) {
  _cancel_scheduled_highlight(text_widget, "fast");
  _cancel_scheduled_highlight(text_widget, "validate");
  _mark_highlight_stale(text_widget);  // a worker's findings on the old text are dropped
  // "end-1c" leaves out the final newline that Tk itself maintains.
  _replace_as_one_edit(text_widget, "1.0", "end-1c", text);
}

// A new edit after an undo empties Tk's redo stack, so redo then changes nothing and only the
// refresh runs.
void DEVOZO::_redo() {
  const std::string w = _get_active_text_widget();
  try {
    tk()(w, "edit", "redo");
  } catch (const tk::TclError&) {
    // nothing to redo
  }
  _on_text_change(w, w == data_text);
}

}  // namespace tessel::workbench
