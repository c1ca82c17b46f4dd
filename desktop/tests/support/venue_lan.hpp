#pragma once
// A venue network for whole programs, made of network namespaces (root
// needed): `screens` namespaces on one bridge (multicast reaches every
// screen, as on a venue's network), and the service in a namespace of its
// own, which each screen reaches over a link of its own. The fake cloud
// listens there. Programs started with `options(i)` run in screen i's
// namespace; their display is the test's (its socket file reaches them).
//
// Scenario programs that use it take the `network_namespaces` RESOURCE_LOCK.

#include <memory>
#include <optional>
#include <string>

#include "wall/lan/netns.hpp"
#include "support/fake_cloud.hpp"
#include "support/program_run.hpp"

namespace bd_test {

class VenueLan {
 public:
  explicit VenueLan(int screens);
  ~VenueLan();
  VenueLan(const VenueLan&) = delete;
  VenueLan& operator=(const VenueLan&) = delete;

  // Why the network cannot be made here; none when it is ready.
  const std::optional<std::string>& problem() const { return problem_; }
  // The service, at an address of its namespace.
  bx_player::testing::FakeCloud& cloud() { return *cloud_; }
  // The options of a program run on screen i (1-based).
  RunOptions options(int i, const std::string& name) const;
  const bx_test::NetnsLab& lab() const { return lab_; }

 private:
  bx_test::NetnsLab lab_;
  std::unique_ptr<bx_player::testing::FakeCloud> cloud_;
  std::optional<std::string> problem_;
};

// A host of the venue: the fake cloud at `address` in the namespace `netns`
// (its threads stay there), answering the player's pages across origins:
// preflights of POST, PUT and DELETE with a "content-type", and each such
// request with "got <method> <bytes of its body>" and "X-Venue: yes", a
// header the page may read. None when it could not start there.
std::unique_ptr<bx_player::testing::FakeCloud> cors_venue_host(const std::string& netns, const std::string& address);

// The bodies the test pages send: numbered lines of eight bytes ("0000000\n",
// "0000001\n", ...), cut to `bytes`.
std::string numbered_lines(std::size_t bytes);

}  // namespace bd_test
