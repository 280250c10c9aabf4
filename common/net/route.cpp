// Route's dictionary and JSON mappings.
#include "common/net/route.h"

namespace vexlo::net {
namespace {

Error Mismatch(std::string_view key) {
  return Error::New("plist: cannot decode value of key \"" + std::string(key) + "\" into string");
}

// An empty Error means success, and an absent key counts as that. field is assigned only after the
// type check, so a mismatch leaves it as it was.
Error DecodeString(const plist::Value& dict, std::string_view key, std::string& field) {
  const plist::Value* v = dict.Find(key);
  if (!v) return {};
  const std::string* s = v->get_if<std::string>();
  if (!s) return Mismatch(key);
  field = *s;
  return {};
}

}  // namespace

std::string Route::String() const { return "[Route Address=" + Address + " Netmask=" + Netmask + "]"; }

plist::Value EncodeRoute(const Route& route) {
  return plist::Dict{{"Address", route.Address}, {"Netmask", route.Netmask}};
}

Error DecodeRoute(const plist::Value& value, Route& route) {
  if (!value.get_if<plist::Dict>()) return Error::New("plist: cannot decode non-dictionary value into Route");
  // An Error is true when it holds a failure, so a bad Address returns before Netmask is looked
  // at.
  if (Error e = DecodeString(value, "Address", route.Address)) return e;
  return DecodeString(value, "Netmask", route.Netmask);
}

}  // namespace vexlo::net
