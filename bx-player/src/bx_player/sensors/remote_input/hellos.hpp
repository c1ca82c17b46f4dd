#pragma once
// The screen's own hello on the venue network, for a screen outside any wall
// group that takes input streams: it tells sensing computers at which port
// its input endpoint listens, signed with the input sensors' keys, at most
// every 2 s.

#include <functional>
#include <memory>

#include "bx_player/wire/hello.hpp"
#include "bx_player/wall/sync.hpp"

namespace bx_player::runtime::remote_input {

inline constexpr std::int64_t hello_every_ms = 2000;
inline constexpr std::uint16_t hello_udp_port = 47770;

class HelloSender {
 public:
  using OpenLan = std::function<std::unique_ptr<sync::Transport>()>;
  // One supervision step. Not wanted: the presence stops. Wanted: it is
  // opened when missing, and a hello goes out when the last one is 2 s old.
  void step(bool wanted, std::int64_t system_now, std::int64_t server_now, const std::string& device,
            std::uint16_t input_port, const std::vector<input_stream::InputKey>& keys, const OpenLan& open);
  bool running() const { return lan_ != nullptr; }
  std::int64_t hello_seq() const { return hello_seq_; }
  void stop();

 private:
  std::unique_ptr<sync::Transport> lan_;
  std::int64_t hello_seq_ = 0;
  std::optional<std::int64_t> hello_sent_at_;
};

}  // namespace bx_player::runtime::remote_input
