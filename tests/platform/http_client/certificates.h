#pragma once
// Throwaway certificates for https tests.
#include <string>

#include <openssl/x509.h>

namespace kivo::http::testing {

// A certificate for `key`: a CA's when `issuer` is null, else one for `names` (subject
// alternative names, "DNS:localhost,IP:127.0.0.1") signed by the CA.
X509* certificate(EVP_PKEY* key, const char* common_name, X509* issuer, EVP_PKEY* issuer_key,
                  const char* names);

std::string pem(X509* x);

}  // namespace kivo::http::testing
