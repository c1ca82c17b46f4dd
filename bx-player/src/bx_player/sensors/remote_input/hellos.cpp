/*
 * Opens one LAN transport while hellos are wanted, sends numbered hellos through it at a limited
 * rate, and closes it once they are not.
 */
#include "bx_player/sensors/remote_input/hellos.hpp"

namespace bx_player::runtime::remote_input {

void HelloSender::stop() {
  if (!lan_) return;
  lan_->stop();
  lan_.reset();
}

void HelloSender::step(bool wanted, std::int64_t system_now, std::int64_t server_now, const std::string& device,
                       std::uint16_t input_port, const std::vector<input_stream::InputKey>& keys,
                       const OpenLan& open) {
  if (!wanted) {
    stop();
    return;
  }
  if (!lan_) {
    lan_ = open();
    if (!lan_) return;
    lan_->start();
    // A new run numbers its hellos above those of an earlier one.
    hello_seq_ = system_now;
    hello_sent_at_.reset();
  }
  // With the last hello at 10000, a step at 11999 sends nothing and one at 12000 sends. A newly
  // opened transport has no last time and sends at once.
  if (hello_sent_at_ && system_now - *hello_sent_at_ < hello_every_ms) return;
  hello_sent_at_ = system_now;
  ++hello_seq_;
  core_wasm::Json hello = input_stream::hello_json(device, hello_seq_, server_now, input_port);
  input_stream::write_hello(hello, keys);
  lan_->send(hello);
}

}  // namespace bx_player::runtime::remote_input
