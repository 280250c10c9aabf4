// Route: one IPv4 network pushed by the tunnel server, and its dictionary and JSON forms.
#pragma once

#include <string>

#include "common/errors/error.h"
#include "common/plist/value.h"

namespace vexlo::net {

struct Route {
  std::string Address;  // "Address" (JSON "address"): dotted-decimal IPv4
  std::string Netmask;  // "Netmask" (JSON "netmask"): dotted-decimal IPv4

  // "[Route Address=%v Netmask=%v]"
  std::string String() const;
  bool operator==(const Route&) const = default;
};

// The property-list dictionary of a route: both keys, always written.
plist::Value EncodeRoute(const Route& route);
// Fills route from a dictionary in field order: keys that are absent leave their field
// unchanged, unknown keys are ignored. A value of the wrong type (or a value that is no
// dictionary) stops with an error; fields filled before it keep their values.
Error DecodeRoute(const plist::Value& value, Route& route);

// The JSON form ("address", "netmask") is in route_json.h.

}  // namespace vexlo::net
