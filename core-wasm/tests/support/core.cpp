#include "support/core.hpp"

#include "core_wasm/lib.hpp"

namespace core_wasm::test {

Json J(std::string_view text) { return Json::parse(text); }

Json call_ok(std::string_view op, const Json& input, const Json& otherwise) {
  auto r = call_op(op, input);
  EXPECT_TRUE(r.ok()) << op << ": " << (r.ok() ? "" : r.error()) << "\n" << input.dump();
  return r.ok() ? r.value() : otherwise;
}

std::string answer_text(std::string_view op, const Json& input) {
  auto r = call_op(op, input);
  return r.ok() ? r.value().dump() : r.error();
}

std::string refusal_text(std::string_view op, const Json& input) {
  auto r = call_op(op, input);
  return r.ok() ? "(read) " + r.value().dump() : r.error();
}

Json effects_of(const Json& answer, const char* type) {
  Json out = Json::array();
  for (const auto& e : answer["effects"])
    if (e["type"] == type) out.push_back(e);
  return out;
}

}  // namespace core_wasm::test
