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
// "-m quorvel._bridge.worker" it is given and runs `body` instead, or a shell script. Asked to
// fork N workers ("--fork N"), the Python script does so as the worker module does, each of
// them running `body` on its own pipes.
class FakeInterpreter {
  static constexpr const char* kForkPrelude = R"(import os
if len(sys.argv) >= 3 and sys.argv[-2] == "--fork":
    count = int(sys.argv[-1])
    pids = []
    for i in range(count):
        pid = os.fork()
        if pid == 0:
            os.dup2(3 + 2 * i, 0)
            os.dup2(4 + 2 * i, 1)
            os.closerange(3, 3 + 2 * count)
            break
        pids.append(pid)
    else:
        os.closerange(3, 3 + 2 * count)
        os.write(1, "".join(f"{pid}\n" for pid in pids).encode())
        os.dup2(os.open(os.devnull, os.O_WRONLY), 1)
        while os.read(0, 4096):
            pass
        for pid in pids:
            os.waitpid(pid, 0)
        os._exit(0)
)";

 public:
  enum class Kind { Python, Shell };

  explicit FakeInterpreter(const std::string& body, Kind kind = Kind::Python) {
    char tmpl[] = "/tmp/quorvel-worker-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    path_ = dir_ + "/python";
    {
      std::ofstream f(path_);
      if (kind == Kind::Python)
        f << "#!/usr/bin/env python3\nimport sys\n" << kForkPrelude << "out = sys.stdout.buffer\n";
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
