/*
 * Frees OpenSSL handles for the smart pointers and turns the thread's error queue into one
 * message.
 */
#include "pkg/libp2p/security/tls/openssl.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace qov::libp2p::tls {

void OpenSSLFree::operator()(X509* p) const { X509_free(p); }
void OpenSSLFree::operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
void OpenSSLFree::operator()(SSL* p) const { SSL_free(p); }
void OpenSSLFree::operator()(SSL_CTX* p) const { SSL_CTX_free(p); }

std::string TakeOpenSSLError(const char* fallback) {
  // ERR_get_error pops the oldest entry, so the loop empties the queue and leaves the newest in
  // last; 0 means it was empty.
  unsigned long last = 0;
  while (unsigned long e = ERR_get_error()) last = e;
  if (last == 0) return fallback;
  const char* reason = ERR_reason_error_string(last);
  if (reason != nullptr) return reason;
  char buf[256];
  ERR_error_string_n(last, buf, sizeof(buf));
  return buf;
}

}  // namespace qov::libp2p::tls
