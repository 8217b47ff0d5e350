#pragma once

#include <cstddef>
#include <string>
#include <unordered_map>

#include "internal_storage/internal_storage.h"

namespace kavo::svel {

// Answers kept while the stored data stays as it was when they were built.
// Dashboards poll the same questions far more often than the collector
// writes, and the answer for a large project takes milliseconds to build
// on the loop that also runs the collector.
class answer_cache {
 public:
  explicit answer_cache(std::size_t _max_bytes) : m_max_bytes(_max_bytes) {}

  // The answer kept for _key, if it was built at _version.
  const std::string* find(const std::string& _key, const internal_storage::data_version& _version);
  // Keeps _answer, built at _version; one larger than the whole cache is not kept.
  void keep(const std::string& _key, const internal_storage::data_version& _version, const std::string& _answer);

 private:
  // Forgets everything built at another version.
  void follow(const internal_storage::data_version& _version);

  const std::size_t m_max_bytes;
  internal_storage::data_version m_version;
  std::unordered_map<std::string, std::string> m_answers;
  std::size_t m_bytes = 0;
};

}  // namespace kavo::svel
