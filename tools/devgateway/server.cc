// The development gateway's server: the HTTP and WebSocket sessions on loopback, each request
// routed to the API, the agents' link, the page's link or its files.
#include "tools/devgateway/server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <csignal>
#include <deque>
#include <memory>

#include "tools/devgateway/api.h"

namespace devgw {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

constexpr auto nothrow = net::as_tuple(net::use_awaitable);

// Agents send at most 32 KiB of terminal output per message; pages may paste more.
constexpr std::size_t kAgentMessageMax = 1 << 20;
constexpr std::size_t kBrowserMessageMax = 8 << 20;
// A peer that stops reading is dropped rather than let the gateway's memory grow.
constexpr std::size_t kMaxQueued = 64 << 20;

constexpr std::string_view kNoAccessPage =
    "<!doctype html><meta charset=utf-8><title>Access token needed</title>"
    "<p>This page needs its access token. Open the address that the development gateway "
    "printed when it started (it ends in <code>?access=…</code>).</p>\n";

// One accepted WebSocket connection. Writes are queued and go out one at a time, in order.
class WsPeer : public Peer, public std::enable_shared_from_this<WsPeer> {
 public:
  explicit WsPeer(beast::tcp_stream stream) : ws_(std::move(stream)) {}

  websocket::stream<beast::tcp_stream>& ws() { return ws_; }

  void Send(std::string message) override {
    if (closed_) return;
    queued_ += message.size();
    if (queued_ > kMaxQueued) return Close();
    outbox_.push_back(std::move(message));
    if (!writing_) {
      writing_ = true;
      net::co_spawn(ws_.get_executor(), writeLoop(shared_from_this()), net::detached);
    }
  }

  void Close() override {
    if (closed_) return;
    closed_ = true;
    beast::get_lowest_layer(ws_).close();
  }

  // Hands each whole incoming message to onMessage until the connection ends.
  template <class F>
  net::awaitable<void> readLoop(F onMessage) {
    beast::flat_buffer buffer;
    for (;;) {
      auto [ec, n] = co_await ws_.async_read(buffer, nothrow);
      if (ec || closed_) co_return;
      onMessage(std::string_view(static_cast<const char*>(buffer.data().data()), buffer.size()));
      buffer.consume(buffer.size());
    }
  }

 private:
  static net::awaitable<void> writeLoop(std::shared_ptr<WsPeer> self) {
    while (!self->outbox_.empty() && !self->closed_) {
      self->ws_.text(true);
      auto [ec, n] = co_await self->ws_.async_write(net::buffer(self->outbox_.front()), nothrow);
      self->queued_ -= self->outbox_.front().size();
      self->outbox_.pop_front();
      if (ec) self->Close();
    }
    self->outbox_.clear();
    self->queued_ = 0;
    self->writing_ = false;
  }

  websocket::stream<beast::tcp_stream> ws_;
  std::deque<std::string> outbox_;
  std::size_t queued_ = 0;
  bool writing_ = false;
  bool closed_ = false;
};

class Server {
 public:
  Server(const ServerOptions& options, std::uint16_t port, State& state, Hub& hub,
         const WebRoot& web, logging::Logger& logger)
      : options_(options),
        gatewayURL_("http://127.0.0.1:" + std::to_string(port)),
        state_(state),
        hub_(hub),
        web_(web),
        logger_(logger) {}

