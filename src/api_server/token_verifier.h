#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <boost/optional.hpp>
#include <boost/utility/string_view.hpp>

namespace kavo::svel {

// The JWS algorithms a deployment can choose from; "none" is none of them.
enum class token_algorithm { hs256, rs256, es256 };

// "HS256", "RS256", "ES256".
const char* name_of(token_algorithm _algorithm);
// The algorithm of exactly that name.
boost::optional<token_algorithm> token_algorithm_named(boost::string_view _name);

// Why a token is refused.
enum class token_problem { malformed, algorithm, signature, expired, not_yet_valid };

struct token_refusal {
  token_problem problem;
  std::string text;  // the body of the 401 answer, naming the cause
};

// Checks that an "X-User-Token" is a JWS in compact form signed with the one
// configured key, and that its "exp" and "nbf" hold. What the token allows
// is the role's business, read afterwards.
class token_verifier {
 public:
  using ptr = std::unique_ptr<token_verifier>;

  token_verifier() = default;
  token_verifier(const token_verifier&) = delete;
  token_verifier& operator=(const token_verifier&) = delete;
  virtual ~token_verifier() = default;

  // None when the token passes at _now.
  [[nodiscard]] virtual boost::optional<token_refusal> refusal(boost::string_view _token,
                                                               std::chrono::system_clock::time_point _now) const = 0;
};

}  // namespace kavo::svel
