// The gateway connection's TCP side: the name lookup and the socket options that let the
// kernel notice a dead path.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <string>
#include <vector>

#include "internal/agent/agent.h"
#include "internal/base/error.h"
#include "internal/base/limits.h"

namespace agent {

namespace net = boost::asio;

// The addresses of host, each with the port (digits only). An address literal needs no
// lookup; a name is looked up on a thread of its own whose result may be abandoned: the system
// resolver cannot be interrupted, and a dial must end at its deadline or on a stop whatever
// the name server does. Errors read "lookup <host>: <reason>".
net::awaitable<base::Result<std::vector<net::ip::tcp::endpoint>>> resolve(std::string host,
                                                                          std::string port);

// Lets the kernel end the connection on the socket fd when the path to the gateway dies without
// a reset (see DeadPath).
void watchPath(int fd, const DeadPath& d);

// Asks the kernel to wake a writer only once fewer than lowWater bytes wait unsent, so that the
// writer's turns, not the socket's queue, decide what goes out next.
void limitUnsent(int fd, int lowWater = base::limits::kNotSentLowWater);

// The stream's progress on the TCP socket fd: its written end (acknowledged bytes plus those
// still queued) and what the peer has acknowledged; false if the kernel cannot tell.
bool streamProgress(int fd, std::uint64_t& written, std::uint64_t& acknowledged);

}  // namespace agent
