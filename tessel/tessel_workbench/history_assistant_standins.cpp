// Stand-ins for the assistant services that the session history uses: the one-line text dialog,
// the diff text area with its colours and a plain line diff, and the reset of pending revisions.
// The assistant panel brings the full forms of these; this file then goes.
#include <algorithm>
#include <vector>

#include "tessel/tessel_workbench/tessel_workbench.h"

namespace tessel::workbench {

namespace {

// Lines as Python's str.splitlines() gives them, the breaks dropped.
std::vector<std::string> split_lines(const std::string& s) {
  // A trailing break adds no empty line, but a break straight after another does: "a\n" gives one
  // line, "a\n\n" gives "a" and "", and an empty text gives none.
  std::vector<std::string> out;
  std::string cur;
  bool open = false;
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    size_t brk = 0;
    if (c == '\r') {
      // "\r\n" is taken as one break of two bytes; taken singly, the pair would yield an extra
      // empty line.
      brk = i + 1 < s.size() && s[i + 1] == '\n' ? 2 : 1;
    } else if (c == '\n' || c == '\v' || c == '\f' || (c >= 0x1c && c <= 0x1e)) {
      brk = 1;
    } else if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x85) {
      brk = 2;
    } else if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
      // U+2028 and U+2029 take three bytes in UTF-8. A sequence cut short at the end of the text
      // fails the length test and stays ordinary text.
      brk = 3;
    }
    if (brk) {
      out.push_back(cur);
      cur.clear();
      open = false;
      i += brk;
    } else {
      cur += s[i++];
      open = true;
    }
  }
  if (open) out.push_back(cur);
  return out;
}

using Lines = std::vector<std::string>;

// Marked lines of a against b: equal runs by the longest matching block, recursively; a
// replaced stretch lists its shorter side first ("- " first on a tie).
void diff_range(const Lines& a, size_t alo, size_t ahi, const Lines& b, size_t blo, size_t bhi,
                std::vector<std::string>& out) {
  // The ranges are half open. A cell of cur at j - blo + 1 holds the length of the equal run that
  // ends at a[i] and b[j]; the shift by one leaves slot 0 at zero, so the first column needs no
  // special case. The work grows with the product of the two range lengths.
  size_t best_i = alo, best_j = blo, best = 0;
  std::vector<size_t> prev(bhi - blo + 1, 0), cur(bhi - blo + 1, 0);
  for (size_t i = alo; i < ahi; ++i) {
    // After the swap cur still holds an older row, and unequal lines write nothing, so old lengths
    // would otherwise pass for runs.
    std::fill(cur.begin(), cur.end(), 0);
    for (size_t j = blo; j < bhi; ++j) {
      if (a[i] != b[j]) continue;
      const size_t k = prev[j - blo] + 1;
      cur[j - blo + 1] = k;
      // The strict comparison keeps the first of several equally long runs. With a = x, p, q and b
      // = p, q the run ends at i = 2, j = 1 with k = 2, so best_i = 1 and best_j = 0.
      if (k > best) {
        best = k;
        best_i = i + 1 - k;
        best_j = j + 1 - k;
      }
    }
    std::swap(prev, cur);
  }
  // With nothing in common the recursion ends here. An empty side adds no lines, and two empty
  // sides leave out unchanged.
  if (best == 0) {
    auto minus = [&] {
      for (size_t i = alo; i < ahi; ++i) out.push_back("- " + a[i]);
    };
    auto plus = [&] {
      for (size_t j = blo; j < bhi; ++j) out.push_back("+ " + b[j]);
    };
    if (bhi - blo < ahi - alo) {
      plus();
      minus();
    } else {
      minus();
      plus();
    }
    return;
  }
  // What lies before the block, the block and what lies after it are written in this order, so out
  // stays in text order. The block holds at least one line, so both calls get smaller ranges.
  diff_range(a, alo, best_i, b, blo, best_j, out);
  for (size_t k = 0; k < best; ++k) out.push_back("  " + a[best_i + k]);
  diff_range(a, best_i + best, ahi, b, best_j + best, bhi, out);
}

}  // namespace

