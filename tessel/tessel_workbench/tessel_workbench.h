// The desktop workbench: the window DEVOZO with its menus, panes, editors, status bar, settings
// and appearance. Every subsystem writes methods of this one class; one source file each.
#ifndef TESSEL_TESSEL_WORKBENCH_TESSEL_WORKBENCH_H
#define TESSEL_TESSEL_WORKBENCH_TESSEL_WORKBENCH_H

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tessel/pyvalue/pyvalue.h"
#include "tessel/tk/tk.h"

namespace tessel::workbench {

inline constexpr const char* APP_NAME = "corvid";
inline constexpr const char* CONFIG_FILENAME = "settings.json";

// Token type -> colour; the order is the order of tag creation, hence Tk tag priority.
extern const std::vector<std::pair<std::string, std::string>> TOKEN_COLORS;
// The generation methods: (menu label, strategy key); the first is the default.
extern const std::vector<std::pair<std::string, std::string>>& GENAI_METHODS;

// The one running long operation.
struct _ForegroundOperation {
  std::string kind;
  std::string label;
  std::string session_id;
  std::optional<std::string> solver_choice;
  std::optional<std::string> model_file;
  std::optional<std::string> data_file;
  bool explain_after_solve = false;
  std::atomic<bool> cancel_requested{false};
};
using ForegroundOperation = std::shared_ptr<_ForegroundOperation>;

// set/get of the status message, as one Tk string variable would offer them.
class _StatusVarProxy {
 public:
  _StatusVarProxy() = default;
  _StatusVarProxy(std::function<void(const std::string&)> setter, std::function<std::string()> getter)
      : _setter(std::move(setter)), _getter(std::move(getter)) {}
  void set(const std::string& value) const { _setter(value); }
  std::string get() const { return _getter(); }

 private:
  std::function<void(const std::string&)> _setter;
  std::function<std::string()> _getter;
};

// The modal dialogs and the browser, behind one seam so that tests never block.
class Dialogs {
 public:
  virtual ~Dialogs() = default;
  virtual void showinfo(tk::Interp& tk, const std::string& title, const std::string& message);
  virtual void showerror(tk::Interp& tk, const std::string& title, const std::string& message);
  virtual void showwarning(tk::Interp& tk, const std::string& title, const std::string& message);
  // Opens the address in the default browser; throws on a failure the platform reports.
  virtual void open_url(const std::string& url);
  // File dialogs: (label, pattern) pairs in order; an empty answer means cancelled.
  using FileTypes = std::vector<std::pair<std::string, std::string>>;
  virtual std::string askopenfilename(tk::Interp& tk, const FileTypes& filetypes);
  virtual std::string asksaveasfilename(tk::Interp& tk, const std::string& defaultextension,
                                        const FileTypes& filetypes, const std::string& initialfile = "");
  // The multiple-selection open dialog (no parent, no initial folder); empty means cancelled.
  virtual std::vector<std::string> askopenfilenames(tk::Interp& tk, const std::string& title,
                                                    const FileTypes& filetypes);
  // A yes/no question; true only for "yes".
  virtual bool askyesno(tk::Interp& tk, const std::string& title, const std::string& message);
  // Unsaved edits at close: "save", "discard" or "cancel" (also for a dialog closed otherwise).
  virtual std::string ask_save_discard_cancel(tk::Interp& tk, const std::string& title, const std::string& message);
};

// The model lists of the three providers, asked by the background discovery.
struct ModelListings {
  std::function<std::vector<std::string>()> openai, google, ollama;
};

struct Options {
  bool debug = false;
  // The platform identifier; "darwin" is macOS. Empty: the build's own platform.
  std::string platform;
  std::shared_ptr<Dialogs> dialogs;  // empty: Tk's own dialogs
  std::optional<ModelListings> listings;  // empty: the generative package's listings
  bool image_reader = true;  // false: behave as if no image reader could be loaded
};

// A match or a range: offsets in Tk characters (UTF-16 units) into an editor's text.
struct Span {
  int64_t start = 0;
  int64_t end = 0;
  bool operator==(const Span&) const = default;
};

// Line starts of one highlighting pass and the offset -> "line.col" conversion over them.
class FastIndex {
 public:
  explicit FastIndex(std::string_view code);  // counts Tk characters
  std::string operator()(int64_t pos) const;
  // The offset of a normalised Tk index "line.col" (columns count Tk characters).
  int64_t offset(const std::string& index) const;
  int64_t length() const { return length_; }
  // Lines of the text (a final newline opens one more, empty line).
  int64_t lines() const { return static_cast<int64_t>(line_starts_.size()); }
  // The offset where line (from 1) begins; the length beyond the last line.
  int64_t line_start(int64_t line) const;

