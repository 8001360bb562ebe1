// How the packaging library words a problem with a file: "\"<path>\": <what is wrong>", the path
// as the caller gave it. Part of the packaging library (pack/); every function that names a file
// in its result builds the text here.
#pragma once
#include <string>

namespace qmb::pack {

inline std::string Describe(const std::string& path, const std::string& what) {
  return "\"" + path + "\": " + what;
}

}  // namespace qmb::pack
