// Tests of choosing the TAP-Windows adapter: which registry entries count, and opening the
// first adapter that is free.
#include "common/tun/adapter_selection.h"

#include <gtest/gtest.h>

#include <map>

#include "common/tun/fake_tap_adapter.h"

namespace vexlo::tun {
namespace {

TEST(AdapterSelection, AcceptsBothDriverIdsInAnyCase) {
  struct Case {
    std::string_view id;
    bool tap;
  };
  // The rejected ids show that the whole id must match: a different number, a trailing letter or
  // blank, a forward slash or another prefix each rule it out.
  for (Case c : {Case{"tap0901", true}, Case{"root\\tap0901", true}, Case{"ROOT\\TAP0901", true},
                 Case{"Root\\Tap0901", true}, Case{"TAP0901", true}, Case{"tap0902", false},
                 Case{"root\\tap0901x", false}, Case{"root/tap0901", false}, Case{"wintun", false},
                 Case{"", false}, Case{"tap0901 ", false}, Case{"pci\\tap0901", false}}) {
    EXPECT_EQ(IsTapComponentId(c.id), c.tap) << c.id;
  }
}

TEST(AdapterSelection, ListsEveryTapAdapterInRegistryOrder) {
  // "{ETH}" and "{WT}" belong to other drivers, and the fifth entry is a TAP adapter without an
  // instance id, so three ids remain, in their original order.
  const std::vector<AdapterEntry> entries = {
      {"pci\\ven_8086", "{ETH}"},  {"root\\tap0901", "{NEW}"}, {"wintun", "{WT}"},
      {"tap0901", "{OLD}"},        {"TAP0901", ""},            {"ROOT\\TAP0901", "{UPPER}"},
  };
  EXPECT_EQ(TapInstanceIds(entries), (std::vector<std::string>{"{NEW}", "{OLD}", "{UPPER}"}));
  EXPECT_TRUE(TapInstanceIds({{"pci\\ven_8086", "{ETH}"}}).empty());
}

// Opens by instance id: an id listed in failures fails with that error, any other opens a fake.
class Opener {
 public:
  // Maps an instance id to the error text that opening it should give.
  explicit Opener(std::map<std::string, std::string> failures) : failures_(std::move(failures)) {}
  InstanceOpener Get() {
    // The function captures this, so the Opener must outlive every call made through it.
    return [this](const std::string& id) -> Result<std::unique_ptr<TapAdapter>> {
      // Recorded before the outcome is known, so failed attempts show up in tried as well.
      tried.push_back(id);
      if (auto it = failures_.find(id); it != failures_.end()) return Error::New(it->second);
      auto device = std::make_shared<FakeTapDevice>("adapter " + id);
      // Holds a reference to the fake device, so it lives at least as long as this Opener.
      devices_.push_back(device);
      return device->Opener()("10.8.0.2/24");
    };
  }
  std::vector<std::string> tried;

 private:
  std::map<std::string, std::string> failures_;
  std::vector<std::shared_ptr<FakeTapDevice>> devices_;
};

// Each case offers the same three adapters and changes only which of them fail. The expected tried
// list proves both the order and that the search stops at the first success.
TEST(AdapterSelection, UsesTheFirstAdapterThatOpens) {
  const std::string busy = "open \\\\.\\Global\\{A}.tap: The process cannot access the file because it is "
                           "being used by another process.";
  struct Case {
    std::string name;
    std::map<std::string, std::string> failures;
    std::string opened;  // empty: none opens
    std::vector<std::string> tried;
  };
  const std::vector<Case> cases = {
      {"first free", {}, "adapter {A}", {"{A}"}},
      {"first held by another program", {{"{A}", busy}}, "adapter {B}", {"{A}", "{B}"}},
      {"two unusable", {{"{A}", busy}, {"{B}", "open {B}: disabled"}}, "adapter {C}", {"{A}", "{B}", "{C}"}},
      {"none usable", {{"{A}", busy}, {"{B}", "open {B}: disabled"}, {"{C}", "Failed to find the name of interface"}},
       "", {"{A}", "{B}", "{C}"}},
  };
  for (const Case& c : cases) {
    // Names the case in any failure message, since all cases share the same checks.
    SCOPED_TRACE(c.name);
    Opener opener(c.failures);
    auto adapter = OpenFirstAvailable({"{A}", "{B}", "{C}"}, opener.Get());
    // Checked before the result, so it covers both the cases that open an adapter and the one that
    // does not.
    EXPECT_EQ(opener.tried, c.tried);
    if (!c.opened.empty()) {
      // An assertion rather than an expectation, because the next line dereferences the result.
      ASSERT_TRUE(adapter) << adapter.error().Message();
      EXPECT_EQ((*adapter)->Name(), c.opened);
      // The checks below apply only to the case in which no adapter opens.
      continue;
    }
    ASSERT_FALSE(adapter);
    // Every adapter tried is named with its own cause.
    EXPECT_EQ(adapter.error().Message(),
              "Failed to open any tap device (3 adapters tried; {A}: " + busy +
                  "; {B}: open {B}: disabled; {C}: Failed to find the name of interface)");
  }
}

// An empty list has its own error, which points to the driver instead of reporting zero adapters
// tried.
TEST(AdapterSelection, NoAdapterIsTheDriverNotFoundError) {
  Opener opener({});
  auto adapter = OpenFirstAvailable({}, opener.Get());
  ASSERT_FALSE(adapter);
  EXPECT_EQ(adapter.error().Message(),
            "Failed to find the tap device in registry with specified ComponentId(tap0901), TAP driver may be not "
            "installed");
  // With no ids there is nothing to pass to the opener, so it must not have been called.
  EXPECT_TRUE(opener.tried.empty());
}

}  // namespace
}  // namespace vexlo::tun
