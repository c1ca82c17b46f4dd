/*
 * Follows one or two hands from frame to frame, running the palm model when regions are missing
 * and the landmark model on every region. track_landmarks starts from the regions the Tracker
 * kept, fills free places from detected palms, and stores the regions derived from the landmarks
 * for the next call. load_models_with supplies both models and the anchors that palm decoding
 * needs. The input buffers belong to the Tracker and are overwritten by each run, so calls on one
 * Tracker must not overlap. The remaining functions time the landmark model and shape results as
 * JSON.
 */
#include "bx_player/audience/hands/hands.hpp"

#include <algorithm>
#include <cmath>

#include "core_wasm/hand/calibration.hpp"

namespace bx_player::hands {

namespace {

using Clock = std::chrono::steady_clock;

constexpr float palm_min_score = 0.5f;
constexpr float palm_overlap = 0.3f;
constexpr float min_presence = 0.5f;

// Limits the setting to 1 or 2: 0 gives 1 and 5 gives 2.
std::size_t hands_wanted(std::size_t max_hands) { return std::min<std::size_t>(std::max<std::size_t>(max_hands, 1), 2); }

// A value that is not finite after rounding becomes null, as JSON cannot hold it.
nlohmann::json hands_rounded(double v, int decimals) {
  const double r = core_wasm::calibration::round_to(v, decimals);
  return std::isfinite(r) ? nlohmann::json(r) : nlohmann::json(nullptr);
}

}  // namespace

// The buffers get their full length here because letterbox and crop_transform write nothing into
// shorter ones.
Tracker::Tracker(HandModels m, std::size_t max, std::uint32_t every)
    : models(std::move(m)),
      palm_input(geom::palm_input_len, 0.0f),
      landmark_input(geom::landmark_input_len, 0.0f),
      max_hands(max),
      detect_every(every) {}

core_wasm::Result<HandModels> load_models(bool lite) { return load_models_with(embedded_loader(), lite); }

core_wasm::Result<HandModels> load_models_with(const ModelLoader& loader, bool lite) {
  using R = core_wasm::Result<HandModels>;
  const auto start = Clock::now();
  HandModels models;
  // The one flag selects both models, so a lite palm model is not paired with a full landmark
  // model.
  auto palm = loader(lite ? EmbeddedModel::palm_detection_lite : EmbeddedModel::hand_detector);
  if (!palm) return R(palm.error_record());
  models.palm = std::move(palm.value());
  auto marks = loader(lite ? EmbeddedModel::hand_landmark_lite : EmbeddedModel::hand_landmarks_detector);
  if (!marks) return R(marks.error_record());  // the palm model goes with `models`
  models.landmarks = std::move(marks.value());
  models.anchors = geom::anchors();
  models.lite = lite;
  models.load_ms = elapsed_ms(start, Clock::now());
  return models;
}

core_wasm::Result<FrameHands> track_landmarks(Tracker& t, const std::uint8_t* rgb, std::size_t len,
                                              std::size_t width, std::size_t height) {
  using R = core_wasm::Result<FrameHands>;
  const auto start = Clock::now();
  FrameHands answer;
  // An unusable frame is answered with no hands rather than an error, and neither the tracked
  // regions nor the frame count change.
  if (width == 0 || height == 0 || rgb == nullptr || len / 3 / width < height) return answer;
  const std::span<const std::uint8_t> frame(rgb, width * height * 3);

  t.frames += 1;
  const std::size_t wanted = hands_wanted(t.max_hands);
  // Drops the surplus from the end when fewer hands are wanted than are tracked.
  if (t.regions.size() > wanted) t.regions.resize(wanted);

  // Without regions the palm model runs on every frame. With one of two hands tracked it runs on
  // each detect_every-th frame, so a value of 5 means frames 5, 10 and so on, and 0 acts as 1.
  // With all hands tracked it does not run.
  bool palm_runs = false;
  if (t.regions.empty()) palm_runs = true;
  else if (t.regions.size() < wanted) palm_runs = t.frames % std::max<std::uint32_t>(t.detect_every, 1) == 0;

  // Works on a copy, so a model failure further down returns without replacing the tracked
  // regions.
  std::vector<geom::Region> working = t.regions;
  if (palm_runs) {
    const auto palm_start = Clock::now();
    geom::letterbox(frame, width, height, t.palm_input);
    static constexpr std::int64_t palm_shape[] = {1, 192, 192, 3};
    auto outs = t.models.palm->run(t.palm_input, palm_shape);
    if (!outs) return R(outs.error_record());
    auto& list = outs.value();
    if (list.size() < 2) return R::failure("the palm model gives fewer than two outputs");
    if (!list[0].is_float || !list[1].is_float) return R::failure("a palm model output is not a float tensor");
    // Accepts the two outputs in either order: the one whose last dimension is 18 holds the boxes,
    // and if the first does not fit, the second is taken for them.
    const bool first_is_boxes = !list[0].shape.empty() && list[0].shape.back() == 18;
    const auto& boxes = first_is_boxes ? list[0] : list[1];
    const auto& scores = first_is_boxes ? list[1] : list[0];
    auto palms = geom::decode_box(boxes.values, scores.values, t.models.anchors, palm_min_score);
    palms = geom::weighted_suppression(std::move(palms), palm_overlap, wanted);
    for (const auto& found : palms) {
      const auto region = geom::region_from_palm(geom::unletterbox(found, width, height), width, height);
      if (working.size() >= wanted) continue;
      // Tracked regions are in the list first, so a palm found on a hand already followed adds
      // nothing. Palms accepted earlier in this loop block later ones in the same way.
      const bool overlaps = std::any_of(working.begin(), working.end(),
                                        [&](const geom::Region& r) { return geom::regions_overlap(region, r); });
      if (!working.empty() && overlaps) continue;
      working.push_back(region);
    }
    answer.palm_ms = elapsed_ms(palm_start, Clock::now());
    answer.palm_ran = true;
  }

  const auto marks_start = Clock::now();
  std::vector<geom::Region> next_regions;
  static constexpr std::int64_t landmark_shape[] = {1, 224, 224, 3};
  for (const auto& region : working) {
    geom::crop_transform(frame, width, height, region, t.landmark_input);
    auto outs = t.models.landmarks->run(t.landmark_input, landmark_shape);
    if (!outs) return R(outs.error_record());
    auto& list = outs.value();
    if (list.size() < 3) return R::failure("the landmark model gives fewer than three outputs");
    if (!list[0].is_float || !list[1].is_float || !list[2].is_float)
      return R::failure("a landmark model output is not a float tensor");
    // A missing presence counts as 0 and loses the hand. A missing handedness becomes 0.5, which
    // reads as "Left" with score 0.5.
    const float presence = list[1].values.empty() ? 0.0f : list[1].values[0];
    const float h = list[2].values.empty() ? 0.5f : list[2].values[0];
    // The negated test also drops a NaN presence. A lost hand leaves no region behind, which frees
    // its place for the palm model.
    if (!(presence >= min_presence) || list[0].values.size() < 63) continue;  // the hand is lost
    const auto marks = geom::project_landmarks(list[0].values, region);
    HandResult hand;
    for (std::size_t k = 0; k < 21; ++k) hand.landmarks[k] = {marks[k].x, marks[k].y, marks[k].z};
    // The value is the share for "Right": 0.2 gives "Left" with score 0.8.
    if (h > 0.5f) {
      hand.handedness = "Right";
      hand.score = h;
    } else {
      hand.handedness = "Left";
      hand.score = 1.0f - h;
    }
    hand.presence = presence;
    const auto next = geom::roi_from_landmarks(std::span<const geom::Landmark, 21>(marks), width, height);
    // Two regions can settle on the same hand. The first is kept, and the second loses both its
    // region and its result, so the two lists stay in step.
    const bool duplicate = std::any_of(next_regions.begin(), next_regions.end(),
                                       [&](const geom::Region& r) { return geom::regions_overlap(next, r); });
    if (duplicate) continue;
    next_regions.push_back(next);
    answer.hands.push_back(hand);
  }
  answer.landmarks_ms = elapsed_ms(marks_start, Clock::now());
  // Reached after every model run has succeeded; an error keeps the earlier regions for the next
  // frame.
  t.regions = std::move(next_regions);
  answer.total_ms = elapsed_ms(start, Clock::now());
  return answer;
}

core_wasm::Result<double> time_landmarks(Tracker& t, std::size_t runs, const NowFn& now_fn) {
  const auto now = [&] { return now_fn ? now_fn() : Clock::now(); };
  // Overwrites the Tracker's input with a constant, which does no harm to tracking because
  // crop_transform refills it before each run.
  std::fill(t.landmark_input.begin(), t.landmark_input.end(), 0.5f);
  static constexpr std::int64_t landmark_shape[] = {1, 224, 224, 3};
  std::vector<double> times;
  // At least one run, so that there is a time to pick below.
  const std::size_t count = std::max<std::size_t>(runs, 1);
  for (std::size_t i = 0; i < count; ++i) {
    const auto start = now();
    auto outs = t.models.landmarks->run(t.landmark_input, landmark_shape);
    if (!outs) return core_wasm::Result<double>(outs.error_record());
    times.push_back(elapsed_ms(start, now()));
  }
  std::sort(times.begin(), times.end());
  // The median, so a single slow run does not shift the answer. For an even count it is the upper
  // middle one: with 4 runs, the third smallest.
  return times[times.size() / 2];
}

void map_landmarks(std::span<const std::array<float, 3>> landmarks, nlohmann::json& out) {
  // An existing array is extended, while anything else is replaced by a new one, so callers start
  // with an empty array to get one hand alone.
  if (!out.is_array()) out = nlohmann::json::array();
  for (const auto& p : landmarks) {
    out.push_back(nlohmann::json::array({hands_rounded(p[0], 6), hands_rounded(p[1], 6), hands_rounded(p[2], 6)}));
  }
}

nlohmann::json landmarks_json(const HandResult& hand) {
  nlohmann::json marks = nlohmann::json::array();
  map_landmarks(hand.landmarks, marks);
  return {{"handedness", hand.handedness}, {"landmarks", std::move(marks)}, {"score", hands_rounded(hand.score, 4)}};
}

// Gives at most n entries in the order of the hands. With full each is an object with handedness
// and score; otherwise it is the bare list of points.
std::vector<nlohmann::json> collect_pointers(const std::vector<HandResult>& hands, std::size_t n, bool full) {
  std::vector<nlohmann::json> out;
  for (std::size_t i = 0; i < hands.size() && i < n; ++i) {
    if (full) {
      out.push_back(landmarks_json(hands[i]));
    } else {
      nlohmann::json marks = nlohmann::json::array();
      map_landmarks(hands[i].landmarks, marks);
      out.push_back(std::move(marks));
    }
  }
  return out;
}

}  // namespace bx_player::hands
