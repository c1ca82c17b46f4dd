// Reading print job orders: defaults, types, duplicates and the array form.

#include <gtest/gtest.h>

#include "bx_player/print/order.hpp"
#include "core_wasm/base/json.hpp"

namespace bx_player::print {
namespace {

// Feeds JSON texts to read_job_order and checks the order it builds or the refusal it gives. Texts
// first pass through this parser, which refuses repeated keys; one that does not parse fails the
// test and goes on as a null value. Many cases take the minimal order, drop its closing brace and
// add members, so each shows the effect of just those members.
Json parse(std::string_view text) {
  auto j = core_wasm::parse_json(text, core_wasm::DuplicateKeys::refuse);
  EXPECT_TRUE(j) << text;
  return j ? *j : Json();
}

// Holds only the required fields. It must end in the order's own closing brace, as the tests
// remove the last character to add more.
const char* const minimal =
    R"({"id":"j1","kind":"photo","printer_id":"P","paper":{"id":"cups:iso_a4_210x297mm","w_um":210000,"h_um":297000}})";

TEST(JobOrder, MinimalOrderTakesEveryDefault) {
  auto order = read_job_order(parse(minimal));
  ASSERT_TRUE(order) << order.error();
  EXPECT_EQ(order->id, "j1");
  EXPECT_EQ(order->paper.w_um, 210000u);
  EXPECT_EQ(order->paper.margins_um, Margins{});
  EXPECT_FALSE(order->options.borderless);
  EXPECT_EQ(order->options.color, "");
  EXPECT_FALSE(order->options.quality || order->options.media_type || order->options.tray);
  EXPECT_EQ(order->calibration, Calibration{});
  EXPECT_EQ(order->calibration.scale_x, 1.0);
  // Copies left out read as 0, not 1, so a user of the order has to handle zero.
  EXPECT_EQ(order->copies, 0u);
  EXPECT_FALSE(order->art_url || order->mark_url);
}

// One field changed in the minimal order: read or refused (with the named field).
TEST(JobOrder, FieldTable) {
  struct Case {
    const char* extra;   // members added to the minimal order
    bool reads;
    const char* error;   // part of the refusal
  };
  // Null is taken for art_url, mark_url and quality but refused for copies, bleed_mm, color and
  // options itself. Copies must be a whole number in 32 unsigned bits: 4294967295 reads,
  // 4294967296 does not, and 2.0 is refused for its form. Unknown members such as priority are
  // skipped whatever they hold.
  const Case cases[] = {
      {R"("art_url":null)", true, ""},
      {R"("art_url":"https://x/a.jpg","mark_url":null)", true, ""},
      {R"("copies":null)", false, ""},
      {R"("copies":2.0)", false, ""},
      {R"("copies":-1)", false, ""},
      {R"("copies":4294967295)", true, ""},
      {R"("copies":4294967296)", false, ""},
      {R"("priority":{"any":[1,2]})", true, ""},
      {R"("calibration":{"scale_x":1})", true, ""},
      {R"("calibration":{"bleed_mm":null})", false, ""},
      {R"("options":{"color":null})", false, ""},
      {R"("options":{"quality":null,"tray":"T2","borderless":true})", true, ""},
      {R"("options":{"borderless":1})", false, ""},
      {R"("options":null)", false, ""},
  };
  std::string base = minimal;
  base.pop_back();
  for (const auto& c : cases) {
    std::string text = base + "," + c.extra + "}";
    auto order = read_job_order(parse(text));
    EXPECT_EQ(bool(order), c.reads) << text;
    if (!order) EXPECT_NE(order.error().find(c.error), std::string::npos) << order.error();
  }
}

TEST(JobOrder, IntegerScaleReadsAsReal) {
  std::string text = minimal;
  text.pop_back();
  // Real fields also accept whole numbers, so a scale of 1 reads as 1.0; copies does not accept
  // the reverse.
  auto order = read_job_order(parse(text + R"(,"calibration":{"scale_x":1,"offset_x_mm":-2.5},"copies":3})"));
  ASSERT_TRUE(order);
  EXPECT_DOUBLE_EQ(order->calibration.scale_x, 1.0);
  EXPECT_DOUBLE_EQ(order->calibration.offset_x_mm, -2.5);
  EXPECT_EQ(order->copies, 3u);
}

TEST(JobOrder, MissingFieldsNameTheFirstInOrder) {
  // Both id and kind are missing here, and only the first in field order is named.
  auto order = read_job_order(parse(R"({"printer_id":"P","paper":{"id":"a","w_um":1,"h_um":1}})"));
  ASSERT_FALSE(order);
  EXPECT_EQ(order.error(), "missing field `id`");

  // Margins may be left out altogether, but once given they need all four sides.
  auto margins = read_job_order(parse(
      R"({"id":"j","kind":"photo","printer_id":"P","paper":{"id":"a","w_um":1,"h_um":1,"margins_um":{"top":1,"right":1,"bottom":1}}})"));
  ASSERT_FALSE(margins);
  EXPECT_EQ(margins.error(), "missing field `left`");
}

TEST(JobOrder, DuplicateCopiesIsRefused) {
  std::string text = minimal;
  text.pop_back();
  // The refusal comes from the parser, so such an order never reaches read_job_order.
  auto j = core_wasm::parse_json(text + R"(,"copies":1,"copies":2})", core_wasm::DuplicateKeys::refuse);
  ASSERT_FALSE(j);
  EXPECT_EQ(j.error(), "duplicate field `copies`");
}

TEST(JobOrder, ArrayForm) {
  // Values stand in field order, and those missing at the end take their defaults: four of nine
  // are enough here, and three of four for the paper.
  auto order = read_job_order(parse(R"(["j2","photo","P",["a4",210000,297000]])"));
  ASSERT_TRUE(order) << order.error();
  EXPECT_EQ(order->paper.id, "a4");
  EXPECT_EQ(order->paper.h_um, 297000u);
  EXPECT_EQ(order->paper.margins_um, Margins{});
  EXPECT_EQ(order->options, JobOptions{});
  EXPECT_EQ(order->copies, 0u);

  // Stops before the paper, which has no default, so the short array is refused.
  auto short_order = read_job_order(parse(R"(["j2","photo","P"])"));
  ASSERT_FALSE(short_order);
  EXPECT_NE(short_order.error().find("struct JobOrder with 9 elements"), std::string::npos);

  auto short_paper = read_job_order(parse(R"(["j2","photo","P",["a4",1]])"));
  ASSERT_FALSE(short_paper);
  EXPECT_NE(short_paper.error().find("struct OrderPaper with 4 elements"), std::string::npos);

  // Nine values fill every field and the 7 is a tenth. Unknown keys of an object are ignored, but
  // surplus array values are not.
  auto long_order = read_job_order(parse(R"(["j","photo","P",["a",1,1],{},{},1,null,null,7])"));
  ASSERT_FALSE(long_order);
  EXPECT_NE(long_order.error().find("fewer elements in array"), std::string::npos);

  auto text = read_job_order(parse(R"("j")"));
  ASSERT_FALSE(text);
}

}  // namespace
}  // namespace bx_player::print
