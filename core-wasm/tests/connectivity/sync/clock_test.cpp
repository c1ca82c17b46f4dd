// The service clock's offset from timed round trips.
#include <gtest/gtest.h>

#include "core_wasm/lib.hpp"
#include "support/core.hpp"

namespace core_wasm {
namespace {

// Pins the answers of the `clock.estimate` operation: each table row is parsed as JSON, run
// through the operation and compared as whole text, so key order and spacing count as much as the
// numbers. A sample whose `t1` lies before its `t0` is dropped, and of the rest the shortest round
// trip alone sets the offset. Failures come back through the same helper as a plain message. Only
// the test of extreme values calls the operation directly, since it checks success and the sample
// count, not exact text.
std::string answer(const Json& input) { return test::answer_text("clock.estimate", input); }

// Parses first, so text that is not valid JSON fails here and never reaches the operation.
std::string answer(const char* input) { return answer(Json::parse(input)); }

TEST(ClockEstimate, WorkedExample) {
  // The last sample ends 10 ms before it starts and is not counted, which leaves three. The second
  // and third tie at 51 ms and the later one is taken: 43000 - 3000 - 25 = 39975, with an error of
  // 26, half of 51 rounded up. The second would have given 40075.
  EXPECT_EQ(answer(R"({"samples": [{"t0": 1000, "server_now": 41000, "t1": 1101},
                                   {"t0": 2000, "server_now": 42100, "t1": 2051},
                                   {"t0": 3000, "server_now": 43000, "t1": 3051},
                                   {"t0": 4000, "server_now": 0, "t1": 3990}]})"),
            R"({"drift":true,"drift_ms":39975,"error_ms":26,"offset_ms":39975,"rtt_ms":51,"samples_used":3})");
}

// The offset is `server_now` - `t0` - half the round trip rounded down, and the error is that half
// rounded up, so the two halves always add up to `rtt_ms`.
TEST(ClockEstimate, Estimates) {
  struct Case {
    const char* input;
    const char* want;
  };
  // A sample may be an array in the order `t0`, `server_now`, `t1`, or an object with those names.
  // The input itself may also be an array holding just the sample list, hence the three brackets
  // in the last row.
  const Case cases[] = {
      // Round trip 0.
      {R"({"samples": [[500, 700, 500]]})",
       R"({"drift":false,"drift_ms":200,"error_ms":0,"offset_ms":200,"rtt_ms":0,"samples_used":1})"},
      // Round trips 1, 2, 3: error bound 1, 1, 2; the offset loses 0, 1, 1.
      {R"({"samples": [[0, 100, 1]]})",
       R"({"drift":false,"drift_ms":100,"error_ms":1,"offset_ms":100,"rtt_ms":1,"samples_used":1})"},
      {R"({"samples": [[0, 100, 2]]})",
       R"({"drift":false,"drift_ms":99,"error_ms":1,"offset_ms":99,"rtt_ms":2,"samples_used":1})"},
      {R"({"samples": [[0, 100, 3]]})",
       R"({"drift":false,"drift_ms":99,"error_ms":2,"offset_ms":99,"rtt_ms":3,"samples_used":1})"},
      // Equal round trips: the later sample decides.
      {R"({"samples": [[0, 100, 10], [1000, 5000, 1010]]})",
       R"({"drift":false,"drift_ms":3995,"error_ms":5,"offset_ms":3995,"rtt_ms":10,"samples_used":2})"},
      // One usable sample among five unusable ones.
      {R"({"samples": [[10, 0, 9], [10, 0, 0], [0, 50, 4], [10, 0, 5], [99, 0, 98], [7, 0, -7]]})",
       R"({"drift":false,"drift_ms":48,"error_ms":2,"offset_ms":48,"rtt_ms":4,"samples_used":1})"},
      // Drift only beyond 30000 ms either way.
      {R"({"samples": [[0, 30000, 0]]})",
       R"({"drift":false,"drift_ms":30000,"error_ms":0,"offset_ms":30000,"rtt_ms":0,"samples_used":1})"},
      {R"({"samples": [[0, 30001, 0]]})",
       R"({"drift":true,"drift_ms":30001,"error_ms":0,"offset_ms":30001,"rtt_ms":0,"samples_used":1})"},
      {R"({"samples": [[30000, 0, 30000]]})",
       R"({"drift":false,"drift_ms":-30000,"error_ms":0,"offset_ms":-30000,"rtt_ms":0,"samples_used":1})"},
      {R"({"samples": [[30001, 0, 30001]]})",
       R"({"drift":true,"drift_ms":-30001,"error_ms":0,"offset_ms":-30001,"rtt_ms":0,"samples_used":1})"},
      // Longer round trips change only the count.
      {R"({"samples": [[0, 100, 3], [0, 900, 400], [0, -900, 50]]})",
       R"({"drift":false,"drift_ms":99,"error_ms":2,"offset_ms":99,"rtt_ms":3,"samples_used":3})"},
      // Lenient numbers: 7.9 reads 7, -0.5 reads -1.
      {R"({"samples": [{"t0": -0.5, "server_now": 7.9, "t1": -0.5}]})",
       R"({"drift":false,"drift_ms":8,"error_ms":0,"offset_ms":8,"rtt_ms":0,"samples_used":1})"},
      {R"([[[1000, 41000, 1101]]])",
       R"({"drift":true,"drift_ms":39950,"error_ms":51,"offset_ms":39950,"rtt_ms":101,"samples_used":1})"},
  };
  // The input is printed on a mismatch, as it is all that tells one row from another; later rows
  // still run.
  for (const auto& c : cases) EXPECT_EQ(answer(c.input), c.want) << c.input;
}

