// Job numbers and the wording of printer states.

#include <array>
#include <utility>

#include "bx_player/print/system.hpp"

namespace bx_player::print {

std::optional<std::uint32_t> read_job_number(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
    if (n > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<std::uint32_t>(n);
}

}  // namespace bx_player::print

namespace bx_player::print::station {

namespace {

void strip_all(std::string& s, std::string_view suffix) {
  while (s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0)
    s.resize(s.size() - suffix.size());
}

constexpr std::array<std::pair<std::string_view, std::string_view>, 15> keywords{{
    {"paused", "The printer is paused"},
    {"offline", "The printer is offline"},
    {"timed-out", "The printer is offline"},
    {"connecting-to-device", "The printer is offline"},
    {"media-jam", "Paper jam"},
    {"media-empty", "Out of paper"},
    {"media-needed", "Out of paper"},
    {"toner-empty", "Out of ink or toner"},
    {"marker-ink-empty", "Out of ink or toner"},
    {"marker-supply-empty", "Out of ink or toner"},
    {"door-open", "A cover is open"},
    {"cover-open", "A cover is open"},
    {"interlock-open", "A cover is open"},
    {"output-area-full", "The output tray is full"},
    {"input-tray-missing", "The paper tray is missing"},
}};

}  // namespace

std::optional<std::string> printer_state_text(const std::vector<std::string>& reasons) {
  for (const auto& reason : reasons) {
    std::string word = reason;
    strip_all(word, "-error");
    strip_all(word, "-warning");
    strip_all(word, "-report");
    for (const auto& [key, text] : keywords)
      if (word == key) return std::string(text);
  }
  return std::nullopt;
}

std::optional<std::string> failure_text_detail(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return *text + ".";
}

std::string failure_text(const std::optional<std::string>& text) {
  return text ? *text : std::string("The print system could not print it.");
}

}  // namespace bx_player::print::station
