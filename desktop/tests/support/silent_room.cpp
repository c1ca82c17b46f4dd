/*
 * Plays a D-Bus daemon that falls silent: a client can authenticate and have its first message
 * answered, and whatever follows is read and dropped. A Conversation goes from read_line and
 * on_line, the text handshake, to read_message and answer_hello, the binary part, and ends in
 * drain. Its pending handler keeps it alive through a shared pointer, so it goes away once a
 * handler returns without starting another operation.
 */
#include "support/silent_room.hpp"

#include <gio/gio.h>

#include <string>

#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

namespace bd_test {
namespace {

using Socket = boost::asio::local::stream_protocol::socket;

// One client of a bus that answers its authentication and Hello, then nothing.
struct Conversation : std::enable_shared_from_this<Conversation> {
  std::shared_ptr<Socket> socket;
  std::shared_ptr<std::atomic<std::size_t>> hellos;
  // Can hold more than the current line or message, as a read may bring in bytes beyond it. Both
  // phases share it, so a message sent right behind BEGIN is not lost.
  boost::asio::streambuf in;

  void read_line() {
    boost::asio::async_read_until(*socket, in, "\r\n",
                                  [self = shared_from_this()](const boost::system::error_code& ec, std::size_t n) {
                                    if (ec) return;
                                    // `n` counts the closing "\r\n", hence the 2 taken off. Only
                                    // `n` bytes are consumed, and the rest waits for the next
                                    // step.
                                    std::string line(boost::asio::buffers_begin(self->in.data()),
                                                     boost::asio::buffers_begin(self->in.data()) + n - 2);
                                    self->in.consume(n);
                                    line.erase(0, line.find_first_not_of('\0'));  // the client's first byte
                                    self->on_line(line);
                                  });
  }

  // BEGIN gets no answer, since the client switches to binary messages right after it. A bare AUTH
  // is told the mechanism on offer, EXTERNAL without an identity gets an empty challenge, and an
  // identity or DATA is accepted whatever it says.
  void on_line(const std::string& line) {
    if (line == "BEGIN") return read_message();
    std::string answer = "ERROR\r\n";
    if (line == "AUTH") answer = "REJECTED EXTERNAL\r\n";
    else if (line == "AUTH EXTERNAL") answer = "DATA\r\n";
    else if (line.starts_with("AUTH EXTERNAL ") || line.starts_with("DATA")) answer = "OK 0123456789abcdef0123456789abcdef\r\n";
    else if (line == "NEGOTIATE_UNIX_FD") answer = "AGREE_UNIX_FD\r\n";
    send(std::move(answer), [](const std::shared_ptr<Conversation>& self) { self->read_line(); });
  }

  // async_write does not copy its buffer, so the handler holds `bytes` until the write ends.
  // `then` is a plain function pointer, which rules out captures; the conversation is passed to it
  // instead.
  void send(std::string text, void (*then)(const std::shared_ptr<Conversation>&)) {
    auto bytes = std::make_shared<std::string>(std::move(text));
    boost::asio::async_write(*socket, boost::asio::buffer(*bytes),
                             [self = shared_from_this(), bytes, then](const boost::system::error_code& ec, std::size_t) {
                               if (!ec && then) then(self);
                             });
  }

  // Reads until `in` holds `size` bytes, then runs `then`.
  void fill(std::size_t size, void (*then)(const std::shared_ptr<Conversation>&)) {
    // Has to come before the subtraction below, which would wrap round when more than `size` bytes
    // are already held.
    if (in.size() >= size) return then(shared_from_this());
    boost::asio::async_read(*socket, in, boost::asio::transfer_at_least(size - in.size()),
                            [self = shared_from_this(), size, then](const boost::system::error_code& ec, std::size_t) {
                              if (!ec) self->fill(size, then);
                            });
  }

  std::string held(std::size_t size) const {
    return std::string(boost::asio::buffers_begin(in.data()), boost::asio::buffers_begin(in.data()) + size);
  }

  void read_message() {
    fill(16, [](const std::shared_ptr<Conversation>& self) {
      const std::string head = self->held(16);
      // The first 16 bytes are enough to tell the whole length, which includes them: for a message
      // of 128 bytes with 16 held, fill waits for 112 more. A bad header gives -1 and ends the
      // conversation.
      const gssize size = g_dbus_message_bytes_needed(reinterpret_cast<guchar*>(const_cast<char*>(head.data())), 16, nullptr);
      if (size < 16) return;
      self->fill(static_cast<std::size_t>(size), [](const std::shared_ptr<Conversation>& me) { me->answer_hello(); });
    });
  }

  void answer_hello() {
    const std::string head = held(16);
    // Worked out again because `then` cannot carry the size along; nothing was consumed in
    // between, so the same header is still in front.
    const auto size = static_cast<std::size_t>(
        g_dbus_message_bytes_needed(reinterpret_cast<guchar*>(const_cast<char*>(head.data())), 16, nullptr));
    std::string blob = held(size);
    in.consume(size);
    GDBusMessage* hello = g_dbus_message_new_from_blob(reinterpret_cast<guchar*>(blob.data()), blob.size(),
                                                       G_DBUS_CAPABILITY_FLAGS_NONE, nullptr);
    // A message that cannot be parsed ends the conversation, unanswered and uncounted.
    if (hello == nullptr) return;
    const std::string name = ":1." + std::to_string(hellos->load() + 1);
    GDBusMessage* reply = g_dbus_message_new_method_reply(hello);
    g_dbus_message_set_body(reply, g_variant_new("(s)", name.c_str()));
    // A D-Bus serial may not be zero, and this is the one message the conversation sends.
    g_dbus_message_set_serial(reply, 1);
    gsize length = 0;
    guchar* bytes = g_dbus_message_to_blob(reply, &length, G_DBUS_CAPABILITY_FLAGS_NONE, nullptr);
    std::string out = bytes != nullptr ? std::string(reinterpret_cast<char*>(bytes), length) : std::string();
    g_free(bytes);
    g_object_unref(reply);
    g_object_unref(hello);
    // Counted before the reply is written, so whoever sees the client get its answer finds the
    // count already raised.
    ++*hellos;
    // Then nothing: what comes next is read and left unanswered.
    send(std::move(out), [](const std::shared_ptr<Conversation>& self) { self->drain(); });
  }

  // Goes on reading so that the client's writes do not block on a full socket, and empties the
  // buffer each round so that it does not grow. An error or a closed connection ends it.
  void drain() {
    in.consume(in.size());
    boost::asio::async_read(*socket, in, boost::asio::transfer_at_least(1),
                            [self = shared_from_this()](const boost::system::error_code& ec, std::size_t) {
                              if (!ec) self->drain();
                            });
  }
};

// Binding a Unix socket fails when its path exists, so a file left there is removed first; a
// missing one is no error.
boost::asio::local::stream_protocol::endpoint fresh(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
  return boost::asio::local::stream_protocol::endpoint(path.string());
}

}  // namespace

SilentBus::SilentBus(const std::filesystem::path& path, bool answers_hello) : SilentListener(fresh(path)) {
  if (!answers_hello) {
    open();
    return;
  }
  // Captures the shared counter rather than `this`, so a conversation does not depend on the bus
  // object.
  open([hellos = hellos_](const std::shared_ptr<Socket>& socket) {
    auto talk = std::make_shared<Conversation>();
    talk->socket = socket;
    talk->hellos = hellos;
    // From here the read handler owns the conversation; `talk` itself ends with this callback.
    talk->read_line();
  });
}

}  // namespace bd_test
