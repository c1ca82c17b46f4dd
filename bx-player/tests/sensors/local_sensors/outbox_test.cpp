// The sensor outbox: its file, its queue and the handling of the service's answers.
#include <gtest/gtest.h>

#include "bx_player/sensors/local_sensors/outbox.hpp"
#include "bx_player/base/log.hpp"
#include "support/temp_dir.hpp"

namespace outbox_cases {

namespace ls = bx_player::local_sensors;
using ls::Json;
using ls::OutItem;
using ls::Outbox;

// Queues under test get items that differ only in sensor, id and reading time. queued_at starts at
// 0 here, and the second argument of push supplies the queue time that the later checks see.
OutItem item(std::string sensor, std::string id, std::int64_t at = 1000) {
  return OutItem{std::move(sensor), std::move(id), at, {{"t", "1"}}, "direct", "dev-1", 0};
}

// Matches by substring and counts records, not occurrences, so one helper can show that a text was
// logged exactly once or that it never reached the log.
std::size_t count_lines(bx_player::log::Recorder& r, std::string_view part) {
  std::size_t n = 0;
  for (const auto& rec : r.records())
    if (rec.message.find(part) != std::string::npos) ++n;
  return n;
}

TEST(SensorOutboxFile, ReadsEitherFormAndWritesOneForm) {
  // The first item is in object form, with an unknown member "x" that does not come back on
  // writing. The array form has six elements, or seven with the queue time last, so the second
  // item reads as queued_at 0 and the third as 9.
  auto items = ls::read_out_items(Json::parse(R"([
    {"sensor_id":"s","id":"r1","at":-5,"values":{"a":"1","B":"2"},"via":"direct","received_by":"d","x":1},
    ["s","r1",7,{},"relay","d"],
    ["s","r2",8,{},"relay","d",9]])"));
  ASSERT_TRUE(items) << items.error();
  ASSERT_EQ(items->size(), 3u);
  EXPECT_EQ((*items)[0].queued_at, 0);
  EXPECT_EQ((*items)[1].queued_at, 0);
  EXPECT_EQ((*items)[2].queued_at, 9);
  // Members keep a fixed order instead of an alphabetical one, while the value names inside are
  // sorted by byte, which puts "B" before "a". Both array items come out in object form.
  EXPECT_EQ(ls::out_items_text(*items),
            R"([{"sensor_id":"s","id":"r1","at":-5,"values":{"B":"2","a":"1"},"via":"direct","received_by":"d",)"
            R"("queued_at":0},{"sensor_id":"s","id":"r1","at":7,"values":{},"via":"relay","received_by":"d",)"
            R"("queued_at":0},{"sensor_id":"s","id":"r2","at":8,"values":{},"via":"relay","received_by":"d",)"
            R"("queued_at":9}])");
  EXPECT_EQ(ls::out_items_text({}), "[]");
  // One bad item refuses the whole text. The cases are an object in place of the list, a missing
  // "via", a number or null as a value, a time written as 1.5e12 (a whole number, but parsed as
  // floating point), and arrays of five and eight elements.
  for (const char* bad :
       {R"({})", R"([{"sensor_id":"s","id":"r","at":1,"values":{},"received_by":"d"}])",
        R"([{"sensor_id":"s","id":"r","at":1,"values":{"n":1},"via":"v","received_by":"d"}])",
        R"([{"sensor_id":"s","id":"r","at":1,"values":{"n":null},"via":"v","received_by":"d"}])",
        R"([{"sensor_id":"s","id":"r","at":1.5e12,"values":{},"via":"v","received_by":"d"}])",
        R"([["s","r",1,{},"v"]])", R"([["s","r",1,{},"v","d",0,1]])"})
    EXPECT_FALSE(ls::read_out_items(Json::parse(bad))) << bad;
}

TEST(SensorOutboxFile, TheServiceFormHasNoQueueTime) {
  OutItem i = item("s", "r1");
  // A queue time other than 0 makes sure that its absence from the body is a rule of this form and
  // not the result of an unset field.
  i.queued_at = 77;
  EXPECT_EQ(ls::readings_body({i}).dump(),
            R"({"readings":[{"at":1000,"id":"r1","received_by":"dev-1","sensor_id":"s","values":{"t":"1"},)"
            R"("via":"direct"}]})");
}

TEST(SensorOutboxFile, AnUnreadableFileIsKeptAsideWithOneWarning) {
  bx_test::TempDir dir;
  // Recording starts before the first open, so the count of 0 below also covers the missing file:
  // a first start without an outbox is normal and logs nothing.
  bx_player::log::RecordGuard guard;
  {
    Outbox missing = Outbox::open(dir.path());
    EXPECT_TRUE(missing.items().empty());
  }
  EXPECT_EQ(guard.recorder().records().size(), 0u);
  // The list and its object are never closed, so parsing fails. The text inside serves as a marker
  // to look for in the log afterwards.
  bx_test::write_file(dir / "sensor_outbox.json", R"([{"sensor_id":"secret-looking-text")");
  Outbox box = Outbox::open(dir.path());
  EXPECT_TRUE(box.items().empty());
  // The broken bytes move to the new name unchanged and the old name becomes free, so a later save
  // cannot overwrite what may still be wanted for diagnosis.
  EXPECT_EQ(bx_test::read_file(dir / "sensor_outbox.broken"), R"([{"sensor_id":"secret-looking-text")");
  EXPECT_FALSE(std::filesystem::exists(dir / "sensor_outbox.json"));
  EXPECT_EQ(count_lines(guard.recorder(), "sensor_outbox.broken"), 1u);
  // The warning names the file but must not quote its content, because queued readings may hold
  // private values.
  EXPECT_EQ(count_lines(guard.recorder(), "secret-looking-text"), 0u);
  // After the move the outbox works as usual: the push creates a new, readable file, and opening
  // that one adds no second warning.
  box.push(item("s", "r1"), 5);
  EXPECT_EQ(Outbox::open(dir.path()).items().size(), 1u);
  EXPECT_EQ(count_lines(guard.recorder(), "sensor_outbox.broken"), 1u);
}

TEST(SensorOutbox, DoublesQueueOnceAndTheOldestGoPast500) {
  bx_test::TempDir dir;
  Outbox box = Outbox::open(dir.path());
  // An item is identified by sensor and id together. The second "r1" of sensor "s" is turned away,
  // while "r1" of sensor "other" is queued.
  EXPECT_TRUE(box.push(item("s", "r1"), 10));
  EXPECT_FALSE(box.push(item("s", "r1"), 11));
  EXPECT_TRUE(box.push(item("other", "r1"), 12));
  EXPECT_EQ(box.items().size(), 2u);
  // The refused double must not refresh the queue time of the first one, which stays 10 and not
  // 11; otherwise repeated posts could keep an item from ageing.
  EXPECT_EQ(box.items()[0].queued_at, 10);
  // Two items plus 499 make 501, one above the limit. The item at the front, "r1" of "s", is
  // dropped, which leaves "other" first and "n498" last.
  for (int i = 0; i < 499; ++i) box.push(item("s", "n" + std::to_string(i)), 20 + i);
  ASSERT_EQ(box.items().size(), 500u);
  EXPECT_EQ(box.items().front().sensor_id, "other");
  EXPECT_EQ(box.items().back().id, "n498");
  // A second outbox reads what is on disk, so equality shows that the dropping was saved as well
  // as the additions.
  Outbox again = Outbox::open(dir.path());
  EXPECT_EQ(again.items(), box.items());
}

TEST(SensorOutbox, SavesInTheBackgroundAndWritesTheLastBeforeItGoes) {
  bx_test::TempDir dir;
  {
    Outbox box = Outbox::open(dir.path());
    // From here on a push may return before its items are on disk, which is why the test calls
    // flush before it lets a second outbox read the file.
    box.save_in_background();
    for (int i = 0; i < 200; ++i) box.push(item("s", "bg-" + std::to_string(i)), i);
    box.flush();
    EXPECT_EQ(Outbox::open(dir.path()).items(), box.items());
    // No flush follows this push. The end of the block destroys the outbox, and the destructor has
    // to write this last item, giving 200 + 1 = 201 items on reopening.
    box.push(item("s", "bg-last"), 500);
  }
  auto again = Outbox::open(dir.path());
  ASSERT_EQ(again.items().size(), 201u);
  EXPECT_EQ(again.items().back().id, "bg-last");
}

TEST(SensorOutbox, DrainsInBatchesOf50) {
  // An outbox made without a folder works as a queue in memory, which is enough for the tests of
  // batches and answers.
  Outbox box;
  for (int i = 0; i < 120; ++i) box.push(item("s", "r" + std::to_string(i)), 0);
  std::vector<std::size_t> sizes;
  // The loop ends by itself because an empty queue has nothing to post: 120 items leave as 50, 50
  // and 20. If answered items stayed queued, it would not end.
  while (box.may_post(0)) {
    auto batch = box.start_batch();
    // One batch is out at a time. Posting is barred from start_batch until an answer or a failure
    // is reported, even though more items wait.
    EXPECT_FALSE(box.may_post(0));
    sizes.push_back(batch.ids.size());
    EXPECT_EQ(batch.body["readings"].size(), batch.ids.size());
    // Naming the ids as accepted removes the items and ends the batch, so the next round may post
    // at the same time 0.
    EXPECT_TRUE(box.apply_answer(Json{{"accepted", batch.ids}}, 0));
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{50, 50, 20}));
  EXPECT_TRUE(box.items().empty());
}

