#pragma once
// The realtime channel of the fake cloud service, on real WebSockets (ws, or
// wss with a certificate made at start) on 127.0.0.1: subscriptions, publish,
// presence and channel tokens, as the player's realtime machine speaks them.
// Channels whose names begin with "private-" need a token the fake granted.
// Tests can drop every connection, hold new ones in the handshake, break the
// protocol on the open ones, stop answering, and read every frame a client sent.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core_wasm/base/json.hpp"

namespace bx_player::testing {

class FakeCloud;

class FakeRealtime {
 public:
  struct Options {
    bool tls = false;
    // The address it listens on (an IPv4 address of this namespace).
    std::string address = "127.0.0.1";
  };
  FakeRealtime();
  explicit FakeRealtime(Options options);
  ~FakeRealtime();
  FakeRealtime(const FakeRealtime&) = delete;
  FakeRealtime& operator=(const FakeRealtime&) = delete;

  // "ws://<address>:<port>/realtime" (or wss).
  std::string url() const;
  // With TLS: a PEM file holding the certificate, to trust.
  std::string ca_file() const;

  // A new token for a channel; `grant_count` counts them.
  std::string grant(const std::string& channel);
  std::size_t grant_count() const;
  // Refuses every token granted so far (as if they ran out).
  void expire_tokens();
  // Serves "/api/player/sync-token" on the fake cloud: this channel and a fresh token.
  void serve_sync_token(FakeCloud& cloud, std::string channel);

  // A frame from the service to every subscriber of a channel.
  void deliver(const std::string& channel, const core_wasm::Json& data);
  // A frame's text, sent as it is to every subscriber of a channel.
  void deliver_text(const std::string& channel, std::string frame);
  // Drops every connection (their members leave presence).
  void drop_all();
  // New connections are accepted but left in their opening handshake.
  void hold_handshakes(bool hold);
  // Sends these bytes as they are on every open connection, past the
  // WebSocket framing (a frame the protocol forbids; none at all for a service
  // gone silent), and from then on keeps those connections open, reading what
  // comes and answering nothing: only the client can end them.
  void break_connections(std::string bytes);
  // How many of those connections the client has closed since.
  std::size_t broken_closed() const;
  // Frames are read and recorded but answered by nothing (no pong frame, no
  // subscription, no delivery): a channel that hangs while its sockets live,
  // their WebSocket pings still answered.
  void ignore_frames(bool ignore);
  // The WebSocket pings the clients sent (each answered by a pong).
  std::size_t websocket_pings() const;

  std::size_t connections() const;    // open now
  std::size_t connects() const;       // accepted since start, held ones included
  // The client ids ("cid") of the connections opened, in order.
  std::vector<std::string> client_ids() const;
  // Every frame the clients sent, in order of arrival.
  std::vector<core_wasm::Json> frames() const;
  // Waits (up to `within`) until the condition holds.
  bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds within = std::chrono::seconds(30)) const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace bx_player::testing
