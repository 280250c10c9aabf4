// Exchanges property lists with Python's plistlib and libplist's plistutil: they read what we
// write, and we read what they write, compared through the canonical dump.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/plist/interop_value.h"
#include "common/plist/plist_dump.h"
#include "tests/support/temp_folder.h"

extern char** environ;

namespace vexlo::plist {
namespace {

namespace fs = std::filesystem;

// Reads a binary or XML file, writes the canonical dump of what it read, and writes the value
// again in both formats. XML has no UID, so UIDs go there as CF$UID dictionaries.
constexpr const char* kPythonScript = R"PY(
import datetime, plistlib, struct, sys

def dump(v):
    if v is True: return "true"
    if v is False: return "false"
    if v is None: return "null"
    if isinstance(v, plistlib.UID): return "uid:%d" % v.data
    if isinstance(v, int): return "int:%d" % v
    if isinstance(v, float): return "real:" + struct.pack(">d", v).hex()
    if isinstance(v, datetime.datetime):
        return "date:" + struct.pack(">d", (v - datetime.datetime(2001, 1, 1)).total_seconds()).hex()
    if isinstance(v, bytes): return "data:" + v.hex()
    if isinstance(v, str): return "str:" + v.encode("utf-8").hex()
    if isinstance(v, list): return "[" + ",".join(dump(x) for x in v) + "]"
    if isinstance(v, dict):
        keys = sorted(v, key=lambda k: k.encode("utf-8"))
        return "{" + "".join(k.encode("utf-8").hex() + "=" + dump(v[k]) + ";" for k in keys) + "}"
    raise TypeError(type(v))

def without_uids(v):
    if isinstance(v, plistlib.UID): return {"CF$UID": v.data}
    if isinstance(v, list): return [without_uids(x) for x in v]
    if isinstance(v, dict): return {k: without_uids(x) for k, x in v.items()}
    return v

source, dump_out, binary_out, xml_out = sys.argv[1:5]
with open(source, "rb") as f:
    value = plistlib.load(f)
with open(dump_out, "w") as f:
    f.write(dump(value))
with open(binary_out, "wb") as f:
    plistlib.dump(value, f, fmt=plistlib.FMT_BINARY)
with open(xml_out, "wb") as f:
    plistlib.dump(without_uids(value), f, fmt=plistlib.FMT_XML)
)PY";

// Runs argv (no shell) under timeout(1), so that a hung tool is killed; returns the exit code,
// or -1 when it could not be started or did not exit normally.
int RunCommand(std::vector<std::string> args) {
  std::vector<std::string> full = {"timeout", "-k", "5", "60"};
  full.insert(full.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : full) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class PlistInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    expected_ = Dump(InteropValue());
    ASSERT_EQ(RunCommand({PLIST_INTEROP_TOOL, "encode", Path("ours.bplist")}), 0);
  }
  std::string Path(const char* name) const { return dir_.File(name); }

  // Decodes a file with our reader (through the tool) and checks it holds the shared value.
  void ExpectWeRead(const char* name) {
    SCOPED_TRACE(name);
    const std::string out = Path((std::string(name) + ".dump").c_str());
    ASSERT_EQ(RunCommand({PLIST_INTEROP_TOOL, "decode", Path(name), out}), 0);
    EXPECT_EQ(ReadFile(out), expected_);
  }

  vexlo::testing::TempFolder dir_{"plist-interop-"};
  std::string expected_;
};

TEST_F(PlistInterop, ToolDumpsWhatItEncodes) {
  ASSERT_EQ(RunCommand({PLIST_INTEROP_TOOL, "dump", Path("value.dump")}), 0);
  EXPECT_EQ(ReadFile(Path("value.dump")), expected_);
  ExpectWeRead("ours.bplist");
}

TEST_F(PlistInterop, PythonPlistlib) {
  if (RunCommand({"python3", "-c", "import plistlib"}) != 0) GTEST_SKIP() << "python3 with plistlib is not installed";
  {
    std::ofstream script(Path("interop.py"));
    script << kPythonScript;
  }
  ASSERT_EQ(RunCommand({"python3", Path("interop.py"), Path("ours.bplist"), Path("python.dump"), Path("python.bplist"),
                 Path("python.xml")}),
            0);
  EXPECT_EQ(ReadFile(Path("python.dump")), expected_) << "plistlib read our binary differently";
  ExpectWeRead("python.bplist");
  ExpectWeRead("python.xml");
}

TEST_F(PlistInterop, LibplistPlistutil) {
  if (RunCommand({"plistutil", "-v"}) != 0) GTEST_SKIP() << "plistutil (libplist-utils) is not installed";
  ASSERT_EQ(RunCommand({"plistutil", "-i", Path("ours.bplist"), "-o", Path("libplist.xml"), "-f", "xml"}), 0);
  ASSERT_EQ(RunCommand({"plistutil", "-i", Path("ours.bplist"), "-o", Path("libplist.bplist"), "-f", "bin"}), 0);
  ExpectWeRead("libplist.xml");
  ExpectWeRead("libplist.bplist");
}

}  // namespace
}  // namespace vexlo::plist
