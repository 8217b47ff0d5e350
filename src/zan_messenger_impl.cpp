/*
 * Builds "#zan " text commands for the anchor network and sends them on the binary output socket,
 * and turns "raw_msg" and "param_p" notifications into multicast reports and neighbour tables
 * delivered through two signals. Every send and every received notification is counted in metrics
 * and told to the network watch, whether or not it turns out usable. A refused send returns false,
 * and the queue-full line is logged once until a send succeeds again. Both request kinds share one
 * sequence number.
 */
#include "zan_messenger_impl.h"

#include <boost/format.hpp>

#include "core/json.h"
#include "utils.h"

namespace kavo::svel {

namespace {

const char* const command_prefix = "#zan ";
constexpr std::size_t max_responders = 255;  // the count travels in one byte

// Big-endian, upper-case hex: _bytes bytes of _value.
void append_hex(std::string& _out, uint64_t _value, int _bytes) {
  static const char digits[] = "0123456789ABCDEF";
  // Takes the low _bytes bytes of _value, high byte first: 0x080E with 2 gives "080E"; 300 with 1
  // keeps 0x2C and gives "2C".
  for (int shift = (_bytes - 1) * 8; shift >= 0; shift -= 8) {
    const auto byte = static_cast<unsigned>((_value >> shift) & 0xff);
    _out += digits[byte >> 4];
    _out += digits[byte & 0x0f];
  }
}

}  // namespace

zan_messenger_impl::zan_messenger_impl(libs::core::message_stream& _system_notifications_stream,
                                       libs::core::zmq::socket& _binary_output_socket,
                                       const libs::core::component_logger& _logger, metrics& _metrics,
                                       network_watch& _network_watch)
    : m_logger(_logger),
      m_system_notifications_stream(_system_notifications_stream),
      m_binary_output_socket(_binary_output_socket),
      m_metrics(_metrics),
      m_network_watch(_network_watch) {
  m_raw_msg_subscription =
      m_system_notifications_stream.subscribe("raw_msg", [this](boost::string_view _body) { on_raw_msg(_body); });
  m_param_p_subscription =
      m_system_notifications_stream.subscribe("param_p", [this](boost::string_view _body) { on_param_p(_body); });
}

zan_messenger::connection zan_messenger_impl::do_on_receive_nbr_multicast_report(
    const receive_nbr_multicast_report_signal::slot_type& _slot) {
  // Each slot connected here receives every multicast report on_raw_msg builds.
  return m_receive_nbr_multicast_report_signal.connect(_slot);
}

zan_messenger::connection zan_messenger_impl::do_on_receive_nbrs_parameter(
    const receive_nbrs_parameter_signal::slot_type& _slot) {
  return m_receive_nbrs_parameter_signal.connect(_slot);
}

std::string zan_messenger_impl::make_command(const std::string& _payload_hex, std::size_t _payload_length,
                                             boost::string_view _mac6_of_destination) {
  // After the prefix: header 080E, the sequence number in 2 digits, the payload length in bytes in
  // 4 digits, the payload hex, then the destination as extend_mac gives it.
  std::string command = command_prefix;
  command.reserve(command.size() + 10 + _payload_hex.size() + 16);
  append_hex(command, 0x080E, 2);
  append_hex(command, m_sequence_number++, 1);  // wraps from 255 to 0
  append_hex(command, _payload_length, 2);
  command += _payload_hex;
  command += extend_mac(_mac6_of_destination);
  return command;
}

bool zan_messenger_impl::send_nbr_multicast_request(const std::set<uint16_t>& _ids_of_responders,
                                                    boost::string_view _mac6_of_multicaster) {
  if (_ids_of_responders.empty()) {
    m_logger.debug("Empty _ids_of_responders").location(CORE_LOCATION);
    return false;
  }
  // The count goes into the payload as one byte, so more than 255 ids cannot be sent; like an
  // empty set, this returns false without touching metrics or the watch.
  if (_ids_of_responders.size() > max_responders) {
    m_logger.debug("_ids_of_responders too big: %1%").location(CORE_LOCATION) % _ids_of_responders.size();
    return false;
  }
  std::string payload;
  payload.reserve(6 + 4 * _ids_of_responders.size());
  append_hex(payload, 0x0041, 2);
  append_hex(payload, _ids_of_responders.size(), 1);
  for (const uint16_t id : _ids_of_responders) {
    append_hex(payload, id, 2);
  }
  // The length is in bytes, not hex digits: ids {1, 258} give payload "0041" "02" "0001" "0102",
  // 14 digits and 7 bytes (2 + 1 + 2 * 2).
  return send_message(make_command(payload, 2 + 1 + 2 * _ids_of_responders.size(), _mac6_of_multicaster),
                      metrics::command::multicast);
}

bool zan_messenger_impl::send_nbrs_param_request(boost::string_view _mac6_of_anchor) {
  // A fixed four-byte payload.
  return send_message(make_command("000E0500", 4, _mac6_of_anchor), metrics::command::parameter_request);
}

bool zan_messenger_impl::send_message(boost::string_view _message, metrics::command _kind) {
  if (m_binary_output_socket.try_send(libs::core::zmq::message(_message))) {
    m_metrics.command_sent(_kind);
    m_network_watch.command_sent();
    // A success closes the overflow episode, so the next refusal is logged again.
    m_binary_output_queue_overflow_flag = false;
    m_logger.debug("To ZAN: %1%") % _message;
    return true;
  }
  m_metrics.command_queue_full();
  m_network_watch.command_refused();
  // Logged once per episode: a gateway that is gone would flood the log.
  if (!m_binary_output_queue_overflow_flag) {
    m_logger.debug("The binary output queue is full!");
    m_binary_output_queue_overflow_flag = true;
  }
  return false;
}

void zan_messenger_impl::on_raw_msg(boost::string_view _body) {
  // Counted and told to the watch before parsing: a malformed report still shows that the network
  // answers.
  m_metrics.report_received(metrics::report::raw_msg);
  m_network_watch.report_received();
  const auto parsed = libs::core::json::try_parse(_body);
  if (!parsed.ok) {
    m_metrics.report_ignored("malformed");
    // Unparsable JSON throws after being counted as ignored; a missing or invalid field only
    // counts and returns.
    throw libs::core::exception("parse error: " + parsed.error, CORE_LOCATION);
  }
  libs::core::json::validator validator("raw_msg parse", m_logger, &libs::core::component_logger::debug, CORE_LOCATION);
  const auto& body = parsed.result;
  const auto cmd = validator.get_string_view(body, "cmd", ".");
  // Only cmd "0042" is a multicast report; other raw messages count as not_a_report.
  if (!cmd || *cmd != "0042") {
    m_metrics.report_ignored("not_a_report");
    return;
  }
  const auto mac = validator.get_string_view(body, "mac", ".");
  const auto ts = validator.get_uint64(body, "ts", ".");
  const auto ms = validator.get_uint(body, "ms", ".");
  const auto data = validator.get_string_view(body, "data", ".");
  if (!validator.ok()) {
    m_metrics.report_ignored("malformed");
    return;
  }
  const auto reporter_id = parse_number<unsigned short>(*data);
  // The three numbers are read from offsets 0, 4 and 8 of data; clamping each offset to data's
  // size keeps substr from throwing on short data and leaves parse_number an empty view instead.
  const auto multicaster_id = parse_number<unsigned short>(data->substr(std::min<std::size_t>(4, data->size())));
  const auto lqi = parse_number<unsigned char>(data->substr(std::min<std::size_t>(8, data->size())));
  if (!reporter_id || !multicaster_id || !lqi) {
    m_metrics.report_ignored("malformed");
    return;
  }
  multicast_report report;
  report.ts = *ts;
  report.ms = *ms;
  // Lower-cased, so the same address always reaches the slots in one case.
  report.mac = to_lower(*mac);
  report.reporter_id = *reporter_id;
  report.multicaster_id = *multicaster_id;
  report.lqi = *lqi;
  m_receive_nbr_multicast_report_signal(report);
}

void zan_messenger_impl::on_param_p(boost::string_view _body) {
  m_metrics.report_received(metrics::report::param_p);
  m_network_watch.report_received();
  const auto parsed = libs::core::json::try_parse(_body);
  if (!parsed.ok) {
    m_metrics.report_ignored("malformed");
    throw libs::core::exception("parse error: " + parsed.error, CORE_LOCATION);
  }
  libs::core::json::validator validator("param_p parse", m_logger, &libs::core::component_logger::debug, CORE_LOCATION);
  const auto& body = parsed.result;
  const auto mac = validator.get_string_view(body, "mac", ".");
  const auto plist = validator.get_object(body, "plist", ".");
  const auto ts = validator.get_uint64(body, "ts", ".");
  const auto ms = validator.get_uint(body, "ms", ".");
  if (!validator.ok()) {
    m_metrics.report_ignored("malformed");
    return;
  }
  // find takes begin and end pointers: "nbrs" + 4 ends after the four characters, without the
  // terminator.
  const Json::Value* nbrs = plist->find("nbrs", "nbrs" + 4);
  // No nbrs key counts as not_a_table rather than malformed.
  if (nbrs == nullptr) {
    m_metrics.report_ignored("not_a_table");
    return;
  }
  if (!nbrs->isArray()) {
    m_metrics.report_ignored("malformed");
    m_logger.debug("'nbrs' in 'plist' is not an array").location(CORE_LOCATION);
    return;
  }
  std::vector<nbrs_parameter_item> items;
  items.reserve(nbrs->size());
  for (Json::ArrayIndex index = 0; index < nbrs->size(); ++index) {
    // The element's path, such as "plist.nbrs[2]", goes into the validator's messages.
    const auto context = (boost::format("plist.nbrs[%1%]") % index).str();
    const auto& element = (*nbrs)[index];
    const auto addr = validator.get_string_view(element, "addr", context);
    const auto lqi = validator.get_int(element, "lqi", context);
    const auto e = validator.get_int(element, "e", context);
    if (!validator.ok()) {
      m_metrics.report_ignored("malformed");
      return;  // one bad neighbour spoils the whole table
    }
    // addr must parse as an unsigned short node id; lqi and e are taken as ints.
    const auto node_id = parse_number<unsigned short>(*addr);
    if (!node_id) {
      validator.message((boost::format("Can not parse %1%") % (context + ".addr")).str());
      m_metrics.report_ignored("malformed");
      return;
    }
    items.push_back(nbrs_parameter_item{*node_id, *lqi, *e});
  }
  // The timestamp joins seconds and milliseconds: ts 10 and ms 250 give 10250 ms. The items reach
  // the slots together, and only when every element was valid.
  m_receive_nbrs_parameter_signal(std::string(*mac), items,
                                  libs::core::timestamp(std::chrono::milliseconds(*ts * 1000 + *ms)));
}

}  // namespace kavo::svel
