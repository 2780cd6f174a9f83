// The bench gateway's WebSocket server, synchronous: the bench's thread accepts, reads and
// writes itself. The only file of the bench that sees the WebSocket library.
#include "bench/gateway.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <optional>
#include <stdexcept>

namespace bench {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;

namespace {

template <class Next>
class WsLink final : public Link {
 public:
  template <class... Args>
  explicit WsLink(Args&&... args) : ws_(std::forward<Args>(args)...) {}

  websocket::stream<Next>& ws() { return ws_; }

  void Send(std::string_view text) override {
    ws_.text(true);
    ws_.write(net::buffer(text.data(), text.size()));
  }

  std::string_view Read() override {
    buffer_.clear();
    ws_.read(buffer_);
    const auto d = buffer_.data();
    return {static_cast<const char*>(d.data()), d.size()};
  }

 private:
  websocket::stream<Next> ws_;
  beast::flat_buffer buffer_;
};

}  // namespace

struct Gateway::Impl {
  net::io_context ctx{1};
  std::optional<ssl::context> tls;
  tcp::acceptor acceptor{ctx};
};

Gateway::Gateway(const std::string& certFile, const std::string& keyFile)
    : impl_(std::make_unique<Impl>()) {
  if (!certFile.empty()) {
    impl_->tls.emplace(ssl::context::tls_server);
    impl_->tls->use_certificate_chain_file(certFile);
    impl_->tls->use_private_key_file(keyFile, ssl::context::pem);
  }
  tcp::endpoint ep(net::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(net::socket_base::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
}

Gateway::~Gateway() = default;

std::uint16_t Gateway::port() const { return impl_->acceptor.local_endpoint().port(); }

std::string Gateway::url() const {
  return std::string(impl_->tls ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(port());
}

std::unique_ptr<Link> Gateway::Accept(std::chrono::seconds timeout) {
  pollfd p{impl_->acceptor.native_handle(), POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(timeout.count() * 1000)) != 1) {
    throw std::runtime_error("the agent did not connect to " + url());
  }
  tcp::socket sock(impl_->ctx);
  impl_->acceptor.accept(sock);
  // Keystrokes go out at once, and a stuck agent fails the bench instead of hanging it.
  sock.set_option(tcp::no_delay(true));
  timeval limit{120, 0};
  ::setsockopt(sock.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);

  if (impl_->tls) {
    auto link = std::make_unique<WsLink<ssl::stream<tcp::socket>>>(std::move(sock), *impl_->tls);
    link->ws().next_layer().handshake(ssl::stream_base::server);
    link->ws().accept();
    return link;
  }
  auto link = std::make_unique<WsLink<tcp::socket>>(std::move(sock));
  link->ws().accept();
  return link;
}

}  // namespace bench
