// The user interface of the machine (control side): every message box shown, with the answer a
// test or scenario scripted for it.
#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "sim/kernel/history.h"
#include "win/types.h"

namespace sim {

class Machine;
class Ini;

struct MessageBoxRecord {
  win::DWORD processId = 0;
  std::string program;  // file name of the process's image ("Kelvo.exe")
  std::string text;
  std::string caption;
  win::UINT type = 0;  // MB_* as given
  int answer = 0;      // the button chosen (IDOK, ...)
};

class Ui {
 public:
  explicit Ui(Machine& machine) : machine_(machine) {}

  // The next message box is answered with `button` (IDOK, IDYES, ...). Without a scripted
  // answer a box is answered with its first button (IDOK for MB_OK).
  void QueueAnswer(int button);
  // The boxes shown, in order: the most recent ones (see History); MessageBoxesSince reads only
  // those from `cursor` on and moves the cursor.
  std::vector<MessageBoxRecord> MessageBoxes() const;
  std::vector<MessageBoxRecord> MessageBoxesSince(std::uint64_t& cursor) const;
  void Clear();
  // Called for each box as it is shown (transcripts, consoles).
  void SetSink(std::function<void(const MessageBoxRecord&)> sink);

  // "OK", "OK/Cancel", "Yes/No", ...; and "OK", "Cancel", "Yes" for an answer.
  static std::string ButtonsName(win::UINT type);
  static std::string AnswerName(int answer);
  // One transcript line:
  // message box from Kelvo.exe: [Usage] "Kelvo.exe <Stop|StartByAutoUp>" (OK) -> OK
  // Control characters in the text are written as \r, \n, \t.
  static std::string Describe(const MessageBoxRecord& record);

  // Profile: the user interface keeps nothing in machine.ini.
  bool LoadIni(const Ini&, std::string&) { return true; }
  void SaveIni(Ini&) const {}

  // ---- Used by the win/ implementation -------------------------------------------------------
  int Show(MessageBoxRecord record);

 private:
  [[maybe_unused]] Machine& machine_;
  mutable std::mutex mu_;
  std::deque<int> answers_;
  History<MessageBoxRecord> boxes_;
  std::function<void(const MessageBoxRecord&)> sink_;
};

}  // namespace sim
