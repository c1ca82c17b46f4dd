// The helpers the desktop calls into: media permissions of widget views and
// the sensing picture document.
#include <gtest/gtest.h>

#include "bx_player/loop/host.hpp"
#include "bx_player/stage/media_permission.hpp"
#include "bx_player/audience/sensing_json.hpp"

namespace bx_player {
namespace {

using runtime::WidgetMediaState;

TEST(DecideMediaPermission, Table) {
  WidgetMediaState state;
  state.origin = "https://widgets.example.com/";
  // Each widget has its own list of kinds. `state` lacks the microphone, `both` adds it through a
  // third widget, and `no_origin` differs from `both` only in holding no origin.
  state.widgets = {{{"camera"}}, {{"geolocation"}}};
  WidgetMediaState both = state;
  both.widgets.push_back({{"microphone"}});
  WidgetMediaState no_origin = both;
  no_origin.origin.reset();
  struct Case {
    const char* name;
    const WidgetMediaState* state;
    std::string origin;
    bool camera, microphone;
    bool granted;
  };
  // The held origin ends in a slash, and trailing slashes are ignored on both sides. What remains
  // must match exactly, letter case and port included, and an origin with nothing left is denied.
  // Every kind asked for must be listed, though different widgets may list them; asking for
  // neither is denied.
  const std::vector<Case> cases = {
      {"camera, same origin", &state, "https://widgets.example.com", true, false, true},
      {"trailing slashes on either side", &state, "https://widgets.example.com//", true, false, true},
      {"letter case differs", &state, "https://Widgets.example.com", true, false, false},
      {"another origin", &state, "https://other.example.com", true, false, false},
      {"a port added", &state, "https://widgets.example.com:8443", true, false, false},
      {"empty origin", &state, "", true, false, false},
      {"only slashes", &state, "///", true, false, false},
      {"camera and microphone, camera listed only", &state, "https://widgets.example.com", true, true, false},
      {"microphone not listed", &state, "https://widgets.example.com", false, true, false},
      {"neither wanted", &both, "https://widgets.example.com", false, false, false},
      {"both listed by different widgets", &both, "https://widgets.example.com", true, true, true},
      {"no origin held", &no_origin, "https://widgets.example.com", true, false, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(runtime::decide_media_permission(*c.state, c.origin, c.camera, c.microphone), c.granted) << c.name;
  // A kind the caller does not allow is denied even when a widget names it.
  EXPECT_FALSE(runtime::decide_media_permission(both, "https://widgets.example.com", true, false, false, true));
  // The last two flags say which kinds the caller allows. Refusing the microphone does no harm
  // here, as only the camera is asked for.
  EXPECT_TRUE(runtime::decide_media_permission(both, "https://widgets.example.com", true, false, true, false));
}

TEST(ExtensionOffer, CapabilitiesInOrder) {
  auto offer = runtime::extension_offer("http://bx-ext.localhost", true, true);
  EXPECT_EQ(offer.origin, "http://bx-ext.localhost");
  EXPECT_EQ(offer.capabilities, (std::vector<std::string>{"network", "camera", "microphone"}));
  // The network is offered even when both flags are false.
  EXPECT_EQ(runtime::extension_offer("o", false, false).capabilities, std::vector<std::string>{"network"});
  EXPECT_EQ(runtime::extension_offer("o", false, true).capabilities, (std::vector<std::string>{"network", "microphone"}));
}

TEST(SensingJson, JpegOrRgbInBase64) {
  sensing::PreviewPicture p;
  p.width = 2;
  p.height = 1;
  p.rgb = std::string("\x01\x02\x03\xff\xfe\xfd", 6);
  core_wasm::Json doc = desktop::sensing_json(p);
  EXPECT_EQ(core_wasm::to_compact(doc), R"({"h":1,"rgb":"AQID//79","w":2})");
  // Once a JPEG is set it takes the place of the raw pixels: the document has no "rgb" member.
  p.jpeg = std::make_shared<const std::string>("JPEG!");
  EXPECT_EQ(core_wasm::to_compact(desktop::sensing_json(p)), R"({"h":1,"jpeg":"SlBFRyE=","w":2})");
  // The pointer being set decides, not the length of the text: an empty JPEG still gives a "jpeg"
  // member.
  p.jpeg = std::make_shared<const std::string>("");
  EXPECT_EQ(desktop::sensing_json(p)["jpeg"], "");
  // Long enough to cross the encoder's pieces: only the end is padded.
  p.jpeg = std::make_shared<const std::string>(std::string((3 << 20) + 1, 'a'));
  // 3145729 bytes are 1048576 whole groups of three and one byte over, so 1048577 groups of four
  // characters. The single byte left gives two "=", and finding the first of them at size - 2
  // shows that no earlier piece was padded.
  std::string text = desktop::sensing_json(p)["jpeg"].get<std::string>();
  EXPECT_EQ(text.size(), 4 * ((3u << 20) / 3 + 1));
  EXPECT_EQ(text.find('='), text.size() - 2);
}

}  // namespace
}  // namespace bx_player
