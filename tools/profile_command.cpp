/*
 * Makes a new machine profile folder by copying the known parts of an existing profile. The words
 * are parsed first, then the target is checked, then the source is loaded into a throwaway
 * machine, and only then is anything read for the copy and written. Every refusal therefore comes
 * before the first write, except one from the write itself. Problems go to the error stream with
 * exit code 2.
 */
#include "tools/profile_command.h"

#include <filesystem>
#include <string>

#include "sim/kernel/machine.h"
#include "sim/profiles/folder_image.h"
#include "sim/profiles/profile.h"

namespace tools {

namespace {

constexpr const char* kUsage = "usage: quivel-sim profile new DIR [--from NAME|FOLDER]";

int Refuse(std::ostream& err, const std::string& problem) {
  err << "quivel-sim profile new: " << problem << "\n";
  return 2;
}

}  // namespace

// argv starts after the word "profile", so argv[0] is "new" and the options begin at index 1.
int RunProfileCommand(int argc, char** argv, std::ostream& out, std::ostream& err) {
  if (argc < 1 || std::string(argv[0]) != "new") {
    err << kUsage << "\n";
    return 2;
  }
  std::string dir;
  std::string from = "default";
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // A "--from" with no word after it fails this test and falls to the next branch, which asks
    // for the value.
    if (arg == "--from" && i + 1 < argc) {
      from = argv[++i];
    } else if (arg == "--from") {
      return Refuse(err, "--from needs a profile name or folder\n" + std::string(kUsage));
    } else if (arg.rfind("--", 0) == 0) {
      return Refuse(err, "unknown option '" + arg + "'\n" + std::string(kUsage));
    } else if (dir.empty()) {
      dir = arg;
    } else {
      return Refuse(err, "one folder only, not also '" + arg + "'\n" + std::string(kUsage));
    }
  }
  if (dir.empty()) {
    err << kUsage << "\n";
    return 2;
  }
  namespace fs = std::filesystem;
  std::error_code ec;
  // The status is taken without following links, so a link counts as something already there and
  // is refused, even when it points to an empty folder.
  const fs::file_status st = fs::symlink_status(dir, ec);
  if (st.type() != fs::file_type::not_found) {
    if (st.type() != fs::file_type::directory)
      return Refuse(err, dir + ": already there and not a folder");
    // With an error code, is_empty returns false on failure, so a folder that cannot be listed is
    // refused too.
    if (!fs::is_empty(dir, ec))
      return Refuse(
          err,
          dir + ": already there and not empty (a new profile goes into a new or empty folder)");
  }

  // The source must itself be a profile that loads.
  const std::string source = sim::ResolveProfile(from);
  std::string error;
  {
    // Only the verdict of the load matters. The machine is gone at the end of this block.
    sim::Machine check;
    if (!sim::LoadProfile(check, source, error))
      return Refuse(err, "cannot use " + from + " as the model: " + error);
  }
  sim::FolderImage image;
  if (!sim::ReadFolderImage(source, image, error))
    return Refuse(err, "cannot read " + source + ": " + error);
  // The profile's own parts; notes and anything else beside them stay with the model.
  sim::FolderImage copy;
  copy.replaceWrongKind = false;
  // A part that the model lacks is left out of the copy and is no error.
  for (const char* name : {"machine.ini", "registry.reg", "registry-security.ini"}) {
    if (auto it = image.files.find(name); it != image.files.end()) copy.files[name] = it->second;
  }
  if (auto it = image.folders.find("fs"); it != image.folders.end())
    copy.folders["fs"] = it->second;
  if (!sim::WriteFolderImage(dir, copy, error)) return Refuse(err, error);
  out << dir << ": a new machine profile, a copy of " << from << "\n";
  return 0;
}

}  // namespace tools
