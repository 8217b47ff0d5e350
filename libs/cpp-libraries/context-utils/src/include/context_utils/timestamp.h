#pragma once

#include "core/timestamp.h"

namespace kavo::libs::context_utils {

using timestamp = core::timestamp;

}  // namespace kavo::libs::context_utils
