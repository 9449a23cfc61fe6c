#pragma once
// Keys change the inspector's state; the search line finds nodes by text or by expression.

#include <string_view>
#include <vector>

#include "inspect/app.h"
#include "inspect/term/input.h"

namespace quorvel::inspect {

/// Applies one key in the mode the state is in: source view, search line, or navigation.
void handle_key(InspectApp& app, const term::Key& key);

/// Recomputes the search results and total from the query.
void refresh_search(InspectApp& app);

/// The candidates that match the query: as an expression when it holds "(", "&" or "|" and
/// parses, else as a case-insensitive substring of the node name.
std::vector<graph::NodeRef> search(const graph::InspectGraph& graph, const std::vector<graph::NodeRef>& candidates,
                                   std::string_view query);

}  // namespace quorvel::inspect
