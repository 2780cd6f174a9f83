// The gateway's side of the messages: decoding what the agent sends, down to the terminal
// bytes of every "session.data", and building what the gateway sends.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace bench {

// One message from the agent. The strings are reused from message to message.
struct Received {
  std::string type;
  std::string id;           // the session it is about, when it is about one
  std::string bytes;        // "session.data": the decoded terminal bytes
  std::int64_t exitCode{};  // "session.closed"
};

// Decodes text into out; false when it is not an envelope or its payload does not decode.
bool Decode(std::string_view text, Received& out);

std::string CreateMessage(std::string_view id, std::string_view shell);
std::string DataMessage(std::string_view id, std::string_view bytes);
std::string CloseMessage(std::string_view id);

}  // namespace bench
