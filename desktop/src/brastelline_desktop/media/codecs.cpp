#include "brastelline_desktop/media/codecs.hpp"

#include "bx_player/base/modules.hpp"

namespace brastelline_desktop::codecs {

core_wasm::Result<const Entries*> entries() {
  static const core_wasm::Result<const Entries*> table = []() -> core_wasm::Result<const Entries*> {
    auto found = bx_player::modules::entry(module_name, module_entry);
    if (!found) return core_wasm::Error{"the media module is missing: " + found.error()};
    return reinterpret_cast<EntriesFn>(found.value())();
  }();
  return table;
}

core_wasm::Result<audio::SourcePtr> open_decoder(audio::StreamPtr stream, bool looping) {
  auto table = entries();
  if (!table) return core_wasm::Error{table.error()};
  return (*table)->open_decoder(std::move(stream), looping);
}

core_wasm::Result<std::unique_ptr<Resampler>> make_resampler(std::uint16_t in_channels, std::uint32_t in_rate,
                                                             std::uint16_t out_channels, std::uint32_t out_rate) {
  auto table = entries();
  if (!table) return core_wasm::Error{table.error()};
  return (*table)->make_resampler(in_channels, in_rate, out_channels, out_rate);
}

core_wasm::Result<std::string> scale_rgba(const std::string& rgba, std::uint32_t w, std::uint32_t h,
                                          std::uint32_t to_w, std::uint32_t to_h) {
  auto table = entries();
  if (!table) return core_wasm::Error{table.error()};
  return (*table)->scale_rgba(rgba, w, h, to_w, to_h);
}

}  // namespace brastelline_desktop::codecs
