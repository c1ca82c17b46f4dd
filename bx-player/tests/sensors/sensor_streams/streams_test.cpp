// Input streams through the request handler over socket pairs: the switch,
// MAC counts, order, pacing, sizes, previews, acknowledgements, queued
// closes, silence, the stop, replacement and the stream limit.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "rig.hpp"
#include "support/eventually.hpp"

namespace stream_cases {

using namespace stream_rig;
using bx_player::testing::eventually;
using namespace std::chrono_literals;

// Builds the request by hand so a test can see the exact bytes of the answer. The signature covers
// the same time, nonce, target, host and caps that go into the headers, so a change to one must
// reach both places. With empty caps the header line is left out and the empty string is what gets
// signed. The WebSocket key is fixed, which makes the accept value a constant that a test can
// compare.
std::string upgrade_head(const std::string& kid, const std::string& target,
                         const std::string& caps = "") {
  // Nonce and time are held in variables because each is used twice, in a header and in the
  // signature; a second call to make_nonce would give a different value.
  const std::string nonce = make_nonce();
  const std::string ts = std::to_string(bx_player::runtime::now_unix_ms());
  return "GET /bx/v1/input HTTP/1.1\r\nHost: " + std::string(host) +
         "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nX-BX-Kid: " + kid + "\r\nX-BX-Nonce: " + nonce +
         "\r\nX-BX-Target: " + target + "\r\nX-BX-Timestamp: " + ts + (caps.empty() ? "" : "\r\nX-BX-Caps: " + caps) +
         "\r\nX-BX-Signature: " + *is::sign_upgrade(secret, ts, nonce, target, "dev-1", host, caps) + "\r\n\r\n";
}

// The bytes the handler answers a raw request with, up to the end of the head
// (or everything, for a reply that closes).
std::string raw_answer(const sh::ServeContext& context, const std::string& request) {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  // Without a receive timeout a handler that never answers would hang the test; with it, recv
  // fails after ten seconds and the caller gets what came so far.
  timeval tv{10, 0};
  ::setsockopt(fds[0], SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // The descriptor and the context are captured by value, so the thread does not lean on this
  // function's locals. This function closes just its own end, fds[0].
  std::thread handler([fd = fds[1], context] { sh::handle_connection(fd, *ls::parse_address("10.77.0.2"), context); });
  ::send(fds[0], request.data(), request.size(), MSG_NOSIGNAL);
  std::string out;
  char buf[2048];
  // A 101 leaves the connection open, so reading must stop at the blank line. For another status
  // the second condition stays true and the loop runs on until the handler closes, which brings in
  // the body too.
  while (out.find("\r\n\r\n") == std::string::npos || out.rfind("HTTP/1.1 101", 0) != 0) {
    const ssize_t n = ::recv(fds[0], buf, sizeof buf, 0);
    // Zero is the handler's close and a negative value an error or the timeout; both end the
    // reading, and the caller's checks judge the text.
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::shutdown(fds[0], SHUT_WR);
  // The write side is shut down first so that a handler still serving a switched stream reads an
  // end of input and can return; a join before that could wait on a stream with no reason to end.
  handler.join();
  ::close(fds[0]);
  return out;
}

TEST(SensorStreams, TheSwitchAnswersWithTheProofAndTheGrantedCapsInOrder) {
  Recorder rec;
  auto context = screen_context(rec, true);
  // The request asks for the booth and the context has a booth sink, so the cap is granted.
  const std::string answer = raw_answer(context, upgrade_head("cam.2", "lobby", "booth"));
  ASSERT_EQ(answer.rfind("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                         "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\nX-BX-Proof: v1=",
                         0),
            0u)
      << answer;
  EXPECT_NE(answer.find("\r\nX-BX-Caps: booth\r\n"), std::string::npos) << answer;
  // A missing proof would give npos, the largest position, and fail here as well.
  EXPECT_LT(answer.find("X-BX-Proof"), answer.find("X-BX-Caps"));

  // Without a booth on this screen nothing is granted and no caps line is sent.
  Recorder plain_rec;
  // The request still asks for the booth and signs it; the one difference is that no booth sink is
  // set on the endpoint.
  auto plain = screen_context(plain_rec, false);
  const std::string plain_answer = raw_answer(plain, upgrade_head("cam.2", "lobby", "booth"));
  ASSERT_EQ(plain_answer.rfind("HTTP/1.1 101 Switching Protocols\r\n", 0), 0u) << plain_answer;
  EXPECT_EQ(plain_answer.find("X-BX-Caps"), std::string::npos);
}

TEST(SensorStreams, AProvenStreamDeliversFramesCountedFromZeroAndClosesOnARepeatedCount) {
  Recorder rec;
  auto context = screen_context(rec, false);
  Device device(context);
  ASSERT_TRUE(device.ok());
  const auto proof = device.answer()["X-BX-Proof"];
  EXPECT_TRUE(is::verify_proof(secret, device.nonce(), "dev-1", std::string_view(proof.data(), proof.size()),
                               std::nullopt));
  // Two separate numbers travel with each frame: the MAC count, which Device starts at 0, and the
  // sequence in the body. These two frames carry counts 0 and 1 with sequences 1 and 2.
  device.send(facts_frame(1));
  device.send(facts_frame(2));
  ASSERT_TRUE(eventually([&] { return rec.frame_seqs().size() == 2; }));
  {
    // The handler's thread may still append to the record, so direct reads need the lock. The
    // block must end before count_closed is called, since that takes the same non-recursive mutex.
    std::lock_guard hold(rec.lock);
    const auto& opened = std::get<sh::StreamOpened>(rec.inputs.front());
    EXPECT_EQ(opened.sensor_id, "cam");
    EXPECT_EQ(opened.target, "lobby");
    EXPECT_EQ(opened.id, 1u);
    const auto& frame = std::get<sh::StreamFrameInput>(rec.inputs[1]);
    EXPECT_EQ(frame.id, 1u);
    EXPECT_EQ(frame.sensor_id, "cam");
  }
  // A frame MAC'd with a count already used.
  device.send_raw(is::frame_text(device.key(), false, 1, facts_frame(3)));
  // Counts 0 and 1 are spent and 2 is due, so the frame fails on its count although its sequence,
  // 3, is new.
  EXPECT_EQ(device.wait_close(), 1008);
  EXPECT_TRUE(eventually([&] { return rec.count_closed() == 1; }));
  EXPECT_TRUE(sh::list_streams(context.endpoint).empty());
}

TEST(SensorStreams, OlderSequenceNumbersAreDroppedAndNoSequenceIsAcknowledgedTwice) {
  Recorder rec;
  auto context = screen_context(rec, false);
  Device device(context);
  ASSERT_TRUE(device.ok());
  // The MAC counts run 0, 1, 2 in order, so the sequence is the one thing out of place: 4 comes
  // after 5 and is dropped without closing the stream.
  device.send(facts_frame(5));
  device.send(facts_frame(4));
  device.send(facts_frame(6));
  ASSERT_TRUE(eventually([&] { return rec.frame_seqs().size() == 2; }));
  EXPECT_EQ(rec.frame_seqs(), (std::vector<std::int64_t>{5, 6}));
  std::vector<std::int64_t> acked;
  // The loop ends when nothing arrives for 1.5 seconds. A close would end it too, which is why the
  // close code is checked afterwards.
  while (auto m = device.read_message(1500ms)) {
    ASSERT_EQ((*m)["t"], "ack");
    acked.push_back((*m)["seq"].get<std::int64_t>());
  }
  ASSERT_FALSE(acked.empty());
  EXPECT_EQ(acked.back(), 6);
  // A set drops repeats, so equal sizes mean no repeats: 5, 6 passes, and so does 6 alone, while
  // 5, 5, 6 gives 2 against 3 and fails.
  EXPECT_EQ(std::set<std::int64_t>(acked.begin(), acked.end()).size(), acked.size());
  EXPECT_FALSE(device.close_code());
}

TEST(SensorStreams, PointerBudgetsCloseAtTheSixtyFirstFrameOfAPointer) {
  struct Case {
    const char* name;
    bool cycle_ids;  // raw ids 9, 10, 11 ... all count as pointer 0
  };
  // In the second case the raw ids run from 9 to 128, each used once. A budget kept by raw id
  // would not run out there, so the close shows that the ids share one.
  for (const Case c : {Case{"one pointer", false}, Case{"cycled raw ids", true}}) {
    SCOPED_TRACE(c.name);
    Recorder rec;
    auto context = screen_context(rec, false);
    Device device(context);
    ASSERT_TRUE(device.ok());
    // Sent in a burst: the budget refills by one frame every 16.7 ms, so
    // under load a frame or two more may pass before the close.
    for (int i = 1; i <= 120; ++i) device.send(in_frame(i, c.cycle_ids ? 8 + i : 1));
    // The burst is sent whole even if the close comes midway, because Device ignores write errors;
    // the close code turns up when the client reads.
    EXPECT_EQ(device.wait_close(), 1008);
    EXPECT_GE(rec.frame_seqs().size(), 60u);
    EXPECT_LT(rec.frame_seqs().size(), 120u);
  }
}

TEST(SensorStreams, SixtyFramesAPointerPassEverySecond) {
  Recorder rec;
  auto context = screen_context(rec, false);
  Device device(context);
  ASSERT_TRUE(device.ok());
  int seq = 0;
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 60; ++i) device.send(in_frame(++seq, 2));
    // Waiting for the exact total shows that none of the round's 60 frames was dropped, and that
    // the pause starts after all were taken.
    ASSERT_TRUE(eventually([&] { return rec.frame_seqs().size() == static_cast<std::size_t>(seq); }));
    // At 16.7 ms a frame, 60 frames need about 1002 ms, so 1100 ms fills the budget again for the
    // next round.
    std::this_thread::sleep_for(1100ms);  // the budget refills over a second
  }
  // The client learns of a close by reading; without this drain the close code would be empty
  // whatever the screen had done.
  while (device.read(700ms)) {
  }  // acknowledgements only
  EXPECT_FALSE(device.close_code());
}

TEST(SensorStreams, MessagesOverTheLimitCloseAPlainStreamAndABoothStreamReadsThem) {
  const std::string big = Json{{"t", "booth_shot"}, {"shot", "s1"}, {"pad", std::string(4900, 'x')}}.dump();
  ASSERT_GT(big.size(), 4096u);
  {
    Recorder rec;
    auto context = screen_context(rec, false);
    Device device(context);
    ASSERT_TRUE(device.ok());
    device.send(big);
    EXPECT_EQ(device.wait_close(), 1008);
  }
  {
    Recorder rec;
    auto context = screen_context(rec, true);
    // These readers let the endpoint recognise and parse the message: its "t" begins with "booth_"
    // and it has a "shot".
    sh::set_booth_hooks(context.endpoint, test_hooks());
    Device device(context, "lobby", "cam", "booth");
    ASSERT_TRUE(device.ok());
    device.send(big);
    // This frame carries MAC count 1, so its arrival proves that the big message was accepted as
    // count 0 and the stream stayed open.
    device.send(facts_frame(1));  // counted after the big one
    ASSERT_TRUE(eventually([&] { return rec.frame_seqs().size() == 1; }));
    const auto booth = rec.booth_events();
    ASSERT_EQ(booth.size(), 2u);  // attached, then the message
    EXPECT_TRUE(std::get<sh::BoothAttached>(booth[0]).on);
    EXPECT_EQ(std::get<sh::BoothMessage>(booth[1]).message["shot"], "s1");
    EXPECT_FALSE(device.close_code());
  }
}

TEST(SensorStreams, PreviewsAreCountedWantedOnlyAfterTheScreenAsksAndLimitedToTwelveASecond) {
  Recorder rec;
  auto context = screen_context(rec, true);
  sh::set_booth_hooks(context.endpoint, test_hooks());
  Device device(context, "lobby", "cam", "booth");
  ASSERT_TRUE(device.ok());
  // Binary previews draw on the same counter as text frames, and the test's open_preview compares
  // the number in the payload with the count the endpoint expects. A preview that took no count
  // would throw off the frames after it.
  auto preview = [&](const std::string& picture) {
    device.send_binary("sealed:" + std::to_string(device.next_count()) + ":" + picture);
  };
  preview("dropped");
  device.send(facts_frame(1));  // taken after the preview: it was not wanted
  ASSERT_TRUE(eventually([&] { return rec.frame_seqs().size() == 1; }));
  // The sensor has a stream for "lobby" but none for "hall", so the message finds no receiver.
  EXPECT_FALSE(sh::send_to_sensor(context.endpoint, "cam", "hall", Json{{"t", "booth_preview"}}));
  ASSERT_TRUE(sh::send_to_sensor(context.endpoint, "cam", "lobby",
                                 Json{{"booth", "b1"}, {"on", true}, {"t", "booth_preview"}}));
  // Acknowledgements may come first and are skipped, but each must go through read_message, which
  // advances the receive count the next MAC is checked with.
  std::optional<Json> asked;
  while ((asked = device.read_message()) && (*asked)["t"] == "ack") {
  }
  ASSERT_TRUE(asked);  // one MAC'd frame, counted with the acknowledgements
  EXPECT_EQ(*asked, (Json{{"booth", "b1"}, {"on", true}, {"t", "booth_preview"}}));
  preview("p2");
  device.send(facts_frame(2));  // the text frame's count follows the previews
  ASSERT_TRUE(eventually([&] { return rec.frame_seqs().size() == 2; }));
  auto previews = [&] {
    std::vector<std::string> out;
    for (const auto& e : rec.booth_events()) {
      if (auto* p = std::get_if<sh::BoothPreview>(&e)) out.emplace_back(p->picture->begin(), p->picture->end());
    }
    return out;
  };
  EXPECT_EQ(previews(), (std::vector<std::string>{"p2"}));
  // Within one window of 1000 ms the 13th preview closes the stream.
  std::this_thread::sleep_for(1100ms);
  // The pause puts p2 outside the window, so w0 to w11 fill the twelve places and w12 is the one
  // that closes the stream.
  for (int i = 0; i < 13; ++i) preview("w" + std::to_string(i));
  EXPECT_EQ(device.wait_close(), 1008);
  EXPECT_EQ(previews().size(), 13u);  // p2 and the twelve of the window
  EXPECT_TRUE(eventually([&] {
    const auto booth = rec.booth_events();
    // The pointer stays valid because booth is a local copy of the record. The last event must be
    // the detachment, with on false.
    auto* last = std::get_if<sh::BoothAttached>(&booth.back());
    return last && !last->on;
  }));
}

TEST(SensorStreams, BinaryFramesAndUnpluggedBoothReadersCloseTheStream) {
  {
    Recorder rec;
    auto context = screen_context(rec, false);
    Device device(context);
    ASSERT_TRUE(device.ok());
    device.send_binary("sealed:0:x");
    EXPECT_EQ(device.wait_close(), 1008);
  }
  // A booth message as text and a preview as binary each take their own reader, so both are tried
  // with the hooks unset.
  for (bool binary : {false, true}) {
    Recorder rec;
    auto context = screen_context(rec, true);  // a booth, its readers not plugged in
    Device device(context, "lobby", "cam", "booth");
    ASSERT_TRUE(device.ok());
    if (binary) device.send_binary("sealed:0:x");
    else device.send(Json{{"t", "booth_shot"}, {"shot", "s1"}}.dump());
    EXPECT_EQ(device.wait_close(), 1008);
  }
}

TEST(SensorStreams, SendToSensorNeedsAnOpenBoothStream) {
  Recorder rec;
  auto context = screen_context(rec, false);
  EXPECT_FALSE(sh::send_to_sensor(context.endpoint, "cam", "lobby", Json{{"t", "booth_cancel"}}));
  Device device(context);
  ASSERT_TRUE(device.ok());
  // A device holds its 101 a moment before the screen lists its stream.
  ASSERT_TRUE(eventually([&] { return sh::list_streams(context.endpoint).size() == 1u; }));
  // The stream is open now but was opened without the booth cap, which still rules out a booth
  // message; the session notice below does reach it.
  EXPECT_FALSE(sh::send_to_sensor(context.endpoint, "cam", "lobby", Json{{"t", "booth_cancel"}}));
  sh::send_to_stream(context.endpoint, "lobby", true);
  const auto notice = device.read_message();
  ASSERT_TRUE(notice);
  EXPECT_EQ(*notice, (Json{{"open", true}, {"t", "session"}}));
}

TEST(SensorStreams, AQueuedCloseEndsTheStreamWithItsCode) {
  Recorder rec;
  auto context = screen_context(rec, false);
  Device device(context);
  ASSERT_TRUE(device.ok());
  // A frame that got through proves the stream is in service. A close queued right after the
  // handshake could come before the stream is listed and miss it.
  device.send(facts_frame(1));
  ASSERT_TRUE(eventually([&] { return rec.frame_seqs().size() == 1; }));
  sh::close_all_streams(context.endpoint, 4409);
  EXPECT_EQ(device.wait_close(), 4409);
  EXPECT_TRUE(eventually([&] { return sh::list_streams(context.endpoint).empty(); }));
}

TEST(SensorStreams, TheStopClosesStreamsWith1001) {
  Recorder rec;
  auto context = screen_context(rec, false);
  Device device(context);
  ASSERT_TRUE(device.ok());
  // The flag is shared through a pointer, so the handler's copy of the context sees the change.
  context.running->store(false);
  EXPECT_EQ(device.wait_close(), 1001);
  EXPECT_TRUE(eventually([&] { return rec.count_closed() == 1; }));
  // The one stream took id 1, and its closing used up no further id.
  EXPECT_EQ(context.endpoint.next_stream_id->load(), 2u);
}

TEST(SensorStreams, ASecondStreamOfOnePairClosesTheFirstWith4000AndKeepsItsEntry) {
  Recorder rec;
  auto context = screen_context(rec, false);
  Device first(context);
  ASSERT_TRUE(first.ok());
  Device second(context);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(first.wait_close(), 4000);
  ASSERT_TRUE(eventually([&] { return rec.count_closed() == 1; }));
  // The first stream has finished closing by now. Its clean-up must leave the entry alone when it
  // holds another id, or stream 2 would lose its place.
  EXPECT_EQ(sh::list_streams(context.endpoint), (std::vector<sh::StreamListing>{{"cam", "lobby", 2}}));
  second.send(facts_frame(1));
  EXPECT_TRUE(eventually([&] { return rec.frame_seqs().size() == 1; }));
}

// Devices of one pair at once: the input threads may finish the handshakes
// in any order, and the stream answered last always keeps the entry while
// every other one closes with 4000.
TEST(SensorStreams, OfStreamsOfOnePairAtOnceTheOneAnsweredLastStays) {
  constexpr int devices = 8;
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    Recorder rec;
    auto context = screen_context(rec, false);
    // A Device cannot be copied or moved, so each thread builds its own in place in a slot of a
    // vector that does not grow.
    std::vector<std::optional<Device>> device(devices);
    std::vector<std::thread> openers;
    for (auto& d : device) openers.emplace_back([&] { d.emplace(context); });
    for (auto& t : openers) t.join();
    for (const auto& d : device) ASSERT_TRUE(d->ok());
    // Every stream is in the table's hands once the runtime was told of it.
    ASSERT_TRUE(eventually([&] { return rec.count_opened() == devices; }));
    // Ids are handed out as the answers go: the last answer holds the highest.
    EXPECT_EQ(sh::list_streams(context.endpoint),
              (std::vector<sh::StreamListing>{{"cam", "lobby", static_cast<std::uint64_t>(devices)}}));
    std::vector<int> codes(devices);
    std::vector<std::thread> waiters;
    // The surviving stream gets no close, so its wait runs the full two seconds and gives 0.
    // Waiting in parallel keeps a round from adding up the waits.
    for (int i = 0; i < devices; ++i) waiters.emplace_back([&, i] { codes[i] = device[i]->wait_close(2s); });
    for (auto& t : waiters) t.join();
    // Which device stays is not known beforehand, so the codes are sorted and compared with one 0
    // followed by seven 4000s.
    std::vector<int> expected(devices - 1, 4000);
    expected.insert(expected.begin(), 0);
    std::sort(codes.begin(), codes.end());
    EXPECT_EQ(codes, expected);
    EXPECT_TRUE(eventually([&] { return rec.count_closed() == devices - 1; }));
  }
}

