// Loading the web page's files into memory and answering requests for them.
#include "tools/devgateway/web.h"

#include <filesystem>
#include <fstream>
#include <sstream>

namespace devgw {
namespace {

std::string contentType(const std::filesystem::path& p) {
  const std::string ext = p.extension().string();
  if (ext == ".html") return "text/html; charset=utf-8";
  if (ext == ".js") return "text/javascript; charset=utf-8";
  if (ext == ".css") return "text/css; charset=utf-8";
  if (ext == ".png") return "image/png";
  if (ext == ".svg") return "image/svg+xml";
  return "application/octet-stream";
}

}  // namespace

base::Result<WebRoot> WebRoot::Load(const std::string& dir) {
  namespace fs = std::filesystem;
  WebRoot root;
  std::error_code ec;
  fs::recursive_directory_iterator it(dir, ec);
  if (ec) return base::Error("open " + dir + ": " + ec.message());
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) return base::Error("read " + dir + ": " + ec.message());
    if (!it->is_regular_file()) continue;
    std::ifstream in(it->path(), std::ios::binary);
    if (!in) return base::Error("open " + it->path().string() + ": cannot read");
    std::ostringstream body;
    body << in.rdbuf();
    const std::string rel = fs::relative(it->path(), dir).generic_string();
    const std::string url = rel == "index.html" ? "/" : "/static/" + rel;
    root.files_[url] = WebFile{contentType(it->path()), body.str()};
  }
  return root;
}

const WebFile* WebRoot::Find(std::string_view path) const {
  auto it = files_.find(path);
  return it == files_.end() ? nullptr : &it->second;
}

}  // namespace devgw
