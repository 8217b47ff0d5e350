#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "api_server/utils.h"

namespace kavo::svel {

// Answers of reading requests kept while the stored data stays as it was
// when they were built. Dashboards poll the same questions far more often
// than the collector writes, and the answer for a large project takes
// milliseconds to build on the loop that also runs the collector. Only the
// building is skipped: whoever asks has made every check before.
class kept_answers {
 public:
  using ptr = std::unique_ptr<kept_answers>;
  using builder = std::function<http_response()>;

  struct counts {
    std::uint64_t hits = 0;    // answered from what was kept
    std::uint64_t misses = 0;  // built
  };

  kept_answers() = default;
  kept_answers(const kept_answers&) = delete;
  kept_answers& operator=(const kept_answers&) = delete;
  virtual ~kept_answers() = default;

  // The answer kept for _key (which names everything the answer depends on
  // but the stored data), or the one _build makes, kept when it is a 200.
  virtual http_response answer(const http_request& _request, const std::string& _key, const builder& _build) = 0;
  virtual counts get_counts() const = 0;
};

}  // namespace kavo::svel
