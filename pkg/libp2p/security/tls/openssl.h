// Owning handles for the OpenSSL objects the TLS channel uses, and the text of OpenSSL's last
// error for messages.
#pragma once

#include <openssl/types.h>

#include <memory>
#include <string>

namespace qov::libp2p::tls {

struct OpenSSLFree {
  void operator()(X509* p) const;
  void operator()(EVP_PKEY* p) const;
  void operator()(SSL* p) const;
  void operator()(SSL_CTX* p) const;
};

using X509Ptr = std::unique_ptr<X509, OpenSSLFree>;
using EVPKeyPtr = std::unique_ptr<EVP_PKEY, OpenSSLFree>;
using SSLPtr = std::unique_ptr<SSL, OpenSSLFree>;
using SSLContextPtr = std::unique_ptr<SSL_CTX, OpenSSLFree>;

// The reason of the most recent error on this thread's OpenSSL error queue ("unsupported
// protocol", "sslv3 alert bad certificate"), or `fallback` when the queue is empty. Clears the
// queue.
std::string TakeOpenSSLError(const char* fallback);

}  // namespace qov::libp2p::tls
