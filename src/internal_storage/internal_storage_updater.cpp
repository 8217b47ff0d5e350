#include "internal_storage/internal_storage_updater.h"

#include <cmath>
#include <cstdint>
#include <locale>
#include <set>
#include <string>
#include <unordered_map>

#include <boost/optional/optional_io.hpp>

namespace kavo::svel {

using saved_anchor = internal_storage::saved_anchor;
using measurement = internal_storage::measurement;

// The stored pairs among a set of anchors, read at once: checking every two
// anchors of a large project one query at a time would cost millions of
// look-ups. Each pair is visited once per reading, so what was read stays
// what the storage holds while the pairs are checked.
class internal_storage_updater::known_pairs {
 public:
  known_pairs(internal_storage& _internal_storage, const std::set<int>& _anchor_ids) {
    for (auto& pair : _internal_storage.get_measurements(_anchor_ids)) {
      const auto key = key_of(pair.anchor_id_1, pair.anchor_id_2);
      m_pairs.emplace(key, std::move(pair));
    }
  }

  measurement* find(int _anchor_id_1, int _anchor_id_2) {
    const auto found = m_pairs.find(key_of(_anchor_id_1, _anchor_id_2));
    return found == m_pairs.end() ? nullptr : &found->second;
  }

 private:
  static std::uint64_t key_of(int _a, int _b) {
    return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(std::max(_a, _b))) << 32) |
           static_cast<std::uint32_t>(std::min(_a, _b));
  }

  std::unordered_map<std::uint64_t, measurement> m_pairs;
};

internal_storage_updater::internal_storage_updater(context::context& _context, internal_storage& _internal_storage,
                                                   const libs::core::component_logger& _logger,
                                                   const settings& _global_settings)
    : m_context(_context),
      m_internal_storage(_internal_storage),
      m_logger(_logger),
      m_global_settings(_global_settings),
      m_sublocations_subscription_handle(_context.get_sublocations().subscribe(*this)),
      m_zan_anchors_subscription_handle(_context.get_zan_anchors().subscribe(*this)) {
  reconcile_areas(CORE_LOCATION);
  reconcile_anchors_and_projects();
  update_measurements();
}

internal_storage_updater::~internal_storage_updater() = default;

void internal_storage_updater::reconcile_areas(const libs::core::source_location& _location) {
  auto stored = m_internal_storage.get_areas_uids();
  m_context.get_sublocations().for_each([&](const context::sublocation& _sublocation) {
    const auto& uid = _sublocation.get_uid();
    if (stored.count(uid) == 0) {
      if (const auto project_uid = _sublocation.get_project_uid()) {
        m_internal_storage.add_area(uid, *project_uid);
      } else {
        const auto given = _sublocation.get_name();
        const boost::optional<std::string> name = given ? boost::make_optional(std::string(*given)) : boost::none;
        m_logger.error("sublocation '%1%' ('%2%') has no project_uid").short_function(_location) % name % uid;
      }
    }
    stored.erase(uid);  // stored areas are never updated
    return true;
  });
  for (const auto& uid : stored) {
    static_cast<void>(m_internal_storage.delete_area(uid));  // read from the table just now
  }
}

void internal_storage_updater::reconcile_anchors_and_projects() {
  auto projects = m_internal_storage.get_projects_uids();
  auto anchors = m_internal_storage.get_anchors_uids();
  m_context.get_zan_anchors().for_each([&](const context::zan_anchor& _zan_anchor) {
    // A stored anchor listed without a node is kept as it is.
    if (const auto node = _zan_anchor.get_node()) {
      const auto body = make_internal_anchor(_zan_anchor, *node);
      projects.erase(body.project_uid);
      m_internal_storage.add_project(body.project_uid);
      if (anchors.count(body.anchor_uid) == 0) {
        m_internal_storage.add_anchor(body);
      } else {
        static_cast<void>(m_internal_storage.update_anchor(body));  // read from the table just now
      }
    }
    anchors.erase(_zan_anchor.get_uid());
    return true;
  });
  for (const auto& uid : anchors) {
    if (const auto stored = m_internal_storage.get_anchor(uid)) {
      delete_anchor(*stored);
    }
  }
  for (const auto& uid : projects) {
    static_cast<void>(m_internal_storage.delete_project(uid));  // read from the table just now
  }
}

// --- sublocations ---

void internal_storage_updater::after_creating(const context::sublocation& _sublocation, timestamp) {
  // Without a project the access throws to whoever dispatched the event.
  m_internal_storage.add_area(_sublocation.get_uid(), _sublocation.get_project_uid().value());
}

void internal_storage_updater::after_updating(const context::sublocation&, timestamp) {}

void internal_storage_updater::before_deleting(const context::sublocation& _sublocation, timestamp) {
  // An area that was never stored (it had no project) is as good as deleted.
  static_cast<void>(m_internal_storage.delete_area(_sublocation.get_uid()));
}

// --- ZAN anchors ---

void internal_storage_updater::after_creating(const context::zan_anchor& _zan_anchor, timestamp) {
  if (const auto node = _zan_anchor.get_node()) {
    add_anchor(_zan_anchor, *node);
  }
}

