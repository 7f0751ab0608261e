#pragma once
// Private to the platform module: what differs per system about files.

#include <sys/stat.h>

#include "platform/file.h"

namespace launcher::platform {

// Puts the descriptor's data (a file's; a folder's names) on stable storage, or in order as
// SyncKind says; 0, or -1 with errno set.
int sync_descriptor(int fd, SyncKind kind, bool is_folder);
// st_mtim / st_mtimespec as seconds since 1970 with the fraction.
double modified_seconds(const struct stat& st);

}  // namespace launcher::platform
