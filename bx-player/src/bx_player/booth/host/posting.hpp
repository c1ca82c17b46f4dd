#pragma once
// Posting the booth photo and applying the cloud's answer: the "post" effect
// (declared with the host operations) picks the road, `post_result` turns
// the answer into "posted" or "post_failed", and `booth_shot_step` asks for
// the upload status of a shot a story step reported.

#include "bx_player/booth/host/host.hpp"

namespace bx_player::booth_host {

// The upload or the remote post has finished with this result.
BoothActions post_result(BoothHost& host, const BoothResult& result, std::int64_t now);
// A story step {"reason": "booth_shot", "device_id", "shot"} of the show runner.
BoothActions booth_shot_step(BoothHost& host, const Json& step, std::int64_t now);

}  // namespace bx_player::booth_host
