// The device store and its pairing record in "config.json", on a real file system.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <vector>

#include "support/temp_dir.hpp"
#include "bx_player/base/log.hpp"
#include "bx_player/store/store.hpp"

namespace bx_player::store {
namespace {

using bx_test::list_dir;
using bx_test::mode_of;
using bx_test::read_file;
using bx_test::TempDir;
using bx_test::write_file;
namespace fs = std::filesystem;

// Copied into std::string so the tests can join them with + and cut them with substr; fresh_file,
// for one, builds its text around production.
const std::string production(production_base_url);
const std::string alternative(alternative_base_url);

// Lower-case hex digits in groups of 8, 4, 4, 4 and 12, version 4, variant 1.
bool is_uuid_v4(const std::string& id) {
  // The length is checked first, so the reads of id[14] and id[19] at the end stay inside the
  // text.
  if (id.size() != 36) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    const char c = id[i];
    // The dashes follow the groups: eight digits fill 0 to 7, so the first dash is at 8, and each
    // group of four then puts the next one five further on, at 13, 18 and 23.
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  // Index 14 opens the third group and holds the version. Index 19 opens the fourth, where variant
  // 1 sets the top two bits to 10, which leaves only the digits 8, 9, a and b.
  return id[14] == '4' && std::string_view("89ab").find(id[19]) != std::string_view::npos;
}

// The whole file is compared as one text, so key order, the two-space indent, the written-out
// nulls and the absence of a final newline are all part of what is checked. Only the id changes
// from one installation to the next.
std::string fresh_file(const std::string& id) {
  return "{\n"
         "  \"server_url\": \"" + production + "\",\n"
         "  \"device_id\": \"" + id + "\",\n"
         "  \"player_key\": null,\n"
         "  \"cell\": null,\n"
         "  \"paired_at\": null,\n"
         "  \"autostart\": true,\n"
         "  \"kiosk\": true,\n"
         "  \"environment\": \"production\",\n"
         "  \"local_url\": null\n"
         "}";
}

// A complete record written compactly, so that any rewrite shows in the bytes.
constexpr const char* paired_compact =
    R"({"server_url":"https://screens.example.org","device_id":"0f8e4b4e-5a8c-4c53-9d52-3b5c1f0a2d11",)"
    R"("player_key":"bxd.p1.secret","cell":"3,1","paired_at":1700000000000,"autostart":false,)"
    R"("kiosk":true,"environment":"local","local_url":"https://screens.example.org"})";

// The "data" folder is not made here, so the store has to create the folder as well as the record.
TEST(DeviceStore, FirstStartCreatesAPrivateRecord) {
  TempDir dir;
  const fs::path data = dir / "data";
  auto store = DeviceStore::load_or_create(data);
  const ShellConfig c = store->config();
  EXPECT_TRUE(is_uuid_v4(c.device_id)) << c.device_id;
  EXPECT_EQ(c.server_url, production);
  EXPECT_EQ(c.environment, Environment::production);
  EXPECT_TRUE(c.autostart);
  EXPECT_TRUE(c.kiosk);
  // The four optional fields are joined with ||, so one that holds a value is enough to fail this
  // line.
  EXPECT_FALSE(c.player_key || c.cell || c.paired_at || c.local_url);
  EXPECT_EQ(read_file(data / "config.json"), fresh_file(c.device_id));
  // The record can hold the player key, so the file is readable and writable by its owner alone,
  // and the folder can be entered by nobody else.
  EXPECT_EQ(mode_of(data / "config.json"), 0600u);
  EXPECT_EQ(mode_of(data), 0700u);
  // A listing with exactly one name also shows that the save left no temporary file behind.
  EXPECT_EQ(list_dir(data), "config.json");
  // Another installation gets another id.
  TempDir other;
  EXPECT_NE(DeviceStore::load_or_create(other.path())->config().device_id, c.device_id);
}

TEST(DeviceStore, LoadingTightensAnOpenDataFolder) {
  TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  // The returned store is dropped at once; what counts is the effect of loading on a folder that
  // already exists, here going from 0755 to 0700.
  DeviceStore::load_or_create(dir.path());
  EXPECT_EQ(mode_of(dir.path()), 0700u);
}

// The names "config.json.bad-<UTC stamp>[-<n>]" in a folder, in name order, each with its bytes.
std::vector<std::pair<std::string, std::string>> set_aside_files(const fs::path& folder) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& e : fs::directory_iterator(folder)) {
    const std::string name = e.path().filename().string();
    // The prefix ends in a dash, so a plain "config.json.bad" is not listed, while any name that
    // goes on after the dash is, stamped or not. A caller with such other files in the folder has
    // to skip them itself.
    if (name.starts_with("config.json.bad-")) out.emplace_back(name, read_file(e.path()));
  }
  // A directory iterator promises no order. Pairs compare by name first, and as the stamps have a
  // fixed width, name order is also time order from one second to the next.
  std::sort(out.begin(), out.end());
  return out;
}

