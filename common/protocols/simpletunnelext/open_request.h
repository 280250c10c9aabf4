// The open request that our clients send.
#pragma once

#include <string>
#include <string_view>

#include "common/protocols/simpletunnelext/message.h"

namespace vexlo::simpletunnelext {

// An open request for an IP tunnel at protocol version 1 with option 1 (packets without their
// protocol numbers), carrying the credentials and "os=<os>" as its client information (one
// line, so os holds no line feed).
inline TunnelMessage NewOpenRequest(std::string username, std::string password, std::string token,
                                    std::string_view os) {
  TunnelMessage open;
  open.Command = TunnelCommandOpen;
  open.Username = std::move(username);
  open.Password = std::move(password);
  open.Token = std::move(token);
  open.TunnelType = TunnelLayerIP;
  open.Version = 1;
  open.Options = 1;
  open.ClientInfo = "os=" + std::string(os);
  return open;
}

}  // namespace vexlo::simpletunnelext
