#pragma once
// A TOML table that a header can hold without compiling toml++ into every file that includes it.
// Only the files that read or write the table include "util/toml.h", which completes the type.

#include <memory>

namespace quorvel::util {

/// The table itself: a `toml::table` under a name that can be declared here. Complete in
/// "util/toml.h".
struct TomlTableData;

/// Owns one table; copies are deep, like the `toml::table` it stands for. Never empty of a
/// table: `*` and `->` always reach one.
class TomlTable {
 public:
  TomlTable();
  TomlTable(const TomlTable& other);
  TomlTable(TomlTable&& other);
  TomlTable& operator=(const TomlTable& other);
  TomlTable& operator=(TomlTable&& other) noexcept;
  ~TomlTable();

  TomlTableData& operator*() { return *data_; }
  const TomlTableData& operator*() const { return *data_; }
  TomlTableData* operator->() { return data_.get(); }
  const TomlTableData* operator->() const { return data_.get(); }

 private:
  std::unique_ptr<TomlTableData> data_;
};

}  // namespace quorvel::util
