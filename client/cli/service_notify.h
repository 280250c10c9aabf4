// Service manager readiness messages: one datagram of "NAME=value" lines sent to the AF_UNIX
// datagram socket named by $NOTIFY_SOCKET (a path, or an abstract name when it starts with '@').
// Nothing is sent when the variable is unset or empty.
#pragma once

#include <string>

#include "common/errors/error.h"

namespace vexlo::cli {

// Sends state (e.g. "READY=1\nSTATUS=Connected") to socket_name; an empty name sends nothing.
Error NotifyServiceManager(const std::string& socket_name, const std::string& state);

// The same, to the socket named by $NOTIFY_SOCKET.
Error NotifyServiceManager(const std::string& state);

}  // namespace vexlo::cli
