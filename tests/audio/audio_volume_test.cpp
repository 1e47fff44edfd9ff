// Speaker and microphone muting: what is muted on entry, what is remembered, what is restored,
// and how missing, failing and inactive endpoints are handled.
#include "engine/audio_volume.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/com/com.h"
#include "sim/devices/audio.h"
#include "sim/kernel/faults.h"
#include "sim/kernel/machine.h"
#include "win/com.h"

namespace {

using namespace win;
using sim::AudioEndpoint;
using sim::AudioFlow;

// Runs the speaker and microphone lists against simulated audio endpoints and then reads the
// endpoints' own mute switches. A typical test adds endpoints, lets a list collect them, mutes
// through the list and restores through it later. Speakers are judged one by one, while a single
// microphone that is already muted keeps the microphone list from muting at all. Collecting has to
// succeed before muting or restoring can. Results are read from three places: the switch itself,
// the MutedByUs mark of each entry and the machine's log of mute changes.
struct AudioVolumeTest : ::testing::Test {
  sim::Machine machine;
  sim::ProcessScope scope{machine};
  // Collecting endpoints needs COM on the calling thread. This member comes after the process
  // scope, so it is destroyed first, while the process is still there.
  ScopedComInit com{COINIT_MULTITHREADED};
  sim::Audio& audio = machine.Area<sim::Audio>();

  int Speaker(const std::string& name, bool muted = false, DWORD state = DEVICE_STATE_ACTIVE) {
    return Add(name, AudioFlow::Render, muted, state);
  }
  int Microphone(const std::string& name, bool muted = false, DWORD state = DEVICE_STATE_ACTIVE) {
    return Add(name, AudioFlow::Capture, muted, state);
  }
  // The returned id is what the other helpers take; faults are aimed at a single endpoint through
  // its DeviceId text instead.
  int Add(const std::string& name, AudioFlow flow, bool muted, DWORD state) {
    AudioEndpoint e;
    e.name = name;
    e.flow = flow;
    e.muted = muted;
    e.state = state;
    return audio.AddEndpoint(e);
  }
  // The result of Find is used unchecked, so the id must belong to an endpoint that has not been
  // removed.
  bool Muted(int id) { return audio.Find(id)->muted; }
  std::string DeviceId(int id) { return sim::Audio::DeviceId(*audio.Find(id)); }

