#pragma once
// The fake service's story programmes: "/api/player/program?kind=story&id=…"
// answers the programme held for that story id (404 "not_found" for others).

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "support/fake_cloud.hpp"

namespace bx_player::testing {

class StoryProgrammes {
 public:
  // Registers the route on the fake; the fake must outlive nothing of this.
  explicit StoryProgrammes(FakeCloud& cloud);
  // The programme document answered for the story from now on.
  void set(const std::string& story_id, Json programme);

 private:
  struct State {
    std::mutex mutex;
    std::map<std::string, Json> programmes;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace bx_player::testing
