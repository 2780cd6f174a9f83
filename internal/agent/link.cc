// The WebSocket link to the gateway: the dial (resolve, TCP, TLS and the opening handshake under
// one deadline), the open connection's reads and writes, its bounded closing phase, and the
// wording of the library's errors. The only file of the agent that sees the WebSocket library.
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/random.h>
#include <sys/socket.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cctype>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "internal/agent/agent_impl.h"
#include "internal/agent/tcp.h"
#include "internal/agent/trust.h"
#include "internal/base/limits.h"
#include "internal/base/text.h"

namespace agent {

namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;
using boost::system::error_code;

namespace {

// The product token of the opening handshake's User-Agent header.
constexpr std::string_view kUserAgent = "agent";
// Room for the largest message, a "session.data" of one piece of terminal bytes in base64.
constexpr std::size_t kWriteBuffer = 64 * 1024;
static_assert(kWriteBuffer >= (base::limits::kPiece + 2) / 3 * 4 + 1024);

// The description of a library error as this system words its errors: lower case first,
// unless the first word is a name ("WebSocket").
std::string describe(const error_code& ec) { return base::LowerFirst(ec.message()); }

// The meaning that RFC 6455 gives a close status code, where it gives one.
std::string_view closeMeaning(std::uint16_t code) {
  switch (code) {
    case 1000:
      return "normal closure";
    case 1001:
      return "going away";
    case 1002:
      return "protocol error";
    case 1003:
      return "unsupported data";
    case 1005:
      return "no status received";
    case 1006:
      return "abnormal closure";
    case 1007:
      return "invalid frame payload data";
    case 1008:
      return "policy violation";
    case 1009:
      return "message too big";
    case 1010:
      return "mandatory extension";
    case 1011:
      return "internal server error";
    case 1015:
      return "TLS handshake failure";
    default:
      return {};
  }
}

std::string closeDescription(const websocket::close_reason& cr) {
  // A close frame without a status is reported with the code RFC 6455 reserves for that.
  const std::uint16_t code = cr.code == websocket::close_code::none ? 1005 : cr.code;
  std::string s = "websocket: closed by peer with status " + std::to_string(code);
  if (auto meaning = closeMeaning(code); !meaning.empty()) {
    s.append(" (").append(meaning).append(")");
  }
  if (!cr.reason.empty()) s.append(": ").append(cr.reason.data(), cr.reason.size());
  return s;
}

// A close frame as a client sends it: the status, the reason cut to what a control frame holds,
// masked with a key of its own. The library sends a close only as its closing handshake, which
// discards every message that comes before the answer; this one goes out as any write does, and
// the reads go on.
std::string closeFrame(std::uint16_t code, std::string_view reason) {
  std::string payload;
  payload += static_cast<char>(code >> 8);
  payload += static_cast<char>(code & 0xff);
  payload.append(reason.substr(0, 123));
  std::array<unsigned char, 4> key{};
  if (::getrandom(key.data(), key.size(), GRND_NONBLOCK) != static_cast<ssize_t>(key.size())) {
    const auto now =
        static_cast<std::uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    std::memcpy(key.data(), &now, key.size());
  }
  std::string frame;
  frame += static_cast<char>(0x88);  // the last frame of a close
  frame += static_cast<char>(0x80 | payload.size());
  frame.append(reinterpret_cast<const char*>(key.data()), key.size());
  for (std::size_t i = 0; i < payload.size(); ++i) {
    frame += static_cast<char>(payload[i] ^ static_cast<char>(key[i % 4]));
  }
  return frame;
}

// The gateway connection's TCP socket. A type of its own so that the WebSocket library's
// closing phase finds the teardown below rather than its own.
class GatewaySocket : public tcp::socket {
 public:
  using tcp::socket::basic_stream_socket;

