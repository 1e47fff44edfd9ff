// Top-level windows and posted messages: owning a window others find by class and title,
// posting to it, and the message loop that ends when the window is closed.
#include <string>
#include <vector>

#include "tests/conformance/platform.h"
#include "win/window.h"

namespace conformance {
namespace {

using namespace win;

// Drives window classes, windows and posted messages on the test's own thread. A posted message
// stays in that thread's queue until the test fetches it, and reaches TestProc only when
// dispatched; TestProc notes it in the list Seen returns. That list outlives a test, so SetUp
// clears it before registering the class. TearDown destroys the window, empties the queue and then
// unregisters the class, in that order.
constexpr const char* kClass = "QuivelConformanceWindow";

// What the test window's procedure saw, in order.
std::vector<UINT>& Seen() {
  static std::vector<UINT> seen;
  return seen;
}

LRESULT QV_WINAPI TestProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  // The other system messages, such as those sent during creation, are left out so that the list
  // depends only on what the test does. Messages from WM_APP up lie above WM_USER and are
  // recorded.
  if (message >= WM_USER || message == WM_CLOSE || message == WM_DESTROY) Seen().push_back(message);
  if (message == WM_DESTROY) {
    // The code comes back as wParam of WM_QUIT, where the loop test looks for 7.
    PostQuitMessage(7);
    return 0;
  }
  // The default handling of WM_CLOSE destroys the window, which in turn sends WM_DESTROY to this
  // procedure.
  return DefWindowProc(window, message, wParam, lParam);
}

class WindowTest : public ConformanceTest {
 protected:
  void SetUp() override {
    Seen().clear();
    WNDCLASS windowClass;
    windowClass.lpfnWndProc = &TestProc;
    windowClass.lpszClassName = kClass;
    ASSERT_NE(RegisterClass(&windowClass), 0);
  }
  void TearDown() override {
    if (window_ != nullptr) DestroyWindow(window_);
    MSG drained;
    // Destroying the window asks for a quit message; left in the queue, it would end the next
    // test's message loop too early.
    while (PeekMessage(&drained, nullptr, 0, 0, PM_REMOVE) != FALSE) {
    }
    UnregisterClass(kClass, nullptr);
  }
  HWND Create(const char* title) {
    // Only the latest window is remembered for TearDown, so a test should make just one through
    // here.
    window_ = CreateWindowEx(0, kClass, title, WS_POPUP, 0, 0, 10, 10, nullptr, nullptr, nullptr,
                             nullptr);
    return window_;
  }
  HWND window_ = nullptr;
};

TEST_F(WindowTest, AWindowIsFoundByClassAndTitleAndGetsWhatIsPostedInOrder) {
  HWND window = Create("Quivel conformance");
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(FindWindow(kClass, "Quivel conformance"), window);
  EXPECT_EQ(FindWindow(kClass, nullptr), window);
  EXPECT_EQ(FindWindow(nullptr, "Quivel conformance"), window);
  EXPECT_EQ(FindWindow(kClass, "another title"), nullptr);
  EXPECT_EQ(FindWindow("QuivelNoSuchClass", nullptr), nullptr);

  ASSERT_NE(PostMessage(window, WM_APP + 0x1FC, 3, 4), FALSE);
  ASSERT_NE(PostMessage(window, WM_APP + 0x207, 0, 0), FALSE);
  MSG message;
  // Peeking without removal leaves the message queued, so the next peek has to return the same
  // one. The filter spans the whole WM_APP range and keeps system messages out.
  ASSERT_NE(PeekMessage(&message, window, WM_APP, WM_APP + 0x3FFF, PM_NOREMOVE), FALSE);
  EXPECT_EQ(message.message, WM_APP + 0x1FC);
  ASSERT_NE(PeekMessage(&message, window, WM_APP, WM_APP + 0x3FFF, PM_REMOVE), FALSE);
  EXPECT_EQ(message.hwnd, window);
  EXPECT_EQ(message.message, WM_APP + 0x1FC);
  EXPECT_EQ(message.wParam, 3u);
  EXPECT_EQ(message.lParam, 4);
  ASSERT_NE(GetMessage(&message, window, WM_APP, WM_APP + 0x3FFF), FALSE);
  EXPECT_EQ(message.message, WM_APP + 0x207);
  DispatchMessage(&message);
  // The first message was taken from the queue but not dispatched, so TestProc saw only the
  // second.
  EXPECT_EQ(Seen(), std::vector<UINT>{WM_APP + 0x207});
  EXPECT_EQ(PeekMessage(&message, window, WM_APP, WM_APP + 0x3FFF, PM_REMOVE), FALSE);
}

TEST_F(WindowTest, ClosingTheWindowEndsTheMessageLoopWithTheQuitCode) {
  HWND window = Create("Quivel loop");
  ASSERT_NE(window, nullptr);
  ASSERT_NE(PostMessage(window, WM_USER + 1, 0, 0), FALSE);
  ASSERT_NE(PostMessage(window, WM_CLOSE, 0, 0), FALSE);
  MSG message;
  BOOL got = 0;
  int loops = 0;
  // GetMessage gives 0 for WM_QUIT and -1 for an error, and both end the loop. The limit of 100
  // keeps a missing quit from spinning on; got then shows which case it was.
  while ((got = GetMessage(&message, nullptr, 0, 0)) > 0 && ++loops < 100)
    DispatchMessage(&message);
  EXPECT_EQ(got, FALSE);
  EXPECT_EQ(message.message, WM_QUIT);
  EXPECT_EQ(message.wParam, 7u);
  EXPECT_EQ(Seen(), (std::vector<UINT>{WM_USER + 1, WM_CLOSE, WM_DESTROY}));
  // Clearing it keeps TearDown from destroying a handle that is no longer a window.
  window_ = nullptr;  // gone with the close
  EXPECT_EQ(FindWindow(kClass, "Quivel loop"), nullptr);
  // Clearing the last error first proves that the value read below was set by the call under test.
  SetLastError(0);
  EXPECT_EQ(PostMessage(window, WM_USER, 0, 0), FALSE);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
}

TEST_F(WindowTest, ClassesAreRegisteredOnceAndOnlyRegisteredClassesMakeWindows) {
  WNDCLASS again;
  again.lpfnWndProc = &TestProc;
  again.lpszClassName = kClass;
  SetLastError(0);
  // SetUp has already registered this name.
  EXPECT_EQ(RegisterClass(&again), 0);
  EXPECT_EQ(GetLastError(), ERROR_CLASS_ALREADY_EXISTS);

  SetLastError(0);
  EXPECT_EQ(CreateWindowEx(0, "QuivelNoSuchClass", "x", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr,
                           nullptr, nullptr),
            nullptr);
  // Wine answers ERROR_CLASS_DOES_NOT_EXIST here.
  if (!UnderWine()) {
    EXPECT_EQ(GetLastError(), ERROR_CANNOT_FIND_WND_CLASS);
  }

  // The window keeps the class in use for the check below, and TearDown destroys it before
  // unregistering the class.
  ASSERT_NE(Create("Quivel class"), nullptr);
  if (!UnderWine()) {
    // Wine lets the class go while it still has a window.
    SetLastError(0);
    EXPECT_EQ(UnregisterClass(kClass, nullptr), FALSE);
    EXPECT_EQ(GetLastError(), ERROR_CLASS_HAS_WINDOWS);
  }
  SetLastError(0);
  EXPECT_EQ(UnregisterClass("QuivelNoSuchClass", nullptr), FALSE);
  EXPECT_EQ(GetLastError(), ERROR_CLASS_DOES_NOT_EXIST);
}

}  // namespace
}  // namespace conformance