TEST(ClockEstimate, FarApartValuesStayDefined) {
  // Differences beyond the 64-bit range wrap; the answer still comes.
  for (const char* input : {R"([[[-9223372036854775808, 9223372036854775807, -9223372036854775808]]])",
                            R"([[[-9223372036854775808, 0, 9223372036854775807]]])",
                            R"([[[9223372036854775807, -9223372036854775808, 9223372036854775807]]])"}) {
    // Calls the operation without the text helper, because success and the count are checked
    // separately here.
    auto r = call_op("clock.estimate", Json::parse(input));
    // Must come before the value is read: a failure ends the test at this point.
    ASSERT_TRUE(r.ok()) << input;
    // In the second input `t1` - `t0` wraps to -1, yet the sample counts. Whether a sample is
    // usable therefore has to follow from comparing the two times, not from the sign of their
    // difference.
    EXPECT_EQ(r.value()["samples_used"], 1) << input;
  }
}

TEST(ClockEstimate, Failures) {
  struct Case {
    const char* input;
    const char* want;
  };
  // A missing `samples` equals an empty list and fails only for want of usable samples, while an
  // explicit null is rejected as the wrong type. Inside a sample nothing may be missing, and an
  // array must have exactly three elements.
  const Case cases[] = {
      {R"({})", "clock.estimate: no usable samples"},
      {R"([])", "clock.estimate: no usable samples"},
      {R"({"samples": []})", "clock.estimate: no usable samples"},
      {R"({"samples": [[5, 0, 4], [9, 9, 8]]})", "clock.estimate: no usable samples"},
      {R"({"samples": null})", "clock.estimate: invalid input: invalid type: null, expected a sequence"},
      {R"({"samples": {}})", "clock.estimate: invalid input: invalid type: map, expected a sequence"},
      {R"({"samples": [[1000, 41000]]})",
       "clock.estimate: invalid input: invalid length 2, expected struct Sample with 3 elements"},
      {R"({"samples": [[1, 2, 3, 4]]})",
       "clock.estimate: invalid input: invalid length 4, expected fewer elements in array"},
      {R"({"samples": [{"t0": 1, "server_now": "2", "t1": 3}]})",
       "clock.estimate: invalid input: invalid type: string \"2\", expected a number"},
      {R"({"samples": [{"t0": 1, "t1": 3}]})", "clock.estimate: invalid input: missing field `server_now`"},
      {R"({"samples": [5]})", "clock.estimate: invalid input: invalid type: integer `5`, expected struct Sample"},
      {R"([[], []])", "clock.estimate: invalid input: invalid length 2, expected fewer elements in array"},
      {R"(null)", "clock.estimate: invalid input: invalid type: null, expected struct EstimateInput"},
      {R"("x")", "clock.estimate: invalid input: invalid type: string \"x\", expected struct EstimateInput"},
  };
  for (const auto& c : cases) EXPECT_EQ(answer(c.input), c.want) << c.input;
}

}  // namespace
}  // namespace core_wasm
