// The web page's files, read once at start from a directory, so that no request ever
// reaches the file system.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace devgw {

struct WebFile {
  std::string contentType;
  std::string body;
};

class WebRoot {
 public:
  // Reads every file under dir; "index.html" becomes "/", "x/y.js" becomes "/static/x/y.js".
  static base::Result<WebRoot> Load(const std::string& dir);

  const WebFile* Find(std::string_view path) const;
  bool has(std::string_view path) const { return Find(path) != nullptr; }

 private:
  std::map<std::string, WebFile, std::less<>> files_;
};

}  // namespace devgw
