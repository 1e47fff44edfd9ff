// Audio endpoints of the simulated machine: enumeration, endpoint objects, mute switches,
// faults, COM, and their machine.ini sections.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/com/com.h"
#include "sim/devices/audio.h"
#include "sim/kernel/faults.h"
#include "sim/kernel/machine.h"
#include "sim/profiles/ini.h"
#include "win/audio.h"
#include "win/com.h"

namespace {

using namespace win;
using sim::AudioEndpoint;
using sim::AudioFlow;

// Checks the simulated audio endpoints from both sides: tests set them up through the control-side
// area, then read and mute them through the COM-style interfaces a program would use. The fixture
// supplies a machine, a process scope and initialised COM, with helpers that go from enumerator to
// collection to device to volume object. Later tests cover object lifetime, injected faults and
// the rules for endpoint numbers. The machine.ini tests build their own machines and compare
// dumps, saved text and error messages.
struct AudioSimTest : ::testing::Test {
  sim::Machine machine;
  // The order of these members matters: the scope needs the machine, and COM is initialised inside
  // the scope. Destruction runs in reverse, so COM is closed while the process scope still exists.
  sim::ProcessScope scope{machine};
  ScopedComInit com{COINIT_MULTITHREADED};
  sim::Audio& audio = machine.Area<sim::Audio>();

  int Add(const std::string& name, AudioFlow flow, DWORD state = DEVICE_STATE_ACTIVE,
          bool muted = false) {
    AudioEndpoint e;
    e.name = name;
    e.flow = flow;
    e.state = state;
    e.muted = muted;
    // Returns the endpoint's number, or 0 if the endpoint was refused.
    return audio.AddEndpoint(e);
  }

  // The endpoint must exist, because the result of Find is dereferenced without a check.
  std::string IdOf(int id) { return sim::Audio::DeviceId(*audio.Find(id)); }

  // The device ids an enumeration finds, in order.
  std::vector<std::string> Enumerate(EDataFlow flow, DWORD mask) {
    AudioPtr<IMMDeviceEnumerator> enumerator;
    // The helper returns a value, so it uses EXPECT: a fatal ASSERT needs a function returning
    // void. A failure here is reported, but the helper carries on.
    EXPECT_EQ(CreateDeviceEnumerator(AUDIO_CLSCTX_ALL, enumerator.Receive()), S_OK);
    AudioPtr<IMMDeviceCollection> devices;
    EXPECT_EQ(enumerator->EnumAudioEndpoints(flow, mask, devices.Receive()), S_OK);
    UINT count = 0;
    EXPECT_EQ(devices->GetCount(&count), S_OK);
    std::vector<std::string> ids;
    for (UINT i = 0; i < count; ++i) {
      AudioPtr<IMMDevice> device;
      EXPECT_EQ(devices->Item(i, device.Receive()), S_OK);
      std::string id;
      EXPECT_EQ(device->GetId(&id), S_OK);
      ids.push_back(id);
    }
    return ids;
  }

