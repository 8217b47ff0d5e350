#pragma once

#include <memory>
#include <vector>

#include "context_utils/timestamp.h"
#include "core/logger.h"
#include "internal_storage/context.h"
#include "internal_storage/internal_storage.h"
#include "settings.h"

namespace kavo::svel {

// Mirrors the context into the storage: sublocations become areas, ZAN
// anchors with a radio node become anchors of their project, and every two
// anchors of one project within the maximum distance a measurement row.
// The constructor reconciles what the storage holds with the context.
class internal_storage_updater : public context::context::sublocations::observer,
                                 public context::context::zan_anchors::observer {
 public:
  using ptr = std::unique_ptr<internal_storage_updater>;
  using timestamp = libs::context_utils::timestamp;

  internal_storage_updater(context::context& _context, internal_storage& _internal_storage,
                           const libs::core::component_logger& _logger, const settings& _global_settings);
  ~internal_storage_updater() override;

  internal_storage_updater(const internal_storage_updater&) = delete;
  internal_storage_updater& operator=(const internal_storage_updater&) = delete;

  void after_creating(const context::sublocation& _sublocation, timestamp _time) override;
  void after_updating(const context::sublocation& _sublocation, timestamp _time) override;
  void before_deleting(const context::sublocation& _sublocation, timestamp _time) override;
  void after_creating(const context::zan_anchor& _zan_anchor, timestamp _time) override;
  void after_updating(const context::zan_anchor& _zan_anchor, timestamp _time) override;
  void before_deleting(const context::zan_anchor& _zan_anchor, timestamp _time) override;

  internal_storage::anchor make_internal_anchor(const context::zan_anchor& _zan_anchor,
                                                const context::zan_anchor::node& _node) const;
  // Every pair of every stored project.
  void update_measurements();
  // The pairs of one anchor with every other anchor of the list.
  void update_measurements(const internal_storage::saved_anchor& _anchor,
                           const std::vector<internal_storage::saved_anchor>& _anchors);
  double distance(const internal_storage::saved_anchor& _a, const internal_storage::saved_anchor& _b) const;

 private:
  class known_pairs;

  // Errors are logged as the constructor's.
  void reconcile_areas(const libs::core::source_location& _location);
  void reconcile_anchors_and_projects();
  void add_anchor(const context::zan_anchor& _zan_anchor, const context::zan_anchor::node& _node);
  void delete_anchor(const internal_storage::saved_anchor& _anchor);
  // The pairs of the anchor stored under this uid with the rest of its project.
  void update_measurements_of(const std::string& _anchor_uid);
  void update_pair(const internal_storage::saved_anchor& _a, const internal_storage::saved_anchor& _b,
                   known_pairs& _pairs);

  context::context& m_context;
  internal_storage& m_internal_storage;
  const libs::core::component_logger& m_logger;
  const settings& m_global_settings;
  context::context::sublocations::subscription_handle m_sublocations_subscription_handle;
  context::context::zan_anchors::subscription_handle m_zan_anchors_subscription_handle;
};

}  // namespace kavo::svel
