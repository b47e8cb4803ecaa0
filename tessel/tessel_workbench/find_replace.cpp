// The Find and Replace dialog: Find next and previous, Replace, Replace All.
#include "tessel/tessel_workbench/find_replace.h"

#include "tessel/tessel_workbench/text_regex.h"

namespace tessel::workbench {

namespace {

// Non-overlapping occurrences of a plain text, left to right (byte spans).
std::vector<ByteSpan> plain_occurrences(std::string_view text, std::string_view pat) {
  std::vector<ByteSpan> out;
  // An empty pattern would match at every position with length zero, so pos would never advance
  // and the loop would not end.
  if (pat.empty()) return out;
  size_t pos = 0;
  while ((pos = text.find(pat, pos)) != std::string_view::npos) {
    out.emplace_back(pos, pos + pat.size());
    // The search resumes after the hit, so "aa" in "aaa" gives the one span (0, 2) and not an
    // overlapping (1, 3).
    pos += pat.size();
  }
  return out;
}

}  // namespace

// Returns null while another operation runs. The shared pointer kept in _find_dialogs keeps the
// dialog object alive for the callbacks that capture its this pointer, even if the caller drops
// the returned one.
std::shared_ptr<FindReplaceDialog> DEVOZO::_open_find_replace_dialog(bool /*replace*/) {
  if (!_ensure_no_active_operation("Find and Replace")) return nullptr;
  // Each dialog takes a fresh number, which keeps the widget paths and Tcl variables of two
  // dialogs apart.
  static int counter = 0;
  auto dialog = std::make_shared<FindReplaceDialog>(*this, ++counter);
  _find_dialogs.push_back(dialog);
  const std::string path = dialog->dlg;
  tk_->bind(
      path, "<Destroy>",
      [this, path](const tk::Args& a) {
        // A binding on a toplevel also fires for the widgets inside it, so the destruction of a
        // child arrives here as well. Only the event of the window itself may release the dialog
        // object.
        if (!a.empty() && a[0] == path) {
          std::erase_if(_find_dialogs, [&](const auto& d) { return d->dlg == path; });
        }
        return std::string();
      },
      true, {"%W"});
  return dialog;
}

FindReplaceDialog::FindReplaceDialog(DEVOZO& window, int number) : self(window) {
  auto& t = self.tk();
  const std::string n = std::to_string(number);
  dlg = ".find" + n;
  t("toplevel", dlg);
  // The window around the themed widgets takes the theme's background too.
  t(dlg, "configure", "-background", t("ttk::style", "lookup", ".", "-background"));
  t("wm", "title", dlg, "Find and Replace");
  t("wm", "transient", dlg, ".");
  t("wm", "resizable", dlg, 0, 0);
  try {
    t("grab", "set", dlg);
  } catch (const tk::TclError&) {
    // not viewable yet: take the grab once it is mapped
    const std::string d = dlg;
    // The idle callback holds a copy of the path and not this, because the dialog may be closed
    // before it runs; the exists check covers that case.
    t.after_idle([&t, d] {
      try {
        if (t.exists(d)) t("grab", "set", d);
      } catch (const tk::TclError&) {
      }
    });
  }
  // The toplevel is among the bindtags of the widgets inside it, so these keys work whichever
  // field of the dialog has the focus.
  auto key = [&](const std::string& seq, std::function<std::string()> fn) {
    t.bind(dlg, seq, [fn = std::move(fn)](const tk::Args&) { return fn(); });
  };
  key("<Control-z>", [this] { return _dlg_undo(); });
  // Caps Lock turns the keysym into Z, hence the second binding. With Shift held, Tk prefers the
  // more specific <Control-Shift-Z>, which redoes.
  key("<Control-Z>", [this] { return _dlg_undo(); });
  key("<Control-Shift-Z>", [this] { return _dlg_redo(); });
  key("<Control-y>", [this] { return _dlg_redo(); });
  if (self.is_macos()) {
    key("<Command-z>", [this] { return _dlg_undo(); });
    key("<Command-Z>", [this] { return _dlg_undo(); });
    key("<Command-Shift-Z>", [this] { return _dlg_redo(); });
    key("<Command-y>", [this] { return _dlg_redo(); });
  }
  fg_var = "::find" + n + "_fg";
  rp_var = "::find" + n + "_rp";
  regex_var = "::find" + n + "_regex";
  case_var = "::find" + n + "_case";
  t.set_var(fg_var, "");
  t.set_var(rp_var, "");
  // A checkbutton stores 1 or 0 by default; regex_on and case_on compare with "1".
  t.set_var(regex_var, "0");
  t.set_var(case_var, "0");
  t("ttk::label", dlg + ".lf", "-text", "Find:");
  t("grid", dlg + ".lf", "-row", 0, "-column", 0, "-sticky", "w", "-padx", 6, "-pady", "8 2");
  find_entry = dlg + ".find";
  t("ttk::entry", find_entry, "-textvariable", fg_var, "-width", 40);
  t("grid", find_entry, "-row", 0, "-column", 1, "-columnspan", 3, "-padx", 6, "-pady", "8 2");
  t("ttk::label", dlg + ".lr", "-text", "Replace:");
  t("grid", dlg + ".lr", "-row", 1, "-column", 0, "-sticky", "w", "-padx", 6, "-pady", 2);
  replace_entry = dlg + ".replace";
  t("ttk::entry", replace_entry, "-textvariable", rp_var, "-width", 40);
  t("grid", replace_entry, "-row", 1, "-column", 1, "-columnspan", 3, "-padx", 6, "-pady", 2);
  t("ttk::checkbutton", dlg + ".regex", "-text", "Regex", "-variable", regex_var);
  t("grid", dlg + ".regex", "-row", 2, "-column", 1, "-sticky", "w", "-padx", 6);
  t("ttk::checkbutton", dlg + ".case", "-text", "Case sensitive", "-variable", case_var);
  t("grid", dlg + ".case", "-row", 2, "-column", 2, "-sticky", "w", "-padx", 6);
  const std::string buttons = dlg + ".buttons";
  t("ttk::frame", buttons);
  t("grid", buttons, "-row", 3, "-column", 0, "-columnspan", 4, "-pady", 8);
  const std::vector<std::pair<std::string, std::function<void()>>> actions = {
      {"Prev", [this] { _find_prev(); }},
      {"Next", [this] { _find_next(); }},
      {"Replace", [this] { _replace_one(); }},
      {"Replace All", [this] { _replace_all(); }},
      {"Close", [this, &t] { t("destroy", dlg); }},
  };
  int col = 0;
  for (const auto& [label, fn] : actions) {
    const std::string b = buttons + ".b" + std::to_string(col);
    // The command owns a copy of fn, since the actions table is gone once the constructor returns,
    // while the button can be pressed much later.
    const std::string cmd = t.create_command([fn](const tk::Args&) {
      fn();
      return std::string();
    });
    t("ttk::button", b, "-text", label, "-command", cmd);
    t("grid", b, "-row", 0, "-column", col, "-padx", 4);
    ++col;
  }
  key("<Return>", [this] { return _find_next(); });
  key("<Shift-Return>", [this] { return _find_prev(); });
  t("focus", find_entry);
}

std::string FindReplaceDialog::find_text() { return self.tk()(find_entry, "get"); }
std::string FindReplaceDialog::replace_text() { return self.tk()(replace_entry, "get"); }
bool FindReplaceDialog::regex_on() { return self.tk().get_var(regex_var) == "1"; }
bool FindReplaceDialog::case_on() { return self.tk().get_var(case_var) == "1"; }
void FindReplaceDialog::regex_error() { self.dialogs().showerror(self.tk(), "Regex error", "Invalid regular expression"); }

// Offsets count Tk characters; they are turned into "line.col" through the line starts, because
// Tk's "+N chars" and "count -chars" disagree about characters beyond the BMP.
int64_t FindReplaceDialog::chars_to(const std::string& w, const std::string& index) {
  // Tk first resolves marks and forms such as "sel.first" to a plain line.col.
  const std::string idx = self.tk()(w, "index", index);
  return FastIndex(self.tk()(w, "get", "1.0", "end-1c")).offset(idx);
}

// The reverse of chars_to. Both read the text up to "end-1c", without the line feed Tk keeps at
// the end, and both read it afresh, so an offset holds only as long as the text is unchanged.
std::string FindReplaceDialog::index_at(const std::string& w, int64_t offset) {
  return FastIndex(self.tk()(w, "get", "1.0", "end-1c"))(offset);
}

// The tags set here are the state the other methods work from: find_match tells Next and Prev
// where to go on, and sel is what Replace acts on. Old tags are removed first so that only one
// match is marked.
void FindReplaceDialog::_highlight_match(const std::string& start_idx, const std::string& end_idx) {
  auto& t = self.tk();
  const std::string w = self._get_active_editor();
  t(w, "tag", "remove", "find_match", "1.0", "end");
  t(w, "tag", "remove", "sel", "1.0", "end");
  t(w, "tag", "add", "find_match", start_idx, end_idx);
  t(w, "tag", "add", "sel", start_idx, end_idx);
  // The dark theme's light text would be unreadable on the pale match colour.
  const bool dark = t.var_exists(self.theme_var) && t.get_var(self.theme_var) == "darkly";
  // An empty foreground leaves the text in its own colour.
  t(w, "tag", "configure", "find_match", "-background", "#ffe58f", "-foreground", dark ? "#212529" : "");
  t(w, "mark", "set", "insert", end_idx);
  t(w, "see", start_idx);
}

// Starts at the end of the marked match, else at the cursor if the editor has the focus, else at
// the top. With a match marked from 1.4 to 1.7, the search goes on from 1.7.
std::string FindReplaceDialog::_find_next() {
  auto& t = self.tk();
  const std::string pattern = find_text();
  if (pattern.empty()) return "break";
  const std::string w = self._get_active_editor();
  std::string start = "1.0";
  const auto ranges = t.split_list(t(w, "tag", "ranges", "find_match"));
  if (ranges.size() >= 2) {
    start = ranges[1];
  } else if (t("focus") == w) {
    start = t(w, "index", "insert");
  }
  if (regex_on()) {
    const std::string text = t(w, "get", "1.0", "end-1c");
    try {
      const Regex re(pattern, !case_on());
      const int64_t threshold = chars_to(w, start);
      Utf16Cursor cur(text);
      // The matches come as byte spans, while the editor positions count UTF-16 units: after a
      // leading "é", byte 2 is unit 1. The scan takes the first match starting at or after the
      // threshold and does not wrap; without one, the highlight stays as it was.
      for (const auto& [s, e] : re.finditer(text)) {
        const int64_t s16 = cur.at(s);
        const int64_t e16 = cur.at(e);
        if (s16 >= threshold) {
          _highlight_match(index_at(w, s16), index_at(w, e16));
          return "break";
        }
      }
    } catch (const RegexError&) {
      regex_error();
    }
    return "break";
  }
  // The plain search of Tk's text widget, done here: Tk's own search miscounts columns after a
  // character beyond the BMP. Forward from the start, then from the top (wrap-around).
  const std::string text = t(w, "get", "1.0", "end-1c");
  const size_t from = byte_of_utf16(text, chars_to(w, start));
  std::optional<ByteSpan> hit;
  if (case_on()) {
    auto at = [&](size_t pos) -> std::optional<ByteSpan> {
      const size_t p = text.find(pattern, pos);
      if (p == std::string::npos) return std::nullopt;
      return ByteSpan(p, p + pattern.size());
    };
    hit = at(from);
    // Wrap-around, which accepts only a hit before the starting point. For "cat" in "cat dog" with
    // from at 3, the forward search finds nothing and the search from 0 gives (0, 3), so a sole
    // match is selected again.
    if (!hit) {
      hit = at(0);
      if (hit && hit->first >= from) hit.reset();
    }
  } else {
    // std::string::find cannot ignore case, so this plain search goes through Regex.
    const Regex literal(pattern, true, true);
    hit = literal.search(text, from);
    if (!hit) {
      hit = literal.search(text, 0);
      if (hit && hit->first >= from) hit.reset();
    }
  }
  if (!hit) return "break";
  Utf16Cursor cur(text);
  const int64_t s16 = cur.at(hit->first);
  // The end is the start plus the pattern's length in UTF-16 units, which relies on a hit in other
  // letter case being equally long.
  _highlight_match(index_at(w, s16), index_at(w, s16 + utf16_length(pattern)));
  return "break";
}

// Collects all matches and picks the last one that starts before the boundary, or the last of all
// if there is none. With matches at 0, 8 and 16, boundary 8 gives 0, and boundary 0 wraps to 16.
std::string FindReplaceDialog::_find_prev() {
  auto& t = self.tk();
  const std::string pattern = find_text();
  if (pattern.empty()) return "break";
  const std::string w = self._get_active_editor();
  const std::string text = t(w, "get", "1.0", "end-1c");
  std::string start = "1.0";
  const auto fm = t.split_list(t(w, "tag", "ranges", "find_match"));
  const auto sel = t.split_list(t(w, "tag", "ranges", "sel"));
  if (fm.size() >= 2) {
    start = fm[0];
  } else if (sel.size() >= 2) {
    start = t(w, "index", "sel.first");
  } else if (t("focus") == w) {
    start = t(w, "index", "insert");
  }
  const int64_t boundary = chars_to(w, start);
  std::vector<ByteSpan> matches;
  try {
    if (regex_on()) {
      matches = Regex(pattern, !case_on()).finditer(text);
    } else if (case_on()) {
      matches = plain_occurrences(text, pattern);
    } else {
      matches = Regex(pattern, true, true).finditer(text);
    }
  } catch (const RegexError&) {
    regex_error();
    return "break";
  }
  if (matches.empty()) return "break";
  Utf16Cursor cur(text);
  std::optional<Span> prev;
  std::optional<Span> last;
  for (const auto& [s, e] : matches) {
    const Span sp{cur.at(s), cur.at(e)};
    last = sp;
    if (sp.start < boundary) prev = sp;
  }
  // last is set here, because an empty match list has already returned.
  const Span chosen = prev ? *prev : *last;
  _highlight_match(index_at(w, chosen.start), index_at(w, chosen.end));
  return "break";
}

// Clears both tags, so the next Replace has to search anew, from the cursor if the editor has the
// focus and otherwise from the top. An exception from the change handler is dropped, as the text
// has already been replaced by then.
void FindReplaceDialog::after_replacement(const std::string& w) {
  auto& t = self.tk();
  t(w, "tag", "remove", "find_match", "1.0", "end");
  t(w, "tag", "remove", "sel", "1.0", "end");
  try {
    self._on_text_change(w, w == self.data_text);
  } catch (const std::exception&) {
  }
  t(w, "tag", "remove", "sel", "1.0", "end");
}

// Takes the current selection as its target; without one it runs _find_next, which selects the
// match it finds. If that leaves nothing selected or marked, the text stays as it is.
void FindReplaceDialog::_replace_one() {
  auto& t = self.tk();
  const std::string w = self._get_active_editor();
  std::string s, e;
  auto selection = [&] {
    // Tk raises an error for sel.first when nothing is selected, which is how an empty selection
    // is recognised.
    try {
      s = t(w, "index", "sel.first");
      e = t(w, "index", "sel.last");
      return true;
    } catch (const tk::TclError&) {
      return false;
    }
  };
  if (!selection()) {
    _find_next();
    if (!selection()) {
      const auto fm = t.split_list(t(w, "tag", "ranges", "find_match"));
      if (fm.size() < 2) return;
      s = fm[0];
      e = fm[1];
    }
  }
  const std::string repl = replace_text();
  std::string replacement = repl;
  if (regex_on()) {
    const std::string range_text = t(w, "get", s, e);
    try {
      // The replacement is worked out before the edit, so an invalid pattern returns with the
      // editor untouched.
      const Regex re(find_text(), !case_on());
      replacement = re.sub(range_text, repl, true, 1);
    } catch (const RegexError&) {
      regex_error();
      return;
    }
  }
  self._replace_as_one_edit(w, s, e, replacement);
  after_replacement(w);
}

// Builds the complete new text first and puts it in as a single edit, so an invalid pattern leaves
// the editor and its highlight alone.
void FindReplaceDialog::_replace_all() {
  auto& t = self.tk();
  const std::string pattern = find_text();
  // An empty Find text changes nothing in every mode (it would insert everywhere otherwise).
  if (pattern.empty()) return;
  const std::string w = self._get_active_editor();
  const std::string text = t(w, "get", "1.0", "end-1c");
  const std::string repl = replace_text();
  std::string result;
  try {
    if (regex_on()) {
      result = Regex(pattern, !case_on()).sub(text, repl, true);
    } else if (case_on()) {
      result.reserve(text.size());
      size_t last = 0;
      // Copies the gap before each hit, then the replacement. Replacing "a" by "xy" in "a-b-a"
      // uses the spans (0, 1) and (4, 5) and gives "xy-b-xy". Inserted text is not searched again,
      // so replacing "a" by "aa" ends too.
      for (const auto& [s, e] : plain_occurrences(text, pattern)) {
        result.append(text, last, s - last);
        result.append(repl);
        last = e;
      }
      // The tail after the last hit; without hits this is the whole text, and result equals text.
      result.append(text, last, std::string::npos);
    } else {
      result = Regex(pattern, true, true).sub(text, repl, false);
    }
  } catch (const RegexError&) {
    regex_error();
    return;
  }
  // Nothing changed: no empty step that a later Undo would spend.
  if (result != text) self._replace_as_one_edit(w, "1.0", "end-1c", result);
  // Runs even when nothing was replaced, so an old highlight is cleared as well.
  after_replacement(w);
}

// Undo acts on the main window, not on the dialog's entry fields; "break" ends Tk's handling of
// the key there.
std::string FindReplaceDialog::_dlg_undo() {
  self._undo();
  return "break";
}

std::string FindReplaceDialog::_dlg_redo() {
  self._redo();
  return "break";
}

}  // namespace tessel::workbench
