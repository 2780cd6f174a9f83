// The WebSocket link to the gateway: the connection URL, the dial (resolve, TCP, TLS and the
// opening handshake under one deadline) and the open connection's reads and writes. The only
// file of the agent that sees the WebSocket library.
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cctype>
#include <cstring>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "internal/agent/agent_impl.h"
#include "internal/agent/off_loop.h"
#include "internal/agent/trust.h"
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
// Room for the largest message, a "session.data" of 32768 terminal bytes in base64.
constexpr std::size_t kWriteBuffer = 64 * 1024;

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int unhex(char c) {
  if (isDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

base::Error invalidURL(std::string_view reason) {
  return base::Error("invalid gateway URL: " + std::string(reason));
}

// Checks that every '%' starts a two-digit escape; the first bad one is named.
base::Status checkEscapes(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) {
      return invalidURL("invalid escape \"" + std::string(s.substr(i, 3)) + "\"");
    }
    i += 2;
  }
  return std::nullopt;
}

// A port part is empty, or a colon followed by nothing but digits.
bool validOptionalPort(std::string_view colonPort) {
  if (colonPort.empty()) return true;
  if (colonPort[0] != ':') return false;
  for (char c : colonPort.substr(1)) {
    if (!isDigit(c)) return false;
  }
  return true;
}

// Characters a host may hold as written (besides escapes and bytes beyond ASCII).
bool hostChar(char c) {
  if (isAlpha(c) || isDigit(c) || static_cast<unsigned char>(c) >= 0x80) return true;
  return std::string_view("-_.~!$&'()*+,;=:[]<>\"").find(c) != std::string_view::npos;
}

bool userinfoChar(char c) {
  return isAlpha(c) || isDigit(c) ||
         std::string_view("-._:~!$&'()*+,;=%@").find(c) != std::string_view::npos;
}

// The host with its port, as written, after escapes are decoded.
base::Result<std::string> parseHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    const auto close = host.rfind(']');
    if (close == std::string_view::npos) return invalidURL("missing ']' in host");
    const auto colonPort = host.substr(close + 1);
    if (!validOptionalPort(colonPort)) {
      return invalidURL("invalid port \"" + std::string(colonPort) + "\" after host");
    }
  } else if (const auto colon = host.rfind(':'); colon != std::string_view::npos) {
    const auto colonPort = host.substr(colon);
    if (!validOptionalPort(colonPort)) {
      return invalidURL("invalid port \"" + std::string(colonPort) + "\" after host");
    }
  }
  if (auto err = checkEscapes(host)) return *err;
  std::string out;
  out.reserve(host.size());
  for (std::size_t i = 0; i < host.size(); ++i) {
    if (host[i] == '%') {
      out += static_cast<char>(unhex(host[i + 1]) * 16 + unhex(host[i + 2]));
      i += 2;
      continue;
    }
    if (!hostChar(host[i])) {
      return invalidURL("invalid character \"" + std::string(1, host[i]) + "\" in host name");
    }
    out += host[i];
  }
  return out;
}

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

// The gateway connection's TCP socket. A type of its own so that the WebSocket library's
// closing phase finds the teardown below rather than its own.
class GatewaySocket : public tcp::socket {
 public:
  using tcp::socket::basic_stream_socket;
};

