/*
 * Keeps one copy of the program running per folder and application id. An exclusive lock on a file
 * decides which copy that is, and a Unix socket beside it only carries messages. A later copy
 * sends its arguments and working folder there as JSON, closes its sending side and reads back
 * "ok" or "ending". The copy holding the lock serves such callers one at a time on a thread of its
 * own, which the guard's destructor wakes through a pipe and joins. The lock is taken before the
 * socket is touched and let go after the socket is removed, so two copies never contend for the
 * socket's path.
 */
#include "brastelline_desktop/platform/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "brastelline_desktop/platform/platform.hpp"
#include "bx_player/base/log.hpp"
#include "core_wasm/base/json.hpp"

namespace brastelline_desktop::platform {

namespace {

// Checked after each chunk is added, so a message of exactly 1048576 bytes still passes.
constexpr std::size_t kMaxMessage = 1 << 20;

std::string errno_text(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// The zero fill supplies the byte that ends the path, hence ">=": with Linux's 108-byte sun_path
// the longest path that fits has 107 bytes.
bool fill_address(sockaddr_un& address, const std::string& path) {
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.data(), path.size());
  return true;
}

// MSG_NOSIGNAL turns a peer that has gone into a failed send; without it SIGPIPE could end the
// process.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads until the peer stops writing, within `ms` and kMaxMessage bytes.
std::optional<std::string> read_all(int fd, int ms) {
  std::string out;
  // One deadline for the whole message: a peer that sends a byte now and then does not extend it.
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  char buffer[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
    if (left <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return std::nullopt;
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    // The peer's end of stream is the only success, and it may come with no bytes at all: a caller
    // closed without an answer reads an empty text, not nullopt.
    if (n == 0) return out;
    out.append(buffer, static_cast<std::size_t>(n));
    if (out.size() > kMaxMessage) return std::nullopt;
  }
}

// What the copy holding the lock did with a later copy's arguments: took
// them ("ok"), answered that it is ending ("ending"), or gave no answer (no
// one listens, as in a copy still starting or closing, or none came in time).
enum class Offer { taken, ending, no_answer };

// Offers the arguments to the copy holding the lock, once.
Offer offer(const std::string& socket_path, const std::string& message) {
  sockaddr_un address;
  if (!fill_address(address, socket_path)) return Offer::no_answer;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Offer::no_answer;
  std::optional<std::string> answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    // The shutdown that follows closes the sending side only. The listener's read_all returns at
    // that end of stream, while the answer can still come back on the same socket.
    bool sent = write_all(fd, message);
    ::shutdown(fd, SHUT_WR);
    // The listener gives itself 2000 ms to read a message, so 5000 ms also leaves time for its
    // callback to decide.
    if (sent) answer = read_all(fd, 5000);
  }
  ::close(fd);
  if (answer && *answer == "ok") return Offer::taken;
  if (answer && *answer == "ending") return Offer::ending;
  return Offer::no_answer;
}

}  // namespace

std::string default_runtime_dir() {
  // An unset, empty or relative value falls through to a folder named after the user id, such as
  // /tmp/brastelline-1000, so that users sharing a temporary folder do not meet.
  if (const char* dir = std::getenv("XDG_RUNTIME_DIR"); dir != nullptr && dir[0] == '/') return dir;
  std::error_code ec;
  auto temp = std::filesystem::temp_directory_path(ec);
  if (ec) temp = "/tmp";
  return (temp / ("brastelline-" + std::to_string(::getuid()))).string();
}

// A folder that exists already is accepted by mkdir's EEXIST and then judged like a new one. lstat
// does not follow a symbolic link, so a link in the folder's place fails as "not a folder".
core_wasm::Result<void> ensure_private_folder(const std::string& folder) {
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return core_wasm::Result<void>::failure(errno_text(("cannot make " + folder).c_str()));
  }
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) return core_wasm::Result<void>::failure(errno_text(folder.c_str()));
  if (!S_ISDIR(st.st_mode)) return core_wasm::Result<void>::failure(folder + " is not a folder");
  if (st.st_uid != ::getuid()) return core_wasm::Result<void>::failure(folder + " belongs to another user");
  // Any permission bit for group or others refuses it: 0700 & 077 is 0, while 0750 & 077 is 050.
  if ((st.st_mode & 077) != 0) return core_wasm::Result<void>::failure(folder + " is open to other users");
  return {};
}

