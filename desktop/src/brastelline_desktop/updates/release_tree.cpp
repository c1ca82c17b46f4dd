#include "brastelline_desktop/updates/release_tree.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <system_error>
#include <vector>

#include "brastelline_desktop/updates/semver.hpp"
#include "bx_player/base/helpers.hpp"
#include "bx_player/store/read_file.hpp"

namespace fs = std::filesystem;

namespace brastelline_desktop::release_tree {
namespace {

std::string errno_text() { return std::strerror(errno); }

// The parts of an archive path without "." and empty parts; none for an
// absolute path or one with "..".
std::optional<std::vector<std::string>> tree_parts(std::string_view path) {
  if (path.starts_with('/')) return std::nullopt;
  std::vector<std::string> parts;
  while (!path.empty()) {
    auto slash = path.find('/');
    std::string_view part = path.substr(0, slash);
    if (part == "..") return std::nullopt;
    if (!part.empty() && part != ".") parts.emplace_back(part);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return parts;
}

fs::path join_parts(const fs::path& base, const std::vector<std::string>& parts) {
  fs::path out = base;
  for (const auto& p : parts) out /= p;
  return out;
}

// Whether a link at `parts` pointing to `target` stays inside the tree.
bool link_stays_inside(const std::vector<std::string>& parts, std::string_view target) {
  if (target.empty() || target.starts_with('/')) return false;
  long depth = static_cast<long>(parts.size()) - 1;  // the link's folder
  while (!target.empty()) {
    auto slash = target.find('/');
    std::string_view part = target.substr(0, slash);
    if (part == "..") {
      if (--depth < 0) return false;
    } else if (!part.empty() && part != ".") {
      ++depth;
    }
    if (slash == std::string_view::npos) break;
    target.remove_prefix(slash + 1);
  }
  return true;
}

struct ReadFree {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct WriteFree {
  void operator()(archive* a) const { archive_write_free(a); }
};

std::string archive_text(archive* a) {
  const char* text = archive_error_string(a);
  return text ? text : "unknown archive fault";
}

bool fsync_path(const fs::path& path, bool folder) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | (folder ? O_DIRECTORY : 0));
  if (fd < 0) return false;
  const bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

// Every file and folder of the tree flushed to disk, the folders last.
bool fsync_tree(const fs::path& dir) {
  std::error_code ec;
  std::vector<fs::path> folders;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const auto status = it->symlink_status(ec);
    if (ec) return false;
    if (fs::is_directory(status)) folders.push_back(it->path());
    else if (fs::is_regular_file(status) && !fsync_path(it->path(), false)) return false;
  }
  if (ec) return false;
  for (auto f = folders.rbegin(); f != folders.rend(); ++f)
    if (!fsync_path(*f, true)) return false;
  return fsync_path(dir, true);
}

// Holds an exclusive lock on <root>/.install-lock: one install at a time.
class InstallLock {
 public:
  explicit InstallLock(const fs::path& root) {
    fd_ = ::open((root / ".install-lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ >= 0)
      while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
      }
  }
  ~InstallLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  InstallLock(const InstallLock&) = delete;
  InstallLock& operator=(const InstallLock&) = delete;
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

std::optional<std::string> read_version_file(const fs::path& file) {
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(file, ec))) return std::nullopt;
  std::string v = bx_player::store::read_file(file).value_or("");
  const auto first = v.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return std::string();
  return v.substr(first, v.find_last_not_of(" \t\r\n") - first + 1);
}

bool same_place(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  return fs::equivalent(a, b, ec) && !ec;
}

}  // namespace

std::optional<InstallTree> find(const fs::path& executable) {
  const fs::path bin = executable.parent_path();
  const fs::path version_dir = bin.parent_path();
  const fs::path versions = version_dir.parent_path();
  if (executable.filename() != fs::path(program_path).filename() || bin.filename() != "bin" ||
      versions.filename() != "versions")
    return std::nullopt;
  const fs::path root = versions.parent_path();
  std::error_code ec;
  if (!fs::is_symlink(fs::symlink_status(root / "current", ec))) return std::nullopt;
  return InstallTree{root, version_dir};
}

fs::path current_program(const fs::path& root) { return root / "current" / program_path; }

bool current_moved(const InstallTree& tree) {
  std::error_code ec;
  const fs::path now = fs::canonical(tree.root / "current", ec);
  if (ec) return false;
  return !same_place(now, tree.version_dir);
}

core_wasm::Result<void> unpack(const fs::path& package, const fs::path& into) {
  std::unique_ptr<archive, ReadFree> in(archive_read_new());
  std::unique_ptr<archive, WriteFree> out(archive_write_disk_new());
  if (!in || !out) return core_wasm::Error{"cannot open the archive reader"};
  archive_read_support_filter_all(in.get());
  archive_read_support_format_tar(in.get());
  archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM |
                                                ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT);
  if (archive_read_open_filename(in.get(), package.c_str(), 1 << 16) != ARCHIVE_OK)
    return core_wasm::Error{archive_text(in.get())};
  for (;;) {
    archive_entry* entry = nullptr;
    const int r = archive_read_next_header(in.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK) return core_wasm::Error{archive_text(in.get())};
    const char* raw = archive_entry_pathname(entry);
    const std::string name = raw ? raw : "";
    auto parts = tree_parts(name);
    if (!parts) return core_wasm::Error{"the package holds a path outside its tree: " + name};
    if (parts->empty()) continue;  // the tree's own folder
    const char* hardlink = archive_entry_hardlink(entry);
    const auto type = archive_entry_filetype(entry);
    if (hardlink != nullptr) {
      auto link_parts = tree_parts(hardlink);
      if (!link_parts || link_parts->empty())
        return core_wasm::Error{"the package holds a link outside its tree: " + name};
      archive_entry_set_hardlink(entry, join_parts(into, *link_parts).c_str());
    } else if (type == AE_IFLNK) {
      const char* target = archive_entry_symlink(entry);
      if (target == nullptr || !link_stays_inside(*parts, target))
        return core_wasm::Error{"the package holds a link outside its tree: " + name};
    } else if (type != AE_IFREG && type != AE_IFDIR) {
      return core_wasm::Error{"the package holds a special file: " + name};
    }
    archive_entry_set_pathname(entry, join_parts(into, *parts).c_str());
    archive_entry_set_perm(entry, archive_entry_perm(entry) & 0755);
    if (archive_write_header(out.get(), entry) != ARCHIVE_OK) return core_wasm::Error{archive_text(out.get())};
    if (archive_entry_size(entry) > 0 && hardlink == nullptr) {
      const void* block = nullptr;
      std::size_t size = 0;
      la_int64_t offset = 0;
      for (;;) {
        const int got = archive_read_data_block(in.get(), &block, &size, &offset);
        if (got == ARCHIVE_EOF) break;
        if (got != ARCHIVE_OK) return core_wasm::Error{archive_text(in.get())};
        if (archive_write_data_block(out.get(), block, size, offset) != ARCHIVE_OK)
          return core_wasm::Error{archive_text(out.get())};
      }
    }
    if (archive_write_finish_entry(out.get()) != ARCHIVE_OK) return core_wasm::Error{archive_text(out.get())};
  }
  if (archive_write_close(out.get()) != ARCHIVE_OK) return core_wasm::Error{archive_text(out.get())};
  return {};
}