// Blocks in a nested event loop until the dialog is gone. Both commands share result with this
// call; closing the window by other means runs neither, so it stays nullopt, as with Cancel.
std::optional<std::string> DEVOZO::_ask_short_text(const std::string& title, const std::string& prompt,
                                                   const std::string& initial_text) {
  auto& t = tk();
  const std::string dlg = ".short_text";
  // Tk refuses to create a widget under a path in use, so a dialog left open has to go first.
  if (tk_->exists(dlg)) t("destroy", dlg);
  t("toplevel", dlg);
  t("wm", "title", dlg, title);
  t("wm", "transient", dlg, ".");
  t("wm", "resizable", dlg, 0, 0);
  t("grid", "rowconfigure", dlg, 0, "-weight", 1);
  t("grid", "columnconfigure", dlg, 0, "-weight", 1);
  const std::string frame = dlg + ".f";
  t("ttk::frame", frame, "-padding", 12);
  t("grid", frame, "-row", 0, "-column", 0, "-sticky", "nsew");
  t("grid", "columnconfigure", frame, 0, "-weight", 1);
  t("ttk::label", frame + ".prompt", "-text", prompt, "-anchor", "w", "-style", "TLabel");
  t("grid", frame + ".prompt", "-row", 0, "-column", 0, "-sticky", "ew", "-pady", "0 6");
  const std::string var_name = "::short_text_value";
  // Set before the entry is linked to it, so that the entry opens with the initial text.
  tk_->set_var(var_name, initial_text);
  const std::string entry = frame + ".entry";
  t("ttk::entry", entry, "-width", 48, "-textvariable", var_name);
  t("grid", entry, "-row", 1, "-column", 0, "-sticky", "ew");
  const std::string buttons = frame + ".buttons";
  t("ttk::frame", buttons);
  t("grid", buttons, "-row", 2, "-column", 0, "-sticky", "e", "-pady", "10 0");
  auto result = std::make_shared<std::optional<std::string>>();
  const std::string on_ok = tk_->create_command([this, dlg, var_name, result](const tk::Args&) {
    *result = tk_->get_var(var_name);
    tk()("destroy", dlg);
    return std::string();
  }, "short_text_ok");
  const std::string on_cancel = tk_->create_command([this, dlg, result](const tk::Args&) {
    result->reset();
    tk()("destroy", dlg);
    return std::string();
  }, "short_text_cancel");
  t("ttk::button", buttons + ".ok", "-text", "OK", "-command", on_ok);
  t("ttk::button", buttons + ".cancel", "-text", "Cancel", "-command", on_cancel);
  t("grid", buttons + ".ok", "-row", 0, "-column", 0);
  t("grid", buttons + ".cancel", "-row", 0, "-column", 1, "-padx", "6 0");
  t("bind", dlg, "<Return>", on_ok);
  t("bind", dlg, "<Escape>", on_cancel);
  t("focus", entry);
  t(entry, "selection", "range", 0, "end");
  try {
    // A grab fails on a window that is not yet viewable, hence the update first. If it still
    // fails, the dialog works without being modal.
    t("update", "idletasks");
    t("grab", "set", dlg);
  } catch (const std::exception&) {
  }
  t("tkwait", "window", dlg);
  // The buttons and key bindings call these commands by name, so they are deleted only once the
  // window is gone.
  tk_->delete_command(on_ok);
  tk_->delete_command(on_cancel);
  return *result;
}

