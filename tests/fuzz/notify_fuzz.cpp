// "notify" frames through everything that follows them in the service: the
// context synchroniser with the mirror of the context in the storage, and
// the network settings.
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "core/exception.h"
#include "fake_timers_manager.h"
#include "fuzz_support.h"
#include "internal_storage/context.h"
#include "internal_storage/context_updater.h"
#include "internal_storage/internal_storage_updater.h"
#include "network_settings_impl.h"

namespace {

using namespace kavo::svel;
namespace core = kavo::libs::core;

fuzzing::context_api& site_api() {
  static fuzzing::context_api api = [] {
    fuzzing::context_api served;
    served.answers["/api/private/sublocations/"] = fuzzing::site_sublocations_answer();
    served.answers["/api/private/zan_anchors/"] = fuzzing::site_zan_anchors_answer();
    served.answers[network_settings_impl::s_API_PATH] = fuzzing::site_network_settings_answer();
    return served;
  }();
  return api;
}

// Each input meets the site as loaded from the context API.
void fuzz_one(const std::uint8_t* _data, std::size_t _size) {
  auto& runtime = fuzzing::get_runtime();
  auto& storage = fuzzing::get_site_storage();
  const fuzzing::rolled_back undone;
  fuzzing::notifications stream;
  core::testing::fake_timers_manager timers;
  context::writable_context context;
  const context_updater updater(
      context, site_api(), stream, *runtime.loop, runtime.logger,
      [](std::chrono::milliseconds) { throw core::exception("the context API did not answer", CORE_LOCATION); });
  const internal_storage_updater mirror(context, storage, runtime.logger, fuzzing::get_settings());
  const network_settings_impl settings(stream, site_api(), timers, runtime.logger);

  stream.publish_frame(fuzzing::view(_data, _size));
  (void)settings.is_in_service_mode(fuzzing::site_project());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* _data, std::size_t _size) {
  fuzz_one(_data, _size);
  fuzzing::run_ready_handlers();
  return 0;
}
