#pragma once
// The header title: upper-cased with the full Unicode mapping and faded letter by letter from the
// tenant's secondary colour to its primary colour.

#include <string>
#include <string_view>
#include <vector>

#include "session/state.h"

namespace launcher {

// Full Unicode upper-casing without a language's special rules ("ß" becomes "SS", "i" becomes "I").
std::string upper_case(std::string_view text);

// The text split into its characters (Unicode scalar values), each as its UTF-8 bytes.
std::vector<std::string> split_characters(std::string_view text);

// The colour of each of `count` characters: the first in `first`, the last in `last`, linear in
// between, each component rounded half away from zero.
std::vector<Rgb> title_colors(std::size_t count, Rgb first, Rgb last);

}  // namespace launcher
