// COM initialisation per thread, and the COM-based areas refusing a thread without it.
#include "win/com.h"
#include "tests/conformance/platform.h"
#include "win/audio.h"
#include "win/sync.h"
#include "win/wmi.h"

namespace conformance {
namespace {

using namespace win;

using ComTest = ConformanceTest;

// Every field starts as E_FAIL, a result that no check expects, so a step the thread never reached
// fails the test instead of passing by chance.
struct ThreadResult {
  HRESULT first = E_FAIL;
  HRESULT again = E_FAIL;
  HRESULT otherModel = E_FAIL;
  HRESULT audioWithout = E_FAIL;
  HRESULT locatorWithout = E_FAIL;
};

// Runs on a thread of its own, so that the test thread's COM state plays no part.
DWORD InitialiseTwiceAndSwitch(void* parameter) {
  auto& r = *static_cast<ThreadResult*>(parameter);
  IMMDeviceEnumerator* enumerator = nullptr;
  // Both requests have to come before the first CoInitializeEx below, because that call ends the
  // state they examine: a thread without COM.
  r.audioWithout = CreateDeviceEnumerator(AUDIO_CLSCTX_ALL, &enumerator);
  void* locator = nullptr;
  r.locatorWithout = CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER,
                                      IID_IWbemLocator, &locator);
  r.first = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  // A repeated call in the same model answers S_FALSE. That is still a success and adds to the
  // thread's count, so it needs a CoUninitialize of its own.
  r.again = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  r.otherModel = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  // SUCCEEDED is true for S_FALSE as well as S_OK, so both good calls are balanced. The refused
  // change of model added nothing to the count and gets no CoUninitialize.
  if (SUCCEEDED(r.again)) CoUninitialize();
  if (SUCCEEDED(r.first)) CoUninitialize();
  return 0;
}

TEST_F(ComTest, EachThreadInitialisesOnceInOneModel) {
  ThreadResult r;
  ScopedHandle thread(CreateThread(nullptr, 0, InitialiseTwiceAndSwitch, &r, 0, nullptr));
  ASSERT_TRUE(thread.IsValid());
  // The thread writes into r on this stack frame. Waiting without a limit ensures it has finished
  // before r is read or goes out of scope.
  ASSERT_EQ(WaitForSingleObject(thread.Get(), INFINITE), WAIT_OBJECT_0);
  EXPECT_EQ(r.audioWithout, CO_E_NOTINITIALIZED);
  EXPECT_EQ(r.locatorWithout, CO_E_NOTINITIALIZED);
  EXPECT_EQ(r.first, S_OK);
  EXPECT_EQ(r.again, S_FALSE);
  EXPECT_EQ(r.otherModel, RPC_E_CHANGED_MODE);
}

TEST_F(ComTest, AnInitialisedThreadReachesTheEndpointsAndWmi) {
  if (UnderWineWow64()) {
    GTEST_SKIP() << "Wine's WoW64 mode does not load mmdevapi.dll or wbemprox.dll: no audio "
                    "endpoints and no WMI for a 32-bit program";
  }
  // Declared before the interface pointers, so it is destroyed after them.
  ScopedComInit com;
  ASSERT_TRUE(com.Succeeded());
  AudioPtr<IMMDeviceEnumerator> enumerator;
  ASSERT_EQ(CreateDeviceEnumerator(AUDIO_CLSCTX_ALL, enumerator.Receive()), S_OK);
  AudioPtr<IMMDeviceCollection> endpoints;
  ASSERT_EQ(enumerator->EnumAudioEndpoints(eAll, DEVICE_STATEMASK_ALL, endpoints.Receive()), S_OK);
  UINT count = 0;
  EXPECT_EQ(endpoints->GetCount(&count), S_OK);
  AudioPtr<IMMDevice> beyond;
  // Valid indexes run from 0 to count - 1, so count itself is the first one outside, even on a
  // machine with no endpoints.
  EXPECT_EQ(endpoints->Item(count, beyond.Receive()), E_INVALIDARG);
  AudioPtr<IMMDeviceCollection> none;
  // 0x10 lies just above the four state bits of DEVICE_STATEMASK_ALL (0x0F).
  EXPECT_EQ(enumerator->EnumAudioEndpoints(eRender, 0x10, none.Receive()), E_INVALIDARG);

  ComPtr<IWbemLocator> locator;
  ASSERT_EQ(CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator,
                             reinterpret_cast<void**>(locator.Put())),
            S_OK);
  ComPtr<IWbemServices> services;
  EXPECT_EQ(locator->ConnectServer("root\\nosuchnamespace", nullptr, nullptr, nullptr, 0, nullptr,
                                   nullptr, services.Put()),
            WBEM_E_INVALID_NAMESPACE);
}

}  // namespace
}  // namespace conformance
