/*
 * Under the exact-roads switch, hands the loader to the bridge's exact road; otherwise installs
 * rewrite_source as its text rewrite.
 */
#include "assert_rewriter/loader_hook.h"

#include "assert_rewriter/source_rewrite.h"
#include "bridge/loader_hook.h"
#include "util/exact_roads.h"

namespace quorvel::assert_rewriter {

bridge::PyResult<Ok> prepare_loader() {
  if (util::exact_roads()) return bridge::take_exact_roads();
  return bridge::install_source_rewriter(&rewrite_source);
}

}  // namespace quorvel::assert_rewriter
