// The two control-plane exchanges over libcurl: one client setup, the answer rules, the error
// texts, and the cancellation of a pending exchange from another thread.
#include <fcntl.h>

#include <cctype>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/text.h"
#include "internal/controlplane/controlplane.h"
#include "internal/controlplane/curl_lib.h"

namespace controlplane {

void Canceller::Cancel() {
  std::lock_guard lock(mu_);
  cancelled_ = true;
  // Waking under the lock keeps the multi handle alive until the wake-up has been posted.
  if (multi_ != nullptr) Curl().multi_wakeup(static_cast<CURLM*>(multi_));
}

bool Canceller::cancelled() const {
  std::lock_guard lock(mu_);
  return cancelled_;
}

void Canceller::attach(void* multi) {
  std::lock_guard lock(mu_);
  multi_ = multi;
}

void Canceller::detach() {
  std::lock_guard lock(mu_);
  multi_ = nullptr;
}

namespace {

constexpr std::string_view kRegisterPath = "/api/v1/agent/register";
constexpr std::string_view kReconnectPath = "/api/v1/agent/reconnect";

// Loopback never goes through a proxy, whatever the environment says.
constexpr std::string_view kNeverProxied = "localhost,127.0.0.0/8,::1";

struct EasyFree {
  void operator()(CURL* h) const { Curl().easy_cleanup(h); }
};
struct MultiFree {
  void operator()(CURLM* h) const { Curl().multi_cleanup(h); }
};
struct SlistFree {
  void operator()(curl_slist* l) const { Curl().slist_free_all(l); }
};
struct UrlFree {
  void operator()(CURLU* u) const { Curl().url_cleanup(u); }
};
using Easy = std::unique_ptr<CURL, EasyFree>;
using Multi = std::unique_ptr<CURLM, MultiFree>;
using Slist = std::unique_ptr<curl_slist, SlistFree>;
using Url = std::unique_ptr<CURLU, UrlFree>;

// The first of the two variables that is set and not empty; the upper-case spelling wins.
std::string env2(const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') return v;
  }
  return {};
}

// The proxy for a URL: HTTPS_PROXY for https, HTTP_PROXY for http, none for anything else.
// The empty text tells libcurl to use no proxy and not to look at the environment itself.
std::string proxyFor(std::string_view url) {
  const auto colon = url.find(':');
  const std::string scheme =
      colon == std::string_view::npos ? "" : base::ToLower(url.substr(0, colon));
  if (scheme == "https") return env2("HTTPS_PROXY", "https_proxy");
  if (scheme == "http") return env2("HTTP_PROXY", "http_proxy");
  return {};
}

// NO_PROXY with the loopback names added. libcurl honours "*" only as the whole list, so an
// entry "*" anywhere turns the list into that.
std::string noProxyList() {
  const std::string list = env2("NO_PROXY", "no_proxy");
  std::size_t start = 0;
  while (start <= list.size()) {
    std::size_t end = list.find(',', start);
    if (end == std::string::npos) end = list.size();
    std::string_view entry(list.data() + start, end - start);
    while (!entry.empty() && std::isspace(static_cast<unsigned char>(entry.front())))
      entry.remove_prefix(1);
    while (!entry.empty() && std::isspace(static_cast<unsigned char>(entry.back())))
      entry.remove_suffix(1);
    if (entry == "*") return "*";
    start = end + 1;
  }
  if (list.empty()) return std::string(kNeverProxied);
  return list + "," + std::string(kNeverProxied);
}

// The URL as error texts show it: a password in it becomes "***".
std::string redacted(const std::string& url) {
  Url u(Curl().url());
  if (!u ||
      Curl().url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return url;
  char* pw = nullptr;
  if (Curl().url_get(u.get(), CURLUPART_PASSWORD, &pw, 0) != CURLUE_OK) return url;
  Curl().free(pw);
  char* out = nullptr;
  if (Curl().url_set(u.get(), CURLUPART_PASSWORD, "***", 0) != CURLUE_OK ||
      Curl().url_get(u.get(), CURLUPART_URL, &out, 0) != CURLUE_OK)
    return url;
  std::string r = out;
  Curl().free(out);
  return r;
}

// Whether the text begins with a scheme and "://" (a letter, then letters, digits, "+", "-" or
// "."). Without one libcurl reads "host:port" as a scheme and a path.
bool hasScheme(std::string_view url) {
  const auto end = url.find("://");
  if (end == std::string_view::npos || end == 0) return false;
  const auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!alpha(url[0])) return false;
  for (const char c : url.substr(1, end - 1)) {
    if (!alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

// Fails when the text is not an absolute URL libcurl can parse. A scheme other than http and
// https is not judged here: one the client does not speak fails later, as a request that got
// no answer.
[[gnu::cold]] base::Status checkURL(const std::string& url) {
  if (!hasScheme(url)) {
    return base::Error("parse \"" + url + "\": the URL must start with https:// or http://");
  }
  Url u(Curl().url());
  if (!u) return base::Error("out of memory");
  const CURLUcode rc =
      Curl().url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) {
    return base::Error("parse \"" + url + "\": " + base::ToLower(Curl().url_strerror(rc)));
  }
  return std::nullopt;
}

// What one POST brought back.
struct Reply {
  bool answered = false;  // the final answer's header block arrived
  int status = 0;         // its status
  std::string body;       // as much of its body as was read (only for the wanted status)
  std::string failure;    // why there is no answer, or why reading the body failed
};

// The callbacks' view of a transfer. libcurl hands over every header block, those of interim
// (1xx) answers and of followed redirects included; the first other block is the final answer.
struct Transfer {
  int want = 0;
  int blockStatus = 0;
  bool blockLocation = false;
  bool answered = false;
  int status = 0;
  bool stoppedOnStatus = false;
  std::string body;
};

bool isFollowed(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t len = size * n;
  if (t.answered) return len;  // trailers
  std::string_view line(data, len);
  if (line.starts_with("HTTP/")) {
    t.blockStatus = 0;
    t.blockLocation = false;
    const auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      for (size_t i = sp + 1; i < line.size() && std::isdigit(static_cast<unsigned char>(line[i]));
           ++i)
        t.blockStatus = t.blockStatus * 10 + (line[i] - '0');
    }
    return len;
  }
  if (line == "\r\n" || line == "\n") {
    if (t.blockStatus >= 100 && t.blockStatus < 200) return len;
    if (isFollowed(t.blockStatus) && t.blockLocation) return len;
    t.answered = true;
    t.status = t.blockStatus;
    t.body.clear();
    if (t.status != t.want) {
      // The body of an unwanted answer is never read: stop the transfer here.
      t.stoppedOnStatus = true;
      return 0;
    }
    return len;
  }
  if (line.size() > 9 && base::ToLower(line.substr(0, 9)) == "location:") t.blockLocation = true;
  return len;
}

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  t.body.append(data, size * n);
  return size * n;
}

// libcurl opens its connections without close-on-exec.
int closeOnExec(void*, curl_socket_t fd, curlsocktype) {
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return CURL_SOCKOPT_OK;
}

// The client settings that both exchanges share.
void setCommon(CURL* h, const std::string& url, const std::string& proxy,
               const std::string& noProxy) {
  Curl().easy_setopt(h, CURLOPT_URL, url.c_str());
  Curl().easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  Curl().easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // The path goes out exactly as joined: a doubled slash or a dot segment stays.
  Curl().easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
  Curl().easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // Resolve, TCP and TLS share this one limit; libcurl has no separate handshake limit.
  Curl().easy_setopt(h, CURLOPT_CONNECTTIMEOUT, 30L);
  // A resolver thread that hangs is abandoned instead of joined past the limit.
  Curl().easy_setopt(h, CURLOPT_QUICK_EXIT, 1L);
  Curl().easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  Curl().easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  Curl().easy_setopt(h, CURLOPT_POSTREDIR, 0L);
  Curl().easy_setopt(h, CURLOPT_UNRESTRICTED_AUTH, 0L);
  Curl().easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip");
  Curl().easy_setopt(h, CURLOPT_PROXY, proxy.c_str());
  Curl().easy_setopt(h, CURLOPT_NOPROXY, noProxy.c_str());
  Curl().easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  Curl().easy_setopt(h, CURLOPT_SOCKOPTFUNCTION, closeOnExec);
  // libcurl's OpenSSL build reads neither variable by itself.
  if (const char* f = std::getenv("SSL_CERT_FILE"); f != nullptr && *f != '\0')
    Curl().easy_setopt(h, CURLOPT_CAINFO, f);
  if (const char* d = std::getenv("SSL_CERT_DIR"); d != nullptr && *d != '\0')
    Curl().easy_setopt(h, CURLOPT_CAPATH, d);
}

// Performs one POST on the calling thread until it ends or cancel is cancelled.
[[gnu::cold]] Reply post(const std::string& url, curl_slist* headers, std::string_view body,
                         int want, Canceller& cancel) {
  Reply r;
  if (cancel.cancelled()) {
    r.failure = "Post \"" + redacted(url) + "\": context canceled";
    return r;
  }
  Easy h(Curl().easy_init());
  Multi m(Curl().multi_init());
  if (!h || !m) {
    r.failure = "out of memory";
    return r;
  }
  const std::string proxy = proxyFor(url);
  const std::string noProxy = noProxyList();
  Transfer t;
  t.want = want;
  char errbuf[CURL_ERROR_SIZE] = {};
  setCommon(h.get(), url, proxy, noProxy);
  Curl().easy_setopt(h.get(), CURLOPT_ERRORBUFFER, errbuf);
  Curl().easy_setopt(h.get(), CURLOPT_HTTPHEADER, headers);
  Curl().easy_setopt(h.get(), CURLOPT_POST, 1L);
  Curl().easy_setopt(h.get(), CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  // A null pointer here would make libcurl read the body from standard input.
  Curl().easy_setopt(h.get(), CURLOPT_POSTFIELDS, body.empty() ? "" : body.data());
  Curl().easy_setopt(h.get(), CURLOPT_HEADERFUNCTION, onHeader);
  Curl().easy_setopt(h.get(), CURLOPT_HEADERDATA, &t);
  Curl().easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, onBody);
  Curl().easy_setopt(h.get(), CURLOPT_WRITEDATA, &t);

  if (Curl().multi_add_handle(m.get(), h.get()) != CURLM_OK) {
    r.failure = "out of memory";
    return r;
  }
  cancel.attach(m.get());
  bool cancelled = false;
  CURLcode result = CURLE_OK;
  std::string multiFailure;
  for (;;) {
    if (cancel.cancelled()) {
      cancelled = true;
      break;
    }
    int running = 0;
    CURLMcode mc = Curl().multi_perform(m.get(), &running);
    if (mc == CURLM_OK && running == 0) {
      int left = 0;
      while (CURLMsg* msg = Curl().multi_info_read(m.get(), &left)) {
        if (msg->msg == CURLMSG_DONE) result = msg->data.result;
      }
      break;
    }
    // A Cancel from another thread ends this wait through curl_multi_wakeup.
    if (mc == CURLM_OK) mc = Curl().multi_poll(m.get(), nullptr, 0, 1000, nullptr);
    if (mc != CURLM_OK) {
      multiFailure = Curl().multi_strerror(mc);
      break;
    }
  }
  cancel.detach();
  Curl().multi_remove_handle(m.get(), h.get());

  char* effective = nullptr;
  Curl().easy_getinfo(h.get(), CURLINFO_EFFECTIVE_URL, &effective);
  const std::string where = redacted(effective != nullptr ? effective : url);

  r.answered = t.answered;
  r.status = t.status;
  r.body = std::move(t.body);
  std::string cause;
  if (cancelled) {
    cause = "context canceled";
  } else if (!multiFailure.empty()) {
    cause = multiFailure;
  } else if (result != CURLE_OK && !t.stoppedOnStatus) {
    cause = errbuf[0] != '\0' ? errbuf : Curl().easy_strerror(result);
  }
  if (!cause.empty()) {
    // Before the answer the failure names the request, as an HTTP client's error does; after
    // it, the failure belongs to reading the body.
    r.failure = r.answered ? cause : "Post \"" + where + "\": " + cause;
  }
  return r;
}

// Reads a wanted answer's body into out; a body cut short still decodes if its first value is
// whole.
template <class T>
base::Status decodeBody(const Reply& r, T& out) {
  base::Status err = proto::Unmarshal(r.body, out);
  if (!err) return std::nullopt;
  if (!r.failure.empty()) return base::Error::Wrap("decode response", base::Error(r.failure));
  return base::Error::Wrap("decode response", *err);
}

}  // namespace

