// StartInfo: what the application hands the agent's Start.
#pragma once

#include <string>

namespace vexlo::platform {

// The application passes an empty one; the in-process agent does not read it.
struct StartInfo {
  std::string ManagementSocket;
  std::string ManagementPassword;  // a secret: never logged

  // "[StartInfo ManagementSocket=%v]"; the password is left out.
  std::string String() const;
};

}  // namespace vexlo::platform
