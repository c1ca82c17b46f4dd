#pragma once
// A shell's shared state over a temporary data folder, the headless platform
// and a stand-in runtime whose event channel the test reads.

#include <memory>
#include <mutex>
#include <vector>

#include "brastelline_desktop/host/host.hpp"
#include "brastelline_desktop/platform/headless_platform.hpp"
#include "brastelline_desktop/host/shared.hpp"
#include "bx_player/base/log.hpp"
#include "support/fake_cloud.hpp"
#include "support/temp_dir.hpp"

namespace bd_test {

struct ShellFixture {
  bx_test::TempDir tmp;
  bx_player::testing::FakeCloud cloud;
  std::shared_ptr<brastelline_desktop::platform::HeadlessPlatform> platform =
      std::make_shared<brastelline_desktop::platform::HeadlessPlatform>();
  brastelline_desktop::App app = platform;
  std::shared_ptr<brastelline_desktop::Shared> shared = std::make_shared<brastelline_desktop::Shared>();
  bx_player::log::RecordGuard logs;

  // What the stand-in runtime was booted with, and its channels' receiving ends.
  std::mutex boot_mutex;
  std::vector<bx_player::runtime::RuntimeConfig> boots;
  std::vector<std::shared_ptr<bx_player::runtime::PlayerHost>> hosts;
  std::vector<bx_player::runtime::EventReceiver> receivers;

  ShellFixture();
  ~ShellFixture();
  // Pairs the screen with the fake cloud (or unpairs it).
  void pair(bool paired = true, std::optional<std::string> cell = std::nullopt);
  // Serves a bundle answer with a renderer (and/or player) bundle of that version.
  void serve_bundles(std::optional<std::string> renderer, std::optional<std::string> player = std::nullopt);
  std::size_t boot_count();
  // The events the n-th booted runtime received so far.
  std::vector<bx_player::runtime::RuntimeEvent> events(std::size_t n);
  // The address the player window shows; empty without one.
  std::string player_address();
};

}  // namespace bd_test
