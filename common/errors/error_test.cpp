#include "common/errors/error.h"

#include <gtest/gtest.h>

#include "common/errors/vpn_error.h"

namespace vexlo {
namespace {

TEST(Error, EmptyMeansNoError) {
  Error none;
  EXPECT_FALSE(none);
  EXPECT_EQ(none.Message(), "<nil>");
  EXPECT_TRUE(none.Is(Error()));
}

TEST(Error, IdentityNotContent) {
  Error a = errors::NewVPNError("auth_fail", "authentication failed");
  // The same arguments make a second body, so a and b differ for Is although their messages are
  // equal.
  Error b = errors::NewVPNError("auth_fail", "authentication failed");
  Error copy = a;
  EXPECT_TRUE(copy.Is(a));
  EXPECT_FALSE(a.Is(b));
  EXPECT_EQ(a.Message(), b.Message());
}

TEST(Error, WrappingKeepsTheCausesIdentity) {
  Error timeout = Error::New("i/o timeout");
  Error wrapped = Wrap("read: ", Wrap("tls: ", timeout));
  EXPECT_EQ(wrapped.Message(), "read: tls: i/o timeout");
  EXPECT_TRUE(wrapped.Is(timeout));
  EXPECT_TRUE(wrapped.Is(wrapped));
  EXPECT_FALSE(timeout.Is(wrapped)) << "the cause is not its wrapper";
  EXPECT_FALSE(wrapped.Is(Error::New("i/o timeout"))) << "identity, not text";
  EXPECT_FALSE(wrapped.Is(Error()));
  // A wrapped typed error is not of its cause's type: its message is not the cause's.
  EXPECT_EQ(Wrap("x: ", errors::NewVPNError("auth_fail", "no")).As<errors::VPNError>(), nullptr);
}

TEST(VPNError, MessageIsErrAlone) {
  Error e = errors::NewVPNError("auth_fail", "authentication failed");
  EXPECT_EQ(e.Message(), "authentication failed");
  ASSERT_NE(e.As<errors::VPNError>(), nullptr);
  EXPECT_EQ(e.As<errors::VPNError>()->Type, "auth_fail");
  EXPECT_EQ(Error::New("x").As<errors::VPNError>(), nullptr);
}

TEST(Result, HoldsValueOrError) {
  Result<int> good = 7;
  ASSERT_TRUE(good);
  EXPECT_EQ(*good, 7);
  EXPECT_FALSE(good.error());
  Result<int> bad = Error::New("boom");
  EXPECT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "boom");
  Result<void> done;
  EXPECT_TRUE(done);
  EXPECT_EQ(Wrap("read profile: ", bad.error()).Message(), "read profile: boom");
}

}  // namespace
}  // namespace vexlo