  // What the Quivel action does on entry and on leaving.
  void Enter(CMicrophone& microphones, CSpeaker& speakers) {
    // Clearing first lets the same two lists serve several states in a row. The results are
    // ignored on purpose here: a failed collection must not stop the rest, and the tests look at
    // the lists afterwards.
    microphones.Clear();
    microphones.CollectEndpoints();
    microphones.MuteAll();
    speakers.Clear();
    speakers.CollectEndpoints();
    speakers.MuteAll();
  }
  void Leave(CMicrophone& microphones, CSpeaker& speakers) {
    // The lists are not cleared on leaving, so a test can still read their entries and marks.
    speakers.RestoreAll();
    microphones.RestoreAll();
  }
};

TEST_F(AudioVolumeTest, SpeakerMutedByTheUserStaysMutedAndTheOtherIsRestored) {
  const int speakers = Speaker("Speakers");
  const int headphones = Speaker("Headphones", true);
  CSpeaker list;
  ASSERT_TRUE(list.CollectEndpoints());
  ASSERT_EQ(list.Count(), 2u);

  ASSERT_TRUE(list.MuteAll());
  EXPECT_TRUE(Muted(speakers));
  EXPECT_TRUE(Muted(headphones));
  // Entries follow the order in which the endpoints were added. Entry 0 was switched by the list
  // and carries 1; entry 1 was muted beforehand and carries 0, which is what keeps RestoreAll away
  // from it.
  EXPECT_EQ(list.Endpoint(0).MutedByUs(), 1u);
  EXPECT_EQ(list.Endpoint(1).MutedByUs(), 0u);

  ASSERT_TRUE(list.RestoreAll());
  EXPECT_FALSE(Muted(speakers));
  EXPECT_TRUE(Muted(headphones));
  // The mark ends with the restore, so a mute is owned for one state only.
  EXPECT_EQ(list.Endpoint(0).MutedByUs(), 0u);
  EXPECT_EQ(audio.MuteChanges().size(), 2u);  // one mute, one unmute: nothing else was touched
}

TEST_F(AudioVolumeTest, MicrophonesAreAllMutedAndRestoredWhenNoneWasMuted) {
  const int array = Microphone("Microphone Array");
  const int headset = Microphone("Headset");
  CMicrophone microphones;
  CSpeaker speakers;
  Enter(microphones, speakers);
  EXPECT_TRUE(Muted(array));
  EXPECT_TRUE(Muted(headset));
  Leave(microphones, speakers);
  EXPECT_FALSE(Muted(array));
  EXPECT_FALSE(Muted(headset));
}

TEST_F(AudioVolumeTest, OneMicrophoneMutedByTheUserLeavesEveryMicrophoneAsItIs) {
  const int array = Microphone("Microphone Array", true);
  const int headset = Microphone("Headset");
  CMicrophone microphones;
  CSpeaker speakers;
  Enter(microphones, speakers);
  EXPECT_TRUE(Muted(array));
  EXPECT_FALSE(Muted(headset));
  // The headset was free to be muted, so a 0 here shows that MuteAll held back because of the
  // other microphone.
  EXPECT_EQ(microphones.Endpoint(1).MutedByUs(), 0u);
  Leave(microphones, speakers);
  EXPECT_TRUE(Muted(array));
  EXPECT_FALSE(Muted(headset));
  // The empty log says more than the final switches: it also rules out a mute that was undone
  // again.
  EXPECT_TRUE(audio.MuteChanges().empty());
}

TEST_F(AudioVolumeTest, AllSpeakersAlreadyMutedAreNeitherMarkedNorRestored) {
  const int a = Speaker("Speakers", true);
  const int b = Speaker("Headphones", true);
  CMicrophone microphones;
  CSpeaker speakers;
  Enter(microphones, speakers);
  // Both switches were on before Enter, and the empty log below confirms that the list did not
  // bring this about.
  EXPECT_TRUE(speakers.AllMuted());
  Leave(microphones, speakers);
  EXPECT_TRUE(Muted(a));
  EXPECT_TRUE(Muted(b));
  EXPECT_TRUE(audio.MuteChanges().empty());
}

TEST_F(AudioVolumeTest, WithoutEndpointsBothOperationsSucceedAndDoNothing) {
  CMicrophone microphones;
  CSpeaker speakers;
  ASSERT_TRUE(speakers.CollectEndpoints());
  ASSERT_TRUE(microphones.CollectEndpoints());
  // With no entries, "all muted" is true and "any muted" is false, as for any empty set.
  EXPECT_TRUE(speakers.AllMuted());
  EXPECT_FALSE(microphones.AnyMuted());
  // A collection that finds nothing still counts as collected, so the calls succeed. Without a
  // collection they return false, as the next test shows.
  EXPECT_TRUE(speakers.MuteAll());
  EXPECT_TRUE(microphones.MuteAll());
  EXPECT_TRUE(speakers.RestoreAll());
  EXPECT_TRUE(microphones.RestoreAll());
}

TEST_F(AudioVolumeTest, NothingHappensUntilEndpointsAreCollected) {
  const int s = Speaker("Speakers");
  const int m = Microphone("Microphone");
  CMicrophone microphones;
  CSpeaker speakers;
  // Endpoints exist here, so false can only mean that the lists were not collected.
  EXPECT_FALSE(speakers.MuteAll());
  EXPECT_FALSE(microphones.MuteAll());
  EXPECT_FALSE(speakers.RestoreAll());
  EXPECT_FALSE(microphones.RestoreAll());
  EXPECT_FALSE(Muted(s));
  EXPECT_FALSE(Muted(m));
}

TEST_F(AudioVolumeTest, ThreadWithoutComCollectsNothingAndMutesNothing) {
  // The fixture's own uninitialisation still follows at teardown; one too many does nothing in the
  // simulated COM.
  CoUninitialize();  // undo the fixture's initialisation
  const int s = Speaker("Speakers");
  const int m = Microphone("Microphone");
  CMicrophone microphones;
  CSpeaker speakers;
  Enter(microphones, speakers);
  EXPECT_FALSE(speakers.IsCollected());
  EXPECT_FALSE(microphones.IsCollected());
  EXPECT_FALSE(speakers.MuteAll());
  EXPECT_FALSE(Muted(s));
  EXPECT_FALSE(Muted(m));
  // The count fits one record for each CollectEndpoints in Enter, with none from the three MuteAll
  // calls.
  EXPECT_EQ(machine.com().Violations().size(), 2u);
}

TEST_F(AudioVolumeTest, OnlyActiveEndpointsAreMuted) {
  struct Case {
    DWORD state;
    const char* name;
  };
  const std::vector<Case> cases = {{DEVICE_STATE_DISABLED, "disabled"},
                                   {DEVICE_STATE_NOTPRESENT, "not present"},
                                   {DEVICE_STATE_UNPLUGGED, "unplugged"}};
  const int live = Speaker("Speakers");
  const int liveMic = Microphone("Microphone");
  std::vector<int> idle;
  for (const Case& c : cases) {
    idle.push_back(Speaker(c.name, false, c.state));
    idle.push_back(Microphone(c.name, false, c.state));
  }
  CMicrophone microphones;
  CSpeaker speakers;
  Enter(microphones, speakers);
  // Each inactive state was added once per flow, six endpoints in all. A count of 1 shows that
  // they are left out when collecting, not passed over when muting.
  EXPECT_EQ(speakers.Count(), 1u);
  EXPECT_EQ(microphones.Count(), 1u);
  EXPECT_TRUE(Muted(live));
  EXPECT_TRUE(Muted(liveMic));
  for (int id : idle) EXPECT_FALSE(Muted(id)) << audio.Find(id)->name;
}

TEST_F(AudioVolumeTest, SpeakerUnmutedByTheUserDuringTheStateDoesNotKeepTheOthersMuted) {
  const int speakers = Speaker("Speakers");
  const int headphones = Speaker("Headphones");
  CMicrophone microphones;
  CSpeaker list;
  Enter(microphones, list);
  ASSERT_TRUE(Muted(speakers));
  ASSERT_TRUE(Muted(headphones));

  // The list muted the headphones itself, so its mark alone would tell it to unmute them.
  // RestoreAll has to look at the present switch as well.
  ASSERT_TRUE(audio.SetMuted(headphones, false));  // the user wants sound on the headphones
  Leave(microphones, list);
  EXPECT_FALSE(Muted(speakers));
  EXPECT_FALSE(Muted(headphones));
  // The headphones were left alone: two mutes and one unmute.
  EXPECT_EQ(audio.MuteChanges().size(), 3u);
}

TEST_F(AudioVolumeTest, EndpointsThatDisappearDuringTheStateDoNotBlockTheRestore) {
  const int speakers = Speaker("Speakers");
  const int usb = Speaker("USB speakers");
  const int array = Microphone("Microphone Array");
  const int headset = Microphone("Headset");
  CMicrophone microphones;
  CSpeaker list;
  Enter(microphones, list);

  // Two ways of losing an endpoint: the USB speakers vanish altogether, while the headset remains
  // known but inactive. The removed id must not be passed to Muted afterwards.
  ASSERT_TRUE(audio.RemoveEndpoint(usb));
  ASSERT_TRUE(audio.SetState(headset, DEVICE_STATE_UNPLUGGED));
  EXPECT_EQ(list.Count(), 2u);  // entries stay until the next Clear
  Leave(microphones, list);
  EXPECT_FALSE(Muted(speakers));
  EXPECT_FALSE(Muted(array));
  EXPECT_TRUE(Muted(headset));  // out of reach; it keeps its switch

  list.Clear();
  EXPECT_EQ(list.Count(), 0u);
}

TEST_F(AudioVolumeTest, EndpointsThatAppearDuringTheStateAreNotTouched) {
  const int speakers = Speaker("Speakers");
  CMicrophone microphones;
  CSpeaker list;
  Enter(microphones, list);
  // Both switch positions are tried after the collection: an unmuted newcomer must not be muted,
  // and a muted one must not be unmuted.
  const int hdmi = Speaker("HDMI");
  const int late = Speaker("Muted late", true);
  Leave(microphones, list);
  EXPECT_FALSE(Muted(speakers));
  EXPECT_FALSE(Muted(hdmi));
  EXPECT_TRUE(Muted(late));
}

TEST_F(AudioVolumeTest, EndpointThatCouldNotBeMutedIsNeverUnmuted) {
  const int speakers = Speaker("Speakers");
  const int stuck = Speaker("Stuck");
  // The fault is good for one use only, so a later SetMute on this endpoint would succeed. Its
  // staying muted at the end is therefore the list's decision, not the fault's doing.
  machine.faults().Inject("SetMute", DeviceId(stuck), ERROR_GEN_FAILURE, 1);
  CMicrophone microphones;
  CSpeaker list;
  Enter(microphones, list);
  EXPECT_TRUE(Muted(speakers));
  EXPECT_FALSE(Muted(stuck));
  EXPECT_EQ(list.Endpoint(1).MutedByUs(), 0u);

  // Had the failed mute been marked as done, RestoreAll would find the switch on and undo the
  // user's choice.
  ASSERT_TRUE(audio.SetMuted(stuck, true));  // the user mutes it during the state
  Leave(microphones, list);
  EXPECT_FALSE(Muted(speakers));
  EXPECT_TRUE(Muted(stuck));
}

TEST_F(AudioVolumeTest, EndpointWhoseSwitchCannotBeReadIsLeftAlone) {
  const int speakers = Speaker("Speakers");
  const int headphones = Speaker("Headphones", true);  // the user's choice
  // The headphones' switch cannot be read while the state begins; later it can again.
  machine.faults().Inject("GetMute", DeviceId(headphones), ERROR_GEN_FAILURE, 1);
  CMicrophone microphones;
  CSpeaker list;
  Enter(microphones, list);
  EXPECT_TRUE(Muted(speakers));
  // An unreadable switch is not taken for an unmuted one. If it were, the headphones would be
  // marked and then unmuted on leaving, although the user had muted them.
  EXPECT_EQ(list.Endpoint(1).MutedByUs(), 0u);
  // Only marked entries are named, by the same device ids that UnmuteEndpoints takes.
  EXPECT_EQ(list.MutedByUsIds(), std::vector<std::string>{DeviceId(speakers)});

  Leave(microphones, list);
  EXPECT_FALSE(Muted(speakers));
  EXPECT_TRUE(Muted(headphones));
}

TEST_F(AudioVolumeTest, UnmuteEndpointsTouchesOnlyTheNamedEndpointsStillMuted) {
  const int speakers = Speaker("Speakers", true);
  const int headphones = Speaker("Headphones", true);
  const int mic = Microphone("Microphone", true);
  const int unplugged = Speaker("Unplugged", true, DEVICE_STATE_UNPLUGGED);
  const int live = Speaker("Live");
  // Two of the five ids count: the speakers and the microphone are active and muted. The unplugged
  // one is out of reach, the live one has nothing to undo and the last names no endpoint. No list
  // is involved, and both flows are covered by one call.
  EXPECT_EQ(UnmuteEndpoints({DeviceId(speakers), DeviceId(mic), DeviceId(unplugged), DeviceId(live),
                             "{0.0.0.00000000}.{unknown}"}),
            2);
  EXPECT_FALSE(Muted(speakers));
  EXPECT_FALSE(Muted(mic));
  EXPECT_TRUE(Muted(headphones));
  EXPECT_TRUE(Muted(unplugged));
  EXPECT_FALSE(Muted(live));
  EXPECT_EQ(audio.MuteChanges().size(), 2u);
  EXPECT_EQ(UnmuteEndpoints({}), 0);
}

TEST_F(AudioVolumeTest, UnreachableEndpointsAreSkippedAndFailedEnumerationsLeaveNothing) {
  const int speakers = Speaker("Speakers");
  const int noItem = Speaker("No item");
  const int noVolume = Speaker("No volume");
  // These faults have no use limit, so they hold for the whole test. One strikes when the device
  // is fetched, the other when its volume control is requested; each costs only that one entry.
  machine.faults().Inject("Item", DeviceId(noItem), ERROR_NOT_FOUND);
  machine.faults().Inject("ActivateEndpointVolume", DeviceId(noVolume), ERROR_ACCESS_DENIED);
  const int mic = Microphone("Microphone");
  // The key limits this fault to the capture flow, so the speakers are still enumerated.
  machine.faults().Inject("EnumAudioEndpoints", "capture", ERROR_GEN_FAILURE);

  CMicrophone microphones;
  CSpeaker list;
  Enter(microphones, list);
  EXPECT_TRUE(list.IsCollected());
  EXPECT_EQ(list.Count(), 1u);
  EXPECT_TRUE(Muted(speakers));
  EXPECT_FALSE(Muted(noItem));
  EXPECT_FALSE(Muted(noVolume));
  // A failed enumeration is a failure of the whole list, unlike a single skipped entry, and
  // RestoreAll then refuses as if nothing had been collected.
  EXPECT_FALSE(microphones.IsCollected());
  EXPECT_FALSE(Muted(mic));
  EXPECT_FALSE(microphones.RestoreAll());

  // A failed creation of the enumerator also counts as not collected.
  machine.faults().Inject("CreateDeviceEnumerator", "", ERROR_OUTOFMEMORY, 1);
  // This list was collected before, so the test also shows that its earlier success does not carry
  // over.
  list.Clear();
  EXPECT_FALSE(list.CollectEndpoints());
  EXPECT_FALSE(list.RestoreAll());
}

TEST_F(AudioVolumeTest, EndpointReferencesAreReleasedByClearAndByTheCollection) {
  Speaker("Speakers");
  Speaker("Headphones");
  Microphone("Microphone");
  {
    CMicrophone microphones;
    CSpeaker speakers;
    Enter(microphones, speakers);
    // Three objects for two speakers and one microphone: nothing else used for collecting is still
    // held. Clear gives back the two speakers, and the end of the block gives back the microphone.
    EXPECT_EQ(audio.LiveObjects(), 3);
    speakers.Clear();
    EXPECT_EQ(audio.LiveObjects(), 1);
  }
  EXPECT_EQ(audio.LiveObjects(), 0);
}

TEST_F(AudioVolumeTest, SecondStateStartsFromTheCurrentSwitches) {
  const int speakers = Speaker("Speakers");
  CMicrophone microphones;
  CSpeaker list;
  Enter(microphones, list);
  Leave(microphones, list);
  // The same list object serves both states. A mark left over from the first would make the second
  // Leave unmute what the user muted.
  ASSERT_TRUE(audio.SetMuted(speakers, true));  // the user mutes it between two states
  Enter(microphones, list);
  Leave(microphones, list);
  EXPECT_TRUE(Muted(speakers));
}

}  // namespace
