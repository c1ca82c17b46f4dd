#pragma once
// Network namespaces for tests that send multicast: a small venue network of
// its own (a bridge and one veth per screen, 10.77.<n>.<i>/24, a route for
// 224.0.0.0/4), never the machine's own interfaces. Made with `ip`; removed
// when the lab goes. Without the right to make them, `error()` says why.
// With `service`, one more namespace stands for the internet: each screen
// reaches it over a link of its own (eth1, 10.78.<n>.<i>/24; the service at
// 10.78.<n>.254), so cutting a screen's venue link (eth0) leaves its way to
// the service. Start the fake service inside it with `run_in(service(), ...)`.
// The screens never reach each other over those links.

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace bx_test {

class NetnsLab {
 public:
  // `screens` namespaces joined by a bridge; `lonely` adds one with loopback only.
  explicit NetnsLab(int screens, bool lonely = false, bool service = false) {
    tag_ = std::to_string(::getpid() % 100000);
    subnet_ = std::to_string(::getpid() % 200 + 20);
    if (std::system("ip -V >/dev/null 2>&1") != 0) {
      error_ = "the ip tool is missing";
      return;
    }
    const std::string br = ns("br");
    if (!run("ip netns add " + br)) {
      error_ = "cannot make network namespaces here (ip netns add failed; root and CAP_SYS_ADMIN are needed)";
      return;
    }
    made_.push_back(br);
    ok_ = run("ip -n " + br + " link add br0 type bridge mcast_snooping 0") && run("ip -n " + br + " link set br0 up");
    for (int i = 1; ok_ && i <= screens; ++i) {
      const std::string n = ns(std::to_string(i));
      const std::string peer = "p" + tag_ + "x" + std::to_string(i);
      ok_ = run("ip netns add " + n);
      if (!ok_) break;
      made_.push_back(n);
      ok_ = run("ip -n " + n + " link add eth0 type veth peer name " + peer + " netns " + br) &&
            run("ip -n " + br + " link set " + peer + " master br0 up") &&
            run("ip -n " + n + " addr add " + address(i) + "/24 dev eth0") && run("ip -n " + n + " link set eth0 up") &&
            run("ip -n " + n + " link set lo up") && run("ip -n " + n + " route add 224.0.0.0/4 dev eth0");
      names_.push_back(n);
    }
    if (ok_ && lonely) {
      const std::string n = ns("lo");
      ok_ = run("ip netns add " + n);
      if (ok_) {
        made_.push_back(n);
        ok_ = run("ip -n " + n + " link set lo up") && run("ip -n " + n + " route add 224.0.0.0/4 dev lo");
        lonely_ = n;
      }
    }
    if (ok_ && service) {
      const std::string n = ns("svc");
      ok_ = run("ip netns add " + n);
      if (ok_) {
        made_.push_back(n);
        ok_ = run("ip -n " + n + " link add svc0 type bridge") && run("ip -n " + n + " link set svc0 up") &&
              run("ip -n " + n + " addr add " + service_address() + "/24 dev svc0") && run("ip -n " + n + " link set lo up");
        for (int i = 1; ok_ && i <= screens; ++i) {
          const std::string peer = "s" + tag_ + "x" + std::to_string(i);
          ok_ = run("ip -n " + name(i) + " link add eth1 type veth peer name " + peer + " netns " + n) &&
                run("ip -n " + n + " link set " + peer + " master svc0 up") &&
                run("ip -n " + name(i) + " addr add " + service_link(i) + "/24 dev eth1") &&
                run("ip -n " + name(i) + " link set eth1 up");
          // Each screen's link is its own: the screens never meet on the
          // service's side, neither by address nor by multicast.
          if (ok_) ok_ = run("ip -n " + n + " link set " + peer + " type bridge_slave isolated on");
        }
        service_ = n;
      }
    }
    if (!ok_) error_ = "setting up the test network failed";
  }
  ~NetnsLab() {
    for (auto it = made_.rbegin(); it != made_.rend(); ++it) run("ip netns del " + *it);
  }
  NetnsLab(const NetnsLab&) = delete;
  NetnsLab& operator=(const NetnsLab&) = delete;

  bool ok() const { return ok_ && error_.empty(); }
  const std::string& error() const { return error_; }
  // The namespace of screen i (1-based), and its address.
  const std::string& name(int i) const { return names_.at(static_cast<std::size_t>(i - 1)); }
  std::string address(int i) const { return "10.77." + subnet_ + "." + std::to_string(i); }
  const std::string& lonely() const { return lonely_; }
  // The service's namespace and address, and screen i's address on its link to it.
  const std::string& service() const { return service_; }
  std::string service_address() const { return "10.78." + subnet_ + ".254"; }
  std::string service_link(int i) const { return "10.78." + subnet_ + "." + std::to_string(i); }
  // Takes screen i's venue link (eth0) down or up; its link to the service stays.
  bool set_venue_link(int i, bool up) const {
    return run("ip -n " + name(i) + " link set eth0 " + (up ? "up" : "down"));
  }

  // Runs fn on a thread that entered the namespace; threads it starts stay there.
  static bool run_in(const std::string& name, const std::function<void()>& fn) {
    bool entered = false;
    std::thread t([&] {
      int fd = ::open(("/var/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) return;
      entered = ::setns(fd, CLONE_NEWNET) == 0;
      ::close(fd);
      if (entered) fn();
    });
    t.join();
    return entered;
  }

 private:
  std::string ns(const std::string& suffix) const { return "bxw" + tag_ + "-" + suffix; }
  static bool run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

  std::string tag_;
  std::string subnet_;
  bool ok_ = false;
  std::string error_;
  std::vector<std::string> made_;
  std::vector<std::string> names_;
  std::string lonely_;
  std::string service_;
};

}  // namespace bx_test
