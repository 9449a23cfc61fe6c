#pragma once
// A scratch directory tree for tests that touch the file system; removed on destruction.

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

class TempTree {
 public:
  TempTree() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "quorvel-test-XXXXXX").string();
    root_ = std::filesystem::path(::mkdtemp(tmpl.data()));
    root_ = std::filesystem::canonical(root_);
  }
  ~TempTree() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path operator/(std::string_view rel) const { return root_ / rel; }

  /// Creates a file (with parents); a name ending in "/" creates a directory instead.
  std::filesystem::path add(std::string_view rel, std::string_view content = "") const {
    std::filesystem::path p = root_ / rel;
    if (!rel.empty() && rel.back() == '/') {
      std::filesystem::create_directories(p);
      return p;
    }
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }

 private:
  std::filesystem::path root_;
};
