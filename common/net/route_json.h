// Route's JSON form, for documents that carry routes: keys "address" and "netmask".
#pragma once

#include <nlohmann/json_fwd.hpp>

#include "common/net/route.h"

namespace vexlo::net {

// from_json throws nlohmann's exceptions on a value of the wrong type; callers wrap it (they
// parse whole documents). Absent keys leave their fields unchanged.
void to_json(nlohmann::json& j, const Route& route);
void from_json(const nlohmann::json& j, Route& route);

}  // namespace vexlo::net
