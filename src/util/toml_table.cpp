#include "util/toml_table.h"

#include <utility>

#include "util/toml.h"

namespace quorvel::util {

TomlTable::TomlTable() : data_(std::make_unique<TomlTableData>()) {}

TomlTable::TomlTable(const TomlTable& other) : data_(std::make_unique<TomlTableData>(*other.data_)) {}

// A moved-from holder keeps an empty table, so that `*` stays valid on it.
TomlTable::TomlTable(TomlTable&& other) : TomlTable() { data_.swap(other.data_); }

TomlTable& TomlTable::operator=(const TomlTable& other) {
  if (this != &other) *data_ = *other.data_;
  return *this;
}

TomlTable& TomlTable::operator=(TomlTable&& other) noexcept {
  data_.swap(other.data_);
  return *this;
}

TomlTable::~TomlTable() = default;

}  // namespace quorvel::util
