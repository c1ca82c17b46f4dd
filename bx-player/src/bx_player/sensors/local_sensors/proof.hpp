#pragma once
// The sensor proof: a random text this installation makes once, keeps in
// "sensor-proof" (readable by this account only) and sends as
// "x-bx-device-proof" on the sensor routes of the player API.

#include <filesystem>
#include <string>
#include <string_view>

namespace bx_player::local_sensors {

inline constexpr std::string_view log_target = "bx_player::local_sensors";

// Whether a text is a proof: exactly 43 characters of URL-safe Base64.
bool is_proof_text(std::string_view text);
// 32 random bytes (two random UUIDs) in URL-safe Base64 without padding.
std::string make_proof();
// The proof of the data folder's "sensor-proof" (white space around it
// allowed), or a new one stored there. Never fails: a proof that cannot be
// stored serves this run, with one warning.
std::string ensure_proof(const std::filesystem::path& data_dir);

}  // namespace bx_player::local_sensors
