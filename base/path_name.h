// The parts of a path as Windows reads it: a backslash or a slash separates them. What a caller
// also needs (quotes around an image path taken away, a name compared without case) it does
// itself.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace base {

// Where the file name of `path` starts: after its last separator, 0 without one.
std::size_t FileNameStart(std::string_view path);
// "C:\Windows\notepad.exe" and "C:/Windows/notepad.exe" give "notepad.exe", "notepad.exe" itself,
// "C:\Windows\" nothing.
std::string FileNameOf(std::string_view path);
// The folder the file is in, without the separator: "C:\Windows" of "C:\Windows\notepad.exe";
// nothing for a bare name.
std::string FolderOf(std::string_view path);

}  // namespace base
