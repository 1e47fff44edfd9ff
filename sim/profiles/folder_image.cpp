#include "sim/profiles/folder_image.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>
#include <vector>

namespace sim {

namespace stdfs = std::filesystem;

namespace {

constexpr std::string_view kNewTag = "|new";
constexpr std::string_view kOldTag = "|old";

// "PATH|new.PID.N": staged by this process, under a name no other save uses.
std::string Staged(const std::string& target, std::string_view tag) {
  static std::atomic<unsigned long> counter{0};
  return target + std::string(tag) + "." + std::to_string(::getpid()) + "." +
         std::to_string(++counter);
}

// The process that staged a leftover, when its name tells one (0 for the older "NAME|new").
pid_t StagedBy(std::string_view name) {
  const std::size_t bar = name.rfind('|');
  if (bar == std::string_view::npos || bar + 4 >= name.size() || name[bar + 4] != '.') return 0;
  pid_t pid = 0;
  for (std::size_t i = bar + 5; i < name.size() && name[i] != '.'; ++i) {
    if (name[i] < '0' || name[i] > '9') return 0;
    pid = pid * 10 + (name[i] - '0');
  }
  return pid;
}

// A leftover that no running save can still need: its process has ended (or it names none).
bool Abandoned(std::string_view name) {
  const pid_t pid = StagedBy(name);
  if (pid <= 0) return true;
  if (pid == ::getpid()) return false;
  return ::kill(pid, 0) != 0 && errno == ESRCH;
}

std::string LinkRefused(const std::string& path) {
  return path + ": a symbolic link (a profile holds only files and folders)";
}

std::mutex& FaultMutex() {
  static std::mutex mu;
  return mu;
}

DiskFault& FaultHook() {
  static DiskFault hook;
  return hook;
}

// Asks the hook for an errno value before a real disk call; 0, or no hook, means go ahead. The
// hook runs with the mutex held, so it must not call SetDiskFault or a function here that injects
// faults, or it would lock the same mutex twice.
int Injected(std::string_view step, const std::string& path) {
  std::lock_guard lock(FaultMutex());
  return FaultHook() ? FaultHook()(step, path) : 0;
}

std::string Reason(int err) {
  return std::strerror(err);
}

enum class Kind { Absent, File, Folder, Link, Other };

// The entry itself: a symbolic link is a link, whatever it points to.
Kind KindOf(const stdfs::path& path) {
  std::error_code ec;
  const stdfs::file_status st = stdfs::symlink_status(path, ec);
  if (ec || st.type() == stdfs::file_type::not_found) return Kind::Absent;
  if (st.type() == stdfs::file_type::regular) return Kind::File;
  if (st.type() == stdfs::file_type::directory) return Kind::Folder;
  if (st.type() == stdfs::file_type::symlink) return Kind::Link;
  return Kind::Other;
}

// Writes `bytes` to a new file at `path`; `shownAs` names the file in the error.
bool WriteNewFile(const std::string& path, const std::string& bytes, const std::string& shownAs,
                  std::string& error) {
  auto fail = [&](int err) {
    error = shownAs + ": cannot write: " + Reason(err);
    return false;
  };
  if (int err = Injected("open", path)) return fail(err);
  // A staged name is new: whatever is there already (a link put in its way) is not written through.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return fail(errno);
  std::size_t done = 0;
  int err = 0;
  while (err == 0 && done < bytes.size()) {
    if ((err = Injected("write", path)) != 0) break;
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno != EINTR) err = errno;
      continue;
    }
    done += static_cast<std::size_t>(n);
  }
  if (err == 0 && (err = Injected("sync", path)) == 0 && ::fsync(fd) != 0) err = errno;
  if (err != 0) {
    ::close(fd);
    return fail(err);
  }
  if ((err = Injected("close", path)) != 0) {
    ::close(fd);
    return fail(err);
  }
  if (::close(fd) != 0) return fail(errno);
  return true;
}

// Whether bringing a missing folder to `image` writes anything.
bool Writes(const FolderImage& image) {
  if (!image.changesOnly || !image.files.empty()) return true;
  for (const auto& [name, sub] : image.folders) {
    if (Writes(sub)) return true;
  }
  return false;
}