TEST(SensorOutbox, TransientFailuresBackOffUpTo300Seconds) {
  Outbox box;
  box.push(item("s", "r1"), 0);
  std::int64_t now = 1'000'000;
  std::vector<std::int64_t> delays;
  // The delay starts at 2000 ms and doubles with each failure in a row. The eighth is 256000; the
  // ninth would be 512000 and is held at 300000, as are the two after it.
  for (int i = 0; i < 11; ++i) {
    ASSERT_TRUE(box.may_post(now));
    box.start_batch();
    // Reporting the failure also ends the batch that is out; without that, the may_post check of
    // the next round would fail however long the wait.
    box.transient_failure(now);
    delays.push_back(box.next_attempt_at() - now);
    EXPECT_FALSE(box.may_post(box.next_attempt_at() - 1));
    // The clock moves to the exact moment of the next attempt, so each round tests both edges: one
    // millisecond earlier is refused, the moment itself is allowed.
    now = box.next_attempt_at();
  }
  EXPECT_EQ(delays, (std::vector<std::int64_t>{2000, 4000, 8000, 16000, 32000, 64000, 128000, 256000, 300000,
                                               300000, 300000}));
  // Eleven failures remove nothing; a transient failure delays the readings but does not give them
  // up.
  EXPECT_EQ(box.items().size(), 1u);
  // A new reading ends the back-off at once.
  box.push(item("s", "r2"), now);
  EXPECT_EQ(box.failures(), 0u);
  EXPECT_TRUE(box.may_post(now));
}