void internal_storage_updater::after_updating(const context::zan_anchor& _zan_anchor, timestamp) {
  const auto stored = m_internal_storage.get_anchor(_zan_anchor.get_uid());
  const auto node = _zan_anchor.get_node();
  if (!node) {
    if (stored) {
      delete_anchor(*stored);
    }
    return;
  }
  if (!stored) {
    add_anchor(_zan_anchor, *node);
    return;
  }
  const auto body = make_internal_anchor(_zan_anchor, *node);
  const auto& old = stored->body;
  if (body == old) {
    return;  // a reload reports every anchor again: rewriting the same row would only cost a commit
  }
  // A new MAC, node id, area or project alone leaves the pairs as they are.
  const bool moved = body.x != old.x || body.y != old.y || body.z != old.z || body.battery != old.battery;
  static_cast<void>(m_internal_storage.update_anchor(body));  // read from the table just now
  if (moved) {
    update_measurements_of(body.anchor_uid);
  }
}

void internal_storage_updater::before_deleting(const context::zan_anchor& _zan_anchor, timestamp) {
  if (const auto stored = m_internal_storage.get_anchor(_zan_anchor.get_uid())) {
    delete_anchor(*stored);
  }
}

void internal_storage_updater::add_anchor(const context::zan_anchor& _zan_anchor,
                                          const context::zan_anchor::node& _node) {
  const auto body = make_internal_anchor(_zan_anchor, _node);
  m_internal_storage.add_project(body.project_uid);
  if (m_internal_storage.add_anchor(body)) {
    update_measurements_of(body.anchor_uid);
  }
}

void internal_storage_updater::delete_anchor(const saved_anchor& _anchor) {
  // An anchor without pairs has none to delete; the anchor itself was read just now.
  static_cast<void>(m_internal_storage.delete_measurements(_anchor.id));
  static_cast<void>(m_internal_storage.delete_anchor(_anchor.body.anchor_uid));
}

internal_storage::anchor internal_storage_updater::make_internal_anchor(const context::zan_anchor& _zan_anchor,
                                                                        const context::zan_anchor::node& _node) const {
  internal_storage::anchor body;
  body.anchor_uid = _zan_anchor.get_uid();
  body.project_uid = _zan_anchor.get_project_uid();
  const std::locale locale;
  for (const char c : _node.get_mac_address()) {
    body.mac.push_back(std::tolower(c, locale));
  }
  body.node_id = _node.get_node_id();
  body.area_uid = _zan_anchor.get_sublocation_uid();
  if (const auto position = _zan_anchor.get_position()) {
    body.x = position->get_x();
    body.y = position->get_y();
    body.z = position->get_z();
  }
  if (const auto config = _zan_anchor.get_device_config()) {
    body.battery = config->get_battery().value_or(false);
  }
  return body;
}

// --- measurement rows ---

void internal_storage_updater::update_measurements() {
  for (const auto& project_uid : m_internal_storage.get_projects_uids()) {
    auto anchors = m_internal_storage.get_anchors(project_uid, {}, boost::none);
    std::set<int> ids;
    for (const auto& stored : anchors) {
      ids.insert(stored.id);
    }
    known_pairs pairs(m_internal_storage, ids);
    // Each unordered pair once: the last anchor against all before it.
    while (!anchors.empty()) {
      const auto last = std::move(anchors.back());
      anchors.pop_back();
      for (const auto& other : anchors) {
        if (other.id != last.id) {
          update_pair(last, other, pairs);
        }
      }
    }
  }
}

void internal_storage_updater::update_measurements(const saved_anchor& _anchor,
                                                   const std::vector<saved_anchor>& _anchors) {
  known_pairs pairs(m_internal_storage, {_anchor.id});
  for (const auto& other : _anchors) {
    if (other.id != _anchor.id) {
      update_pair(_anchor, other, pairs);
    }
  }
}

void internal_storage_updater::update_measurements_of(const std::string& _anchor_uid) {
  if (const auto stored = m_internal_storage.get_anchor(_anchor_uid)) {
    update_measurements(*stored, m_internal_storage.get_anchors(stored->body.project_uid, {}, boost::none));
  }
}

// In range at exactly the limit. A pair that moves out of range keeps its
// row and history, marked temporary, and is unmarked when it comes back.
void internal_storage_updater::update_pair(const saved_anchor& _a, const saved_anchor& _b, known_pairs& _pairs) {
  const bool battery = _a.body.battery || _b.body.battery;
  const unsigned int limit_units = m_global_settings.get_maximum_distance() * 1000u;  // as 32 bits, like the setting
  const bool out_of_range = distance(_a, _b) > static_cast<double>(limit_units);
  if (auto* pair = _pairs.find(_a.id, _b.id)) {
    if (out_of_range != pair->temporary || battery != pair->includes_battery_anchor) {
      pair->temporary = out_of_range;
      pair->includes_battery_anchor = battery;
      m_internal_storage.update_measurement(*pair);
    }
  } else if (!out_of_range) {
    m_internal_storage.add_measurement(measurement(_a.id, _b.id, false, battery, {0, 0}, {}, {}));
  }
}

double internal_storage_updater::distance(const saved_anchor& _a, const saved_anchor& _b) const {
  const long double dx = static_cast<long double>(_a.body.x - _b.body.x);
  const long double dy = static_cast<long double>(_a.body.y - _b.body.y);
  const long double dz = static_cast<long double>(_a.body.z - _b.body.z);
  return static_cast<double>(std::sqrt(dx * dx + dy * dy + dz * dz));
}

}  // namespace kavo::svel
