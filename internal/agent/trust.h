// Where the gateway link finds the certificates it trusts. The program may run on any Linux
// distribution, each of which keeps its bundle somewhere else, so the places are searched in
// the order trust.cc gives (and says why); finding none is an error at the dial rather than a
// verification that fails for want of roots.
#pragma once

#include <string>
#include <vector>

#include "internal/base/error.h"

using SSL_CTX = struct ssl_ctx_st;

namespace agent {

// What the search found: one bundle file, or hashed certificate directories.
struct TrustStore {
  std::string file;               // empty when the directories serve
  std::vector<std::string> dirs;  // directories of hashed links (see openssl-rehash)
};

// The bundle files and the directories looked at when the environment names none.
struct TrustPlaces {
  std::vector<std::string> files;  // the first that exists serves
  std::vector<std::string> dirs;   // each that holds hashed links serves
};

// The distributions' places, in the order they are searched.
const TrustPlaces& WellKnownTrustPlaces();

// Finds the trusted certificates: the files and directories that SSL_CERT_FILE and SSL_CERT_DIR
// name (certFile, certDir; null or empty when unset) when either is set, and nothing else;
// otherwise the first of places.files that exists, or else those of places.dirs that hold
// hashed links. The error names every place looked at.
base::Result<TrustStore> FindTrustStore(const char* certFile, const char* certDir,
                                        const TrustPlaces& places = WellKnownTrustPlaces());

// Searches with the process's SSL_CERT_FILE and SSL_CERT_DIR and the well-known places, and
// loads what it finds into ctx as its trusted certificates.
base::Status LoadTrustStore(SSL_CTX* ctx);

}  // namespace agent
