#include "bx_player/service/command_kinds.hpp"

#include <algorithm>
#include <iterator>

namespace bx_player::runtime {

namespace {

constexpr std::string_view runtime_kinds[] = {
    "reload",        "resync",          "identify",        "test_flash",
    "clear_cache",   "channel_test",    "channel_test_stop", "monitor_start",
    "monitor_stop",  "update_bundle",   "calibrate_input", "calibration_preview_start",
    "calibration_preview_stop", "booth_shoot", "booth_cancel"};

constexpr std::string_view device_kinds[] = {
    "move",         "reboot",         "unpair",         "screenshot",     "restart_app",
    "upload_logs",  "printer_add",    "update_shell",   "printer_scan",   "bluetooth_scan",
    "bluetooth_pair", "printer_forget", "firmware_reset", "update_firmware", "bluetooth_forget"};

}  // namespace

bool is_device_command(std::string_view kind) {
  return std::find(std::begin(device_kinds), std::end(device_kinds), kind) != std::end(device_kinds);
}

bool read_command_kind(const core_wasm::Json& value) {
  if (!value.is_object()) return false;
  auto id = value.find("id");
  auto kind = value.find("kind");
  if (id == value.end() || !id->is_string() || kind == value.end() || !kind->is_string()) return false;
  const auto& k = kind->get_ref<const std::string&>();
  return is_device_command(k) ||
         std::find(std::begin(runtime_kinds), std::end(runtime_kinds), k) != std::end(runtime_kinds);
}

}  // namespace bx_player::runtime
