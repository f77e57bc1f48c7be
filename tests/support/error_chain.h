// Reading a foundation error chain in tests.
#pragma once

#include <string>
#include <vector>

#include "common/t_str.h"

namespace testing_support {

// The chain's entries in order.
inline std::vector<std::u16string> Entries(const t_errorChain& chain) {
  std::vector<std::u16string> out;
  for (const t_errorChain::Entry* e = chain.First(); e != nullptr; e = e->next) out.emplace_back(e->text.Text());
  return out;
}

}  // namespace testing_support
