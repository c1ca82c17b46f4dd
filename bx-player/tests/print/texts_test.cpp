// Job numbers and the wording of printer states.

#include <gtest/gtest.h>

#include "bx_player/print/system.hpp"

namespace bx_player::print {
namespace {

// An absent result is distinct from 0: "0" reads as a number, while an empty text or a lone sign
// reads as none. One leading plus is accepted, spaces are not trimmed, and 4294967295 is the
// largest value that fits 32 bits, so one more gives none.
TEST(JobNumber, Table) {
  const std::pair<const char*, std::optional<std::uint32_t>> cases[] = {
      {"12", 12},  {"+12", 12},      {"0", 0},           {"4294967295", 4294967295u}, {"4294967296", std::nullopt},
      {"", {}},    {"+", {}},        {"-", {}},          {"-3", {}},                  {"12a", {}},
      {" 12", {}}, {"12 ", {}},      {"++1", {}},        {"009", 9},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(read_job_number(text), want) << text;
}

TEST(PrinterStateText, Table) {
  using V = std::vector<std::string>;
  // At most one severity suffix comes off a reason: "timed-out-error" matches, but
  // "timed-out-error-warning" would still end in "-error" and gets no text. In the first row the
  // jam is worded although it is listed second.
  const std::pair<V, std::optional<std::string>> cases[] = {
      {{"toner-low-warning", "media-jam-error"}, "Paper jam"},
      {{"other-error"}, std::nullopt},
      {{"offline-report", "paused"}, "The printer is offline"},
      {{"media-empty-error"}, "Out of paper"},
      {{"media-needed"}, "Out of paper"},
      {{"paused"}, "The printer is paused"},
      {{"timed-out-error"}, "The printer is offline"}, {{"timed-out-error-warning"}, std::nullopt},
      {{"cover-open-warning"}, "A cover is open"},
      {{"marker-supply-empty-error"}, "Out of ink or toner"},
      {{"output-area-full-warning"}, "The output tray is full"},
      {{"input-tray-missing"}, "The paper tray is missing"},
      {{"Paused"}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& [reasons, want] : cases) EXPECT_EQ(station::printer_state_text(reasons), want);
}

TEST(FailureText, WordsTheReasons) {
  using namespace station;
  EXPECT_EQ(failure_text(failure_text_detail(printer_state_text({"media-jam-error"}))), "Paper jam.");
  // "other-error" has no text of its own, so the empty optional passes through both calls and ends
  // as the general sentence.
  EXPECT_EQ(failure_text(failure_text_detail(printer_state_text({"other-error"}))),
            "The print system could not print it.");
}

}  // namespace
}  // namespace bx_player::print