 private:
  std::vector<int64_t> line_starts_;
  int64_t length_ = 0;
};

// The message without its repair hint (" Hint:" first, else "\nHint:"), trimmed.
std::optional<std::string> _strip_hint(const std::optional<std::string>& message);

// Writes text to path unless the file already reads as that text; true when it wrote. A file
// of the scratch folder "tmp" of the working folder is the workbench's own: it is written by
// write_replacing, and a link there is replaced, never written through.
bool write_if_changed(const std::string& path, const std::string& text);

// Writes text to a new temporary file beside path, created exclusively (never through a link),
// and renames it over path: a link at path is replaced and its target keeps its bytes, and a
// failed write leaves the old file whole. A regular file keeps its mode; a new one gets `mode`
// less the umask. The temporary file (path + ".tmp." + 6 characters) is locked while it is
// written, so that a later start can tell one left by a killed writer from one being written.
void write_replacing(const std::string& path, std::string_view text, unsigned mode = 0666);

// Writes all of text to fd; false (errno set) on a failure.
bool write_all_fd(int fd, std::string_view text);

// Moves an unreadable stored file aside as "<path>.corrupt", or "<path>.corrupt-<n>" when that
// name is taken (never over another file), so that the next save cannot destroy it: a regular
// file, or with links_too also a symbolic link itself (what it points to is never touched). The
// new name, or nothing when the file stayed where it was.
std::optional<std::string> set_aside_unreadable(const std::string& path, bool links_too = false);

class FindReplaceDialog;

// A ttk layout without its focus elements (their children take their place).
std::vector<std::string> _strip_focus_from_ttk_layout(tk::Interp& tk, const std::vector<std::string>& layout);

class DEVOZO {
 public:
  explicit DEVOZO(Options options = {});
  ~DEVOZO();
  DEVOZO(const DEVOZO&) = delete;
  DEVOZO& operator=(const DEVOZO&) = delete;

  void mainloop();
  tk::Interp& tk() { return *tk_; }

  // --- window construction, module facilities (window.cpp) ---
  bool debug = false;
  std::string platform;
  bool is_macos() const { return platform == "darwin"; }
  std::optional<std::string> model_file, data_file;
  int current_font_size = 12;
  std::string editor_font_family, interface_font_family, interface_button_font = "TkDefaultFont";

  // Tk variable names.
  const std::string solver = "::solver";
  const std::string theme_var = "::theme_var";
  const std::string show_genai_panel_var = "::show_genai_panel_var";
  const std::string verbose_llm_var = "::verbose_llm_var";
  const std::string font_size_var = "::font_size_var";
  const std::string genai_method_var = "::genai_method_var";
  const std::string genai_selection_var = "::genai_selection_var";
  const std::string genai_panel_mode_var = "::genai_panel_mode_var";
  const std::string status_message_var = "::status_message_var";
  const std::string status_syntax_var = "::status_syntax_var";
  const std::string status_caret_var = "::status_caret_var";
  const std::string status_solver_var = "::status_solver_var";
  const std::string status_genai_var = "::status_genai_var";
  const std::string status_runtime_var = "::status_runtime_var";
  std::string var(const std::string& name);
  void set_var(const std::string& name, std::string_view value);

  // --- settings file (settings.cpp) ---
  std::string _config_path;
  void _init_settings_storage();
  Value _load_settings();
  void _save_settings();

  // --- menus, shortcuts, help links (menus.cpp) ---
  std::string menubar, run_menu, genai_menu;
  void _setup_menu();
  std::string _accel(const std::string& key) const;
  std::optional<int> _find_run_stop_menu_index();
  void _set_run_menu_running(bool running);
  void _open_url(const std::string& url);
  void _bind_shortcuts();
  std::string _new_model_shortcut();
  std::string _run_model_shortcut();
  std::string _find_shortcut();
  std::string _undo_shortcut();
  std::string _redo_shortcut();
  std::string save_current_buffer();
  std::string save_current_buffer_as();
  static const std::string USER_GUIDE_URL, EXAMPLES_URL, SITE_URL;

