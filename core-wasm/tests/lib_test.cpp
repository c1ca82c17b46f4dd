// The core's single entry and the field readers its records share.
#include "core_wasm/lib.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core_wasm/base/reader.hpp"

namespace core_wasm {
namespace {

// Checks call_op, which takes an operation name and a Json input and answers with a value or an
// error text, and then the field readers, which return their value directly and throw
// reader::ReadError on a wrong type. Error cases go through error_of, which puts "(ok) " before
// the dump of an unexpected success, so a comparison with an error text fails and prints the
// answer.
std::string error_of(std::string_view op, Json input) {
  auto r = call_op(op, std::move(input));
  return r.ok() ? "(ok) " + r.value().dump() : r.error();
}

TEST(CallOp, VersionListsEveryOperationInTableOrder) {
  // Null, an object, a number and a list must all give the same answer: the input plays no part in
  // it.
  for (const Json& input : {Json(nullptr), Json::object(), Json(42), Json::array({1})}) {
    auto r = call_op("version", input);
    ASSERT_TRUE(r.ok());
    const Json& v = r.value();
    EXPECT_EQ(v["version"], "0.1.0");
    // The list is pinned by its length and at both ends, so a new operation changes this count,
    // and one added at the end also moves the last names checked below.
    ASSERT_EQ(v["ops"].size(), 41u);
    EXPECT_EQ(v["ops"][0], "resolve");
    EXPECT_EQ(v["ops"][1], "manifest.select");
    EXPECT_EQ(v["ops"][39], "run_order.screen");
    EXPECT_EQ(v["ops"][40], "run_order.report");
    for (const auto& name : v["ops"]) EXPECT_NE(name, "version");
    // Keys in byte order: "ops" before "version".
    EXPECT_EQ(v.begin().key(), "ops");
  }
}

// The answer is built once and copied out: a caller changing its answer must
// not change the next caller's, and every call writes the same text.
TEST(CallOp, VersionAnswersTheSameTextAfterACallerChangesItsCopy) {
  std::string want = R"({"ops":[)";
  for (std::size_t i = 0; i < op_names.size(); ++i) want += (i ? ",\"" : "\"") + std::string(op_names[i]) + "\"";
  want += R"(],"version":"0.1.0"})";
  auto first = call_op("version", nullptr);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first.value().dump(), want);
  // value() gives access to the stored answer itself; if that shared storage with the answer built
  // once, this clear would empty the list for the next caller.
  first.value()["ops"].clear();
  first.value()["version"] = "changed";
  for (int i = 0; i < 2; ++i) {
    auto again = call_op("version", Json::object());
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again.value().dump(), want);
  }
}

TEST(CallOp, UnknownNamesAreRefusedAsSent) {
  // Names match exactly: another case, an outer space or a bare prefix all miss. The quotes in the
  // text keep a stray space visible.
  const std::pair<const char*, const char*> cases[] = {
      {"Resolve", "unknown op 'Resolve'"},
      {" resolve", "unknown op ' resolve'"},
      {"resolve ", "unknown op 'resolve '"},
      {"booth", "unknown op 'booth'"},
      {"booth.", "unknown op 'booth.'"},
      {"booth.nothing", "unknown op 'booth.nothing'"},
      {"", "unknown op ''"},
      {"Version", "unknown op 'Version'"},
  };
  for (auto [name, text] : cases) EXPECT_EQ(error_of(name, nullptr), text) << name;
}

TEST(CallOp, OperationsNotInThePlayerYetSaySo) {
  // Every listed name is known: none answers "unknown op".
  for (auto name : op_names) {
    // An empty object lacks fields that some operations require, so an error is allowed here as
    // long as it is not the one for an unknown name.
    auto r = call_op(name, Json::object());
    if (!r.ok()) {
      EXPECT_EQ(r.error().find("unknown op"), std::string::npos) << name;
    }
  }
  EXPECT_EQ(error_of("booth.text", nullptr).find("unknown op"), std::string::npos);
}

TEST(CallOp, AFailingCallLeavesNoTrace) {
  auto a = call_op("nothing.here", Json::object());
  auto b = call_op("nothing.here", Json::object());
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.error(), b.error());
}

TEST(FieldReaders, LenientAndOptional) {
  EXPECT_EQ(deserialize_lenient_i64(Json(12.9)), 12);
  EXPECT_EQ(deserialize_lenient_i64_opt(Json(nullptr)), std::nullopt);
  // Fractions go down, not towards zero: 12.9 gives 12, and -0.5 gives -1 where truncation would
  // give 0.
  EXPECT_EQ(deserialize_lenient_i64_opt(Json(-0.5)), -1);
  for (const char* bad : {R"("5")", "true", "[]", "{}"}) {
    EXPECT_THROW(deserialize_lenient_i64(Json::parse(bad)), reader::ReadError) << bad;
    EXPECT_THROW(deserialize_lenient_i64_opt(Json::parse(bad)), reader::ReadError) << bad;
  }
  EXPECT_THROW(deserialize_lenient_i64(Json(nullptr)), reader::ReadError);
}

TEST(FieldReaders, ElementText) {
  Json a = Json::parse(R"(["x", null, 3])");
  EXPECT_EQ(next_element_option_text(a, 0).text, "x");
  EXPECT_FALSE(next_element_option_text(a, 1).end);
  // A null element exists but has no text, while index 3 in a list of three is past the end; the
  // end flag tells the two apart.
  EXPECT_FALSE(next_element_option_text(a, 1).text.has_value());
  EXPECT_TRUE(next_element_option_text(a, 3).end);
  try {
    next_element_option_text(a, 2);
    FAIL();
  } catch (const reader::ReadError& e) {
    EXPECT_EQ(e.text(), "invalid type: integer `3`, expected a string");
  }
}

TEST(FieldReaders, MapsAndNumberLists) {
  EXPECT_THROW(deserialize_map_field(Json::array()), reader::ReadError);
  EXPECT_TRUE(deserialize_map_field(Json::object()).empty());
  auto m = deserialize_map_field(Json::parse(R"({"b": 1, "a": [2]})"));
  EXPECT_EQ(m.begin()->first, "a");

  Json list = Json::parse(R"([1, "2", 3.5, null, {}, true, [4]])");
  // JSON text has no form for NaN, so it is added after parsing. Of the eight elements just 1 and
  // 3.5 remain: the text "2", true and the nested 4 do not count, and NaN is dropped.
  list.push_back(std::numeric_limits<double>::quiet_NaN());
  EXPECT_EQ(collect_numbers(list), (std::vector<double>{1.0, 3.5}));
  EXPECT_TRUE(collect_numbers(Json(5)).empty());

  EXPECT_EQ(texts_value({"a", "b"}).dump(), R"(["a","b"])");
  EXPECT_EQ(read_json_map(Json::parse(R"({"z": 1, "a": 2})")).dump(), R"({"a":2,"z":1})");
}

}  // namespace
}  // namespace core_wasm
