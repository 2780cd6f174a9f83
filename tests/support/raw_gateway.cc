// The raw-socket gateway. Each connection's thread owns its socket: it reads, and it alone
// closes the socket when the connection ends, so a test thread writing at the same moment never
// writes to a reused descriptor (writes check, under the connection's lock, that it is open).
#include "tests/support/raw_gateway.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <stdexcept>

namespace testsupport {

namespace {

constexpr std::string_view kGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The value of a header in a request head, or the empty text.
std::string header(const std::string& head, std::string_view name) {
  const std::string lowered = lower(head);
  const std::string needle = "\r\n" + lower(name) + ":";
  const auto at = lowered.find(needle);
  if (at == std::string::npos) return {};
  auto start = at + needle.size();
  const auto end = head.find("\r\n", start);
  while (start < end && (head[start] == ' ' || head[start] == '\t')) ++start;
  auto stop = end;
  while (stop > start && (head[stop - 1] == ' ' || head[stop - 1] == '\t')) --stop;
  return head.substr(start, stop - start);
}

std::string acceptKey(const std::string& key) {
  const std::string joined = key + std::string(kGuid);
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(joined.data()), joined.size(), digest);
  unsigned char out[64];
  const int n = EVP_EncodeBlock(out, digest, SHA_DIGEST_LENGTH);
  return std::string(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
}

// The session identifier of a "session.data" message, if it is one.
std::optional<std::string> dataSession(const std::string& text) {
  if (text.find("\"type\":\"session.data\"") == std::string::npos) return std::nullopt;
  const std::string_view key = "\"session_id\":\"";
  const auto at = text.find(key);
  if (at == std::string::npos) return std::nullopt;
  const auto start = at + key.size();
  const auto end = text.find('"', start);
  if (end == std::string::npos) return std::nullopt;
  return text.substr(start, end - start);
}

// A TCP socket bound to 127.0.0.1:port (0: a port of the system's choosing), close-on-exec, that
// shares the port with the connections still holding it; -1 if it cannot be bound.
int bindLoopback(std::uint16_t port, int flags) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | flags, 0);
  if (fd < 0) return -1;
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

std::vector<RawMessage> RawState::OfType(const std::string& type) const {
  std::vector<RawMessage> out;
  const std::string needle = "\"type\":\"" + type + "\"";
  for (const auto& m : messages) {
    if (m.data.find(needle) != std::string::npos) out.push_back(m);
  }
  return out;
}

struct RawGateway::Conn {
  int serial = 0;
  int fd = -1;
  SSL* ssl = nullptr;
  int wake = -1;  // an eventfd, signalled to end the connection
  std::atomic<bool> stop{false};
  std::atomic<bool> reset{false};
  std::mutex io;  // guards closed and answered, and every SSL call
  bool closed = false;
  // The gateway's answering close has been written: nothing goes out after it.
  bool answered = false;
  std::thread thread;

  ~Conn() {
    if (thread.joinable() && thread.get_id() != std::this_thread::get_id()) thread.join();
    if (thread.joinable()) thread.detach();
    if (wake >= 0) ::close(wake);
  }

  void End() {
    stop = true;
    const std::uint64_t one = 1;
    (void)!::write(wake, &one, sizeof one);
  }

  // Waits for the socket to become readable or writable; false when the connection is to end.
  bool Await(short events) {
    pollfd fds[2] = {{fd, events, 0}, {wake, POLLIN, 0}};
    for (;;) {
      const int r = ::poll(fds, 2, -1);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0 || fds[1].revents != 0) return false;
      return true;
    }
  }

