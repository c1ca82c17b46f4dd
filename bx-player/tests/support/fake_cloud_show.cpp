/*
 * Holds one programme per story id and answers it on the programme route until the test sets
 * another.
 */
#include "support/fake_cloud_show.hpp"

namespace bx_player::testing {

StoryProgrammes::StoryProgrammes(FakeCloud& cloud) {
  cloud.route("GET", "/api/player/program", [state = state_](const Recorded& req) {
    // The kind is checked before the id, so a request of another kind, or with none, gets 400 even
    // if the id is held.
    if (req.param("kind") != "story") return Reply::error(400, "bad_request", "only stories here");
    std::lock_guard lock(state->mutex);
    auto it = state->programmes.find(req.param("id").value_or(""));
    if (it == state->programmes.end()) return Reply::error(404, "not_found", "no such story");
    return Reply::json(it->second);
  });
}

void StoryProgrammes::set(const std::string& story_id, Json programme) {
  std::lock_guard lock(state_->mutex);
  state_->programmes[story_id] = std::move(programme);
}

}  // namespace bx_player::testing
