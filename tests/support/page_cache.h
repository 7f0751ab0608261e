#pragma once
// Which pages of a file the page cache holds, for tests of code that drops written-out pages from
// it. Header-only: the platform layer's own test binaries link nothing else. Linux only.

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

namespace launcher::test {

struct CachedPages {
  std::size_t resident = 0;  // pages of the range in the page cache
  std::size_t pages = 0;     // pages the range covers
};

// The pages of the file's bytes [from, to) (page-aligned `from`) that the page cache holds, from
// mincore() on a mapping of the file; nothing when the file cannot be mapped.
inline std::optional<CachedPages> cached_pages(const std::filesystem::path& path, uint64_t from, uint64_t to) {
  const auto page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
  if (to <= from || from % page != 0) return std::nullopt;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  const auto length = static_cast<std::size_t>(to - from);
  void* mapped = ::mmap(nullptr, length, PROT_READ, MAP_SHARED, fd, static_cast<off_t>(from));
  ::close(fd);
  if (mapped == MAP_FAILED) return std::nullopt;
  CachedPages counted;
  counted.pages = static_cast<std::size_t>((length + page - 1) / page);
  std::vector<unsigned char> flags(counted.pages);
  const bool told = ::mincore(mapped, length, flags.data()) == 0;
  ::munmap(mapped, length);
  if (!told) return std::nullopt;
  for (const unsigned char f : flags) counted.resident += f & 1U;
  return counted;
}

// Whether the folder is on a file system that holds files in memory only (tmpfs), where no page
// can leave the cache.
inline bool held_in_memory(const std::filesystem::path& folder) {
  constexpr long TMPFS = 0x01021994;
  struct statfs st {};
  return ::statfs(folder.c_str(), &st) == 0 && static_cast<long>(st.f_type) == TMPFS;
}

}  // namespace launcher::test
