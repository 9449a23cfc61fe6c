#pragma once
// Former home of the Reporter interface, kept only until src/bridge includes reporter/reporter.h.

#include "reporter/reporter.h"  // IWYU pragma: export