// "20240331T010203Z" of the wall clock now.
std::string utc_stamp_now() {
  const std::time_t t = std::time(nullptr);
  std::tm utc{};
  ::gmtime_r(&t, &utc);
  char buf[32];
  // The result is 16 characters: eight for the date, T, six for the time, and Z. Every field is
  // padded with zeros and the largest unit comes first, so comparing two stamps as text compares
  // their times.
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &utc);
  return buf;
}

// The texts fail in two ways: one is cut short and does not parse, the others are valid JSON of
// the wrong shape or with a value of the wrong type. Two of them carry a player key, and it must
// not reach the new record: one bad field rejects the whole file.
TEST(DeviceStore, UnreadableFileIsKeptAsideWithAWarning) {
  const char* bad_files[] = {
      "null",
      "[1, 2, 3, 4, 5, 6, 7, 8, 9, 10]",
      R"({"device_id": "0f8e4b4e-5a8c-4c53-9d52-3b5c1f0a2d11", "player_key": "bxd.p1.s", "autostart": "yes"})",
      R"({"server_url": "https://h", "player_key": "bxd.p1.s")",  // cut short
      R"({"environment": "Production"})",
      R"({"paired_at": 1.5})",
  };
  for (const char* bad : bad_files) {
    TempDir dir;
    write_file(dir / "config.json", bad);
    // The recorder has to exist before the load, because the warning is logged while
    // load_or_create runs.
    log::RecordGuard logs;
    // The stamps taken before and after the load bracket the one in the file name, so the test
    // also holds when the second changes in between.
    const std::string before = utc_stamp_now();
    auto store = DeviceStore::load_or_create(dir.path());
    const std::string after = utc_stamp_now();
    const ShellConfig c = store->config();
    EXPECT_TRUE(is_uuid_v4(c.device_id)) << bad;
    EXPECT_FALSE(c.player_key.has_value()) << bad;
    EXPECT_EQ(read_file(dir / "config.json"), fresh_file(c.device_id)) << bad;
    auto kept = set_aside_files(dir.path());
    ASSERT_EQ(kept.size(), 1u) << bad;
    EXPECT_EQ(kept[0].second, bad);
    // Named by the UTC second it was set aside in.
    const std::string stamp = kept[0].first.substr(std::string_view("config.json.bad-").size());
    // An equal length rules out a "-<n>" ending: with one file set aside in a new folder, the bare
    // stamp is free.
    EXPECT_EQ(stamp.size(), before.size()) << stamp;
    EXPECT_TRUE(before <= stamp && stamp <= after) << stamp;
    EXPECT_TRUE(logs.recorder().contains(log::Level::warn, "kept it as " + (dir / kept[0].first).string())) << bad;
    // The folder holds the new record and the kept file and nothing else, so the old bytes were
    // neither copied twice nor left under a temporary name.
    EXPECT_EQ(list_dir(dir.path()), "config.json " + kept[0].first) << bad;
  }
}

