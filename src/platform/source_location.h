#pragma once
// Where a call was written, for crash reports: std::source_location where the standard library
// provides it, otherwise the same from the compiler's builtins (clang 14 with libstdc++, the fuzz
// build, has no std::source_location).

#include <cstdint>
#include <version>

#if defined(__cpp_lib_source_location)
#include <source_location>
#endif

namespace launcher::platform {

#if defined(__cpp_lib_source_location)
using SourceLocation = std::source_location;
#else
class SourceLocation {
 public:
  // Used as a default argument, it records the caller's place.
  static constexpr SourceLocation current(const char* file = __builtin_FILE(), uint32_t line = __builtin_LINE(),
                                          uint32_t column = __builtin_COLUMN()) noexcept {
    SourceLocation where;
    where.file_ = file;
    where.line_ = line;
    where.column_ = column;
    return where;
  }
  constexpr const char* file_name() const noexcept { return file_; }
  constexpr uint32_t line() const noexcept { return line_; }
  constexpr uint32_t column() const noexcept { return column_; }

 private:
  const char* file_ = "";
  uint32_t line_ = 0;
  uint32_t column_ = 0;
};
#endif

}  // namespace launcher::platform