TEST(SensorOutbox, AnAnswerNamingNoneOfTheBatchBacksOff) {
  Outbox box;
  box.push(item("s", "r1"), 0);
  box.start_batch();
  // An answer that settles no item counts as a failure, or the same batch would be posted again at
  // once without end. The first delay gives 5000 + 2000 = 7000.
  EXPECT_FALSE(box.apply_answer(Json::object(), 5000));
  EXPECT_EQ(box.items().size(), 1u);
  EXPECT_EQ(box.next_attempt_at(), 7000);
  EXPECT_FALSE(box.may_post(5000));
  box.start_batch();
  // An id that is not in the batch and a refusal without an id settle nothing either. This is the
  // second failure in a row, so the delay doubles: 7000 + 4000 = 11000.
  EXPECT_FALSE(box.apply_answer(Json{{"accepted", {"zz"}}, {"refused", {{{"x", 1}}}}}, 7000));
  EXPECT_EQ(box.next_attempt_at(), 11000);
}

TEST(SensorOutbox, OnlyTheReadingsOfTheBatchSentLeave) {
  Outbox box;
  // Two sensors use the same id and both items go out in one batch, so the ids in an answer do not
  // tell the items apart.
  box.push(item("a", "same-id1"), 0);
  box.push(item("b", "same-id1"), 0);
  auto batch = box.start_batch();
  // Another sensor's later reading with the same id, queued while the batch is out.
  box.push(item("c", "same-id1"), 1);
  // "duplicate" releases items just as "accepted" does, since the service already has them.
  // Matching the queue by id alone would also remove the reading of "c", which was never sent.
  EXPECT_TRUE(box.apply_answer(Json{{"duplicate", batch.ids}}, 2));
  ASSERT_EQ(box.items().size(), 1u);
  EXPECT_EQ(box.items()[0].sensor_id, "c");
}

TEST(SensorOutbox, RefusalsAreLoggedAndLeave) {
  bx_player::log::RecordGuard guard;
  Outbox box;
  box.push(item("s", "r1"), 0);
  box.push(item("s", "r2"), 0);
  box.push(item("s", "r3"), 0);
  box.start_batch();
  // Three forms of refusal: "r1" has a reason, "r2" has none and is logged with "?", and the last
  // has no id and so touches nothing. "r3" is not named and stays queued.
  EXPECT_TRUE(box.apply_answer(Json::parse(R"({"refused":[{"id":"r1","reason":"bad"},{"id":"r2"},{"reason":"x"}]})"),
                               0));
  ASSERT_EQ(box.items().size(), 1u);
  EXPECT_TRUE(guard.recorder().contains(bx_player::log::Level::warn, "sensor reading r1 refused: bad"));
  EXPECT_TRUE(guard.recorder().contains(bx_player::log::Level::warn, "sensor reading r2 refused: ?"));
  auto batch = box.start_batch();
  // This refuses a whole batch with one reason, for an answer that has no list of single ids. The
  // items leave for good, with the same warning as for single refusals.
  box.refuse_batch(batch.ids, "http_403", 0);
  EXPECT_TRUE(box.items().empty());
  EXPECT_TRUE(guard.recorder().contains("sensor reading r3 refused: http_403"));
}

TEST(SensorOutbox, ItemsLeaveAfter24Hours) {
  bx_test::TempDir dir;
  Outbox box = Outbox::open(dir.path());
  // Age counts from the queue time, not from the reading's own time, which is 1000 for both items
  // here.
  box.push(item("s", "old"), 0);
  box.push(item("s", "new"), 1000);
  // The limit of 24 hours is 86,400,000 ms and is inclusive: one millisecond earlier "old" stays,
  // at the limit it leaves. "new" is then 86,399,000 ms old and remains.
  EXPECT_FALSE(box.expire(86'399'999));
  EXPECT_TRUE(box.expire(86'400'000));
  ASSERT_EQ(box.items().size(), 1u);
  // Expiry must reach the file too, or the expired item would return at the next start.
  EXPECT_EQ(Outbox::open(dir.path()).items().size(), 1u);
  // Clearing writes an empty list and does not delete the file, so the old readings are gone from
  // disk as well.
  box.clear();
  EXPECT_EQ(bx_test::read_file(dir / "sensor_outbox.json"), "[]");
}

}  // namespace
