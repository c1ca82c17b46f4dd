// The sensor keys document: both JSON forms, the acceptance for this screen,
// the exact written form and the file's access rights.
#include <gtest/gtest.h>

#include "bx_player/sensors/local_sensors/keys.hpp"
#include "support/temp_dir.hpp"

namespace keys_file_cases {

using bx_player::local_sensors::Json;
using bx_player::local_sensors::Keys;
namespace ls = bx_player::local_sensors;

// "c2VjcmV0" is Base64 of "secret".
Json sensor_entry() {
  // fields, keep, relay, group and input are left out, so the reader's defaults apply unless a
  // test adds them.
  return Json::parse(R"({"sensor_id":"s1","key":"door","kind":"count","collection_id":"c1",
    "kid":"k1","secret":"c2VjcmV0"})");
}

Json document(Json sensors) {
  return Json{{"v", 1}, {"version", "7"}, {"device_id", "dev-1"}, {"sensors", std::move(sensors)}};
}

std::optional<Keys> accept(const Json& doc) { return ls::read_sensor_keys(doc, "dev-1"); }

TEST(SensorKeysFile, WrittenInDeclarationOrderWithNullGroupAndNoInputKey) {
  auto keys = accept(document(Json::array({sensor_entry()})));
  ASSERT_TRUE(keys);
  // Members missing in the entry are written with their defaults, keep 20 and group null among
  // them, but input is left out entirely. The text is compared byte for byte, so the member order
  // counts.
  EXPECT_EQ(ls::keys_text(*keys),
            R"({"v":1,"version":"7","device_id":"dev-1","sensors":[{"sensor_id":"s1","key":"door","kind":"count",)"
            R"("collection_id":"c1","fields":[],"keep":20,"kid":"k1","secret":"c2VjcmV0","relay":false,"group":null}]})");
}

TEST(SensorKeysFile, InputBlocksAreWrittenInTheirExactForm) {
  Json entry = sensor_entry();
  // An empty object is not the same as no input: the block then exists and is written with its
  // defaults.
  entry["input"] = Json::object();
  entry["fields"] = Json::parse(R"([{"name":"n"},{"name":"t","type":"number","extra":1}])");
  auto keys = accept(document(Json::array({entry})));
  ASSERT_TRUE(keys);
  const std::string text = ls::sensor_key_text(keys->sensors[0]);
  EXPECT_NE(text.find(R"("fields":[{"name":"n","type":""},{"name":"t","type":"number"}])"), std::string::npos);
  EXPECT_NE(text.find(R"("input":{"role":"","targets":[],"sender":null}})"), std::string::npos) << text;

  // A target may be a list, so ["st1"] sets stage_id and leaves the rest to defaults. Canvas and
  // corner numbers become floating point and are written as 1920.0 and 1000.0, while presence
  // keeps its number types, so 1 stays 1, and has its names sorted.
  Json sender = Json::parse(R"({"role":"both","targets":[["st1"]],"sender":{"targets":[{"stage_id":"st2",
    "canvas":{"width":1920},"presence":{"b":1,"a":2.50},"area":{"corners":1e3},"extra":true}]}})");
  auto block = ls::read_input_block(sender);
  // Two layers: the outer result tells a fault from success, the inner one whether a block is
  // there at all.
  ASSERT_TRUE(block) << block.error();
  ASSERT_TRUE(*block);
  EXPECT_EQ(ls::input_block_text(**block),
            R"({"role":"both","targets":[{"stage_id":"st1","senses":[]}],"sender":{"source":null,"targets":[)"
            R"({"stage_id":"st2","senses":[],"area":{"corners":1000.0},"calibration":null,)"
            R"("canvas":{"width":1920.0,"height":0.0},"interaction":null,"presence":{"a":2.5,"b":1},)"
            R"("receivers":[],"group":null,"booths":[],"measure":false}],"booth_photos":false}})");
}

// A fault inside input is not cleaned away with its sensor; the document is refused as a whole. An
// explicit null for role fails too, although a missing role is read as an empty one.
TEST(SensorKeysFile, InputBlockFaultsFailTheWholeDocument) {
  for (const char* input : {R"({"role":null})", R"({"targets":null})", R"({"sender":{"booth_photos":"true"}})",
                            R"({"sender":{"targets":[{"name":"x"}]}})", R"({"targets":[{"senses":[]}]})",
                            R"({"sender":{"targets":[{"stage_id":"a","receivers":[{"kid":"k"}]}]}})",
                            R"({"sender":{"targets":[{"stage_id":"a","canvas":{"width":"1920"}}]}})",
                            R"({"sender":{"targets":[[]]}})",
                            R"({"sender":{"targets":[["a",null,[],null,null,null,null,null,[],null,[],false,1]]}})"}) {
    Json entry = sensor_entry();
    entry["input"] = Json::parse(input);
    EXPECT_FALSE(accept(document(Json::array({entry})))) << input;
  }
}