  net::awaitable<void> acceptLoop(tcp::acceptor& acceptor) {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(nothrow);
      if (ec == net::error::operation_aborted) co_return;
      if (ec) {
        // Out of descriptors, most likely: give connections a moment to end.
        net::steady_timer pause(acceptor.get_executor(), std::chrono::milliseconds(100));
        co_await pause.async_wait(nothrow);
        continue;
      }
      beast::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);  // keystrokes should not wait
      net::co_spawn(acceptor.get_executor(), serveConnection(std::move(socket)), net::detached);
    }
  }

 private:
  using Request = http::request<http::string_body>;
  using Response = http::response<http::string_body>;

  net::awaitable<void> serveConnection(tcp::socket socket) {
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.body_limit(64 * 1024);
      stream.expires_after(std::chrono::seconds(30));
      auto [ec, n] = co_await http::async_read(stream, buffer, parser, nothrow);
      if (ec) co_return;
      Request req = parser.release();
      if (websocket::is_upgrade(req)) {
        co_await upgrade(std::move(stream), std::move(req));
        co_return;
      }
      Response res = answer(req);
      auto [wec, wn] = co_await http::async_write(stream, res, nothrow);
      if (wec || !res.keep_alive()) break;
    }
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  }

  static Response reply(const Request& req, http::status status, std::string_view type,
                        std::string body) {
    Response res(status, req.version());
    res.set(http::field::content_type, type);
    res.set(http::field::cache_control, "no-store");
    res.set("Referrer-Policy", "no-referrer");
    res.set("X-Content-Type-Options", "nosniff");
    res.set("Content-Security-Policy",
            "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
            "frame-ancestors 'none'");
    res.keep_alive(req.keep_alive());
    res.body() = std::move(body);
    res.prepare_payload();
    if (req.method() == http::verb::head) res.body().clear();
    return res;
  }

  Response answer(const Request& req) {
    const std::string_view target = req.target();
    const std::string_view path = TargetPath(target);
    constexpr std::string_view kJSON = "application/json";
    constexpr std::string_view kHTML = "text/html; charset=utf-8";
    constexpr std::string_view kText = "text/plain; charset=utf-8";

    if (path == "/api/v1/agent/register" || path == "/api/v1/agent/reconnect") {
      if (req.method() != http::verb::post) {
        return reply(req, http::status::method_not_allowed, kText, "use POST\n");
      }
      ApiAnswer a = path == "/api/v1/agent/register"
                        ? HandleRegister(state_, hub_, options_.setupKey, gatewayURL_, req.body())
                        : HandleReconnect(state_, gatewayURL_, req[http::field::authorization]);
      if (a.status == 201) logger_.Info("host registered");
      if (a.status == 401) logger_.Warn("api request refused", {{"path", path}});
      return reply(req, static_cast<http::status>(a.status), kJSON, std::move(a.body));
    }
    if (req.method() != http::verb::get && req.method() != http::verb::head) {
      return reply(req, http::status::method_not_allowed, kText, "use GET\n");
    }
    if (path == "/") {
      auto access = QueryParam(target, "access");
      if (!access || !ConstantTimeEqual(state_.accessToken(), *access)) {
        return reply(req, http::status::unauthorized, kHTML, std::string(kNoAccessPage));
      }
    }
    const WebFile* file = web_.Find(path);
    if (file == nullptr) return reply(req, http::status::not_found, kText, "not found\n");
    return reply(req, http::status::ok, file->contentType, file->body);
  }

  // Answers a WebSocket upgrade that is not let through, and ends the connection.
  static net::awaitable<void> refuse(beast::tcp_stream& stream, const Request& req,
                                     http::status status, std::string_view why) {
    Response res = reply(req, status, "text/plain; charset=utf-8", std::string(why) + "\n");
    res.keep_alive(false);
    co_await http::async_write(stream, res, nothrow);  // the connection ends either way
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  }

  static net::awaitable<std::shared_ptr<WsPeer>> accept(beast::tcp_stream stream,
                                                        const Request& req,
                                                        std::size_t messageMax) {
    stream.expires_never();  // the WebSocket stream keeps its own time-outs
    auto peer = std::make_shared<WsPeer>(std::move(stream));
    peer->ws().set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    peer->ws().read_message_max(messageMax);
    auto [ec] = co_await peer->ws().async_accept(req, nothrow);
    if (ec) co_return nullptr;
    co_return peer;
  }

  net::awaitable<void> upgrade(beast::tcp_stream stream, Request req) {
    const std::string_view target = req.target();
    const std::string_view path = TargetPath(target);

    if (path == "/ws/agent") {
      auto token = QueryParam(target, "token");
      const HostRecord* host = token ? state_.FindByToken(*token) : nullptr;
      if (host == nullptr) {
        logger_.Warn("agent refused: invalid token");
        co_return co_await refuse(stream, req, http::status::unauthorized, "invalid agent token");
      }
      const std::string hostID = host->id;
      auto peer = co_await accept(std::move(stream), req, kAgentMessageMax);
      if (!peer) co_return;
      hub_.AgentConnected(hostID, peer.get());
      co_await peer->readLoop(
          [&](std::string_view message) { hub_.AgentMessage(hostID, peer.get(), message); });
      hub_.AgentDisconnected(hostID, peer.get());
      peer->Close();
      co_return;
    }

    if (path == "/ws/browser") {
      auto access = QueryParam(target, "access");
      if (!access || !ConstantTimeEqual(state_.accessToken(), *access)) {
        co_return co_await refuse(stream, req, http::status::unauthorized, "invalid access token");
      }
      // Another site's page running in the same browser must not drive the terminals.
      const std::string_view origin = req[http::field::origin];
      if (!origin.empty() && origin != "http://" + std::string(req[http::field::host])) {
        co_return co_await refuse(stream, req, http::status::forbidden, "foreign origin");
      }
      auto peer = co_await accept(std::move(stream), req, kBrowserMessageMax);
      if (!peer) co_return;
      hub_.BrowserConnected(peer.get());
      co_await peer->readLoop(
          [&](std::string_view message) { hub_.BrowserMessage(peer.get(), message); });
      hub_.BrowserDisconnected(peer.get());
      peer->Close();
      co_return;
    }

    co_await refuse(stream, req, http::status::not_found, "not found");
  }

  const ServerOptions& options_;
  const std::string gatewayURL_;
  State& state_;
  Hub& hub_;
  const WebRoot& web_;
  logging::Logger& logger_;
};

}  // namespace

base::Status Serve(const ServerOptions& options, State& state, Hub& hub, const WebRoot& web,
                   logging::Logger& logger, const std::function<void(std::uint16_t)>& onListening) {
  net::io_context ioc(1);
  const tcp::endpoint endpoint(net::ip::make_address_v4("127.0.0.1"), options.port);
  const std::string where = "listen 127.0.0.1:" + std::to_string(options.port);
  tcp::acceptor acceptor(ioc);
  beast::error_code ec;
  if (acceptor.open(endpoint.protocol(), ec); ec) return base::Error(where + ": " + ec.message());
  acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (acceptor.bind(endpoint, ec); ec) return base::Error(where + ": " + ec.message());
  if (acceptor.listen(net::socket_base::max_listen_connections, ec); ec) {
    return base::Error(where + ": " + ec.message());
  }
  const std::uint16_t port = acceptor.local_endpoint().port();

  Server server(options, port, state, hub, web, logger);
  net::signal_set signals(ioc, SIGINT, SIGTERM);
  signals.async_wait([&](const beast::error_code& err, int) {
    if (err) return;
    logger.Info("stopping");
    ioc.stop();
  });
  net::co_spawn(ioc, server.acceptLoop(acceptor), net::detached);
  onListening(port);
  ioc.run();
  return std::nullopt;
}

}  // namespace devgw