struct Step {
  enum class Kind { Replace, Place, MoveAway };
  Kind kind;
  std::string from;    // Replace, Place: the temporary; MoveAway: the entry moved aside
  std::string to;      // Replace, Place: the target; MoveAway: its "|old..." name
  std::string backup;  // Replace: a second link to the old file
};

// ---- The journal of a save's renames ------------------------------------------------------
//
// A save that renames more than one entry first writes the list of its renames, paths relative
// to the profile folder, to "save|journal" there (written under a staged name, flushed, renamed
// into place). Whoever next holds the folder alone and finds the journal completes the renames it
// lists, so that a save killed between two of them still leaves the new profile, never a mix.
constexpr std::string_view kJournal = "save|journal";
constexpr std::string_view kJournalHeader = "quivel profile save";

const char* StepWord(Step::Kind kind) {
  switch (kind) {
    case Step::Kind::Replace:
      return "replace";
    case Step::Kind::Place:
      return "place";
    case Step::Kind::MoveAway:
      return "move-away";
  }
  return "";
}

std::string Relative(const std::string& root, const std::string& path) {
  return path.compare(0, root.size(), root) == 0 ? path.substr(root.size()) : path;
}

std::string JournalText(const std::string& root, const std::vector<Step>& steps) {
  std::string text = std::string(kJournalHeader) + "\npid\t" + std::to_string(::getpid()) + "\n";
  for (const Step& step : steps) {
    text += std::string(StepWord(step.kind)) + "\t" + Relative(root, step.from) + "\t" +
            Relative(root, step.to) + "\t" + Relative(root, step.backup) + "\n";
  }
  return text;
}

// Windows names hold neither tabs nor line ends, so they part the fields.
bool ParseJournal(const std::string& root, const std::string& text, std::vector<Step>& steps,
                  pid_t& pid) {
  std::vector<std::vector<std::string>> lines;
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::vector<std::string> fields;
    for (std::size_t at = pos; at <= end;) {
      std::size_t tab = text.find('\t', at);
      if (tab == std::string::npos || tab > end) tab = end;
      fields.push_back(text.substr(at, tab - at));
      at = tab + 1;
    }
    lines.push_back(std::move(fields));
    pos = end + 1;
  }
  if (lines.size() < 2 || lines[0].size() != 1 || lines[0][0] != kJournalHeader ||
      lines[1].size() != 2 || lines[1][0] != "pid")
    return false;
  pid = static_cast<pid_t>(std::strtol(lines[1][1].c_str(), nullptr, 10));
  for (std::size_t i = 2; i < lines.size(); ++i) {
    const auto& f = lines[i];
    if (f.size() != 4) return false;
    Step step{Step::Kind::Replace, root + f[1], root + f[2], f[3].empty() ? "" : root + f[3]};
    if (f[0] == "place") {
      step.kind = Step::Kind::Place;
    } else if (f[0] == "move-away") {
      step.kind = Step::Kind::MoveAway;
    } else if (f[0] != "replace") {
      return false;
    }
    steps.push_back(std::move(step));
  }
  return true;
}

bool Exists(const std::string& path) {
  std::error_code ec;
  return stdfs::symlink_status(path, ec).type() != stdfs::file_type::not_found;
}

// What a save leaves behind once all its renames are done.
void RemoveReplaced(const std::vector<Step>& steps) {
  std::error_code ec;
  for (const Step& step : steps) {
    if (step.kind == Step::Kind::Replace) stdfs::remove(step.backup, ec);
    if (step.kind == Step::Kind::MoveAway) stdfs::remove_all(step.to, ec);
  }
}

