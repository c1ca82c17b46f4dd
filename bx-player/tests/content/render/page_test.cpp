// The page message envelope and the capability record.

#include <gtest/gtest.h>

#include "bx_player/content/render/page.hpp"

namespace {

using namespace bx_player;
using core_wasm::Json;

TEST(PageMessage, TheEnvelopeOwnsTypeAndV) {
  // The caller's "v" of 7 and "type" of "x" lose to the envelope's own 1 and "load", while "a"
  // passes through. The dump has its keys in sorted order, so whole strings can be compared.
  Json m = render::message("load", Json{{"v", 7}, {"type", "x"}, {"a", 1}});
  EXPECT_EQ(m.dump(), R"({"a":1,"type":"load","v":1})");
  // A payload that is not an object has no members to merge, so the bare envelope comes out.
  EXPECT_EQ(render::message("fetch_result", Json(5)).dump(), R"({"type":"fetch_result","v":1})");
  EXPECT_EQ(render::message("x", Json::array({1})).dump(), R"({"type":"x","v":1})");
}

TEST(PageMessage, CapabilityRecord) {
  Json full = render::caps_json("linux", true, true, render::PlaneCaps{0, 2});
  EXPECT_EQ(full.dump(),
            R"({"audio_sources":["asset","url"],"channel_transports":["multicast","hls","dash","rtsp"],)"
            R"("engage":true,"fetch":true,"native_audio":true,"native_video":true,)"
            R"("plane_caps":{"video":2,"web":1},"planes_ahead":true,"platform":"linux"})");
  Json bare = render::caps_json("linux", false, false, std::nullopt);
  EXPECT_EQ(bare["channel_transports"], Json::array({"hls"}));
  EXPECT_EQ(bare["planes_ahead"], false);
  EXPECT_EQ(bare["audio_sources"], Json::array());
  EXPECT_FALSE(bare.contains("plane_caps"));
  // cast_caps writes into the record it is given. A maximum of 5 is cut to 2, and without a value
  // the key is left out, not set to null.
  render::cast_caps(bare, true, 5);
  EXPECT_EQ(bare["cast_plane"], true);
  EXPECT_EQ(bare["cast_warm_max"], 2);
  Json cold = render::caps_json("linux", false, false, std::nullopt);
  render::cast_caps(cold, false, std::nullopt);
  EXPECT_EQ(cold["cast_plane"], false);
  EXPECT_FALSE(cold.contains("cast_warm_max"));
}

}  // namespace
