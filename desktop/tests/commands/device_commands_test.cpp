// The service's device commands the desktop carries out, with their sentences.
#include <gtest/gtest.h>

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <fstream>
#include <thread>

#include "brastelline_desktop/commands/device_commands.hpp"
#include "brastelline_desktop/app/setup.hpp"
#include "support/command_fixture.hpp"

namespace {

namespace bd = brastelline_desktop;
namespace rt = bx_player::runtime;
using Outcome = rt::CommandOutcome;
using bd_test::CommandFixture;
using core_wasm::Json;

// A different outcome kind is recorded as a failure but yields an empty Reply, so the test goes on
// to its next checks instead of ending in a bad variant access.
Outcome::Reply reply_of(const Outcome& o) {
  EXPECT_TRUE(std::holds_alternative<Outcome::Reply>(o.value));
  return std::holds_alternative<Outcome::Reply>(o.value) ? std::get<Outcome::Reply>(o.value) : Outcome::Reply{};
}

// The id and kind are fixed filler: the tests pass the command's name to device_command as its own
// argument, so only args varies here.
Json command(Json args) { return Json{{"id", "c1"}, {"kind", "x"}, {"args", std::move(args)}}; }

// The programs the commands run, recorded; the reboot answers as set.
struct Programs {
  std::vector<std::vector<std::string>> ran;
  int restarts = 0;
  // Either arm of the Result can be set: a ProgramExit for a program that ran, or an Error for one
  // that could not be started.
  core_wasm::Result<bd::ProgramExit> answer = bd::ProgramExit{true, "exit code: 0"};
  Programs() {
    // Both lambdas hold this object's address, so it must stay where it is while the actions are
    // installed. Tests declare it after the fixture, so it is destroyed first.
    bd::set_system_actions(bd::SystemActions{[this](const std::vector<std::string>& argv) {
                                               ran.push_back(argv);
                                               return answer;
                                             },
                                             [this](const bd::App&, const std::shared_ptr<bd::Shared>&) { ++restarts; }});
  }
  // Puts empty actions back, so no later call can reach the lambdas of a destroyed object.
  ~Programs() { bd::set_system_actions({}); }
};

// Polls up to 300 times with 10 ms between, about 3 seconds. A timeout records no failure by
// itself; the caller's next expectation has to notice it.
void wait_for(const std::function<bool()>& done) {
  for (int i = 0; i < 300 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

TEST(DeviceCommands, MoveKeepsTheCellText) {
  CommandFixture f;
  f.pair(true, "1,1");
  f.serve_bundles("r1");
  f.run_player();
  (void)f.shared->settings->apply_remote(Json::object());
  (void)f.shared->settings->set_local([&] {
    // Edits a copy of the effective settings and stores it as the local layer, so there is
    // something for a successful move to empty.
    auto s = f.shared->settings->effective();
    s.volume = 10;
    return s;
  }(), true);
  // key and cell are what the stored config must hold after the command. The cases share one
  // fixture, so each starts from what the one before it left.
  struct Case {
    Json args;
    std::string text;
    bool ok;
    std::optional<std::string> key, cell;
  };
  // A key of blanks counts as no key, and a refused move keeps the paired key and cell. A missing
  // or empty stage_name both read "another stage". The last case sends the cell as a number, not
  // text: the "3" stored by the case before it must be cleared, neither kept nor converted.
  const Case cases[] = {
      {{{"key", "   "}, {"stage_id", "s"}}, "The move command had no stage.", false, "bxd.dev-1.secret", "1,1"},
      {{{"stage_id", "s"}}, "The move command had no stage.", false, "bxd.dev-1.secret", "1,1"},
      {{{"key", "k2"}, {"stage_id", "s2"}, {"stage_name", "Lobby"}, {"cell", "2,3"}}, "Moving to Lobby.", true, "k2", "2,3"},
      {{{"key", "k3"}, {"stage_id", "s3"}, {"cell", "3"}}, "Moving to another stage.", true, "k3", "3"},
      {{{"key", "k4"}, {"stage_id", "s4"}, {"stage_name", ""}, {"cell", 3}}, "Moving to another stage.", true, "k4",
       std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = reply_of(bd::device_command(f.app, f.shared, "move", command(c.args)));
    EXPECT_EQ(r.text, c.text) << c.args;
    EXPECT_EQ(r.ok, c.ok) << c.args;
    EXPECT_EQ(f.shared->store->config().player_key, c.key) << c.args;
    EXPECT_EQ(f.shared->store->config().cell, c.cell) << c.args;
  }
  // The local layer was emptied; the player restarts with the new key.
  EXPECT_EQ(f.shared->settings->state().local, Json::object());
  wait_for([&] {
    auto events = f.runtime_events();
    for (const auto& e : events)
      if (std::holds_alternative<rt::Stop>(e)) return true;
    return false;
  });
  // The player comes back (each move restarts it once).
  wait_for([&] { return f.boot_count() >= 1 && !f.shared->start_task_running; });
  // Looks at the flag again after a pause, so that a start beginning just after the first look is
  // waited for too.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  wait_for([&] { return !f.shared->start_task_running; });
  // Only a lower bound: three moves succeed above, but how many completed boots they lead to is
  // left open.
  EXPECT_GE(f.boot_count(), 1u);
}

// A pairing the disk refuses is no move: the screen stays on its stage, in memory too, and says why.
TEST(DeviceCommands, AMoveTheDiskRefusesIsReportedAndChangesNothing) {
  CommandFixture f;
  Programs programs;
  f.pair(true, "1,1");
  // A copy taken before the move; it seeds the blocked store below and is the reference for the
  // unchanged key and cell.
  auto config = f.shared->store->config();
  const auto blocked = f.tmp / "blocked";
  std::filesystem::create_directories(blocked);  // the record's file cannot replace a folder
  f.shared->store = std::make_shared<bx_player::store::DeviceStore>(blocked, config);
  (void)f.shared->settings->apply_remote(Json::object());
  (void)f.shared->settings->set_local([&] {
    auto s = f.shared->settings->effective();
    s.volume = 10;
    return s;
  }(), true);
  const auto local = f.shared->settings->state().local;
  auto r = reply_of(bd::device_command(f.app, f.shared, "move",
                                       command({{"key", "k9"}, {"stage_id", "s9"}, {"stage_name", "Lobby"}})));
  EXPECT_FALSE(r.ok);
  // rfind from position 0 can match only at the start, so this checks the prefix and leaves the
  // system's own error text free.
  EXPECT_EQ(r.text.rfind("The move could not be stored: ", 0), 0u) << r.text;
  EXPECT_EQ(f.shared->store->config().player_key, config.player_key);
  EXPECT_EQ(f.shared->store->config().cell, config.cell);
  EXPECT_EQ(f.shared->settings->state().local, local);
  // Shows that the local layer held something before the move; otherwise the comparison above
  // would pass even if the move had emptied it.
  EXPECT_NE(local, Json::object());
}

TEST(DeviceCommands, RebootIsAFixedCommandAndARefusalIsReported) {
  CommandFixture f;
  Programs programs;
  auto config = f.shared->store->config();
  config.kiosk = false;
  f.shared->store = std::make_shared<bx_player::store::DeviceStore>(f.tmp / "config.json", config);
  // The "cmd" argument must have no effect: the program run is fixed, as the recorded argv shows
  // further down.
  auto r = reply_of(bd::device_command(f.app, f.shared, "reboot", command({{"cmd", "rm -rf /"}})));
  EXPECT_EQ(r.text,
            "This computer is not a dedicated player (kiosk mode is off), so it was not rebooted; the app restarted "
            "instead.");
  // The app did restart, yet ok is false because the reboot that was asked for did not happen.
  EXPECT_FALSE(r.ok);
  EXPECT_TRUE(programs.ran.empty());
  EXPECT_EQ(programs.restarts, 1);

  config.kiosk = true;
  f.shared->store = std::make_shared<bx_player::store::DeviceStore>(f.tmp / "config.json", config);
  r = reply_of(bd::device_command(f.app, f.shared, "reboot", command({{"cmd", "rm -rf /"}})));
  EXPECT_EQ(r.text, "Rebooting the computer.");
  EXPECT_TRUE(r.ok);
  // Still 1 from the kiosk-off call: a reboot that is accepted does not restart the app as well.
  EXPECT_EQ(programs.restarts, 1);
  ASSERT_EQ(programs.ran.size(), 1u);
  EXPECT_EQ(programs.ran[0], (std::vector<std::string>{"systemctl", "reboot"}));

  // The reply puts "exit " before the program's text, which itself begins with "exit code", hence
  // the doubled word in the expected sentence and log line.
  programs.answer = bd::ProgramExit{false, "exit code: 1"};
  r = reply_of(bd::device_command(f.app, f.shared, "reboot", command(Json::object())));
  EXPECT_EQ(r.text, "The computer refused to reboot (exit exit code: 1); the app restarted instead.");
  EXPECT_FALSE(r.ok);
  EXPECT_TRUE(f.logs.recorder().contains(bx_player::log::Level::warn, "reboot refused: exit exit code: 1"));
  // An Error carries its message into the reply without the "exit " prefix, as no program ended.
  programs.answer = core_wasm::Error{"No such file or directory"};
  r = reply_of(bd::device_command(f.app, f.shared, "reboot", command(Json::object())));
  EXPECT_EQ(r.text, "The computer refused to reboot (No such file or directory); the app restarted instead.");
  // Kiosk off ran nothing; the accepted, refused and unstartable reboots ran one program each,
  // making 3. Restarts are also 3: kiosk off, refused and unstartable.
  EXPECT_EQ(programs.ran.size(), 3u);
  EXPECT_EQ(programs.restarts, 3);
}

TEST(DeviceCommands, TheRealProgramRunnerReportsHowAProgramEnded) {
  auto ok = bd::run_program_and_wait({"true"});
  ASSERT_TRUE(ok);
  EXPECT_TRUE(ok->success);
  EXPECT_EQ(ok->text, "exit code: 0");
  // A non-zero exit is still a value, with success false; only a program that cannot be started
  // gives an empty Result. The shell is named explicitly because exit is a shell builtin.
  auto failed = bd::run_program_and_wait({"sh", "-c", "exit 3"});
  ASSERT_TRUE(failed);
  EXPECT_FALSE(failed->success);
  EXPECT_EQ(failed->text, "exit code: 3");
  EXPECT_FALSE(bd::run_program_and_wait({"/nonexistent/program"}));
}

TEST(DeviceCommands, UnpairAndRestart) {
  CommandFixture f;
  Programs programs;
  f.pair(true);
  f.open_player();
  f.run_player();
  auto r = reply_of(bd::device_command(f.app, f.shared, "unpair", command(Json::object())));
  EXPECT_EQ(r.text, "Unpaired; showing the pairing code.");
  EXPECT_TRUE(r.ok);
  // The reply is checked first and the cleared key and setup window are polled for, so they need
  // not be complete when the command returns.
  wait_for([&] { return !f.shared->store->config().player_key.has_value() && f.platform->window_exists("setup"); });
  EXPECT_FALSE(f.shared->store->config().player_key);
  EXPECT_TRUE(f.platform->window_exists("setup"));
  // restart_app answers at once; the restart itself is the lifecycle's.
  r = reply_of(bd::device_command(f.app, f.shared, "restart_app", command(Json::object())));
  EXPECT_EQ(r.text, "Restarting the app.");
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(programs.restarts, 1);
  EXPECT_EQ(bd::device_command(f.app, f.shared, "printer_add", command(Json::object())).value.index(), 2u);
  EXPECT_EQ(bd::device_command(f.app, f.shared, "bluetooth_scan", command(Json::object())).value.index(), 2u);
  // Names are matched by case: "move" with no arguments would give the no-stage Reply. Index 2 is
  // the third alternative of the outcome variant, so these three checks depend on the order of its
  // types.
  EXPECT_EQ(bd::device_command(f.app, f.shared, "Move", command(Json::object())).value.index(), 2u);
}

TEST(DeviceCommands, Screenshots) {
  CommandFixture f;
  auto none = reply_of(bd::device_command(f.app, f.shared, "screenshot", command(Json::object())));
  EXPECT_EQ(none.text, "The player window is not open.");
  EXPECT_FALSE(none.ok);
  f.open_player();
  f.platform->fail_next("capture_window", "no pixels here");
  EXPECT_EQ(reply_of(bd::device_command(f.app, f.shared, "screenshot", command(Json::object()))).text,
            "The player window could not be captured: no pixels here");
  // A capture that succeeds with zero pixels has its own sentence, apart from a failed capture.
  f.platform->set_capture("player", bd::platform::Image{0, 0, {}});
  EXPECT_EQ(reply_of(bd::device_command(f.app, f.shared, "screenshot", command(Json::object()))).text,
            "The player window is empty.");

  // Four bytes per pixel, so the buffer must be exactly width × height × 4 long.
  bd::platform::Image big{384, 216, std::string(384 * 216 * 4, '\x80')};
  f.platform->set_capture("player", big);
  struct Case {
    Json args;
    std::uint32_t w, h;
  };
  // Height follows width: 216 × 360 / 384 = 202.5, rounded up to 203. A max_px of 100 is raised to
  // 320, giving 180. Without a url max_px is ignored, and since 384 is below 1280 the picture is
  // not enlarged.
  const Case cases[] = {
      {{{"url", "/api/player/capture?id=1"}, {"max_px", 100}}, 320, 180},  // 320 at least
      {{{"url", "/api/player/capture?id=1"}, {"max_px", 360}}, 360, 203},
      {{{"max_px", 64}}, 384, 216},  // no capture address: 1280
  };
  for (const auto& c : cases) {
    auto outcome = bd::device_command(f.app, f.shared, "screenshot", command(c.args));
    ASSERT_TRUE(std::holds_alternative<Outcome::Upload>(outcome.value)) << c.args;
    const auto& up = std::get<Outcome::Upload>(outcome.value);
    EXPECT_EQ(up.content_type, "image/jpeg");
    EXPECT_EQ(up.text, "Screenshot sent (" + std::to_string(c.w) + "×" + std::to_string(c.h) + ").");
    ASSERT_GT(up.body.size(), 4u);
    // FF D8 opens every JPEG. The cast matters because a signed char would compare as a negative
    // number.
    EXPECT_EQ(static_cast<unsigned char>(up.body[0]), 0xFF);
    EXPECT_EQ(static_cast<unsigned char>(up.body[1]), 0xD8);
    // The JPEG holds that size.
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    ASSERT_TRUE(gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(up.body.data()), up.body.size(), nullptr));
    // Closing tells the loader that the data is complete; a truncated picture would fail here.
    ASSERT_TRUE(gdk_pixbuf_loader_close(loader, nullptr));
    // The loader owns this pixbuf, so its size is read before the loader is released.
    GdkPixbuf* pic = gdk_pixbuf_loader_get_pixbuf(loader);
    EXPECT_EQ(gdk_pixbuf_get_width(pic), static_cast<int>(c.w));
    EXPECT_EQ(gdk_pixbuf_get_height(pic), static_cast<int>(c.h));
    g_object_unref(loader);
  }
  // A 3840 x 2160 window at 1280 is 1280 x 720.
  auto sized = bd::screenshot_jpeg(bd::platform::Image{3840, 2160, std::string(3840ul * 2160 * 4, '\x20')}, 1280);
  ASSERT_TRUE(sized);
  EXPECT_EQ(sized->second, (std::pair<std::uint32_t, std::uint32_t>{1280, 720}));
}

TEST(DeviceCommands, LogUploads) {
  bx_test::TempDir tmp;
  const std::string header = "Brastelline desktop player 0.4.18 · desktop-linux\n\n";
  EXPECT_EQ(bd::log_upload_text(tmp.path()), header);
  {
    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // file before it is read.
    std::ofstream(tmp / "player.log") << "new\n";
  }
  EXPECT_EQ(bd::log_upload_text(tmp.path()), header + "new\n");
  {
    std::ofstream(tmp / "player.log.1") << "old\n";
  }
  // The numbered file is the older one and goes first, so the text reads in time order.
  EXPECT_EQ(bd::log_upload_text(tmp.path()), header + "old\nnew\n");
  {
    std::ofstream(tmp / "player.log.1", std::ios::binary) << "bad \xff\xfe bytes\n";
  }
  // One invalid UTF-8 sequence leaves out that whole file, not just the bad bytes; the other log
  // is still sent.
  EXPECT_EQ(bd::log_upload_text(tmp.path()), header + "new\n");
  // 9 MiB of text: the last 7 MiB, starting on a character.
  {
    std::ofstream out(tmp / "player.log.1", std::ios::binary);
    // é is two bytes in UTF-8, so half as many writes make 9 MiB.
    for (int i = 0; i < 9 * 1024 * 1024 / 2; ++i) out << "é";
  }
  {
    std::ofstream(tmp / "player.log", std::ios::binary) << "x";
  }
  const auto text = bd::log_upload_text(tmp.path());
  EXPECT_LE(text.size(), bd::max_log_upload);
  // The cut can land inside a two-byte character; dropping its stray half leaves the text at most
  // one byte short of the limit.
  EXPECT_GE(text.size(), bd::max_log_upload - 1);
  // UTF-8 continuation bytes have the top bits 10, so the first byte must not be one.
  EXPECT_NE(static_cast<unsigned char>(text[0]) & 0xC0, 0x80u);
  EXPECT_TRUE(text.ends_with("éx"));

  CommandFixture f;
  // The log folder is process-wide and may already be set, so the no-log reply is checked only
  // while it is empty.
  if (bd::logs_dir().empty()) {
    EXPECT_EQ(reply_of(bd::device_command(f.app, f.shared, "upload_logs", command(Json::object()))).text,
              "This player keeps no log file.");
    bd::set_logs_dir(f.tmp / "logs");
  }
  auto outcome = bd::device_command(f.app, f.shared, "upload_logs", command(Json::object()));
  ASSERT_TRUE(std::holds_alternative<Outcome::Upload>(outcome.value));
  const auto& up = std::get<Outcome::Upload>(outcome.value);
  EXPECT_EQ(up.content_type, "text/plain");
  // Whole kilobytes, rounded down: 1535 bytes reads "1 KB", and anything under 1024 reads "0 KB".
  EXPECT_EQ(up.text, "Logs sent (" + std::to_string(up.body.size() / 1024) + " KB).");
}

}  // namespace

namespace {

// The runtime reaches the device commands and the link status through the host.
TEST(DeviceCommands, TheHostCarriesThemOut) {
  CommandFixture f;
  f.pair(true);
  auto host = std::make_shared<bd::DesktopHost>(f.app, f.shared);
  auto r = reply_of(host->run_remote_command("move", command({{"stage_id", "s"}})));
  EXPECT_EQ(r.text, "The move command had no stage.");
  EXPECT_TRUE(std::holds_alternative<Outcome::Unsupported>(host->run_remote_command("firmware_update", command({})).value));
  // The status is kept exactly as received and the setup window is checked without polling, so
  // both must be done when this call returns.
  host->pairing_phase(Json{{"phase", "revoked"}});
  EXPECT_EQ(f.shared->server_status, (Json{{"phase", "revoked"}}));
  EXPECT_TRUE(f.platform->window_exists("setup"));
}

}  // namespace