  // --- status bar (status_bar.cpp) ---
  std::string status_bar;
  std::vector<std::string> status_bar_labels;
  _StatusVarProxy status_var;
  bool has_status_bar() const { return !status_bar.empty(); }
  void _setup_status_bar();
  void _set_status_message(const std::string& message);
  void _refresh_status_context();
  bool _status_syntax_fit_pending = false;
  void _schedule_status_syntax_fit();
  void _fit_status_syntax();

  // --- panes, side-panel width, output pane (panes.cpp) ---
  std::string editor_output_paned, top_row_paned, bottom_row_paned, output_frame, output_text;
  int _side_panel_width = 300;
  int _initial_genai_panel_width = 300;
  bool _genai_panel_visible = true;
  bool _initial_main_pane_ratio_applied = false;
  std::optional<std::string> _panel_resize_after_id;
  void _setup_panes();
  // A scrolled text in parent (frame parent.st holding text and classic scrollbar); returns the text.
  std::string _make_scrolled_text(const std::string& parent, const std::vector<std::string>& options);
  std::string _scrolled_frame(const std::string& text_widget);
  void _setup_output(const std::string& parent);
  void _place_side_panel_width(const std::string& paned, int side_width);
  void _sync_side_panel_width(int side_width);
  void _sync_side_panel_width_from_top();
  void _sync_side_panel_width_from_bottom();
  void _stabilize_initial_side_panel_width(int attempts = 6);
  void _on_main_paned_configure();
  void _apply_initial_main_pane_ratio();
  void _on_window_resize(const std::optional<std::string>& widget);
  void _apply_panel_resize_sync();

  // --- About box and closing (closing.cpp) ---
  void show_about();
  bool _shutting_down = false;
  void _on_close();
  // "Model", "Data": the editors whose text is neither in their file nor in a session snapshot.
  std::vector<std::string> _editors_with_unkept_edits();
  // Before an action that drops the text of some of editors ("Model", "Data"): when they hold
  // unkept edits, asks Save, Discard or Cancel ("... Save them before <before>?"). True when the
  // action may go on: nothing to ask, Discard, or every such editor saved.
  bool _keep_unkept_edits(const std::vector<std::string>& editors, const std::string& before);

  // --- editors (editors.cpp): notebook, bindings, active editor, undo/redo, scheduling ---
  std::string editor_frame, editor_notebook, model_frame, data_frame, model_text, data_text;
  int _highlight_debounce_ms = 150;
  int _highlight_validate_idle_ms = 800;
  std::map<std::pair<std::string, std::string>, std::string> _highlight_after_ids;
  void _setup_editors(const std::string& parent);
  void _on_text_change(const std::string& text_widget, bool is_data = false);
  void _schedule_highlight(const std::string& text_widget, bool is_data);
  void _cancel_scheduled_highlight(const std::string& text_widget, const std::string& kind);
  void _run_scheduled_highlight(const std::string& text_widget, bool is_data, bool validate);
  std::string _get_active_editor();
  std::string _get_active_text_widget();
  void on_tab_changed();
  std::string _select_all_model();
  std::string _select_all_data();
  void _undo();
  void _redo();
  int _selected_tab_index();
  // Replaces from..to by text as one undo step of its own: separators before and after it, so
  // that neither the typing before nor the typing after joins it (Tk sets none before a replace
  // that follows an undone replace).
  void _replace_as_one_edit(const std::string& text_widget, const std::string& from, const std::string& to,
                            const std::string& text);
  // Puts text in place of the editor's whole text as one undo step and drops the highlighting
  // passes still scheduled or at work on the old text; the caller highlights the new one.
  void _set_editor_text(const std::string& text_widget, const std::string& text);

  // --- highlighting, validation, caret and syntax status (highlight.cpp) ---
  std::map<std::string, std::optional<std::string>> _last_syntax_error_by_widget;
  std::optional<std::string> _last_syntax_error;
  void _setup_tag_configs();
  void highlight(const std::string& text_widget, bool is_data = false, bool validate = true);
  // Per editor: what the last pass found (ranges and error) and the part of the text tagged.
  // Only the lines and columns in view, with a margin, carry token tags; scrolling tags more.
  struct HighlightState;
  std::map<std::string, std::shared_ptr<HighlightState>> _highlight_states;
  int _highlight_analyses = 0;  // passes that lexed or matched a text; the others reused a pass
  // Edits seen per editor: a scheduled pass analyses off the event loop and is dropped when an
  // edit came after its copy of the text.
  std::map<std::string, uint64_t> _highlight_edits;
  struct HighlightWorkers;
  std::shared_ptr<HighlightWorkers> _highlight_workers;
  void _watch_editor_view(const std::string& text_widget);
  void _on_editor_view_changed(const std::string& text_widget);
  void _mark_highlight_stale(const std::string& text_widget);
  void _update_caret_position(const std::string& text_widget);

