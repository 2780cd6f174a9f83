// The gateway link as the rest of the agent sees it: the connection URL built from the
// configuration, and one open WebSocket connection. The WebSocket library stays inside link.cc.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace agent {

namespace net = boost::asio;

// Where a configured gateway URL leads: the pieces of the connection URL.
struct ConnectionURL {
  bool tls = false;       // "wss" rather than "ws"
  std::string authority;  // host and port as written in the configured URL, user info dropped
  std::string host;       // the host alone, without IPv6 brackets: for the resolver and TLS
  std::string port;       // the explicit port, or "80" / "443"
  std::string target;     // "/ws/agent?token=<form-encoded token>"
  std::string url;        // "<scheme>://<authority><target>"; holds the token, never logged
};

// Builds the connection URL for a configured gateway URL and an agent token. An unparsable
// URL gives the parser's error; an empty host is left for the dial to refuse.
base::Result<ConnectionURL> connectionURL(std::string_view gatewayURL, std::string_view token);

// Form encoding of a query value: letters, digits and "-_.~" stay, a space becomes "+", every
// other byte "%XX" with upper-case digits.
std::string formEncode(std::string_view value);

// One open WebSocket connection to a gateway. All of it runs on the agent's event loop; at
// most one read and one write are in flight at a time.
class Conn {
 public:
  virtual ~Conn() = default;
  // The next whole message, text and binary alike.
  virtual net::awaitable<base::Result<std::string>> read() = 0;
  // Writes bytes as one text message.
  virtual net::awaitable<base::Status> writeText(std::string_view bytes) = 0;
  // Closes the TCP (or TLS over TCP) transport without a closing handshake; operations in
  // flight fail.
  virtual void closeTransport() = 0;

  // How far the stream of this connection has got: where what has been written so far ends,
  // and how much of it the gateway's end has acknowledged, both counted in bytes on the wire
  // (encrypted bytes over TLS). After closeTransport, the last figures read before it.
  // nullopt where the transport cannot tell.
  struct Progress {
    std::uint64_t written = 0;
    std::uint64_t acknowledged = 0;
  };
  virtual std::optional<Progress> progress() = 0;
  // Asks the kernel to wake a write only once fewer than lowWater bytes wait unsent (see
  // limitUnsent); a transport without such a queue ignores it.
  virtual void limitUnsent(int /*lowWater*/) {}
  // The gateway's close, once a close frame has come from it: from then on the connection is
  // ending, and the close (its code and reason) is why, whatever a write meets after it.
  virtual std::optional<base::Error> closedByPeer() const = 0;
  // Whether the gateway's close frame came after this side had begun its own close: its
  // answer, sent once it had read everything before that close.
  virtual bool closeAnswered() const { return false; }
  // Sends a close frame and completes once the gateway's answering close has been read, by the
  // read in flight: reads go on meanwhile and return every message the gateway sent before its
  // answer, and the read that meets the answer fails with it. Takes the place of a write: no
  // other write may be in flight, and none may follow. Unbounded: closeTransport ends it. A
  // transport without a closing handshake closes at once, and says so.
  virtual net::awaitable<base::Status> close(std::uint16_t, std::string_view) {
    closeTransport();
    co_return base::Error("closed without a closing handshake");
  }
  // Fails the connection: a close frame (as a write: no other may be in flight) and the
  // transport closed at once, without waiting for an answer.
  virtual net::awaitable<void> fail(std::uint16_t, std::string_view) {
    closeTransport();
    co_return;
  }
  // Whether the last read failed because the message was larger than base::limits'
  // kMessageBound.
  virtual bool oversized() const { return false; }
};

}  // namespace agent