  // The volume interface of the first active endpoint of a direction.
  AudioPtr<IAudioEndpointVolume> FirstVolume(EDataFlow flow) {
    // At least one active endpoint must exist in this direction, as item 0 is taken. The
    // enumerator, collection and device are released on return, and the volume object has to work
    // without them.
    AudioPtr<IMMDeviceEnumerator> enumerator;
    AudioPtr<IMMDeviceCollection> devices;
    AudioPtr<IMMDevice> device;
    AudioPtr<IAudioEndpointVolume> volume;
    EXPECT_EQ(CreateDeviceEnumerator(AUDIO_CLSCTX_ALL, enumerator.Receive()), S_OK);
    EXPECT_EQ(enumerator->EnumAudioEndpoints(flow, DEVICE_STATE_ACTIVE, devices.Receive()), S_OK);
    EXPECT_EQ(devices->Item(0, device.Receive()), S_OK);
    EXPECT_EQ(device->ActivateEndpointVolume(AUDIO_CLSCTX_ALL, nullptr, volume.Receive()), S_OK);
    return volume;
  }
};

// The endpoints cover the four states and both directions, so a filter that ignores either one
// picks up a wrong entry.
TEST_F(AudioSimTest, EnumerationSelectsByDirectionAndStateMask) {
  const int speakers = Add("Speakers", AudioFlow::Render);
  const int hdmi = Add("HDMI", AudioFlow::Render, DEVICE_STATE_NOTPRESENT);
  const int mic = Add("Microphone", AudioFlow::Capture);
  const int headset = Add("Headset", AudioFlow::Capture, DEVICE_STATE_UNPLUGGED);
  const int line = Add("Line in", AudioFlow::Capture, DEVICE_STATE_DISABLED);

  struct Case {
    EDataFlow flow;
    DWORD mask;
    std::vector<int> ids;
  };
  const std::vector<Case> cases = {
      {eRender, DEVICE_STATE_ACTIVE, {speakers}},
      {eCapture, DEVICE_STATE_ACTIVE, {mic}},
      {eAll, DEVICE_STATE_ACTIVE, {speakers, mic}},
      {eRender, DEVICE_STATEMASK_ALL, {speakers, hdmi}},
      {eCapture, DEVICE_STATE_DISABLED | DEVICE_STATE_UNPLUGGED, {headset, line}},
      {eAll, DEVICE_STATE_NOTPRESENT, {hdmi}},
  };
  // For capture with disabled or unplugged the mask is 2 | 8 = 0xA, which picks the headset (8)
  // and the line input (2) but not the active microphone (1). The expected order is the order of
  // adding, not that of the state values.
  for (const Case& c : cases) {
    std::vector<std::string> expected;
    for (int id : c.ids) expected.push_back(IdOf(id));
    EXPECT_EQ(Enumerate(c.flow, c.mask), expected) << "flow " << c.flow << " mask " << c.mask;
  }
  // Render and capture ids differ even for the same number.
  EXPECT_NE(IdOf(speakers).substr(0, 16), IdOf(mic).substr(0, 16));
}

TEST_F(AudioSimTest, BadArgumentsAreRefused) {
  Add("Speakers", AudioFlow::Render);
  AudioPtr<IMMDeviceEnumerator> enumerator;
  EXPECT_EQ(CreateDeviceEnumerator(AUDIO_CLSCTX_ALL, nullptr), E_POINTER);
  // The enumerator is available only in-process, so a context with just the local server bit finds
  // no class, and the pointer must stay empty.
  EXPECT_EQ(CreateDeviceEnumerator(AUDIO_CLSCTX_LOCAL_SERVER, enumerator.Receive()),
            REGDB_E_CLASSNOTREG);
  EXPECT_FALSE(enumerator);
  ASSERT_EQ(CreateDeviceEnumerator(AUDIO_CLSCTX_INPROC_SERVER, enumerator.Receive()), S_OK);

  AudioPtr<IMMDeviceCollection> devices;
  // The valid directions are 0 to 2 (render, capture, all), so 3 is the first value out of range.
  EXPECT_EQ(enumerator->EnumAudioEndpoints(static_cast<EDataFlow>(3), DEVICE_STATE_ACTIVE,
                                           devices.Receive()),
            E_INVALIDARG);
  // A mask must select at least one state and contain no unknown bit. The four states fill 0xF,
  // which makes 0x10 the first bit outside.
  EXPECT_EQ(enumerator->EnumAudioEndpoints(eRender, 0, devices.Receive()), E_INVALIDARG);
  EXPECT_EQ(enumerator->EnumAudioEndpoints(eRender, 0x10, devices.Receive()), E_INVALIDARG);
  ASSERT_EQ(enumerator->EnumAudioEndpoints(eRender, DEVICE_STATE_ACTIVE, devices.Receive()), S_OK);

  AudioPtr<IMMDevice> device;
  // With one endpoint in the collection, index 1 is just past the end.
  EXPECT_EQ(devices->Item(1, device.Receive()), E_INVALIDARG);
  ASSERT_EQ(devices->Item(0, device.Receive()), S_OK);
  AudioPtr<IAudioEndpointVolume> volume;
  int params = 0;
  // Activation parameters are not accepted: even a valid pointer is refused, and only null works.
  EXPECT_EQ(device->ActivateEndpointVolume(AUDIO_CLSCTX_ALL, &params, volume.Receive()),
            E_INVALIDARG);
  EXPECT_EQ(device->ActivateEndpointVolume(AUDIO_CLSCTX_ALL, nullptr, nullptr), E_POINTER);
  ASSERT_EQ(device->ActivateEndpointVolume(AUDIO_CLSCTX_ALL, nullptr, volume.Receive()), S_OK);
  EXPECT_EQ(volume->GetMute(nullptr), E_POINTER);
}

TEST_F(AudioSimTest, ThreadWithoutComCannotCreateTheEnumerator) {
  CoUninitialize();  // undo the fixture's initialisation
  Add("Speakers", AudioFlow::Render);
  // The pointer starts as a non-null dummy, so the null check below proves that the failing call
  // cleared it.
  IMMDeviceEnumerator* enumerator = reinterpret_cast<IMMDeviceEnumerator*>(0x1);
  EXPECT_EQ(CreateDeviceEnumerator(AUDIO_CLSCTX_ALL, &enumerator), CO_E_NOTINITIALIZED);
  EXPECT_EQ(enumerator, nullptr);
  // The refused call is also logged as a violation, with the calling thread and the function's
  // name, so a test can find a program that forgot to initialise COM.
  const auto violations = machine.com().Violations();
  ASSERT_EQ(violations.size(), 1u);
  EXPECT_EQ(violations[0].threadId, GetCurrentThreadId());
  EXPECT_EQ(violations[0].what, "CreateDeviceEnumerator");

  // The same thread can create the enumerator once COM is initialised again, so the earlier
  // failure leaves nothing behind.
  ScopedComInit again;
  AudioPtr<IMMDeviceEnumerator> ok;
  EXPECT_EQ(CreateDeviceEnumerator(AUDIO_CLSCTX_ALL, ok.Receive()), S_OK);
}

TEST_F(AudioSimTest, SetMuteReportsChangesAndRecordsOnlyProgramChanges) {
  const int speakers = Add("Speakers", AudioFlow::Render);
  auto volume = FirstVolume(eRender);
  // Starting from TRUE shows that GetMute really writes FALSE.
  BOOL muted = TRUE;
  ASSERT_EQ(volume->GetMute(&muted), S_OK);
  EXPECT_EQ(muted, FALSE);

  EXPECT_EQ(volume->SetMute(TRUE, nullptr), S_OK);
  // Setting the value it already has succeeds with S_FALSE, meaning nothing changed.
  EXPECT_EQ(volume->SetMute(TRUE, nullptr), S_FALSE);
  EXPECT_TRUE(audio.Find(speakers)->muted);
  // The control side clears the mute, so the next SetMute is a real change and returns S_OK again.
  ASSERT_TRUE(audio.SetMuted(speakers, false));  // the user, not a program
  EXPECT_EQ(volume->GetMute(&muted), S_OK);
  EXPECT_EQ(muted, FALSE);
  EXPECT_EQ(volume->SetMute(TRUE, nullptr), S_OK);

  const auto changes = audio.MuteChanges();
  // Of the four calls that set the switch, two are recorded: the first and the last SetMute. The
  // repeated SetMute changed nothing, and the unmuting came from the control side.
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_EQ(changes[0].id, speakers);
  EXPECT_EQ(changes[0].name, "Speakers");
  EXPECT_TRUE(changes[0].muted);
  EXPECT_TRUE(changes[1].muted);
}

TEST_F(AudioSimTest, ObjectsFailOnceTheirEndpointGoesOrLeavesTheActiveState) {
  const int speakers = Add("Speakers", AudioFlow::Render);
  auto volume = FirstVolume(eRender);
  BOOL muted = FALSE;

  ASSERT_TRUE(audio.SetState(speakers, DEVICE_STATE_DISABLED));
  EXPECT_EQ(volume->GetMute(&muted), AUDCLNT_E_DEVICE_INVALIDATED);
  EXPECT_EQ(volume->SetMute(TRUE, nullptr), AUDCLNT_E_DEVICE_INVALIDATED);
  // The refused SetMute must not have touched the stored switch.
  EXPECT_FALSE(audio.Find(speakers)->muted);
  // Disabling does not end the object for good: the same volume pointer works again once the
  // endpoint is active.
  ASSERT_TRUE(audio.SetState(speakers, DEVICE_STATE_ACTIVE));
  EXPECT_EQ(volume->SetMute(TRUE, nullptr), S_OK);

  // Gone, and a new endpoint under the same number: the old objects stay bound to the old one.
  ASSERT_TRUE(audio.RemoveEndpoint(speakers));
  EXPECT_EQ(volume->GetMute(&muted), AUDCLNT_E_DEVICE_INVALIDATED);
  AudioEndpoint again;
  // Asking for the old number makes the new endpoint look like the removed one. An object that
  // looked up its endpoint by number alone would wrongly start working again.
  again.id = speakers;
  ASSERT_EQ(audio.AddEndpoint(again), speakers);
  EXPECT_EQ(volume->SetMute(FALSE, nullptr), AUDCLNT_E_DEVICE_INVALIDATED);
  // No name was given, so this is the default for a render endpoint.
  EXPECT_EQ(audio.Find(speakers)->name, "Speakers");
}

TEST_F(AudioSimTest, DeviceOfAGoneEndpointReportsNotPresent) {
  const int mic = Add("Microphone", AudioFlow::Capture);
  AudioPtr<IMMDeviceEnumerator> enumerator;
  AudioPtr<IMMDeviceCollection> devices;
  AudioPtr<IMMDevice> device;
  ASSERT_EQ(CreateDeviceEnumerator(AUDIO_CLSCTX_ALL, enumerator.Receive()), S_OK);
  ASSERT_EQ(enumerator->EnumAudioEndpoints(eCapture, DEVICE_STATE_ACTIVE, devices.Receive()), S_OK);
  // Removing the endpoint between enumeration and Item shows which calls depend on the live
  // endpoint.
  ASSERT_TRUE(audio.RemoveEndpoint(mic));
  // The collection is a snapshot: it still hands out the device.
  ASSERT_EQ(devices->Item(0, device.Receive()), S_OK);
  DWORD state = 0;
  // Asking for the state still succeeds and reports the absence as a value, while activation below
  // fails with an error.
  EXPECT_EQ(device->GetState(&state), S_OK);
  EXPECT_EQ(state, DEVICE_STATE_NOTPRESENT);
  AudioPtr<IAudioEndpointVolume> volume;
  EXPECT_EQ(device->ActivateEndpointVolume(AUDIO_CLSCTX_ALL, nullptr, volume.Receive()),
            AUDCLNT_E_DEVICE_INVALIDATED);
}

TEST_F(AudioSimTest, FaultsHitOnlyTheEndpointTheyName) {
  const int first = Add("Speakers", AudioFlow::Render);
  const int second = Add("Headphones", AudioFlow::Render);
  // A fault is matched by operation and device id. A plain Win32 code reaches the caller wrapped:
  // ERROR_GEN_FAILURE (31) becomes 0x8007001F.
  machine.faults().Inject("SetMute", IdOf(second), ERROR_GEN_FAILURE);
  machine.faults().Inject("GetMute", IdOf(second), 0x88890004u);  // an HRESULT as it is

  AudioPtr<IMMDeviceEnumerator> enumerator;
  AudioPtr<IMMDeviceCollection> devices;
  ASSERT_EQ(CreateDeviceEnumerator(AUDIO_CLSCTX_ALL, enumerator.Receive()), S_OK);
  ASSERT_EQ(enumerator->EnumAudioEndpoints(eRender, DEVICE_STATE_ACTIVE, devices.Receive()), S_OK);
  std::vector<HRESULT> setResults, getResults;
  for (UINT i = 0; i < 2; ++i) {
    AudioPtr<IMMDevice> device;
    AudioPtr<IAudioEndpointVolume> volume;
    ASSERT_EQ(devices->Item(i, device.Receive()), S_OK);
    ASSERT_EQ(device->ActivateEndpointVolume(AUDIO_CLSCTX_ALL, nullptr, volume.Receive()), S_OK);
    setResults.push_back(volume->SetMute(TRUE, nullptr));
    BOOL muted = FALSE;
    getResults.push_back(volume->GetMute(&muted));
  }
  EXPECT_EQ(setResults, (std::vector<HRESULT>{S_OK, HRESULT_FROM_WIN32(ERROR_GEN_FAILURE)}));
  // 0x88890004 is already a failing HRESULT and arrives unchanged, as
  // AUDCLNT_E_DEVICE_INVALIDATED.
  EXPECT_EQ(getResults, (std::vector<HRESULT>{S_OK, AUDCLNT_E_DEVICE_INVALIDATED}));
  EXPECT_TRUE(audio.Find(first)->muted);
  // The injected failure takes the place of the change, so the second endpoint stays unmuted.
  EXPECT_FALSE(audio.Find(second)->muted);

  // The target here is a direction, not a device id. The final 1 limits the fault to one hit, so
  // the second enumeration succeeds, although there is no capture endpoint to find.
  machine.faults().Inject("EnumAudioEndpoints", "capture", ERROR_ACCESS_DENIED, 1);
  AudioPtr<IMMDeviceCollection> capture;
  EXPECT_EQ(enumerator->EnumAudioEndpoints(eCapture, DEVICE_STATE_ACTIVE, capture.Receive()),
            HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED));
  EXPECT_EQ(enumerator->EnumAudioEndpoints(eCapture, DEVICE_STATE_ACTIVE, capture.Receive()), S_OK);
}

