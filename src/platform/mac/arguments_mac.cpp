/*
 * Copies the arguments out of the C runtime's argv, starting at 1 to leave out the program name.
 */
#include <crt_externs.h>

#include "platform/process.h"

namespace launcher::platform {

std::vector<std::string> own_arguments() {
  const int argc = *_NSGetArgc();
  char** argv = *_NSGetArgv();
  std::vector<std::string> arguments;
  for (int i = 1; i < argc; ++i) arguments.emplace_back(argv[i]);
  return arguments;
}

}  // namespace launcher::platform