void SyncFolder(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

class Transaction {
 public:
  bool Write(const std::string& dir, const FolderImage& image, std::string& error) {
    if (!PrepareRoot(dir, error) || !CompleteInterruptedSave(dir, error) ||
        !Prepare(stdfs::path(dir), image, error)) {
      Discard();
      return false;
    }
    const std::string journal = (stdfs::path(dir) / kJournal).string();
    const bool journaled = steps_.size() > 1;
    if (journaled && !WriteJournal(dir, journal, error)) {
      Discard();
      return false;
    }
    for (std::size_t i = 0; i < steps_.size(); ++i) {
      if (!Perform(steps_[i], error)) {
        for (std::size_t k = i; k-- > 0;) Undo(steps_[k]);
        std::error_code ec;
        if (journaled) stdfs::remove(journal, ec);
        Discard();
        return false;
      }
    }
    // Done: the journal goes, then what was replaced or moved aside. A failure here leaves only
    // leftovers that loading ignores and a later save removes.
    std::error_code ec;
    if (journaled) stdfs::remove(journal, ec);
    RemoveReplaced(steps_);
    return true;
  }

 private:
  bool WriteJournal(const std::string& dir, const std::string& journal, std::string& error) {
    const std::string root = (stdfs::path(dir) / "").string();
    const std::string staged = Staged(journal, kNewTag);
    if (!WriteTemp(staged, JournalText(root, steps_), journal, error)) return false;
    int err = 0;
    if (!Rename(staged, journal, err)) {
      error = journal + ": cannot write: " + Reason(err);
      return false;
    }
    SyncFolder(dir);
    return true;
  }

  bool PrepareRoot(const std::string& dir, std::string& error) {
    const stdfs::path root(dir);
    const Kind kind = KindOf(root);
    if (kind == Kind::Folder) return true;
    // The profile folder itself may be reached through a link its user made; nothing inside is.
    if (kind == Kind::Link && stdfs::is_directory(root)) return true;
    if (kind != Kind::Absent) {
      error = dir + ": not a folder";
      return false;
    }
    // The highest missing folder goes again if the save fails.
    stdfs::path top = root;
    while (top.has_parent_path() && top.parent_path() != top &&
           KindOf(top.parent_path()) == Kind::Absent) {
      top = top.parent_path();
    }
    if (int err = Injected("mkdir", dir)) {
      error = dir + ": cannot create: " + Reason(err);
      return false;
    }
    std::error_code ec;
    stdfs::create_directories(root, ec);
    if (ec) {
      error = dir + ": cannot create: " + ec.message();
      stdfs::remove_all(top, ec);
      return false;
    }
    created_.push_back(top.string());
    return true;
  }

  bool MakeFolder(const std::string& path, const std::string& shownAs, std::string& error) {
    int err = Injected("mkdir", path);
    if (err == 0 && ::mkdir(path.c_str(), 0755) != 0) err = errno;
    if (err != 0) {
      error = shownAs + ": cannot create: " + Reason(err);
      return false;
    }
    temps_.push_back(path);
    return true;
  }

  bool WriteTemp(const std::string& path, const std::string& bytes, const std::string& shownAs,
                 std::string& error) {
    temps_.push_back(path);  // even a half-written one goes
    return WriteNewFile(path, bytes, shownAs, error);
  }

  // A new folder: everything is written inside the fresh folder `real`.
  bool Build(const stdfs::path& real, const FolderImage& image, std::string& error,
             const stdfs::path& shownAs) {
    for (const auto& [name, bytes] : image.files) {
      if (!WriteNewFile((real / name).string(), bytes, (shownAs / name).string(), error))
        return false;
    }
    for (const auto& [name, sub] : image.folders) {
      if (!Writes(sub)) continue;
      int err = Injected("mkdir", (real / name).string());
      if (err == 0 && ::mkdir((real / name).c_str(), 0755) != 0) err = errno;
      if (err != 0) {
        error = (shownAs / name).string() + ": cannot create: " + Reason(err);
        return false;
      }
      if (!Build(real / name, sub, error, shownAs / name)) return false;
    }
    return true;
  }

  bool Prepare(const stdfs::path& real, const FolderImage& image, std::string& error) {
    std::map<std::string, Kind> onDisk;
    std::error_code ec;
    for (const auto& entry : stdfs::directory_iterator(real, ec)) {
      const std::string name = entry.path().filename().string();
      if (IsSaveLeftover(name)) {
        // Another save's staged files are its own while it runs.
        std::error_code ignored;
        if (Abandoned(name)) stdfs::remove_all(entry.path(), ignored);
        continue;
      }
      onDisk[name] = KindOf(entry.path());
    }
    if (ec) {
      error = real.string() + ": cannot read folder: " + ec.message();
      return false;
    }
    auto kindOf = [&](const std::string& name) {
      auto it = onDisk.find(name);
      return it == onDisk.end() ? Kind::Absent : it->second;
    };
    auto moveAway = [&](const stdfs::path& target) {
      steps_.push_back(
          {Step::Kind::MoveAway, target.string(), Staged(target.string(), kOldTag), ""});
    };

    for (const auto& [name, bytes] : image.files) {
      const stdfs::path target = real / name;
      const std::string temp = Staged(target.string(), kNewTag);
      const Kind kind = kindOf(name);
      if (kind == Kind::Link) {
        error = LinkRefused(target.string());
        return false;
      }
      if (kind == Kind::File) {
        std::string old;
        bool absent = false;
        std::string ignored;
        if (ReadProfileFile(target.string(), old, absent, ignored) && old == bytes) continue;
        if (!WriteTemp(temp, bytes, target.string(), error)) return false;
        const std::string backup = Staged(target.string(), kOldTag);
        int err = Injected("link", backup);
        if (err == 0 && ::link(target.c_str(), backup.c_str()) != 0) err = errno;
        if (err != 0) {
          error = target.string() + ": cannot keep the old file while saving: " + Reason(err);
          return false;
        }
        temps_.push_back(backup);
        steps_.push_back({Step::Kind::Replace, temp, target.string(), backup});
        continue;
      }
      if (kind != Kind::Absent && !image.replaceWrongKind) {
        error = target.string() + ": not a file";
        return false;
      }
      if (!WriteTemp(temp, bytes, target.string(), error)) return false;
      if (kind != Kind::Absent) moveAway(target);
      steps_.push_back({Step::Kind::Place, temp, target.string(), ""});
    }

    for (const auto& [name, sub] : image.folders) {
      const stdfs::path target = real / name;
      const Kind kind = kindOf(name);
      if (kind == Kind::Link) {
        error = LinkRefused(target.string());
        return false;
      }
      if (kind == Kind::Folder) {
        if (!Prepare(target, sub, error)) return false;
        continue;
      }
      if (kind != Kind::Absent && !image.replaceWrongKind) {
        error = target.string() + ": not a folder";
        return false;
      }
      if (kind == Kind::Absent && !Writes(sub)) continue;
      const std::string temp = Staged(target.string(), kNewTag);
      if (!MakeFolder(temp, target.string(), error) || !Build(temp, sub, error, target))
        return false;
      if (kind != Kind::Absent) moveAway(target);
      steps_.push_back({Step::Kind::Place, temp, target.string(), ""});
    }

    if (image.removeOthers) {
      for (const auto& [name, kind] : onDisk) {
        if (image.files.count(name) != 0 || image.folders.count(name) != 0) continue;
        if (image.removeOthers(name, kind == Kind::Folder)) moveAway(real / name);
      }
    }
    return true;
  }

  static bool Rename(const std::string& from, const std::string& to, int& err) {
    err = Injected("rename", to);
    if (err == 0 && ::rename(from.c_str(), to.c_str()) != 0) err = errno;
    return err == 0;
  }

  bool Perform(const Step& step, std::string& error) {
    int err = 0;
    if (Rename(step.from, step.to, err)) return true;
    const std::string& shown = step.kind == Step::Kind::MoveAway ? step.from : step.to;
    error = shown +
            (step.kind == Step::Kind::MoveAway ? ": cannot remove: " : ": cannot replace: ") +
            Reason(err);
    return false;
  }

  // Undoing asks no injected fault: it puts back what this save changed.
  static void Undo(const Step& step) {
    std::error_code ec;
    switch (step.kind) {
      case Step::Kind::Replace:
        ::rename(step.backup.c_str(), step.to.c_str());
        break;
      case Step::Kind::Place:
        stdfs::remove_all(step.to, ec);
        break;
      case Step::Kind::MoveAway:
        ::rename(step.to.c_str(), step.from.c_str());
        break;
    }
  }

  void Discard() {
    std::error_code ec;
    for (auto it = temps_.rbegin(); it != temps_.rend(); ++it) stdfs::remove_all(*it, ec);
    for (auto it = created_.rbegin(); it != created_.rend(); ++it) stdfs::remove_all(*it, ec);
  }

  std::vector<Step> steps_;
  std::vector<std::string> temps_;    // temporaries and backups, removed when the save fails
  std::vector<std::string> created_;  // folders this save created for the profile itself
};

}  // namespace

