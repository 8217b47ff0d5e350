/*
 * Renders the counters as the one-line summary printed on exit.
 */
#include "summary.h"

#include <boost/format.hpp>

namespace kavo::svel::sim {

// The eleven placeholders are filled in argument order, so a new counter needs a placeholder and
// an argument at matching places.
std::string summary_line(const counters& _counters) {
  return (boost::format("summary: commands %1% (multicast %2%, parameter %3%, refused %4%), answers sent %5% "
                        "(raw_msg %6%, param_p %7%), answers lost %8%, notifications %9%, context requests %10% "
                        "(503: %11%)") %
          _counters.commands % _counters.multicasts % _counters.parameter_requests % _counters.refused_commands %
          _counters.answers_sent() % _counters.raw_msg_sent % _counters.param_p_sent % _counters.answers_lost %
          _counters.notifications_sent % _counters.context_requests % _counters.context_unavailable)
      .str();
}

}  // namespace kavo::svel::sim
