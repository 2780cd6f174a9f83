// The development gateway's hub: hosts and their agents, the pages that watch them, and the
// sessions between them, with each message routed to where it belongs.
#include "tools/devgateway/hub.h"
#include "internal/base/base64.h"

#include <algorithm>
#include <optional>
#include <span>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "internal/base/text.h"
#include "proto/json_read.h"
#include "proto/proto.h"

namespace devgw {
namespace {

// One request of the page, its members gathered from "data".
struct Request {
  std::string type;
  std::uint64_t ref = 0;
  std::string hostID;
  std::string sessionID;
  std::string data;
  std::string gateway;
  std::uint64_t offset = 0;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
};

// Reads a page's message; on failure says what was wrong with it.
std::optional<Request> parseRequest(std::string_view text, std::string& problem) {
  using proto::detail::Field;
  if (proto::detail::Validate(text)) {
    problem = "message is not JSON";
    return std::nullopt;
  }
  Request req;
  std::optional<std::string> data;
  const Field envelope[] = {{"type", &req.type}, {"data", &data}};
  if (proto::detail::ReadRecord(text, "message", envelope, false) || req.type.empty()) {
    problem = "message has no type";
    return std::nullopt;
  }
  if (!data || data->empty() || data->front() != '{') return req;
  // One member at a time, so that the problem can name the member that was wrong.
  std::int64_t ref = 0;
  std::int64_t offset = 0;
  const Field members[] = {{"host_id", &req.hostID},
                           {"session_id", &req.sessionID},
                           {"data", &req.data},
                           {"gateway", &req.gateway},
                           {"ref", &ref},
                           {"offset", &offset},
                           {"cols", &req.cols},
                           {"rows", &req.rows}};
  for (const Field& f : members) {
    if (proto::detail::ReadRecord(*data, "data", std::span(&f, 1), true)) {
      const bool text = std::holds_alternative<std::string*>(f.target);
      problem = std::string(f.name) + (text ? " is not a string" : " is not a fitting number");
      return std::nullopt;
    }
  }
  if (ref < 0 || offset < 0) {
    problem = std::string(ref < 0 ? "ref" : "offset") + " is not a fitting number";
    return std::nullopt;
  }
  req.ref = static_cast<std::uint64_t>(ref);
  req.offset = static_cast<std::uint64_t>(offset);
  return req;
}

}  // namespace

Hub::Hub(logging::Logger& logger) : logger_(logger), instance_(RandomHex(8)) {}

void Hub::AddHost(const HostRecord& host) {
  hosts_[host.id].name = host.name;
  broadcastHosts();
}

void Hub::AgentConnected(const std::string& hostID, Peer* agent) {
  Host& host = hosts_[hostID];
  if (host.agent != nullptr) host.agent->Close();
  host.agent = agent;
  host.online = false;
  logger_.Info("agent connected", {{"host_id", hostID}, {"name", host.name}});
  broadcastHosts();
}

void Hub::AgentDisconnected(const std::string& hostID, Peer* agent) {
  auto it = hosts_.find(hostID);
  if (it == hosts_.end() || it->second.agent != agent) return;  // already replaced
  it->second.agent = nullptr;
  it->second.online = false;
  logger_.Info("agent disconnected", {{"host_id", hostID}});
  broadcastHosts();
}

void Hub::AgentMessage(const std::string& hostID, Peer* agent, std::string_view message) {
  auto hit = hosts_.find(hostID);
  if (hit == hosts_.end() || hit->second.agent != agent) return;
  auto received = proto::ReadMessage(message);
  if (!received || received->Invalid) return;

  // Messages about a session count only for sessions of this host.
  const auto ownSession = [&](const std::string& id) {
    auto it = sessions_.find(id);
    return it != sessions_.end() && it->second.hostID == hostID;
  };

  // One handler per type of proto's table that the agent sends; any other is dropped.
  std::visit(
      [&](const auto& record) {
        using Record = std::remove_cvref_t<decltype(record)>;
        if constexpr (std::is_same_v<Record, proto::Ping>) {
          agent->Send(proto::MessageText(proto::Pong{}));
        } else if constexpr (std::is_same_v<Record, proto::AgentHello>) {
          onHello(hostID, record.ActiveSessions);
        } else if constexpr (std::is_same_v<Record, proto::SessionStarted>) {
          if (!ownSession(record.SessionID)) return;
          toViewers(record.SessionID, proto::MessageText(record));
        } else if constexpr (std::is_same_v<Record, proto::SessionData>) {
          if (!ownSession(record.SessionID)) return;
          std::string bytes;
          if (base::DecodeBase64(record.Data, bytes)) {
            sessions_[record.SessionID].scrollback.Append(bytes);
          }
          toViewers(record.SessionID, proto::MessageText(record));
        } else if constexpr (std::is_same_v<Record, proto::SessionClosed>) {
          if (!ownSession(record.SessionID)) return;
          logger_.Info("session closed", {{"session_id", base::ShortID(record.SessionID)},
                                          {"exit_code", record.ExitCode}});
          toViewers(record.SessionID, proto::MessageText(record));
          sessions_.erase(record.SessionID);
          broadcastHosts();
        }
      },
      received->Payload);
}

void Hub::onHello(const std::string& hostID, const std::vector<std::string>& active) {
  const std::set<std::string> alive(active.begin(), active.end());
  // Sessions that ended while the agent was away: their "session.closed" was lost.
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    if (it->second.hostID == hostID && alive.count(it->first) == 0) {
      std::string msg = R"({"type":"session.closed","data":{"session_id":)";
      proto::AppendQuoted(msg, it->first);
      msg.append(R"(,"lost":true}})");
      toViewers(it->first, msg);
      it = sessions_.erase(it);
    } else {
      ++it;
    }
  }
  // Sessions this gateway did not open (it was restarted) become available to attach.
  for (const auto& id : alive) {
    if (sessions_.count(id) == 0) sessions_[id].hostID = hostID;
  }
  hosts_[hostID].online = true;
  logger_.Info("agent ready", {{"host_id", hostID}, {"sessions", static_cast<int>(alive.size())}});
  broadcastHosts();
}

