// The phase that starts from an empty pipeline: finding the test files.

#include "collector/collector.h"
#include "pipeline/collection/registration.h"
#include "pipeline/pipeline.h"
#include "util/output.h"

namespace quorvel::pipeline {

// Runs only on an Empty pipeline and moves it to FilesCollected; from any other phase it answers
// an unreachable failure instead.
Step Pipeline::collect_files() && {
  if (!std::holds_alternative<PipelinePhase::Empty>(phase.v)) return fail(unreachable("collect_files", "Empty"));
  auto found = collector::collect_files_in(shared.config.paths.testpaths, collection::discovery_config(shared.config));
  // A failed search prints its error text and ends the run with the usage code before any shared
  // state is changed.
  if (!found) {
    util::write_stderr(collector::python_files_error_text(found.error()) + "\n");
    return Transition::exit(types::exit_code::kUsage);
  }
  shared.test_files = std::move(found->test_files);
  shared.conftests = std::move(found->conftests);
  // An unlisted directory does not stop the run: it is kept as a file collection error carrying
  // its path and reason.
  for (auto& dir : found->unlisted_dirs)
    shared.discovery_errors.push_back(types::CollectError{
        types::CollectError::File{std::move(dir.path), "cannot list this directory: " + dir.reason}});
  // The phase carries no data; the found files and conftests live in `shared`.
  phase.v = PipelinePhase::FilesCollected{};
  return Transition::next(std::move(*this));
}

}  // namespace quorvel::pipeline
