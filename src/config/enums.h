#pragma once
// The value enumerations shared by the command line and the [tool.quorvel] table.

#include <cstddef>
#include <variant>

namespace quorvel::config {

enum class ScheduleStrategy { LongestFirst, FailedFirst, Random };
enum class ColorMode { Auto, Always, Never };
enum class KeepTmpMode { Cleanup, Failed, Always };
enum class FailedMode { Only, First };
enum class StrictMode { Abort, Enforce, Off };
enum class TbStyle { Detail, Line, No };
enum class Verbosity { Normal, Detailed, Full };

/// "auto" (decided when the run is planned) or a fixed count of at least 1.
struct WorkerCount {
  struct Auto {};
  struct Fixed {
    std::size_t count;
  };
  std::variant<Auto, Fixed> v;
};

}  // namespace quorvel::config
