#pragma once
// Versions as the update server writes them ("3.1.4", "3,2"): numbers compared part by part.

#include <cstdint>
#include <string_view>
#include <vector>

namespace launcher {

// The numbers between "." and ","; a part that is not a number (or does not fit 32 bits) counts
// as 0, and reading a part stops at its first non-digit ("4b" is 4).
std::vector<uint32_t> parse_version_parts(std::string_view text);

}  // namespace launcher