base::Result<proto::AgentRegisterResponse> RegisterExchange(
    std::string_view apiURL, const proto::AgentRegisterRequest& req) {
  if (auto lib = LoadCurl(); !lib) return base::Error::Wrap("register request", lib.error());
  const std::string url = std::string(apiURL) + std::string(kRegisterPath);
  if (auto err = checkURL(url)) return base::Error::Wrap("register request", *err);
  const std::string body = proto::Marshal(req);

  curl_slist* list = Curl().slist_append(nullptr, "Content-Type: application/json");
  // libcurl would ask for 100-continue on a large body; the agent sends no header of its own.
  if (list != nullptr) list = Curl().slist_append(list, "Expect:");
  Slist headers(list);
  if (!headers) return base::Error::Wrap("register request", base::Error("out of memory"));

  Canceller never;
  Reply r = post(url, headers.get(), body, 201, never);
  if (!r.answered) return base::Error::Wrap("register request", base::Error(r.failure));
  if (r.status != 201) return base::Error("registration failed: HTTP " + std::to_string(r.status));
  proto::AgentRegisterResponse resp;
  if (auto err = decodeBody(r, resp)) return *err;
  return resp;
}

base::Result<proto::AgentReconnectResponse> ReconnectExchange(std::string_view apiURL,
                                                              std::string_view agentToken,
                                                              Canceller& cancel) {
  if (auto lib = LoadCurl(); !lib) return base::Error::Wrap("api request", lib.error());
  const std::string url = std::string(apiURL) + std::string(kReconnectPath);
  if (auto err = checkURL(url)) return base::Error::Wrap("create request", *err);
  // A line break in the token would split the header; such a request is never sent.
  if (agentToken.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
    return base::Error::Wrap("api request",
                             base::Error("Post \"" + redacted(url) +
                                         "\": invalid header field value for Authorization"));
  }
  const std::string auth = "Authorization: Bearer " + std::string(agentToken);
  curl_slist* list = Curl().slist_append(nullptr, auth.c_str());
  // An empty POST would otherwise carry libcurl's form Content-Type.
  if (list != nullptr) list = Curl().slist_append(list, "Content-Type:");
  Slist headers(list);
  if (!headers) return base::Error::Wrap("api request", base::Error("out of memory"));

  Reply r = post(url, headers.get(), {}, 200, cancel);
  if (!r.answered) return base::Error::Wrap("api request", base::Error(r.failure));
  if (r.status != 200) return base::Error("api returned " + std::to_string(r.status));
  proto::AgentReconnectResponse resp;
  if (auto err = decodeBody(r, resp)) return *err;
  return resp;
}

}  // namespace controlplane
