// Answers of the context API's network settings, as loaded at start.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "fake_timers_manager.h"
#include "fuzz_support.h"
#include "network_settings_impl.h"

namespace {

using namespace kavo::svel;
namespace core = kavo::libs::core;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* _data, std::size_t _size) {
  auto& runtime = fuzzing::get_runtime();
  fuzzing::context_api api;
  api.answers[network_settings_impl::s_API_PATH] = std::string(fuzzing::view(_data, _size));
  fuzzing::notifications stream;
  // Fake timers, so no timer the settings schedule can fire during the input.
  core::testing::fake_timers_manager timers;
  std::unique_ptr<network_settings_impl> settings;
  // If construction throws, settings stays empty and the service-mode queries below are skipped.
  fuzzing::guarded([&] { settings = std::make_unique<network_settings_impl>(stream, api, timers, runtime.logger); });
  if (settings) {
    (void)settings->is_in_service_mode("north");
    (void)settings->is_in_service_mode("south");
  }
  return 0;
}
