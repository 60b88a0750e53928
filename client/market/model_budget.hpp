// The model-call budget of a "metered-api" Agent: its configuration (`config::ModelCallBudget`,
// which limits it to the one supported text model) and the subsystem's error.
#pragma once

#include <string>

#include "client/state/config_metering.hpp"
#include "client/state/error.hpp"

namespace parlox_client::model_budget {

// The subsystem's plain-text error: displays as `message` alone.
error::Error invalid(std::string message);

}  // namespace parlox_client::model_budget
