// The settings file: its place under the "corvid" configuration folder, reading and writing.
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>

#include "tessel/tessel_core/tessel_core.h"
#include "tessel/tessel_workbench/tessel_workbench.h"

namespace tessel::workbench {

namespace fs = std::filesystem;

namespace {

std::string config_home() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg && *xdg) return xdg;
  const char* home = std::getenv("HOME");
  if (home && *home) return std::string(home) + "/.config";
  if (const passwd* pw = getpwuid(getuid())) return std::string(pw->pw_dir) + "/.config";
  throw OSError("no home directory to hold the configuration folder");
}

std::string errno_text(int err, const std::string& path) {
  return "[Errno " + std::to_string(err) + "] " + std::strerror(err) + ": " + str_repr(path);
}

std::string kind_name(const Value& v) {
  if (v.is_list()) return "list";
  if (v.is_str()) return "str";
  if (v.is_bool()) return "bool";
  if (v.is_int()) return "int";
  if (v.is_float()) return "float";
  if (v.is_none()) return "NoneType";
  return "value";
}

// Replaces the settings file; a link is written through to its target, which stays a link.
void replace_file(const std::string& path, const std::string& text) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) throw OSError(errno_text(EISDIR, path));
    // A file the user made read-only stays unwritten, as an in-place write would be refused.
    if (::access(path.c_str(), W_OK) != 0) throw OSError(errno_text(errno, path));
  }
  core::write_text(path, text);
}

}  // namespace

std::optional<std::string> set_aside_unreadable(const std::string& path, bool links_too) {
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(path, ec);
  // Never a folder or a link's target.
  if (!fs::is_regular_file(status) && !(links_too && fs::is_symlink(status))) return std::nullopt;
  for (int n = 1; n < 100000; ++n) {
    const std::string aside = n == 1 ? path + ".corrupt" : path + ".corrupt-" + std::to_string(n);
    // The new name must be free at the moment of the move: a file that appeared there is kept.
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) return aside;
    if (errno == EEXIST) continue;
    if (errno != EINVAL && errno != ENOSYS) return std::nullopt;
    // A file system without the exclusive move: the name is checked first.
    if (fs::exists(fs::symlink_status(aside, ec))) continue;
    fs::rename(path, aside, ec);
    return ec ? std::nullopt : std::optional<std::string>(aside);
  }
  return std::nullopt;
}

void DEVOZO::_init_settings_storage() {
  try {
    const fs::path dir = fs::path(config_home()) / APP_NAME;
    fs::create_directories(dir);
    if (!fs::is_directory(dir)) throw OSError("not a directory: " + dir.string());
    _config_path = (dir / CONFIG_FILENAME).string();
  } catch (const std::exception&) {
    _config_path = (fs::absolute(fs::current_path()) / CONFIG_FILENAME).string();
  }
}

Value DEVOZO::_load_settings() {
  try {
    if (_config_path.empty()) return Value::dict();
    struct stat st {};
    if (::stat(_config_path.c_str(), &st) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) return Value::dict();
      throw OSError(errno_text(errno, _config_path));
    }
    if (S_ISDIR(st.st_mode)) throw OSError(errno_text(EISDIR, _config_path));
    const Value data = json::loads(core::read_text(_config_path));
    if (!data.is_dict()) throw TypeError("expected a JSON object, got " + kind_name(data));
    return data;
  } catch (const PyError& e) {
    std::cout << "Warning: failed to load settings: " << e.str() << std::endl;
  } catch (const std::exception& e) {
    std::cout << "Warning: failed to load settings: " << e.what() << std::endl;
  }
  // The close writes defaults over the file: keep what could not be read.
  if (const auto aside = set_aside_unreadable(_config_path)) {
    std::cout << "Warning: unreadable settings kept as " << *aside << std::endl;
  }
  return Value::dict();
}

void DEVOZO::_save_settings() {
  try {
    Value data = Value::dict();
    data.set(Value("theme"), Value(tk_->var_exists(theme_var) ? var(theme_var) : std::string("flatly")));
    data.set(Value("font-size"), Value(static_cast<int64_t>(current_font_size)));
    bool verbose = false;
    if (tk_->var_exists(verbose_llm_var)) {
      const std::string v = var(verbose_llm_var);
      verbose = !(v.empty() || v == "0" || v == "false");
    }
    data.set(Value("verbose-llm-logs"), Value(verbose));
    std::string selection;
    if (_genai_selection_automatic && _desired_genai_provider && _desired_genai_model &&
        !_desired_genai_provider->empty() && !_desired_genai_model->empty()) {
      // A stand-in picked because the remembered model is not offered at this start.
      selection = *_desired_genai_provider + "|" + *_desired_genai_model;
    } else if (genai_provider && genai_model && !genai_provider->empty() && !genai_model->empty()) {
      selection = *genai_provider + "|" + *genai_model;
    } else if (_desired_genai_provider && _desired_genai_model && !_desired_genai_provider->empty() &&
               !_desired_genai_model->empty()) {
      // Nothing selected yet (discovery pending or offline): keep the user's stored choice.
      selection = *_desired_genai_provider + "|" + *_desired_genai_model;
    }
    data.set(Value("genai-selection"), Value(selection));
    data.set(Value("genai-method"),
             Value(tk_->var_exists(genai_method_var) ? var(genai_method_var) : std::string("tessel_generative")));
    json::DumpOptions opts;
    opts.indent = 4;
    replace_file(_config_path, json::dumps(data, opts));
  } catch (const PyError& e) {
    std::cout << "Warning: failed to save settings: " << e.str() << std::endl;
  } catch (const std::exception& e) {
    std::cout << "Warning: failed to save settings: " << e.what() << std::endl;
  }
}

}  // namespace tessel::workbench
