// The screen's own LAN addresses (in a network namespace the test makes) and
// the input URLs built from a hello's sender.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>

#include "bx_player/wire/addresses.hpp"
#include "wall/lan/netns.hpp"

namespace addresses_test {
namespace {

namespace is = bx_player::input_stream;
namespace ls = bx_player::local_sensors;
using core_wasm::Json;

// The parse result is dereferenced unchecked, so the text must be a literal that parses as an IPv4
// or IPv6 address.
ls::Address addr(const char* text) { return *ls::parse_address(text); }

// Keeps the order of the list, so comparing the result checks the sorting as well as the content.
std::vector<std::string> texts(const std::vector<ls::Address>& list) {
  std::vector<std::string> out;
  for (const auto& a : list) out.push_back(ls::address_text(a));
  return out;
}

// Only the exit status counts: the output is thrown away, and a missing tool looks the same as a
// failed command.
bool sh(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// A namespace with 10.0.0.5 and 192.168.1.20 (the default route) and loopback.
class AddressNamespace {
 public:
  // The process id keeps test processes that run at once apart: pid 1234567 gives "bxa34567". A
  // failed step does not throw; it leaves ok_ false and a reason in error_, so the test can skip.
  AddressNamespace() : name_("bxa" + std::to_string(::getpid() % 100000)) {
    if (!sh("ip -V")) {
      error_ = "the ip tool is missing";
      return;
    }
    if (!sh("ip netns add " + name_)) {
      error_ = "cannot make network namespaces here (root and CAP_SYS_ADMIN are needed)";
      return;
    }
    // Set before the links are made, so the destructor also removes a namespace whose setup
    // stopped halfway.
    made_ = true;
    const std::string in = "ip -n " + name_ + " ";
    // veth pairs inside the namespace: dummy links need a module containers often lack.
    ok_ = sh(in + "link set lo up") && sh(in + "link add d0 type veth peer name d0p") &&
          sh(in + "link add d1 type veth peer name d1p") && sh(in + "addr add 10.0.0.5/24 dev d0") &&
          sh(in + "addr add 192.168.1.20/24 dev d1") && sh(in + "link set d0p up") && sh(in + "link set d1p up") &&
          sh(in + "link set d0 up") && sh(in + "link set d1 up") && sh(in + "route add default via 192.168.1.1 dev d1");
    if (!ok_) error_ = "setting up the test network failed";
  }
  // Deleting the namespace takes its links along. If the add failed because the name was in use,
  // made_ is false and the other namespace stays.
  ~AddressNamespace() {
    if (made_) sh("ip netns del " + name_);
  }
  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  std::string error_;
  // Says there is a namespace to delete, while ok_ says its network is complete; a half-built one
  // has made_ true and ok_ false.
  bool made_ = false;
  bool ok_ = false;
};

TEST(Addresses, LocalAddressesInNamespace) {
  AddressNamespace ns;
  if (!ns.ok()) GTEST_SKIP() << ns.error();
  std::vector<std::string> listed;
  std::optional<ls::Address> probed;
  // The lambda only gathers results through its reference captures; they are compared after run_in
  // returns.
  ASSERT_TRUE(bx_test::NetnsLab::run_in(ns.name(), [&] {
    probed = is::probe_local_addr();
    listed = texts(is::local_addresses());
  }));
  ASSERT_TRUE(probed);
  // The default route leaves through d1, so the probe finds that interface's address and not
  // 10.0.0.5.
  EXPECT_EQ(ls::address_text(*probed), "192.168.1.20");
  EXPECT_EQ(listed, (std::vector<std::string>{"192.168.1.20", "10.0.0.5"}));
}

TEST(Addresses, ListingRules) {
  using V = std::vector<std::string>;
  // A probed address off the venue network: the LAN interfaces in order.
  EXPECT_EQ(texts(is::local_addresses_from({addr("192.168.1.20"), addr("10.0.0.5"), addr("203.0.113.7")},
                                           addr("203.0.113.7"))),
            (V{"10.0.0.5", "192.168.1.20"}));
  // Six LAN addresses: the probed one, then the three lowest.
  EXPECT_EQ(texts(is::local_addresses_from({addr("10.0.0.6"), addr("10.0.0.5"), addr("10.0.0.4"), addr("10.0.0.3"),
                                            addr("10.0.0.2"), addr("10.0.0.9")},
                                           addr("10.0.0.9"))),
            (V{"10.0.0.9", "10.0.0.2", "10.0.0.3", "10.0.0.4"}));
  // Duplicates collapse into one entry and link-local addresses of both families drop out. Without
  // a probed address nothing is moved to the front.
  EXPECT_EQ(texts(is::local_addresses_from({addr("10.0.0.5"), addr("10.0.0.5"), addr("169.254.1.1"), addr("fe80::1")},
                                           std::nullopt)),
            (V{"10.0.0.5"}));
}

TEST(Addresses, HelloUrls) {
  // The port text goes into the URL as it stands, leading zeros included; an IPv6 host gets
  // brackets.
  EXPECT_EQ(is::hello_input_url(addr("192.168.1.20"), "00080"), "ws://192.168.1.20:00080/bx/v1/input");
  EXPECT_EQ(is::hello_input_url(addr("fd00::20"), "47772"), "ws://[fd00::20]:47772/bx/v1/input");
  const auto sender = addr("192.168.1.20");
  // Here the port is read as a number, so "+0080" becomes 80.
  EXPECT_EQ(is::caps_route(Json{{"caps", {"input:+0080"}}}, sender), "ws://192.168.1.20:80/bx/v1/input");
  // Entries without a port from 1 to 65535 are passed over until one fits; the ten digits of
  // "0000047772" still read as 47772.
  EXPECT_EQ(is::caps_route(Json{{"caps", {"input:0", "input:70000", "input:-5", "input:", "input:0000047772"}}}, sender),
            "ws://192.168.1.20:47772/bx/v1/input");
  EXPECT_EQ(is::caps_route(Json{{"caps", {"input:0", "input:70000", "input:-5", "input:"}}}, sender), std::nullopt);
  // The port is good, but the sender is off the LAN, so there is no route.
  EXPECT_EQ(is::caps_route(Json{{"caps", {"input:47772"}}}, addr("203.0.113.7")), std::nullopt);
  // A bare string is not taken as a list of one.
  EXPECT_EQ(is::caps_route(Json{{"caps", "input:47772"}}, sender), std::nullopt);
  EXPECT_EQ(is::lan_caps(Json{{"caps", {"http:8080"}}}, addr("192.168.1.30")), "http://192.168.1.30:8080");
  EXPECT_EQ(is::lan_caps(Json{{"caps", {"http:"}}}, addr("192.168.1.30")), std::nullopt);
}

}  // namespace
}  // namespace addresses_test
