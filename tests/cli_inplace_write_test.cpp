// An output file whose folder takes no new files is overwritten in place; a failed write (a full
// disk, a file-size limit) leaves the old file whole. Root ignores folder permissions, so as root
// the test builds the situation for real in a private mount namespace: a small tmpfs, a read-only
// view of a folder with the writable file mounted over its own name, and an unprivileged uid on a
// 0555 folder. The mounts vanish with this process.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <fcntl.h>
#include <grp.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "tessel/testing/test_support.h"

namespace fs = std::filesystem;
using namespace tessel::testing_support;

namespace {

fs::path fresh_dir(const std::string& name) {
  fs::path p = fs::path(::testing::TempDir()) / ("tessel_inplace_" + name + "_" + std::to_string(::getpid()));
  fs::remove_all(p);
  fs::create_directories(p);
  fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                         fs::perms::others_read | fs::perms::others_exec);
  return p;
}

// Its script is some 12 KB: more than the page an old short file holds.
const char* kModel =
    "dvar float+ x[1..150];\nminimize sum(i in 1..150) i * x[i];\nsubject to { forall(i in 1..150) x[i] >= 1; }\n";

ino_t inode_of(const fs::path& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

std::string sys_error(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// Fills the file system of `folder` until it takes no more data.
void fill(const fs::path& filler) {
  const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0) << sys_error("filler");
  const std::string block(4096, 'f');
  while (::write(fd, block.data(), block.size()) > 0) {
  }
  const int err = errno;
  ::close(fd);
  ASSERT_EQ(err, ENOSPC);
}

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Runs tessel with a file-size limit (0: none) inherited from this process at the start.
ProcResult run_limited(const std::vector<std::string>& args, rlim_t fsize_limit) {
  struct rlimit saved{};
  ::getrlimit(RLIMIT_FSIZE, &saved);
  if (fsize_limit) {
    const struct rlimit lim{fsize_limit, saved.rlim_max};
    ::setrlimit(RLIMIT_FSIZE, &lim);
  }
  const StartedProcess p = start_process(args);
  ::setrlimit(RLIMIT_FSIZE, &saved);
  return finish_process(p, 120);
}

// Runs args as uid/gid `id` with no supplementary groups; stderr is returned in `err`.
int run_as(uid_t id, const std::vector<std::string>& args, const fs::path& err_file, std::string& err) {
  std::vector<std::string> a = args;
  std::vector<char*> argv;
  for (auto& s : a) argv.push_back(s.data());
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int efd = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    const int nul = ::open("/dev/null", O_RDWR);
    if (efd < 0 || nul < 0 || ::dup2(nul, 0) < 0 || ::dup2(nul, 1) < 0 || ::dup2(efd, 2) < 0) ::_exit(120);
    if (::setgroups(0, nullptr) != 0 || ::setgid(id) != 0 || ::setuid(id) != 0) ::_exit(121);
    ::execv(argv[0], argv.data());
    ::_exit(122);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  err = read_file(err_file);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The script as written to a new file in an ordinary folder.
std::string expected_script(const fs::path& dir) {
  const ProcResult r = run_process(
      {TESSEL_BINARY, "solve", (dir / "m.mod").string(), "--out", "py", "--out-file", (dir / "want.py").string()});
  EXPECT_EQ(r.code, 0) << r.err;
  return read_file(dir / "want.py");
}

}  // namespace

TEST(InPlaceWrite, FullDiskReadOnlyFolderAndSizeLimitNeverCutTheOldFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "a private mount namespace needs root; OwnerOfAFileInAClosedFolder runs as anyone";
  // From here on nothing may be skipped: as root every step must work.
  ASSERT_EQ(::unshare(CLONE_NEWNS), 0) << sys_error("unshare");
  ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << sys_error("private propagation");
  const fs::path dir = fresh_dir("mounts");
  write_file(dir / "m.mod", kModel);
  const std::string m = (dir / "m.mod").string();
  const std::string want = expected_script(dir);
  ASSERT_GT(want.size(), 8192u);
  ASSERT_LT(want.size(), 40000u);

  const fs::path disk = dir / "disk";
  fs::create_directories(disk);
  ASSERT_EQ(::mount("tessel_test", disk.c_str(), "tmpfs", 0, "size=256k,mode=0755"), 0) << sys_error("tmpfs");
  const fs::path real = disk / "real", view = disk / "view";
  fs::create_directories(real);
  fs::create_directories(view);
  ASSERT_EQ(::mount(real.c_str(), view.c_str(), nullptr, MS_BIND, nullptr), 0) << sys_error("bind");
  ASSERT_EQ(::mount(nullptr, view.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0)
      << sys_error("read-only view");
  ASSERT_NE(::mkdir((view / "probe").c_str(), 0755), 0) << "the view must take no new files";

  const std::string short_old = "previous complete result\n";
  const std::string long_old(40000, 'o');
  struct Case {
    const char* name;
    bool read_only_folder;  // written through the view, with the file mounted writable over its name
    bool full_disk;
    std::string old;
    rlim_t fsize_limit;
    int code;
    std::string err;  // empty: success, the file holds the new script
  };
  const Case cases[] = {
      {"writable folder", false, false, short_old, 0, 0, ""},
      {"writable folder, full disk", false, true, short_old, 0, 1, "No space left on device"},
      {"writable folder, size limit", false, false, short_old, 4096, 1, "File too large"},
      {"closed folder, grows", true, false, short_old, 0, 0, ""},
      {"closed folder, shrinks", true, false, long_old, 0, 0, ""},
      {"closed folder, full disk, needs more space", true, true, short_old, 0, 1, "No space left on device"},
      {"closed folder, full disk, fits in the old blocks", true, true, long_old, 0, 0, ""},
      {"closed folder, size limit", true, false, short_old, 4096, 1, "File too large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = real / "out.py";
    write_file(file, c.old);
    const fs::path target = c.read_only_folder ? view / "out.py" : file;
    if (c.read_only_folder) {
      ASSERT_EQ(::mount(file.c_str(), target.c_str(), nullptr, MS_BIND, nullptr), 0) << sys_error("file bind");
    }
    if (c.full_disk) fill(real / "filler");
    const ino_t before = inode_of(file);
    const ProcResult r = run_limited({TESSEL_BINARY, "solve", m, "--out", "py", "--out-file", target.string()},
                                     c.fsize_limit);
    EXPECT_EQ(r.code, c.code) << r.err;
    if (c.err.empty()) {
      EXPECT_EQ(r.err, "");
      EXPECT_TRUE(read_file(file) == want) << "the file holds " << fs::file_size(file) << " bytes";
    } else {
      EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
      EXPECT_TRUE(read_file(file) == c.old) << "the old file now holds " << fs::file_size(file) << " bytes";
    }
    // In place means the same file; and no temporary file is left behind.
    if (c.read_only_folder) {
      EXPECT_EQ(inode_of(file), before);
      ASSERT_EQ(::umount2(target.c_str(), 0), 0) << sys_error("umount file");
    }
    fs::remove(real / "filler");
    EXPECT_EQ(names_in(real), std::vector<std::string>{"out.py"});
  }

  // A new file cannot be made in a folder that takes none: an error, and nothing appears.
  const ProcResult r = run_process({TESSEL_BINARY, "solve", m, "--out", "py", "--out-file", (view / "new.py").string()});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("Read-only file system"), std::string::npos) << r.err;
  EXPECT_EQ(names_in(real), std::vector<std::string>{"out.py"});

  ASSERT_EQ(::umount2(view.c_str(), 0), 0) << sys_error("umount view");
  ASSERT_EQ(::umount2(disk.c_str(), 0), 0) << sys_error("umount tmpfs");
  fs::remove_all(dir);
}

TEST(InPlaceWrite, OwnerOfAFileInAClosedFolder) {
  // As root the program runs as nobody, who owns the file but not its 0555 folder.
  const bool root = ::geteuid() == 0;
  const uid_t nobody = 65534;
  const fs::path dir = fresh_dir("closed");
  write_file(dir / "m.mod", kModel);
  const std::string m = (dir / "m.mod").string();
  const std::string want = expected_script(dir);
  const fs::path folder = dir / "out";
  fs::create_directories(folder);
  struct Case {
    const char* name;
    fs::perms mode;
    int code;
  };
  const Case cases[] = {
      {"readable and writable", fs::perms::owner_read | fs::perms::owner_write, 0},
      {"writable only", fs::perms::owner_write, 0},
      {"read-only", fs::perms::owner_read, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = folder / "out.py";
    fs::permissions(folder, fs::perms::all);
    fs::remove(file);
    write_file(file, "previous complete result\n");
    if (root) {
      ASSERT_EQ(::chown(file.c_str(), nobody, nobody), 0) << sys_error("chown");
    }
    fs::permissions(file, c.mode);
    fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
    const ino_t before = inode_of(file);
    const std::vector<std::string> args = {TESSEL_BINARY, "solve", m, "--out", "py", "--out-file", file.string()};
    std::string err;
    int code = 0;
    if (root) {
      code = run_as(nobody, args, dir / "err.txt", err);
    } else {
      const ProcResult r = run_process(args);
      code = r.code;
      err = r.err;
    }
    EXPECT_EQ(code, c.code) << err;
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
    if (c.code == 0) {
      EXPECT_EQ(err, "");
      EXPECT_TRUE(read_file(file) == want) << "the file holds " << fs::file_size(file) << " bytes";
    } else {
      EXPECT_NE(err.find("Permission denied"), std::string::npos) << err;
      EXPECT_EQ(read_file(file), "previous complete result\n");
    }
    EXPECT_EQ(inode_of(file), before);
    EXPECT_EQ(names_in(folder), std::vector<std::string>{"out.py"});
  }
  fs::permissions(folder, fs::perms::all);
  fs::remove_all(dir);
}

// A script of many megabytes goes to the file piece by piece while it is written: the file must
// still end up whole or untouched, exactly as a short one.
TEST(InPlaceWrite, AScriptOfManyPiecesIsWrittenWholeOrNotAtAll) {
  const fs::path dir = fresh_dir("pieces");
  write_file(dir / "m.mod",
             "range I = 1..300000;\ndvar float+ x[I];\nminimize sum(i in I) x[i];\n"
             "subject to { forall(i in I : i < 300000) x[i] + 2 * x[i + 1] >= 1; }\n");
  const std::string m = (dir / "m.mod").string();
  const ProcResult printed = run_process({TESSEL_BINARY, "solve", m, "--out", "py"});
  ASSERT_EQ(printed.code, 0) << printed.err;
  ASSERT_TRUE(printed.out.ends_with("\n"));
  const std::string want = printed.out.substr(0, printed.out.size() - 1);
  ASSERT_GT(want.size(), size_t{12} << 20) << "the script must span several pieces";

  const fs::path folder = dir / "out";
  fs::create_directories(folder);
  const fs::path file = folder / "out.py";
  const std::vector<std::string> args = {TESSEL_BINARY, "solve", m, "--out", "py", "--out-file", file.string()};
  const std::string old = "previous complete result\n";
  struct Case {
    const char* name;
    bool existing;
    rlim_t fsize_limit;
    std::string err;  // empty: success
  };
  const Case cases[] = {
      {"new file", false, 0, ""},
      {"replaced file", true, 0, ""},
      {"size limit past the first pieces", true, rlim_t{9} << 20, "File too large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(file);
    if (c.existing) {
      write_file(file, old);
      fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
    }
    const ProcResult r = run_limited(args, c.fsize_limit);
    if (c.err.empty()) {
      EXPECT_EQ(r.code, 0) << r.err;
      EXPECT_EQ(r.err, "");
      EXPECT_TRUE(read_file(file) == want) << "the file holds " << fs::file_size(file) << " bytes";
      if (c.existing)
        EXPECT_EQ(fs::status(file).permissions(),
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
    } else {
      EXPECT_EQ(r.code, 1);
      EXPECT_EQ(r.err, "Error during solve/export: [Errno 27] File too large: '" + file.string() + "'\n");
      EXPECT_EQ(read_file(file), old);
    }
    EXPECT_EQ(names_in(folder), std::vector<std::string>{"out.py"});
  }

  // A FIFO is written as it is, all of it, while a reader takes it.
  const fs::path fifo = folder / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const StartedProcess writer = start_process({TESSEL_BINARY, "solve", m, "--out", "py", "--out-file", fifo.string()});
  EXPECT_TRUE(read_file(fifo) == want);
  const ProcResult w = finish_process(writer, 120);
  EXPECT_EQ(w.code, 0) << w.err;

  if (::geteuid() == 0) {
    // A disk that fills part-way: an error, the old file whole, nothing left behind.
    ASSERT_EQ(::unshare(CLONE_NEWNS), 0) << sys_error("unshare");
    ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << sys_error("private propagation");
    const fs::path disk = dir / "disk";
    fs::create_directories(disk);
    ASSERT_EQ(::mount("tessel_test", disk.c_str(), "tmpfs", 0, "size=6m,mode=0755"), 0) << sys_error("tmpfs");
    write_file(disk / "out.py", old);
    const ProcResult r =
        run_process({TESSEL_BINARY, "solve", m, "--out", "py", "--out-file", (disk / "out.py").string()});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("No space left on device"), std::string::npos) << r.err;
    EXPECT_EQ(read_file(disk / "out.py"), old);
    EXPECT_EQ(names_in(disk), std::vector<std::string>{"out.py"});
    ASSERT_EQ(::umount2(disk.c_str(), 0), 0) << sys_error("umount tmpfs");
  }
  fs::remove_all(dir);
}

// SIGKILL cannot be held off: an in-place rewrite killed at any of its steps (strace stops it
// at the system call) leaves the old text, the new text, or a file that begins by saying that it
// is incomplete; never the new text followed by the old file's tail.
TEST(InPlaceWrite, ARewriteKilledAtAnyStepLeavesTheOldTheNewOrAMarkedFile) {
  const char* strace = "/usr/bin/strace";
  if (::access(strace, X_OK) != 0) GTEST_SKIP() << "needs strace to stop the writer at a chosen system call";
  const bool root = ::geteuid() == 0;
  const fs::path dir = fresh_dir("killed");
  write_file(dir / "m.mod", kModel);
  const std::string want = expected_script(dir);
  const fs::path folder = dir / "out", file = folder / "out.py";
  fs::create_directories(folder);
  std::string old;
  for (int i = 0; i < 4000; ++i) old += "OLD MODEL TEXT\n";
  ASSERT_GT(old.size(), want.size()) << "the old file must be the longer, so that a tail could be left";
  enum class Left { Old, Marked, New };
  const std::pair<const char*, Left> cases[] = {
      {"pwrite64:signal=KILL:when=1", Left::Old},     // before the first byte
      {"ftruncate:signal=KILL:when=1", Left::Marked},  // the mark over the old start
      {"pwrite64:signal=KILL:when=2", Left::Marked},   // the file cut to the mark
      {"pwrite64:signal=KILL:when=3", Left::Marked},   // the new text after the mark
      {"fsync:signal=KILL:when=1", Left::New},         // every byte written
  };
  for (const auto& [inject, left] : cases) {
    SCOPED_TRACE(inject);
    fs::permissions(folder, fs::perms::all);
    fs::remove(file);
    write_file(file, old);
    if (root) {
      ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0) << sys_error("chown");
    }
    fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
    std::vector<std::string> args = {strace, "-f", "-o", "/dev/null", "-e", "trace=pwrite64,ftruncate,fsync",
                                     "-e", std::string("inject=") + inject};
    if (root) args.insert(args.end(), {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
    args.insert(args.end(), {TESSEL_BINARY, "solve", (dir / "m.mod").string(), "--out", "py", "--out-file",
                             file.string()});
    const ProcResult r = run_process(args);
    EXPECT_NE(r.code, 0) << "the writer was not stopped: " << r.err;
    const std::string now = read_file(file);
    switch (left) {
      case Left::Old: EXPECT_TRUE(now == old) << now.substr(0, 200); break;
      case Left::New: EXPECT_TRUE(now == want) << now.substr(0, 200); break;
      case Left::Marked:
        EXPECT_TRUE(now.starts_with("INCOMPLETE FILE: ")) << now.substr(0, 200);
        // The script's first lines (the solve driver's block imports NumPy too, further on).
        EXPECT_EQ(now.find("import numpy as np\nimport time\nimport scipy\n"), std::string::npos)
            << "no new text at the start";
        break;
    }
    EXPECT_EQ(names_in(folder), std::vector<std::string>{"out.py"});
  }
  fs::permissions(folder, fs::perms::all);
  fs::remove_all(dir);
}

// --out-file replaces only what a plain write (`echo x > FILE`) could write: a file of the user's
// own that is read-only, or another owner's file in the user's own folder, is refused and stays as
// it was; another owner's file that anyone may write keeps its owner. As root the program runs as
// nobody in a folder of nobody's; as anyone else the rows that need a second owner are left out.
TEST(InPlaceWrite, AFileTheUserMayNotWriteIsNeverReplaced) {
  const bool root = ::geteuid() == 0;
  const uid_t nobody = 65534;
  const fs::path dir = fresh_dir("not_writable");
  write_file(dir / "m.mod", kModel);
  const std::string want = expected_script(dir);
  const fs::path folder = dir / "out";
  fs::create_directories(folder);
  if (root) {
    ASSERT_EQ(::chown(folder.c_str(), nobody, nobody), 0) << sys_error("chown");
  }
  const uid_t user = root ? nobody : ::geteuid();
  struct Case {
    const char* name;
    bool other_owner;  // root owns the file, the user runs the program
    fs::perms mode;
    bool written;
  };
  const fs::perms rw_r_r = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read;
  const Case cases[] = {
      {"own, writable", false, rw_r_r, true},
      {"own, read-only", false, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read, false},
      {"another owner's", true, rw_r_r, false},
      {"another owner's, writable by anyone", true, rw_r_r | fs::perms::group_write | fs::perms::others_write, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.other_owner && !root) continue;
    const fs::path file = folder / "out.py";
    fs::remove(file);
    write_file(file, "previous complete result\n");
    const uid_t owner = c.other_owner ? 0 : user;
    ASSERT_EQ(::chown(file.c_str(), owner, owner), 0) << sys_error("chown");
    fs::permissions(file, c.mode);
    const ino_t before = inode_of(file);
    const std::vector<std::string> args = {TESSEL_BINARY, "solve", (dir / "m.mod").string(), "--out", "py",
                                           "--out-file", file.string()};
    std::string err;
    int code = 0;
    if (root) {
      code = run_as(nobody, args, dir / "err.txt", err);
    } else {
      const ProcResult r = run_process(args);
      code = r.code;
      err = r.err;
    }
    struct stat st{};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, owner) << "the file changed hands";
    EXPECT_EQ(st.st_mode & 07777, static_cast<unsigned>(c.mode));
    if (c.written) {
      EXPECT_EQ(code, 0) << err;
      EXPECT_TRUE(read_file(file) == want) << "the file holds " << fs::file_size(file) << " bytes";
    } else {
      EXPECT_EQ(code, 1);
      EXPECT_EQ(err, "Error during solve/export: [Errno 13] Permission denied: '" + file.string() + "'\n");
      EXPECT_EQ(read_file(file), "previous complete result\n");
      EXPECT_EQ(inode_of(file), before);
    }
    EXPECT_EQ(names_in(folder), std::vector<std::string>{"out.py"});
  }
  fs::remove_all(dir);
}