TEST_F(AudioSimTest, EveryObjectIsFreedAtItsLastRelease) {
  Add("Speakers", AudioFlow::Render);
  {
    auto volume = FirstVolume(eRender);
    EXPECT_EQ(audio.LiveObjects(), 1);  // the enumerator, collection and device are gone
    // The extra reference is for the second pointer, which takes over a raw pointer without adding
    // one. The count goes from 1 to 2, back to 1 at Reset, and to 0 when the block ends.
    volume->AddRef();
    AudioPtr<IAudioEndpointVolume> second(volume.Get());
    volume.Reset();
    EXPECT_EQ(audio.LiveObjects(), 1);
  }
  EXPECT_EQ(audio.LiveObjects(), 0);
}

TEST_F(AudioSimTest, ControlSideRefusesBadEndpoints) {
  AudioEndpoint e;
  e.id = 3;
  EXPECT_EQ(audio.AddEndpoint(e), 3);
  EXPECT_EQ(audio.AddEndpoint(e), 0);  // taken
  e.id = 0;
  e.flow = AudioFlow::Capture;
  // Number 0 asks for an automatic one: the highest in use is 3, so the endpoint gets 4.
  EXPECT_EQ(audio.AddEndpoint(e), 4);  // next after the highest
  EXPECT_EQ(audio.Find(4)->name, "Microphone");
  // An endpoint has exactly one state; two bits together are valid in an enumeration mask but not
  // here.
  e.state = DEVICE_STATE_ACTIVE | DEVICE_STATE_DISABLED;
  EXPECT_EQ(audio.AddEndpoint(e), 0);
  e.state = DEVICE_STATE_ACTIVE;
  e.id = -1;
  EXPECT_EQ(audio.AddEndpoint(e), 0);

  EXPECT_FALSE(audio.SetState(3, 0x10));
  EXPECT_FALSE(audio.SetState(9, DEVICE_STATE_ACTIVE));
  EXPECT_FALSE(audio.SetMuted(9, true));
  EXPECT_FALSE(audio.RemoveEndpoint(9));
  // Only 3 and 4 were stored; the refused calls added and removed nothing.
  EXPECT_EQ(audio.Endpoints().size(), 2u);

  // Endpoint 3 was added without a name and is found by its default one, ignoring case.
  EXPECT_EQ(audio.FindByName("speakers"), 3);
  Add("Speakers", AudioFlow::Render);
  // Two endpoints now share the name, so the search returns 0 instead of picking one.
  EXPECT_EQ(audio.FindByName("Speakers"), 0);  // ambiguous
}