core_wasm::Result<InstanceStart> SingleInstanceGuard::acquire(const std::string& folder, const std::string& app_id,
                                                              const std::vector<std::string>& args, OnSecond on_second,
                                                              std::chrono::milliseconds ending_wait,
                                                              std::function<bool()> stop_asked) {
  using R = core_wasm::Result<InstanceStart>;
  // The id becomes part of two file names, so a "/" would lead out of the folder. The test for
  // empty comes first because front() needs a character.
  if (app_id.empty() || app_id.find('/') != std::string::npos || app_id.front() == '.') {
    return R::failure("single instance: not a usable application id: " + app_id);
  }
  // $XDG_RUNTIME_DIR is the user's own by contract; a fallback folder is checked.
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || folder != runtime) {
    auto ready = ensure_private_folder(folder);
    if (!ready) return R::failure("single instance: " + ready.error());
  }
  // From here the guard owns what is opened: every early return destroys it, and its destructor
  // closes what was reached so far.
  std::unique_ptr<SingleInstanceGuard> guard(new SingleInstanceGuard());
  std::string lock_path = folder + "/" + app_id + ".lock";
  guard->socket_path_ = folder + "/" + app_id + ".sock";
  // The lock file is left in place at the end. Were it removed, one copy could hold the lock on
  // the deleted file while another locks a new file of the same name. O_CLOEXEC keeps programs
  // started later from inheriting the descriptor and, with it, the lock.
  guard->lock_fd_ = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (guard->lock_fd_ < 0) return R::failure(errno_text(("single instance: " + lock_path).c_str()));
  sockaddr_un address;
  if (!fill_address(address, guard->socket_path_)) return R::failure("single instance: the socket path is too long");
  // The lock is taken: the copy holding it is handed the arguments. One that
  // is ending (or still starting, or not answering) is offered them again
  // every 100 ms until it takes them or ends; then this copy runs.
  const auto until = std::chrono::steady_clock::now() + ending_wait;
  // Whole seconds, for the log only: 2500 ms reads "2 s".
  const std::string within = std::to_string(ending_wait.count() / 1000) + " s";
  // Each kind of answer is told once: the copy said it is ending, or said nothing.
  bool told_ending = false, told_silent = false;
  std::string message;
  // The system drops the lock when its holder's descriptor is gone, after a crash too, so a
  // leftover lock file does not block a start.
  while (::flock(guard->lock_fd_, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) return R::failure(errno_text("single instance: lock"));
    // Built at the first refusal and reused; the JSON text is never empty, so empty means not
    // built yet.
    if (message.empty()) {
      std::error_code ec;
      message = core_wasm::to_compact(core_wasm::Json{{"args", args}, {"cwd", std::filesystem::current_path(ec).string()}});
    }
    const Offer answer = offer(guard->socket_path_, message);
    if (answer == Offer::taken) {
      bx_player::log::info(log_target, "single instance: the running copy took the arguments; this copy ends");
      return InstanceStart{InstanceClaim::handed_over, nullptr};
    }
    const bool said_ending = answer == Offer::ending;
    // Asked after the offer, as is the deadline below: even with a wait of 0 the arguments are
    // offered once.
    if (stop_asked && stop_asked()) {
      bx_player::log::info(log_target, "single instance: asked to stop while waiting for the running copy to end; this copy ends");
      return InstanceStart{InstanceClaim::stopped, nullptr};
    }
    if (std::chrono::steady_clock::now() >= until) {
      bx_player::log::error(log_target,
                            said_ending ? "single instance: the running copy said it is ending but did not end within " +
                                              within + "; this copy cannot run and ends"
                                        : "single instance: the copy holding " + lock_path +
                                              " did not answer and did not end within " + within +
                                              "; this copy cannot run and ends");
      return InstanceStart{InstanceClaim::gave_up, nullptr};
    }
    if (said_ending && !told_ending) {
      bx_player::log::info(log_target, "single instance: the running copy is ending; this copy starts once it has ended");
      told_ending = true;
    } else if (!said_ending && !told_silent) {
      bx_player::log::info(log_target, "single instance: the copy holding " + lock_path +
                                           " does not answer; this copy waits up to " + within + " for it to end");
      told_silent = true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (told_ending || told_silent)
    bx_player::log::info(log_target, "single instance: the copy before this one has ended; this copy runs");
  ::unlink(guard->socket_path_.c_str());  // left by a copy that crashed; the lock is ours
  guard->listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (guard->listen_fd_ < 0) return R::failure(errno_text("single instance: socket"));
  // The mask makes bind create the socket file without access for others. It belongs to the whole
  // process, so it is put back at once.
  mode_t old_mask = ::umask(077);
  int bound = ::bind(guard->listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::umask(old_mask);
  if (bound != 0 || ::listen(guard->listen_fd_, 8) != 0) {
    return R::failure(errno_text("single instance: listen"));
  }
  if (::pipe2(guard->wake_, O_CLOEXEC) != 0) return R::failure(errno_text("single instance: pipe"));
  // Set before the thread starts, as are the socket and the pipe, because listen_loop reads them
  // without a lock.
  guard->on_second_ = std::move(on_second);
  // The thread keeps a plain pointer: moving the unique_ptr out leaves the guard at its address,
  // and the destructor joins the thread before the guard goes.
  guard->thread_ = std::thread([g = guard.get()] { g->listen_loop(); });
  return InstanceStart{InstanceClaim::first, std::move(guard)};
}

void SingleInstanceGuard::listen_loop() {
  for (;;) {
    pollfd p[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    int r = ::poll(p, 2, -1);
    if (r < 0 && errno == EINTR) continue;
    // The wake pipe is looked at before the socket, so a stop wins over callers still queued.
    if (r < 0 || (p[1].revents != 0)) return;
    if ((p[0].revents & POLLIN) == 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Only a copy run by the same user may hand over.
    ucred peer{};
    socklen_t len = sizeof peer;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || peer.uid != ::getuid()) {
      bx_player::log::warn(log_target, "single instance: a caller of another user was refused");
      ::close(fd);
      continue;
    }
    // Bounded, because a silent caller holds up the next ones and the destructor's join.
    auto message = read_all(fd, 2000);
    std::vector<std::string> args;
    std::string cwd;
    bool read = false;
    if (message) {
      auto parsed = core_wasm::parse_json(*message);
      if (parsed && parsed->is_object()) {
        const auto& doc = *parsed;
        auto a = doc.find("args");
        auto c = doc.find("cwd");
        // Without both fields nothing is answered; the caller then reads an empty text and counts
        // it as no answer.
        if (a != doc.end() && a->is_array() && c != doc.end() && c->is_string()) {
          read = true;
          for (const auto& v : *a) {
            if (v.is_string()) args.push_back(v.get<std::string>());
          }
          cwd = c->get<std::string>();
        }
      }
    }
    // Taken before the answer, so that the later copy ends only once it has
    // been heard; a copy that is ending says so, and the later one runs.
    if (read) {
      // Runs on this thread, not the one that called acquire. Without a callback the arguments
      // count as taken.
      const bool taken = on_second_ ? on_second_(std::move(args), std::move(cwd)) : true;
      write_all(fd, taken ? "ok" : "ending");
    }
    ::close(fd);
  }
}

// Must not run from inside on_second_, since it joins the thread that calls it. The join comes
// first so that no descriptor is closed while the loop still uses it.
SingleInstanceGuard::~SingleInstanceGuard() {
  if (thread_.joinable()) {
    char one = 1;
    (void)!::write(wake_[1], &one, 1);
    thread_.join();
  }
  // The listening socket is opened only under the lock, so a copy that handed over or gave up does
  // not remove the running copy's socket file.
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    ::unlink(socket_path_.c_str());
  }
  for (int fd : wake_) {
    if (fd >= 0) ::close(fd);
  }
  // Last, because once the lock is free a waiting copy may bind the same path, and a later unlink
  // would remove its socket.
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

}  // namespace brastelline_desktop::platform
