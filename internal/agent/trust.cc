// The search for the trusted certificates: the environment's choice, else the places the
// distributions keep them, and loading what was found into the TLS context.
#include "internal/agent/trust.h"

#include <dirent.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <memory>
#include <string_view>

namespace agent {
namespace {

bool isFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A directory serves only with the links named <8 hex digits>.<n> that OpenSSL looks
// certificates up by; a directory of bare certificates would verify nothing.
bool hasHashedLinks(const std::string& dir) {
  struct Closer {
    void operator()(DIR* d) const { ::closedir(d); }
  };
  std::unique_ptr<DIR, Closer> d(::opendir(dir.c_str()));
  if (!d) return false;
  while (const dirent* e = ::readdir(d.get())) {
    const std::string_view name = e->d_name;
    if (name.size() < 10 || name[8] != '.') continue;
    bool hashed = true;
    for (std::size_t i = 0; i < name.size() && hashed; ++i) {
      const char c = name[i];
      if (i < 8) {
        hashed = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
      } else if (i > 8) {
        hashed = c >= '0' && c <= '9';
      }
    }
    if (hashed) return true;
  }
  return false;
}

std::vector<std::string> splitPath(std::string_view list) {
  std::vector<std::string> out;
  while (!list.empty()) {
    const auto colon = list.find(':');
    if (colon != 0) out.emplace_back(list.substr(0, colon));
    if (colon == std::string_view::npos) break;
    list.remove_prefix(colon + 1);
  }
  return out;
}

std::string joined(const std::vector<std::string>& places) {
  std::string out;
  for (const auto& p : places) out += (out.empty() ? "" : ", ") + p;
  return out;
}

std::string tlsError(std::string_view context) {
  const unsigned long code = ::ERR_get_error();
  ::ERR_clear_error();
  char text[256] = "unknown error";
  if (code != 0) ::ERR_error_string_n(code, text, sizeof text);
  return std::string(context) + ": " + text;
}

}  // namespace

const TrustPlaces& WellKnownTrustPlaces() {
  // Each distribution writes the whole of its trust into one bundle file, in a place of its
  // own. Where a host has more than one of these names, they lead to the same bundle (Arch
  // links /etc/ssl/cert.pem to its bundle, RHEL 8 and 9 /etc/pki/tls/certs/ca-bundle.crt to
  // the extracted one), so the first that exists serves, and the list starts with the places
  // most hosts use:
  //   /etc/ssl/certs/ca-certificates.crt                Debian, Ubuntu, Arch, Gentoo
  //   /etc/pki/tls/certs/ca-bundle.crt                  Fedora, RHEL, CentOS
  //   /etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem RHEL 7 and later: the file that
  //                                                     link leads to, for hosts without it
  //   /etc/ssl/ca-bundle.pem                            openSUSE, SLES
  //   /etc/ssl/cert.pem                                 Alpine, and others that follow
  //                                                     LibreSSL's place
  // The directories come last: they hold one certificate per file and serve only through the
  // hashed links of openssl-rehash, and they stand without a bundle only on hosts whose
  // administrators keep their trust that way.
  static const TrustPlaces places = {
      {
          "/etc/ssl/certs/ca-certificates.crt",
          "/etc/pki/tls/certs/ca-bundle.crt",
          "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",
          "/etc/ssl/ca-bundle.pem",
          "/etc/ssl/cert.pem",
      },
      {
          "/etc/ssl/certs",
          "/etc/pki/tls/certs",
      },
  };
  return places;
}

base::Result<TrustStore> FindTrustStore(const char* certFile, const char* certDir,
                                        const TrustPlaces& places) {
  const bool fileSet = certFile != nullptr && *certFile != '\0';
  const bool dirSet = certDir != nullptr && *certDir != '\0';
  TrustPlaces searched;
  if (fileSet || dirSet) {
    // The operator has said where the certificates are; a guess of ours would only hide a
    // mistake there.
    if (fileSet) searched.files.emplace_back(certFile);
    if (dirSet) searched.dirs = splitPath(certDir);
  } else {
    searched = places;
  }

  TrustStore found;
  for (const auto& file : searched.files) {
    if (isFile(file)) {
      found.file = file;
      return found;
    }
  }
  for (const auto& dir : searched.dirs) {
    if (hasHashedLinks(dir)) found.dirs.push_back(dir);
  }
  if (!found.dirs.empty()) return found;

  std::string looked;
  if (fileSet) looked += "SSL_CERT_FILE=" + std::string(certFile);
  if (dirSet) looked += std::string(looked.empty() ? "" : ", ") + "SSL_CERT_DIR=" + certDir;
  if (!fileSet && !dirSet) {
    looked = "SSL_CERT_FILE and SSL_CERT_DIR unset; none of " + joined(searched.files);
    if (!searched.dirs.empty()) {
      looked += (searched.files.empty() ? "" : ", ") + joined(searched.dirs);
    }
  }
  return base::Error("no trusted certificates found (" + looked + ")");
}

base::Status LoadTrustStore(SSL_CTX* ctx) {
  auto store = FindTrustStore(std::getenv("SSL_CERT_FILE"), std::getenv("SSL_CERT_DIR"));
  if (!store) return store.error();
  if (!store->file.empty()) {
    if (::SSL_CTX_load_verify_locations(ctx, store->file.c_str(), nullptr) != 1) {
      return base::Error(tlsError("load " + store->file));
    }
    return std::nullopt;
  }
  for (const auto& dir : store->dirs) {
    if (::SSL_CTX_load_verify_locations(ctx, nullptr, dir.c_str()) != 1) {
      return base::Error(tlsError("load " + dir));
    }
  }
  return std::nullopt;
}

}  // namespace agent