// How long the closing phase waits for the gateway to drop TCP once a close frame has gone out
// (an echo of the gateway's or the agent's own after a protocol error). The library would wait
// for ever; a gateway that keeps the connection open after a close would then hold the read, and
// with it the whole link, with no end.
constexpr auto kCloseGrace = std::chrono::seconds(1);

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
  error_code ignored;
  s.close(ignored);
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
      : tls_(std::move(tls)), ws_(std::forward<Args>(args)...) {}

  websocket::stream<Next>& ws() { return ws_; }

  net::awaitable<base::Result<std::string>> read() override {
    buffer_.clear();
    auto [ec, n] = co_await ws_.async_read(buffer_, net::as_tuple(net::use_awaitable));
    (void)n;
    if (ec) {
      // A close frame from the gateway has been answered by now; its status and reason say
      // more than the read's own error, which over TLS may be a reset.
      if (ec == websocket::error::closed || ws_.reason().code != websocket::close_code::none) {
        co_return base::Error(closeDescription(ws_.reason()));
      }
      co_return base::Error(describe(ec));
    }
    co_return beast::buffers_to_string(buffer_.data());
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
    error_code ignored;
    beast::get_lowest_layer(ws_).close(ignored);
  }

 private:
  std::shared_ptr<ssl::context> tls_;  // outlives the stream that uses it
  websocket::stream<Next> ws_;
  beast::flat_buffer buffer_;
};

using PlainConn = WsConn<GatewaySocket>;
using TlsConn = WsConn<ssl::stream<GatewaySocket>>;

// Name resolution runs on a thread of its own whose result may be abandoned: the system
// resolver cannot be interrupted, and a dial must end at its deadline or on a stop whatever
// the name server does.
net::awaitable<base::Result<std::vector<tcp::endpoint>>> resolve(std::string host,
                                                                 std::string port) {
  unsigned long portNumber = 0;
  for (char c : port) {
    portNumber = portNumber * 10 + static_cast<unsigned long>(c - '0');
    if (portNumber > 65535) co_return base::Error("invalid port " + port);
  }
  error_code ec;
  const auto address = net::ip::make_address(host, ec);
  if (!ec) {
    co_return std::vector<tcp::endpoint>{
        tcp::endpoint(address, static_cast<unsigned short>(portNumber))};
  }

  struct Lookup {
    int rc = 0;
    int err = 0;  // errno, for EAI_SYSTEM
    std::vector<tcp::endpoint> endpoints;
  };
  // Named before it is awaited on: g++ 12 may destroy a temporary in an awaited expression
  // twice.
  std::function<Lookup()> call = [host, port, portNumber] {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    Lookup l;
    l.rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
    l.err = errno;
    for (addrinfo* ai = res; l.rc == 0 && ai != nullptr; ai = ai->ai_next) {
      tcp::endpoint ep;
      if (ai->ai_addrlen > ep.capacity()) continue;
      std::memcpy(ep.data(), ai->ai_addr, ai->ai_addrlen);
      ep.resize(ai->ai_addrlen);
      ep.port(static_cast<unsigned short>(portNumber));
      l.endpoints.push_back(ep);
    }
    if (res != nullptr) ::freeaddrinfo(res);
    return l;
  };
  auto lookup = co_await runOffLoop(std::move(call));
  if (!lookup) co_return base::Error("lookup " + host + ": abandoned");
  if (lookup->rc != 0) {
    const std::string reason = lookup->rc == EAI_SYSTEM
                                   ? base::Reason(lookup->err)
                                   : base::LowerFirst(::gai_strerror(lookup->rc));
    co_return base::Error("lookup " + host + ": " + reason);
  }
  if (lookup->endpoints.empty()) co_return base::Error("lookup " + host + ": no addresses");
  co_return std::move(lookup->endpoints);
}

// Lets the kernel end the connection when the path to the gateway dies without a reset (a NAT
// entry expired, a link down, the gateway's host frozen), which otherwise goes unnoticed for the
// quarter of an hour that the kernel keeps retransmitting. Data left unacknowledged for
// userTimeout ends it; so does a gateway that advertises no room for that long, since it takes
// nothing. An idle connection is probed from keepIdle on, every keepInterval, and ends at the
// first probe userTimeout after the last sign of life. Failures leave the kernel's defaults.
void watchPath(int fd, const DeadPath& d) {
  const int on = 1;
  const auto userTimeout = static_cast<unsigned>(d.userTimeout.count());
  const auto idle = static_cast<int>(d.keepIdle.count());
  const auto interval = static_cast<int>(d.keepInterval.count());
  const int count = d.keepCount;
  ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &userTimeout, sizeof userTimeout);
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
}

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

    auto [ec, ep] = co_await net::async_connect(beast::get_lowest_layer(ws), *endpoints,
                                                net::as_tuple(net::use_awaitable));
    (void)ep;
    if (ec) co_return base::Error(describe(ec));
    // Keystroke echoes and prompts are small messages that must not wait for the
    // acknowledgement of the previous one.
    error_code noDelay;
    beast::get_lowest_layer(ws).set_option(net::ip::tcp::no_delay(true), noDelay);
    watchPath(beast::get_lowest_layer(ws).native_handle(), deadPath);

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

