#pragma once

#include <cstdint>
#include <vector>

#include "types/item.h"
#include "types/outcome.h"

namespace quorvel::reporter {

/// The cases of one parametrised function that completed one after another.
struct ParametrizeBuffer {
  struct Case {
    types::TestItem item;
    types::TestOutcome outcome;
    types::DurationMs duration = 0.0;
  };
  std::vector<Case> cases;
  types::SharedText base_name;
  double total_ms = 0.0;
  std::uint64_t passed = 0;
  bool any_failed = false;

  void push(const types::TestItem& item, const types::TestOutcome& outcome, types::DurationMs duration);
};

}  // namespace quorvel::reporter
