// Text files as Python's open(path, encoding="utf-8") reads and writes them.
#include <fcntl.h>
#include <linux/falloc.h>
#include <linux/magic.h>
#include <stdio.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <dirent.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <system_error>

#include "tessel/pyvalue/threads.h"
#include "tessel/tessel_core/ending_signals.h"
#include "tessel/tessel_core/parser_support.h"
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

// File systems whose files the kernel makes up as they are read: an environment with its keys,
// a log that never ends. They hold no model or data.
bool pseudo_file_system(int fd) {
  struct statfs fs{};
  if (::fstatfs(fd, &fs) != 0) return false;
  switch (static_cast<unsigned long>(fs.f_type)) {
    case PROC_SUPER_MAGIC: case SYSFS_MAGIC: case DEBUGFS_MAGIC: case TRACEFS_MAGIC: case SECURITYFS_MAGIC:
    case CGROUP_SUPER_MAGIC: case CGROUP2_SUPER_MAGIC: case EFIVARFS_MAGIC: case BPF_FS_MAGIC:
    case PSTOREFS_MAGIC: case SELINUX_MAGIC: case SMACK_MAGIC: case DEVPTS_SUPER_MAGIC:
    case 0x62656570:  // configfs
    case 0x65735543:  // fusectl
    case 0x42494e4d:  // binfmt_misc
      return true;
  }
  return false;
}

bool under_pseudo_root(const std::string& path) {
  char* real = ::realpath(path.c_str(), nullptr);
  if (real == nullptr) return false;
  const std::string_view r(real);
  const bool pseudo = r == "/proc" || r == "/sys" || r.starts_with("/proc/") || r.starts_with("/sys/");
  std::free(real);
  return pseudo;
}

// Opens a file the user names for reading, or raises: only a regular file on a disk's file system.
int open_input(const std::string& path) {
  check_path_text(path);
  // O_NONBLOCK: a FIFO must not block the open; it is refused below.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) raise_os_error(errno, path);
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    raise_os_error(err, path);
  }
  if (S_ISDIR(st.st_mode)) {
    ::close(fd);
    raise_os_error(EISDIR, path);
  }
  // A FIFO, a device (/dev/zero) or a socket could block or never end.
  if (!S_ISREG(st.st_mode) || pseudo_file_system(fd) || under_pseudo_root(path)) {
    ::close(fd);
    throw OSError("Not a regular file: " + str_repr(path));
  }
  return fd;
}

