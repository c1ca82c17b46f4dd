#include "support/venue_lan.hpp"

namespace bd_test {

VenueLan::VenueLan(int screens) : lab_(screens, false, true) {
  if (!lab_.ok()) {
    problem_ = lab_.error();
    return;
  }
  // Made on a thread inside the service's namespace: its socket and its
  // threads stay there.
  const bool entered = bx_test::NetnsLab::run_in(lab_.service(), [&] {
    bx_player::testing::FakeCloud::Options o;
    o.address = lab_.service_address();
    cloud_ = std::make_unique<bx_player::testing::FakeCloud>(o);
  });
  if (!entered || !cloud_) problem_ = "the service could not start in its namespace";
}

VenueLan::~VenueLan() { cloud_.reset(); }

RunOptions VenueLan::options(int i, const std::string& name) const {
  RunOptions o;
  o.name = name;
  o.netns = lab_.name(i);
  return o;
}

}  // namespace bd_test
