#!/usr/bin/env bash
# Installs the Debian packages the build needs; does nothing when all are present.
set -euo pipefail
pkgs=(g++ pkg-config python3-dev libtomlplusplus-dev nlohmann-json3-dev libfmt-dev
      libspdlog-dev libre2-dev libtbb-dev libdtl-dev libutf8proc-dev libgtest-dev libgmock-dev
      libbenchmark-dev libssl-dev git
      fzf tmux  # the fuzzy finder of `query --fzf`; the terminal its tests and the inspector's run in
      zsh fish elvish  # shells whose syntax check the completion tests run
      clang-format clang-tidy-16)  # `make format` and `make lint`; 16 reads C++20 that 14 refuses
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
echo "installing Debian packages: ${missing[*]}"
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
