/*
 * Declares the store of kept answers, which keys response bodies by request and ties all of them
 * to one storage data version under a byte limit on keys plus bodies.
 */
#pragma once

#include <cstddef>
#include <string>
#include <unordered_map>

#include "api_server/kept_answers.h"
#include "core/logger.h"
#include "internal_storage/internal_storage.h"

namespace kavo::svel {

class kept_answers_impl : public kept_answers {
 public:
  // That is 32 MiB, or 33554432 bytes.
  static constexpr std::size_t default_max_bytes = 32 << 20;

  kept_answers_impl(internal_storage& _internal_storage, const libs::core::component_logger& _logger,
                    std::size_t _max_bytes = default_max_bytes);

  http_response answer(const http_request& _request, const std::string& _key, const builder& _build) override;
  counts get_counts() const override { return m_counts; }

 private:
  // Forgets everything built at another version.
  void follow(const internal_storage::data_version& _version);
  // One answer larger than the whole room is not kept.
  void keep(const std::string& _key, const std::string& _body);

  internal_storage& m_internal_storage;
  const libs::core::component_logger& m_logger;
  const std::size_t m_max_bytes;
  // Replaced by follow whenever a request sees a different version; the map is emptied at the same
  // time.
  internal_storage::data_version m_version;
  std::unordered_map<std::string, std::string> m_bodies;
  // The sum of key and body sizes of the entries in m_bodies; it is reset to zero with every
  // clear.
  std::size_t m_bytes = 0;
  // Copied whole by get_counts; hits and misses only ever grow.
  counts m_counts;
};

}  // namespace kavo::svel
