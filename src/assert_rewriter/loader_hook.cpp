#include "assert_rewriter/loader_hook.h"

#include "assert_rewriter/source_rewrite.h"
#include "bridge/loader_hook.h"

namespace quorvel::assert_rewriter {

bridge::PyResult<Ok> install_source_rewriter() { return bridge::install_source_rewriter(&rewrite_source); }

}  // namespace quorvel::assert_rewriter