bool HasInterruptedSave(const std::string& dir) {
  return Exists((stdfs::path(dir) / kJournal).string());
}

bool CompleteInterruptedSave(const std::string& dir, std::string& error) {
  const std::string journal = (stdfs::path(dir) / kJournal).string();
  std::string text;
  bool absent = false;
  if (!ReadProfileFile(journal, text, absent, error)) {
    if (absent) error.clear();
    return absent;
  }
  std::vector<Step> steps;
  pid_t pid = 0;
  if (!ParseJournal((stdfs::path(dir) / "").string(), text, steps, pid)) {
    error = journal + ": not the journal of a save (remove it to use the profile)";
    return false;
  }
  if (pid != ::getpid() && ::kill(pid, 0) == 0) {
    error = dir + ": a save by process " + std::to_string(pid) + " is under way";
    return false;
  }
  for (const Step& step : steps) {
    if (!Exists(step.from) || (step.kind == Step::Kind::MoveAway && Exists(step.to))) continue;
    if (::rename(step.from.c_str(), step.to.c_str()) != 0) {
      error = dir + ": cannot complete an interrupted save: " + step.to + ": " + Reason(errno);
      return false;
    }
  }
  SyncFolder(dir);
  std::error_code ec;
  stdfs::remove(journal, ec);
  RemoveReplaced(steps);
  return true;
}

