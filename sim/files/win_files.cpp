// win/files.h on the simulated machine.
#include <algorithm>
#include <cstring>

#include "sim/files/filesystem.h"
#include "sim/files/filesystem_impl.h"
#include "sim/kernel/case_fold.h"
#include "sim/kernel/faults.h"
#include "sim/kernel/machine.h"
#include "win/files.h"

namespace win {

using sim::FileObject;
using sim::FsNode;
using sim::FsState;
using sim::ParsedPath;

namespace {

// Executing counts as reading for share modes, so an open with FILE_EXECUTE needs FILE_SHARE_READ
// from the other handles just as a data reader does.
constexpr DWORD kReadBits = FILE_READ_DATA | FILE_EXECUTE;
// Appending counts as writing. WriteFile and FlushFileBuffers accept either bit, so an append-only
// handle passes both; SetEndOfFile and TRUNCATE_EXISTING ask for FILE_WRITE_DATA itself.
constexpr DWORD kWriteBits = FILE_WRITE_DATA | FILE_APPEND_DATA;
// The attributes CreateFile may put on a node. Its flagsAndAttributes argument also carries flags
// such as FILE_FLAG_BACKUP_SEMANTICS, and this mask keeps them out of the tree. Directory and
// archive are worked out when attributes are reported, so they must not be stored.
constexpr DWORD kStoredAttributes =
    FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;

HANDLE Fail(DWORD error) {
  SetLastError(error);
  return INVALID_HANDLE_VALUE;
}

BOOL FailBool(DWORD error) {
  SetLastError(error);
  return FALSE;
}

// The top bit tells the two kinds apart: ERROR_ACCESS_DENIED (5) becomes 0x80070005, while
// 0x80004005 comes back unchanged.
HRESULT FaultResult(DWORD error) {
  // An injected HRESULT is passed as it is; a Win32 error is wrapped.
  return (error & 0x80000000u) != 0 ? static_cast<HRESULT>(error) : HRESULT_FROM_WIN32(error);
}

// The process's current directory.
struct FilesProcess {
  // Guards the two fields below. FindForSecurity parses a path, and so takes this lock, while the
  // caller already holds the file state's lock. Code holding this one must therefore not go on to
  // take the state's lock, or two threads could block each other.
  std::mutex mu;
  // False until the first call of CurrentDirectory works out the starting folder; from then on the
  // stored folder counts.
  bool set = false;
  std::string currentDirectory;
};

// Returns a copy taken under the lock, so a change by another thread cannot disturb a caller that
// is parsing with it. The first call for a process picks the default: System32 for one started by
// the service manager, else the folder of its image, else "C:\". Whether that folder exists is not
// checked.
std::string CurrentDirectory(sim::Process& process) {
  auto& data = process.Ext<FilesProcess>();
  std::lock_guard lock(data.mu);
  if (!data.set) {
    data.set = true;
    data.currentDirectory = "C:\\";
    if (process.startInfo.startedByServiceManager) {
      data.currentDirectory = "C:\\Windows\\System32";
    } else {
      ParsedPath image;
      DWORD error = 0;
      // Only an image path with a drive letter gives a folder. The colon test is needed because a
      // relative path would also parse, being taken against "C:\", and would yield a folder the
      // process was not started from.
      if (sim::ParseWindowsPath(process.startInfo.imagePath, {}, image, error) && !image.device &&
          !image.parts.empty() && process.startInfo.imagePath.size() > 2 &&
          process.startInfo.imagePath[1] == ':') {
        // Dropping the last name leaves the folder: "C:\Tools\bin\a.exe" has the parts Tools, bin,
        // a.exe and gives "C:\Tools\bin". "C:\a.exe" leaves no parts and gives "C:\", which is why
        // the backslash after the colon is written before the loop and the loop adds one only
        // between names.
        image.parts.pop_back();
        std::string folder = std::string(1, image.drive) + ":\\";
        for (std::size_t i = 0; i < image.parts.size(); ++i) {
          if (i > 0) folder += '\\';
          folder += image.parts[i];
        }
        data.currentDirectory = folder;
      }
    }
  }
  return data.currentDirectory;
}

// Parses a path given to the layer; ERROR_INVALID_PARAMETER for null, ERROR_FILENAME_EXCED_RANGE
// beyond MAX_PATH.
bool Parse(const char* path, ParsedPath& out, DWORD& error) {
  if (path == nullptr) {
    error = ERROR_INVALID_PARAMETER;
    return false;
  }
  // MAX_PATH counts the terminating null, so the longest path accepted has MAX_PATH - 1
  // characters. The length is that of the path as given, before a relative one is joined to the
  // current directory.
  if (std::strlen(path) >= MAX_PATH) {
    error = ERROR_FILENAME_EXCED_RANGE;
    return false;
  }
  sim::Process& process = sim::CurrentProcess();
  if (!sim::ParseWindowsPath(path, CurrentDirectory(process), out, error)) return false;
  // Redirection works on the finished absolute path, so a relative name that ends up below
  // System32 is redirected too. Calls that parse their path here all see the same tree for a
  // 32-bit process.
  sim::RedirectWow64(process, out);
  return true;
}

// For calls that are done with the state when they return. An open file keeps the state for longer
// and takes the shared pointer from StatePtr instead.
FsState& State() {
  return *sim::Machine::Current().files().state();
}
std::shared_ptr<FsState> StatePtr() {
  return sim::Machine::Current().files().state();
}

// The rights the calling process has on a node; true when every desired right is granted.
bool Allowed(const FsNode& node, DWORD desired, DWORD& granted) {
  // Generic rights are turned into file rights first, because the entries of a DACL and the later
  // tests on a handle's rights are made in terms of the specific bits.
  const DWORD mapped = MapGenericMask(desired, FileGenericMapping());
  // No DACL means no restriction, so everything asked for is granted. A DACL that is present but
  // empty is a different case and goes through AccessCheck.
  if (!node.security.daclPresent) {
    granted = mapped;
    return true;
  }
  return AccessCheck(node.security, sim::CurrentProcess().tokenSids, mapped, FileGenericMapping(),
                     granted);
}

bool Allowed(const FsNode& node, DWORD desired) {
  DWORD granted = 0;
  return Allowed(node, desired, granted);
}

// Tests a new open against each handle already open on the node, in both directions: the old
// handle must share what the new one wants, and the new one must share what the old one has. The
// caller holds the state's lock and must record its own open before letting go, or two conflicting
// opens could both pass.
bool SharingConflict(const FsNode& node, DWORD access, DWORD share) {
  for (const auto& [id, open] : node.opens) {
    // What the new open wants against what the old one allows. If a file is open with only
    // FILE_SHARE_READ, a second open for writing fails on the next line, whatever it offers to
    // share itself.
    if ((access & kReadBits) != 0 && (open.share & FILE_SHARE_READ) == 0) return true;
    if ((access & kWriteBits) != 0 && (open.share & FILE_SHARE_WRITE) == 0) return true;
    if ((access & DELETE_ACCESS) != 0 && (open.share & FILE_SHARE_DELETE) == 0) return true;
    // What the old open already holds against what the new one allows. If a file is open for
    // reading, a second open with a share mode of 0 fails here, even if the first one shares
    // everything.
    if ((open.access & kReadBits) != 0 && (share & FILE_SHARE_READ) == 0) return true;
    if ((open.access & kWriteBits) != 0 && (share & FILE_SHARE_WRITE) == 0) return true;
    if ((open.access & DELETE_ACCESS) != 0 && (share & FILE_SHARE_DELETE) == 0) return true;
  }
  return false;
}

// Deleting or removing makes no handle of its own, so only one half of the sharing rule applies:
// each open handle must have allowed deletion. With no handles open the answer is false and the
// deletion may go on.
bool OpenWithoutShareDelete(const FsNode& node) {
  return std::any_of(node.opens.begin(), node.opens.end(),
                     [](const auto& open) { return (open.second.share & FILE_SHARE_DELETE) == 0; });
}

// Deletion needs DELETE on the object or FILE_DELETE_CHILD on its folder.
bool MayDelete(const FsNode& node, const FsNode* parent) {
  // Either right is enough. A caller refused by the file's own DACL can still delete it when the
  // folder grants FILE_DELETE_CHILD. A drive root has no folder, hence the null test.
  return Allowed(node, DELETE_ACCESS) || (parent != nullptr && Allowed(*parent, FILE_DELETE_CHILD));
}

std::shared_ptr<FileObject> LookupFile(HANDLE handle, DWORD& granted, DWORD& error) {
  sim::Machine& machine = sim::Machine::Current();
  sim::Process& process = sim::CurrentProcess();
  std::shared_ptr<sim::KObject> object;
  {
    // The machine's lock covers only the handle lookup. The shared pointer keeps the object alive
    // afterwards, even if another thread closes the handle during the call.
    auto lock = machine.Lock();
    object = machine.LookupLocked(process, handle, granted);
  }
  if (!object || object->kind() != sim::KObject::Kind::File) {
    error = ERROR_INVALID_HANDLE;
    return nullptr;
  }
  auto file = std::dynamic_pointer_cast<FileObject>(object);
  if (!file) error = ERROR_INVALID_FUNCTION;  // a device: no byte stream
  return file;
}

// The opening of a call on an open file: the file behind the handle, with the rights the handle
// grants, then the faults of `api` asked about its path; null with the error.
std::shared_ptr<FileObject> OpenedFile(const char* api, HANDLE handle, DWORD& granted,
                                       DWORD& error) {
  // The handle is checked before any fault is asked for, because the fault is matched on the
  // object's path and a bad handle has none. A bad handle therefore reports its own error even
  // when a fault is set up for the call.
  std::shared_ptr<FileObject> object = LookupFile(handle, granted, error);
  if (!object) return nullptr;
  if (auto fault = sim::Fault(api, object->path)) {
    error = *fault;
    return nullptr;
  }
  return object;
}

// The opening of a call on a path: the faults of `api` asked about the path as given, then the
// path parsed; false with the error.
bool FaultOrParse(const char* api, const char* path, ParsedPath& parsed, DWORD& error) {
  // The fault comes before parsing, so it can be injected for paths that would not parse. A null
  // path is asked about as an empty string, and Parse then turns the null into its own error.
  if (auto fault = sim::Fault(api, path != nullptr ? path : "")) {
    error = *fault;
    return false;
  }
  return Parse(path, parsed, error);
}

// The file or folder a parsed path names, which must be there (the state's lock held); 0 or the
// error.
DWORD FindExistingLocked(const FsState& state, const ParsedPath& parsed, FsState::Found& found) {
  found = state.FindLocked(parsed);
  // A missing folder on the way and a missing last name give different errors: for "C:\a\b" the
  // first is reported when "a" is absent, and ERROR_FILE_NOT_FOUND when only "b" is.
  if (found.error != 0) return found.error;
  if (!found.node) return ERROR_FILE_NOT_FOUND;
  return ERROR_SUCCESS;
}

}  // namespace

HANDLE CreateFile(const char* fileName, DWORD desiredAccess, DWORD shareMode,
                  const SECURITY_ATTRIBUTES* securityAttributes, DWORD creationDisposition,
                  DWORD flagsAndAttributes, HANDLE /*templateFile*/) {
  ParsedPath parsed;
  DWORD error = 0;
  if (!FaultOrParse("CreateFile", fileName, parsed, error)) return Fail(error);
  sim::Machine& machine = sim::Machine::Current();
  sim::Process& process = sim::CurrentProcess();

  if (parsed.device) {
    // Devices branch off before the checks on disposition, sharing and descriptors; what may be
    // opened is left to the opener. It runs with neither the machine's nor the files' lock taken
    // here, so it can use the machine itself.
    auto opener = machine.files().deviceOpener();
    if (!opener) return Fail(ERROR_FILE_NOT_FOUND);
    // Preset so that an opener that returns null without setting an error still gives the caller a
    // failure code.
    DWORD openError = ERROR_FILE_NOT_FOUND;
    auto object = opener(parsed.deviceName, desiredAccess, openError);
    if (!object) return Fail(openError);
    HANDLE handle;
    {
      auto lock = machine.Lock();
      // The handle carries the access that was asked for, with generic rights mapped; nothing
      // narrows it here.
      handle = machine.AddHandleLocked(process, std::move(object),
                                       MapGenericMask(desiredAccess, FileGenericMapping()));
    }
    SetLastError(ERROR_SUCCESS);
    return handle;
  }
  // The five dispositions are consecutive numbers from CREATE_NEW to TRUNCATE_EXISTING, so a range
  // test is enough.
  if (creationDisposition < CREATE_NEW || creationDisposition > TRUNCATE_EXISTING) {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  const DWORD mapped = MapGenericMask(desiredAccess, FileGenericMapping());
  // Truncating changes the file's data, so the caller must ask for FILE_WRITE_DATA, directly or
  // through GENERIC_WRITE; append access alone does not do.
  if (creationDisposition == TRUNCATE_EXISTING && (mapped & FILE_WRITE_DATA) == 0) {
    return Fail(ERROR_INVALID_PARAMETER);
  }

  // Declared outside the locked block below. Its fs and node are filled in only after the last
  // early return there, so an open that fails leaves an object whose destructor takes no lock and
  // touches no node.
  auto object = std::make_shared<FileObject>();
  DWORD granted = mapped;
  DWORD lastError = ERROR_SUCCESS;
  {
    // The shared pointer is declared before the lock guard, so the mutex is still alive when the
    // guard lets go of it.
    std::shared_ptr<FsState> state = StatePtr();
    std::lock_guard lock(state->mu);
    FsState::Found found = state->FindLocked(parsed);
    if (found.error != 0) return Fail(found.error);
    std::shared_ptr<FsNode> node = found.node;
    if (node) {
      if (node->directory) {
        // Folders can be opened but not created or replaced through CreateFile. CREATE_NEW reports
        // that the name is taken; any other way in needs FILE_FLAG_BACKUP_SEMANTICS with
        // OPEN_EXISTING or OPEN_ALWAYS.
        if (creationDisposition == CREATE_NEW) return Fail(ERROR_FILE_EXISTS);
        const bool openOnly =
            creationDisposition == OPEN_EXISTING || creationDisposition == OPEN_ALWAYS;
        if ((flagsAndAttributes & FILE_FLAG_BACKUP_SEMANTICS) == 0 || !openOnly) {
          return Fail(ERROR_ACCESS_DENIED);
        }
      }
      if (creationDisposition == CREATE_NEW) return Fail(ERROR_FILE_EXISTS);
      const bool replaces =
          creationDisposition == CREATE_ALWAYS || creationDisposition == TRUNCATE_EXISTING;
      // The read-only attribute refuses writers before the DACL is looked at, so even a caller
      // with full access must clear it first. Emptying the file counts as writing, which is why
      // CREATE_ALWAYS with read access alone is refused too.
      if ((node->attributes & FILE_ATTRIBUTE_READONLY) != 0 &&
          ((mapped & kWriteBits) != 0 || replaces)) {
        return Fail(ERROR_ACCESS_DENIED);
      }
      if (!Allowed(*node, desiredAccess, granted)) return Fail(ERROR_ACCESS_DENIED);
      // Comes before anything is changed, so an open refused for sharing leaves the file's bytes
      // and attributes as they were.
      if (SharingConflict(*node, mapped, shareMode)) return Fail(ERROR_SHARING_VIOLATION);
      if (replaces) node->data.clear();
      if (creationDisposition == CREATE_ALWAYS) {
        // Replacing a file takes the new attributes but keeps the reparse mark, which belongs to
        // the node and not to its contents. The descriptor stays as well: securityAttributes
        // counts only for a file made anew. TRUNCATE_EXISTING leaves the attributes alone.
        node->attributes = (node->attributes & FILE_ATTRIBUTE_REPARSE_POINT) |
                           (flagsAndAttributes & kStoredAttributes);
      }
      if (creationDisposition == CREATE_ALWAYS || creationDisposition == OPEN_ALWAYS) {
        // The call still succeeds. The code goes out through the last error, where callers look to
        // tell an opened file from a new one.
        lastError = ERROR_ALREADY_EXISTS;
      }
    } else {
      if (creationDisposition == OPEN_EXISTING || creationDisposition == TRUNCATE_EXISTING) {
        return Fail(ERROR_FILE_NOT_FOUND);
      }
      // A new file has no descriptor of its own to check yet, so the right is asked of its folder.
      if (!Allowed(*found.parent, FILE_ADD_FILE)) return Fail(ERROR_ACCESS_DENIED);
      const SecurityDescriptor* given =
          securityAttributes != nullptr ? securityAttributes->lpSecurityDescriptor : nullptr;
      node = state->AddChildLocked(found.parent, found.leaf, false, process.token.DefaultOwner(),
                                   given);
      // Set after the read-only test, which looks only at files that already exist. A file created
      // with FILE_ATTRIBUTE_READONLY can therefore still be written through the handle that
      // created it; later opens for writing are refused.
      node->attributes = flagsAndAttributes & kStoredAttributes;
      // The creator gets what it asked for.
      granted = mapped;
    }
    object->fs = state;
    object->node = node;
    // Numbers are handed out under the state's lock and count upwards, so each open has its own
    // key and the destructor of FileObject can remove exactly its own entry.
    object->openId = state->nextOpenId++;
    object->access = mapped;
    object->path = sim::PathOf(*node);
    // Recorded under the same lock as the sharing test above, so no other open can slip in
    // between. The entry holds the mapped access, since SharingConflict tests specific bits and
    // would miss a generic right.
    node->opens[object->openId] = FsNode::Open{mapped, shareMode};
  }
  HANDLE handle;
  {
    // The files' lock has been released by now. The destructor of FileObject takes that lock, so
    // the two are kept from being held together here.
    auto lock = machine.Lock();
    handle = machine.AddHandleLocked(process, std::move(object), granted);
  }
  SetLastError(lastError);
  return handle;
}

BOOL ReadFile(HANDLE file, void* buffer, DWORD bytesToRead, DWORD* bytesRead, void* overlapped) {
  // Cleared first, so the caller sees a count of 0 on every failing path.
  if (bytesRead != nullptr) *bytesRead = 0;
  DWORD granted = 0;
  DWORD error = 0;
  // Declared before the lock guard below and so destroyed after it. That order matters: if this is
  // the last reference, the destructor locks the same mutex, which is not recursive. The other
  // calls on open files follow the same order.
  std::shared_ptr<FileObject> object = OpenedFile("ReadFile", file, granted, error);
  if (!object) return FailBool(error);
  if (overlapped != nullptr || (buffer == nullptr && bytesToRead != 0)) {
    return FailBool(ERROR_INVALID_PARAMETER);
  }
  // Rights come from the handle, fixed when it was opened; a later change of the file's descriptor
  // does not affect it. FILE_EXECUTE alone does not allow reading bytes.
  if ((granted & FILE_READ_DATA) == 0) return FailBool(ERROR_ACCESS_DENIED);
  std::lock_guard lock(object->fs->mu);
  if (object->node->directory) return FailBool(ERROR_INVALID_FUNCTION);
  const std::string& data = object->node->data;
  DWORD count = 0;
  // At or beyond the end nothing is copied and the call succeeds with a count of 0, which is how
  // the end of a file is reported. Near the end the count shrinks: 10 bytes, position 8 and 5
  // requested give 2 bytes and position 10.
  if (object->position < data.size()) {
    count =
        static_cast<DWORD>(std::min<std::uint64_t>(bytesToRead, data.size() - object->position));
    std::memcpy(buffer, data.data() + object->position, count);
    object->position += count;
  }
  if (bytesRead != nullptr) *bytesRead = count;
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL WriteFile(HANDLE file, const void* buffer, DWORD bytesToWrite, DWORD* bytesWritten,
               void* overlapped) {
  if (bytesWritten != nullptr) *bytesWritten = 0;
  DWORD granted = 0;
  DWORD error = 0;
  std::shared_ptr<FileObject> object = OpenedFile("WriteFile", file, granted, error);
  if (!object) return FailBool(error);
  if (overlapped != nullptr || (buffer == nullptr && bytesToWrite != 0)) {
    return FailBool(ERROR_INVALID_PARAMETER);
  }
  if ((granted & kWriteBits) == 0) return FailBool(ERROR_ACCESS_DENIED);
  std::lock_guard lock(object->fs->mu);
  if (object->node->directory) return FailBool(ERROR_INVALID_FUNCTION);
  std::string& data = object->node->data;
  // Append-only access always writes at the end.
  if ((granted & FILE_WRITE_DATA) == 0) object->position = data.size();
  const std::uint64_t end = object->position + bytesToWrite;
  // The file grows only when the write passes its end, and a gap left by an earlier seek is filled
  // with zeros. With 4 bytes in the file and position 10, writing 3 bytes gives a size of 13 with
  // zeros at offsets 4 to 9.
  if (end > data.size()) data.resize(end, '\0');
  if (bytesToWrite != 0) std::memcpy(data.data() + object->position, buffer, bytesToWrite);
  object->position = end;
  if (bytesWritten != nullptr) *bytesWritten = bytesToWrite;
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL FlushFileBuffers(HANDLE file) {
  DWORD granted = 0;
  DWORD error = 0;
  std::shared_ptr<FileObject> object = OpenedFile("FlushFileBuffers", file, granted, error);
  if (!object) return FailBool(error);
  // Writes go straight into the node's bytes, so there is nothing to flush; the call only checks
  // the handle, the faults and the write access.
  if ((granted & kWriteBits) == 0) return FailBool(ERROR_ACCESS_DENIED);
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

namespace {

// Moves the file position; false with the error.
bool Seek(HANDLE file, LONGLONG distance, DWORD moveMethod, std::uint64_t& newPosition,
          DWORD& error) {
  DWORD granted = 0;
  // Both pointer calls come through here and ask for faults under this one name, so a fault set
  // for "SetFilePointer" also hits SetFilePointerEx.
  std::shared_ptr<FileObject> object = OpenedFile("SetFilePointer", file, granted, error);
  if (!object) return false;
  std::lock_guard lock(object->fs->mu);
  LONGLONG base = 0;
  switch (moveMethod) {
    case FILE_BEGIN:
      break;
    case FILE_CURRENT:
      base = static_cast<LONGLONG>(object->position);
      break;
    case FILE_END:
      base = static_cast<LONGLONG>(object->node->data.size());
      break;
    default:
      error = ERROR_INVALID_PARAMETER;
      return false;
  }
  const LONGLONG target = base + distance;
  // A position before the start is refused and the old position stays: FILE_END with -20 on a file
  // of 10 bytes gives -10 and fails.
  if (target < 0) {
    error = ERROR_NEGATIVE_SEEK;
    return false;
  }
  // A position past the end is allowed and does not change the size. ReadFile then returns no
  // bytes, while WriteFile and SetEndOfFile extend the file up to it.
  object->position = static_cast<std::uint64_t>(target);
  newPosition = object->position;
  return true;
}

}  // namespace

DWORD SetFilePointer(HANDLE file, LONG distance, LONG* distanceHigh, DWORD moveMethod) {
  // Without a high half the 32-bit distance is signed, so -10 moves back by 10.
  LONGLONG move = distance;
  if (distanceHigh != nullptr) {
    // With a high half the two form one signed 64-bit number. The low half goes through DWORD
    // first, because sign extension would overwrite the high bits: high 0 and low 0xFFFFFFF0 must
    // stay 4294967280 and not become -16. High -1 with that same low half does give -16.
    move = static_cast<LONGLONG>((static_cast<ULONGLONG>(static_cast<DWORD>(*distanceHigh)) << 32) |
                                 static_cast<DWORD>(distance));
  }
  std::uint64_t position = 0;
  DWORD error = 0;
  if (!Seek(file, move, moveMethod, position, error)) {
    SetLastError(error);
    return INVALID_SET_FILE_POINTER;
  }
  if (distanceHigh != nullptr) *distanceHigh = static_cast<LONG>(position >> 32);
  // The low half of a valid position can equal INVALID_SET_FILE_POINTER, for example at
  // 0xFFFFFFFF. Only the cleared last error lets the caller tell that from a failure.
  SetLastError(ERROR_SUCCESS);
  return static_cast<DWORD>(position & 0xFFFFFFFFu);
}

BOOL SetFilePointerEx(HANDLE file, LARGE_INTEGER distance, LARGE_INTEGER* newPosition,
                      DWORD moveMethod) {
  std::uint64_t position = 0;
  DWORD error = 0;
  if (!Seek(file, distance.QuadPart, moveMethod, position, error)) return FailBool(error);
  if (newPosition != nullptr) newPosition->QuadPart = static_cast<LONGLONG>(position);
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

namespace {

// Shared by both size calls, which therefore answer to the same fault name.
bool Size(HANDLE file, std::uint64_t& size, DWORD& error) {
  DWORD granted = 0;
  std::shared_ptr<FileObject> object = OpenedFile("GetFileSize", file, granted, error);
  if (!object) return false;
  std::lock_guard lock(object->fs->mu);
  size = object->node->data.size();
  return true;
}

}  // namespace

DWORD GetFileSize(HANDLE file, DWORD* sizeHigh) {
  std::uint64_t size = 0;
  DWORD error = 0;
  if (!Size(file, size, error)) {
    SetLastError(error);
    return INVALID_FILE_SIZE;
  }
  if (sizeHigh != nullptr) *sizeHigh = static_cast<DWORD>(size >> 32);
  // As with SetFilePointer, a low half of 0xFFFFFFFF looks like INVALID_FILE_SIZE, and the last
  // error settles which it is.
  SetLastError(ERROR_SUCCESS);
  return static_cast<DWORD>(size & 0xFFFFFFFFu);
}

BOOL GetFileSizeEx(HANDLE file, LARGE_INTEGER* size) {
  std::uint64_t value = 0;
  DWORD error = 0;
  if (size == nullptr) return FailBool(ERROR_INVALID_PARAMETER);
  if (!Size(file, value, error)) return FailBool(error);
  size->QuadPart = static_cast<LONGLONG>(value);
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL GetFileInformationByHandle(HANDLE file, BY_HANDLE_FILE_INFORMATION* info) {
  DWORD granted = 0;
  DWORD error = 0;
  std::shared_ptr<FileObject> object =
      OpenedFile("GetFileInformationByHandle", file, granted, error);
  if (!object) return FailBool(error);
  if (info == nullptr) return FailBool(ERROR_INVALID_PARAMETER);
  std::lock_guard lock(object->fs->mu);
  const FsNode& node = *object->node;
  BY_HANDLE_FILE_INFORMATION out;
  // Archive is reported only for a file with no stored attributes: a plain file gives
  // FILE_ATTRIBUTE_ARCHIVE, a hidden one just FILE_ATTRIBUTE_HIDDEN. GetFileAttributes follows the
  // same rule, and the two must stay in step.
  out.dwFileAttributes = node.directory         ? node.attributes | FILE_ATTRIBUTE_DIRECTORY
                         : node.attributes == 0 ? FILE_ATTRIBUTE_ARCHIVE
                                                : node.attributes;
  // Only a drive root carries the letter, so the walk climbs the parent links up to it.
  const FsNode* root = &node;
  while (auto parent = root->parent.lock()) root = parent.get();
  // The letter sits in the low byte, so drive C (0x43) has the serial 0x51000043. Files on one
  // drive share a serial and different drives differ.
  out.dwVolumeSerialNumber = 0x5100'0000u | static_cast<DWORD>(static_cast<BYTE>(root->drive));
  const auto size = static_cast<std::uint64_t>(node.data.size());
  out.nFileSizeHigh = static_cast<DWORD>(size >> 32);
  out.nFileSizeLow = static_cast<DWORD>(size);
  // Every file here has the one name it was made with (the machine makes no hard links).
  out.nNumberOfLinks = 1;
  // The node's address serves as the file's index. Two handles on one file share the node and so
  // report the same index, and two live files cannot. It holds only as long as the node exists and
  // means nothing in another run.
  const auto index = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(&node));
  out.nFileIndexHigh = static_cast<DWORD>(index >> 32);
  out.nFileIndexLow = static_cast<DWORD>(index);
  *info = out;
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL SetEndOfFile(HANDLE file) {
  DWORD granted = 0;
  DWORD error = 0;
  std::shared_ptr<FileObject> object = OpenedFile("SetEndOfFile", file, granted, error);
  if (!object) return FailBool(error);
  if ((granted & FILE_WRITE_DATA) == 0) return FailBool(ERROR_ACCESS_DENIED);
  std::lock_guard lock(object->fs->mu);
  // Cuts the file at the handle's position or extends it with zeros up to there. Other handles
  // keep their positions, which may then lie past the new end.
  object->node->data.resize(object->position, '\0');
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

DWORD GetFileAttributes(const char* fileName) {
  ParsedPath parsed;
  DWORD error = 0;
  if (!FaultOrParse("GetFileAttributes", fileName, parsed, error) || parsed.device) {
    // Device names parse without trouble but have no node, so they get an error of their own; in
    // the other case the error comes from the fault or the parser.
    SetLastError(parsed.device ? ERROR_INVALID_PARAMETER : error);
    return INVALID_FILE_ATTRIBUTES;
  }
  FsState& state = State();
  std::lock_guard lock(state.mu);
  FsState::Found found;
  if (DWORD missing = FindExistingLocked(state, parsed, found)) {
    SetLastError(missing);
    return INVALID_FILE_ATTRIBUTES;
  }
  const FsNode& node = *found.node;
  SetLastError(ERROR_SUCCESS);
  if (node.directory) return node.attributes | FILE_ATTRIBUTE_DIRECTORY;
  return node.attributes == 0 ? FILE_ATTRIBUTE_ARCHIVE : node.attributes;
}

namespace {

// Creates one folder; the error or 0.
DWORD MakeDirectory(const ParsedPath& parsed, const SecurityDescriptor* given) {
  FsState& state = State();
  std::lock_guard lock(state.mu);
  FsState::Found found = state.FindLocked(parsed);
  if (found.error != 0) return found.error;
  // Tested before the access check. SHCreateDirectory relies on this order to step over existing
  // folders, such as the drive's upper ones, in which the caller may not create anything.
  if (found.node) return ERROR_ALREADY_EXISTS;
  if (!Allowed(*found.parent, FILE_ADD_SUBDIRECTORY)) return ERROR_ACCESS_DENIED;
  state.AddChildLocked(found.parent, found.leaf, true, sim::CurrentProcess().token.DefaultOwner(),
                       given);
  return ERROR_SUCCESS;
}

}  // namespace

BOOL CreateDirectory(const char* pathName, const SECURITY_ATTRIBUTES* securityAttributes) {
  ParsedPath parsed;
  DWORD error = 0;
  // Faults are asked for here and not in MakeDirectory, so SHCreateDirectory, which also uses that
  // helper, answers only to its own name.
  if (!FaultOrParse("CreateDirectory", pathName, parsed, error)) return FailBool(error);
  if (parsed.device) return FailBool(ERROR_INVALID_NAME);
  const DWORD result = MakeDirectory(
      parsed, securityAttributes != nullptr ? securityAttributes->lpSecurityDescriptor : nullptr);
  if (result != ERROR_SUCCESS) return FailBool(result);
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

// Gives its result twice, as the return value and as the last error. Folders made before a failing
// step stay in place.
int SHCreateDirectory(HWND /*owner*/, const char* pathName) {
  if (auto fault = sim::Fault("SHCreateDirectory", pathName != nullptr ? pathName : "")) {
    SetLastError(*fault);
    return static_cast<int>(*fault);
  }
  // The path must be a full one.
  if (pathName == nullptr || std::strlen(pathName) < 3 || pathName[1] != ':' ||
      (pathName[2] != '\\' && pathName[2] != '/')) {
    SetLastError(ERROR_BAD_PATHNAME);
    return static_cast<int>(ERROR_BAD_PATHNAME);
  }
  ParsedPath parsed;
  DWORD error = 0;
  if (!Parse(pathName, parsed, error)) {
    SetLastError(error);
    return static_cast<int>(error);
  }
  bool created = false;
  // Grows by one name per round: "C:\a\b\c" is tried as C:\a, C:\a\b and C:\a\b\c. The names come
  // from the path parsed above, so redirection has already been applied and is not done again for
  // each step.
  ParsedPath step;
  step.drive = parsed.drive;
  for (const std::string& part : parsed.parts) {
    step.parts.push_back(part);
    const DWORD result = MakeDirectory(step, nullptr);
    if (result == ERROR_SUCCESS) {
      created = true;
      continue;
    }
    if (result == ERROR_ALREADY_EXISTS) {
      FsState& state = State();
      std::lock_guard lock(state.mu);
      if (state.FindLocked(step).node->directory) continue;
      // A file in the way: at the end it is "exists", on the way the path cannot be made.
      const DWORD inTheWay =
          step.parts.size() == parsed.parts.size() ? ERROR_FILE_EXISTS : ERROR_PATH_NOT_FOUND;
      SetLastError(inTheWay);
      return static_cast<int>(inTheWay);
    }
    SetLastError(result);
    return static_cast<int>(result);
  }
  // If every folder was there already the result is ERROR_ALREADY_EXISTS; one new folder anywhere
  // on the way makes it a success.
  const DWORD result = created ? ERROR_SUCCESS : ERROR_ALREADY_EXISTS;
  SetLastError(result);
  return static_cast<int>(result);
}

BOOL RemoveDirectory(const char* pathName) {
  ParsedPath parsed;
  DWORD error = 0;
  if (!FaultOrParse("RemoveDirectory", pathName, parsed, error)) return FailBool(error);
  if (parsed.device) return FailBool(ERROR_INVALID_NAME);
  FsState& state = State();
  std::lock_guard lock(state.mu);
  FsState::Found found;
  if (DWORD missing = FindExistingLocked(state, parsed, found)) return FailBool(missing);
  if (!found.node->directory) return FailBool(ERROR_DIRECTORY);
  if (!found.parent) return FailBool(ERROR_ACCESS_DENIED);  // a drive root
  if (!found.node->children.empty()) return FailBool(ERROR_DIR_NOT_EMPTY);
  if (!MayDelete(*found.node, found.parent.get())) return FailBool(ERROR_ACCESS_DENIED);
  // The rights are checked first, so a caller who may not delete gets ERROR_ACCESS_DENIED whether
  // or not the folder is in use.
  if (OpenWithoutShareDelete(*found.node)) return FailBool(ERROR_SHARING_VIOLATION);
  // Children are keyed by their folded name, so erasing by the name as stored would miss an entry
  // that has capitals in it.
  found.parent->children.erase(sim::FoldName(found.node->name));
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL DeleteFile(const char* fileName) {
  ParsedPath parsed;
  DWORD error = 0;
  if (!FaultOrParse("DeleteFile", fileName, parsed, error)) return FailBool(error);
  if (parsed.device) return FailBool(ERROR_INVALID_NAME);
  FsState& state = State();
  std::lock_guard lock(state.mu);
  FsState::Found found;
  if (DWORD missing = FindExistingLocked(state, parsed, found)) return FailBool(missing);
  if (found.node->directory) return FailBool(ERROR_ACCESS_DENIED);
  // The read-only attribute blocks deletion whatever the DACL grants; the caller has to clear it
  // first.
  if ((found.node->attributes & FILE_ATTRIBUTE_READONLY) != 0) {
    return FailBool(ERROR_ACCESS_DENIED);
  }
  if (!MayDelete(*found.node, found.parent.get())) return FailBool(ERROR_ACCESS_DENIED);
  if (OpenWithoutShareDelete(*found.node)) return FailBool(ERROR_SHARING_VIOLATION);
  // Handles still open (all shared for deletion) keep the file's bytes until they close.
  found.parent->children.erase(sim::FoldName(found.node->name));
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL PathFileExists(const char* path) {
  ParsedPath parsed;
  DWORD error = 0;
  if (!FaultOrParse("PathFileExists", path, parsed, error)) return FailBool(error);
  if (parsed.device) return FailBool(ERROR_FILE_NOT_FOUND);
  FsState& state = State();
  std::lock_guard lock(state.mu);
  FsState::Found found;
  if (DWORD missing = FindExistingLocked(state, parsed, found)) return FailBool(missing);
  return TRUE;
}

// The two results count differently: a copy returns the length without the terminator, a buffer
// that is too small the size needed with it. For "C:\Windows" (10 characters) a size of 10 returns
// 11 and copies nothing, and a size of 11 copies and returns 10.
DWORD GetCurrentDirectory(DWORD size, char* buffer) {
  const std::string current = CurrentDirectory(sim::CurrentProcess());
  const auto length = static_cast<DWORD>(current.size());
  if (buffer == nullptr || size <= length) return length + 1;
  std::memcpy(buffer, current.c_str(), current.size() + 1);
  return length;
}

BOOL SetCurrentDirectory(const char* pathName) {
  ParsedPath parsed;
  DWORD error = 0;
  if (!FaultOrParse("SetCurrentDirectory", pathName, parsed, error)) return FailBool(error);
  if (parsed.device) return FailBool(ERROR_INVALID_NAME);
  std::string full;
  {
    FsState& state = State();
    std::lock_guard lock(state.mu);
    FsState::Found found;
    if (DWORD missing = FindExistingLocked(state, parsed, found)) return FailBool(missing);
    if (!found.node->directory) return FailBool(ERROR_DIRECTORY);
    // The folder is remembered with the names as stored in the tree, so GetCurrentDirectory shows
    // their real case and not the caller's spelling.
    full = sim::PathOf(*found.node);
  }
  sim::Process& process = sim::CurrentProcess();
  auto& data = process.Ext<FilesProcess>();
  // Makes sure the default has been worked out, since a first call later on would overwrite the
  // folder set here. It must come before the lock below, because it takes the same mutex.
  CurrentDirectory(process);
  std::lock_guard lock(data.mu);
  data.currentDirectory = full;
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

// ---- Known folders -----------------------------------------------------------------------------

namespace {

// Only names the folder and does not look whether it exists; an empty string means the number is
// not supported, which ResolveFolder turns into E_INVALIDARG.
std::string KnownFolder(int folder) {
  sim::Machine& machine = sim::Machine::Current();
  sim::Process& process = sim::CurrentProcess();
  const bool os64 = machine.os.architecture != PROCESSOR_ARCHITECTURE_INTEL;
  switch (folder) {
    case CSIDL_COMMON_APPDATA:
      return "C:\\ProgramData";
    case CSIDL_LOCAL_APPDATA:
      // The per-user folders follow the account of the calling process, so a service and the
      // interactive user get different paths for the same number.
      return sim::ProfileFolderOf(process) + "\\AppData\\Local";
    case CSIDL_APPDATA:
      return sim::ProfileFolderOf(process) + "\\AppData\\Roaming";
    case CSIDL_PROFILE:
      return sim::ProfileFolderOf(process);
    case CSIDL_WINDOWS:
      return "C:\\Windows";
    case CSIDL_SYSTEM:
      return "C:\\Windows\\System32";
    case CSIDL_PROGRAM_FILES:
      // A 32-bit process on a 64-bit Windows is given the 32-bit program folder.
      return os64 && process.startInfo.is32Bit ? "C:\\Program Files (x86)" : "C:\\Program Files";
    case CSIDL_PROGRAM_FILESX86:
      return os64 ? "C:\\Program Files (x86)" : "C:\\Program Files";
    default:
      return {};
  }
}

// The folder, created when asked; the error or 0.
HRESULT ResolveFolder(int folder, bool create, std::string& path) {
  path = KnownFolder(folder);
  if (path.empty()) return E_INVALIDARG;
  // The fault is asked about the resolved folder and not about the caller's arguments. All three
  // folder calls come through here and share this name.
  if (auto fault = sim::Fault("SHGetFolderPath", path)) {
    path.clear();
    return FaultResult(*fault);
  }
  sim::FileSystem& files = sim::Machine::Current().files();
  if (!files.IsDirectory(path)) {
    if (!create) {
      path.clear();
      return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
    }
    // Runs with the caller's rights, so asking for creation can fail with access denied. It also
    // asks for the faults of SHCreateDirectory, which can therefore surface through the folder
    // calls.
    const int result = SHCreateDirectory(nullptr, path.c_str());
    if (result != static_cast<int>(ERROR_SUCCESS)) {
      path.clear();
      return HRESULT_FROM_WIN32(static_cast<DWORD>(result));
    }
  }
  return S_OK;
}

}  // namespace

HRESULT SHGetFolderPath(HWND /*owner*/, int folder, HANDLE /*token*/, DWORD /*flags*/, char* path) {
  if (path == nullptr) return E_INVALIDARG;
  // Leaves the caller an empty string if anything below fails. No buffer size is passed, so the
  // caller must provide room for the whole path with its terminator; by the Win32 convention that
  // is MAX_PATH characters.
  path[0] = '\0';
  std::string resolved;
  // The create request travels as a flag inside the folder number and has to be taken out, or the
  // number would match none of the known folders.
  const HRESULT hr =
      ResolveFolder(folder & ~CSIDL_FLAG_CREATE, (folder & CSIDL_FLAG_CREATE) != 0, resolved);
  if (FAILED(hr)) return hr;
  std::memcpy(path, resolved.c_str(), resolved.size() + 1);
  return S_OK;
}

BOOL SHGetSpecialFolderPath(HWND /*owner*/, char* path, int folder, BOOL create) {
  if (path == nullptr) return FailBool(ERROR_INVALID_PARAMETER);
  path[0] = '\0';
  std::string resolved;
  if (FAILED(ResolveFolder(folder, create != FALSE, resolved))) return FALSE;
  std::memcpy(path, resolved.c_str(), resolved.size() + 1);
  return TRUE;
}

HRESULT SHGetKnownFolderPath(const GUID& folderId, DWORD /*flags*/, HANDLE /*token*/,
                             std::string& path) {
  // Translates the identifiers to the older numbers so that both families of calls resolve a
  // folder in one place. An identifier not listed here gives E_INVALIDARG.
  const std::pair<GUID, int> map[] = {{FOLDERID_ProgramData, CSIDL_COMMON_APPDATA},
                                      {FOLDERID_LocalAppData, CSIDL_LOCAL_APPDATA},
                                      {FOLDERID_RoamingAppData, CSIDL_APPDATA},
                                      {FOLDERID_ProgramFiles, CSIDL_PROGRAM_FILES},
                                      {FOLDERID_ProgramFilesX86, CSIDL_PROGRAM_FILESX86},
                                      {FOLDERID_System, CSIDL_SYSTEM},
                                      {FOLDERID_Windows, CSIDL_WINDOWS}};
  for (const auto& [id, csidl] : map) {
    if (id == folderId) {
      std::string resolved;
      // Never creates the folder: a missing one is an error, and the caller's string is then left
      // as it was.
      const HRESULT hr = ResolveFolder(csidl, false, resolved);
      if (SUCCEEDED(hr)) path = resolved;
      return hr;
    }
  }
  return E_INVALIDARG;
}

// ---- Security ------------------------------------------------------------------------------

namespace {

// Finds the node for a security call; 0 or the error.
DWORD FindForSecurity(const char* objectName, SE_OBJECT_TYPE objectType, FsState::Found& found) {
  // The caller must hold the state's lock and keep it as long as it uses the node found; no lock
  // is taken on the state here.
  if (objectType != SE_FILE_OBJECT) return ERROR_INVALID_PARAMETER;
  ParsedPath parsed;
  DWORD error = 0;
  if (!Parse(objectName, parsed, error)) return error;
  if (parsed.device) return ERROR_INVALID_PARAMETER;
  return FindExistingLocked(State(), parsed, found);
}

DWORD ReadSecurity(const char* name, SE_OBJECT_TYPE type, DWORD info, SecurityDescriptor& out) {
  FsState& state = State();
  std::lock_guard lock(state.mu);
  FsState::Found found;
  if (DWORD error = FindForSecurity(name, type, found); error != ERROR_SUCCESS) return error;
  // Reading either part needs READ_CONTROL, also for the owner's SID alone.
  if (!Allowed(*found.node, READ_CONTROL)) return ERROR_ACCESS_DENIED;
  // Filled only with the parts asked for and handed over at the end, so a failing call leaves the
  // caller's descriptor untouched.
  SecurityDescriptor sd;
  if ((info & OWNER_SECURITY_INFORMATION) != 0) sd.owner = found.node->security.owner;
  if ((info & DACL_SECURITY_INFORMATION) != 0) {
    sd.daclPresent = found.node->security.daclPresent;
    sd.dacl = found.node->security.dacl;
    sd.SetProtected(found.node->protectedDacl);
  }
  out = std::move(sd);
  return ERROR_SUCCESS;
}

// Everything that can be refused is checked before the first change, so a call that sets both
// owner and DACL does both or neither. With `inherit` the DACL is rebuilt with the folder's
// entries and passed on to what lies below; without it the DACL is stored as given.
DWORD WriteSecurity(const char* name, SE_OBJECT_TYPE type, DWORD info, const SecurityDescriptor& sd,
                    bool inherit) {
  FsState& state = State();
  std::lock_guard lock(state.mu);
  FsState::Found found;
  if (DWORD error = FindForSecurity(name, type, found); error != ERROR_SUCCESS) return error;
  FsNode& node = *found.node;
  // Each part has its own right, and a call that sets both needs both.
  DWORD needed = 0;
  if ((info & OWNER_SECURITY_INFORMATION) != 0) needed |= WRITE_OWNER;
  if ((info & DACL_SECURITY_INFORMATION) != 0) needed |= WRITE_DAC;
  // A descriptor without a DACL would set a null DACL: full access for everyone.
  if ((info & DACL_SECURITY_INFORMATION) != 0 && !sd.daclPresent) {
    return ERROR_INVALID_SECURITY_DESCR;
  }
  if (!Allowed(node, needed)) return ERROR_ACCESS_DENIED;
  if ((info & OWNER_SECURITY_INFORMATION) != 0) {
    const std::string owner = SidFromAliasOrString(sd.owner);
    if (owner.empty()) return ERROR_INVALID_PARAMETER;
    // Without the restore privilege, which no account here holds, the new owner is the caller
    // or the Administrators group it belongs to.
    if (!sim::CurrentProcess().token.MayOwn(owner)) return ERROR_INVALID_OWNER;
    // Stored before the DACL is rebuilt, because the inherited entries are worked out for the
    // node's owner and have to use the new one.
    node.security.owner = owner;
  }
  if ((info & DACL_SECURITY_INFORMATION) != 0) {
    // The form SetFileSecurity uses: entries and protection come from the descriptor as they are,
    // and nothing below a folder is touched.
    if (!inherit) {
      node.security.daclPresent = sd.daclPresent;
      node.security.dacl = sd.dacl;
      node.protectedDacl = sd.Protected();
      return ERROR_SUCCESS;
    }
    // Without either of these flags the node keeps its present protection. The setting must be
    // final before the folder's entries are added further down.
    if ((info & PROTECTED_DACL_SECURITY_INFORMATION) != 0) node.protectedDacl = true;
    if ((info & UNPROTECTED_DACL_SECURITY_INFORMATION) != 0) node.protectedDacl = false;
    std::vector<Ace> dacl;
    for (const Ace& ace : sd.dacl) {
      // Entries marked as inherited are dropped and taken afresh from the folder, so a descriptor
      // read earlier and written back neither doubles them nor keeps outdated ones. On a protected
      // node they simply disappear.
      if ((ace.flags & INHERITED_ACE) == 0) dacl.push_back(ace);
    }
    bool present = sd.daclPresent;
    if (!node.protectedDacl && found.parent) {
      const SecurityDescriptor inherited =
          sim::InheritFrom(*found.parent, node.directory, node.security.owner);
      // The folder's entries go behind the node's own. A DACL is evaluated in order, so an
      // explicit entry takes precedence over an inherited one.
      dacl.insert(dacl.end(), inherited.dacl.begin(), inherited.dacl.end());
      present = present || inherited.daclPresent;
    }
    node.security.daclPresent = present;
    node.security.dacl = std::move(dacl);
    // Runs last, since the entries below are derived from the DACL just stored here.
    if (node.directory) sim::PropagateInheritance(node);
  }
  return ERROR_SUCCESS;
}

}  // namespace

// The error is the return value, as in Win32, and the last error is not set here; GetFileSecurity
// wraps the same reading the other way round.
DWORD GetNamedSecurityInfo(const char* objectName, SE_OBJECT_TYPE objectType, DWORD securityInfo,
                           SecurityDescriptor& out) {
  if (auto fault = sim::Fault("GetNamedSecurityInfo", objectName != nullptr ? objectName : "")) {
    return *fault;
  }
  return ReadSecurity(objectName, objectType, securityInfo, out);
}

DWORD SetNamedSecurityInfo(const char* objectName, SE_OBJECT_TYPE objectType, DWORD securityInfo,
                           const SecurityDescriptor& sd) {
  if (auto fault = sim::Fault("SetNamedSecurityInfo", objectName != nullptr ? objectName : "")) {
    return *fault;
  }
  return WriteSecurity(objectName, objectType, securityInfo, sd, true);
}

BOOL GetFileSecurity(const char* fileName, DWORD requestedInformation, SecurityDescriptor& out) {
  if (auto fault = sim::Fault("GetFileSecurity", fileName != nullptr ? fileName : "")) {
    return FailBool(*fault);
  }
  const DWORD error = ReadSecurity(fileName, SE_FILE_OBJECT, requestedInformation, out);
  if (error != ERROR_SUCCESS) return FailBool(error);
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

// Passes false for inheritance, which is the difference from SetNamedSecurityInfo: children of a
// folder keep their entries.
BOOL SetFileSecurity(const char* fileName, DWORD securityInformation,
                     const SecurityDescriptor& sd) {
  if (auto fault = sim::Fault("SetFileSecurity", fileName != nullptr ? fileName : "")) {
    return FailBool(*fault);
  }
  const DWORD error = WriteSecurity(fileName, SE_FILE_OBJECT, securityInformation, sd, false);
  if (error != ERROR_SUCCESS) return FailBool(error);
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

// Sorts the old list into three groups, applies the entries in turn to the first two, and joins
// the groups again as deny, allow, inherited. The result is written only at the end, so an invalid
// entry leaves newAcl unchanged, and newAcl may be the same list as oldAcl.
DWORD SetEntriesInAcl(ULONG count, const EXPLICIT_ACCESS* entries, const std::vector<Ace>* oldAcl,
                      std::vector<Ace>& newAcl) {
  if (auto fault = sim::Fault("SetEntriesInAcl")) return *fault;
  if (count != 0 && entries == nullptr) return ERROR_INVALID_PARAMETER;
  std::vector<Ace> deny;
  std::vector<Ace> allow;
  std::vector<Ace> inherited;
  if (oldAcl != nullptr) {
    for (const Ace& ace : *oldAcl) {
      if ((ace.flags & INHERITED_ACE) != 0) {
        // Set aside untouched: setting or revoking a trustee's access removes only its explicit
        // entries, and inherited ones for the same SID remain.
        inherited.push_back(ace);
      } else if (ace.type == ACCESS_DENIED_ACE_TYPE) {
        deny.push_back(ace);
      } else {
        allow.push_back(ace);
      }
    }
  }
  auto dropTrustee = [](std::vector<Ace>& list, const std::string& sid) {
    list.erase(
        std::remove_if(list.begin(), list.end(), [&](const Ace& ace) { return ace.sid == sid; }),
        list.end());
  };
  for (ULONG i = 0; i < count; ++i) {
    const EXPLICIT_ACCESS& entry = entries[i];
    // Aliases are resolved first, because entries are matched by comparing SID strings. A trustee
    // that cannot be resolved fails the whole call, even in an entry marked NOT_USED_ACCESS.
    const std::string sid = SidFromAliasOrString(entry.trustee);
    if (sid.empty()) return ERROR_INVALID_PARAMETER;
    // Keeps the inheritance bits and clears INHERITED_ACE, since an entry added here is explicit.
    // Marked as inherited, it would be dropped by the next WriteSecurity that rebuilds the DACL.
    const auto flags = static_cast<BYTE>(entry.grfInheritance & 0x1F & ~INHERITED_ACE);
    switch (entry.grfAccessMode) {
      case NOT_USED_ACCESS:
        break;
      case GRANT_ACCESS: {
        // Granting adds to what the trustee has. An allow entry with the same SID and flags is
        // widened, so a mask of 0x1 granted 0x2 becomes 0x3. With other flags it reaches other
        // children and gets its own entry. Deny entries for the trustee stay and still win.
        auto same = std::find_if(allow.begin(), allow.end(), [&](const Ace& ace) {
          return ace.sid == sid && ace.flags == flags;
        });
        if (same != allow.end()) {
          same->mask |= entry.grfAccessPermissions;
        } else {
          allow.push_back(Ace{ACCESS_ALLOWED_ACE_TYPE, flags, entry.grfAccessPermissions, sid});
        }
        break;
      }
      case SET_ACCESS:
        // Setting replaces: all explicit entries of the trustee go, denials included, and one
        // allow entry with exactly the given mask takes their place.
        dropTrustee(deny, sid);
        dropTrustee(allow, sid);
        allow.push_back(Ace{ACCESS_ALLOWED_ACE_TYPE, flags, entry.grfAccessPermissions, sid});
        break;
      case DENY_ACCESS:
        // Existing allow entries are kept; the denial overrides them because the deny group comes
        // first in the result.
        deny.push_back(Ace{ACCESS_DENIED_ACE_TYPE, flags, entry.grfAccessPermissions, sid});
        break;
      case REVOKE_ACCESS:
        dropTrustee(deny, sid);
        dropTrustee(allow, sid);
        break;
      default:
        return ERROR_INVALID_PARAMETER;
    }
  }
  std::vector<Ace> out = std::move(deny);
  out.insert(out.end(), allow.begin(), allow.end());
  out.insert(out.end(), inherited.begin(), inherited.end());
  newAcl = std::move(out);
  return ERROR_SUCCESS;
}

}  // namespace win

namespace sim {

FileObject::~FileObject() {
  // Both are empty when CreateFile failed before filling them in, and then there is no open to
  // take back.
  if (fs && node) {
    // Takes the files' lock, so the last reference to a FileObject must not be dropped by code
    // that holds it.
    std::lock_guard lock(fs->mu);
    // Ends this handle's share-mode claim. The node itself may already be gone from the tree after
    // DeleteFile; it is freed with the last object that refers to it.
    node->opens.erase(openId);
  }
}

win::GenericMapping FileObject::Mapping() const {
  return win::FileGenericMapping();
}

}  // namespace sim