  // The stream's progress, read afresh while the socket is open; once it is closed, the last
  // figures read before.
  std::optional<Conn::Progress> progress() {
    if (is_open()) {
      Conn::Progress now;
      if (streamProgress(native_handle(), now.written, now.acknowledged)) last_ = now;
    }
    return last_;
  }
  // Closes the socket, keeping its last progress.
  void closeKeepingProgress() {
    progress();
    error_code ignored;
    close(ignored);
  }

 private:
  std::optional<Conn::Progress> last_;
};

// How long the closing phase waits for the gateway to drop TCP once a close frame has come or
// gone out (limits.h says why it is bounded).
constexpr auto kCloseGrace = base::limits::kCloseGrace;

net::awaitable<void> sleepFor(std::chrono::milliseconds d) {
  net::steady_timer t(co_await net::this_coro::executor, d);
  co_await t.async_wait(net::as_tuple(net::use_awaitable));
}

// Reads and discards until the gateway ends the stream.
net::awaitable<void> drain(GatewaySocket& s) {
  std::array<char, 2048> buf;
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(net::buffer(buf), net::as_tuple(net::use_awaitable));
    (void)n;
    if (ec) co_return;
  }
}

// The end of the closing phase: TLS's close_notify where there is TLS, then the wait for the
// gateway to drop TCP, together within the grace; then the socket is closed whatever the gateway
// did. Never throws.
net::awaitable<error_code> closeWithin(GatewaySocket& s, ssl::stream<GatewaySocket>* tls) {
  using namespace net::experimental::awaitable_operators;
  try {
    auto deadline = std::chrono::steady_clock::now() + kCloseGrace;
    if (tls != nullptr) {
      auto shutdown = [tls]() -> net::awaitable<void> {
        co_await tls->async_shutdown(net::as_tuple(net::use_awaitable));
      };
      co_await (shutdown() || sleepFor(kCloseGrace));
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() > 0) co_await (drain(s) || sleepFor(left));
  } catch (const std::exception&) {
    // The socket is closed below all the same.
  }
  s.closeKeepingProgress();
  co_return error_code{};
}

// Runs closeWithin for the library, whose handler takes the error alone.
template <class Handler>
void teardownWithin(GatewaySocket& s, ssl::stream<GatewaySocket>* tls, Handler&& handler) {
  net::co_spawn(s.get_executor(), closeWithin(s, tls),
                [h = std::forward<Handler>(handler)](std::exception_ptr, error_code ec) mutable {
                  std::move(h)(ec);
                });
}

template <class Handler>
void async_teardown(beast::role_type, GatewaySocket& s, Handler&& handler) {
  teardownWithin(s, nullptr, std::forward<Handler>(handler));
}

template <class Handler>
void async_teardown(beast::role_type, ssl::stream<GatewaySocket>& s, Handler&& handler) {
  teardownWithin(s.next_layer(), &s, std::forward<Handler>(handler));
}

template <class Next>
class WsConn final : public Conn {
 public:
  template <class... Args>
  explicit WsConn(std::shared_ptr<ssl::context> tls, Args&&... args)
      : tls_(std::move(tls)),
        ws_(std::forward<Args>(args)...),
        closeDeadline_(ws_.get_executor()),
        transportClosed_(ws_.get_executor()) {
    // A close frame from the gateway starts the closing phase's bound at once, also while a
    // write waits for a gateway that has stopped reading: the library answers the close only
    // after that write, and the read that reports the close would wait with it.
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind != websocket::frame_type::close || closedByPeer_) return;
      closedByPeer_ = true;
      answered_ = closing_;
      if (closing_) {
        // The answer to this side's close: the closing handshake is over, and the library, which
        // has not seen that close go out, must not send one of its own. The read that met the
        // answer fails with it.
        closeTransport();
        return;
      }
      closeDeadline_.expires_after(kCloseGrace);
      // The connection may be gone when the handler runs: destroying the timer cancels only a
      // wait still pending, not one that has expired and waits in the loop's queue to run (as
      // when the deadline falls in the same turn of the loop as the read that ends the
      // connection). The handler touches the connection only while its token lives.
      closeDeadline_.async_wait([this, alive = std::weak_ptr<const bool>(alive_)](error_code ec) {
        if (!ec && !alive.expired()) closeTransport();
      });
    });
  }

  websocket::stream<Next>& ws() { return ws_; }

  net::awaitable<base::Result<std::string>> read() override {
    buffer_.clear();
    // A piece at a time, so that a message over the bound is refused before it is held whole.
    do {
      auto [ec, n] = co_await ws_.async_read_some(buffer_, 0, net::as_tuple(net::use_awaitable));
      (void)n;
      if (ec) {
        // A close frame from the gateway has been answered by now; its status and reason say
        // more than the read's own error, which over TLS may be a reset.
        if (ec == websocket::error::closed || ws_.reason().code != websocket::close_code::none) {
          co_return base::Error(closeDescription(ws_.reason()));
        }
        co_return base::Error(describe(ec));
      }
      if (buffer_.size() > base::limits::kMessageBound) {
        oversized_ = true;
        buffer_.clear();
        buffer_.shrink_to_fit();
        co_return base::Error("message too big: over " +
                              std::to_string(base::limits::kMessageBound) + " bytes");
      }
    } while (!ws_.is_message_done());
    // With room past its end for the reader to parse it where it lies.
    std::string message;
    message.reserve(buffer_.size() + proto::kReadPadding);
    message.assign(static_cast<const char*>(buffer_.data().data()), buffer_.size());
    // A paste of megabytes grows the buffer to its size; it is not kept that large for the
    // keystrokes that follow.
    if (buffer_.capacity() > base::limits::kTrimAfter) {
      buffer_.clear();
      buffer_.shrink_to_fit();
    }
    co_return message;
  }

  net::awaitable<base::Status> writeText(std::string_view bytes) override {
    ws_.text(true);
    auto [ec, n] = co_await ws_.async_write(net::buffer(bytes.data(), bytes.size()),
                                            net::as_tuple(net::use_awaitable));
    (void)n;
    if (ec) co_return base::Error(describe(ec));
    co_return std::nullopt;
  }

  void closeTransport() override {
    beast::get_lowest_layer(ws_).closeKeepingProgress();
    closed_ = true;
    transportClosed_.cancel();
  }

  std::optional<Progress> progress() override { return beast::get_lowest_layer(ws_).progress(); }

  void limitUnsent(int lowWater) override {
    auto& socket = beast::get_lowest_layer(ws_);
    if (socket.is_open()) agent::limitUnsent(socket.native_handle(), lowWater);
  }

  std::optional<base::Error> closedByPeer() const override {
    if (!closedByPeer_) return std::nullopt;
    return base::Error(closeDescription(ws_.reason()));
  }

  bool closeAnswered() const override { return answered_; }

  net::awaitable<base::Status> close(std::uint16_t code, std::string_view reason) override {
    if (base::Status failed = co_await writeClose(code, reason)) {
      closeTransport();
      co_return failed;
    }
    // The reads go on, and the one that meets the answer closes the transport.
    while (!closed_) {
      transportClosed_.expires_at(std::chrono::steady_clock::time_point::max());
      co_await transportClosed_.async_wait(net::as_tuple(net::use_awaitable));
    }
    if (!answered_) co_return base::Error("closed without an answer");
    co_return std::nullopt;
  }

  net::awaitable<void> fail(std::uint16_t code, std::string_view reason) override {
    co_await writeClose(code, reason);
    closeTransport();
  }

  bool oversized() const override { return oversized_; }

 private:
  // Writes a close frame below the library, which reads on as if none had gone out: the one
  // write in flight, as the caller sees to; the library writes only the pong of a ping it
  // reads meanwhile, a frame too small to be split (and over TLS a record of its own), before
  // or after this one.
  net::awaitable<base::Status> writeClose(std::uint16_t code, std::string_view reason) {
    closing_ = true;
    const std::string frame = closeFrame(code, reason);
    auto [ec, n] = co_await net::async_write(ws_.next_layer(), net::buffer(frame),
                                             net::as_tuple(net::use_awaitable));
    (void)n;
    if (ec) co_return base::Error(describe(ec));
    co_return std::nullopt;
  }

  std::shared_ptr<ssl::context> tls_;  // outlives the stream that uses it
  websocket::stream<Next> ws_;
  beast::flat_buffer buffer_;
  bool closedByPeer_ = false;
  bool closing_ = false;   // this side's close has begun
  bool answered_ = false;  // the gateway's close came after it
  bool oversized_ = false;
  net::steady_timer closeDeadline_;
  // closeTransport has been called, and the wait of close for it.
  bool closed_ = false;
  net::steady_timer transportClosed_;
  // Lives exactly as long as the connection, for handlers that may run after it.
  std::shared_ptr<const bool> alive_ = std::make_shared<const bool>(true);
};