// Each unreadable record is kept, byte for byte, under a name of its own: a
// second one (in the same second or not) does not replace the first, and so
// the pairing the first one held is still there to be recovered. The newest
// five stay; a file set aside by an older player and other files are left.
TEST(DeviceStore, UnreadableRecordsInARowAreEachKept) {
  using namespace std::string_literals;
  // The first 120 characters end inside the value of player_key, two characters before its end, so
  // the text is not complete JSON and cannot be read as a record.
  const std::string paired_cut_short = std::string(paired_compact).substr(0, 120);
  // The s suffix on the third text keeps its length. Built from a plain character pointer, the
  // string would stop at the NUL and lose "tail", and the byte-for-byte comparison would no longer
  // cover it.
  const std::vector<std::string> bad = {
      paired_cut_short,
      R"({"device_id": "0f8e4b4e-5a8c-4c53-9d52-3b5c1f0a2d11", "player_key": "bxd.p2.s", "autostart": "no"})",
      "{\"player_key\": \"bxd.p3.\xff\xfe\"}\n\0tail"s,  // not UTF-8, a NUL inside
      "[1, 2, 3, 4, 5, 6, 7, 8, 9, 10]",
      "",
      "  {\"kiosk\": 1}\r\n",
      "null",
  };
  TempDir dir;
  // Neither of these two names has a stamp, so they must not count towards the five that are kept,
  // nor be removed to make room.
  write_file(dir / "config.json.bad", "an older player's");
  write_file(dir / "config.json.bad-notes", "mine");
  std::vector<std::string> kept_so_far;
  for (std::size_t i = 0; i < bad.size(); ++i) {
    SCOPED_TRACE(i);
    // This replaces the good record that the load of the round before wrote, so each round starts
    // from an unreadable file again.
    write_file(dir / "config.json", bad[i]);
    log::RecordGuard logs;
    auto store = DeviceStore::load_or_create(dir.path());
    EXPECT_FALSE(store->config().player_key.has_value());
    kept_so_far.push_back(bad[i]);
    // This list copies the store's rule. Seven records are set aside in turn: the list grows to
    // five in rounds 0 to 4, round 5 drops the first and round 6 the second, which leaves bad[2]
    // to bad[6].
    if (kept_so_far.size() > 5) kept_so_far.erase(kept_so_far.begin());
    // Name order is the order they were set aside in.
    std::vector<std::string> bytes;
    // The notes file matches the prefix used by set_aside_files, so it is left out here; its own
    // content is checked after the loop.
    for (const auto& [name, content] : set_aside_files(dir.path()))
      if (name != "config.json.bad-notes") bytes.push_back(content);
    EXPECT_EQ(bytes, kept_so_far);
  }
  EXPECT_EQ(read_file(dir / "config.json.bad"), "an older player's");
  EXPECT_EQ(read_file(dir / "config.json.bad-notes"), "mine");
  // The first two, the pairing among them, went only once five newer ones were kept.
  for (const auto& [name, content] : set_aside_files(dir.path())) {
    EXPECT_NE(content, bad[0]);
    EXPECT_NE(content, bad[1]);
  }
}

// The warning names the field that does not read.
TEST(DeviceStore, ARefusalNamesTheField) {
  // A wrong value in the array form is reported by the field its position stands for: the 5 in
  // second place is device_id. When the whole document has the wrong type there is no field to
  // name, so the null case has no prefix.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"autostart": "no"})", "autostart: invalid type: string \"no\", expected a boolean"},
      {R"({"paired_at": 1.5})", "paired_at: invalid type: floating point `1.5`, expected i64"},
      {R"({"environment": "Production"})",
       "environment: unknown variant `Production`, expected one of `production`, `dev`, `local`"},
      {R"({"kiosk": true, "cell": 3})", "cell: invalid type: integer `3`, expected a string"},
      {R"(["https://h", 5])", "device_id: invalid type: integer `5`, expected a string"},
      {R"(null)", "invalid type: null, expected struct ShellConfig"},
  };
  for (const auto& [file, want] : cases) {
    SCOPED_TRACE(file);
    // The reader's message is checked on its own first, then the same text is looked for, in
    // brackets, in the warning logged by a real load.
    auto read = read_shell_config(Json::parse(file));
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error(), want);
    TempDir dir;
    write_file(dir / "config.json", file);
    log::RecordGuard logs;
    DeviceStore::load_or_create(dir.path());
    EXPECT_TRUE(logs.recorder().contains(log::Level::warn, std::string("could not be read (") + want + ")"));
  }
}

