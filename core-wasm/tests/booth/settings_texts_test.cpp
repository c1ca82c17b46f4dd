// The booth's settings record, its input device, and its texts in three languages.
#include <gtest/gtest.h>

#include "core_wasm/booth/booth.hpp"
#include "helpers.hpp"

namespace core_wasm::booth_test {
namespace {

// Wraps the settings in the operation's input and unwraps the "booth" member of its answer. The
// device record is a sibling of that member, so InputDeviceRecord reads the answer itself.
Json settings_of(const Json& booth) { return ok("booth.settings", Json{{"booth", booth}})["booth"]; }

// Each row sends a single raw setting and looks at a single written one, so a row fixes how one
// value is read, rounded, limited or replaced by its default.
TEST(BoothSettings, NumbersAndSwitches) {
  struct Case {
    const char* booth;
    // Some paths differ from the setting sent: a top-level kelvin is looked up under
    // /flash/kelvin, where the default 3200 shows that it was not taken over.
    const char* path;  // JSON pointer into the written settings
    // Json compares numbers by value, so a want of 5 matches 5 and 5.0 alike; these rows do not
    // fix the written number type.
    Json want;
  };
  // Two kinds of bad number differ here. One that reads but lies outside a range goes to the
  // nearest end: kelvin 99999 gives 6500, 100 gives 2700, retries -3 gives 0. One that does not
  // read gives the default: kelvin "Infinity" or true gives 3200. The countdown has no nearest
  // end, so 4 and 10 both give 3. For flash.on a flash without members, or one that is no object,
  // means true, while a present "on" counts only as the literal true: "yes", 1 and null switch it
  // off.
  const Case cases[] = {
      {R"({"countdown_s": "5"})", "/countdown_s", 5},
      {R"({"countdown_s": [5]})", "/countdown_s", 5},
      {R"({"countdown_s": 5.0})", "/countdown_s", 5},
      {R"({"countdown_s": " 0x5 "})", "/countdown_s", 5},
      {R"({"countdown_s": 4})", "/countdown_s", 3},
      {R"({"countdown_s": 10})", "/countdown_s", 3},
      {R"({"countdown_s": true})", "/countdown_s", 3},
      {R"({"countdown_s": [5, 5]})", "/countdown_s", 3},
      {R"({"flash": {"kelvin": "  "}})", "/flash/kelvin", 3200},
      {R"({"flash": {"kelvin": "0x1000"}})", "/flash/kelvin", 4096},
      {R"({"flash": {"kelvin": 99999}})", "/flash/kelvin", 6500},
      {R"({"flash": {"kelvin": 100}})", "/flash/kelvin", 2700},
      {R"({"flash": {"kelvin": 2700.5}})", "/flash/kelvin", 2701},
      {R"({"flash": {"kelvin": "Infinity"}})", "/flash/kelvin", 3200},
      {R"({"flash": {"kelvin": true}})", "/flash/kelvin", 3200},
      {R"({"flash": {"strength": 0.855}})", "/flash/strength", 0.86},
      {R"({"flash": {"strength": "0.5"}})", "/flash/strength", 0.5},
      {R"({"flash": {"strength": 0}})", "/flash/strength", 0.3},
      {R"({"flash": {"strength": 7}})", "/flash/strength", 1},
      {R"({"flash": false})", "/flash/on", true},
      {R"({"flash": {}})", "/flash/on", true},
      {R"({"flash": []})", "/flash/on", true},
      {R"({"flash": {"on": "yes"}})", "/flash/on", false},
      {R"({"flash": {"on": false}})", "/flash/on", false},
      {R"({"flash": {"on": 1}})", "/flash/on", false},
      {R"({"flash": {"on": null}})", "/flash/on", false},
      {R"({"flash": {"on": true}})", "/flash/on", true},
      {R"({"kelvin": 5000})", "/flash/kelvin", 3200},
      {R"({"retries": -3})", "/retries", 0},
      {R"({"retries": 2.5})", "/retries", 3},
      {R"({"retries": 2.49})", "/retries", 2},
      {R"({"retries": "4"})", "/retries", 4},
      {R"({"retries": 99})", "/retries", 5},
      {R"({"keep_timeout_s": 1})", "/keep_timeout_s", 5},
      {R"({"keep_timeout_s": 500})", "/keep_timeout_s", 120},
      {R"({"qr_s": 1e9})", "/qr_s", 120},
      {R"({"qr_s": 1})", "/qr_s", 10},
      {R"({"qr_s": "0b1111"})", "/qr_s", 15},
      {R"({"mirror_preview": 0})", "/mirror_preview", true},
      {R"({"mirror_preview": false})", "/mirror_preview", false},
      {R"({"mirror_preview": null})", "/mirror_preview", true},
      {R"({"mode": "photobooth"})", "/mode", "photobooth"},
      {R"({"mode": "PHOTOBOOTH"})", "/mode", "display"},
      {R"({"mode": ["photobooth"]})", "/mode", "display"},
      {R"({"engagement_id": " e-1 "})", "/engagement_id", "e-1"},
      {R"({"engagement_id": "e.1"})", "/engagement_id", nullptr},
      {R"({"engagement_id": "e 1"})", "/engagement_id", nullptr},
      {R"({"engagement_id": ""})", "/engagement_id", nullptr},
      {R"({"engagement_id": 12})", "/engagement_id", nullptr},
  };
  // at() with a pointer throws when the path is absent, so the rows that want nullptr also prove
  // that engagement_id is written as null and not left out.
  for (const auto& c : cases)
    EXPECT_EQ(settings_of(parse(c.booth)).at(Json::json_pointer(c.path)), c.want) << c.booth;
  // Identifiers of 64 bytes pass, 65 do not.
  EXPECT_EQ(settings_of(Json{{"engagement_id", std::string(64, 'a')}})["engagement_id"], std::string(64, 'a'));
  // An identifier that is too long is refused as a whole and becomes null. It is not shortened, as
  // a long device label is, because a cut identifier would name something else.
  EXPECT_EQ(settings_of(Json{{"engagement_id", std::string(65, 'a')}})["engagement_id"], nullptr);
  // Trimmed by the page script's white space: no-break space and U+FEFF too.
  EXPECT_EQ(settings_of(Json{{"engagement_id", "\u00A0e_2\uFEFF"}})["engagement_id"], "e_2");
}

// Unlike engagement_id, which is written as null when unusable, input_device leaves no member
// behind. Code that reads the settings has to test for the member, not for null.
TEST(BoothSettings, InputDeviceKeyOnlyWhenSet) {
  // contains() is needed here: operator[] on a missing member yields null, which would look the
  // same as a member written as null.
  EXPECT_FALSE(settings_of(Json::object()).contains("input_device"));
  // The space makes the value unusable, and an unusable value is treated like one that was not
  // given.
  EXPECT_FALSE(settings_of(Json{{"input_device", "bad id"}}).contains("input_device"));
  EXPECT_EQ(settings_of(Json{{"input_device", "cam-7"}})["input_device"], "cam-7");
}

// The record is either rewritten member by member or answered as null. A bad label, sensor_id or
// problem costs only that member; a bad type or key costs the whole record.
TEST(BoothSettings, InputDeviceRecord) {
  // The record goes in under booth.camera but comes back as a member of the answer beside "booth",
  // which is why settings_of cannot be used here.
  auto camera = [](const Json& cam) { return ok("booth.settings", Json{{"booth", {{"camera", cam}}}})["camera"]; };
  // Twenty units over the limit of 80, so the label has to come back cut.
  const std::string label100(100, 'L');
  Json c = camera({{"type", "input_device"}, {"key", " k "}, {"label", label100}, {"sensor_id", "s1"}, {"problem", "gone"}});
  EXPECT_EQ(c["label"], std::string(80, 'L'));
  // The key keeps its outer spaces, whereas engagement_id is trimmed. Trimming here would change
  // the key into a different one.
  EXPECT_EQ(c["key"], " k ");
  EXPECT_EQ(c["sensor_id"], "s1");
  EXPECT_EQ(c["problem"], "gone");
  // These five words are passed on unchanged. A new problem word has to be added to this list, or
  // nothing here shows that it gets through.
  for (const char* p : {"not_player", "photos_off", "not_target", "not_input", "gone"})
    EXPECT_EQ(camera({{"type", "input_device"}, {"key", "k"}, {"problem", p}})["problem"], p);
  // A word outside the list becomes null and the record itself survives.
  EXPECT_EQ(camera({{"type", "input_device"}, {"key", "k"}, {"problem", "lost"}})["problem"], nullptr);
  // An empty label is replaced by the key, so the record still has something to show.
  EXPECT_EQ(camera({{"type", "input_device"}, {"key", "k"}, {"label", ""}})["label"], "k");
  // A number is not converted to text: sensor_id is a string or null.
  EXPECT_EQ(camera({{"type", "input_device"}, {"key", "k"}, {"sensor_id", 5}})["sensor_id"], nullptr);
  // Labels are cut by UTF-16 code units; a cut surrogate pair becomes U+FFFD.
  std::string emoji_label = std::string(79, 'a') + "\U0001F600";
  // The emoji takes two UTF-16 units, so the label has 79 + 2 = 81 and the cut at 80 falls between
  // them. The half that is left cannot be written as UTF-8 and is replaced by one U+FFFD.
  EXPECT_EQ(camera({{"type", "input_device"}, {"key", "k"}, {"label", emoji_label}})["label"], std::string(79, 'a') + "\uFFFD");
  // From here on the record as a whole is null: for an empty key, another type, no type, and a
  // value that is not an object.
  EXPECT_EQ(camera({{"type", "input_device"}, {"key", ""}}), nullptr);
  EXPECT_EQ(camera({{"type", "camera"}, {"key", "k"}}), nullptr);
  EXPECT_EQ(camera({{"key", "k"}}), nullptr);
  EXPECT_EQ(camera("input_device"), nullptr);
}

// Every row in every language, byte for byte (written here with escapes, so
// that the table and this test do not share an encoding).
struct Row {
  // Compared with the table's key at the same index, so it fixes the position of a text as well as
  // its name.
  const char* key;
  // The three languages stand in the order of the table's text array: de is text[0], en is
  // text[1], fr is text[2].
  const char* de;
  const char* en;
  const char* fr;
};
// Must follow booth::TEXTS row by row, because EveryRowInThreeLanguages compares by index. Adding,
// removing or moving a text means the same change here, and a changed count also means changing
// both 36s there.
const Row kRows[] = {
    {"title", "Fotobox", "Photo booth", "Photomaton"},
    {"cta", "Foto machen", "Take a photo", "Prendre une photo"},
    {"consent", "Wird auf den Bildschirmen gezeigt und nach {days} Tagen gel\u00F6scht", "Shown on screens and deleted after {days} days", "Affich\u00E9e sur les \u00E9crans et supprim\u00E9e apr\u00E8s {days} jours"},
    {"consent_kept", "Wird auf den Bildschirmen gezeigt", "Shown on screens", "Affich\u00E9e sur les \u00E9crans"},
    {"go", "Los geht\u2019s", "Let\u2019s go", "C\u2019est parti"},
    {"cancel", "Abbrechen", "Cancel", "Annuler"},
    {"ready", "Jetzt", "Take it now", "Maintenant"},
    {"auto", "Startet in {s} s von selbst", "Starts by itself in {s} s", "D\u00E9marre tout seul dans {s} s"},
    {"develop", "Wird entwickelt \u2026", "Developing \u2026", "D\u00E9veloppement \u2026"},
    {"opening", "Kamera startet \u2026", "Camera starting \u2026", "La cam\u00E9ra d\u00E9marre \u2026"},
    {"everyone", "Alle im Bild?", "Everyone in the picture?", "Tout le monde est dans le cadre ?"},
    {"smile", "L\u00E4cheln!", "Smile!", "Souriez !"},
    {"keep", "Behalten", "Keep", "Garder"},
    {"again", "Nochmal", "Again", "Encore"},
    {"again_left", "Noch {n}\u00D7", "{n} left", "Encore {n}\u00D7"},
    {"keep_hint", "Ohne Antwort wird das Foto verworfen", "With no answer the photo is discarded", "Sans r\u00E9ponse, la photo est effac\u00E9e"},
    {"posting", "Wird gespeichert \u2026", "Saving \u2026", "Enregistrement \u2026"},
    {"done", "Fertig", "Done", "Termin\u00E9"},
    {"take_home", "Dein Foto zum Mitnehmen", "Your photo to take home", "Ta photo \u00E0 emporter"},
    {"scan", "Mit dem Handy scannen", "Scan with your phone", "Scanne avec ton t\u00E9l\u00E9phone"},
    {"pending", "Erscheint nach einer kurzen Pr\u00FCfung auf den Bildschirmen", "Appears on the screens after a quick check", "Appara\u00EEt sur les \u00E9crans apr\u00E8s une courte v\u00E9rification"},
    {"closed", "Die Fotobox \u00F6ffnet {time}", "The photo booth opens {time}", "Le photomaton ouvre {time}"},
    {"closed_now", "Die Fotobox ist gerade geschlossen", "The photo booth is closed right now", "Le photomaton est ferm\u00E9 pour le moment"},
    {"phone", "Oder mit dem Handy", "Or with your phone", "Ou avec ton t\u00E9l\u00E9phone"},
    {"camera_off", "Die Kamera ist aus. Schalte \u201EKamera an\u201C ein, dann kannst du hier ein Foto machen.", "The camera is off. Turn on \u201CCamera on\u201D to take a photo here.", "La cam\u00E9ra est \u00E9teinte. Active \u00AB Cam\u00E9ra activ\u00E9e \u00BB pour prendre une photo ici."},
    {"phone_only", "Mach ein Foto mit deinem Handy", "Take a photo with your phone", "Prends une photo avec ton t\u00E9l\u00E9phone"},
    {"hint", "Zeig auf den Knopf und f\u00FChre Daumen und Zeigefinger zusammen", "Point at the button and bring thumb and finger together", "Vise le bouton et rapproche le pouce de l\u2019index"},
    {"hint_dwell", "Zeig auf den Knopf und halte die Hand still", "Point at the button and hold your hand still", "Vise le bouton et garde la main immobile"},
    {"error_camera", "Die Kamera ist gerade nicht bereit. Gleich nochmal.", "The camera is not ready right now. Try again in a moment.", "La cam\u00E9ra n\u2019est pas pr\u00EAte. R\u00E9essaie dans un instant."},
    {"error_upload", "Das Foto konnte nicht gesendet werden. Gleich nochmal.", "The photo could not be sent. Try again in a moment.", "La photo n\u2019a pas pu \u00EAtre envoy\u00E9e. R\u00E9essaie dans un instant."},
    {"error_busy", "Einen Moment, gleich ist die Fotobox wieder frei.", "One moment, the photo booth is free again shortly.", "Un instant, le photomaton est bient\u00F4t libre."},
    {"error_camera_off", "Die Fotobox-Kamera ist aus", "The booth camera is off", "La cam\u00E9ra du photomaton est \u00E9teinte"},
    {"error_camera_busy", "Die Kamera ist gerade besetzt. Gleich nochmal.", "The camera is busy right now. Try again in a moment.", "La cam\u00E9ra est occup\u00E9e. R\u00E9essaie dans un instant."},
    {"camera_busy_wait", "Die Kamera ist gleich frei \u2026", "The camera is busy, one moment \u2026", "La cam\u00E9ra est occup\u00E9e \u2026"},
    {"look_at_camera", "Schau in die Kamera", "Look at the camera", "Regarde la cam\u00E9ra"},
    {"rehearsal", "Probe: nichts wird gespeichert", "Rehearsal: nothing is saved", "R\u00E9p\u00E9tition : rien n\u2019est enregistr\u00E9"},
};

// Key and language are Json and not strings, so that tests can send null, numbers and other wrong
// types through the operation.
std::string say(const Json& key, const Json& lang, const Json& vars = nullptr) {
  Json in = {{"key", key}, {"lang", lang}};
  // Null variables leave the member out altogether. To send a null value, a test puts it inside
  // the object, as in {{"s", nullptr}}.
  if (!vars.is_null()) in["vars"] = vars;
  Json t = ok("booth.text", in)["text"];
  // An unknown key is answered with null. The marker "(null)" lets callers compare that case as a
  // string too; calling get<std::string>() on null would throw.
  return t.is_null() ? "(null)" : t.get<std::string>();
}

// Checks each text twice, first in the table itself and then through booth.text, so that a mistake
// in the lookup or the language choice shows up apart from a mistake in the wording.
TEST(BoothTexts, EveryRowInThreeLanguages) {
  // Both counts are asserted, not expected: the loop indexes TEXTS up to the size of kRows, and a
  // shorter table would be read past its end.
  ASSERT_EQ(std::size(kRows), 36u);
  ASSERT_EQ(booth::TEXTS.size(), 36u);
  for (std::size_t i = 0; i < std::size(kRows); ++i) {
    const Row& r = kRows[i];
    EXPECT_EQ(booth::TEXTS[i].key, r.key) << i;  // in this order
    EXPECT_EQ(booth::TEXTS[i].text[0], r.de) << r.key;
    EXPECT_EQ(booth::TEXTS[i].text[1], r.en) << r.key;
    EXPECT_EQ(booth::TEXTS[i].text[2], r.fr) << r.key;
    // Through the operation: filled without variables, the placeholders stay.
    if (std::string_view(r.key) == "consent") continue;
    // The consent row never gets here: without a number of days the operation answers with the
    // consent_kept text, which would not match. The Placeholders test covers it.
    EXPECT_EQ(say(r.key, "de"), r.de) << r.key;
    EXPECT_EQ(say(r.key, "en"), r.en) << r.key;
    EXPECT_EQ(say(r.key, "fr"), r.fr) << r.key;
  }
  // French uses plain spaces before its punctuation, no narrow or no-break spaces.
  for (const auto& r : booth::TEXTS)
    for (auto t : r.text) {
      // Runs over all three languages, not just French. The search is for the whole UTF-8 sequence
      // C2 A0, so the letter à, which is C3 A0, does not trigger it.
      EXPECT_EQ(t.find("\u00A0"), std::string_view::npos) << r.key;
      EXPECT_EQ(t.find("\u202F"), std::string_view::npos) << r.key;
    }
}

// The language is decided by how the code begins, in any letter case: "EN-GB", "FR_ca" and even
// "français" are recognised. Whatever is not recognised falls back to German and is not an error.
TEST(BoothTexts, Languages) {
  // Here lang is sent as null; the next check leaves the member out. Both mean German.
  EXPECT_EQ(say("title", nullptr), "Fotobox");
  EXPECT_EQ(ok("booth.text", Json{{"key", "title"}})["text"], "Fotobox");
  EXPECT_EQ(say("title", "EN-GB"), "Photo booth");
  EXPECT_EQ(say("title", "fr"), "Photomaton");
  EXPECT_EQ(say("title", "fran\u00E7ais"), "Photomaton");
  EXPECT_EQ(say("title", "FR_ca"), "Photomaton");
  EXPECT_EQ(say("title", "it"), "Fotobox");
  // One letter is not enough to choose a language, although "e" begins "en".
  EXPECT_EQ(say("title", "e"), "Fotobox");
  EXPECT_EQ(say("title", 12), "Fotobox");
  // The code is not trimmed, so a leading space already leads to the fallback.
  EXPECT_EQ(say("title", " en"), "Fotobox");
  // These two call the type directly, without booth.text in between, and read back the code it
  // settled on.
  EXPECT_EQ(booth::Lang::from_code("\u0130n").name(), "de");  // İ lower-cases to "i̇"
  EXPECT_EQ(booth::Lang::from_code("EN").name(), "en");
}

// Only numbers and strings are filled in. For other values the placeholder stays visible in the
// text, and consent has a rule of its own for its days.
TEST(BoothTexts, Placeholders) {
  EXPECT_EQ(say("auto", "en", {{"s", 8}}), "Starts by itself in 8 s");
  EXPECT_EQ(say("auto", "en", {{"s", "acht"}}), "Starts by itself in acht s");
  EXPECT_EQ(say("auto", "en"), "Starts by itself in {s} s");
  // A value of the wrong type is treated like a missing one: true is not written out as a word.
  EXPECT_EQ(say("auto", "en", {{"s", true}}), "Starts by itself in {s} s");
  EXPECT_EQ(say("auto", "en", {{"s", nullptr}}), "Starts by itself in {s} s");
  // Variables that are not an object have no names to look up, so nothing is filled.
  EXPECT_EQ(say("auto", "en", Json::array({8})), "Starts by itself in {s} s");
  EXPECT_EQ(say("again_left", "de", {{"n", 2}}), "Noch 2\u00D7");
  EXPECT_EQ(say("again_left", "de", {{"n", 1.5}}), "Noch 1.5\u00D7");
  // Large and small numbers are written as JavaScript writes them: 1e+21 and 1e-7. The usual C
  // formatting would give 1e-07 for the second.
  EXPECT_EQ(say("again_left", "fr", {{"n", 1e21}}), "Encore 1e+21\u00D7");
  EXPECT_EQ(say("again_left", "en", {{"n", 1e-7}}), "1e-7 left");
  // The value itself contains {time}. It stays as inserted, because filled-in text is not searched
  // again.
  EXPECT_EQ(say("closed", "en", {{"time", "at {time}"}}), "The photo booth opens at {time}");
  EXPECT_EQ(say("consent", "en", {{"days", 30}}), "Shown on screens and deleted after 30 days");
  EXPECT_EQ(say("consent", "fr", {{"days", 7}}), "Affich\u00E9e sur les \u00E9crans et supprim\u00E9e apr\u00E8s 7 jours");
  // A promise to delete after so many days needs a positive number. With 0, -3, the string "30" or
  // null the text changes to consent_kept, although a string would be filled into other rows.
  for (const Json& days : {Json(0), Json(-3), Json("30"), Json(nullptr)})
    EXPECT_EQ(say("consent", "en", {{"days", days}}), "Shown on screens") << days.dump();
  EXPECT_EQ(say("consent", "en"), "Shown on screens");
  EXPECT_EQ(say("consent", "de"), "Wird auf den Bildschirmen gezeigt");
}

// Calls fill_text directly with made-up templates, so that the scanning of braces can be tested
// without a row in the table.
TEST(BoothTexts, FillingIsOnePass) {
  // The value of loop looks like a placeholder for n. A second pass over the result would turn it
  // into "2".
  const Json vars = {{"n", 2}, {"a_1", "x"}, {"loop", "{n}"}};
  struct Case {
    const char* tmpl;
    const char* want;
  };
  // A brace that does not open a complete placeholder is copied as it stands and the scan goes on
  // right after it: in "{{n}" the first brace stays and {n} is still filled, giving "{2". Spaces,
  // a hyphen, an empty name or an unclosed brace leave the text untouched.
  const Case cases[] = {
      {"{{n}", "{2"},
      {"{ n}", "{ n}"},
      {"{}", "{}"},
      {"{n", "{n"},
      {"{n}{n}", "22"},
      {"{a_1}-{A_1}", "x-{A_1}"},
      {"{loop}", "{n}"},
      {"{n-1}", "{n-1}"},
      {"x{", "x{"},
      {"{\u00E9}", "{\u00E9}"},
  };
  for (const auto& c : cases) EXPECT_EQ(booth::fill_text(c.tmpl, vars), c.want) << c.tmpl;
}

// Keys that begin with "error:" are mapped to a row of the table. Such a key always finds a text
// here, while other unknown keys give null.
TEST(BoothTexts, ErrorKeys) {
  EXPECT_EQ(say("error:upload", "fr"), "La photo n\u2019a pas pu \u00EAtre envoy\u00E9e. R\u00E9essaie dans un instant.");
  struct Case {
    const char* key;
    const char* row;
  };
  // Two groups need care: closed shares the text of busy, and an unknown, empty or differently
  // cased code falls back to error_camera.
  const Case cases[] = {
      {"error:busy", "error_busy"},           {"error:upload", "error_upload"},
      {"error:closed", "error_busy"},         {"error:camera_off", "error_camera_off"},
      {"error:camera_busy", "error_camera_busy"}, {"error:camera", "error_camera"},
      {"error:", "error_camera"},             {"error:Upload", "error_camera"},
      {"error:whatever", "error_camera"},
  };
  // Both sides go through say, so this checks the mapping alone. The wording of the rows is fixed
  // by EveryRowInThreeLanguages.
  for (const auto& c : cases)
    for (const char* lang : {"de", "en", "fr"}) EXPECT_EQ(say(c.key, lang), say(c.row, lang)) << c.key << " " << lang;
  // The row's own name, with an underscore, is an ordinary key and needs no mapping.
  EXPECT_EQ(say("error_upload", "en"), "The photo could not be sent. Try again in a moment.");
  EXPECT_EQ(say("Title", "en"), "(null)");
  EXPECT_EQ(say(5, "en"), "(null)");
  EXPECT_EQ(say(nullptr, "en"), "(null)");
  // The prefix is matched with its letter case, so this is no error key and does not get the
  // camera fallback.
  EXPECT_EQ(say("Error:upload", "en"), "(null)");
}

}  // namespace
}  // namespace core_wasm::booth_test