using PlainConn = WsConn<GatewaySocket>;
using TlsConn = WsConn<ssl::stream<GatewaySocket>>;

// The handshake request carries exactly these headers in this order; the key is the one the
// library made, since it checks the answer against it.
void decorate(websocket::request_type& req) {
  const std::string host(req[http::field::host]);
  const std::string key(req[http::field::sec_websocket_key]);
  req.clear();
  req.insert(http::field::host, host);
  req.insert(http::field::user_agent, kUserAgent);
  req.insert(http::field::connection, "Upgrade");
  req.insert(http::field::sec_websocket_key, key);
  req.insert(http::field::sec_websocket_version, "13");
  req.insert(http::field::upgrade, "websocket");
}

// Resolve, TCP, TLS for "wss", and the opening handshake. Never throws: the deadline and the
// stop cancel it, and a cancelled coroutine throws at its next step.
template <class C>
net::awaitable<base::Result<std::shared_ptr<Conn>>> open(std::shared_ptr<C> c, ConnectionURL u,
                                                         DeadPath deadPath) {
  std::string failure;
  try {
    auto& ws = c->ws();
    auto endpoints = co_await resolve(u.host, u.port);
    if (!endpoints) co_return endpoints.error();

    // Each address in turn, on a socket marked close-on-exec as soon as it is opened (the
    // library's connect over a list of addresses leaves it inheritable): the first that connects
    // is kept, else the last failure is reported.
    auto& socket = beast::get_lowest_layer(ws);
    error_code ec;
    for (const auto& endpoint : *endpoints) {
      error_code ignored;
      socket.close(ignored);
      socket.open(endpoint.protocol(), ec);
      if (ec) continue;
      ::fcntl(socket.native_handle(), F_SETFD, FD_CLOEXEC);
      std::tie(ec) = co_await socket.async_connect(endpoint, net::as_tuple(net::use_awaitable));
      if (!ec) break;
    }
    if (ec) co_return base::Error(describe(ec));
    // Keystroke echoes and prompts are small messages that must not wait for the
    // acknowledgement of the previous one.
    error_code noDelay;
    beast::get_lowest_layer(ws).set_option(net::ip::tcp::no_delay(true), noDelay);
    watchPath(beast::get_lowest_layer(ws).native_handle(), deadPath);
    limitUnsent(beast::get_lowest_layer(ws).native_handle());

    if constexpr (std::is_same_v<C, TlsConn>) {
      auto& tls = ws.next_layer();
      error_code notIP;
      net::ip::make_address(u.host, notIP);
      // Server names are for host names only; an address is checked against the certificate's
      // IP entries.
      if (notIP && !SSL_set_tlsext_host_name(tls.native_handle(), u.host.c_str())) {
        co_return base::Error("tls: cannot set server name");
      }
      tls.set_verify_mode(ssl::verify_peer);
      tls.set_verify_callback(ssl::host_name_verification(u.host));
      // Asio asks the TLS library to free its record buffers whenever they empty, which
      // suits a server holding many idle connections; the agent has one, busy with output, and
      // would otherwise allocate and free a 16 KiB buffer for every message it sends.
      SSL_clear_mode(tls.native_handle(), SSL_MODE_RELEASE_BUFFERS);
      auto [tlsErr] =
          co_await tls.async_handshake(ssl::stream_base::client, net::as_tuple(net::use_awaitable));
      if (tlsErr) co_return base::Error("tls: " + describe(tlsErr));
    }

    ws.set_option(websocket::stream_base::decorator(decorate));
    // The bound on a message is the read's own (kMessageBound), with a close of its own.
    ws.read_message_max(0);
    ws.auto_fragment(false);
    // A whole message, masked, leaves in one write (over TLS, in one record where it fits)
    // rather than in pieces of the library's default 4 KiB.
    ws.write_buffer_bytes(kWriteBuffer);
    auto [wsErr] =
        co_await ws.async_handshake(u.authority, u.target, net::as_tuple(net::use_awaitable));
    if (wsErr == websocket::condition::handshake_failed) {
      co_return base::Error("websocket: bad handshake");
    }
    if (wsErr) co_return base::Error(describe(wsErr));

    // No deadline on reads or writes from here on: a dead path is the kernel's to notice (see
    // watchPath), and the closing phase is bounded by the teardown above.
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = websocket::stream_base::none();
    timeouts.idle_timeout = websocket::stream_base::none();
    timeouts.keep_alive_pings = false;
    ws.set_option(timeouts);
    co_return std::shared_ptr<Conn>(std::move(c));
  } catch (const std::exception& e) {
    failure = e.what();
  }
  co_return base::Error(failure);
}