// ---- machine.ini ------------------------------------------------------------------------------

TEST(AudioIniTest, SectionsLoadSaveAndDump) {
  sim::Machine machine;
  sim::Ini ini;
  std::string error;
  ASSERT_TRUE(
      ini.Parse("[audio.2]\nname = Microphone Array\nflow = capture\nstate = 1\n"
                "muted = 1\n[audio.1]\nname = Speakers\nflow = render\nstate = active\n"
                "muted = 0\n[audio.5]\nflow = RENDER\nstate = unplugged\n",
                error))
      << error;
  sim::Audio& audio = machine.Area<sim::Audio>();
  ASSERT_TRUE(audio.LoadIni(ini, error)) << error;
  EXPECT_EQ(audio.Dump(),
            "audio:\n"
            "  endpoint 1 \"Speakers\" render, active, not muted\n"
            "  endpoint 2 \"Microphone Array\" capture, active, muted\n"
            "  endpoint 5 \"Speakers\" render, unplugged, not muted\n");

  sim::Ini saved;
  audio.SaveIni(saved);
  // A second machine loads the saved text, so equal dumps show that saving lost nothing the dump
  // contains.
  sim::Machine other;
  ASSERT_TRUE(other.Area<sim::Audio>().LoadIni(saved, error)) << error;
  EXPECT_EQ(other.Area<sim::Audio>().Dump(), audio.Dump());
  // Saving again from the second machine must give identical text, so repeated loading and saving
  // does not alter the profile.
  EXPECT_EQ(saved.Write(), [&] {
    sim::Ini again;
    other.Area<sim::Audio>().SaveIni(again);
    return again.Write();
  }());
}

