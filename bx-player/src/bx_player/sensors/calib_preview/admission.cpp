#include "bx_player/sensors/calib_preview/admission.hpp"

#include <algorithm>

namespace bx_player::api {

PreviewAdmission input_refusal_text(const std::optional<PreviewRequest>& current, const PreviewRequest& request,
                                    const std::optional<std::string>& own_id,
                                    const std::vector<std::string>& targets, std::int64_t now) {
  using K = PreviewAdmission::Kind;
  if (!own_id || *own_id != request.sensor_id) return {K::Refused, "another input device"};
  if (std::find(targets.begin(), targets.end(), request.target) == targets.end())
    return {K::Refused, "not one of its targets"};
  if (now >= request.until) return {K::Refused, "too late"};
  if (!current) return {K::New, {}};
  if (current->session == request.session) {
    // The console's key and the channel it reads must both be the held session's.
    if (current->target == request.target && current->key == request.key && current->channel == request.channel)
      return {K::Same, {}};
    return {K::Refused, "same session, another key"};
  }
  return {K::Replace, {}};
}

}  // namespace bx_player::api
