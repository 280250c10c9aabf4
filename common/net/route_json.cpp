// Route's JSON mapping.
#include "common/net/route_json.h"

#include <nlohmann/json.hpp>

namespace vexlo::net {

void to_json(nlohmann::json& j, const Route& route) {
  j = nlohmann::json{{"address", route.Address}, {"netmask", route.Netmask}};
}

void from_json(const nlohmann::json& j, Route& route) {
  // find also returns end() when j is not an object, so such a value changes nothing and raises no
  // error.
  if (auto it = j.find("address"); it != j.end()) it->get_to(route.Address);
  if (auto it = j.find("netmask"); it != j.end()) it->get_to(route.Netmask);
}

}  // namespace vexlo::net
