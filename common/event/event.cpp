// Text forms and construction of status events.
#include "common/event/event.h"

#include <chrono>

#include "common/text/value_text.h"

namespace vexlo::event {

// The switch has no default, so a value cast from a number without an enumerator drops through to
// the numeric form: 9 gives "<9>" and -1 gives "<-1>".
std::string ToText(VPNStatus status) {
  switch (status) {
    case VPNStatus::Invalid: return "Invalid";
    case VPNStatus::Initializing: return "Initializing";
    case VPNStatus::Disconnected: return "Disconnected";
    case VPNStatus::Connecting: return "Connecting";
    case VPNStatus::Connected: return "Connected";
    case VPNStatus::Reasserting: return "Reasserting";
    case VPNStatus::Disconnecting: return "Disconnecting";
    case VPNStatus::Shutdown: return "Shutdown";
    case VPNStatus::Error: return "Error";
  }
  return "<" + std::to_string(static_cast<std::int64_t>(status)) + ">";
}

std::string VPNEvent::String() const {
  return "VPNEvent[Time=" + text::V(Time) + " Type=" + text::V(Type) + " Fatal=" + text::V(Fatal) +
         " Error=" + text::V(Error) + "]";
}

std::string VPNStatusEvent::String() const {
  // String is not virtual and this one hides the base version, so the VPNEvent:: qualifier is
  // needed; without it the call would recurse without end.
  return "VPNStatusEvent[Status=" + text::V(Status) + " " + VPNEvent::String() + "]";
}

VPNStatusEvent NewStatus(VPNStatus status) {
  VPNStatusEvent event;
  // Time counts whole seconds; the cast drops the fraction, so 12.9 s becomes 12. Error stays
  // default-constructed, which means no error.
  event.Time = std::chrono::duration_cast<std::chrono::seconds>(
                   std::chrono::system_clock::now().time_since_epoch()).count();
  event.Type = kEventTypeStatus;
  event.Fatal = false;
  event.Status = status;
  return event;
}

}  // namespace vexlo::event