std::string DEVOZO::_create_diff_preview_text(const std::string& parent) {
  auto& t = tk();
  const std::string frame = parent + ".diff";
  t("ttk::frame", frame);
  t("pack", frame, "-fill", "both", "-expand", 1);
  t("grid", "rowconfigure", frame, 0, "-weight", 1);
  t("grid", "columnconfigure", frame, 0, "-weight", 1);
  const std::string text = frame + ".text";
  // One size below the editor font but at least 10: 12 gives 11, while 9 gives 10.
  t("text", text, "-wrap", "none", "-font",
    tk_->merge_list({editor_font_family, std::to_string(std::max(10, current_font_size - 1))}), "-relief", "flat",
    "-bd", 0, "-padx", 8, "-pady", 8);
  t("ttk::scrollbar", frame + ".v", "-orient", "vertical", "-command", text + " yview");
  t("ttk::scrollbar", frame + ".h", "-orient", "horizontal", "-command", text + " xview");
  t(text, "configure", "-yscrollcommand", frame + ".v set", "-xscrollcommand", frame + ".h set");
  t("grid", text, "-row", 0, "-column", 0, "-sticky", "nsew");
  t("grid", frame + ".v", "-row", 0, "-column", 1, "-sticky", "ns");
  t("grid", frame + ".h", "-row", 1, "-column", 0, "-sticky", "ew");
  return text;
}

void DEVOZO::_configure_diff_preview_tags(const std::string& text_widget) {
  auto& t = tk();
  // A missing theme variable counts as light; the existence test keeps it from being read.
  const bool dark = tk_->var_exists(theme_var) && var(theme_var) == "darkly";
  const std::string fg = dark ? "#e6edf3" : "#24292f";
  t(text_widget, "configure", "-background", dark ? "#1f2329" : "#ffffff", "-foreground", fg, "-insertbackground", fg);
  t(text_widget, "tag", "configure", "diff_header", "-foreground", dark ? "#8b949e" : "#57606a");
  t(text_widget, "tag", "configure", "diff_add", "-background", dark ? "#12261b" : "#e6ffec", "-foreground",
    dark ? "#7ee787" : "#1a7f37");
  t(text_widget, "tag", "configure", "diff_remove", "-background", dark ? "#30151b" : "#ffebe9", "-foreground",
    dark ? "#ffa198" : "#cf222e");
  t(text_widget, "tag", "configure", "diff_context", "-foreground", fg);
}

void DEVOZO::_populate_diff_preview_text(const std::string& text_widget, const std::string& original,
                                         const std::string& revised) {
  auto& t = tk();
  _configure_diff_preview_tags(text_widget);
  const Lines a = split_lines(original), b = split_lines(revised);
  // Equal first and last lines need no search.
  size_t lo = 0;
  while (lo < a.size() && lo < b.size() && a[lo] == b[lo]) ++lo;
  // The backward scan stops at lo so that no line counts in both ends. For a = x and b = x, x the
  // first x is the common start and the second comes out as "+ x".
  size_t ahi = a.size(), bhi = b.size();
  while (ahi > lo && bhi > lo && a[ahi - 1] == b[bhi - 1]) --ahi, --bhi;
  std::vector<std::string> lines;
  for (size_t i = 0; i < lo; ++i) lines.push_back("  " + a[i]);
  diff_range(a, lo, ahi, b, lo, bhi, lines);
  for (size_t i = ahi; i < a.size(); ++i) lines.push_back("  " + a[i]);
  // A disabled text widget ignores inserts and deletes from code too, so it is enabled for the
  // refill and disabled again at the end.
  t(text_widget, "configure", "-state", "normal");
  t(text_widget, "delete", "1.0", "end");
  t(text_widget, "insert", "end", "--- Historical\n", "diff_header");
  t(text_widget, "insert", "end", "+++ Current\n\n", "diff_header");
  for (const auto& line : lines) {
    // Every line carries a two-character mark, so an unchanged line whose own text starts with "+
    // " still begins with two spaces and counts as context.
    const std::string tag = line.rfind("+ ", 0) == 0 ? "diff_add" : line.rfind("- ", 0) == 0 ? "diff_remove" : "diff_context";
    t(text_widget, "insert", "end", line + "\n", tag);
  }
  t(text_widget, "configure", "-state", "disabled");
}

void DEVOZO::_clear_pending_genai_revisions() {}

}  // namespace tessel::workbench
