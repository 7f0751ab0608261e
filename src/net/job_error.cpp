/*
 * Trims system error texts for display and removes files or folder trees that may resist for a
 * moment. Both removers pass their filesystem call to one retry loop, which judges success by
 * looking at the path again.
 */
#include "net/job_error.h"

#include <chrono>
#include <thread>

#include "common/text.h"

namespace launcher {

namespace {

constexpr int REMOVE_TRIES = 20;
constexpr std::chrono::milliseconds REMOVE_PAUSE{100};

bool exists_at(const std::filesystem::path& path) {
  // symlink_status does not follow links, so a dangling link still counts as existing and gets
  // removed.
  std::error_code ec;
  const auto status = std::filesystem::symlink_status(path, ec);
  // A path we cannot even inspect still deserves the tries: the failure may be passing.
  if (ec) return ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory;
  return status.type() != std::filesystem::file_type::not_found;
}

template <class Remove>
void remove_retrying(const std::filesystem::path& path, Remove remove) {
  for (int attempt = 1; attempt <= REMOVE_TRIES; ++attempt) {
    if (!exists_at(path)) return;
    std::error_code ec;
    remove(path, ec);
    // A call without error is not enough: another process may have recreated the path meanwhile.
    if (!ec && !exists_at(path)) return;
    // No pause follows the last try, so 20 tries sleep at most 19 times, 1.9 seconds.
    if (attempt < REMOVE_TRIES) std::this_thread::sleep_for(REMOVE_PAUSE);
  }
}

}  // namespace

std::string io_message(std::string_view text) {
  if (const auto cut = text.find(" (os error"); cut != std::string_view::npos) text = text.substr(0, cut);
  return std::string(trim(text));
}

std::string io_message(const std::error_code& error) { return io_message(error.message()); }

void remove_file_retrying(const std::filesystem::path& path) {
  remove_retrying(path, [](const std::filesystem::path& p, std::error_code& ec) { std::filesystem::remove(p, ec); });
}

void remove_dir_all_retrying(const std::filesystem::path& path) {
  remove_retrying(path,
                  [](const std::filesystem::path& p, std::error_code& ec) { std::filesystem::remove_all(p, ec); });
}

}  // namespace launcher
