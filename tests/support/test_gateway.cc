// The scripted test gateway. Everything that touches a socket runs on the gateway's own event
// loop; the test's thread posts its requests there and reads the recorded state under a lock.
#include "tests/support/test_gateway.h"

#include <fcntl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/system/system_error.hpp>
#include <cstdlib>
#include <deque>
#include <future>
#include <stdexcept>

namespace testsupport {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;

namespace {

// The library opens its sockets without close-on-exec; an agent program that a test starts would
// inherit them, and a listener it inherits goes on listening when the gateway closes its own.
void closeOnExec(int fd) { ::fcntl(fd, F_SETFD, FD_CLOEXEC); }

}  // namespace

std::vector<GatewayMessage> GatewayState::OfType(const std::string& type) const {
  std::vector<GatewayMessage> out;
  const std::string needle = "\"type\":\"" + type + "\"";
  for (const auto& m : messages) {
    if (m.data.find(needle) != std::string::npos) out.push_back(m);
  }
  return out;
}

// One accepted connection, seen from the gateway's loop.
class GatewayConn {
 public:
  virtual ~GatewayConn() = default;
  enum class Kind { kText, kBinary, kRaw };
  virtual void enqueue(Kind kind, std::string bytes) = 0;
  virtual void drop(bool reset) = 0;
};

struct TestGateway::Impl {
  net::io_context ctx{1};
  // The loop runs even while nothing listens or is connected.
  net::executor_work_guard<net::io_context::executor_type> work = net::make_work_guard(ctx);
  std::optional<ssl::context> tls;
  tcp::acceptor acceptor{ctx};
  // While the gateway does not listen, its port stays bound here, never listening: a dial is
  // refused as before, but nothing else can take the port in the meantime, not even as the
  // local end of a dial, and the gateway can listen there again.
  tcp::acceptor held{ctx};
  std::uint16_t port = 0;

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  GatewayState state;                // guarded by mu
  Answer answer = Answer::kUpgrade;  // guarded by mu

  // The loop's own: every connection still in progress, and the latest upgraded one.
  std::map<int, std::shared_ptr<GatewayConn>> conns;
  int latest = -1;

  std::thread thread;

  template <class F>
  void onLoop(F f) {
    std::promise<void> done;
    net::post(ctx, [&] {
      f();
      done.set_value();
    });
    done.get_future().wait();
  }

  template <class F>
  void record(F f) {
    {
      std::lock_guard lock(mu);
      f(state);
    }
    cv.notify_all();
  }

  void listen(std::uint16_t wanted) {
    tcp::endpoint ep(net::ip::make_address("127.0.0.1"), wanted);
    acceptor.open(ep.protocol());
    closeOnExec(acceptor.native_handle());
    acceptor.set_option(net::socket_base::reuse_address(true));
    acceptor.bind(ep);
    acceptor.listen();
    port = acceptor.local_endpoint().port();
    net::co_spawn(ctx, acceptLoop(), net::detached);
  }

  net::awaitable<void> acceptLoop();
};

namespace {

template <class Next>
class Conn final : public GatewayConn, public std::enable_shared_from_this<Conn<Next>> {
 public:
  template <class... Args>
  Conn(TestGateway::Impl* g, int serial, Args&&... args)
      : g_(g), serial_(serial), ws_(std::forward<Args>(args)...) {}