  // --- Find and Replace (find_replace.cpp) ---
  std::shared_ptr<FindReplaceDialog> _open_find_replace_dialog(bool replace = false);
  std::vector<std::shared_ptr<FindReplaceDialog>> _find_dialogs;

  // --- appearance (appearance.cpp) ---
  std::string style_theme;  // the theme the style object is on
  void _create_style(const std::string& theme);  // a new style object on that theme
  void _configure_macos_application_identity(const std::string& app_name);
  void _apply_macos_theme_appearance(const std::string& theme_name);
  void _set_icon();
  void _apply_theme_colors();
  void set_theme(const std::string& theme_name);
  std::function<void()> _make_theme_cmd(const std::string& theme);
  void _change_font_size(int size);
  std::function<void()> _make_change_font_cmd(int size);
  void _replace_scrolled_text_vbar(const std::string& text_widget);
  void _configure_tk_scrollbar(const std::string& scrollbar, const std::string& thumb_bg, const std::string& active_bg,
                               const std::string& trough_bg, const std::string& border_color);
  void _bind_autohide_vertical_scrollbar(const std::string& widget, const std::string& scrollbar,
                                         std::function<void()> on_toggle = {});
  std::map<std::string, std::string> vbar;  // scrolled text -> its scrollbar

  // --- foreground operations, files, solve runs (operations.cpp; files and solves come later) ---
  ForegroundOperation _active_operation;
  struct SolverProcess {
    virtual ~SolverProcess() = default;
    virtual bool is_alive() = 0;
    // Ends the child and everything it started, and waits until it is reaped.
    virtual void terminate() {}
  };
  std::shared_ptr<SolverProcess> _solver_process;
  struct SolverQueue;  // the run's one message, filled when the child has ended
  std::shared_ptr<SolverQueue> _solver_queue;
  std::optional<std::string> _current_solver_choice;

  // --- solve runs: start, child, polling, timer, results, stop (solve_run.cpp) ---
  std::optional<double> _run_started_at;
  std::optional<std::string> _run_timer_after_id;
  std::string _run_status_base = "Solving model...";
  void _start_run_timer(const std::string& base_msg = "Solving model...");
  void _tick_run_timer();
  void _stop_run_timer();
  void _poll_solver(const ForegroundOperation& operation);
  void _display_solve_results(const Value& results, const std::optional<std::string>& session_id = {},
                              const std::optional<std::string>& solver_choice = {});
  void _cleanup_solver_ipc(bool cancel_queue_thread);
  bool _ensure_no_active_operation(const std::string& requested_label);
  ForegroundOperation _start_foreground_operation(const std::string& kind, const std::string& label,
                                                  const std::string& header, const std::string& status);
  void _finish_foreground_operation(const ForegroundOperation& op);
  void _refresh_foreground_operation_ui();
  void _set_editors_locked(bool locked);
  void run_model(bool explain_after_solve = false, const std::optional<std::string>& model_file_override = {},
                 const std::optional<std::string>& data_file_override = {});
  void stop_model();
  void new_model();
  void open_model();
  void open_data();
  void export_model();
  void interrupt_active_operation();

  // --- files: open, save, export, writing the editors out (files.cpp) ---
  // Each returns true when the file was written; a failure is shown in an error box and leaves
  // the editor's file as it was.
  bool save_model();
  bool save_model_as();
  bool save_data();
  bool save_data_as();
  std::pair<std::optional<std::string>, std::optional<std::string>> _ensure_model_data_saved(
      const std::optional<std::string>& model_target = {}, const std::optional<std::string>& data_target = {});
  std::string _clear_output(const std::string& header);
  // The editor's whole text with every line feed at its end removed.
  std::string _written_form(const std::string& text_widget);
  // The editor's text as the user sees it (without the line feed Tk keeps after the last line).
  std::string _shown_text(const std::string& text_widget);
  // Raises OSError when the model and the data would be written to one file (the data would
  // overwrite the model).
  static void _refuse_same_file(const std::string& model_path, const std::string& data_path);

