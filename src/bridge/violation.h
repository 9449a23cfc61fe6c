#pragma once
// The strict-mode finding record is shared with the static checks; the bridge reads it from Python.

#include "types/raw_violation.h"

namespace quorvel::bridge {

using types::RawViolation;
using types::violation_kind_from_text;
using types::ViolationKind;

}  // namespace quorvel::bridge