// open, unless the budget runs out or stop comes first.
template <class C>
net::awaitable<base::Result<std::shared_ptr<Conn>>> openWithin(std::shared_ptr<C> c,
                                                               ConnectionURL u,
                                                               std::chrono::milliseconds budget,
                                                               DeadPath deadPath, StopToken& stop) {
  using namespace net::experimental::awaitable_operators;
  auto outcome =
      co_await (open(std::move(c), std::move(u), deadPath) || sleepFor(budget) || stop.Wait());
  switch (outcome.index()) {
    case 0:
      co_return std::move(std::get<0>(outcome));
    case 1:
      co_return base::Error("timed out");
    default:
      co_return base::Error("stopped");
  }
}

}  // namespace

net::awaitable<base::Result<std::shared_ptr<Conn>>> AgentImpl::dial(StopToken& stop,
                                                                    std::string gatewayURL) {
  // Build the connection URL.
  auto u = connectionURL(gatewayURL, cfg_.AgentToken);
  if (!u) co_return u.error();
  const std::string context = "dial " + u->authority;
  if (u->host.empty()) co_return base::Error::Wrap(context, base::Error("no host in gateway URL"));

  // Open the connection: the whole of it within the budget, and not beyond a stop.
  base::Result<std::shared_ptr<Conn>> conn = base::Error("not dialled");
  if (u->tls) {
    auto tls = std::make_shared<ssl::context>(ssl::context::tls_client);
    // The roots wherever this host's distribution keeps them; none is an error here, not a
    // verification that fails later for want of them.
    if (auto roots = LoadTrustStore(tls->native_handle())) {
      co_return base::Error::Wrap(context, base::Error::Wrap("tls", *roots));
    }
    auto c = std::make_shared<TlsConn>(tls, ex_, *tls);
    conn = co_await openWithin(std::move(c), *u, timings_.dial, timings_.deadPath, stop);
  } else {
    auto c = std::make_shared<PlainConn>(nullptr, ex_);
    conn = co_await openWithin(std::move(c), *u, timings_.dial, timings_.deadPath, stop);
  }

  // Failures name the gateway's host and port, never the token.
  if (!conn) co_return base::Error::Wrap(context, conn.error());
  co_return conn;
}

}  // namespace agent