void Hub::BrowserConnected(Peer* browser) {
  browsers_.insert(browser);
  browser->Send(hostsMessage());
}

void Hub::BrowserDisconnected(Peer* browser) {
  browsers_.erase(browser);
  for (auto& [id, s] : sessions_) s.viewers.erase(browser);
}

void Hub::BrowserMessage(Peer* browser, std::string_view message) {
  std::string problem;
  auto req = parseRequest(message, problem);
  if (!req) {
    browser->Send(errorMessage(0, problem));
    return;
  }

  if (req->type == "session.create") {
    auto hit = hosts_.find(req->hostID);
    if (hit == hosts_.end()) return browser->Send(errorMessage(req->ref, "unknown host"));
    if (!hit->second.online) return browser->Send(errorMessage(req->ref, "host is offline"));
    if (req->cols == 0 || req->rows == 0) {
      return browser->Send(errorMessage(req->ref, "terminal size is zero"));
    }
    std::string id = RandomHex(8);
    Session& session = sessions_[id];
    session.hostID = req->hostID;
    session.viewers.insert(browser);
    browser->Send(openedMessage(req->ref, id, session, 0));
    logger_.Info("session opened", {{"session_id", base::ShortID(id)}, {"host_id", req->hostID}});
    hit->second.agent->Send(proto::MessageText(proto::SessionCreate{id, req->cols, req->rows, ""}));
    broadcastHosts();
    return;
  }

  auto sit = sessions_.find(req->sessionID);
  if (sit == sessions_.end()) return browser->Send(errorMessage(req->ref, "unknown session"));
  Session& session = sit->second;
  Host& host = hosts_[session.hostID];

  if (req->type == "session.attach") {
    session.viewers.insert(browser);
    // Offsets count from this gateway run's first byte: another run's mean nothing here.
    const std::uint64_t offset = req->gateway == instance_ ? req->offset : 0;
    browser->Send(openedMessage(req->ref, sit->first, session, offset));
    return;
  }
  if (req->type == "session.close") {
    // The page has let go of the tab; the session's end is still reported to other pages.
    session.viewers.erase(browser);
  }
  if (host.agent == nullptr) return browser->Send(errorMessage(req->ref, "host is offline"));

  if (req->type == "session.data") {
    host.agent->Send(proto::MessageText(proto::SessionData{sit->first, req->data}));
  } else if (req->type == "session.resize") {
    if (req->cols == 0 || req->rows == 0) return;
    host.agent->Send(proto::MessageText(proto::SessionResize{sit->first, req->cols, req->rows}));
  } else if (req->type == "session.close") {
    host.agent->Send(proto::MessageText(proto::SessionClose{sit->first, "closed"}));
  } else {
    browser->Send(errorMessage(req->ref, "unknown message type " + req->type));
  }
}

