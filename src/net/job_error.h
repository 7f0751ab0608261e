#pragma once
// JobError: how one file's work failed. Connection errors are retried and, when they persist,
// stop the whole run; File errors fail only that file; Cancelled means the stop condition was seen.

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

namespace launcher {

struct ConnectionError {
  std::string summary;  // shown to the user
  std::string detail;   // technical, for telemetry: "Transport(ConnectionFailed) > SocketException(111)"
  bool timed_out = false;
  bool operator==(const ConnectionError&) const = default;
};

struct FileError {
  std::string message;
  bool operator==(const FileError&) const = default;
};

struct Cancelled {
  bool operator==(const Cancelled&) const = default;
};

struct JobError {
  std::variant<ConnectionError, FileError, Cancelled> value;

  JobError() : value(Cancelled{}) {}
  JobError(ConnectionError e) : value(std::move(e)) {}
  JobError(FileError e) : value(std::move(e)) {}
  JobError(Cancelled e) : value(e) {}

  bool is_connection() const { return std::holds_alternative<ConnectionError>(value); }
  bool is_file() const { return std::holds_alternative<FileError>(value); }
  bool is_cancelled() const { return std::holds_alternative<Cancelled>(value); }
  const ConnectionError& connection() const { return std::get<ConnectionError>(value); }
  const FileError& file() const { return std::get<FileError>(value); }
  bool operator==(const JobError&) const = default;
};

// The text of a local file-system error without its trailing " (os error N)" part, trimmed.
std::string io_message(std::string_view text);
std::string io_message(const std::error_code& error);
// A File error made from a local file-system failure.
inline JobError file_error(const std::error_code& error) { return FileError{io_message(error)}; }

// Retrying removals for the staging folders: nothing to do when nothing exists there; otherwise
// up to 20 tries, 100 ms apart. A final failure is not reported.
void remove_file_retrying(const std::filesystem::path& path);
void remove_dir_all_retrying(const std::filesystem::path& path);

}  // namespace launcher
