// The credential UI of the test builds of the program: Wine's credential UI neither prompts nor
// unpacks.
#pragma once

namespace vexlo::tray::testing {

// With VEXLO_TEST_CREDENTIAL_ANSWER set, replaces the credential UI's calls by ones that log the
// prompt's caption and message and answer at once: "ok:<user name>:<password>" as the user
// choosing OK with those values, "cancel" as the user cancelling. Unpacking fails as the
// credential UI's does (0, ERROR_INSUFFICIENT_BUFFER) when a value does not fit its field.
void InstallFakeCredentialUi();

}  // namespace vexlo::tray::testing
