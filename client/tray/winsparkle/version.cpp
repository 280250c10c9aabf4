// Version comparison of the updater.
#include "client/tray/winsparkle/version.h"

#include <string>
#include <vector>

namespace vexlo::updater {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsSeparator(char c) { return c == '.' || c == '-' || c == '_' || c == '+'; }

struct Run {
  bool number;
  std::string_view text;  // digits without leading zeros ("" for zero), or letters
};

std::vector<Run> Runs(std::string_view version) {
  std::vector<Run> runs;
  std::size_t i = 0;
  while (i < version.size()) {
    char c = version[i];
    std::size_t start = i;
    if (IsDigit(c)) {
      while (i < version.size() && IsDigit(version[i])) ++i;
      std::string_view digits = version.substr(start, i - start);
      while (!digits.empty() && digits.front() == '0') digits.remove_prefix(1);
      runs.push_back({true, digits});
    } else if (IsLetter(c)) {
      while (i < version.size() && IsLetter(version[i])) ++i;
      runs.push_back({false, version.substr(start, i - start)});
    } else {
      ++i;  // a separator, or anything else, only divides runs
    }
  }
  return runs;
}

int CompareNumbers(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  int order = a.compare(b);
  return order < 0 ? -1 : order > 0 ? 1 : 0;
}

// The order of a version that goes on with rest against one that has ended.
int CompareRest(const std::vector<Run>& runs, std::size_t from) {
  for (std::size_t i = from; i < runs.size(); ++i) {
    if (!runs[i].number) return -1;          // a pre-release of the shorter version
    if (!runs[i].text.empty()) return 1;     // a further non-zero number
  }
  return 0;
}

}  // namespace

bool IsVersion(std::string_view text) {
  if (text.empty() || text.size() > 64) return false;
  bool digit = false;
  for (char c : text) {
    if (!IsDigit(c) && !IsLetter(c) && !IsSeparator(c)) return false;
    digit = digit || IsDigit(c);
  }
  return digit;
}

int CompareVersions(std::string_view a, std::string_view b) {
  std::vector<Run> left = Runs(a), right = Runs(b);
  std::size_t i = 0;
  for (; i < left.size() && i < right.size(); ++i) {
    const Run &l = left[i], &r = right[i];
    if (l.number != r.number) return l.number ? 1 : -1;
    int order = l.number ? CompareNumbers(l.text, r.text) : l.text.compare(r.text);
    if (order != 0) return order < 0 ? -1 : 1;
  }
  if (i < left.size()) return CompareRest(left, i);
  if (i < right.size()) return -CompareRest(right, i);
  return 0;
}

}  // namespace vexlo::updater
