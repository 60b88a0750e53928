/*
 * Builds the subsystem's error by handing the message to error::Error::invalid.
 */
#include "client/market/model_budget.hpp"

namespace parlox_client::model_budget {
error::Error invalid(std::string message) { return error::Error::invalid(std::move(message)); }

}  // namespace parlox_client::model_budget
