#pragma once
// Everything the inspector knows between two frames, and how the user moves between screens.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "inspect/graph/model.h"
#include "inspect/loader.h"
#include "inspect/overview.h"
#include "inspect/term/buffer.h"

namespace quorvel::inspect {

using Clock = std::chrono::steady_clock;

struct Screen {
  struct Overview {
    std::size_t selected = 0;
  };
  struct Detail {
    std::size_t selected = 0;
    graph::NodeRef node;
  };
  struct Disambiguation {
    std::string query;
    std::vector<graph::NodeRef> matches;
    std::size_t selected = 0;
  };
  struct History {
    std::size_t selected = 0;
  };
  std::variant<Overview, Detail, Disambiguation, History> v;

  std::size_t& selected();
  std::size_t selected() const;
};

struct Trail {
  Screen root{Screen::Overview{}};
  std::vector<Screen> stack;

  void push(Screen screen) { stack.push_back(std::move(screen)); }
  /// Pops the top screen; at the root nothing happens.
  void back();
  Screen& current() { return stack.empty() ? root : stack.back(); }
  const Screen& current() const { return stack.empty() ? root : stack.back(); }
  /// One (tag, text) pair per overview or detail screen from the root up.
  std::vector<std::pair<std::string, std::string>> breadcrumb(const graph::InspectGraph* graph) const;
};

struct SessionHistory {
  /// Most recent first; never deduplicated or capped.
  std::vector<graph::NodeRef> entries;
  void push(graph::NodeRef node) { entries.insert(entries.begin(), node); }
};

struct SearchState {
  std::string query;
  std::vector<graph::NodeRef> results;
  std::size_t selected = 0;
  std::size_t total = 0;
  bool global = false;
};

struct SourceViewState {
  std::string path;
  std::vector<term::Line> lines;
  std::string title;
  graph::NodeRef node;
  std::uint16_t scroll = 0;
};

struct Phase2Wait {
  Phase2Receiver receiver;
  Clock::time_point started;
};

struct InspectApp {
  std::optional<graph::InspectGraph> graph;
  OverviewSections overview;
  Trail trail;
  SessionHistory history;
  SearchState search;
  std::optional<std::string> search_input;
  std::optional<SourceViewState> source_view;
  std::optional<graph::NodeRef> editor_request;
  std::optional<std::pair<std::string, Clock::time_point>> flash_message;
  std::optional<RefreshArgs> refresh_args;
  std::optional<Phase2Wait> phase2;
  Clock::duration load_timeout = std::chrono::seconds(30);
  std::string root;
  std::uint16_t width = 0;
  std::uint16_t left_scroll = 0;
  bool quit = false;
  bool show_help = false;
  /// Set by the first key; until then the first merge re-runs the direct jump by name.
  bool key_pressed = false;
  /// The name given on the command line, if any.
  std::optional<std::string> jump_name;

  /// A fresh state over the graph, with the trail of the direct jump when a name is given.
  static InspectApp create(graph::InspectGraph graph, std::string root, std::optional<std::string> jump_name);

  void flash(std::string text);
  /// Replaces the graph: overview and search total follow it.
  void set_graph(graph::InspectGraph graph);
  /// Runs file collection and the static tier again and starts a new background load.
  void refresh();
  /// The second half of a refresh, once the new graph exists.
  void install_refreshed(graph::InspectGraph graph, Phase2Receiver receiver);
  /// Merges the Python-side data into the graph.
  void merge_phase2(Phase2Data data);

  std::size_t row_count() const;
  /// The node behind a row of the current screen.
  std::optional<graph::NodeRef> row_node(std::size_t row) const;
  void open_selected();
  /// True while the search line lists the matches of a search over every node in place of
  /// the current screen's rows.
  bool listing_matches() const;
  /// Opens the selected match of that list; false when there is none to open.
  bool open_selected_match();
  void move_up();
  void move_down();
  /// The node "s" and "e" act on.
  std::optional<graph::NodeRef> node_under_cursor() const;
  void enter_source_view(graph::NodeRef node);
};

/// The texts of the flash message.
inline constexpr std::string_view kFlashNoSource = "no source available for {}s";
inline constexpr std::string_view kFlashRefreshed = "Refreshed";
inline constexpr std::string_view kFlashCollectFailed = "Refresh failed: file collection error";
inline constexpr std::string_view kFlashBuildFailed = "Refresh failed: graph build error";

/// The initial trail for a name typed on the command line.
Trail resolve_direct_jump(const graph::InspectGraph& graph, std::string_view name);
/// The rows of the current screen as nodes, for a search limited to the screen.
std::vector<graph::NodeRef> context_candidates(const InspectApp& app);
/// Full Unicode lower-casing.
std::string lowercase(std::string_view text);

}  // namespace quorvel::inspect
