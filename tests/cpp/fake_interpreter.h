#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>

#include "types/groups.h"
#include "types/item.h"

// Stands in for the interpreter: an executable Python script that ignores the
// "-m quorvel._bridge.worker" it is given and runs `body` instead, or a shell script.
class FakeInterpreter {
 public:
  enum class Kind { Python, Shell };

  explicit FakeInterpreter(const std::string& body, Kind kind = Kind::Python) {
    char tmpl[] = "/tmp/quorvel-worker-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    path_ = dir_ + "/python";
    {
      std::ofstream f(path_);
      if (kind == Kind::Python) f << "#!/usr/bin/env python3\nimport sys\nout = sys.stdout.buffer\n";
      else f << "#!/bin/sh\n";
      f << body << "\n";
    }
    ::chmod(path_.c_str(), 0755);
  }
  ~FakeInterpreter() { std::filesystem::remove_all(dir_); }
  const std::string& path() const { return path_; }

 private:
  std::string dir_;
  std::string path_;
};

/// A task group of one module whose tests are named `names`, as a worker would receive it.
inline quorvel::types::TaskGroup group(const std::string& module, std::initializer_list<const char*> names) {
  quorvel::types::ModuleGroup m;
  m.path = module;
  for (auto name : names) {
    auto item = std::make_shared<quorvel::types::TestItem>();
    item->fn_name = quorvel::types::SharedText(name);
    item->node_id = quorvel::types::NodeId::make(module, name, std::nullopt);
    m.items.push_back(item);
  }
  return quorvel::types::TaskGroup::single(std::move(m));
}
