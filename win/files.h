// Files and folders: paths with drive letters, file handles, attributes, known folders, and
// folder security descriptors.
//
// Paths follow Windows rules: "\" separates names ("/" is accepted too), names compare without
// case but keep the case they were created with, "." and ".." are resolved and never climb above
// the drive root. A path without a drive is taken relative to the process's current directory.
#pragma once

#include <string>

#include "win/error.h"
#include "win/security.h"
#include "win/sync.h"
#include "win/types.h"

namespace win {

// File-specific access rights.
inline constexpr DWORD FILE_READ_DATA = 0x0001;       // file: read; folder: list
inline constexpr DWORD FILE_LIST_DIRECTORY = 0x0001;  //
inline constexpr DWORD FILE_WRITE_DATA = 0x0002;      // file: write; folder: add a file
inline constexpr DWORD FILE_ADD_FILE = 0x0002;        //
inline constexpr DWORD FILE_APPEND_DATA = 0x0004;     // file: append; folder: add a subfolder
inline constexpr DWORD FILE_ADD_SUBDIRECTORY = 0x0004;
inline constexpr DWORD FILE_READ_EA = 0x0008;
inline constexpr DWORD FILE_WRITE_EA = 0x0010;
inline constexpr DWORD FILE_EXECUTE = 0x0020;
inline constexpr DWORD FILE_TRAVERSE = 0x0020;
inline constexpr DWORD FILE_DELETE_CHILD = 0x0040;
inline constexpr DWORD FILE_READ_ATTRIBUTES = 0x0080;
inline constexpr DWORD FILE_WRITE_ATTRIBUTES = 0x0100;
inline constexpr DWORD FILE_ALL_ACCESS = 0x001F01FF;
inline constexpr DWORD FILE_GENERIC_READ = 0x00120089;
inline constexpr DWORD FILE_GENERIC_WRITE = 0x00120116;
inline constexpr DWORD FILE_GENERIC_EXECUTE = 0x001200A0;
// The generic mapping of files and folders.
GenericMapping FileGenericMapping();

// Share modes.
inline constexpr DWORD FILE_SHARE_READ = 0x1;
inline constexpr DWORD FILE_SHARE_WRITE = 0x2;
inline constexpr DWORD FILE_SHARE_DELETE = 0x4;

// Creation dispositions.
inline constexpr DWORD CREATE_NEW = 1;
inline constexpr DWORD CREATE_ALWAYS = 2;
inline constexpr DWORD OPEN_EXISTING = 3;
inline constexpr DWORD OPEN_ALWAYS = 4;
inline constexpr DWORD TRUNCATE_EXISTING = 5;

// Attributes.
inline constexpr DWORD FILE_ATTRIBUTE_READONLY = 0x01;
inline constexpr DWORD FILE_ATTRIBUTE_HIDDEN = 0x02;
inline constexpr DWORD FILE_ATTRIBUTE_SYSTEM = 0x04;
inline constexpr DWORD FILE_ATTRIBUTE_DIRECTORY = 0x10;
inline constexpr DWORD FILE_ATTRIBUTE_ARCHIVE = 0x20;
inline constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x80;
// A junction, mount point or symbolic link: the name leads elsewhere.
inline constexpr DWORD FILE_ATTRIBUTE_REPARSE_POINT = 0x400;
inline constexpr DWORD INVALID_FILE_ATTRIBUTES = 0xFFFFFFFFu;
inline constexpr DWORD FILE_FLAG_BACKUP_SEMANTICS = 0x02000000;
// Opens a reparse point itself instead of what it leads to.
inline constexpr DWORD FILE_FLAG_OPEN_REPARSE_POINT = 0x00200000;

// Opens or creates a file. Errors (last error, INVALID_HANDLE_VALUE returned):
// ERROR_FILE_NOT_FOUND (no such file), ERROR_PATH_NOT_FOUND (a folder on the way is missing),
// ERROR_FILE_EXISTS (CREATE_NEW of an existing file), ERROR_ACCESS_DENIED (a folder opened
// without FILE_FLAG_BACKUP_SEMANTICS, a read-only file opened for writing, or the security
// descriptor refuses), ERROR_SHARING_VIOLATION, ERROR_INVALID_NAME, ERROR_INVALID_PARAMETER.
// OPEN_ALWAYS and CREATE_ALWAYS of an existing file succeed with last error
// ERROR_ALREADY_EXISTS; otherwise a successful call sets last error 0.
// Paths "\\.\NAME" open devices (see the machine's device I/O).
HANDLE CreateFile(const char* fileName, DWORD desiredAccess, DWORD shareMode,
                  const SECURITY_ATTRIBUTES* securityAttributes, DWORD creationDisposition,
                  DWORD flagsAndAttributes, HANDLE templateFile);

BOOL ReadFile(HANDLE file, void* buffer, DWORD bytesToRead, DWORD* bytesRead, void* overlapped);
BOOL WriteFile(HANDLE file, const void* buffer, DWORD bytesToWrite, DWORD* bytesWritten,
               void* overlapped);
BOOL FlushFileBuffers(HANDLE file);

inline constexpr DWORD FILE_BEGIN = 0;
inline constexpr DWORD FILE_CURRENT = 1;
inline constexpr DWORD FILE_END = 2;
inline constexpr DWORD INVALID_SET_FILE_POINTER = 0xFFFFFFFFu;

union LARGE_INTEGER {
  struct {
    DWORD LowPart;
    LONG HighPart;
  } u;
  LONGLONG QuadPart = 0;
};

// The low 32 bits of the new position; the high part in and out through distanceHigh. A
// negative resulting position fails with ERROR_NEGATIVE_SEEK. INVALID_SET_FILE_POINTER with last
// error 0 is a valid position.
DWORD SetFilePointer(HANDLE file, LONG distance, LONG* distanceHigh, DWORD moveMethod);
BOOL SetFilePointerEx(HANDLE file, LARGE_INTEGER distance, LARGE_INTEGER* newPosition,
                      DWORD moveMethod);
// Low 32 bits of the size (high part through sizeHigh when not null).
DWORD GetFileSize(HANDLE file, DWORD* sizeHigh);
inline constexpr DWORD INVALID_FILE_SIZE = 0xFFFFFFFFu;
BOOL GetFileSizeEx(HANDLE file, LARGE_INTEGER* size);
// Cuts or extends (with zero bytes) the file at the current position.
BOOL SetEndOfFile(HANDLE file);

// The attributes of the name itself: a reparse point reports FILE_ATTRIBUTE_REPARSE_POINT and
// is not followed.
DWORD GetFileAttributes(const char* fileName);

// What an open file is: its attributes, size, the number of names (hard links) it has, and the
// volume's serial and the file's index, which together identify it.
struct BY_HANDLE_FILE_INFORMATION {
  DWORD dwFileAttributes = 0;
  DWORD dwVolumeSerialNumber = 0;
  DWORD nFileSizeHigh = 0;
  DWORD nFileSizeLow = 0;
  DWORD nNumberOfLinks = 0;
  DWORD nFileIndexHigh = 0;
  DWORD nFileIndexLow = 0;
};
// FALSE with the last error (ERROR_INVALID_HANDLE for a handle that is no file); `info` is
// written on success only.
BOOL GetFileInformationByHandle(HANDLE file, BY_HANDLE_FILE_INFORMATION* info);
// ERROR_ALREADY_EXISTS when the name exists (file or folder), ERROR_PATH_NOT_FOUND when the
// parent is missing. The new folder's security is the given one, or inherited from its parent.
BOOL CreateDirectory(const char* pathName, const SECURITY_ATTRIBUTES* securityAttributes);
// Creates every missing folder of the path; ERROR_SUCCESS, ERROR_ALREADY_EXISTS (nothing to
// create), or the error of the first folder that could not be created.
int SHCreateDirectory(HWND owner, const char* pathName);
// ERROR_DIR_NOT_EMPTY when the folder holds anything.
BOOL RemoveDirectory(const char* pathName);
// A folder fails with ERROR_ACCESS_DENIED; an open file not shared for deletion with
// ERROR_SHARING_VIOLATION.
BOOL DeleteFile(const char* fileName);
BOOL PathFileExists(const char* path);

// Initialization files ("profile strings"), read as Windows reads them. A file that begins with
// a byte-order mark is read as UTF-16LE, UTF-16BE or UTF-8; any other in the ANSI code page
// (Windows-1252). "[section]" lines open sections and "key=value" lines give values; blanks
// around names and values are trimmed, section and key names compare without case (as names
// do, win/text.h), and the first section of a name and the first key in it count. A line has no
// comment syntax: one such as ";key=1" is a key named ";key", which no other name matches, and
// text after a value ("1 ; note") is part of it. A value enclosed in one pair of the same quote
// (" or ') is given without them. A file name without a folder is looked for in the Windows
// folder.
//
// GetPrivateProfileString puts the value, or `defaultValue` (null: empty) without its trailing
// blanks when the file, the section, the key or its "=" is missing, into `buffer` of `size`
// bytes with its terminator; a longer text is cut at a character boundary to fit. It returns
// the bytes put there without the terminator (0 for a size of 0). Last error: ERROR_SUCCESS, or
// the reason the file could not be read (ERROR_FILE_NOT_FOUND, ERROR_ACCESS_DENIED) while the
// default is given. Null `section` or `key` (the lists of names Windows can give) and a null
// `fileName` (Windows' own file) are not part of this layer: 0 and ERROR_INVALID_PARAMETER, as
// for a null buffer with a size.
DWORD GetPrivateProfileString(const char* section, const char* key, const char* defaultValue,
                              char* buffer, DWORD size, const char* fileName);
// The value as a number: leading blanks, an optional sign, then digits up to the first other
// character, decimal, or hexadecimal, octal or binary after "0x", "0o" or "0b" ("12abc" is 12,
// "abc" 0, "-3" is -3 as UINT).
// `defaultValue` when the value is missing or empty, or `section`, `key` or `fileName` is null.
UINT GetPrivateProfileInt(const char* section, const char* key, int defaultValue,
                          const char* fileName);

// Logical drives. GetLogicalDriveStrings fills `buffer` with one root per drive ("C:\\"), each
// ended by a null character, and a final null character after the last; it returns the
// characters written without that final one. When `size` (in characters) cannot hold them all,
// nothing is written and the size needed, final null included, is returned. 0 with last error
// on failure.
DWORD GetLogicalDriveStrings(DWORD size, char* buffer);

inline constexpr UINT DRIVE_UNKNOWN = 0;
inline constexpr UINT DRIVE_NO_ROOT_DIR = 1;  // no such drive, or not a drive's root
inline constexpr UINT DRIVE_REMOVABLE = 2;
inline constexpr UINT DRIVE_FIXED = 3;
inline constexpr UINT DRIVE_REMOTE = 4;
inline constexpr UINT DRIVE_CDROM = 5;
inline constexpr UINT DRIVE_RAMDISK = 6;
// The kind of drive whose root is given ("C:\\", "C:"); null asks for the current directory's
// drive.
UINT GetDriveType(const char* rootPathName);

// The process's current directory (size contract of GetEnvironmentVariable).
DWORD GetCurrentDirectory(DWORD size, char* buffer);
BOOL SetCurrentDirectory(const char* pathName);

// Known folders. CSIDL_LOCAL_APPDATA and CSIDL_APPDATA depend on the account the process runs
// as (a service's account has its own profile folder).
inline constexpr int CSIDL_APPDATA = 0x001A;
inline constexpr int CSIDL_LOCAL_APPDATA = 0x001C;
inline constexpr int CSIDL_COMMON_APPDATA = 0x0023;
inline constexpr int CSIDL_WINDOWS = 0x0024;
inline constexpr int CSIDL_SYSTEM = 0x0025;
inline constexpr int CSIDL_PROGRAM_FILES = 0x0026;
inline constexpr int CSIDL_PROGRAM_FILESX86 = 0x002A;
inline constexpr int CSIDL_PROFILE = 0x0028;
inline constexpr int CSIDL_FLAG_CREATE = 0x8000;
inline constexpr DWORD SHGFP_TYPE_CURRENT = 0;

// Fills `path` (MAX_PATH characters) with the folder; S_OK, E_INVALIDARG for an unknown folder
// number, HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND) when the folder does not exist and
// CSIDL_FLAG_CREATE was not given.
HRESULT SHGetFolderPath(HWND owner, int folder, HANDLE token, DWORD flags, char* path);
// TRUE when the path was filled; `create` creates a missing folder.
BOOL SHGetSpecialFolderPath(HWND owner, char* path, int folder, BOOL create);

// Known-folder ids as GUIDs, for the SHGetKnownFolderPath form.
inline constexpr GUID FOLDERID_ProgramData{
    0x62AB5D82, 0xFDC1, 0x4DC3, {0xA9, 0xDD, 0x07, 0x0D, 0x1D, 0x49, 0x5D, 0x97}};
inline constexpr GUID FOLDERID_LocalAppData{
    0xF1B32785, 0x6FBA, 0x4FCF, {0x9D, 0x55, 0x7B, 0x8E, 0x7F, 0x15, 0x70, 0x91}};
inline constexpr GUID FOLDERID_RoamingAppData{
    0x3EB685DB, 0x65F9, 0x4CF6, {0xA0, 0x3A, 0xE3, 0xEF, 0x65, 0x72, 0x9F, 0x3D}};
inline constexpr GUID FOLDERID_ProgramFiles{
    0x905E63B6, 0xC1BF, 0x494E, {0xB2, 0x9C, 0x65, 0xB7, 0x32, 0xD3, 0xD2, 0x1A}};
inline constexpr GUID FOLDERID_ProgramFilesX86{
    0x7C5A40EF, 0xA0FB, 0x4BFC, {0x87, 0x4A, 0xC0, 0xF2, 0xE0, 0xB9, 0xFA, 0x8E}};
inline constexpr GUID FOLDERID_System{
    0x1AC14E77, 0x02E7, 0x4E5D, {0xB7, 0x44, 0x2E, 0xB1, 0xAE, 0x51, 0x98, 0xB7}};
inline constexpr GUID FOLDERID_Windows{
    0xF38BF404, 0x1D43, 0x42F2, {0x93, 0x05, 0x67, 0xDE, 0x0B, 0x28, 0xFC, 0x23}};
// The folder's path in `path`; E_INVALIDARG for an unknown id.
HRESULT SHGetKnownFolderPath(const GUID& folderId, DWORD flags, HANDLE token, std::string& path);

// Folder and file security descriptors (SE_OBJECT_TYPE and the SECURITY_INFORMATION bits are
// in win/security.h).

// Copies the requested parts of the object's descriptor into `out` (other parts are left
// empty). Returns a Win32 error: ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND,
// ERROR_INVALID_PARAMETER for another object type, ERROR_ACCESS_DENIED without READ_CONTROL.
DWORD GetNamedSecurityInfo(const char* objectName, SE_OBJECT_TYPE objectType, DWORD securityInfo,
                           SecurityDescriptor& out);
// Replaces the requested parts. A new DACL keeps its own entries and, unless
// PROTECTED_DACL_SECURITY_INFORMATION, receives the parent's inheritable entries again; the
// change propagates to the inherited entries of everything below. Needs WRITE_DAC.
DWORD SetNamedSecurityInfo(const char* objectName, SE_OBJECT_TYPE objectType, DWORD securityInfo,
                           const SecurityDescriptor& sd);
// The same pair in the BOOL-and-last-error form. SetFileSecurity stores the DACL as given.
BOOL GetFileSecurity(const char* fileName, DWORD requestedInformation, SecurityDescriptor& out);
BOOL SetFileSecurity(const char* fileName, DWORD securityInformation, const SecurityDescriptor& sd);

// Merging explicit entries into an access list, in the manner of SetEntriesInAcl.
enum ACCESS_MODE {
  NOT_USED_ACCESS = 0,
  GRANT_ACCESS = 1,
  SET_ACCESS = 2,
  DENY_ACCESS = 3,
  REVOKE_ACCESS = 4
};
struct EXPLICIT_ACCESS {
  DWORD grfAccessPermissions = 0;
  ACCESS_MODE grfAccessMode = NOT_USED_ACCESS;
  DWORD grfInheritance = 0;  // OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE ...
  std::string trustee;       // string SID or alias ("BU")
};
// GRANT adds the rights to the trustee's allow entries with the same inheritance (or adds an
// entry); SET replaces the trustee's explicit entries; DENY adds a deny entry in front;
// REVOKE removes the trustee's explicit entries. Inherited entries stay behind the explicit
// ones. ERROR_INVALID_PARAMETER for an unknown trustee. `oldAcl` may be null.
DWORD SetEntriesInAcl(ULONG count, const EXPLICIT_ACCESS* entries, const std::vector<Ace>* oldAcl,
                      std::vector<Ace>& newAcl);

}  // namespace win
