// Reading, replacing and deleting the configuration file on disk.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/fd.h"
#include "internal/config/config.h"

namespace config {

namespace {

std::string dirName(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string baseName(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Creates dir and every missing directory above it, 0700 before the umask; existing ones,
// symbolic links to directories included, are left as they are.
base::Status makeDirs(const std::string& dir) {
  std::vector<std::string> missing;
  std::string p = dir;
  while (true) {
    struct stat st;
    if (::stat(p.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return base::Error::Os("mkdir", p, ENOTDIR);
      break;
    }
    missing.push_back(p);
    const std::string parent = dirName(p);
    if (parent == p) break;
    p = parent;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0700) == 0) continue;
    const int err = errno;
    struct stat st;
    // Someone else may have made it in the meantime.
    if (::stat(it->c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    return base::Error::Os("mkdir", *it, err);
  }
  return std::nullopt;
}

// Follows symbolic links at path (not in its parents) to the file they finally name, which
// need not exist yet.
base::Result<std::string> finalTarget(const std::string& path) {
  std::string p = path;
  for (int hops = 0; hops <= 40; ++hops) {
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return p;
    std::vector<char> buf(st.st_size > 0 ? static_cast<std::size_t>(st.st_size) + 1 : PATH_MAX);
    const ssize_t n = ::readlink(p.c_str(), buf.data(), buf.size());
    if (n < 0) return base::Error::Os("open", path, errno);
    std::string target(buf.data(), static_cast<std::size_t>(n));
    if (target.empty()) return base::Error::Os("open", path, ENOENT);
    p = target.front() == '/' ? target : dirName(p) + "/" + target;
  }
  return base::Error::Os("open", path, ELOOP);
}

// A new file beside the one it will replace, removed again unless it was renamed into place.
class TempFile {
 public:
  ~TempFile() {
    if (!name_.empty()) ::unlink(name_.c_str());
  }

  // Creates the file 0600 before the umask, like a first write of the file would.
  int create(const std::string& target) {
    std::string tmpl = dirName(target) + "/." + baseName(target) + ".XXXXXX";
    const int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
    if (fd >= 0) name_ = std::move(tmpl);
    return fd;
  }
  const std::string& name() const { return name_; }
  void committed() { name_.clear(); }

 private:
  std::string name_;
};

// Writes text to a new file beside target and renames it over target, so a failure at any
// point leaves the old file whole. The replacement takes over the old file's permission bits
// and, where allowed, its owner. Errors name the configuration file, whose writing failed.
base::Status replace(const std::string& target, std::string_view text, const std::string& shown) {
  struct stat old;
  const bool existed = ::stat(target.c_str(), &old) == 0;
  if (existed && S_ISDIR(old.st_mode)) return base::Error::Os("open", shown, EISDIR);

  TempFile tmp;
  base::Fd fd(tmp.create(target));
  if (fd.get() < 0) return base::Error::Os("open", shown, errno);
  if (existed) {
    // Only a privileged process may give a file away, but an owner may still hand it to one
    // of its groups; failing both, the file stays ours, with the old bits all the same.
    if (old.st_uid != ::geteuid() || old.st_gid != ::getegid()) {
      if (::fchown(fd.get(), old.st_uid, old.st_gid) != 0) {
        const int ignored = ::fchown(fd.get(), static_cast<uid_t>(-1), old.st_gid);
        (void)ignored;
      }
    }
    if (::fchmod(fd.get(), old.st_mode & 07777) != 0) {
      return base::Error::Os("write", shown, errno);
    }
  }
  if (const int err = base::WriteAll(fd.get(), text); err != 0) {
    return base::Error::Os("write", shown, err);
  }
  if (::fsync(fd.get()) != 0) return base::Error::Os("write", shown, errno);
  if (fd.close() != 0) return base::Error::Os("close", shown, errno);
  if (::rename(tmp.name().c_str(), target.c_str()) != 0) {
    return base::Error::Os("write", shown, errno);
  }
  tmp.committed();

  // Makes the rename itself durable; the new file is in place whatever this returns.
  base::Fd dir(::open(dirName(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) ::fsync(dir.get());
  return std::nullopt;
}

}  // namespace

base::Result<Config> Load() {
  auto path = Path();
  if (!path) return path.error();

  base::Fd fd(::open(path->c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT) {
      return base::Error("config not found at " + *path +
                         " \xE2\x80\x94 run 'agent register' first");
    }
    return base::Error::Wrap("read config", base::Error::Os("open", *path, errno));
  }
  std::string text;
  char buf[8192];
  while (true) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Error::Wrap("read config", base::Error::Os("read", *path, errno));
    }
    text.append(buf, static_cast<std::size_t>(n));
  }

  auto cfg = Decode(text);
  if (!cfg) return base::Error::Wrap("parse config", cfg.error());
  return cfg;
}

base::Status Save(const Config& cfg) {
  auto path = Path();
  if (!path) return path.error();

  if (auto err = makeDirs(dirName(*path))) return base::Error::Wrap("create config dir", *err);

  const std::string text = Encode(cfg);

  auto target = finalTarget(*path);
  if (!target) return base::Error::Wrap("write config", target.error());
  if (auto err = replace(*target, text, *path)) return base::Error::Wrap("write config", *err);
  return std::nullopt;
}

base::Status Remove() {
  auto path = Path();
  if (!path) return path.error();

  if (::unlink(path->c_str()) == 0) return std::nullopt;
  int err = errno;
  if (err == ENOENT) return std::nullopt;
  if (::rmdir(path->c_str()) == 0) return std::nullopt;
  // rmdir of anything but a directory says ENOTDIR; otherwise its reason is the real one.
  if (errno != ENOTDIR) err = errno;
  if (err == ENOENT) return std::nullopt;
  return base::Error::Wrap("remove config", base::Error::Os("remove", *path, err));
}

}  // namespace config