  net::awaitable<void> run() {
    auto self = this->shared_from_this();
    if constexpr (!std::is_same_v<Next, tcp::socket>) {
      auto [ec] = co_await ws_.next_layer().async_handshake(ssl::stream_base::server,
                                                            net::as_tuple(net::use_awaitable));
      if (ec) co_return finish("tls: " + ec.message());
    }
    std::string raw;
    auto [ec, n] = co_await net::async_read_until(ws_.next_layer(), net::dynamic_buffer(raw),
                                                  "\r\n\r\n", net::as_tuple(net::use_awaitable));
    if (ec) co_return finish("request: " + ec.message());
    const std::string head = raw.substr(0, n);
    TestGateway::Answer answer;
    {
      std::lock_guard lock(g_->mu);
      answer = g_->answer;
    }
    g_->record([&](GatewayState& s) { s.requests.push_back(head); });

    if (answer != TestGateway::Answer::kUpgrade) {
      if (answer == TestGateway::Answer::kReply200) {
        const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
        co_await net::async_write(ws_.next_layer(), net::buffer(reply),
                                  net::as_tuple(net::use_awaitable));
      }
      // Holds the connection until the client leaves.
      char sink[512];
      for (;;) {
        auto [rerr, m] = co_await ws_.next_layer().async_read_some(
            net::buffer(sink), net::as_tuple(net::use_awaitable));
        (void)m;
        if (rerr) co_return finish("not upgraded: " + rerr.message());
      }
    }

    http::request_parser<http::empty_body> parser;
    parser.eager(true);
    beast::error_code pec;
    parser.put(net::buffer(head), pec);
    if (pec || !parser.is_done()) co_return finish("bad request");
    auto [aerr] = co_await ws_.async_accept(parser.get(), net::as_tuple(net::use_awaitable));
    if (aerr) co_return finish("accept: " + aerr.message());
    ws_.control_callback([g = g_](websocket::frame_type kind, std::string_view payload) {
      g->record([&](GatewayState& s) {
        if (kind == websocket::frame_type::pong) s.pongFrames.emplace_back(payload);
        if (kind == websocket::frame_type::ping) ++s.pingFrames;
      });
    });
    g_->conns[serial_] = self;
    g_->latest = serial_;
    g_->record([&](GatewayState& s) { s.open[serial_] = true; });

    for (;;) {
      beast::flat_buffer buffer;
      auto [rerr, m] = co_await ws_.async_read(buffer, net::as_tuple(net::use_awaitable));
      (void)m;
      if (rerr) {
        const auto code = ws_.reason().code;
        g_->record([&](GatewayState& s) {
          if (code != websocket::close_code::none) s.closes[serial_] = code;
        });
        co_return finish(rerr.message());
      }
      GatewayMessage msg{serial_, !ws_.got_text(), beast::buffers_to_string(buffer.data())};
      g_->record([&](GatewayState& s) { s.messages.push_back(std::move(msg)); });
    }
  }

  void enqueue(Kind kind, std::string bytes) override {
    out_.emplace_back(kind, std::move(bytes));
    if (!writing_) net::co_spawn(g_->ctx, writer(this->shared_from_this()), net::detached);
  }

  void drop(bool reset) override {
    beast::error_code ignored;
    auto& sock = beast::get_lowest_layer(ws_);
    if (reset) sock.set_option(net::socket_base::linger(true, 0), ignored);
    sock.close(ignored);
  }

 private:
  void finish(const std::string& why) {
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).close(ignored);
    g_->conns.erase(serial_);
    g_->record([&](GatewayState& s) {
      if (s.open.count(serial_) != 0) s.open[serial_] = false;
      s.ended[serial_] = why;
    });
  }

  static net::awaitable<void> writer(std::shared_ptr<Conn> self) {
    self->writing_ = true;
    while (!self->out_.empty()) {
      auto [kind, bytes] = std::move(self->out_.front());
      self->out_.pop_front();
      beast::error_code ec;
      std::size_t n = 0;
      if (kind == Kind::kRaw) {
        std::tie(ec, n) = co_await net::async_write(self->ws_.next_layer(), net::buffer(bytes),
                                                    net::as_tuple(net::use_awaitable));
      } else {
        self->ws_.binary(kind == Kind::kBinary);
        std::tie(ec, n) =
            co_await self->ws_.async_write(net::buffer(bytes), net::as_tuple(net::use_awaitable));
      }
      if (ec) break;
    }
    self->out_.clear();
    self->writing_ = false;
  }

  TestGateway::Impl* g_;
  int serial_;
  websocket::stream<Next> ws_;
  std::deque<std::pair<Kind, std::string>> out_;
  bool writing_ = false;
};

}  // namespace

net::awaitable<void> TestGateway::Impl::acceptLoop() {
  for (;;) {
    auto [ec, sock] = co_await acceptor.async_accept(net::as_tuple(net::use_awaitable));
    if (ec) {
      if (!acceptor.is_open()) co_return;
      continue;
    }
    closeOnExec(sock.native_handle());
    int serial = 0;
    record([&](GatewayState& s) { serial = s.connections++; });
    if (tls) {
      auto c =
          std::make_shared<Conn<ssl::stream<tcp::socket>>>(this, serial, std::move(sock), *tls);
      net::co_spawn(ctx, c->run(), net::detached);
    } else {
      auto c = std::make_shared<Conn<tcp::socket>>(this, serial, std::move(sock));
      net::co_spawn(ctx, c->run(), net::detached);
    }
  }
}

TestGateway::TestGateway(std::string certFile, std::string keyFile) : impl_(new Impl) {
  if (!certFile.empty()) {
    tls_ = true;
    impl_->tls.emplace(ssl::context::tls_server);
    impl_->tls->use_certificate_chain_file(certFile);
    impl_->tls->use_private_key_file(keyFile, ssl::context::pem);
  }
  impl_->listen(0);
  port_ = impl_->port;
  impl_->thread = std::thread([this] { impl_->ctx.run(); });
}

