#pragma once
// toml++ ships its header under different names across distribution releases.
#if __has_include(<toml++/toml.hpp>)
#include <toml++/toml.hpp>
#else
#include <toml++/toml.h>
#endif