TEST(AudioIniTest, BadValuesAreRefusedWithTheirLineAndChangeNothing) {
  struct Case {
    std::string text;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"[audio.1]\nflow = render\nstate = asleep\n",
       "machine.ini:3: bad value 'asleep' for state (expected active, disabled, notpresent or "
       "unplugged)"},
      {"[audio.1]\nflow = sideways\n",
       "machine.ini:2: bad value 'sideways' for flow (expected render or capture)"},
      {"[audio.1]\nflow = render\nmuted = maybe\n", "machine.ini:3:"},
      {"[audio.1]\nflow = render\nvolume = 50\n",
       "machine.ini:3: unknown key 'volume' in [audio.1]"},
      {"[audio.1]\nname = Speakers\n", "machine.ini:1: [audio.1] needs flow = render or capture"},
      {"[audio.0]\nflow = render\n",
       "machine.ini:1: audio sections are numbered from 1: [audio.1]"},
      {"[audio.x]\nflow = render\n", "machine.ini:1:"},
  };
  for (const Case& c : cases) {
    sim::Machine machine;
    sim::Audio& audio = machine.Area<sim::Audio>();
    // This endpoint holds number 1, the same number most of the bad sections use. A load that
    // applied values before checking them would replace or alter it.
    AudioEndpoint existing;
    existing.name = "Kept";
    ASSERT_EQ(audio.AddEndpoint(existing), 1);
    sim::Ini ini;
    std::string error;
    // The text must parse, so that the error comes from LoadIni and not from the ini syntax.
    ASSERT_TRUE(ini.Parse(c.text, error)) << c.text << error;
    EXPECT_FALSE(audio.LoadIni(ini, error)) << c.text;
    // Searching backwards from position 0 tests for a prefix. A case that gives just
    // "machine.ini:3:" therefore pins the line number and leaves the wording free.
    EXPECT_EQ(error.rfind(c.error, 0), 0u) << c.text << "\n  got: " << error;
    ASSERT_EQ(audio.Endpoints().size(), 1u) << c.text;
    EXPECT_EQ(audio.Endpoints()[0].name, "Kept");
  }
}

}  // namespace
