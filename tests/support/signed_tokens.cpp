#include "support/signed_tokens.h"

#include <array>
#include <stdexcept>
#include <vector>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>

namespace kavo::svel::test_doubles {

namespace {

constexpr int rsa_bits = 2048;
constexpr std::size_t secret_bytes = 32;
constexpr int es256_number_size = 32;

void require(bool _done, const char* _what) {
  if (!_done) {
    throw std::runtime_error(std::string("OpenSSL: ") + _what);
  }
}

}  // namespace

std::string base64url(const std::string& _bytes) {
  std::vector<unsigned char> text(4 * ((_bytes.size() + 2) / 3) + 1);
  const int length = EVP_EncodeBlock(text.data(), reinterpret_cast<const unsigned char*>(_bytes.data()),
                                     static_cast<int>(_bytes.size()));
  std::string encoded(reinterpret_cast<const char*>(text.data()), static_cast<std::size_t>(length));
  while (!encoded.empty() && encoded.back() == '=') {
    encoded.pop_back();
  }
  for (char& c : encoded) {
    c = c == '+' ? '-' : c == '/' ? '_' : c;
  }
  return encoded;
}

token_signer::token_signer(token_algorithm _algorithm) : m_algorithm(_algorithm) {
  if (_algorithm == token_algorithm::hs256) {
    std::array<unsigned char, secret_bytes> random{};
    require(RAND_bytes(random.data(), static_cast<int>(random.size())) == 1, "RAND_bytes");
    static const char digits[] = "0123456789abcdef";
    for (const unsigned char byte : random) {
      m_secret += digits[byte >> 4];
      m_secret += digits[byte & 0x0f];
    }
    m_verification_key = m_secret + "\n";
    return;
  }
  m_private_key.reset(_algorithm == token_algorithm::rs256 ? EVP_RSA_gen(rsa_bits) : EVP_EC_gen("P-256"));
  require(m_private_key != nullptr, "key generation");
  const openssl::owned<BIO, BIO_free_all> pem(BIO_new(BIO_s_mem()));
  require(PEM_write_bio_PUBKEY(pem.get(), m_private_key.get()) == 1, "PEM_write_bio_PUBKEY");
  char* data = nullptr;
  const long length = BIO_get_mem_data(pem.get(), &data);
  m_verification_key.assign(data, static_cast<std::size_t>(length));
}

std::string token_signer::token(const std::string& _payload) const {
  return token_with_header(std::string(R"({"alg":")") + name_of(m_algorithm) + R"(","typ":"JWT"})", _payload);
}

std::string token_signer::token_with_header(const std::string& _header, const std::string& _payload) const {
  const std::string signing_input = base64url(_header) + "." + base64url(_payload);
  return signing_input + "." + signature(signing_input);
}

std::string token_signer::signature(const std::string& _signing_input) const {
  const auto* input = reinterpret_cast<const unsigned char*>(_signing_input.data());
  if (m_algorithm == token_algorithm::hs256) {
    unsigned char mac[EVP_MAX_MD_SIZE];
    std::size_t length = 0;
    require(EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, m_secret.data(), m_secret.size(), input,
                      _signing_input.size(), mac, sizeof(mac), &length) != nullptr,
            "EVP_Q_mac");
    return base64url(std::string(reinterpret_cast<const char*>(mac), length));
  }
  const openssl::owned<EVP_MD_CTX, EVP_MD_CTX_free> context(EVP_MD_CTX_new());
  std::size_t length = 0;
  require(context && EVP_DigestSignInit_ex(context.get(), nullptr, "SHA256", nullptr, nullptr, m_private_key.get(),
                                           nullptr) == 1,
          "EVP_DigestSignInit_ex");
  require(EVP_DigestSign(context.get(), nullptr, &length, input, _signing_input.size()) == 1, "EVP_DigestSign");
  std::string signed_bytes(length, '\0');
  require(EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(signed_bytes.data()), &length, input,
                         _signing_input.size()) == 1,
          "EVP_DigestSign");
  signed_bytes.resize(length);
  if (m_algorithm == token_algorithm::rs256) {
    return base64url(signed_bytes);
  }
  // JWS wants R and S as two 32-byte numbers, OpenSSL gives DER.
  const auto* der = reinterpret_cast<const unsigned char*>(signed_bytes.data());
  const openssl::owned<ECDSA_SIG, ECDSA_SIG_free> pair(d2i_ECDSA_SIG(nullptr, &der, static_cast<long>(length)));
  require(pair != nullptr, "d2i_ECDSA_SIG");
  std::string numbers(2 * es256_number_size, '\0');
  auto* out = reinterpret_cast<unsigned char*>(numbers.data());
  require(
      BN_bn2binpad(ECDSA_SIG_get0_r(pair.get()), out, es256_number_size) == es256_number_size &&
          BN_bn2binpad(ECDSA_SIG_get0_s(pair.get()), out + es256_number_size, es256_number_size) == es256_number_size,
      "BN_bn2binpad");
  return base64url(numbers);
}

}  // namespace kavo::svel::test_doubles
