// The driver: chooses the action named by the switch "action", reads its
// switches and hands over to the operation that carries it out.
#pragma once

#include "base/command_line.h"

namespace setupmender {

// Process exit statuses.
enum ExitStatus : int {
  kExitSuccess = 0,
  kExitFailure = 1,  // the action ran and failed
  kExitUsage = 2,    // empty or invalid action, missing switches
};

ExitStatus Dispatch(const base::CommandLine& command_line);

}  // namespace setupmender
