#pragma once

#include <algorithm>
#include <vector>

#include "types/node_id.h"

namespace quorvel::reporter {

/// Drops the held-back entries of a test that turned out flaky; entries expose `node_id`.
template <typename Entry>
void remove_if_flaky(std::vector<Entry>& held, const types::NodeId& node_id) {
  held.erase(std::remove_if(held.begin(), held.end(), [&](const Entry& e) { return e.node_id == node_id; }),
             held.end());
}

}  // namespace quorvel::reporter
