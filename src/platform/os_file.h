#pragma once
// Private to the platform module: what differs per system about files.

#include <sys/stat.h>

#include <cstdint>

#include "platform/file.h"

namespace launcher::platform {

// Puts the descriptor's data (a file's; a folder's names) on stable storage, or in order as
// SyncKind says; 0, or -1 with errno set.
int sync_descriptor(int fd, SyncKind kind, bool is_folder);
// Starts writing the file's data out (see File::start_writeback); 0, or -1 with errno set.
int start_descriptor_writeback(int fd);
// The same for [offset, offset + length) (see File::start_writeback(offset, length)).
int start_descriptor_range_writeback(int fd, uint64_t offset, uint64_t length);
// Waits until [offset, offset + length) is written out and drops its pages from the cache (see
// File::release_cached); 0, or -1 with errno set.
int release_descriptor_range(int fd, uint64_t offset, uint64_t length);
// Syncs the whole file system the descriptor is on (see sync_file_system); 0, or -1 with errno set.
int sync_descriptor_file_system(int fd);
// See file_system_sync_keeps_names().
extern const bool FILE_SYSTEM_SYNC_KEEPS_NAMES;
// st_mtim / st_mtimespec as seconds since 1970 with the fraction.
double modified_seconds(const struct stat& st);

}  // namespace launcher::platform
