// The real program started as a daemon for end-to-end tests: the one child helper, under the
// name the daemon tests use.
#pragma once

#include "testkit/e2e/child.hpp"

namespace parlox_e2e {

using DaemonChild = Child;

}  // namespace parlox_e2e