TEST(SensorStreams, ASeventeenthPairIsRefusedAndAHeldPairStillReplaces) {
  Recorder rec;
  std::vector<std::string> sensors;
  // This gives s2 to s9. With cam, the sensors up to s8 make eight, and eight times two targets
  // fills the sixteen places; s9 has a valid key but no stream, so its refusal comes from the
  // limit.
  for (int i = 2; i <= 9; ++i) sensors.push_back("s" + std::to_string(i));
  auto context = screen_context(rec, false, sensors);
  std::vector<std::unique_ptr<Device>> devices;
  for (const std::string target : {"lobby", "hall"}) {
    devices.push_back(std::make_unique<Device>(context, target, "cam"));
    for (int i = 2; i <= 8; ++i) devices.push_back(std::make_unique<Device>(context, target, sensors[i - 2]));
  }
  for (const auto& d : devices) ASSERT_TRUE(d->ok());
  // A device holds its 101 a moment before the screen lists its stream.
  ASSERT_TRUE(eventually([&] { return sh::list_streams(context.endpoint).size() == 16u; }));
  const std::string refused = raw_answer(context, upgrade_head("s9.1", "lobby"));
  EXPECT_EQ(refused, sh::reply_text(429, R"({"code":"rate_limited","message":"This screen takes no more input streams."})"));
  // The last device made above was "s8" for "hall". The same pair again is let in although the
  // table is full, because it takes over an entry.
  Device again(context, "hall", "s8");
  EXPECT_TRUE(again.ok());
  EXPECT_EQ(devices.back()->wait_close(), 4000);
}

TEST(SensorStreams, SilenceClosesAfterFifteenSecondsAndPingsKeepAStream) {
  Recorder rec;
  auto context = screen_context(rec, false, {"s2"});
  Device silent(context);
  Device pinging(context, "lobby", "s2");
  ASSERT_TRUE(silent.ok());
  ASSERT_TRUE(pinging.ok());
  const auto start = std::chrono::steady_clock::now();
  // The ping at ten seconds restarts that stream's fifteen, so it has until about twenty-five,
  // while the silent one ends near fifteen.
  std::this_thread::sleep_for(10s);
  pinging.ping();
  EXPECT_EQ(silent.wait_close(10s), 1001);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 15s);
  // The short read would pick up a close frame waiting on the socket; without it the check below
  // could not notice one.
  EXPECT_FALSE(pinging.read(200ms));
  EXPECT_FALSE(pinging.close_code());
  EXPECT_EQ(sh::list_streams(context.endpoint).size(), 1u);
}

}  // namespace stream_cases
