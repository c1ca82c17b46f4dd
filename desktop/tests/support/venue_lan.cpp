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

std::string numbered_lines(std::size_t bytes) {
  std::string out;
  for (int i = 0; out.size() < bytes; ++i) {
    std::string n = std::to_string(i);
    out += std::string(7 - n.size(), '0') + n + "\n";
  }
  out.resize(bytes);
  return out;
}

std::unique_ptr<bx_player::testing::FakeCloud> cors_venue_host(const std::string& netns, const std::string& address) {
  using bx_player::testing::Recorded;
  using bx_player::testing::Reply;
  std::unique_ptr<bx_player::testing::FakeCloud> host;
  bx_test::NetnsLab::run_in(netns, [&] {
    bx_player::testing::FakeCloud::Options o;
    o.address = address;
    host = std::make_unique<bx_player::testing::FakeCloud>(o);
  });
  if (!host) return host;
  host->route("OPTIONS", "/*", [](const Recorded& r) {
    Reply reply;
    reply.status = 204;
    reply.headers = {{"access-control-allow-origin", r.header("origin").value_or("*")},
                     {"access-control-allow-methods", "POST, PUT, DELETE"},
                     {"access-control-allow-headers", "content-type"}};
    return reply;
  });
  for (const char* method : {"POST", "PUT", "DELETE"}) {
    host->route(method, "/*", [](const Recorded& r) {
      Reply reply = Reply::text(200, "got " + r.method + " " + std::to_string(r.body.size()));
      reply.headers.push_back({"access-control-allow-origin", r.header("origin").value_or("*")});
      reply.headers.push_back({"access-control-expose-headers", "X-Venue"});
      reply.headers.push_back({"x-venue", "yes"});
      return reply;
    });
  }
  return host;
}

}  // namespace bd_test
