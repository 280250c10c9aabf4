// The client core's predefined errors and the text forms of its records.
#include "client/core/common/common.h"

#include <gtest/gtest.h>

#include "common/errors/vpn_error.h"

namespace vexlo {
namespace {

// Pins the type, message and identity of the predefined errors and the exact text of the records.
// The first test walks a table of pointers to the shared errors, then sets a lookalike against a
// copy. The second fills some fields and leaves the rest at their defaults, so the text of empty
// values is pinned too.
TEST(PredefinedErrors, MessagesTypesAndIdentity) {
  struct Case { const Error* error; const char* type; const char* message; };
  const Case cases[] = {
      {&core::ErrAuthFail, "auth_fail", "authentication failed"},
      {&core::ErrInvalidStatus, "", "invalid status for connecting"},
      {&core::ErrCAMissing, "", "CA certificate is missing"},
      {&core::ErrCertificateParse, "", "unable to parse certificate"},
      {&core::ErrInvalidProfile, "", "invalid profile"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(c.error->Message(), c.message);
    EXPECT_EQ(c.error->As<errors::VPNError>()->Type, c.type);
  }
  // Same type and text but a separate object, so Is must answer false; a copy of the shared error
  // must still answer true.
  Error lookalike = errors::NewVPNError("auth_fail", "authentication failed");
  EXPECT_FALSE(lookalike.Is(core::ErrAuthFail));
  Error shared = core::ErrAuthFail;
  EXPECT_TRUE(shared.Is(core::ErrAuthFail));
}

TEST(CoreRecords, TextForms) {
  core::VPNConnectionDetails details;
  details.TunnelInterface = "tun0";
  details.DNSResolvers = {"10.0.0.1", "10.0.0.2"};
  // This field is set, yet the expected text must not show it.
  details.ServerAddress = "not printed";
  EXPECT_EQ(details.String(),
            "VPNConnectionDetails[TunnelInterface=tun0 LocalAddress= RemoteAddress= DefaultGateway= "
            "DNSResolvers=[10.0.0.1 10.0.0.2]]");
  core::VPNEvent e;
  e.Time = 12;
  e.Type = "status";
  e.Status = core::ConnectionStatusActive;
  EXPECT_EQ(e.String(), "VPNEvent[Time=12 Type=status Status=2 Fatal=false Error=<nil>]");
}

}  // namespace
}  // namespace vexlo
