#pragma once

#include <memory>

#include "context_utils/activity_observer.h"
#include "context_utils/context_synchronizer.h"
#include "core/events_loop.h"
#include "core/http/client.h"
#include "core/logger.h"
#include "core/message_stream.h"
#include "internal_storage/context.h"
#include "metrics.h"

namespace kavo::svel {

// Fills the service context from the context API and keeps it current with
// the "notify" notifications. The constructor blocks until the sublocations
// and the ZAN anchors have been loaded; when either load fails it throws and
// leaves the context as it was.
class context_updater {
 public:
  using ptr = std::unique_ptr<context_updater>;

  context_updater(context::writable_context& _context, libs::core::http::client& _http_client,
                  libs::core::message_stream& _message_stream, libs::core::events_loop& _events_loop,
                  const libs::core::component_logger& _logger);
  // Waits between two tries of a start-up load with _sleep instead of the thread's sleep.
  context_updater(context::writable_context& _context, libs::core::http::client& _http_client,
                  libs::core::message_stream& _message_stream, libs::core::events_loop& _events_loop,
                  const libs::core::component_logger& _logger,
                  libs::context_utils::context_synchronizer::sleep_function _sleep,
                  metrics& _metrics = metrics::none());
  ~context_updater();

  context_updater(const context_updater&) = delete;
  context_updater& operator=(const context_updater&) = delete;

 private:
  // The library's loads and notifications, counted.
  class counted_activity : public libs::context_utils::activity_observer {
   public:
    explicit counted_activity(metrics& _metrics) : m_metrics(_metrics) {}
    void on_load(const std::string& _kind, bool _success) override { m_metrics.context_load(_kind, _success); }
    void on_notification(const std::string& _object, const std::string& _action) override;

   private:
    metrics& m_metrics;
  };

  counted_activity m_activity;  // before the synchroniser, which reports to it
  libs::context_utils::context_synchronizer::ptr m_synchronizer;
  libs::core::message_stream::subscription::ptr m_notify_subscription;
  context::writable_context& m_context;
  const libs::core::component_logger& m_logger;
};

}  // namespace kavo::svel