TestGateway::~TestGateway() {
  impl_->onLoop([this] {
    beast::error_code ignored;
    impl_->acceptor.close(ignored);
    impl_->held.close(ignored);
    for (auto& [serial, c] : impl_->conns) c->drop(false);
  });
  impl_->ctx.stop();
  impl_->thread.join();
}

std::string TestGateway::url() const {
  return std::string(tls_ ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(port_);
}

void TestGateway::SetAnswer(Answer answer) {
  std::lock_guard lock(impl_->mu);
  impl_->answer = answer;
}

void TestGateway::Listen(bool on) {
  beast::error_code failed;
  impl_->onLoop([this, on, &failed] {
    beast::error_code ignored;
    if (!on) {
      if (!impl_->acceptor.is_open()) return;
      impl_->acceptor.close(ignored);
      // The connections still open or in TIME_WAIT hold the port too; like the listener, the
      // held socket shares it with them.
      impl_->held = tcp::acceptor(impl_->ctx);
      impl_->held.open(tcp::v4(), failed);
      if (!failed) closeOnExec(impl_->held.native_handle());
      if (!failed) impl_->held.set_option(net::socket_base::reuse_address(true), failed);
      if (!failed) {
        impl_->held.bind(tcp::endpoint(net::ip::make_address("127.0.0.1"), port_), failed);
      }
    } else if (!impl_->acceptor.is_open()) {
      impl_->acceptor = tcp::acceptor(impl_->ctx);
      try {
        impl_->listen(port_);
      } catch (const boost::system::system_error& e) {
        failed = e.code();
      }
      impl_->held.close(ignored);
    }
  });
  if (failed) throw boost::system::system_error(failed, "test gateway: listen");
}

GatewayState TestGateway::state() const {
  std::lock_guard lock(impl_->mu);
  return impl_->state;
}

bool TestGateway::WaitFor(const std::function<bool(const GatewayState&)>& pred,
                          std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] { return pred(impl_->state); });
}

std::optional<GatewayMessage> TestGateway::WaitForType(const std::string& type, std::size_t nth,
                                                       std::chrono::milliseconds timeout) const {
  std::optional<GatewayMessage> found;
  WaitFor(
      [&](const GatewayState& s) {
        auto all = s.OfType(type);
        if (all.size() <= nth) return false;
        found = all[nth];
        return true;
      },
      timeout);
  return found;
}

namespace {

void onLatest(TestGateway::Impl& g, const std::function<void(GatewayConn&)>& f) {
  g.onLoop([&] {
    auto it = g.conns.find(g.latest);
    if (it == g.conns.end()) throw std::runtime_error("test gateway: no open connection");
    f(*it->second);
  });
}

}  // namespace

void TestGateway::Send(const std::string& text) {
  onLatest(*impl_, [&](GatewayConn& c) { c.enqueue(GatewayConn::Kind::kText, text); });
}

void TestGateway::SendBinary(const std::string& bytes) {
  onLatest(*impl_, [&](GatewayConn& c) { c.enqueue(GatewayConn::Kind::kBinary, bytes); });
}

void TestGateway::SendRaw(const std::string& bytes) {
  onLatest(*impl_, [&](GatewayConn& c) { c.enqueue(GatewayConn::Kind::kRaw, bytes); });
}

void TestGateway::SendClose(std::uint16_t code, const std::string& reason) {
  std::string payload;
  payload += static_cast<char>(code >> 8);
  payload += static_cast<char>(code & 0xff);
  payload += reason;
  SendRaw(Frame(0x88, payload));
}

void TestGateway::Drop(bool reset) {
  onLatest(*impl_, [&](GatewayConn& c) { c.drop(reset); });
}

std::string TestGateway::Frame(std::uint8_t firstByte, const std::string& payload) {
  std::string f;
  f += static_cast<char>(firstByte);
  const std::uint64_t n = payload.size();
  if (n < 126) {
    f += static_cast<char>(n);
  } else if (n < 65536) {
    f += static_cast<char>(126);
    f += static_cast<char>(n >> 8);
    f += static_cast<char>(n & 0xff);
  } else {
    f += static_cast<char>(127);
    for (int shift = 56; shift >= 0; shift -= 8) f += static_cast<char>((n >> shift) & 0xff);
  }
  return f + payload;
}

TestCertificate MakeCertificate(const std::string& dir) {
  TestCertificate c{dir + "/cert.pem", dir + "/key.pem"};
  const std::string cmd =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
      " -subj /CN=localhost -addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout '" +
      c.key + "' -out '" + c.cert + "' >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("openssl req failed");
  return c;
}

}  // namespace testsupport
