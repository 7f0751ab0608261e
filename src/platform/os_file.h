#pragma once
// Private to the platform module: what differs per system about files.

#include <sys/stat.h>

namespace launcher::platform {

// Puts the descriptor's data on stable storage; 0, or -1 with errno set.
int sync_file_data(int fd);
// st_mtim / st_mtimespec as seconds since 1970 with the fraction.
double modified_seconds(const struct stat& st);

}  // namespace launcher::platform
