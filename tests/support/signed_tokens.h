// Keys made for a test and "X-User-Token" values signed with them through
// OpenSSL, as the part of the location system that issues tokens makes them.
#pragma once

#include <string>

#include "api_server/token_verifier.h"
#include "api_server/token_verifier_impl.h"

namespace kavo::svel::test_doubles {

// Unpadded base64url, as JWS writes every part.
std::string base64url(const std::string& _bytes);

// A fresh key of one algorithm: an RSA key of 2048 bits, a P-256 key, or a
// secret of 64 random hexadecimal characters.
class token_signer {
 public:
  explicit token_signer(token_algorithm _algorithm);

  token_algorithm algorithm() const { return m_algorithm; }
  // What svel's key file holds: the PEM public key, or the secret.
  const std::string& verification_key() const { return m_verification_key; }

  // header.payload.signature with the header {"alg":"<algorithm>","typ":"JWT"}.
  std::string token(const std::string& _payload) const;
  // The same with a header of the caller's.
  std::string token_with_header(const std::string& _header, const std::string& _payload) const;
  // The third part this key makes for the first two, "header.payload".
  std::string signature(const std::string& _signing_input) const;

 private:
  token_algorithm m_algorithm;
  std::string m_secret;
  openssl::owned<EVP_PKEY, EVP_PKEY_free> m_private_key;
  std::string m_verification_key;
};

}  // namespace kavo::svel::test_doubles
