#pragma once
// Checking a published tree the way launchers will meet it: from its folder, or over HTTP from
// the address it is served at. Every listed package must be there, have the listed size and hold
// the listed file with its size and CRC-32; the launcher announcement and the bootstrap document
// must read and point at what exists. Given the key launchers are built with, the announcement's
// signature must be there and cover the announced version, size and launcher bytes.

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
  // The launchers' update key (LAUNCHER_UPDATE_PUBLIC_KEY, 64 hex digits). With it the
  // announcement must be signed as those launchers require; without it a signature is only
  // checked for its form.
  std::optional<std::string> public_key_hex;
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