// Loading fills in what is missing: a blank id is replaced by a new one, and a missing server
// becomes production, which also overrides an environment of dev. An environment missing beside a
// known server stays empty, as in the array case.
TEST(DeviceStore, LoadingCompletesARecord) {
  struct Case {
    const char* name;
    const char* file;
    bool keeps_id;
    std::optional<std::string> server;
    std::optional<Environment> environment;
  };
  const Case cases[] = {
      {"only a device id", R"({"device_id": "my-id"})", true, production, Environment::production},
      {"id of three spaces", R"({"device_id": "   ", "server_url": "https://h", "environment": "local"})", false,
       "https://h", Environment::local},
      {"no server, environment dev", R"({"device_id": "my-id", "environment": "dev"})", true, production,
       Environment::production},
      {"array form", R"(["https://h", "my-id"])", true, "https://h", std::nullopt},
      {"environment as a map", R"({"device_id": "my-id", "server_url": "x", "environment": {"dev": null}})", true, "x",
       Environment::dev},
  };
  for (const auto& c : cases) {
    TempDir dir;
    write_file(dir / "config.json", c.file);
    auto store = DeviceStore::load_or_create(dir.path());
    const ShellConfig cfg = store->config();
    EXPECT_EQ(cfg.device_id == "my-id", c.keeps_id) << c.name;
    if (!c.keeps_id) {
      EXPECT_TRUE(is_uuid_v4(cfg.device_id)) << c.name;
    }
    EXPECT_EQ(cfg.server_url, c.server) << c.name;
    EXPECT_EQ(cfg.environment, c.environment) << c.name;
    EXPECT_FALSE(fs::exists(dir / "config.json.bad")) << c.name;
    const bool rewritten = read_file(dir / "config.json") != c.file;
    // The file is written back only if something was filled in. No case names the production
    // address itself, so finding it in the result means it was missing. The array and map forms
    // are unusual but complete, and their bytes stay as they were.
    EXPECT_EQ(rewritten, cfg.server_url == production || !c.keeps_id) << c.name;
    if (rewritten) {
      EXPECT_EQ(read_file(dir / "config.json"), config_file_text(cfg)) << c.name;
    }
  }
}

TEST(DeviceStore, CompleteFileIsReadAndNotWritten) {
  TempDir dir;
  write_file(dir / "config.json", paired_compact);
  auto store = DeviceStore::load_or_create(dir.path());
  // Saved records are indented and this one is compact, so equal bytes prove that loading did not
  // write.
  EXPECT_EQ(read_file(dir / "config.json"), paired_compact);
  const ShellConfig c = store->config();
  EXPECT_EQ(c.player_key, "bxd.p1.secret");
  EXPECT_EQ(c.cell, "3,1");
  EXPECT_EQ(c.paired_at, 1700000000000);
  EXPECT_FALSE(c.autostart);
  EXPECT_EQ(c.environment, Environment::local);

  // A server address that is an empty text is not missing.
  write_file(dir / "config.json", R"({"device_id": "x", "server_url": ""})");
  auto empty = DeviceStore::load_or_create(dir.path());
  EXPECT_EQ(empty->config().server_url, "");
  EXPECT_EQ(server_kind(empty->config().server_url), Environment::production);
  EXPECT_EQ(read_file(dir / "config.json"), R"({"device_id": "x", "server_url": ""})");
}

// The kiosk flag is not set here, so the true in the expected text is the default of ShellConfig.
// The negative paired_at shows that the field is signed.
TEST(DeviceStore, ExactBytesOfAPairedRecord) {
  ShellConfig c;
  c.server_url = "https://screens.example.org";
  c.device_id = "0f8e4b4e-5a8c-4c53-9d52-3b5c1f0a2d11";
  c.player_key = "bxd.p1.secret";
  c.cell = "3,1";
  c.paired_at = -1;
  c.autostart = false;
  c.environment = Environment::local;
  c.local_url = "https://screens.example.org";
  EXPECT_EQ(config_file_text(c),
            "{\n"
            "  \"server_url\": \"https://screens.example.org\",\n"
            "  \"device_id\": \"0f8e4b4e-5a8c-4c53-9d52-3b5c1f0a2d11\",\n"
            "  \"player_key\": \"bxd.p1.secret\",\n"
            "  \"cell\": \"3,1\",\n"
            "  \"paired_at\": -1,\n"
            "  \"autostart\": false,\n"
            "  \"kiosk\": true,\n"
            "  \"environment\": \"local\",\n"
            "  \"local_url\": \"https://screens.example.org\"\n"
            "}");
  // Reading the text back must give an equal record, so the writer and the reader agree on every
  // field that the comparison covers.
  auto back = read_shell_config(Json::parse(config_file_text(c)));
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(back.value(), c);
}

// A store over a paired record, with a sensor keys file beside it.
struct Paired {
  TempDir dir;
  std::shared_ptr<DeviceStore> store;
  Paired() {
    write_file(dir / "config.json", paired_compact);
    write_file(dir / "sensor_keys.json", "{}");
    store = DeviceStore::load_or_create(dir.path());
  }
  bool keys_present() const { return fs::exists(dir / "sensor_keys.json"); }
  std::string file() const { return read_file(dir / "config.json"); }
};

// An address is tidied before it is compared with the current one: scheme added, letters lowered,
// default port and final slash dropped. The same server keeps the pairing; another one clears key,
// cell, pairing time and sensor keys. A refused address is not an error: the call succeeds with an
// empty answer and changes nothing.
TEST(DeviceStore, SetServerUrl) {
  struct Case {
    std::string typed;
    std::optional<std::string> answer;
    bool stays_paired;
    std::optional<Environment> environment;
    bool written;
  };
  const Case cases[] = {
      {"screens.example.org/", "https://screens.example.org", true, Environment::local, true},
      {"HTTPS://SCREENS.example.org:443", "https://screens.example.org", true, Environment::local, true},
      {"other.example.org", "https://other.example.org", false, Environment::local, true},
      {production, production, false, Environment::production, true},
      {alternative + "/", alternative, false, Environment::dev, true},
      {"http://" + production.substr(8), "http://" + production.substr(8), false, Environment::local, true},
      {"ftp://screens.example.org", std::nullopt, true, Environment::local, false},
      {"a b", std::nullopt, true, Environment::local, false},
  };
  for (const auto& c : cases) {
    Paired p;
    auto answer = p.store->set_server_url(c.typed);
    ASSERT_TRUE(answer.ok()) << c.typed;
    EXPECT_EQ(answer.value(), c.answer) << c.typed;
    const ShellConfig cfg = p.store->config();
    EXPECT_EQ(cfg.player_key.has_value(), c.stays_paired) << c.typed;
    EXPECT_EQ(cfg.cell.has_value(), c.stays_paired) << c.typed;
    EXPECT_EQ(cfg.paired_at.has_value(), c.stays_paired) << c.typed;
    EXPECT_EQ(cfg.environment, c.environment) << c.typed;
    EXPECT_EQ(p.keys_present(), c.stays_paired) << c.typed;
    if (c.answer) {
      EXPECT_EQ(cfg.server_url, c.answer) << c.typed;
    }
    // A save replaces the compact text with the indented one, so it shows even where the address
    // came out the same, as in the first two cases.
    EXPECT_EQ(p.file() != paired_compact, c.written) << c.typed;
    if (c.written) {
      EXPECT_EQ(p.file(), config_file_text(cfg)) << c.typed;
    }
  }
}

TEST(DeviceStore, SetEnvironment) {
  {
    Paired p;
    auto dev = p.store->set_environment(Environment::dev, std::nullopt);
    ASSERT_TRUE(dev.ok());
    EXPECT_EQ(dev.value(), alternative);
    EXPECT_EQ(p.store->config().server_url, alternative);
    EXPECT_EQ(p.store->config().environment, Environment::dev);
    EXPECT_FALSE(p.store->config().player_key.has_value());
    EXPECT_FALSE(p.keys_present());
  }
  {
    Paired p;
    // Without an address, or with one that is refused, the switch to local does not happen: the
    // call succeeds with no value and the file keeps its bytes.
    for (const std::optional<std::string>& local : {std::optional<std::string>(), std::optional<std::string>("ftp://x")}) {
      auto none = p.store->set_environment(Environment::local, local);
      ASSERT_TRUE(none.ok());
      EXPECT_FALSE(none.value().has_value());
      EXPECT_EQ(p.file(), paired_compact);
    }
  }
  {
    Paired p;  // the same address keeps the pairing
    auto same = p.store->set_environment(Environment::local, std::string(" Screens.Example.org/ "));
    ASSERT_TRUE(same.ok());
    EXPECT_EQ(same.value(), "https://screens.example.org");
    EXPECT_EQ(p.store->config().player_key, "bxd.p1.secret");
    EXPECT_TRUE(p.keys_present());
  }
  {
    Paired p;
    // The address given for local is stored twice, as the server in use and as local_url. It
    // differs from the paired server, so the key goes.
    auto local = p.store->set_environment(Environment::local, std::string("http://10.0.0.5:8080/"));
    ASSERT_TRUE(local.ok());
    const ShellConfig c = p.store->config();
    EXPECT_EQ(c.server_url, "http://10.0.0.5:8080");
    EXPECT_EQ(c.local_url, "http://10.0.0.5:8080");
    EXPECT_EQ(c.environment, Environment::local);
    EXPECT_FALSE(c.player_key.has_value());
  }
  {
    TempDir dir;  // production when already on the production server keeps the pairing
    auto store = DeviceStore::load_or_create(dir.path());
    // An empty CellValue pairs the device without a cell.
    ASSERT_TRUE(store->set_pairing("bxd.a.b", CellValue{}, 5).ok());
    ASSERT_TRUE(store->set_environment(Environment::production, std::nullopt).ok());
    EXPECT_EQ(store->config().player_key, "bxd.a.b");
  }
}

TEST(DeviceStore, PairingAndUnpairing) {
  TempDir dir;
  write_file(dir / "sensor_keys.json", "{}");
  auto store = DeviceStore::load_or_create(dir.path());

  // Unpairing an unpaired device writes the file and leaves the sensor keys alone.
  write_file(dir / "config.json", "{}");
  ASSERT_TRUE(store->unpair().ok());
  // The store saves the record it holds in memory and does not read the file again, so the "{}"
  // written behind its back is replaced in full.
  EXPECT_EQ(read_file(dir / "config.json"), config_file_text(store->config()));
  EXPECT_TRUE(fs::exists(dir / "sensor_keys.json"));

  // set_pairing trims the key, spaces and line break alike, and a grid cell is stored as text, so
  // {3, 1} becomes "3,1".
  ASSERT_TRUE(store->set_pairing("  bxd.p7.secret \n", CellValue{GridCell{3, 1}}, 1234).ok());
  ShellConfig c = store->config();
  EXPECT_EQ(c.player_key, "bxd.p7.secret");
  EXPECT_EQ(c.cell, "3,1");
  EXPECT_EQ(c.paired_at, 1234);

  // Unlike set_pairing, update_config keeps the key exactly as given, spaces included. The empty
  // server field means no change, while the pairing time always takes the value passed in, here
  // 99.
  auto updated = store->update_config(LinkPatch{"  bxd.p8.secret ", std::nullopt, CellValue{std::string("lobby")}}, 99);
  ASSERT_TRUE(updated.ok());
  EXPECT_EQ(updated->player_key, "  bxd.p8.secret ");
  EXPECT_EQ(updated->cell, "lobby");
  EXPECT_EQ(updated->server_url, c.server_url);
  EXPECT_EQ(updated->paired_at, 99);

  // A patch with a server moves the environment along with it, and an empty CellValue clears the
  // cell. The new key comes in the same patch, so the device stays paired and the sensor keys
  // stay, where set_server_url would drop both.
  updated = store->update_config(LinkPatch{"bxd.p9.s", alternative, CellValue{}}, 100);
  ASSERT_TRUE(updated.ok());
  EXPECT_EQ(updated->server_url, alternative);
  EXPECT_EQ(updated->environment, Environment::dev);
  EXPECT_FALSE(updated->cell.has_value());
  EXPECT_TRUE(fs::exists(dir / "sensor_keys.json"));

  ASSERT_TRUE(store->unpair().ok());
  c = store->config();
  EXPECT_FALSE(c.player_key || c.cell || c.paired_at);
  EXPECT_FALSE(fs::exists(dir / "sensor_keys.json"));

  // An empty argument leaves its flag as it is, so the two calls change one flag each and the
  // second keeps the autostart set by the first.
  auto flags = store->set_flags(false, std::nullopt);
  ASSERT_TRUE(flags.ok());
  EXPECT_FALSE(flags->autostart);
  EXPECT_TRUE(flags->kiosk);
  flags = store->set_flags(std::nullopt, false);
  EXPECT_FALSE(flags->autostart);
  EXPECT_FALSE(flags->kiosk);

  // A restart reads back everything.
  auto restarted = DeviceStore::load_or_create(dir.path());
  EXPECT_EQ(restarted->config(), store->config());
}

TEST(DeviceStore, FailedSaveIsReturnedAndLogged) {
  TempDir dir;
  auto store = DeviceStore::load_or_create(dir.path());
  // A directory with something in it now stands where the file belongs. A file cannot be renamed
  // over it, so the save fails at its last step whatever rights the user running the test has.
  fs::remove(dir / "config.json");
  fs::create_directories(dir / "config.json" / "in-the-way");
  log::RecordGuard logs;
  auto paired = store->set_pairing("bxd.p1.s", CellValue{}, 1);
  ASSERT_FALSE(paired.ok());
  EXPECT_NE(paired.error().find("rename"), std::string::npos) << paired.error();
  EXPECT_TRUE(logs.recorder().contains(log::Level::error, "config: could not write " + (dir / "config.json").string()));
  // The record in memory keeps the change; the next save writes it whole.
  EXPECT_EQ(store->config().player_key, "bxd.p1.s");
  // Each setter saves on its own, so each one fails while the directory is in the way, and its
  // change stays in memory only. After the directory is gone, a single save_config must bring all
  // of it to disk, which the last comparison checks.
  EXPECT_FALSE(store->set_flags(true, true).ok());
  EXPECT_FALSE(store->set_server_url("elsewhere.example").ok());
  fs::remove_all(dir / "config.json");
  ASSERT_TRUE(store->save_config().ok());
  EXPECT_EQ(DeviceStore::load_or_create(dir.path())->config(), store->config());
}

TEST(DeviceStore, LeftOverTemporaryFileLosesNothing) {
  TempDir dir;
  write_file(dir / "config.json", paired_compact);
  // A crash after writing the temporary file, before the rename.
  write_file(dir / "config.json.tmp", std::string(paired_compact).substr(0, 40));
  // Only config.json is read, so the half-written temporary file neither replaces the record nor
  // counts as an unreadable one.
  auto store = DeviceStore::load_or_create(dir.path());
  EXPECT_EQ(store->config().player_key, "bxd.p1.secret");
  EXPECT_EQ(read_file(dir / "config.json"), paired_compact);
  ASSERT_TRUE(store->set_flags(true, std::nullopt).ok());
  // The next save must cope with the old temporary file under its name, and leaves none behind.
  EXPECT_EQ(list_dir(dir.path()), "config.json");
  EXPECT_EQ(DeviceStore::load_or_create(dir.path())->config().player_key, "bxd.p1.secret");
}

TEST(Environments, ParseAndKind) {
  // Spaces around the word and the case of its letters are ignored, but the word has to match
  // whole: "prod" and "development" give nothing.
  const std::pair<const char*, std::optional<Environment>> parse_cases[] = {
      {" DEV ", Environment::dev},         {"production", Environment::production},
      {"Local", Environment::local},       {"prod", std::nullopt},
      {"", std::nullopt},                  {"development", std::nullopt},
  };
  for (const auto& [text, env] : parse_cases) EXPECT_EQ(parse_environment(text), env) << text;

  // The kind comes from the whole address, scheme included, with a final slash ignored: the
  // production host over plain http is local. An address that is missing or cannot be used, such
  // as one with ftp, counts as production.
  const std::pair<std::optional<std::string>, Environment> kind_cases[] = {
      {std::nullopt, Environment::production},
      {production, Environment::production},
      {production + "/", Environment::production},
      {alternative, Environment::dev},
      {"http://" + production.substr(8), Environment::local},
      {"https://elsewhere.example", Environment::local},
      {"ftp://x", Environment::production},
      {"", Environment::production},
  };
  for (const auto& [address, env] : kind_cases)
    EXPECT_EQ(server_kind(address), env) << address.value_or("(none)");
  EXPECT_EQ(environment_text(Environment::dev), "dev");
}

}  // namespace
}  // namespace bx_player::store
