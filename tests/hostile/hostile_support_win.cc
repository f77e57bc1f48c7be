// The hostile environments on Windows: neither exists there, and each says so.
#include <stdexcept>

#include "tests/hostile/hostile_support.h"

namespace hostile {

// Only the reason is recorded here, and FillLeaving throws that same text.
SmallDisk::SmallDisk(int) { why_not_ = "a small disk is a tmpfs mounted on Linux; Windows has none"; }

SmallDisk::~SmallDisk() = default;

void SmallDisk::FillLeaving(size_t) const { throw std::logic_error(why_not_); }

// The answer is false on every call, so a test that asks first can skip with the reason instead of
// running into the exceptions of RunAsNobody and GiveToNobody.
bool CanRunAsNobody(std::string* why_not) {
  *why_not = "Windows has no user nobody to run the programs as";
  return false;
}

testing_support::RunResult RunAsNobody(const std::vector<std::string>&, const std::vector<std::string>&) {
  throw std::logic_error("Windows has no user nobody");
}

void GiveToNobody(const std::string&) { throw std::logic_error("Windows has no user nobody"); }

}  // namespace hostile
