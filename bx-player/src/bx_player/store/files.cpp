// Whole-file replacement and JSON file reading for the data folder.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "bx_player/store/read_file.hpp"
#include "bx_player/store/store.hpp"

namespace bx_player::store {
namespace fs = std::filesystem;

namespace {

core_wasm::Error os_error(std::string_view step, const fs::path& path, int err) {
  return core_wasm::Error{std::string(step) + " " + path.string() + ": " +
                          std::system_category().message(err)};
}

// Closes a descriptor when it goes out of scope.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now and answers the error of the close (0 when it went well).
  int close() {
    int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

// Creates the folder and every missing folder above it, each 0700.
Result<void> create_folders(const fs::path& folder) {
  if (folder.empty()) return {};
  struct stat st {};
  if (::stat(folder.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return os_error("create folder", folder, ENOTDIR);
  }
  if (folder.has_parent_path() && folder.parent_path() != folder) {
    auto up = create_folders(folder.parent_path());
    if (!up) return up;
  }
  if (::mkdir(folder.c_str(), 0700) != 0) {
    int err = errno;
    if (err == EEXIST && ::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return os_error("create folder", folder, err);
  }
  return {};
}

Result<void> write_all(int fd, std::string_view bytes, const fs::path& temp) {
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error("write", temp, errno);
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return {};
}

// Flushes the folder's entry list, so that a rename survives a power cut.
// File systems that cannot flush a folder say so with EINVAL; that is no failure.
Result<void> flush_folder(const fs::path& folder) {
  const fs::path dir = folder.empty() ? fs::path(".") : folder;
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return os_error("open folder", dir, errno);
  Fd guard(fd);
  if (::fsync(fd) != 0 && errno != EINVAL && errno != ENOTSUP) return os_error("flush folder", dir, errno);
  return {};
}

enum class Create { reuse, fresh };

// Removes the temporary file of a failed write, when the name still leads to
// the file that was opened (and not to one another writer has put there since).
void drop_temp(const fs::path& temp, const struct stat& opened) {
  struct stat now {};
  if (::lstat(temp.c_str(), &now) == 0 && now.st_dev == opened.st_dev && now.st_ino == opened.st_ino)
    ::unlink(temp.c_str());
}

Result<void> replace_file(const fs::path& target, const fs::path& temp, std::string_view bytes, Create create,
                          mode_t mode) {
  const fs::path folder = target.parent_path();
  if (auto made = create_folders(folder); !made) return made;

  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW;
  if (create == Create::fresh) {
    ::unlink(temp.c_str());  // a stale one from an earlier crash; usually there is none
    flags |= O_EXCL;
  } else {
    flags |= O_TRUNC;
  }
  int fd = ::open(temp.c_str(), flags, mode);
  if (fd < 0) return os_error("open", temp, errno);
  Fd file(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return os_error("open", temp, errno);
  if (!S_ISREG(st.st_mode)) return os_error("open", temp, EINVAL);
  // From here on a failure removes the temporary file: on a full disk a
  // partly written one would hold its space until the next write of the file.
  auto fail = [&](Result<void> error) {
    drop_temp(temp, st);
    return error;
  };
  // A reused temporary file keeps the rights it was made with: set them.
  if ((st.st_mode & 07777) != mode && (mode & 077) == 0 && ::fchmod(fd, mode) != 0)
    return fail(os_error("set rights of", temp, errno));

  if (auto w = write_all(fd, bytes, temp); !w) return fail(std::move(w));
  if (::fsync(fd) != 0) return fail(os_error("flush", temp, errno));
  if (int err = file.close(); err != 0) return fail(os_error("close", temp, err));
  if (::rename(temp.c_str(), target.c_str()) != 0) return fail(os_error("rename", temp, errno));
  return flush_folder(folder);
}

}  // namespace

fs::path temp_path_for(const fs::path& target) {
  const std::string name = target.filename().string();
  std::string stem = name;
  std::string ext;
  auto dot = name.rfind('.');
  if (dot != std::string::npos && dot != 0 && name != "..") {
    stem = name.substr(0, dot);
    ext = name.substr(dot + 1);
  }
  return target.parent_path() / (stem + "." + ext + ".tmp");
}

Result<void> write_atomic(const fs::path& target, std::string_view bytes, Access access) {
  return replace_file(target, temp_path_for(target), bytes, Create::reuse, access == Access::owner_only ? 0600 : 0666);
}

Result<void> write_atomic(const fs::path& target, std::string_view bytes, Access access, const fs::path& temp) {
  return replace_file(target, temp, bytes, Create::reuse, access == Access::owner_only ? 0600 : 0666);
}

Result<void> write_atomic_b(const fs::path& target, std::string_view bytes) {
  return replace_file(target, temp_path_for(target), bytes, Create::fresh, 0600);
}

std::optional<std::string> read_file(const fs::path& path, std::size_t limit) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  Fd file(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::string bytes;
  char buf[65536];
  while (bytes.size() < limit) {
    ssize_t n = ::read(fd, buf, std::min(sizeof buf, limit - bytes.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<std::size_t>(n));
  }
  return bytes;
}

std::optional<Json> read_json_file(const fs::path& path, core_wasm::DuplicateKeys keys) {
  auto bytes = read_file(path);
  if (!bytes) return std::nullopt;
  auto parsed = core_wasm::parse_json(*bytes, keys);
  if (!parsed) return std::nullopt;
  return std::move(parsed.value());
}

Result<void> secure_data_dir(const fs::path& data_dir) {
  if (auto made = create_folders(data_dir); !made) return made;
  struct stat st {};
  if (::stat(data_dir.c_str(), &st) != 0) return os_error("read rights of", data_dir, errno);
  if ((st.st_mode & 077) != 0 && ::chmod(data_dir.c_str(), st.st_mode & 07700) != 0)
    return os_error("set rights of", data_dir, errno);
  return {};
}

}  // namespace bx_player::store
