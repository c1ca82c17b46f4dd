/*
 * Runs one print scheduler for the whole test program and gives tests queues whose output they can
 * read from disk. The first call of shared() runs start(), which builds a temporary folder, writes
 * the backend, PPD and two configuration files there, spawns cupsd and waits until its port
 * accepts a connection. The outcome, good or bad, is kept for later callers. add_queue() then goes
 * through run(), which, like start() and output_of(), launches its process with cupsd_spawn(). The
 * destructor stops the daemon before it deletes the folder.
 */
#include "support/private_cupsd.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>

extern char** environ;

namespace bx_test {

namespace {

namespace fs = std::filesystem;

constexpr const char* cupsd_program = "/usr/sbin/cupsd";
constexpr const char* system_cups_bin = "/usr/lib/cups";

// CUPS calls a backend without arguments to list devices, else with job id, user, title, copies,
// options and perhaps a file; with no sixth argument the document comes on standard input. The
// text goes to a .tmp name first and is then renamed, so a test waiting for the .pdf never finds
// half a document.
constexpr const char* test_backend = R"SH(#!/bin/sh
# Test backend: saves each document in the folder of its device URI.
if [ $# -eq 0 ]; then echo 'direct bxtest "Unknown" "Test printer"'; exit 0; fi
dir="${DEVICE_URI#bxtest:}"
umask 022
while [ -e "$dir/media-empty" ]; do
  echo "STATE: +media-empty-error" >&2
  sleep 0.2
done
echo "STATE: -media-empty-error" >&2
if [ $# -ge 6 ]; then cat "$6" > "$dir/job-$1.tmp"; else cat > "$dir/job-$1.tmp"; fi
mv "$dir/job-$1.tmp" "$dir/job-$1.pdf"
exit 0
)SH";

// Sizes are in points, 72 to the inch: 4x6 is 4*72=288 by 6*72=432. A4 keeps a margin of 12 on
// each side, so its printable area ends at 595.28-12=583.28 and 841.89-12=829.89, while the
// borderless area is the full sheet.
constexpr const char* test_ppd = R"PPD(*PPD-Adobe: "4.3"
*FormatVersion: "4.3"
*FileVersion: "1.0"
*LanguageVersion: English
*LanguageEncoding: ISOLatin1
*PCFileName: "BXTEST.PPD"
*Manufacturer: "Test"
*Product: "(Test Photo)"
*ModelName: "Test Photo Printer"
*ShortNickName: "Test Photo Printer"
*NickName: "Test Photo Printer"
*PSVersion: "(3010.000) 0"
*LanguageLevel: "3"
*ColorDevice: True
*DefaultColorSpace: RGB
*FileSystem: False
*Throughput: "1"
*TTRasterizer: Type42
*cupsVersion: 2.4
*cupsFilter2: "application/pdf application/pdf 0 -"
*OpenUI *PageSize/Media Size: PickOne
*OrderDependency: 10 AnySetup *PageSize
*DefaultPageSize: A4
*PageSize A4/A4: "<</PageSize[595.28 841.89]>>setpagedevice"
*PageSize 4x6.Borderless/4x6 Borderless: "<</PageSize[288 432]>>setpagedevice"
*CloseUI: *PageSize
*OpenUI *PageRegion: PickOne
*OrderDependency: 10 AnySetup *PageRegion
*DefaultPageRegion: A4
*PageRegion A4/A4: "<</PageSize[595.28 841.89]>>setpagedevice"
*PageRegion 4x6.Borderless/4x6 Borderless: "<</PageSize[288 432]>>setpagedevice"
*CloseUI: *PageRegion
*DefaultImageableArea: A4
*ImageableArea A4/A4: "12 12 583.28 829.89"
*ImageableArea 4x6.Borderless/4x6 Borderless: "0 0 288 432"
*DefaultPaperDimension: A4
*PaperDimension A4/A4: "595.28 841.89"
*PaperDimension 4x6.Borderless/4x6 Borderless: "288 432"
*OpenUI *MediaType/Media Type: PickOne
*OrderDependency: 10 AnySetup *MediaType
*DefaultMediaType: Plain
*MediaType Plain/Plain Paper: ""
*MediaType Glossy/Photo Glossy: ""
*CloseUI: *MediaType
*OpenUI *InputSlot/Source: PickOne
*OrderDependency: 10 AnySetup *InputSlot
*DefaultInputSlot: Tray1
*InputSlot Tray1/Tray 1: ""
*InputSlot Manual/Manual Feed: ""
*CloseUI: *InputSlot
*DefaultFont: Courier
*Font Courier: Standard "(002.004S)" Standard ROM
)PPD";

void cupsd_write_text(const fs::path& path, std::string_view text, unsigned mode) {
  // The stream is a temporary that closes at the end of this statement, so the mode is set on a
  // finished file. Setting it explicitly keeps the umask from changing it.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  ::chmod(path.c_str(), mode);
}

// Binds to port 0, which makes the kernel pick a free port, and reads the number back with
// getsockname(). The socket is closed again so that cupsd can bind the port itself. Returns 0 on
// failure.
int cupsd_free_port() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  if (s < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  ::close(s);
  return port;
}

bool cupsd_accepts(int port) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  if (s < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(s);
  return ok;
}

// Starts a program found through PATH and returns its pid, or -1. Standard output goes to out_fd,
// or to /dev/null when out_fd is negative; standard error is dropped. argv must hold at least the
// program name. The caller has to wait for the pid.
pid_t cupsd_spawn(const std::vector<std::string>& argv, int out_fd) {
  std::vector<char*> args;
  // These pointers refer to the caller's strings, which outlive the spawn call; the list must end
  // with a null pointer.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (out_fd >= 0) posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  if (out_fd < 0) posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// Held by shared() while it reads or changes the three variables below.
std::mutex cupsd_shared_lock;
std::unique_ptr<PrivateCupsd> cupsd_shared;
std::string cupsd_why_not;
bool cupsd_tried = false;

}  // namespace

PrivateCupsd* PrivateCupsd::shared(std::string& why_not) {
  std::lock_guard guard(cupsd_shared_lock);
  // One attempt per program: after a failure later callers get the same reason at once, not
  // another wait of up to 5 s. A failed object is destroyed at the end of this block, which stops
  // its process and removes its folder.
  if (!cupsd_tried) {
    cupsd_tried = true;
    std::unique_ptr<PrivateCupsd> d(new PrivateCupsd());
    cupsd_why_not = d->start();
    if (cupsd_why_not.empty()) {
      cupsd_shared = std::move(d);
      // Stopped when the program ends, after every test.
      std::atexit([] { cupsd_shared.reset(); });
    }
  }
  why_not = cupsd_why_not;
  return cupsd_shared.get();
}

// Returns an empty text on success, else the reason. The program checks come before the folder is
// made, so a machine without CUPS is left untouched.
std::string PrivateCupsd::start() {
  if (::access(cupsd_program, X_OK) != 0) return "cupsd is not installed (Debian package cups-daemon)";
  if (::access((fs::path(system_cups_bin) / "filter").c_str(), X_OK) != 0) return "the CUPS filters are not installed";
  // Must be a writable array, because mkdtemp() puts the chosen name in place of the X characters.
  char pattern[] = "/tmp/bx-cupsd-XXXXXX";
  if (!::mkdtemp(pattern)) return "no temporary folder for cupsd";
  root_ = pattern;
  // The scheduler's helpers run as the "lp" user when the tests run as root:
  // they must be able to enter these folders.
  ::chmod(root_.c_str(), 0755);
  std::error_code ec;
  for (const char* d : {"bin", "bin/backend", "spool", "cache", "state", "log", "queues"}) fs::create_directories(root_ / d, ec);
  ::chmod((root_ / "spool").c_str(), 01777);
  ::chmod((root_ / "queues").c_str(), 0755);
  // Links the system's helpers into the private ServerBin. The backend folder is not linked, so
  // bxtest is the only backend there.
  for (const char* d : {"filter", "driver", "daemon", "notifier", "monitor"})
    if (fs::exists(fs::path(system_cups_bin) / d)) fs::create_directory_symlink(fs::path(system_cups_bin) / d, root_ / "bin" / d, ec);
  // CUPS runs a backend as root if others may not execute it; mode 0755 makes it run as the
  // ordinary CUPS user.
  cupsd_write_text(root_ / "bin/backend/bxtest", test_backend, 0755);
  cupsd_write_text(root_ / "test.ppd", test_ppd, 0644);

  int port = cupsd_free_port();
  if (port == 0) return "no free port on 127.0.0.1";
  server_ = "127.0.0.1:" + std::to_string(port);
  cupsd_write_text(root_ / "cupsd.conf",
             "Listen " + server_ +
                 "\nLogLevel info\nBrowsing No\nDefaultAuthType None\nWebInterface No\n"
                 "PreserveJobHistory Yes\nPreserveJobFiles No\nMaxJobs 0\nJobRetryLimit 0\n"
                 "<Location />\n  Order allow,deny\n  Allow all\n</Location>\n"
                 "<Location /admin>\n  Order allow,deny\n  Allow all\n</Location>\n"
                 "<Policy default>\n  <Limit All>\n    Order deny,allow\n  </Limit>\n</Policy>\n",
             0644);
  std::string r = root_.string();
  cupsd_write_text(root_ / "cups-files.conf",
             "ServerRoot " + r + "\nServerBin " + r + "/bin\nDataDir /usr/share/cups\nRequestRoot " + r +
                 "/spool\nTempDir " + r + "/spool\nCacheDir " + r + "/cache\nStateDir " + r + "/state\nAccessLog " +
                 r + "/log/access_log\nErrorLog " + r + "/log/error_log\nPageLog " + r +
                 "/log/page_log\nSandboxing Relaxed\nFileDevice No\n" +
                 (::geteuid() == 0 ? "User lp\nGroup lp\nSystemGroup root\n" : ""),
             0644);
  // With -f cupsd stays in the foreground, so pid_ is the daemon itself and can be waited for and
  // signalled.
  pid_ = cupsd_spawn({cupsd_program, "-f", "-c", (root_ / "cupsd.conf").string(), "-s", (root_ / "cups-files.conf").string()}, -1);
  if (pid_ < 0) return "cupsd did not start";
  // 100 rounds of 50 ms give the 5 s of the last message. CUPS_SERVER is set only once the port
  // answers, and tools spawned later inherit it through environ.
  for (int i = 0; i < 100; ++i) {
    if (cupsd_accepts(port)) {
      ::setenv("CUPS_SERVER", server_.c_str(), 1);
      return "";
    }
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      // The process is already reaped, so the destructor must not signal this pid, which the
      // system may give to another process.
      pid_ = -1;
      return "cupsd stopped at start (see " + (root_ / "log/error_log").string() + ")";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return "cupsd did not listen within 5 s";
}

PrivateCupsd::~PrivateCupsd() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    // Waiting for the exit first keeps cupsd from writing into the folder while it is being
    // removed.
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  std::error_code ec;
  if (!root_.empty() && !std::getenv("BX_KEEP_CUPSD")) fs::remove_all(root_, ec);
}

// Returns none when lpadmin fails. The folder is open to all users, since the backend may run as
// another user than the test.
std::optional<fs::path> PrivateCupsd::add_queue(const std::string& name) {
  fs::path folder = root_ / "queues" / name;
  std::error_code ec;
  fs::create_directories(folder, ec);
  ::chmod(folder.c_str(), 0777);
  // The place of -E matters: after -p it enables the queue and accepts jobs, before it lpadmin
  // would take it as a request for encryption.
  if (!run({"lpadmin", "-h", server_, "-p", name, "-E", "-v", "bxtest:" + folder.string(), "-P", (root_ / "test.ppd").string()}))
    return std::nullopt;
  return folder;
}

bool PrivateCupsd::run(const std::vector<std::string>& argv) const {
  pid_t pid = cupsd_spawn(argv, -1);
  if (pid < 0) return false;
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A tool killed by a signal counts as failed, just like a non-zero exit code.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::optional<std::string> PrivateCupsd::output_of(const std::vector<std::string>& argv) {
  int fds[2];
  if (::pipe(fds) != 0) return std::nullopt;
  // The parent's copy of the write end is closed right after the spawn; otherwise the read loop
  // would never see the end of the output.
  pid_t pid = cupsd_spawn(argv, fds[1]);
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  // Reads to the end before waiting: a child that fills the pipe blocks until someone reads, so
  // waiting first could hang both.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  // Checked only here so that both pipe ends are closed on this path too.
  if (pid < 0) return std::nullopt;
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0)) return std::nullopt;
  return out;
}

}  // namespace bx_test