void Hub::toViewers(const std::string& sessionID, const std::string& message) {
  auto it = sessions_.find(sessionID);
  if (it == sessions_.end()) return;
  for (Peer* viewer : it->second.viewers) viewer->Send(message);
}

void Hub::broadcastHosts() {
  if (browsers_.empty()) return;
  const std::string msg = hostsMessage();
  for (Peer* b : browsers_) b->Send(msg);
}

std::string Hub::hostsMessage() const {
  std::vector<std::pair<const std::string*, const Host*>> order;
  for (const auto& [id, host] : hosts_) order.emplace_back(&id, &host);
  std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
    return std::tie(a.second->name, *a.first) < std::tie(b.second->name, *b.first);
  });

  std::string msg = R"({"type":"hosts","data":{"hosts":[)";
  for (std::size_t i = 0; i < order.size(); ++i) {
    const auto& [id, host] = order[i];
    if (i > 0) msg.push_back(',');
    msg.append(R"({"host_id":)");
    proto::AppendQuoted(msg, *id);
    msg.append(R"(,"name":)");
    proto::AppendQuoted(msg, host->name);
    msg.append(R"(,"online":)").append(host->online ? "true" : "false");
    msg.append(R"(,"sessions":[)");
    bool first = true;
    for (const auto& [sid, s] : sessions_) {
      if (s.hostID != *id) continue;
      if (!first) msg.push_back(',');
      first = false;
      proto::AppendQuoted(msg, sid);
    }
    msg.append("]}");
  }
  msg.append("]}}");
  return msg;
}

std::string Hub::openedMessage(std::uint64_t ref, const std::string& sessionID,
                               const Session& session, std::uint64_t offset) const {
  const Scrollback::Slice kept = session.scrollback.From(offset);
  std::string msg = R"({"type":"session.opened","data":{"ref":)";
  msg.append(std::to_string(ref)).append(R"(,"session_id":)");
  proto::AppendQuoted(msg, sessionID);
  msg.append(R"(,"host_id":)");
  proto::AppendQuoted(msg, session.hostID);
  msg.append(R"(,"gateway":)");
  proto::AppendQuoted(msg, instance_);
  msg.append(R"(,"offset":)").append(std::to_string(kept.offset));
  msg.append(R"(,"data":")");
  msg.append(base::EncodeBase64(
      std::span(reinterpret_cast<const std::uint8_t*>(kept.bytes.data()), kept.bytes.size())));
  msg.append("\"}}");
  return msg;
}

std::string Hub::errorMessage(std::uint64_t ref, std::string_view text) {
  std::string msg = R"({"type":"error","data":{"ref":)";
  msg.append(std::to_string(ref)).append(R"(,"message":)");
  proto::AppendQuoted(msg, text);
  msg.append("}}");
  return msg;
}

}  // namespace devgw