  // --- output sessions (sessions.cpp; the history comes later) ---
  std::string genai_sessions_panel, sessions_surface, request_listbox;
  std::map<std::string, std::string> _output_sessions;
  std::vector<std::string> _output_session_ids;
  std::optional<std::string> _current_output_session_id, _viewing_output_session_id;
  void _setup_sessions_panel(const std::string& parent);
  std::string _begin_new_output_session(const std::string& header);
  void _append_output(const std::string& text, const std::optional<std::string>& session_id = {});
  void _show_output_session(const std::string& session_id);
  void _save_session();  // coalesced: one idle-time write of the latest state
  void _load_session();
  void new_session();
  std::map<std::string, std::string> _output_session_display, _output_session_label, _output_session_timestamp;
  std::map<std::string, Value> _output_session_artifacts;  // id -> {"model_text", "data_text"}
  std::string _label_for_output_session(const std::string& header) const;
  std::string _make_output_session_display(const std::string& timestamp, const std::string& label,
                                           const std::optional<std::string>& exclude_session_id = {}) const;
  void _snapshot_output_session_artifacts(const std::string& session_id);
  std::string _session_file_path() const;
  void _write_session_file();  // the save itself, now
  bool _session_save_pending = false;
  int64_t _last_session_micros = 0;
  // The session list: selection, right click and its menu, and the commands on one session.
  struct ListClick {
    int y = 0, x_root = 0, y_root = 0;
  };
  std::string request_context_menu;
  std::optional<int> _last_request_popup_index;  // the row of the last right click; none also before any
  int _session_window_count = 0;
  void _on_request_select();
  std::optional<std::string> _get_selected_request_session_id();
  std::string _get_selected_output_session_text();
  void _on_request_right_click(const std::optional<ListClick>& event);
  void _populate_request_context_menu(const std::optional<std::string>& session_id);
  // A copy of the snapshot: a dict with "model_text" and/or "data_text", empty when there is none.
  Value _get_output_session_artifacts(const std::optional<std::string>& session_id) const;
  // Sets the given texts of the snapshot; an absent text leaves that member as it is.
  void _record_output_session_artifacts(const std::optional<std::string>& session_id,
                                        const std::optional<std::string>& model_text = {},
                                        const std::optional<std::string>& data_text = {});
  void _show_session_model_preview();
  void _show_session_model_diff();
  std::string _open_session_model_window(bool diff);  // the window, or "" when no snapshot
  void _restore_session_model();
  void _rename_selected_request();
  void _delete_selected_request();
  // The output of the child's one message; the explanation after a successful Solve & Explain
  // runs on a worker thread that finishes the operation.
  void _report_solver_message(const struct _SolverQueueMessage& message, const ForegroundOperation& operation);
  void _run_feedback(const ForegroundOperation& operation, const Value& payload);

  // --- assistant panel, menu, discovery, model choice (genai_panel.cpp) ---
  std::string genai_panel, genai_prompt_text, genai_mode_frame, genai_generate_mode_button, genai_ask_mode_button,
      genai_attach_output_check, genai_attachment_listbox, genai_attachment_menu, genai_pending_frame,
      genai_pending_label, genai_preview_button, genai_apply_button, genai_dismiss_button, genai_submit_button;
  const std::string genai_prompt_title_var = "::genai_prompt_title_var";
  const std::string genai_submit_label_var = "::genai_submit_label_var";
  const std::string genai_attachment_summary_var = "::genai_attachment_summary_var";
  const std::string genai_attach_output_var = "::genai_attach_output_var";
  const std::string genai_pending_var = "::genai_pending_var";
  std::vector<std::string> _genai_attachment_paths;
  std::optional<std::string> genai_provider, genai_model, _desired_genai_provider, _desired_genai_model;
  // True while the pair in effect was picked only because the remembered one was not offered at
  // this start: the settings then keep the remembered pair.
  bool _genai_selection_automatic = false;
  std::vector<std::pair<std::string, std::string>> _genai_methods;
  std::map<std::string, std::vector<std::string>> _genai_provider_models;
  bool _genai_loading = false;
  // Tcl commands of the panel and menu, made once per key (menu rebuilds reuse them).
  std::map<std::string, std::string> _genai_commands;
  std::string _genai_command(const std::string& key, std::function<void()> fn);
  void _setup_genai_panel(const std::string& parent);
  void _build_genai_model_menus_async();
  void _populate_genai_model_menus(const std::map<std::string, std::vector<std::string>>& provider_models);
  std::string _label_for_method(const std::string& key) const;
  std::function<void()> _make_select_model_cmd(const std::string& provider_key, const std::string& model_name);
  std::function<void()> _make_select_genai_method_cmd(const std::string& key);
  void _on_select_genai_model(const std::string& provider_key, const std::string& model_name);
  void _on_select_genai_method(const std::string& method_key);
  void _refresh_genai_panel_state();
  void _refresh_genai_mode_buttons();
  void _set_genai_panel_mode(const std::string& mode);
  void _set_genai_panel_visible(bool visible);
  void _toggle_genai_panel_visibility();
  void _sync_genai_mode_width();
  void _on_genai_prompt_configure();
  void _open_genai_panel(const std::string& mode, const std::string& initial_text = "");
  void _clear_genai_composer();
  // The image file dialog; appends the chosen paths not yet in paths. False: nothing chosen.
  bool _choose_image_paths(std::vector<std::string>& paths);
  void _genai_add_images();
  void _genai_remove_selected_image();
  void _genai_clear_images();
  void _refresh_genai_attachment_list();
  // x, y relative to the list; x_root, y_root on the screen.
  void _on_genai_attachment_right_click(int x, int y, int x_root, int y_root);

