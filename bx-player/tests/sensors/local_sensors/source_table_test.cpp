// The local rows of the stage's sensors: refs, limits, clean-up against the
// data document and the published document.
#include <gtest/gtest.h>

#include "bx_player/sensors/local_sensors/admission.hpp"
#include "bx_player/sensors/local_sensors/source_table.hpp"

namespace source_table_cases {

namespace ls = bx_player::local_sensors;
using ls::Json;

// The value named "at" collides with the row's own time on purpose; the row must show the
// reading's time in its place.
ls::AcceptedReading reading_of(std::string kind, std::string id, std::int64_t at, std::uint64_t keep = 20) {
  ls::SensorKey k;
  k.sensor_id = "s1";
  k.key = "lobby";
  k.kind = std::move(kind);
  k.collection_id = "c1";
  k.keep = keep;
  return {k, std::move(id), at, {{"n", "1"}, {"at", "ignored"}}, false};
}

// Keeps the order of the table, so comparing the result checks the sorting as well as which rows
// are there.
std::vector<std::int64_t> ats(const ls::SourceTable& t) {
  std::vector<std::int64_t> out;
  for (const auto& r : t.at("c1")) out.push_back(r.at);
  return out;
}

TEST(LocalRecords, AStateSensorKeepsItsLatestReading) {
  ls::SourceTable t;
  EXPECT_TRUE(t.apply_reading(reading_of("state", "r-1000", 1000), 0));
  EXPECT_TRUE(t.apply_reading(reading_of("state", "r-2000", 2000), 0));
  // A late arrival with an older time must not replace the newer state, even though its id has not
  // been seen before.
  EXPECT_FALSE(t.apply_reading(reading_of("state", "r-1500", 1500), 0));
  EXPECT_EQ(ats(t), (std::vector<std::int64_t>{2000}));
  // A state sensor has one row, so its ref is fixed at thirteen zeros and does not depend on the
  // time.
  EXPECT_EQ(t.at("c1")[0].row["ref"], "sensors/lobby/0000000000000");
  // The later time 3000 does not help here: the id "r-2000" is already held, and a known id is
  // refused first.
  EXPECT_FALSE(t.apply_reading(reading_of("state", "r-2000", 3000), 0));
}

TEST(LocalRecords, OtherKindsKeepTheirNewestRowsUnderDescendingRefs) {
  ls::SourceTable t;
  // Five readings arrive out of order with a limit of three. The times 5, 4 and 3 remain, so the
  // limit drops the oldest times and not the first arrivals.
  for (std::int64_t at : {5, 1, 4, 2, 3}) t.apply_reading(reading_of("count", "row-" + std::to_string(at) + "xxxx", at, 3), 0);
  EXPECT_EQ(ats(t), (std::vector<std::int64_t>{5, 4, 3}));
  // The ref ends in 9999999999999 minus the time, here 9999999999999 - 5. Sorting refs as text in
  // ascending order therefore puts the newest first, with thirteen digits throughout.
  EXPECT_EQ(t.at("c1")[0].row["ref"], "sensors/lobby/9999999999994");
  Json row = ls::record_row(reading_of("count", "row-big0001", 1'700'000'000'123));
  EXPECT_EQ(row["ref"], "sensors/lobby/8299999999876");
  EXPECT_EQ(row["values"]["at"], "2023-11-14T22:13:20.123Z");
  EXPECT_EQ(row["values"]["reading_id"], "row-big0001");
  EXPECT_EQ(row["values"]["n"], "1");
  // This time is one more than the largest thirteen-digit number, so the subtraction would give
  // -1. It is held at 0, which keeps a sign out of the ref.
  EXPECT_EQ(ls::record_row(reading_of("count", "row-neg0001", 10'000'000'000'000))["ref"],
            "sensors/lobby/0000000000000");
}

TEST(LocalRecords, CleanUpAgainstTheDataDocumentAndByAge) {
  ls::SourceTable t;
  // The second argument is the time of arrival, from which the age is counted later; the reading's
  // own time only sets the order.
  t.apply_reading(reading_of("count", "by-ref-01", 10), 100);
  t.apply_reading(reading_of("count", "by-id-001", 20), 100);
  t.apply_reading(reading_of("count", "stays-001", 30), 200);
  // Rows run from newest to oldest, so index 2 is the reading with time 10, "by-ref-01".
  const std::string ref = t.at("c1")[2].row["ref"];
  // The ref matches, but the source is of kind "list", so it does not show that the record has
  // arrived. A "records" source whose rows are no array is passed over too.
  Json other_kind = Json::parse(R"({"sources":[{"kind":"list","ref":"c1","rows":[]}]})");
  other_kind["sources"][0]["rows"].push_back(Json{{"ref", ref}});
  EXPECT_FALSE(t.apply_data(&other_kind, 100));
  Json not_array = Json::parse(R"({"sources":[{"kind":"records","ref":"c1","rows":{}}]})");
  EXPECT_FALSE(t.apply_data(&not_array, 100));
  // A local row leaves once the data document holds it, found either by its reading id, as here,
  // or by its ref, as in the row added next. The row with time 30 matches neither and stays.
  Json doc = Json::parse(R"({"sources":[{"kind":"records","ref":"c1","rows":[{"values":{"reading_id":"by-id-001"}}]}]})");
  doc["sources"][0]["rows"].push_back(Json{{"ref", ref}});
  EXPECT_TRUE(t.apply_data(&doc, 100));
  EXPECT_EQ(ats(t), (std::vector<std::int64_t>{30}));
  // Without a document only the age counts. The last row arrived at 200 and is still kept at
  // exactly 24 hours; one millisecond later it leaves.
  EXPECT_FALSE(t.apply_data(nullptr, 200 + 86'400'000));
  EXPECT_TRUE(t.apply_data(nullptr, 201 + 86'400'000));
  EXPECT_TRUE(t.empty());
}

TEST(LocalRecords, ThePublishedDocument) {
  ls::SourceTable t;
  // An empty table publishes null for the collections and not an empty object, so readers must
  // expect both forms.
  EXPECT_EQ(ls::records_document(t).dump(), R"({"collections":null,"type":"local_records","v":1})");
  t.apply_reading(reading_of("state", "doc-00001", 1000), 0);
  EXPECT_EQ(ls::records_document(t).dump(),
            R"({"collections":{"c1":[{"ref":"sensors/lobby/0000000000000","values":{"at":"1970-01-01T00:00:01.000Z",)"
            R"("n":"1","reading_id":"doc-00001"}}]},"type":"local_records","v":1})");
}

}  // namespace
