#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <variant>

#include <openssl/evp.h>

#include "api_server/token_verifier.h"

namespace kavo::svel {

namespace openssl {
template <typename T, void (*free)(T*)>
struct deleter {
  void operator()(T* _object) const { free(_object); }
};
// An object of OpenSSL's, freed by the function given.
template <typename T, void (*free)(T*)>
using owned = std::unique_ptr<T, deleter<T, free>>;
}  // namespace openssl

// The verifier over OpenSSL's EVP interface. The key is read and checked
// once, here; a token costs one HMAC or one signature verification and two
// small JSON documents.
class token_verifier_impl : public token_verifier {
 public:
  // _key: the shared secret for HS256 (a final line break is not part of it;
  // 32 bytes or more), else a PEM public key: RSA of 2048 bits or more for
  // RS256, P-256 for ES256. Throws the reason the key does not do otherwise.
  token_verifier_impl(token_algorithm _algorithm, const std::string& _key, std::chrono::seconds _leeway);
  ~token_verifier_impl() override;

  boost::optional<token_refusal> refusal(boost::string_view _token,
                                         std::chrono::system_clock::time_point _now) const override;

 private:
  // A MAC context keyed with the secret, copied for every token.
  struct shared_secret {
    openssl::owned<EVP_MAC_CTX, EVP_MAC_CTX_free> keyed;
  };
  // The key, and a verification context set up with it once, copied for every token.
  struct public_key {
    openssl::owned<EVP_PKEY, EVP_PKEY_free> key;
    openssl::owned<EVP_MD_CTX, EVP_MD_CTX_free> ready;
  };

  static shared_secret read_secret(const std::string& _key);
  static public_key read_public_key(token_algorithm _algorithm, const std::string& _key);

  // _signature as the token carries it, decoded: for ES256 the two 32-byte
  // numbers R and S one after the other.
  bool signature_holds(boost::string_view _signed, const std::string& _signature) const;

  const token_algorithm m_algorithm;
  const std::variant<shared_secret, public_key> m_key;
  const std::chrono::seconds m_leeway;
};

}  // namespace kavo::svel