core_wasm::Result<void> install(const fs::path& root, const fs::path& package, std::string_view version,
                                const std::optional<fs::path>& keep) {
  if (!semver::parse(version)) return core_wasm::Error{"the version " + std::string(version) + " is not a version"};
  const fs::path versions = root / "versions";
  std::error_code ec;
  fs::create_directories(versions, ec);
  if (ec) return core_wasm::Error{"cannot create " + versions.string() + ": " + ec.message()};
  InstallLock lock(root);
  if (!lock.held()) return core_wasm::Error{"cannot lock the install tree: " + errno_text()};

  // Folders of unpacks that a crash interrupted.
  for (const auto& e : fs::directory_iterator(versions, ec))
    if (e.path().filename().string().starts_with(".unpack-")) fs::remove_all(e.path(), ec);

  const fs::path unpacked = versions / (".unpack-" + bx_player::random_hex(6));
  if (::mkdir(unpacked.c_str(), 0755) != 0) return core_wasm::Error{"cannot create " + unpacked.string() + ": " + errno_text()};
  auto fail = [&](std::string text) {
    std::error_code ignored;
    fs::remove_all(unpacked, ignored);
    return core_wasm::Result<void>(core_wasm::Error{std::move(text)});
  };
  if (auto done = unpack(package, unpacked); !done) return fail("the package cannot be unpacked: " + done.error());
  auto held = read_version_file(unpacked / "VERSION");
  if (!held) return fail("the package has no VERSION file");
  if (*held != version)
    return fail("the package holds version " + *held + ", not the announced " + std::string(version));
  {
    struct stat st {};
    const fs::path program = unpacked / program_path;
    if (::lstat(program.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & S_IXUSR) == 0)
      return fail("the package has no program " + std::string(program_path));
  }
  if (!fsync_tree(unpacked)) return fail("the package could not be written to disk: " + errno_text());

  const fs::path target = versions / std::string(version);
  std::optional<fs::path> previous;
  if (auto now = fs::canonical(root / "current", ec); !ec) previous = now;
  if (fs::exists(fs::symlink_status(target, ec))) {
    if (previous && same_place(target, *previous)) return fail("version " + std::string(version) + " is the one in use");
    fs::remove_all(target, ec);
    if (ec) return fail("cannot replace " + target.string() + ": " + ec.message());
  }
  if (::rename(unpacked.c_str(), target.c_str()) != 0) return fail("cannot move the release in place: " + errno_text());
  (void)fsync_path(versions, true);

  const fs::path link = root / (".current-" + bx_player::random_hex(6));
  if (::symlink(("versions/" + std::string(version)).c_str(), link.c_str()) != 0)
    return core_wasm::Error{"cannot make the link to the new release: " + errno_text()};
  if (::rename(link.c_str(), (root / "current").c_str()) != 0) {
    const std::string text = errno_text();
    ::unlink(link.c_str());
    return core_wasm::Error{"cannot switch to the new release: " + text};
  }
  (void)fsync_path(root, true);

  // The new, the previous and the running release stay; older ones go.
  std::vector<fs::path> old;
  for (const auto& e : fs::directory_iterator(versions, ec)) {
    const fs::path p = e.path();
    if (!semver::parse(p.filename().string()) || same_place(p, target)) continue;
    if (previous && same_place(p, *previous)) continue;
    if (keep && same_place(p, *keep)) continue;
    old.push_back(p);
  }
  for (const auto& p : old) fs::remove_all(p, ec);
  return {};
}

}  // namespace brastelline_desktop::release_tree