  // Up to n bytes; 0 at the end of the stream, -1 on an error or when the connection is to end.
  long Read(char* buf, std::size_t n) {
    for (;;) {
      if (stop) return -1;
      if (ssl == nullptr) {
        const ssize_t r = ::recv(fd, buf, n, 0);
        if (r >= 0) return r;
        if (errno == EINTR) continue;
        if (errno != EAGAIN) return -1;
        if (!Await(POLLIN)) return -1;
        continue;
      }
      int r, err;
      {
        std::lock_guard lock(io);
        r = SSL_read(ssl, buf, static_cast<int>(n));
        err = r > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl, r);
      }
      if (r > 0) return r;
      if (err == SSL_ERROR_ZERO_RETURN) return 0;
      if (err == SSL_ERROR_WANT_READ) {
        if (!Await(POLLIN)) return -1;
      } else if (err == SSL_ERROR_WANT_WRITE) {
        if (!Await(POLLOUT)) return -1;
      } else {
        return -1;
      }
    }
  }

  // With last, the bytes are the answering close: once they are out, every later write fails,
  // as a gateway sends nothing after its close.
  bool Write(std::string_view bytes, bool last = false) {
    while (!bytes.empty()) {
      long r;
      int err = SSL_ERROR_NONE;
      {
        std::lock_guard lock(io);
        if (closed || answered) return false;
        if (ssl == nullptr) {
          r = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
          if (r < 0) err = errno == EAGAIN || errno == EINTR ? SSL_ERROR_WANT_WRITE : -1;
        } else {
          r = SSL_write(ssl, bytes.data(),
                        static_cast<int>(std::min<std::size_t>(bytes.size(), 1 << 20)));
          if (r <= 0) err = SSL_get_error(ssl, static_cast<int>(r));
        }
        if (last && r > 0 && static_cast<std::size_t>(r) == bytes.size()) answered = true;
      }
      if (r > 0) {
        bytes.remove_prefix(static_cast<std::size_t>(r));
        continue;
      }
      if (err == SSL_ERROR_WANT_WRITE) {
        if (!Await(POLLOUT)) return false;
      } else if (err == SSL_ERROR_WANT_READ) {
        if (!Await(POLLIN)) return false;
      } else {
        return false;
      }
    }
    return true;
  }

  void Close() {
    std::lock_guard lock(io);
    if (closed) return;
    closed = true;
    if (reset) {
      const linger hard{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    }
    if (ssl != nullptr) SSL_free(ssl);
    ssl = nullptr;
    ::close(fd);
  }
};

RawGateway::RawGateway(std::string certFile, std::string keyFile) {
  if (!certFile.empty()) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (ctx == nullptr || SSL_CTX_use_certificate_chain_file(ctx, certFile.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
      if (ctx != nullptr) SSL_CTX_free(ctx);
      throw std::runtime_error("raw gateway: cannot load the certificate");
    }
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    tls_ = ctx;
  }
  listen();
}

RawGateway::~RawGateway() {
  stopListening(false);
  stopAll(false);
  if (heldFd_ >= 0) ::close(heldFd_);
  if (tls_ != nullptr) SSL_CTX_free(static_cast<SSL_CTX*>(tls_));
}

std::string RawGateway::url() const {
  return std::string(tls_ != nullptr ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(port_);
}

void RawGateway::listen() {
  listenFd_ = bindLoopback(port_, SOCK_NONBLOCK);
  if (listenFd_ < 0 || ::listen(listenFd_, 64) != 0) {
    if (listenFd_ >= 0) ::close(listenFd_);
    listenFd_ = -1;
    throw std::runtime_error("raw gateway: cannot listen");
  }
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  if (heldFd_ >= 0) ::close(heldFd_);
  heldFd_ = -1;
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

void RawGateway::acceptLoop() {
  pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
  for (;;) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) continue;
    auto c = std::make_shared<Conn>();
    c->fd = fd;
    c->wake = ::eventfd(0, EFD_CLOEXEC);
    std::lock_guard lock(mu_);
    c->serial = state_.connections++;
    conns_[c->serial] = c;
    c->thread = std::thread([this, c] { serve(c); });
    cv_.notify_all();
  }
}

void RawGateway::record(const std::function<void(RawState&)>& f) {
  {
    std::lock_guard lock(mu_);
    f(state_);
  }
  cv_.notify_all();
}

