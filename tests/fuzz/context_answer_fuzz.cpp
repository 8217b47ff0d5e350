// Answers of the context API's sublocation and ZAN anchor lists, loaded
// through the context synchroniser and mirrored into the storage. The input
// is served for both lists: one document may hold both.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "core/exception.h"
#include "fuzz_support.h"
#include "internal_storage/context.h"
#include "internal_storage/context_updater.h"
#include "internal_storage/internal_storage_updater.h"

namespace {

using namespace kavo::svel;
namespace core = kavo::libs::core;

void fuzz_one(const std::uint8_t* _data, std::size_t _size) {
  auto& runtime = fuzzing::get_runtime();
  auto& storage = fuzzing::get_site_storage();
  const fuzzing::rolled_back undone;
  const std::string answer(fuzzing::view(_data, _size));
  fuzzing::context_api api;
  api.answers["/api/private/sublocations/"] = answer;
  api.answers["/api/private/zan_anchors/"] = answer;
  fuzzing::notifications stream;
  context::writable_context context;
  std::unique_ptr<context_updater> updater;
  fuzzing::guarded([&] {
    updater = std::make_unique<context_updater>(
        context, api, stream, *runtime.loop, runtime.logger,
        [](std::chrono::milliseconds) { throw core::exception("no answer", CORE_LOCATION); });
  });
  if (!updater) {
    return;  // refused: the service tries again later
  }
  fuzzing::guarded(
      [&] { const internal_storage_updater mirror(context, storage, runtime.logger, fuzzing::get_settings()); });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* _data, std::size_t _size) {
  fuzz_one(_data, _size);
  fuzzing::run_ready_handlers();
  return 0;
}