// Used as removeOthers, it clears each entry the image does not list.
bool RemoveEveryOther(const std::string&, bool) {
  return true;
}

bool WriteFolderImage(const std::string& dir, const FolderImage& image, std::string& error) {
  Transaction transaction;
  return transaction.Write(dir, image, error);
}

bool ReadFolderImage(const std::string& dir, FolderImage& image, std::string& error) {
  std::error_code ec;
  for (const auto& entry : stdfs::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename().string();
    if (IsSaveLeftover(name)) continue;
    const std::string path = entry.path().string();
    switch (KindOf(entry.path())) {
      case Kind::File: {
        bool absent = false;
        if (!ReadProfileFile(path, image.files[name], absent, error)) return false;
        break;
      }
      case Kind::Folder:
        if (!ReadFolderImage(path, image.folders[name], error)) return false;
        break;
      case Kind::Link:
        error = LinkRefused(path);
        return false;
      default:
        error = path + ": neither a file nor a folder";
        return false;
    }
  }
  if (ec) {
    error = dir + ": cannot read folder: " + ec.message();
    return false;
  }
  return true;
}

bool IsSaveLeftover(std::string_view name) {
  if (name == kJournal) return true;
  const std::size_t bar = name.rfind('|');
  if (bar == std::string_view::npos || bar == 0) return false;
  const std::string_view tag = name.substr(bar, 4);
  if (tag != kNewTag && tag != kOldTag) return false;
  return bar + 4 == name.size() || StagedBy(name) > 0;
}

bool ReadProfileFile(const std::string& path, std::string& bytes, bool& absent,
                     std::string& error) {
  absent = false;
  auto fail = [&](int err) {
    error = path + ": cannot read: " + Reason(err);
    return false;
  };
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) {
      absent = true;
      error = path + ": no such file";
      return false;
    }
    return fail(errno);
  }
  if (S_ISLNK(st.st_mode)) {
    error = LinkRefused(path);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    error = path + (S_ISDIR(st.st_mode) ? ": is a folder, not a file" : ": not a regular file");
    return false;
  }
  if (int err = Injected("read", path)) return fail(err);
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail(errno);
  std::string out;
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return fail(err);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  bytes = std::move(out);
  return true;
}

// An empty function turns injection off.
void SetDiskFault(DiskFault fault) {
  std::lock_guard lock(FaultMutex());
  FaultHook() = std::move(fault);
}

}  // namespace sim