std::string formEncode(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    if (isAlpha(c) || isDigit(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += c;
    } else if (c == ' ') {
      out += '+';
    } else {
      const auto b = static_cast<unsigned char>(c);
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0x0f];
    }
  }
  return out;
}

base::Result<ConnectionURL> connectionURL(std::string_view gatewayURL, std::string_view token) {
  for (char c : gatewayURL) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f) return invalidURL("invalid control character in URL");
  }
  std::string_view rest = gatewayURL;
  if (const auto hash = rest.find('#'); hash != std::string_view::npos) {
    if (auto err = checkEscapes(rest.substr(hash + 1))) return *err;
    rest = rest.substr(0, hash);
  }

  // The scheme: a letter, then letters, digits, "+", "-" or ".", then a colon.
  std::string scheme;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    const char c = rest[i];
    if (isAlpha(c)) continue;
    if (isDigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return invalidURL("missing scheme");
      for (char s : rest.substr(0, i)) {
        scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(s)));
      }
      rest = rest.substr(i + 1);
    }
    break;
  }
  rest = rest.substr(0, rest.find('?'));

  std::string authority;
  const bool rooted = !rest.empty() && rest[0] == '/';
  if (!rooted && scheme.empty()) {
    // "host:port" without a scheme would read as a scheme; a colon before the first slash of
    // a relative reference is refused rather than guessed at.
    if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos) {
      return invalidURL("colon in first path segment");
    }
  }
  if (rooted || scheme.empty()) {
    std::string_view path = rest;
    if (rest.substr(0, 2) == "//" && (!scheme.empty() || rest.substr(0, 3) != "///")) {
      std::string_view auth = rest.substr(2);
      const auto slash = auth.find('/');
      path = slash == std::string_view::npos ? std::string_view() : auth.substr(slash);
      auth = auth.substr(0, slash);
      std::string_view hostPart = auth;
      if (const auto at = auth.rfind('@'); at != std::string_view::npos) {
        hostPart = auth.substr(at + 1);
        for (char c : auth.substr(0, at)) {
          if (!userinfoChar(c)) return invalidURL("invalid user information");
        }
      }
      auto host = parseHost(hostPart);
      if (!host) return host.error();
      authority = std::move(*host);
    }
    if (auto err = checkEscapes(path)) return *err;
  }
  // Otherwise the URL is opaque ("host:port" read as scheme and opaque part): no host.

  ConnectionURL u;
  u.tls = scheme == "https" || scheme == "wss";
  u.authority = authority;
  std::string_view hostPort = u.authority;
  std::string_view port;
  if (!hostPort.empty() && hostPort[0] == '[') {
    const auto close = hostPort.rfind(']');
    port = hostPort.substr(close + 1);
    hostPort = hostPort.substr(1, close - 1);
  } else if (const auto colon = hostPort.rfind(':'); colon != std::string_view::npos) {
    port = hostPort.substr(colon);
    hostPort = hostPort.substr(0, colon);
  }
  if (!port.empty()) port.remove_prefix(1);  // the colon
  u.host = std::string(hostPort);
  u.port = port.empty() ? (u.tls ? "443" : "80") : std::string(port);
  u.target = "/ws/agent?token=" + formEncode(token);
  u.url = std::string(u.tls ? "wss" : "ws") + "://" + u.authority + u.target;
  return u;
}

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