  // --- modal text dialogs (genai_dialogs.cpp) ---
  std::optional<std::string> _ask_short_text(const std::string& title, const std::string& prompt,
                                             const std::string& initial_text = "");
  std::optional<std::string> _ask_multiline(const std::string& title, const std::string& prompt,
                                            const std::string& initial_text = "");
  // Text alone, or {"text", "images": [{"path"}]} when images are attached; None when cancelled.
  Value _ask_prompt_with_images(const std::string& title, const std::string& prompt,
                                const std::string& initial_text = "");

  // --- Generate, Ask, Solve & Explain (genai_requests.cpp) ---
  // Plain text, or a dict {"text", "images"}; None when there is nothing to send.
  Value _collect_genai_prompt_input();
  static Value _append_output_to_prompt_input(const Value& prompt_input, const std::string& session_output);
  static std::string _format_prompt_for_output(const std::string& label, const Value& prompt_input);
  struct GenerationStrategy {
    std::string name;  // "tessel.genai.<key>"
    std::function<Value(const Value&, const std::string&, const std::string&, const std::optional<std::string>&,
                        const std::optional<std::string>&, const std::function<void(const std::string&)>&)>
        generative_solve, generative_feedback;
  };
  GenerationStrategy _import_selected_genai_module();
  void _submit_genai_request();
  std::string _submit_genai_from_event();
  void _run_genai_generate(const Value& prompt_input);
  void _run_genai_feedback(const Value& prompt_input);
  void genai_generate();
  void genai_feedback();
  void _genai_solve_and_explain();
  std::string _genai_generate_shortcut();
  std::string _genai_feedback_shortcut();
  std::string _genai_solve_and_explain_shortcut();

  // --- pending revisions, apply, review window, line diff view (genai_revisions.cpp) ---
  std::optional<Value> _genai_pending_revisions;  // the nine-key record of an Ask answer
  std::string _genai_diff_preview_window, _genai_diff_preview_notebook;  // empty: none
  // The editor snapshot of a request's session (only while that session is still listed).
  void _record_genai_artifacts(const std::string& session_id, const std::string& model, const std::string& data);
  void _set_pending_genai_revisions(const Value& pending);
  void _clear_pending_genai_revisions();
  void _apply_pending_genai_revisions();
  void _show_pending_genai_diff_preview();
  void _close_pending_genai_diff_preview();
  std::string _create_diff_preview_text(const std::string& parent);
  void _configure_diff_preview_tags(const std::string& text_widget);
  // Shows the line diff of the two texts once a worker has computed it; until then a waiting note.
  void _populate_diff_preview_text(const std::string& text_widget, const std::string& original,
                                   const std::string& revised);
  void _insert_diff_lines(const std::string& text_widget, const std::shared_ptr<const std::vector<std::string>>& lines,
                          size_t from);

  Dialogs& dialogs() { return *dialogs_; }

 private:
  Options options_;
  std::unique_ptr<tk::Interp> tk_;
  std::shared_ptr<Dialogs> dialogs_;
  // Binds a handler of ours: sequence on tag, the result "break" stops later tags.
  void bind(const std::string& tag, const std::string& sequence, std::function<std::string()> fn, bool add = false);
  std::string command(std::function<void()> fn);  // a Tcl command running fn, for -command options
  std::string run_model_cmd_, stop_model_cmd_;
};

}  // namespace tessel::workbench

#endif