void RawGateway::serve(std::shared_ptr<Conn> c) {
  struct Closer {
    RawGateway* g;
    Conn& c;
    ~Closer() {
      c.Close();
      g->record([&](RawState& s) {
        if (s.open.count(c.serial) != 0) s.open[c.serial] = false;
      });
    }
  } closer{this, *c};

  if (tls_ != nullptr) {
    c->ssl = SSL_new(static_cast<SSL_CTX*>(tls_));
    SSL_set_fd(c->ssl, c->fd);
    for (;;) {
      int r, err;
      {
        std::lock_guard lock(c->io);
        r = SSL_accept(c->ssl);
        err = r == 1 ? SSL_ERROR_NONE : SSL_get_error(c->ssl, r);
      }
      if (r == 1) break;
      if (err == SSL_ERROR_WANT_READ && c->Await(POLLIN)) continue;
      if (err == SSL_ERROR_WANT_WRITE && c->Await(POLLOUT)) continue;
      return;
    }
  }

  // The opening handshake.
  std::string in;
  char buf[65536];
  std::size_t headEnd;
  while ((headEnd = in.find("\r\n\r\n")) == std::string::npos) {
    const long n = c->Read(buf, sizeof buf);
    if (n <= 0) return;
    in.append(buf, static_cast<std::size_t>(n));
  }
  const std::string head = in.substr(0, headEnd + 4);
  in.erase(0, headEnd + 4);
  Answer answer;
  {
    std::unique_lock lock(mu_);
    state_.requests.push_back(head);
    cv_.notify_all();
    cv_.wait(lock, [&] { return !holdUpgrades_ || c->stop; });
    answer = answer_;
  }
  if (c->stop) return;
  if (answer == Answer::kNever) {
    while (c->Read(buf, sizeof buf) > 0) {
    }
    return;
  }
  const std::string reply =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: " +
      acceptKey(header(head, "Sec-WebSocket-Key")) + "\r\n\r\n";
  if (!c->Write(reply)) return;
  {
    std::lock_guard lock(mu_);
    ++state_.upgraded;
    state_.open[c->serial] = true;
    latest_ = c->serial;
  }
  cv_.notify_all();

  // Frames, read only while reading is not paused.
  auto fill = [&](std::size_t n) {
    while (in.size() < n) {
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return !paused_ || c->stop; });
      }
      const long got = c->Read(buf, sizeof buf);
      if (got <= 0) return false;
      in.append(buf, static_cast<std::size_t>(got));
    }
    return true;
  };
  std::string message;
  bool binary = false;
  for (;;) {
    if (!fill(2)) return;
    const auto b0 = static_cast<unsigned char>(in[0]);
    const auto b1 = static_cast<unsigned char>(in[1]);
    const bool fin = (b0 & 0x80) != 0;
    const int opcode = b0 & 0x0f;
    const bool masked = (b1 & 0x80) != 0;
    std::size_t at = 2;
    std::uint64_t len = b1 & 0x7f;
    if (len >= 126) {
      const std::size_t extra = len == 126 ? 2 : 8;
      if (!fill(at + extra)) return;
      len = 0;
      for (std::size_t k = 0; k < extra; ++k)
        len = len << 8 | static_cast<unsigned char>(in[at + k]);
      at += extra;
    }
    unsigned char mask[4] = {0, 0, 0, 0};
    if (masked) {
      if (!fill(at + 4)) return;
      for (int k = 0; k < 4; ++k) mask[k] = static_cast<unsigned char>(in[at + k]);
      at += 4;
    }
    if (!fill(at + len)) return;
    std::string payload = in.substr(at, len);
    in.erase(0, at + len);
    for (std::size_t k = 0; k < payload.size(); ++k) payload[k] ^= static_cast<char>(mask[k % 4]);

    if (opcode == 0x8) {  // close: recorded, echoed, and the connection ends
      std::uint16_t code = 1005;
      if (payload.size() >= 2) {
        code = static_cast<std::uint16_t>(static_cast<unsigned char>(payload[0]) << 8 |
                                          static_cast<unsigned char>(payload[1]));
      }
      record([&](RawState& s) {
        s.closes[c->serial] = code;
        s.closeReasons[c->serial] = payload.size() > 2 ? payload.substr(2) : std::string();
      });
      bool keepOpen;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return !holdAnswer_ || c->stop; });
        keepOpen = keepOpen_;
      }
      if (!keepOpen) {
        c->Write(Frame(0x88, payload.substr(0, 2)), true);
        return;
      }
      // Neither an answer nor the end of TCP: only the agent can end the connection now.
      while (c->Read(buf, sizeof buf) > 0) {
      }
      return;
    }
    if (opcode == 0x9) {
      c->Write(Frame(0x8a, payload));
      continue;
    }
    if (opcode == 0xa) continue;
    if (opcode == 0x1 || opcode == 0x2) {
      message = std::move(payload);
      binary = opcode == 0x2;
    } else {
      message += payload;
    }
    if (!fin) continue;

    const auto id = dataSession(message);
    record([&](RawState& s) {
      if (id && ignored_.count(*id) != 0) {
        ++s.ignoredMessages;
        s.ignoredBytes += message.size();
      } else {
        s.messages.push_back(RawMessage{c->serial, binary, std::move(message)});
      }
    });
    message.clear();
  }
}

void RawGateway::SetAnswer(Answer answer) {
  std::lock_guard lock(mu_);
  answer_ = answer;
}

void RawGateway::KeepOpenAfterClose(bool keep) {
  std::lock_guard lock(mu_);
  keepOpen_ = keep;
}

void RawGateway::HoldCloseAnswer(bool hold) {
  {
    std::lock_guard lock(mu_);
    holdAnswer_ = hold;
  }
  cv_.notify_all();
}

