/*
 * Splits a path at its last separator; FileNameOf and FolderOf both cut where FileNameStart
 * points.
 */
#include "base/path_name.h"

namespace base {

std::size_t FileNameStart(std::string_view path) {
  const std::size_t separator = path.find_last_of("\\/");
  return separator == std::string_view::npos ? 0 : separator + 1;
}

std::string FileNameOf(std::string_view path) {
  return std::string(path.substr(FileNameStart(path)));
}

std::string FolderOf(std::string_view path) {
  const std::size_t start = FileNameStart(path);
  // "C:\a.exe" starts at 3, so two characters, "C:", remain.
  return std::string(path.substr(0, start == 0 ? 0 : start - 1));
}

}  // namespace base