std::string folder_of(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Where a write to `path` lands: the path itself, or the end of its chain of symbolic links
// (which need not exist: a dangling link). A loop raises ELOOP.
std::string link_target(const std::string& path) {
  std::string cur = path;
  for (int hops = 0; hops <= 40; ++hops) {
    struct stat st{};
    if (::lstat(cur.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return cur;
    std::string next(static_cast<size_t>(st.st_size > 0 ? st.st_size : 4096) + 1, '\0');
    const ssize_t n = ::readlink(cur.c_str(), next.data(), next.size());
    if (n < 0) raise_os_error(errno, path);
    next.resize(static_cast<size_t>(n));
    cur = next.starts_with("/") ? next : folder_of(cur) + "/" + next;
  }
  raise_os_error(ELOOP, path);
}

}  // namespace

void check_path_text(const std::string& path) {
  // The system calls would stop at the NUL and reach another file.
  if (path.find('\0') != std::string::npos) throw ValueError("embedded null byte");
}

void check_input_path(const std::string& path) { ::close(open_input(path)); }

bool same_file(const std::string& a, const std::string& b) {
  // Where a write to each path lands: the end of its chain of links (a dangling link names the
  // file that a write would make), then that file's inode, or, where it is not there yet, its
  // folder with every link resolved and its name.
  struct Landing {
    bool exists = false;
    struct stat st{};
    std::string path;
  };
  auto land = [](const std::string& p) {
    Landing l;
    try {
      l.path = link_target(p);
    } catch (const OSError&) {
      l.path = p;  // a loop of links: nothing can be written there, the path stands for itself
    }
    l.exists = ::stat(l.path.c_str(), &l.st) == 0;
    if (l.exists) return l;
    const std::filesystem::path target(l.path);
    std::error_code ec;
    const std::filesystem::path folder = std::filesystem::weakly_canonical(
        std::filesystem::absolute(target.has_parent_path() ? target.parent_path() : ".", ec), ec);
    l.path = ec ? std::filesystem::absolute(target, ec).lexically_normal().string()
                : (folder / target.filename()).lexically_normal().string();
    return l;
  };
  const Landing la = land(a), lb = land(b);
  if (la.exists && lb.exists) return la.st.st_dev == lb.st.st_dev && la.st.st_ino == lb.st.st_ino;
  return !la.exists && !lb.exists && la.path == lb.path;
}

std::string read_text(const std::string& path) {
  const int fd = open_input(path);
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  // One buffer of the file's size, filled in place: a data file is tens of megabytes, and a
  // buffer grown by doubling or a second copy would touch twice or three times that.
  struct stat st{};
  const size_t expected = ::fstat(fd, &st) == 0 && st.st_size > 0 ? static_cast<size_t>(st.st_size) : 0;
  std::string text;
  text.reserve(expected);
  detail::advise_huge_pages(text.data(), text.capacity());
  text.resize(expected);
  size_t filled = 0;
  char spill[65536];  // past the size the file had when opened (it grew meanwhile), and the end
  for (;;) {
    const bool room = filled < text.size();
    const ssize_t got = room ? ::read(fd, text.data() + filled, text.size() - filled) : ::read(fd, spill, sizeof spill);
    if (got < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      raise_os_error(err, path);
    }
    if (got == 0) break;
    if (room) {
      filled += static_cast<size_t>(got);
    } else {
      text.append(spill, static_cast<size_t>(got));
      filled = text.size();
    }
  }
  ::close(fd);
  text.resize(filled);
  check_utf8(text);
  // Universal newlines, in place: the text only shrinks.
  char* const begin = text.data();
  char* const end = begin + text.size();
  char* cr = static_cast<char*>(std::memchr(begin, '\r', text.size()));
  if (cr != nullptr) {
    char* out = cr;
    for (const char* in = cr; in < end; ++in) {
      if (*in == '\r') {
        *out++ = '\n';
        if (in + 1 < end && in[1] == '\n') ++in;
      } else {
        *out++ = *in;
      }
    }
    text.resize(static_cast<size_t>(out - begin));
  }
  return text;
}

std::string read_input(const std::string& path, std::string_view role) {
  try {
    return read_text(path);
  } catch (const ValueError& e) {
    throw ValueError(std::string(role) + " file " + str_repr(path) + ": " + e.str());
  }
}

namespace {

int write_all(int fd, std::string_view text) {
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
}

// A new file in `folder` that nobody else can have opened; -1 with errno set when the folder
// takes no files.
int unique_temp(const std::string& folder, const std::string& stem, std::string& name) {
  static std::atomic<unsigned> counter{0};
  std::random_device rd;
  for (int attempt = 0; attempt < 100; ++attempt) {
    name = folder + "/." + stem + ".tmp" + std::to_string(::getpid()) + "_" + std::to_string(counter++) + "_" +
           std::to_string(rd() % 1000000);
    // 0666 lets the umask decide, as a newly created file would have it.
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  errno = EEXIST;
  return -1;
}

// A file that the resource limit (ulimit -f) would cut off is refused before a byte is written:
// past the limit a write stops part-way, and the signal it raises ends the process.
int check_size_limit(size_t size) {
  struct rlimit lim{};
  if (::getrlimit(RLIMIT_FSIZE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY && size > lim.rlim_cur) return EFBIG;
  return 0;
}

// Holds off the signals that end a process from the terminal or a supervisor while a file is
// overwritten in place; they are delivered once the file is whole again.
class DeferStopSignals {
 public:
  DeferStopSignals() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : ending_signals()) sigaddset(&set, sig);
    // Sent by another process, a fault's signal is as deadly; a real fault is not held off.
    for (int sig : fault_signals()) sigaddset(&set, sig);
    ::pthread_sigmask(SIG_BLOCK, &set, &old_);
  }
  ~DeferStopSignals() { ::pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
  DeferStopSignals(const DeferStopSignals&) = delete;
  DeferStopSignals& operator=(const DeferStopSignals&) = delete;

 private:
  sigset_t old_{};
};

// Writes text[from..] at its own offsets.
int pwrite_all(int fd, std::string_view text, size_t from = 0) {
  size_t done = from;
  while (done < text.size()) {
    const ssize_t put = ::pwrite(fd, text.data() + done, text.size() - done, static_cast<off_t>(done));
    if (put < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    done += static_cast<size_t>(put);
  }
  return 0;
}

// What an in-place rewrite that was killed part-way (SIGKILL cannot be held off) leaves at the
// start of the file: the file then says that it is incomplete, and is neither a script nor data
// that anything would read as whole.
constexpr std::string_view kPartialMark =
    "INCOMPLETE FILE: its rewrite was stopped part-way and nothing below this line is whole; write it again.\n";

// Writes text over the file in an order in which a stop at any point leaves either the old text,
// the new text, or a file that begins with the mark: the mark first, then the file cut to it, then
// the text after the mark's length, and last the text's first bytes over the mark in one small
// write. A text shorter than the mark cuts the file to its own length first.
int pwrite_marked(int fd, std::string_view text) {
  const size_t head = std::min(text.size(), kPartialMark.size());
  if (const int err = pwrite_all(fd, kPartialMark)) return err;
  if (::ftruncate(fd, static_cast<off_t>(head)) != 0) return errno;
  if (const int err = pwrite_all(fd, text, head)) return err;
  return pwrite_all(fd, text.substr(0, head));
}

// Overwrites a regular file whose folder takes no new files. The space is reserved first, so
// that a full disk fails before the old text is touched; should a write still fail, the old text
// (kept in memory where the file is readable) is put back.
void rewrite_in_place(const std::string& target, const std::string& path, std::string_view text) {
  if (const int err = check_size_limit(text.size())) raise_os_error(err, path);
  int fd = ::open(target.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  const bool readable = fd >= 0;
  if (!readable && errno == EACCES) fd = ::open(target.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) raise_os_error(errno, path);
  int err = 0;
  std::string old;
  if (readable) {
    char buf[65536];
    for (;;) {
      const ssize_t got = ::read(fd, buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) err = errno;
      if (got <= 0) break;
      old.append(buf, static_cast<size_t>(got));
    }
  }
  const DeferStopSignals defer;
  const size_t reserve = std::max({text.size(), old.size(), kPartialMark.size()});
  if (!err && reserve > 0 && ::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(reserve)) != 0)
    err = errno == EOPNOTSUPP ? EROFS : errno;
  if (!err) {
    err = pwrite_marked(fd, text);
    if (!err && ::fsync(fd) != 0 && errno != EINVAL) err = errno;
    if (err && readable) {
      // Into blocks the file already holds: this needs no new space.
      if (pwrite_all(fd, old) == 0 && ::ftruncate(fd, static_cast<off_t>(old.size())) == 0) (void)::fsync(fd);
    }
  }
  if (::close(fd) != 0 && !err) err = errno;
  if (err) raise_os_error(err, path);
}

}  // namespace

namespace {

// What a stop by a signal must not leave: the temporary files being written, the private folders
// and the groups of the children that run. A signal that ends the process (ending_signals(), and
// the faults' that dump core: fault_signals()) and whose action is the default one ends the groups
// and removes the files and folders before it does, so that no partial file is left beside its
// target, then takes its default action (the core, the exit status). Only async-signal-safe calls
// run in the handler: kill, unlink, open, getdents64, rmdir; no allocation.
class PendingTemps {
 public:
  enum Kind { kFile, kFolder, kGroup };
  // The slot of a file or folder, or -1 when every slot is taken (it is then only removed by us).
  static int add(const std::string& path, Kind kind = kFile) {
    if (path.size() >= kPathBytes) return -1;
    return take([&](Slot& s) {
      std::memcpy(s.path, path.c_str(), path.size() + 1);
      s.kind = kind;
    });
  }
  static int add_group(pid_t group) {
    return take([&](Slot& s) {
      s.group = group;
      s.kind = kGroup;
    });
  }
  static void remove(int slot) {
    if (slot < 0) return;
    std::lock_guard<std::mutex> lock(mutex());
    slots()[slot].state.store(kFree);
    if (--live() == 0) uninstall();
  }

 private:
  static constexpr int kSlots = 64;
  static constexpr size_t kPathBytes = 4096;
  static constexpr int kFree = 0, kSetting = 1, kLive = 2;
  static constexpr size_t kMaxSignals = 96;
  struct Slot {
    std::atomic<int> state{kFree};
    Kind kind = kFile;
    pid_t group = 0;
    char path[kPathBytes];
  };
  template <class Fill>
  static int take(const Fill& fill) {
    std::lock_guard<std::mutex> lock(mutex());
    for (int i = 0; i < kSlots; ++i) {
      Slot& s = slots()[i];
      if (s.state.load() != kFree) continue;
      s.state.store(kSetting);
      fill(s);
      s.state.store(kLive);
      if (live()++ == 0) install();
      return i;
    }
    return -1;
  }
  // Removes what the folder open at fd holds, folders within it down to a few levels.
  static void empty_folder(int fd, int depth) {
    alignas(8) char buf[4096];
    for (int pass = 0; pass < 4; ++pass) {
      bool removed = false;
      if (::lseek(fd, 0, SEEK_SET) != 0) return;
      for (;;) {
        const long n = ::syscall(SYS_getdents64, fd, buf, sizeof buf);
        if (n <= 0) break;
        for (long off = 0; off < n;) {
          const auto* d = reinterpret_cast<const struct dirent64*>(buf + off);
          off += d->d_reclen;
          const char* name = d->d_name;
          if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
          if (::unlinkat(fd, name, 0) == 0) {
            removed = true;
            continue;
          }
          if (errno != EISDIR || depth >= 4) continue;
          const int sub = ::openat(fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
          if (sub < 0) continue;
          empty_folder(sub, depth + 1);
          ::close(sub);
          removed = ::unlinkat(fd, name, AT_REMOVEDIR) == 0 || removed;
        }
      }
      if (!removed) return;
    }
  }
  static void remove_folder(const char* path) {
    const int fd = ::open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    empty_folder(fd, 0);
    ::close(fd);
    ::rmdir(path);
  }
  static Slot* slots() {
    static Slot s[kSlots];
    return s;
  }
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static int& live() {
    static int n = 0;
    return n;
  }
  static bool* installed() {
    static bool done[kMaxSignals] = {};
    return done;
  }
  static void on_signal(int sig) {
    const int saved_errno = errno;
    // The children first, so that nothing writes into their folders any more.
    for (int i = 0; i < kSlots; ++i)
      if (slots()[i].state.load() == kLive && slots()[i].kind == kGroup) ::kill(-slots()[i].group, SIGKILL);
    for (int i = 0; i < kSlots; ++i)
      if (slots()[i].state.load() == kLive && slots()[i].kind == kFile) ::unlink(slots()[i].path);
    for (int i = 0; i < kSlots; ++i)
      if (slots()[i].state.load() == kLive && slots()[i].kind == kFolder) remove_folder(slots()[i].path);
    struct sigaction dfl{};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    ::sigaction(sig, &dfl, nullptr);
    // Delivered, with the default action, once this handler returns; a real fault that is not
    // would fault again at once, with the default action too.
    ::raise(sig);
    errno = saved_errno;
  }
  // Every signal the handler takes: the ending ones and the faults'.
  static const std::vector<int>& handled() {
    static const std::vector<int> list = [] {
      std::vector<int> s = ending_signals();
      s.insert(s.end(), fault_signals().begin(), fault_signals().end());
      return s;
    }();
    return list;
  }
  // Only over the default action: a handler of another part (a solve's) or an ignored signal
  // (nohup) stays as it is.
  static void install() {
    const std::vector<int>& sigs = handled();
    for (size_t i = 0; i < sigs.size() && i < kMaxSignals; ++i) {
      struct sigaction now{};
      installed()[i] = false;
      if (::sigaction(sigs[i], nullptr, &now) != 0 || now.sa_handler != SIG_DFL) continue;
      struct sigaction ours{};
      ours.sa_handler = on_signal;
      sigemptyset(&ours.sa_mask);
      installed()[i] = ::sigaction(sigs[i], &ours, nullptr) == 0;
    }
  }
  static void uninstall() {
    const std::vector<int>& sigs = handled();
    for (size_t i = 0; i < sigs.size() && i < kMaxSignals; ++i) {
      if (!installed()[i]) continue;
      installed()[i] = false;
      struct sigaction now{};
      if (::sigaction(sigs[i], nullptr, &now) != 0 || now.sa_handler != on_signal) continue;
      struct sigaction dfl{};
      dfl.sa_handler = SIG_DFL;
      sigemptyset(&dfl.sa_mask);
      ::sigaction(sigs[i], &dfl, nullptr);
    }
  }
};

}  // namespace

int hold_folder_for_signals(const std::string& path) { return PendingTemps::add(path, PendingTemps::kFolder); }
int hold_group_for_signals(pid_t group) { return PendingTemps::add_group(group); }
void release_for_signals(int slot) { PendingTemps::remove(slot); }

namespace {

// Where the bytes of write_text go, opened as write_text decides.
struct Destination {
  std::string path;    // as the caller named it, for messages
  std::string target;  // the end of its chain of links
  std::string tmp;     // the temporary file renamed over target; empty when written directly
  int fd = -1;
  int temp_slot = -1;  // of tmp among the PendingTemps
  bool exists = false;
  bool in_place = false;  // the folder takes no new files: the text is rewritten in place at the end
};

void abandon_destination(Destination& d);

// `size`: the text's size when it is known before the first byte (it is checked against the
// limit before anything is created).
Destination open_destination(const std::string& path, std::optional<size_t> size) {
  check_path_text(path);
  Destination d;
  d.path = path;
  // A link is written through to its target, as shells and editors do; the link itself stays.
  d.target = link_target(path);
  struct stat st{};
  d.exists = ::stat(d.target.c_str(), &st) == 0;
  if (!d.exists && errno != ENOENT) raise_os_error(errno, path);
  if (d.exists && S_ISDIR(st.st_mode)) raise_os_error(EISDIR, path);
  // Anything but a regular file (a FIFO, a terminal, /dev/null) is opened and written as it is:
  // nothing is ever renamed over it.
  if (d.exists && !S_ISREG(st.st_mode)) {
    d.fd = ::open(d.target.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (d.fd < 0) raise_os_error(errno, path);
    return d;
  }
  // Only what a plain write could open is replaced: a rename would pass over the file's mode and,
  // in a folder of the user's own, over another owner's file.
  if (d.exists && ::faccessat(AT_FDCWD, d.target.c_str(), W_OK, AT_EACCESS) != 0) raise_os_error(errno, path);
  // A regular file (or a new one) is written to a temporary file in its own folder and renamed
  // over it, so that a failed write leaves the old text whole.
  if (size)
    if (const int err = check_size_limit(*size)) raise_os_error(err, path);
  const std::string folder = folder_of(d.target);
  const std::string stem =
      d.target.substr(d.target.find_last_of('/') == std::string::npos ? 0 : d.target.find_last_of('/') + 1);
  {
    // No stop between the file's creation and its entry among the files a stop removes.
    const DeferStopSignals defer;
    d.fd = unique_temp(folder, stem, d.tmp);
    if (d.fd >= 0) d.temp_slot = PendingTemps::add(d.tmp);
  }
  if (d.fd < 0) {
    const int err = errno;
    d.tmp.clear();
    if (d.exists && (err == EACCES || err == EPERM || err == EROFS)) {
      d.in_place = true;
      return d;
    }
    raise_os_error(err, path);
  }
  if (d.exists) {
    // Keep the replaced file's owner and mode. An owner that the new file cannot take (another
    // user's file that we may write) stays only if the file is rewritten in place, as a plain
    // write would.
    if (::fchown(d.fd, st.st_uid, st.st_gid) != 0) {
      abandon_destination(d);
      d.tmp.clear();
      d.in_place = true;
      return d;
    }
    ::fchmod(d.fd, st.st_mode & 07777);
  }
  return d;
}

// Ends the write; `err` is the first failure of the writes (0: none).
void close_destination(Destination& d, int err) {
  const int fd = d.fd;
  d.fd = -1;
  if (d.tmp.empty()) {
    if (::close(fd) != 0 && !err) err = errno;
    if (err) raise_os_error(err, d.path);
    return;
  }
  if (!err && ::fsync(fd) != 0 && errno != EINVAL) err = errno;
  if (::close(fd) != 0 && !err) err = errno;
  if (!err) {
    // A new name must still be free (RENAME_NOREPLACE): whatever appeared there meanwhile is
    // never replaced unseen.
    const int rc = d.exists ? ::rename(d.tmp.c_str(), d.target.c_str())
                            : ::renameat2(AT_FDCWD, d.tmp.c_str(), AT_FDCWD, d.target.c_str(), RENAME_NOREPLACE);
    if (rc != 0) err = errno;
  }
  if (err) ::unlink(d.tmp.c_str());
  PendingTemps::remove(std::exchange(d.temp_slot, -1));
  if (err) raise_os_error(err, d.path);
}

// A write given up: the temporary file goes, the target stays as it was.
void abandon_destination(Destination& d) {
  if (d.fd >= 0) ::close(d.fd);
  d.fd = -1;
  if (!d.tmp.empty()) ::unlink(d.tmp.c_str());
  PendingTemps::remove(std::exchange(d.temp_slot, -1));
}

}  // namespace

void write_text(const std::string& path, std::string_view text) {
  Destination d = open_destination(path, text.size());
  if (d.in_place) return rewrite_in_place(d.target, path, text);
  close_destination(d, write_all(d.fd, text));
}

namespace {

// Drops the cached pages of the regular file at path, if there is one: its text stays as it is.
// A file replaced by a rename gives up its cached pages in the rename itself, some milliseconds
// for a script of many megabytes; dropped beforehand, while the new text is made, they cost the
// rename nothing. Opened only to read, without waiting (a FIFO in its place would block).
void drop_cached_pages(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  ::close(fd);
}

}  // namespace

struct TextFileWriter::State {
  static constexpr size_t kFlushStep = size_t{1} << 20;
  // Below this, the old file's pages cost the rename too little to start a thread for.
  static constexpr off_t kUncacheSize = off_t{1} << 20;
  std::thread uncache;  // drop_cached_pages of the file to be replaced
  std::string path;
  Destination d;
  bool opened = false, finished = false;
  size_t total = 0;
  std::string whole;  // the text of an in-place rewrite
  std::thread writer;
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::string> queue;
  std::vector<std::string> spare;
  bool closing = false;
  int err = 0;  // the first failed write's
  size_t written = 0;  // by the writer thread
  size_t flushing = 0;  // where the writeback not yet started begins

  void write_queued() {
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
      changed.wait(lock, [&] { return !queue.empty() || closing; });
      if (queue.empty()) return;
      std::string piece = std::move(queue.front());
      queue.pop_front();
      const bool failed = err != 0;
      lock.unlock();
      const int e = failed ? 0 : write_all(d.fd, piece);
      // A file that is synced at the end has its writeback started while the rest is computed, so
      // the final fsync waits only for the last of it: a megabyte at a time, not a call per piece
      // into the block layer. A hint: fsync reports errors.
      written += piece.size();
      if (!failed && !e && !d.tmp.empty() && written - flushing >= kFlushStep) {
        ::sync_file_range(d.fd, static_cast<off_t>(flushing), static_cast<off_t>(written - flushing), SYNC_FILE_RANGE_WRITE);
        flushing = written;
      }
      piece.clear();
      lock.lock();
      if (e && !err) err = e;
      if (spare.size() < 2) spare.push_back(std::move(piece));
      changed.notify_all();
    }
  }
  void start_uncache() {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < kUncacheSize) return;
    try {
      uncache = quiet_thread([p = path] { drop_cached_pages(p); });
    } catch (const std::system_error&) {
      // No thread: the rename frees the pages.
    }
  }
  void join_uncache() {
    if (uncache.joinable()) uncache.join();
  }
  // Gives the write up: the target stays as it was.
  [[noreturn]] void fail(int e) {
    join_uncache();
    stop_writer();
    abandon_destination(d);
    finished = true;
    raise_os_error(e, path);
  }
  void stop_writer() {
    if (!writer.joinable()) return;
    {
      std::lock_guard<std::mutex> lock(mutex);
      closing = true;
    }
    changed.notify_all();
    writer.join();
  }
};

TextFileWriter::TextFileWriter(std::string path) : s_(std::make_unique<State>()) {
  s_->path = std::move(path);
  s_->start_uncache();
}

TextFileWriter::~TextFileWriter() {
  s_->join_uncache();
  s_->stop_writer();
  if (s_->opened && !s_->finished) abandon_destination(s_->d);
}

void TextFileWriter::put(std::string& piece) {
  State& s = *s_;
  if (piece.empty()) return;
  if (!s.opened) {
    s.d = open_destination(s.path, std::nullopt);
    s.opened = true;
  }
  s.total += piece.size();
  // As write_text, a text past the size limit is refused rather than cut off by the signal.
  if (!s.d.tmp.empty())
    if (const int err = check_size_limit(s.total)) s.fail(err);
  if (s.d.in_place) {
    s.whole += piece;
    piece.clear();
    return;
  }
  if (!s.writer.joinable()) s.writer = std::thread([&s] { s.write_queued(); });
  std::unique_lock<std::mutex> lock(s.mutex);
  // Two pieces in flight at most: the writer keeps pace, memory stays bounded.
  s.changed.wait(lock, [&] { return s.queue.size() < 2 || s.err != 0; });
  if (s.err) {
    const int err = s.err;
    lock.unlock();
    s.fail(err);
  }
  s.queue.push_back(std::move(piece));
  piece = std::string();
  if (!s.spare.empty()) {
    piece = std::move(s.spare.back());
    s.spare.pop_back();
  }
  lock.unlock();
  s.changed.notify_all();
}

void TextFileWriter::finish() {
  State& s = *s_;
  if (s.finished) return;
  if (!s.opened) {
    s.d = open_destination(s.path, size_t{0});
    s.opened = true;
  }
  s.stop_writer();
  s.join_uncache();
  s.finished = true;
  if (s.d.in_place) return rewrite_in_place(s.d.target, s.path, s.whole);
  close_destination(s.d, s.err);
}

}  // namespace tessel::core
