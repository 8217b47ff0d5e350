/*
 * Receives text commands on a bound PULL socket, decodes them and answers each one as the
 * addressed simulated anchor would, publishing "raw_msg" or "param_p" frames through the shared
 * publisher. Commands that fail to decode, or that name an unknown address, are counted as refused
 * and dropped. Whether an anchor transmits comes from awake(), which combines its silent flag with
 * its battery flag and its project's service mode at the current time. Who hears whom, the LQI,
 * the table age and each loss are all drawn from the radio model. The shared counters are updated
 * as each command is handled.
 */
#include "gateway.h"

#include <algorithm>
#include <cctype>

namespace kavo::svel::sim {

namespace {

// Each char goes through unsigned char because std::toupper on a negative char value is undefined.
std::string upper(std::string _text) {
  std::transform(_text.begin(), _text.end(), _text.begin(), [](unsigned char _c) { return std::toupper(_c); });
  return _text;
}

}  // namespace

gateway_impl::gateway_impl(libs::core::zmq::manager& _zmq, const std::string& _endpoint, world& _world,
                           radio_model& _radio, notification_publisher& _publisher, libs::core::timers_manager& _timers,
                           const libs::core::component_logger& _logger, counters& _counters)
    : m_world(_world),
      m_radio(_radio),
      m_publisher(_publisher),
      m_timers(_timers),
      m_logger(_logger.component("gateway")),
      m_counters(_counters),
      m_socket(_zmq.bind(libs::core::zmq::socket::type::pull, _endpoint)) {
  m_socket->set_receive_callback([this](libs::core::zmq::message& _message) { on_command(_message.view()); });
  m_logger->info("commands taken on %1%") % _endpoint;
}

void gateway_impl::on_command(boost::string_view _text) {
  // Every received frame is counted before decoding, so commands includes both decode refusals and
  // refusals for an unknown address.
  ++m_counters.commands;
  const auto decoded = decode_command(_text);
  if (!decoded.ok) {
    ++m_counters.refused_commands;
    // Only the first 200 characters of a refused command are logged.
    m_logger->warning("refused command '%1%': %2%") % _text.substr(0, 200) % decoded.error;
    return;
  }
  // Any decoded command that is not a multicast is handled as a parameter request.
  if (decoded.command.what == zan_command::kind::multicast) {
    ++m_counters.multicasts;
    answer_multicast(decoded.command);
  } else {
    ++m_counters.parameter_requests;
    answer_parameter_request(decoded.command);
  }
}

const anchor* gateway_impl::addressee(const zan_command& _command, const char* _what) {
  const anchor* found = m_world.find_by_address(_command.destination);
  if (found == nullptr) {
    ++m_counters.refused_commands;
    m_logger->warning("%1% #%2% to %3%: no such anchor") % _what % unsigned(_command.sequence) % _command.destination;
  }
  return found;
}

// A silent anchor is never awake. A battery anchor is awake only while its project is in service
// mode at _now. Any other anchor is always awake.
bool gateway_impl::awake(const anchor& _anchor, libs::core::timestamp _now) const {
  return !_anchor.silent && (!_anchor.battery || m_world.in_service_mode(_anchor.project_uid, _now));
}

void gateway_impl::answer_multicast(const zan_command& _command) {
  const anchor* multicaster = addressee(_command, "multicast");
  if (multicaster == nullptr) {
    return;
  }
  const auto now = m_timers.current_timestamp();
  m_logger->info("multicast #%1% by %2% (node %3%) for %4% responders") % unsigned(_command.sequence) %
      multicaster->uid % hex(multicaster->node_id, 2) % _command.responders.size();
  // A silent or sleeping multicaster produces no answers, and nothing is added to raw_msg_sent or
  // answers_lost.
  if (!awake(*multicaster, now)) {
    m_logger->info("multicast #%1%: no answers, %2% does not transmit (%3%)") % unsigned(_command.sequence) %
        multicaster->uid % (multicaster->silent ? "silent" : "asleep on battery");
    return;
  }
  unsigned sent = 0, lost = 0, out_of_range = 0, not_answering = 0, unknown = 0;
  for (const std::uint16_t id : _command.responders) {
    const anchor* responder = m_world.find_by_node_id(id);
    // A node id the world does not know, or the multicaster naming itself, counts as unknown.
    if (responder == nullptr || responder == multicaster) {
      ++unknown;
    } else if (!awake(*responder, now)) {
      ++not_answering;
    } else if (!m_radio.hears(multicaster->where, responder->where)) {
      ++out_of_range;
    } else {
      // The LQI is drawn even for an answer that then turns out to be lost.
      const auto lqi = m_radio.draw_lqi(m_radio.distance_m(multicaster->where, responder->where));
      if (m_radio.draw_lost()) {
        ++lost;
      } else if (m_publisher.publish("raw_msg",
                                     raw_msg_body(upper(responder->mac), responder->node_id, multicaster->node_id, lqi,
                                                  static_cast<std::uint64_t>(now.get_ts()), now.get_ms()))) {
        // Only frames the publisher accepted count as sent; a dropped frame ends up in none of the
        // tallies.
        ++sent;
      }
    }
  }
  // The shared counters are added to once per multicast, after the loop.
  m_counters.raw_msg_sent += sent;
  m_counters.answers_lost += lost;
  m_logger->info("multicast #%1%: %2% raw_msg sent, %3% lost, %4% out of range, %5% silent or asleep, %6% unknown") %
      unsigned(_command.sequence) % sent % lost % out_of_range % not_answering % unknown;
}

void gateway_impl::answer_parameter_request(const zan_command& _command) {
  const anchor* asked = addressee(_command, "parameter request");
  if (asked == nullptr) {
    return;
  }
  const auto now = m_timers.current_timestamp();
  m_logger->info("parameter request #%1% to %2% (node %3%)") % unsigned(_command.sequence) % asked->uid %
      hex(asked->node_id, 2);
  // Unlike a multicast, a battery anchor asleep outside service mode still answers a parameter
  // request; only the silent flag stops it.
  if (asked->silent) {
    m_logger->info("parameter request #%1%: no answer, %2% is silent") % unsigned(_command.sequence) % asked->uid;
    return;
  }
  std::vector<neighbour_entry> table;
  for (const auto& other : m_world.anchors()) {
    // The table lists the present, non-silent anchors in hearing range, sleeping battery anchors
    // included; the asked anchor itself is left out.
    if (&other == asked || !other.present || other.silent || !m_radio.hears(asked->where, other.where)) {
      continue;
    }
    const int lqi = m_radio.draw_lqi(m_radio.distance_m(asked->where, other.where));
    table.push_back({other.node_id, lqi, m_radio.draw_table_age()});
  }
  // A single loss draw covers the whole answer, so a lost param_p loses the entire table.
  if (m_radio.draw_lost()) {
    ++m_counters.answers_lost;
    m_logger->info("parameter request #%1%: param_p with %2% neighbours lost") % unsigned(_command.sequence) %
        table.size();
    return;
  }
  if (m_publisher.publish(
          "param_p", param_p_body(upper(asked->mac), table, static_cast<std::uint64_t>(now.get_ts()), now.get_ms()))) {
    ++m_counters.param_p_sent;
  }
  m_logger->info("parameter request #%1%: param_p with %2% neighbours sent") % unsigned(_command.sequence) %
      table.size();
}

}  // namespace kavo::svel::sim
