// The remote booth camera's records: the readers' rules and limits, the
// writers' keys.

#include <gtest/gtest.h>

#include <string>

#include "bx_player/booth/camera/messages.hpp"

namespace booth_messages_test {
namespace {

namespace bc = bx_player::booth_camera;
using bc::Json;

// An id is 32 lower-case hex digits: the field table below refuses the same digits in upper case
// and an id of 31.
const std::string shot_id = "0123456789abcdef0123456789abcdef";
// A token is exactly 43 characters from letters, digits, '-' and '_'. The tables refuse 42
// characters, and they refuse '+' and '/' at the full length, so standard base64 text does not
// pass.
const std::string token = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJ-_01234";  // 43

// A "booth_shoot" text with one member replaced by its raw JSON (or removed when empty).
std::string shoot_text(const std::string& key = "", const std::string& raw = "") {
  // With no arguments this is a message the reader accepts, so a test that changes one member
  // knows that member caused the answer.
  Json o = {{"t", "booth_shoot"}, {"shot", shot_id}, {"token", token}, {"shoot_at", 1700000000000},
            {"expires_at", 1700000005000}, {"booth", "hall-2"}};
  if (!key.empty()) {
    if (raw.empty()) {
      // An empty raw text means "remove the member"; an empty string value has to be given with
      // its quotes, as "\"\"".
      o.erase(key);
    } else {
      // Parsing the raw text keeps the kind of each value: 0 is a number, "\"0\"" a string, and
      // 1.7e12 a floating number that dump() writes with a fraction part. Malformed raw text
      // throws here, so a typing error in a table cannot pass as a refused message.
      o[key] = Json::parse(raw);
    }
  }
  return o.dump();
}

// The reader's answer: the error code, or "ok".
std::string screen_code(const std::string& text) {
  auto r = bc::parse_screen_message(text);
  return r ? "ok" : r.error();
}
std::string camera_code(const std::string& text) {
  auto r = bc::parse_camera_message(text);
  return r ? "ok" : r.error();
}

TEST(BoothMessages, ShootReadsEveryMember) {
  auto r = bc::parse_screen_message(shoot_text());
  ASSERT_TRUE(r) << r.error();
  // std::get throws when the message was read as another kind, so the kind is checked along with
  // the members.
  const auto& s = std::get<bc::ScreenMessage::Shoot>(r->v);
  EXPECT_EQ(s.shot, shot_id);
  EXPECT_EQ(s.token, token);
  EXPECT_EQ(s.shoot_at, 1700000000000);
  EXPECT_EQ(s.expires_at, 1700000005000);
  EXPECT_EQ(s.booth, "hall-2");
}

// A moment has to be a whole number from 1 to 9007199254740991, which is 2^53 - 1; one more is
// refused. The larger rows guard the conversion: 18446744073709551615 would turn into -1 in a
// signed 64-bit integer, and 1e300 fits in no integer at all, so the range has to be checked on
// the value as it was written. 1.7e12 passes because it is whole; 1700000000000.5 does not.
TEST(BoothMessages, ShootFieldTable) {
  const struct {
    std::string key, raw, want;
  } cases[] = {
      {"shot", "\"0123456789ABCDEF0123456789ABCDEF\"", "invalid"},
      {"shot", "\"" + shot_id.substr(1) + "\"", "invalid"},
      {"shot", "", "invalid"},
      {"token", "\"" + token.substr(1) + "\"", "invalid"},
      {"token", "\"abcdefghijklmnopqrstuvwxyzABCDEFGHIJ-_0123+\"", "invalid"},
      {"token", "\"abcdefghijklmnopqrstuvwxyzABCDEFGHIJ-_0123/\"", "invalid"},
      {"shoot_at", "1.7e12", "ok"},
      {"shoot_at", "1700000000000.5", "invalid"},
      {"shoot_at", "0", "invalid"},
      {"shoot_at", "-5", "invalid"},
      {"shoot_at", "\"1700000000000\"", "invalid"},
      {"shoot_at", "9007199254740991", "ok"},
      {"shoot_at", "9007199254740992", "invalid"},
      {"shoot_at", "9223372036854775807", "invalid"},
      {"shoot_at", "18446744073709551615", "invalid"},
      {"shoot_at", "-9223372036854775808", "invalid"},
      {"shoot_at", "1e300", "invalid"},
      {"expires_at", "null", "invalid"},
      {"booth", "\"" + std::string(128, 'b') + "\"", "ok"},
      {"booth", "\"" + std::string(129, 'b') + "\"", "invalid"},
      {"booth", "\"hall 2\"", "invalid"},
      {"booth", "\"hall/2\"", "invalid"},
      {"booth", "\"\"", "invalid"},
      {"booth", "\"hall-2:left_1.a\"", "ok"},
  };
  // The failure text names the member and its raw value, since all rows share this one line.
  for (const auto& c : cases) EXPECT_EQ(screen_code(shoot_text(c.key, c.raw)), c.want) << c.key << " = " << c.raw;
}

TEST(BoothMessages, FloatingMomentIsTheInteger) {
  auto r = bc::parse_screen_message(shoot_text("shoot_at", "1.7e12"));
  ASSERT_TRUE(r);
  // The table shows only that 1.7e12 is accepted; this shows its value. A double holds it exactly,
  // so nothing is lost on the way to the integer.
  EXPECT_EQ(std::get<bc::ScreenMessage::Shoot>(r->v).shoot_at, 1700000000000);
}

TEST(BoothMessages, SizeLimitComesFirst) {
  // Padding with white space inside the object keeps the text valid JSON.
  auto padded = [](std::size_t size) {
    std::string t = R"({"t":"booth_cancel","shot":")" + shot_id + "\"";
    // The 1 taken off is for the closing brace. The opening text has 61 characters, so a size of
    // 1024 gets 962 spaces and 61 + 962 + 1 = 1024. The size asked for must be at least 62, or the
    // unsigned subtraction wraps round.
    t += std::string(size - t.size() - 1, ' ');
    return t + "}";
  };
  EXPECT_EQ(padded(1024).size(), 1024u);
  EXPECT_EQ(screen_code(padded(1024)), "ok");
  EXPECT_EQ(screen_code(padded(1025)), "too_large");
  // This text is not JSON, yet the answer is "too_large": the size is judged before the parse. One
  // character fewer gets through to the parser and comes back as "invalid".
  EXPECT_EQ(camera_code(std::string(1025, 'x')), "too_large");
  EXPECT_EQ(camera_code(std::string(1024, 'x')), "invalid");
}

TEST(BoothMessages, ScreenKindsTable) {
  // "on" has to be a real boolean, so 1 is refused, and so is a missing "on". An unknown extra
  // member does no harm. A kind that the camera's reader takes, such as booth_ack, is refused here
  // even when it is well formed.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"t":"booth_preview","on":true,"booth":"b1"})", "ok"},
      {R"({"t":"booth_preview","on":1,"booth":"b1"})", "invalid"},
      {R"({"t":"booth_preview","booth":"b1"})", "invalid"},
      {R"({"t":"booth_cancel","shot":")" + shot_id + R"(","extra":[1]})", "ok"},
      {R"({"t":"booth_ack","shot":")" + shot_id + R"(","status":"accepted"})", "invalid"},
      {R"({"t":"booth_other"})", "invalid"},
      {R"({"t":5})", "invalid"},
      {R"(["booth_cancel"])", "invalid"},
      {"not json", "invalid"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(screen_code(text), want) << text;
  auto p = bc::parse_screen_message(R"({"t":"booth_preview","on":false,"booth":"b1"})");
  ASSERT_TRUE(p);
  // Building the variant from a Preview compares the kind and every member in one step. The outer
  // parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ(p->v, (decltype(p->v){bc::ScreenMessage::Preview{false, "b1"}}));
}

TEST(BoothMessages, CameraKindsTable) {
  // These three openings stop just before a value, so each row supplies that value, the optional
  // reason and the closing brace.
  const std::string ack = R"({"t":"booth_ack","shot":")" + shot_id + R"(","status":)";
  const std::string end = R"({"t":"booth_shot","shot":")" + shot_id + R"(","status":)";
  const std::string state = R"({"t":"booth_preview_state","booth":"b1","on":)";
  // The statuses depend on the kind: "uploaded" is no answer in an ack, and "accepted" is no end
  // of a shot. A missing reason is allowed where a null one is not. The reason of a failed shot is
  // open text of 1 to 32 lower-case letters or underscores, while a refused ack and a preview
  // state each check theirs more closely: "too_late" suits the first and not the second.
  const std::pair<std::string, std::string> cases[] = {
      {ack + R"("accepted"})", "ok"},
      {ack + R"("accepted","reason":null})", "invalid"},
      {ack + R"("refused","reason":"busy"})", "invalid"},
      {ack + R"("refused","reason":"too_late"})", "ok"},
      {ack + R"("busy"})", "ok"},
      {ack + R"("uploaded"})", "invalid"},
      {end + R"("failed","reason":"upload_refused"})", "ok"},
      {end + R"("failed","reason":"Upload"})", "invalid"},
      {end + R"("failed","reason":"upload2"})", "invalid"},
      {end + R"("failed","reason":")" + std::string(32, 'a') + R"("})", "ok"},
      {end + R"("failed","reason":")" + std::string(33, 'a') + R"("})", "invalid"},
      {end + R"("failed","reason":""})", "invalid"},
      {end + R"("accepted"})", "invalid"},
      {state + R"(false,"reason":"too_many"})", "ok"},
      {state + R"(false,"reason":"too_late"})", "invalid"},
      {state + R"("yes"})", "invalid"},
      {R"({"t":"booth_preview","on":true,"booth":"b1"})", "invalid"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(camera_code(text), want) << text;
  auto a = bc::parse_camera_message(ack + R"("accepted"})");
  ASSERT_TRUE(a);
  EXPECT_EQ(std::get<bc::CameraMessage::Ack>(a->v).reason, std::nullopt);
}

TEST(BoothMessages, IsBoothMessageTable) {
  // Only a string "t" that starts with "booth_" counts, and the prefix by itself is enough. Text
  // that is not a JSON object gives false rather than an exception.
  const std::pair<std::string, bool> cases[] = {
      {R"({"t":"booth_"})", true},
      {R"({"t":"booth_nothing"})", true},
      {R"({"t":"booth"})", false},
      {R"({"t":"boot_x"})", false},
      {R"({"t":7})", false},
      {R"({"at":5})", false},
      {R"(["booth_ack"])", false},
      {"booth_ack", false},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(bc::is_booth_message(text), want) << text;
  // Passing the test does not make a message readable.
  EXPECT_EQ(camera_code(R"({"t":"booth_nothing"})"), "invalid");
}

TEST(BoothMessages, CameraMessagesWriteAndReadBack) {
  const bc::CameraMessage messages[] = {
      {bc::CameraMessage::Ack{shot_id, "refused", "no_camera"}},
      {bc::CameraMessage::Ack{shot_id, "accepted", std::nullopt}},
      {bc::CameraMessage::Shot{shot_id, "uploaded", std::nullopt}},
      {bc::CameraMessage::PreviewState{"hall-2:left_1.a", true, std::nullopt}},
      {bc::CameraMessage::PreviewState{"b1", false, "lapsed"}},
  };
  for (const auto& m : messages) {
    // The reader refuses a null reason, so the accepted ack reads back only if the writer leaves
    // out the "reason" key when there is none.
    auto back = bc::parse_camera_message(bc::camera_message_text(m));
    ASSERT_TRUE(back) << bc::camera_message_text(m);
    EXPECT_EQ(*back, m) << bc::camera_message_text(m);
  }
  // The keys come out in alphabetical order, not in the order of the struct's members, so the
  // exact text can be compared.
  EXPECT_EQ(bc::camera_message_text(messages[0]),
            R"({"reason":"no_camera","shot":")" + shot_id + R"(","status":"refused","t":"booth_ack"})");
  EXPECT_EQ(bc::camera_message_text(messages[4]), R"({"booth":"b1","on":false,"reason":"lapsed","t":"booth_preview_state"})");
}

TEST(BoothMessages, ServiceCommands) {
  // The service calls the booth "target", where the camera's own message says "booth". The whole
  // number 6.0 is read as 6, and moments as small as 5 and 6 pass because they are not held
  // against a clock.
  Json args = {{"sensor_id", "cam-1"}, {"shot", shot_id}, {"token", token},
               {"target", "hall-2"},   {"shoot_at", 5},    {"expires_at", 6.0}};
  auto c = bc::shot_command(Json{{"command", "booth_shoot"}, {"args", args}});
  ASSERT_TRUE(c);
  EXPECT_EQ(*c, (bc::ShotCommand{"cam-1", shot_id, token, "hall-2", 5, 6}));
  auto empty_sensor = args;
  empty_sensor["sensor_id"] = "";
  EXPECT_FALSE(bc::shot_command(Json{{"args", empty_sensor}}));
  auto bad_target = args;
  bad_target["target"] = "a b";
  EXPECT_FALSE(bc::shot_command(Json{{"args", bad_target}}));
  EXPECT_FALSE(bc::shot_command(Json{{"args", "x"}}));
  // An array has no "args" member to look up; the answer must be empty, not an exception.
  EXPECT_FALSE(bc::shot_command(Json::array()));
  // There is no "command" member here, and the cancel is still read: only "args" matters to this
  // reader.
  auto cancel = bc::cancel_command(Json{{"args", {{"sensor_id", "cam-1"}, {"shot", shot_id}}}});
  ASSERT_TRUE(cancel);
  EXPECT_EQ(*cancel, (bc::CancelCommand{"cam-1", shot_id}));
  EXPECT_FALSE(bc::cancel_command(Json{{"args", {{"sensor_id", "cam-1"}}}}));
}

TEST(BoothMessages, UploadAndEndReports) {
  EXPECT_EQ(core_wasm::to_compact(bc::upload_request_json("cam-1", shot_id, token, 12345)),
            R"({"bytes":12345,"mime":"image/jpeg","sensor_id":"cam-1","shot":")" + shot_id + R"(","token":")" + token +
                R"("})");
  // The start shared by two of the reports. It ends in a comma, so what follows must begin with a
  // key.
  const std::string head = R"({"sensor_id":"cam-1","shot":")" + shot_id + R"(",)";
  EXPECT_EQ(core_wasm::to_compact(bc::shot_status_json("cam-1", shot_id, token, "up-9", std::nullopt)),
            head + R"("status":"uploaded","token":")" + token + R"(","upload_id":"up-9"})");
  // "reason" sorts before "sensor_id", so the shared start cannot come first; substr(1) drops its
  // brace and the rest follows the reason.
  EXPECT_EQ(core_wasm::to_compact(bc::shot_status_json("cam-1", shot_id, token, std::nullopt, "no_camera")),
            R"({"reason":"no_camera",)" + head.substr(1) + R"("status":"failed","token":")" + token + R"("})");
  // The upload id alone decides the status: with one the shot is "uploaded", without one it is
  // "failed", whether or not a reason is known.
  EXPECT_EQ(core_wasm::to_compact(bc::shot_status_json("cam-1", shot_id, token, std::nullopt, std::nullopt)),
            head + R"("status":"failed","token":")" + token + R"("})");
}

}  // namespace
}  // namespace booth_messages_test
