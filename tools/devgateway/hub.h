// The heart of the development gateway: which hosts are registered and connected, which
// terminal sessions run on them, and which browser pages watch which session. It turns the
// pages' requests into gateway messages for the agents and the agents' messages into
// updates for the pages. It knows nothing of sockets: connections are Peers, and everything
// runs on one thread.
//
// The page speaks JSON objects {"type": …, "data": {…}} of its own:
//   page to gateway
//     "session.create" {"ref", "host_id", "cols", "rows"}  open a shell on a host
//     "session.attach" {"ref", "session_id"[, "gateway", "offset"]}
//                      watch a running session; a tab that already shows some of its output
//                      names the gateway and the offset that output came up to
//     "session.data"   {"session_id", "data"}              keystrokes, base64
//     "session.resize" {"session_id", "cols", "rows"}
//     "session.close"  {"session_id"}
//   gateway to page
//     "hosts"          {"hosts": [{"host_id", "name", "online", "sessions": […]}]}
//     "session.opened" {"ref", "session_id", "host_id", "gateway", "offset", "data"}
//                      answer to create and attach: "data" is the session's kept output the
//                      page lacks (base64, the last 256 KiB at most), starting at stream
//                      offset "offset" of this gateway run, named "gateway"
//     "session.started", "session.data", "session.closed"  as the agent sent them; a closed
//                      session that vanished while its agent was away has "lost": true
//     "error"          {"ref", "message"}
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/log/log.h"
#include "tools/devgateway/scrollback.h"
#include "tools/devgateway/state.h"

namespace devgw {

// One WebSocket connection, an agent's or a page's.
class Peer {
 public:
  virtual ~Peer() = default;
  // Queues one text message.
  virtual void Send(std::string message) = 0;
  // Ends the connection; its owner later reports it gone. Never calls back into the Hub.
  virtual void Close() = 0;
};

class Hub {
 public:
  explicit Hub(logging::Logger& logger);

  // A registered host, listed as offline until its agent connects.
  void AddHost(const HostRecord& host);

  // A newer connection of the same host replaces the older one, which is closed.
  void AgentConnected(const std::string& hostID, Peer* agent);
  void AgentMessage(const std::string& hostID, Peer* agent, std::string_view message);
  void AgentDisconnected(const std::string& hostID, Peer* agent);

  void BrowserConnected(Peer* browser);
  void BrowserMessage(Peer* browser, std::string_view message);
  void BrowserDisconnected(Peer* browser);

 private:
  struct Host {
    std::string name;
    Peer* agent = nullptr;
    bool online = false;  // connected and announced by "agent.hello"
  };
  struct Session {
    std::string hostID;
    std::set<Peer*> viewers;
    Scrollback scrollback;  // freed with the session when it closes
  };

  void onHello(const std::string& hostID, const std::vector<std::string>& active);
  void toViewers(const std::string& sessionID, const std::string& message);
  void broadcastHosts();
  std::string hostsMessage() const;
  std::string openedMessage(std::uint64_t ref, const std::string& sessionID, const Session& session,
                            std::uint64_t offset) const;
  static std::string errorMessage(std::uint64_t ref, std::string_view text);

  logging::Logger& logger_;
  const std::string instance_;  // names this run of the gateway, whose offsets pages quote
  std::map<std::string, Host> hosts_;
  std::map<std::string, Session> sessions_;
  std::set<Peer*> browsers_;
};

}  // namespace devgw