void RawGateway::HoldUpgrades(bool hold) {
  {
    std::lock_guard lock(mu_);
    holdUpgrades_ = hold;
  }
  cv_.notify_all();
}

void RawGateway::PauseReading(bool paused) {
  {
    std::lock_guard lock(mu_);
    paused_ = paused;
  }
  cv_.notify_all();
}

void RawGateway::IgnoreData(const std::string& id) {
  std::lock_guard lock(mu_);
  ignored_.insert(id);
}

void RawGateway::stopAll(bool reset) {
  std::map<int, std::shared_ptr<Conn>> conns;
  {
    std::lock_guard lock(mu_);
    conns.swap(conns_);
    latest_ = -1;
    for (auto& [serial, c] : conns) {
      c->reset = reset;
      c->End();
    }
  }
  cv_.notify_all();
  for (auto& [serial, c] : conns) {
    if (c->thread.joinable()) c->thread.join();
  }
}

bool RawGateway::stopListening(bool hold) {
  if (!acceptor_.joinable()) return true;
  const std::uint64_t one = 1;
  (void)!::write(wakeFd_, &one, sizeof one);
  acceptor_.join();
  ::close(wakeFd_);
  ::close(listenFd_);
  wakeFd_ = listenFd_ = -1;
  if (!hold) return true;
  heldFd_ = bindLoopback(port_, 0);
  return heldFd_ >= 0;
}

void RawGateway::Kill() {
  const bool held = stopListening(true);
  stopAll(false);
  if (!held) throw std::runtime_error("raw gateway: cannot hold the port");
}

void RawGateway::Restart() {
  if (!acceptor_.joinable()) listen();
}

std::shared_ptr<RawGateway::Conn> RawGateway::latest() {
  std::lock_guard lock(mu_);
  auto it = conns_.find(latest_);
  if (it == conns_.end()) throw std::runtime_error("raw gateway: no open connection");
  return it->second;
}

void RawGateway::Reset() {
  auto c = latest();
  {
    std::lock_guard lock(mu_);
    c->reset = true;
    c->End();
  }
  cv_.notify_all();
  c->thread.join();
  std::lock_guard lock(mu_);
  conns_.erase(c->serial);
  latest_ = -1;
}

void RawGateway::Send(const std::string& text) { SendRaw(Frame(0x81, text)); }

int RawGateway::TrySend(const std::string& text) {
  std::shared_ptr<Conn> c;
  {
    std::lock_guard lock(mu_);
    auto it = conns_.find(latest_);
    if (it == conns_.end()) return -1;
    c = it->second;
  }
  return c->Write(Frame(0x81, text)) ? c->serial : -1;
}

void RawGateway::SendRaw(const std::string& bytes) {
  if (!latest()->Write(bytes)) throw std::runtime_error("raw gateway: write failed");
}

void RawGateway::SendClose(std::uint16_t code, const std::string& reason) {
  std::string payload;
  payload += static_cast<char>(code >> 8);
  payload += static_cast<char>(code & 0xff);
  SendRaw(Frame(0x88, payload + reason));
}

std::string RawGateway::Frame(std::uint8_t firstByte, const std::string& payload, bool masked) {
  std::string f;
  f += static_cast<char>(firstByte);
  const std::uint64_t n = payload.size();
  const char maskBit = masked ? static_cast<char>(0x80) : 0;
  if (n < 126) {
    f += static_cast<char>(maskBit | static_cast<char>(n));
  } else if (n < 65536) {
    f += static_cast<char>(maskBit | 126);
    f += static_cast<char>(n >> 8);
    f += static_cast<char>(n & 0xff);
  } else {
    f += static_cast<char>(maskBit | 127);
    for (int shift = 56; shift >= 0; shift -= 8) f += static_cast<char>((n >> shift) & 0xff);
  }
  if (masked) f += std::string(4, '\0');  // a zero key leaves the payload as it is
  return f + payload;
}

RawState RawGateway::state() const {
  std::lock_guard lock(mu_);
  return state_;
}

bool RawGateway::WaitFor(const std::function<bool(const RawState&)>& pred,
                         std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return pred(state_); });
}

std::optional<RawMessage> RawGateway::WaitForType(const std::string& type, std::size_t nth,
                                                  std::chrono::milliseconds timeout,
                                                  int fromConnection) const {
  std::optional<RawMessage> found;
  WaitFor(
      [&](const RawState& s) {
        std::size_t seen = 0;
        for (const auto& m : s.OfType(type)) {
          if (m.connection < fromConnection) continue;
          if (seen++ == nth) {
            found = m;
            return true;
          }
        }
        return false;
      },
      timeout);
  return found;
}

}  // namespace testsupport
