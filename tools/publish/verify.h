#pragma once
// Checking a published tree the way launchers will meet it: from its folder, or over HTTP from
// the address it is served at. Every listed package must be there, have the listed size and hold
// the listed file with its size and CRC-32; the launcher announcement and the bootstrap document
// must read and point at what exists.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace launcher::publish {

struct VerifyOptions {
  // Exactly one of the two: the tree's folder, or the tenant's base address it is served at.
  std::optional<std::filesystem::path> tree;
  std::optional<std::string> url;
  // For a folder: the address the tree is served at, which the list's addresses start with. When
  // absent it is taken from the list's package addresses.
  std::optional<std::string> tree_base_url;
};

struct VerifyProgress {
  std::size_t packages_done = 0, packages_total = 0;
};

struct VerifyReport {
  std::vector<std::string> problems;  // one line each; none when the tree is sound
  std::vector<std::string> notes;     // facts worth knowing that are not faults
  std::size_t packages_checked = 0;
};

VerifyReport verify_tree(const VerifyOptions& options,
                         const std::function<void(const VerifyProgress&)>& on_progress = {});

}  // namespace launcher::publish
