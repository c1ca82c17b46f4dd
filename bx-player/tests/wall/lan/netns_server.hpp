#pragma once
// A fake server of the venue (a media box, say) that answers on the address
// of one host of a namespace lab, from inside that host's namespace. It is
// dropped in that namespace too, also when a check ends the test early.

#include <memory>

#include "wall/lan/netns.hpp"
#include "support/fake_cloud.hpp"

namespace bx_test {

class ServerInNamespace {
 public:
  ServerInNamespace(const NetnsLab& lab, int host) : lab_(lab), host_(host) {
    NetnsLab::run_in(lab_.name(host_), [&] {
      bx_player::testing::FakeCloud::Options options;
      options.address = lab_.address(host_);
      server_ = std::make_unique<bx_player::testing::FakeCloud>(options);
    });
  }
  ~ServerInNamespace() {
    NetnsLab::run_in(lab_.name(host_), [&] { server_.reset(); });
  }
  ServerInNamespace(const ServerInNamespace&) = delete;
  ServerInNamespace& operator=(const ServerInNamespace&) = delete;

  // Whether the server listens.
  bool ok() const { return server_ != nullptr; }
  bx_player::testing::FakeCloud* operator->() const { return server_.get(); }

 private:
  const NetnsLab& lab_;
  int host_;
  std::unique_ptr<bx_player::testing::FakeCloud> server_;
};

}  // namespace bx_test
