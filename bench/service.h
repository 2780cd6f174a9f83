// The service manager's side of the notification socket, as every agent of the bench has one:
// it reads what the agent says and keeps the descriptors it stores (FDSTORE=1, FDSTOREREMOVE=1)
// by name, as the real one does, so that an agent killed mid-run can be started again with them.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/children.h"

namespace bench {

class ServiceStandIn {
 public:
  // Binds the socket at path.
  explicit ServiceStandIn(std::string path);
  ~ServiceStandIn();
  ServiceStandIn(const ServiceStandIn&) = delete;
  ServiceStandIn& operator=(const ServiceStandIn&) = delete;

  // The value of NOTIFY_SOCKET.
  const std::string& address() const { return path_; }
  // Descriptors held now.
  std::size_t Stored();
  // The names (as LISTEN_FDNAMES joins them) and the descriptors, valid while this lives and
  // nothing is received.
  std::pair<std::string, std::vector<int>> Store();

 private:
  void receive();

  std::string path_;
  Fd socket_, wake_;
  std::mutex mu_;
  std::multimap<std::string, Fd> store_;
  std::thread reader_;
};

}  // namespace bench
