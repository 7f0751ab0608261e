#pragma once
// A stand-in for the dialog program: a `zenity` script in a folder of its own that records every
// call and answers questions from a list. Tests put its folder first on PATH and set DISPLAY, so
// the launcher's dialogs run it instead of showing anything.

#include <filesystem>
#include <string>
#include <vector>

#include "temp_dir.h"

namespace launcher::test {

struct DialogCall {
  std::vector<std::string> arguments;
  bool is_question() const;
  std::string title() const;  // the --title= value
  std::string text() const;   // the --text= value
};

class FakeZenity {
 public:
  // `answers`: for the first, second, ... question, true for "Evet"; questions beyond the list
  // are answered "Evet".
  explicit FakeZenity(std::vector<bool> answers = {});

  const std::filesystem::path& bin_dir() const { return dir_.path(); }
  // PATH with the script's folder first.
  std::string path_variable() const;
  // Puts the script first on PATH and sets DISPLAY in this process (in-process tests).
  void activate() const;

  std::vector<DialogCall> calls() const;

 private:
  TempDir dir_;
};

}  // namespace launcher::test
