// Text files as Python's open(path, encoding="utf-8") reads and writes them.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>

#include "tessel/tessel_core/tessel_core.h"

namespace tessel::core {

namespace {

[[noreturn]] void raise_os_error(int err, const std::string& path) {
  throw OSError("[Errno " + std::to_string(err) + "] " + std::strerror(err) + ": " + str_repr(path));
}

// Strict UTF-8 check with CPython's decode error wording (utf8_decode raises that ValueError).
void check_utf8(std::string_view s) {
  if (!utf8_valid(s)) (void)utf8_decode(s);
}

}  // namespace

std::string read_text(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) raise_os_error(errno, path);
  struct stat st{};
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);
    raise_os_error(EISDIR, path);
  }
  std::string bytes;
  char buf[65536];
  for (;;) {
    const ssize_t got = ::read(fd, buf, sizeof buf);
    if (got < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      raise_os_error(err, path);
    }
    if (got == 0) break;
    bytes.append(buf, static_cast<size_t>(got));
  }
  ::close(fd);
  check_utf8(bytes);
  std::string text;
  text.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] == '\r') {
      text.push_back('\n');
      if (i + 1 < bytes.size() && bytes[i + 1] == '\n') ++i;
    } else {
      text.push_back(bytes[i]);
    }
  }
  return text;
}

void write_text(const std::string& path, std::string_view text) {
  namespace fs = std::filesystem;
  std::error_code ec;
  // Follow a symlink as open() would, so the link itself stays.
  fs::path target = path;
  if (fs::is_symlink(fs::symlink_status(target, ec))) {
    fs::path resolved = fs::weakly_canonical(target, ec);
    if (!ec) target = resolved;
  }
  const fs::file_status status = fs::status(target, ec);
  const bool exists = fs::exists(status);
  auto write_all = [&](int fd) {
    size_t done = 0;
    while (done < text.size()) {
      const ssize_t put = ::write(fd, text.data() + done, text.size() - done);
      if (put < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      done += static_cast<size_t>(put);
    }
    return 0;
  };
  // Devices and pipes (such as /dev/stdout) are written in place, as is a file in a folder
  // that we may not create files in.
  const std::string folder = target.parent_path().empty() ? std::string(".") : target.parent_path().string();
  const bool in_place = exists && (!fs::is_regular_file(status) || ::access(folder.c_str(), W_OK) != 0);
  if (in_place) {
    const int fd = ::open(target.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) raise_os_error(errno, path);
    const int err = write_all(fd);
    ::close(fd);
    if (err) raise_os_error(err, path);
    return;
  }
  // A regular file is replaced through a temporary file in the same folder.
  const fs::path dir = folder;
  static std::atomic<unsigned> counter{0};
  std::string tmpl;
  int fd = -1;
  for (int attempt = 0; fd < 0; ++attempt) {
    std::random_device rd;
    tmpl = (dir / ("." + target.filename().string() + ".tmp" + std::to_string(::getpid()) + "_" +
                   std::to_string(counter++) + "_" + std::to_string(rd() % 100000)))
               .string();
    // 0666 lets the umask decide, as a newly created file would have it.
    fd = ::open(tmpl.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && (errno != EEXIST || attempt > 100)) raise_os_error(errno, path);
  }
  if (exists) {
    struct stat st{};
    if (::stat(target.c_str(), &st) == 0) ::fchmod(fd, st.st_mode & 07777);
  }
  int err = write_all(fd);
  if (::close(fd) != 0 && !err) err = errno;
  if (!err && ::rename(tmpl.c_str(), target.c_str()) != 0) err = errno;
  if (err) {
    ::unlink(tmpl.c_str());
    raise_os_error(err, path);
  }
}

}  // namespace tessel::core
