/*
 * Holds the data model of hand tracking, split by lifetime. HandStepper is the root that persists
 * between frames and owns the tracks, the memory and the built tuning; SeenHand, HandMeasure,
 * Observation and TrackStepResult have no Spec here and are not part of it. The Spec blocks at the
 * end list the members of the persistent records, and scrub walks those same lists, so a new
 * member of the state needs its row there as well as its declaration.
 */
#pragma once
// The tracking state the caller keeps between frames (HandStepper with its
// tracks) and the records that live only during one step.

#include <cstdint>
#include <string>
#include <vector>

#include "core_wasm/hand/events.hpp"
#include "core_wasm/hand/filters.hpp"
#include "core_wasm/hand/gestures.hpp"
#include "core_wasm/hand/pinch.hpp"
#include "core_wasm/hand/records.hpp"
#include "core_wasm/hand/relative.hpp"
#include "core_wasm/hand/tuning.hpp"

namespace core_wasm::hand {

// One hand of the frame as the hand detector gave it.
struct SeenHand {
  std::vector<Landmark> landmarks;
  std::optional<std::string> handedness;  // "Left" or "Right" only
  double score = 1;
};

// Palm centre (aspect units), palm size, thumb-to-index gap and facing.
struct HandMeasure {
  double x = 0;
  double y = 0;
  // Serves as a divisor when motion is measured in palm sizes. The relative pointer's update
  // treats a palm of 0 or NaN as a fresh start instead of dividing by it.
  double palm = 0;
  double gap = 0;
  double facing = 0;
};

// Borrows its SeenHand through a plain pointer, so the list holding that hand must neither go away
// nor reallocate while the observation is in use.
struct Observation {
  const SeenHand* hand = nullptr;
  HandMeasure m;
};

// Everything remembered about one followed hand. Non-finite values are scrubbed member by member,
// so a bad born becomes 0 and a bad calm_since becomes none while their neighbours keep their
// values; the flags and whole-number counters are left alone.
struct Track {
  std::uint32_t id = 0;
  std::optional<Hand> hand;
  double vote = 0;
  std::uint32_t hits = 1;
  bool confirmed = false;
  bool active = false;
  double born = 0;
  double seen_at = 0;
  bool missing = false;
  bool dropped = false;
  Point origin;
  Point cursor;
  double closing = 0;
  double last_t = 0;
  double dtbar = 0;
  double sbar = 0;
  AlphaBeta ab;
  Point z;
  std::uint32_t rejects = 0;
  std::optional<Point> held;
  PointSmoother smoother;
  PinchDetector pinch;
  // Carries its own canvas, options and cursor, and update reads only those, so a change made to
  // the built tuning has no effect on this pointer until it is copied in here.
  std::optional<RelativePointer> relative;
  DwellTracker dwell;
  SwipeDetector swipes;
  double filter_t = 0;
  OneEuro2 f;
  Point base;
  bool locked = false;
  // A plain point that holds a value at all times, unlike the optional rest inside
  // RelativePointer, where none means that no lock is held.
  Point rest;
  std::optional<double> calm_since;
  std::uint32_t fast = 0;
  double noise2 = 0;
  Point vel;
  Point vc;
  PinchV2 pinch2;
  bool rebase = true;
  Point moved;
  OneEuro2 tilt_f;
  double tilt_t = 0;
  Point tilt_out;
  std::optional<Point> tilt_neutral;
};

struct Built {
  HandTuning tuning;
  Canvas canvas;
  // Starts at 1, but a non-finite gain is scrubbed to 0 like other plain numbers, not back to 1.
  double gain = 1;
};

// Stored in HandStepper::memory and not inside a Track, so removing a track leaves these entries
// in place.
struct Remembered {
  std::optional<Hand> hand;
  double at = 0;
  double x = 0;
  double y = 0;
};

struct HandStepper {
  bool seeing = false;
  double closing = 0;
  std::vector<Track> tracks;
  std::optional<Built> built;
  std::optional<Point> pointer;
  std::vector<Remembered> memory;
};

struct TrackStepResult {
  std::optional<Point> pointer;
  std::vector<HandEvent> events;
  std::vector<HandSummary> pointers;
  double closing = 0;
  bool seeing = false;
  bool pinched = false;
};

// Replaces every number of the state that is not finite (by 0, or none for an
// optional one), so that a written state always reads back.
void scrub(HandStepper& s);

}  // namespace core_wasm::hand

namespace core_wasm::reader {

// The rows follow the declaration order of Track. The std::uint32_t members name the u32 reader
// explicitly.
template <>
struct Spec<hand::Track> {
  using T = hand::Track;
  static constexpr std::string_view name = "Track";
  static constexpr auto fields = std::tuple{
      required("id", &T::id, u32),
      position("hand", &T::hand),
      required("vote", &T::vote),
      required("hits", &T::hits, u32),
      required("confirmed", &T::confirmed),
      required("active", &T::active),
      required("born", &T::born),
      required("seen_at", &T::seen_at),
      required("missing", &T::missing),
      required("dropped", &T::dropped),
      required("origin", &T::origin),
      required("cursor", &T::cursor),
      required("closing", &T::closing),
      required("last_t", &T::last_t),
      required("dtbar", &T::dtbar),
      required("sbar", &T::sbar),
      required("ab", &T::ab),
      required("z", &T::z),
      required("rejects", &T::rejects, u32),
      position("held", &T::held),
      required("smoother", &T::smoother),
      required("pinch", &T::pinch),
      position("relative", &T::relative),
      required("dwell", &T::dwell),
      required("swipes", &T::swipes),
      required("filter_t", &T::filter_t),
      required("f", &T::f),
      required("base", &T::base),
      required("locked", &T::locked),
      required("rest", &T::rest),
      position("calm_since", &T::calm_since),
      required("fast", &T::fast, u32),
      required("noise2", &T::noise2),
      required("vel", &T::vel),
      required("vc", &T::vc),
      required("pinch2", &T::pinch2),
      required("rebase", &T::rebase),
      field("moved", &T::moved),
      field("tilt_f", &T::tilt_f),
      field("tilt_t", &T::tilt_t),
      field("tilt_out", &T::tilt_out),
      field("tilt_neutral", &T::tilt_neutral)};
};
template <>
struct Spec<hand::Built> {
  using T = hand::Built;
  static constexpr std::string_view name = "Built";
  static constexpr auto fields = std::tuple{required("tuning", &T::tuning), required("canvas", &T::canvas),
                                            required("gain", &T::gain)};
};
template <>
struct Spec<hand::Remembered> {
  using T = hand::Remembered;
  static constexpr std::string_view name = "Remembered";
  static constexpr auto fields = std::tuple{position("hand", &T::hand), required("at", &T::at),
                                            required("x", &T::x), required("y", &T::y)};
};
template <>
struct Spec<hand::HandStepper> {
  using T = hand::HandStepper;
  static constexpr std::string_view name = "HandStepper";
  static constexpr auto fields = std::tuple{
      required("seeing", &T::seeing), required("closing", &T::closing),
      position("tracks", &T::tracks), position("built", &T::built),
      position("pointer", &T::pointer), field("memory", &T::memory)};
};

}  // namespace core_wasm::reader
