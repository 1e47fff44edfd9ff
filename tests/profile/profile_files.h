// Files of a profile folder read and written whole, for the profile tests.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace profile_test {

inline std::string ReadAll(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Creates the folders on the way.
inline void WriteAll(const std::filesystem::path& p, const std::string& bytes) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary);
  out << bytes;
}

struct EntriesOptions {
  bool inodes = false;         // a file's inode before its bytes: a rewrite shows
  bool skipLeftovers = false;  // names with '|' (what saves stage) left out
};

// Every entry under a folder by relative path: files with their bytes, folders as "<folder>".
inline std::map<std::string, std::string> Entries(const std::filesystem::path& root,
                                                  EntriesOptions options = {}) {
  std::map<std::string, std::string> entries;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    const std::string rel = std::filesystem::relative(e.path(), root).generic_string();
    if (options.skipLeftovers && rel.find('|') != std::string::npos) continue;
    std::string inode;
    if (options.inodes) {
      struct stat st {};
      ::lstat(e.path().c_str(), &st);
      inode = std::to_string(st.st_ino) + ":";
    }
    entries[rel] = e.is_directory() ? "<folder>" : inode + ReadAll(e.path());
  }
  return entries;
}

}  // namespace profile_test
