// The configuration record and its YAML file: where it lives, reading, writing, deleting.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace config {

struct Config {
  std::string APIURL;
  std::string GatewayURL;
  std::string AgentToken;
  std::string HostID;
  std::string DeviceName;

  bool operator==(const Config&) const = default;
};

// The configuration file's path, worked out afresh from the environment on each call.
base::Result<std::string> Path();

// Reads the file into a new record.
base::Result<Config> Load();

// Writes the record to the file, creating its directory first if needed. The new text goes to
// a temporary file beside it that is flushed and renamed over the old one, so a failure leaves
// the old file whole; a symbolic link at the path is written through to its target.
[[gnu::cold]] base::Status Save(const Config& cfg);

// Deletes the file; a missing file is success.
base::Status Remove();

// The file's exact text for a record (what Save writes). A value that is not UTF-8 is written
// as a !!binary scalar, which Decode turns back into the same bytes.
[[gnu::cold]] std::string Encode(const Config& cfg);

// Parses the text of a file (what Load reads); errors are the YAML reader's own, unwrapped.
base::Result<Config> Decode(std::string_view text);

// Lexical normalisation of a path: repeated separators, "." and ".." elements and a trailing
// separator resolved without consulting the disk.
std::string Clean(std::string_view path);

}  // namespace config
