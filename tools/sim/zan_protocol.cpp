/*
 * Decodes "#zan " gateway command text into a zan_command through a fixed order of checks,
 * stopping at the first failure with a reason, and formats values going the other way. After the
 * prefix, a frame is four hex digits of frame code, two of sequence, four of payload length in
 * bytes, twice that many payload digits and a sixteen-digit destination. hex writes fixed-width
 * upper-case digits and is shared by the decoder's messages and the two notification bodies.
 */
#include "zan_protocol.h"

#include <cctype>

#include <boost/optional.hpp>

namespace kavo::svel::sim {

namespace {

constexpr boost::string_view command_prefix = "#zan ";
constexpr unsigned frame_code = 0x080E;
constexpr unsigned multicast_command = 0x0041;
constexpr unsigned parameter_command = 0x000E;
constexpr unsigned neighbours_parameter = 0x0500;
constexpr std::size_t header_digits = 10;  // frame code, sequence, payload length
constexpr std::size_t address_digits = 16;

// Reads _digits hex characters from _offset as one big-endian value; none when the range runs past
// the text or meets a non-hex character. Up to eight digits fit a 32-bit unsigned; callers read
// two or four.
boost::optional<unsigned> read_hex(boost::string_view _text, std::size_t _offset, std::size_t _digits) {
  if (_offset + _digits > _text.size()) {
    return boost::none;
  }
  unsigned value = 0;
  for (std::size_t i = _offset; i < _offset + _digits; ++i) {
    const char c = _text[i];
    unsigned digit = 0;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else {
      return boost::none;
    }
    value = value * 16 + digit;
  }
  return value;
}

// ok stays false and the command keeps its defaults.
decoded_command refuse(std::string _why) {
  decoded_command result;
  result.error = std::move(_why);
  return result;
}

}  // namespace

// Writes the low _bytes bytes, two digits each, most significant first, dropping higher bits:
// hex(0x0105, 2) is "0105" and hex(0x97, 1) is "97".
std::string hex(std::uint64_t _value, int _bytes) {
  static const char digits[] = "0123456789ABCDEF";
  std::string text;
  for (int shift = (_bytes - 1) * 8; shift >= 0; shift -= 8) {
    const auto byte = static_cast<unsigned>((_value >> shift) & 0xff);
    text += digits[byte >> 4];
    text += digits[byte & 0x0f];
  }
  return text;
}

// Input beyond twelve characters is dropped, and a shorter MAC gives a shorter address.
std::string extended_address(boost::string_view _mac) {
  std::string address(_mac.substr(0, 6));
  address += "FFFE";
  if (_mac.size() > 6) {
    address += std::string(_mac.substr(6, 6));
  }
  for (char& c : address) {
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return address;
}

decoded_command decode_command(boost::string_view _text) {
  if (!_text.starts_with(command_prefix)) {
    return refuse("does not begin with \"#zan \"");
  }
  const auto frame = _text.substr(command_prefix.size());
  if (frame.size() % 2 != 0) {
    return refuse("odd number of hex digits");
  }
  // Checking every digit and the minimum length first means the header reads below always have a
  // value to dereference.
  for (const char c : frame) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) {
      return refuse("not a hex digit: '" + std::string(1, c) + "'");
    }
  }
  if (frame.size() < header_digits + address_digits) {
    return refuse("too short for a frame");
  }
  if (*read_hex(frame, 0, 4) != frame_code) {
    return refuse("frame code " + std::string(frame.substr(0, 4)) + ", not 080E");
  }
  decoded_command result;
  result.command.sequence = static_cast<std::uint8_t>(*read_hex(frame, 4, 2));
  const unsigned payload_length = *read_hex(frame, 6, 4);
  // For payload length 7, the frame must be 10 + 14 + 16 = 40 digits.
  if (frame.size() != header_digits + 2 * payload_length + address_digits) {
    return refuse("payload length " + std::to_string(payload_length) + " does not match the frame");
  }
  const auto payload = frame.substr(header_digits, 2 * payload_length);
  result.command.destination = std::string(frame.substr(header_digits + 2 * payload_length));
  for (char& c : result.command.destination) {
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  // A payload length of 0 leaves nothing to read here.
  const auto command = read_hex(payload, 0, 4);
  if (!command) {
    return refuse("payload too short for a command");
  }
  if (*command == multicast_command) {
    const auto count = read_hex(payload, 4, 2);
    // Two digits of count, then four per responder: two responders need 6 + 8 = 14 digits, a
    // payload length of 7.
    if (!count || payload.size() != 6 + 4 * static_cast<std::size_t>(*count)) {
      return refuse("responder count does not match the payload");
    }
    result.command.what = zan_command::kind::multicast;
    for (unsigned i = 0; i < *count; ++i) {
      result.command.responders.push_back(static_cast<std::uint16_t>(*read_hex(payload, 6 + 4 * i, 4)));
    }
  } else if (*command == parameter_command) {
    // Exactly the command and the 0500 parameter, 8 digits in all.
    if (payload.size() != 8 || *read_hex(payload, 4, 4) != neighbours_parameter) {
      return refuse("parameter request for other than the neighbour table");
    }
    result.command.what = zan_command::kind::parameter_request;
  } else {
    // Shows the command as four digits, such as "unknown command 0099".
    return refuse("unknown command " + hex(*command, 2));
  }
  result.ok = true;
  return result;
}

Json::Value raw_msg_body(const std::string& _reporter_mac, std::uint16_t _reporter_id, std::uint16_t _multicaster_id,
                         std::uint8_t _lqi, std::uint64_t _ts, unsigned _ms) {
  Json::Value body(Json::objectValue);
  body["cmd"] = "0042";
  body["mac"] = _reporter_mac;
  body["ts"] = Json::UInt64(_ts);
  body["ms"] = _ms;
  // Ten digits: reporter id, multicaster id, then LQI.
  body["data"] = hex(_reporter_id, 2) + hex(_multicaster_id, 2) + hex(_lqi, 1);
  return body;
}

Json::Value param_p_body(const std::string& _mac, const std::vector<neighbour_entry>& _neighbours, std::uint64_t _ts,
                         unsigned _ms) {
  Json::Value nbrs(Json::arrayValue);
  for (const auto& neighbour : _neighbours) {
    Json::Value item(Json::objectValue);
    // Node id as four hex digits; an empty list gives an empty nbrs array.
    item["addr"] = hex(neighbour.node_id, 2);
    item["lqi"] = neighbour.lqi;
    item["e"] = neighbour.e;
    nbrs.append(item);
  }
  Json::Value body(Json::objectValue);
  body["mac"] = _mac;
  body["plist"]["nbrs"] = nbrs;
  body["ts"] = Json::UInt64(_ts);
  body["ms"] = _ms;
  return body;
}

}  // namespace kavo::svel::sim
