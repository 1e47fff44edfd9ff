// Message boxes and the system's message table, and win/ui.h on them.
#include "sim/ui/ui.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>

#include "base/path_name.h"
#include "sim/kernel/faults.h"
#include "sim/kernel/machine.h"
#include "win/ui.h"

namespace sim {

// Answers message boxes without a user and serves the text and heap calls that go with them.
// win::MessageBox builds a record from the calling process and hands it to Ui::Show, which takes
// the next answer given to QueueAnswer or else the box's first button, stores the record and
// passes it to the sink. The answers, the history and the sink share mu_, which is not held while
// the sink runs. FormatMessage takes its text from the caller or from the message table; the
// buffer it allocates on request comes from the C heap, so LocalFree can release it.
void Ui::QueueAnswer(int button) {
  std::lock_guard lock(mu_);
  answers_.push_back(button);
}

std::vector<MessageBoxRecord> Ui::MessageBoxes() const {
  std::lock_guard lock(mu_);
  return boxes_.All();
}

std::vector<MessageBoxRecord> Ui::MessageBoxesSince(std::uint64_t& cursor) const {
  std::lock_guard lock(mu_);
  return boxes_.Since(cursor);
}

// Drops the answers not yet used as well as the history, so later boxes fall back on their first
// button. The sink stays set.
void Ui::Clear() {
  std::lock_guard lock(mu_);
  boxes_.Clear();
  answers_.clear();
}

// An empty function turns reporting off, since Show tests the sink before calling it. A Show that
// copied the old sink before this call may still call it afterwards.
void Ui::SetSink(std::function<void(const MessageBoxRecord&)> sink) {
  std::lock_guard lock(mu_);
  sink_ = std::move(sink);
}

// The mask keeps only the button set, so icon and default-button bits don't matter: MB_YESNO with
// MB_ICONERROR is 0x14, which masks to 4 and gives "Yes/No". An unknown set such as 9 gives
// "buttons 9".
std::string Ui::ButtonsName(win::UINT type) {
  switch (type & win::MB_TYPEMASK) {
    case win::MB_OK:
      return "OK";
    case win::MB_OKCANCEL:
      return "OK/Cancel";
    case win::MB_ABORTRETRYIGNORE:
      return "Abort/Retry/Ignore";
    case win::MB_YESNOCANCEL:
      return "Yes/No/Cancel";
    case win::MB_YESNO:
      return "Yes/No";
    case win::MB_RETRYCANCEL:
      return "Retry/Cancel";
    case win::MB_CANCELTRYCONTINUE:
      return "Cancel/Try Again/Continue";
    default:
      return "buttons " + std::to_string(type & win::MB_TYPEMASK);
  }
}

// A scripted answer isn't checked against the known buttons, so an unknown one is written as its
// decimal number.
std::string Ui::AnswerName(int answer) {
  switch (answer) {
    case win::IDOK:
      return "OK";
    case win::IDCANCEL:
      return "Cancel";
    case win::IDABORT:
      return "Abort";
    case win::IDRETRY:
      return "Retry";
    case win::IDIGNORE:
      return "Ignore";
    case win::IDYES:
      return "Yes";
    case win::IDNO:
      return "No";
    case win::IDTRYAGAIN:
      return "Try Again";
    case win::IDCONTINUE:
      return "Continue";
    default:
      return std::to_string(answer);
  }
}

namespace {

// The backslash is escaped too, so that a real line break (written \n) differs from a backslash
// followed by an n (written \\n). Quotes are escaped because Describe puts the text between
// quotes. Other characters pass unchanged.
std::string Escaped(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '\r':
        out += "\\r";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// The first button of a box answers it when nothing was scripted.
int FirstButton(win::UINT type) {
  // Masked as in ButtonsName, so an icon bit doesn't change the answer.
  switch (type & win::MB_TYPEMASK) {
    case win::MB_ABORTRETRYIGNORE:
      return win::IDABORT;
    case win::MB_YESNOCANCEL:
    case win::MB_YESNO:
      return win::IDYES;
    case win::MB_RETRYCANCEL:
      return win::IDRETRY;
    case win::MB_CANCELTRYCONTINUE:
      return win::IDCANCEL;
    // Covers MB_OK, MB_OKCANCEL and unknown button sets.
    default:
      return win::IDOK;
  }
}

}  // namespace

// Caption and text go through Escaped, so line breaks in them don't split the transcript line. An
// MB_YESNO box answered with IDNO ends in "(Yes/No) -> No".
std::string Ui::Describe(const MessageBoxRecord& record) {
  return "message box from " + record.program + ": [" + Escaped(record.caption) + "] \"" +
         Escaped(record.text) + "\" (" + ButtonsName(record.type) + ") -> " +
         AnswerName(record.answer);
}

// Answers are used first in, first out, one for each box. With IDNO and then IDYES queued, three
// MB_YESNO boxes return IDNO, IDYES and, with the queue now empty, IDYES as the first button. A
// scripted answer is returned even if the box has no such button.
int Ui::Show(MessageBoxRecord record) {
  std::function<void(const MessageBoxRecord&)> sink;
  {
    std::lock_guard lock(mu_);
    if (answers_.empty()) {
      record.answer = FirstButton(record.type);
    } else {
      record.answer = answers_.front();
      answers_.pop_front();
    }
    // Stored after the answer is filled in and before the sink runs, so a sink that reads
    // MessageBoxes can find the box it is told about.
    boxes_.Push(record);
    // Copied so that it can be called after the lock is released. std::mutex is not recursive, and
    // a sink calling MessageBoxes or QueueAnswer under the lock would deadlock.
    sink = sink_;
  }
  if (sink) sink(record);
  return record.answer;
}

}  // namespace sim

namespace win {

namespace {

// The system's English message table for the errors this machine can report.
const std::map<DWORD, const char*>& MessageTable() {
  // Built on the first call and shared afterwards; it is const, so concurrent readers need no
  // lock. The texts carry no line break, because FormatMessage adds it. No entry may be empty,
  // since an empty text means "not found" to the callers.
  static const std::map<DWORD, const char*> table = {
      {0, "The operation completed successfully."},
      {1, "Incorrect function."},
      {2, "The system cannot find the file specified."},
      {3, "The system cannot find the path specified."},
      {5, "Access is denied."},
      {6, "The handle is invalid."},
      {8, "Not enough memory resources are available to process this command."},
      {13, "The data is invalid."},
      {14, "Not enough memory resources are available to complete this operation."},
      {21, "The device is not ready."},
      {31, "A device attached to the system is not functioning."},
      {32, "The process cannot access the file because it is being used by another process."},
      {50, "The request is not supported."},
      {53, "The network path was not found."},
      {80, "The file exists."},
      {87, "The parameter is incorrect."},
      {111, "The file name is too long."},
      {120, "This function is not supported on this system."},
      {122, "The data area passed to a system call is too small."},
      {123, "The filename, directory name, or volume label syntax is incorrect."},
      {126, "The specified module could not be found."},
      {127, "The specified procedure could not be found."},
      {131, "An attempt was made to move the file pointer before the beginning of the file."},
      {145, "The directory is not empty."},
      {161, "The specified path is invalid."},
      {183, "Cannot create a file when that file already exists."},
      {193, "%1 is not a valid Win32 application."},
      {203, "The system could not find the environment option that was entered."},
      {206, "The filename or extension is too long."},
      {234, "More data is available."},
      {258, "The wait operation timed out."},
      {259, "No more data is available."},
      {267, "The directory name is invalid."},
      {288, "Attempt to release mutex not owned by caller."},
      {317,
       "The system cannot find message text for message number 0x%1 in the message file for "
       "%2."},
      {997, "Overlapped I/O operation is in progress."},
      {998, "Invalid access to memory location."},
      {1011, "The configuration registry key could not be opened."},
      {1012, "The configuration registry key could not be read."},
      {1013, "The configuration registry key could not be written."},
      {1015,
       "The registry is corrupted. The structure of one of the files containing registry data "
       "is corrupted, or the system's memory image of the file is corrupted, or the file could "
       "not be recovered because the alternate copy or log was absent or corrupted."},
      {1018, "Illegal operation attempted on a registry key that has been marked for deletion."},
      {1020, "Cannot create a symbolic link in a registry key that already has subkeys or values."},
      {1051,
       "A stop control has been sent to a service that other running services are dependent "
       "on."},
      {1052, "The requested control is not valid for this service."},
      {1053, "The service did not respond to the start or control request in a timely fashion."},
      {1054, "A thread could not be created for the service."},
      {1055, "The service database is locked."},
      {1056, "An instance of the service is already running."},
      {1057,
       "The account name is invalid or does not exist, or the password is invalid for the "
       "account name specified."},
      {1058,
       "The service cannot be started, either because it is disabled or because it has no "
       "enabled devices associated with it."},
      {1060, "The specified service does not exist as an installed service."},
      {1061, "The service cannot accept control messages at this time."},
      {1062, "The service has not been started."},
      {1063, "The service process could not connect to the service controller."},
      {1064, "An exception occurred in the service when handling the control request."},
      {1066, "The service has returned a service-specific error code."},
      {1067, "The process terminated unexpectedly."},
      {1072, "The specified service has been marked for deletion."},
      {1073, "The specified service already exists."},
      {1113, "No mapping for the Unicode character exists in the target multi-byte code page."},
      {1114, "A dynamic link library (DLL) initialization routine failed."},
      {1115, "A system shutdown is in progress."},
      {1167, "The device is not connected."},
      {1168, "Element not found."},
      {1307, "This security ID may not be assigned as the owner of this object."},
      {1332, "No mapping between account names and security IDs was done."},
      {1338, "The security descriptor structure is invalid."},
      {1400, "Invalid window handle."},
      {1460, "This operation returned because the timeout period expired."},
      {1812, "The specified image file did not contain a resource section."},
      {1813, "The specified resource type cannot be found in the image file."},
      {1814, "The specified resource name cannot be found in the image file."},
      {1815, "The specified resource language ID cannot be found in the image file."},
  };
  return table;
}

// Looks for %1 to %9; a % before 0 or a letter doesn't count, nor does one at the end, as in
// "100%". The bound is written i + 1 < size because size() - 1 would wrap around for an empty
// text.
bool HasInserts(const std::string& text) {
  for (std::size_t i = 0; i + 1 < text.size(); ++i) {
    if (text[i] == '%' && text[i + 1] >= '1' && text[i + 1] <= '9') return true;
  }
  return false;
}

// MAKELANGID puts the sublanguage above the low ten bits, so the accepted values are 0, 0x0400,
// 0x0800, 0x0009 and 0x0409. Another kind of English, such as 0x0809, is refused.
bool SupportedLanguage(DWORD languageId) {
  switch (languageId) {
    case 0:
    case MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT):
    case MAKELANGID(LANG_NEUTRAL, SUBLANG_SYS_DEFAULT):
    case MAKELANGID(LANG_ENGLISH, SUBLANG_NEUTRAL):
    case MAKELANGID(LANG_ENGLISH, SUBLANG_DEFAULT):
      return true;
    default:
      return false;
  }
}

}  // namespace

// Returns the bare text without a line break, or an empty string for a code not in the table: 5
// gives "Access is denied." and 4 gives "".
std::string SystemErrorText(DWORD error) {
  const auto& table = MessageTable();
  auto it = table.find(error);
  return it == table.end() ? std::string() : std::string(it->second);
}

int MessageBox(HWND /*owner*/, const char* text, const char* caption, UINT type) {
  const std::string captionText = caption != nullptr ? caption : "Error";
  // Tested before Show, so a box that fails here uses up no scripted answer and doesn't appear in
  // the history. The 0 returned is not a button ID, which lets callers tell failure from an
  // answer.
  if (auto fault = sim::Fault("MessageBox", captionText)) {
    SetLastError(*fault);
    return 0;
  }
  sim::Process& process = sim::CurrentProcess();
  sim::MessageBoxRecord record;
  record.processId = process.id;
  record.program = base::FileNameOf(process.startInfo.imagePath);
  record.text = text != nullptr ? text : "";
  record.caption = captionText;
  record.type = type;
  return sim::Machine::Current().ui().Show(std::move(record));
}

// Returns the number of characters without the terminator, or 0 with the last error set. The
// buffer is written only after every check has passed.
DWORD FormatMessage(DWORD flags, const void* source, DWORD messageId, DWORD languageId,
                    char* buffer, DWORD size, void* arguments) {
  if (auto fault = sim::Fault("FormatMessage", [&] { return std::to_string(messageId); })) {
    SetLastError(*fault);
    return 0;
  }
  std::string text;
  // FORMAT_MESSAGE_FROM_STRING wins when both source flags are given; the language and message ID
  // then have no effect on the text.
  if ((flags & FORMAT_MESSAGE_FROM_STRING) != 0) {
    if (source == nullptr) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return 0;
    }
    text = static_cast<const char*>(source);
  } else if ((flags & FORMAT_MESSAGE_FROM_SYSTEM) != 0) {
    if (!SupportedLanguage(languageId)) {
      SetLastError(ERROR_RESOURCE_LANG_NOT_FOUND);
      return 0;
    }
    text = SystemErrorText(messageId);
    if (text.empty()) {
      SetLastError(ERROR_MR_MID_NOT_FOUND);
      return 0;
    }
    // System texts end in a line break unless all the width bits are set; a smaller width neither
    // wraps the text nor drops the break. Code 5 gives 17 characters plus 2, so 19.
    if ((flags & FORMAT_MESSAGE_MAX_WIDTH_MASK) != FORMAT_MESSAGE_MAX_WIDTH_MASK) text += "\r\n";
  } else {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // With FORMAT_MESSAGE_IGNORE_INSERTS the %1 stays in the text as it is, which is the one way to
  // get the messages for 193 and 317.
  if ((flags & FORMAT_MESSAGE_IGNORE_INSERTS) == 0 && HasInserts(text)) {
    // Inserts are not filled on this machine; a caller that wants them gets a clear error.
    (void)arguments;
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const auto length = static_cast<DWORD>(text.size());
  // In this mode buffer is really the address of a char* that receives the new block, and the
  // caller owns that block and releases it with LocalFree.
  if ((flags & FORMAT_MESSAGE_ALLOCATE_BUFFER) != 0) {
    if (buffer == nullptr) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return 0;
    }
    // Here size is a minimum: a 19-character text takes 20 bytes with size 0 and 64 bytes with
    // size 64.
    const std::size_t bytes = std::max<std::size_t>(size, text.size() + 1);
    auto* memory = static_cast<char*>(std::malloc(bytes));
    if (memory == nullptr) {
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return 0;
    }
    std::memcpy(memory, text.c_str(), text.size() + 1);
    *reinterpret_cast<char**>(buffer) = memory;
    return length;
  }
  // Here size is the capacity and must include the terminator: 19 characters need 20. A short
  // buffer is left untouched rather than filled in part.
  if (buffer == nullptr || size < length + 1) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  std::memcpy(buffer, text.c_str(), text.size() + 1);
  return length;
}

void* LocalAlloc(UINT flags, std::size_t bytes) {
  if (auto fault = sim::Fault("LocalAlloc")) {
    SetLastError(*fault);
    return nullptr;
  }
  // LMEM_ZEROINIT is the one flag accepted, so the result is a plain pointer and not a handle that
  // must be locked first.
  if ((flags & ~LMEM_ZEROINIT) != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // No block is larger than a 32-bit program's address space.
  constexpr std::size_t kLargestBlock = std::size_t{1} << 31;
  void* memory = nullptr;
  // A request of exactly 2^31 bytes is already too large; memory then stays null and is reported
  // below as lack of memory.
  if (bytes < kLargestBlock) {
    // malloc(0) may return null, which would look like a failure, so an empty request gets one
    // byte.
    const std::size_t size = std::max<std::size_t>(bytes, 1);
    memory = (flags & LMEM_ZEROINIT) != 0 ? std::calloc(size, 1) : std::malloc(size);
  }
  if (memory == nullptr) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return memory;
}

// Takes blocks from LocalAlloc or from FormatMessage's allocating mode, both made with the C
// allocator. Null is accepted, as std::free ignores it; returning null tells the caller of
// success.
void* LocalFree(void* memory) {
  std::free(memory);
  return nullptr;
}

}  // namespace win
