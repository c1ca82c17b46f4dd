// The sources the service lists for the stage reach the pages' fetches: a
// venue address is fetched for a listed source, and refused before anything
// is sent otherwise. The screen and a media box of the venue each sit in a
// network namespace of their own on a bridge of their own.
#include "wall/lan/netns_server.hpp"
#include "audience/stage_wiring/fixture.hpp"

namespace bx_player::runtime::wiring_test {
namespace {

using testing::Recorded;
using testing::Reply;

struct ListedSources : WiredStage {
  // The "fetch_result" messages sent so far, by request id.
  std::optional<Json> result(const std::string& id) {
    for (auto& m : sent("fetch_result"))
      if (m.value("id", Json(nullptr)) == id) return m;
    return std::nullopt;
  }
};

TEST_F(ListedSources, AVenueAddressIsFetchedOnlyForAListedSource) {
  bx_test::NetnsLab lab(2);
  if (!lab.ok()) GTEST_SKIP() << lab.error();
  // The media box answers in its own namespace.
  bx_test::ServerInNamespace box(lab, 2);
  ASSERT_TRUE(box.ok());
  box->route("GET", "/menu.json", [](const Recorded&) { return Reply::json(Json{{"dish", "soup"}}); });
  const std::string url = box->base_url() + "/menu.json";

  auto fetch = [&](const std::string& id, const std::string& target) {
    Json message{{"type", "fetch"}, {"id", id}, {"url", target}};
    // The screen's fetch runs where the screen is: in the first namespace.
    EXPECT_TRUE(bx_test::NetnsLab::run_in(lab.name(1), [&] { playback->renderer_message(*rt, message); }));
    return result(id);
  };
  const std::string venue = "venue: Addresses on the venue network are fetched only for sources the server lists.";

  // No stage yet, so no listed source: refused before anything is sent.
  auto refused = fetch("a", url);
  ASSERT_TRUE(refused);
  EXPECT_EQ((*refused)["code"], "venue");
  EXPECT_EQ((*refused)["error"], venue);
  EXPECT_EQ(box->requests("/menu.json").size(), 0u);

  // The stage lists the media box (with a path of its own) among its sources: fetched.
  Json m = stage_manifest("m1");
  m["stage"]["sources"] = Json::array({"https://cdn.example.com/feeds/", box->base_url() + "/feeds/"});
  playback->apply_programmes(*rt, m);
  auto fetched = fetch("b", url);
  ASSERT_TRUE(fetched);
  EXPECT_EQ((*fetched)["status"], 200) << fetched->dump();
  EXPECT_EQ(Json::parse((*fetched)["body"].get<std::string>()), (Json{{"dish", "soup"}}));
  EXPECT_EQ(box->requests("/menu.json").size(), 1u);

  // The same address on another port is another origin: refused.
  const std::string other = "http://" + lab.address(2) + ":1/menu.json";
  auto elsewhere = fetch("c", other);
  ASSERT_TRUE(elsewhere);
  EXPECT_EQ((*elsewhere)["error"], venue);
}

}  // namespace
}  // namespace bx_player::runtime::wiring_test