TEST(SensorKeysFile, KeepAndVersionRules) {
  struct Case {
    const char* keep;  // JSON text, or nullptr for missing
    std::optional<std::uint64_t> held;
  };
  // Whole numbers are clamped to 1 to 1000, so 0 is held as 1 and 5000 as 1000, and a missing keep
  // gives 20. 2e1 equals 20 yet is refused, because JSON parsing makes it a floating-point number.
  for (const Case& c : {Case{nullptr, 20}, Case{"0", 1}, Case{"999", 999}, Case{"1000", 1000}, Case{"5000", 1000},
                        Case{"2e1", std::nullopt}, Case{"20.5", std::nullopt}, Case{"-1", std::nullopt}}) {
    Json entry = sensor_entry();
    if (c.keep) entry["keep"] = Json::parse(c.keep);
    auto keys = accept(document(Json::array({entry})));
    ASSERT_EQ(keys.has_value(), c.held.has_value()) << (c.keep ? c.keep : "missing");
    if (keys) {
      EXPECT_EQ(keys->sensors[0].keep, *c.held);
    }
  }
  // Only the integer 1 is accepted; 1.0 is parsed as floating point and fails.
  for (const char* v : {"1.0", "2", "-1", "4294967296", "0"}) {
    Json doc = document(Json::array());
    doc["v"] = Json::parse(v);
    EXPECT_FALSE(accept(doc)) << v;
  }
  Json no_v = document(Json::array());
  no_v.erase("v");
  // read_keys is the looser reader and lets a missing v pass; read_sensor_keys adds the acceptance
  // rules for this screen.
  EXPECT_TRUE(ls::read_keys(no_v));
  EXPECT_FALSE(accept(no_v));
  Json empty_version = document(Json::array());
  empty_version["version"] = "";
  EXPECT_FALSE(accept(empty_version));
  EXPECT_FALSE(ls::read_sensor_keys(document(Json::array()), "dev-2"));
}

TEST(SensorKeysFile, ArrayFormOfASensor) {
  Json eight = Json::array({"s1", "door", "count", "c1", Json::array(), 3, "k1", "c2VjcmV0"});
  auto keys = accept(document(Json::array({eight})));
  ASSERT_TRUE(keys);
  EXPECT_EQ(keys->sensors[0].keep, 3u);
  EXPECT_FALSE(keys->sensors[0].relay);
  Json seven = eight;
  seven.erase(7);
  EXPECT_FALSE(accept(document(Json::array({seven}))));
  Json twelve = eight;
  // Three further items stand for relay, group and input, as in the written order; the twelfth is
  // one too many.
  for (Json extra : {Json(false), Json(nullptr), Json(nullptr), Json(1)}) twelve.push_back(extra);
  EXPECT_FALSE(accept(document(Json::array({twelve}))));
}

TEST(SensorKeysFile, CleaningDropsUnusableSensorsAndGroups) {
  Json bad_kid = sensor_entry();
  bad_kid["kid"] = "";
  Json bad_secret = sensor_entry();
  bad_secret["secret"] = "no*base64";
  Json empty_secret = sensor_entry();
  empty_secret["secret"] = "";
  Json no_collection = sensor_entry();
  no_collection["collection_id"] = "";
  Json grouped = sensor_entry();
  grouped["sensor_id"] = "s2";
  grouped["key"] = "";
  grouped["group"] = Json{{"id", "g"}, {"kid", ""}, {"secret", "c2VjcmV0"}};
  // Four sensors have an empty or unusable kid, secret or collection_id and drop out without
  // failing the document. The fifth stays despite its empty key, and loses only its group, whose
  // kid is empty.
  auto keys = accept(document(Json::array({bad_kid, bad_secret, empty_secret, no_collection, grouped})));
  ASSERT_TRUE(keys);
  ASSERT_EQ(keys->sensors.size(), 1u);
  EXPECT_EQ(keys->sensors[0].sensor_id, "s2");
  EXPECT_FALSE(keys->sensors[0].group);

  Json null_kid = sensor_entry();
  null_kid["kid"] = nullptr;
  Json text_relay = sensor_entry();
  text_relay["relay"] = "true";
  Json null_fields = sensor_entry();
  null_fields["fields"] = nullptr;
  // A wrong type is different from an unusable value: it fails the whole document.
  for (const Json& e : {null_kid, text_relay, null_fields}) EXPECT_FALSE(accept(document(Json::array({e}))));
}

TEST(SensorKeysFile, WrittenFileReadsBackAndOnlyTheOwnerMayReadIt) {
  bx_test::TempDir dir;
  Json entry = sensor_entry();
  entry["unknown"] = 5;
  entry["group"] = Json{{"id", "g"}, {"kid", "gk"}, {"secret", "c2VjcmV0"}};
  auto keys = accept(document(Json::array({entry})));
  ASSERT_TRUE(keys);
  const auto path = ls::keys_path(dir.path());
  ASSERT_TRUE(ls::write_sensor_keys(path, *keys));
  // The file holds the secrets, so its mode must be 0600.
  EXPECT_EQ(bx_test::mode_of(path), 0600u);
  const std::string text = bx_test::read_file(path);
  EXPECT_EQ(text.find("unknown"), std::string::npos);
  auto again = ls::read_sensor_keys(Json::parse(text), "dev-1");
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *keys);
  ls::remove_keys_file(dir.path());
  EXPECT_FALSE(std::filesystem::exists(path));
  ls::remove_keys_file(dir.path());  // a missing file is fine
}

TEST(SensorKeysFile, LookupsFindTheFirstSensorOfAnId) {
  Json first = sensor_entry();
  Json second = sensor_entry();
  second["key"] = "other";
  auto keys = accept(document(Json::array({first, second})));
  ASSERT_TRUE(keys);
  // Both entries have the id s1 and the first one wins, so this finds door. Ids are compared with
  // their case.
  const auto* found = ls::find_sensor(*keys, "s1");
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->key, "door");
  EXPECT_EQ(ls::find_sensor(*keys, "S1"), nullptr);
  EXPECT_EQ(ls::sensor_secret(*found), "secret");
}

}  // namespace
