// The Windows lid-close action kept in step with the Quivel feature: installation, the user's
// own choice, suspend and resume, and the operations the engine builds on.
#include <gtest/gtest.h>

#include "engine/quivel_config.h"
#include "engine/state_record.h"
#include "engine/suspend_lid_record.h"
#include "sim/kernel/faults.h"
#include "sim/modules/modules.h"
#include "sim/power/power_schemes.h"
#include "tests/engine/engine_test_util.h"
#include "win/power.h"
#include "win/powrprof.h"

namespace {

using quivel_test::EngineMachine;
using win::DWORD;

const win::GUID kBalanced = win::GUID_TYPICAL_POWER_SAVINGS;
const win::GUID kSchemes[] = {win::GUID_TYPICAL_POWER_SAVINGS, win::GUID_MIN_POWER_SAVINGS,
                              win::GUID_MAX_POWER_SAVINGS};

class LidAction : public EngineMachine {
 protected:
  sim::PowerSchemes& store() { return machine.Area<sim::PowerSchemes>(); }

  DWORD Read(const win::GUID& scheme, bool ac) {
    DWORD v = 99;
    EXPECT_EQ(store().ReadIndex(ac, &scheme, &win::GUID_SYSTEM_BUTTON_SUBGROUP,
                                &win::GUID_LIDCLOSE_ACTION, v),
              0u);
    return v;
  }
  // The user's control panel: write the active scheme's value, then apply it.
  void UserChooses(bool ac, DWORD value) {
    ASSERT_EQ(store().WriteIndex(ac, &kBalanced, &win::GUID_SYSTEM_BUTTON_SUBGROUP,
                                 &win::GUID_LIDCLOSE_ACTION, value),
              0u);
    ASSERT_EQ(store().SetActive(&kBalanced), 0u);
    machine.Settle();
  }
  DWORD IsEnabled() {
    return machine.registry().GetDword(quivel_test::kSettingsKey, "IsEnabled").value_or(99);
  }
  // The engine's record of the lines a suspend wrote; nothing when there is none.
  std::optional<sim::RegValue> SuspendRecord() {
    return machine.registry().GetValue(std::string("HKLM\\") + kQuivelStateKey,
                                       kSuspendLidActionValue);
  }
  // The machine goes to sleep, and the service is stopped while it sleeps.
  void StopTheServiceInItsSleep() {
    StartService();
    machine.power().Suspend();
    machine.Settle();
    ASSERT_EQ(machine.services().Stop("Varnel Quivel"), 0u);
    machine.Settle();
  }
  void ExpectActive(DWORD ac, DWORD dc) {
    EXPECT_EQ(Read(kBalanced, true), ac);
    EXPECT_EQ(Read(kBalanced, false), dc);
    // Applied: the machine follows the scheme.
    EXPECT_EQ(machine.power().LidCloseAction(true), ac);
    EXPECT_EQ(machine.power().LidCloseAction(false), dc);
  }
};

TEST_F(LidAction, InstallSetsDoNothingEverywhereAndUninstallHibernate) {
  // Before the product is installed the laptop sleeps when its lid closes.
  CloseLid();
  EXPECT_TRUE(machine.power().Suspended());
  OpenLid();
  ASSERT_FALSE(machine.power().Suspended());

  StartService();
  for (const win::GUID& scheme : kSchemes) {
    SCOPED_TRACE(win::GuidToString(scheme));
    EXPECT_EQ(Read(scheme, true), 0u);
    EXPECT_EQ(Read(scheme, false), 0u);
  }
  // Applied at once: the machine follows the active scheme.
  EXPECT_EQ(machine.power().LidCloseAction(true), 0u);
  EXPECT_EQ(machine.power().LidCloseAction(false), 0u);
  CloseLid();
  EXPECT_FALSE(machine.power().Suspended());
  EXPECT_TRUE(QuivelBitSet());
  OpenLid();

  ASSERT_EQ(Run("/uninst"), 0u);
  for (const win::GUID& scheme : kSchemes) {
    EXPECT_EQ(Read(scheme, true), 2u);
    EXPECT_EQ(Read(scheme, false), 2u);
  }
  EXPECT_EQ(machine.power().LidCloseAction(true), 2u);
  EXPECT_EQ(Count("Cannot change"), 0);
}

// Without the installer's grant the service, a LOCAL SERVICE process, may read its settings but
// not write them: the user's other choice cannot turn the feature off in the registry.
TEST_F(LidAction, WithoutTheInstallersGrantTheServiceCannotWriteIsEnabled) {
  ASSERT_TRUE(machine.registry().SetKeySecurity("HKLM\\SOFTWARE\\Varnel\\Quivel",
                                                win::SecurityDescriptor{}));
  StartService();
  machine.power().SetAcLine(0);
  machine.Settle();
  CloseLid();
  ASSERT_TRUE(QuivelBitSet());

  UserChooses(false, 1);
  EXPECT_EQ(IsEnabled(), 1u) << "the write was refused";
}

TEST_F(LidAction, AUsersOtherChoiceOnBatteryTurnsTheFeatureOffOnce) {
  StartService();
  machine.power().SetAcLine(0);
  machine.Settle();
  CloseLid();
  ASSERT_TRUE(QuivelBitSet());

  UserChooses(false, 1);
  EXPECT_EQ(IsEnabled(), 0u);
  EXPECT_EQ(Count("Revella disabled due to Lid close action change."), 1);
  // The registry change that follows is the engine's own and is skipped.
  EXPECT_EQ(Count("Revella disabled."), 0);
  EXPECT_EQ(Count("Stop Quivel(S0 wake:1"), 1);
  EXPECT_FALSE(QuivelBitSet());
}

// When the user's other lid-close choice turns the feature off, the engine's own write of
// "IsEnabled" is passed over once; every change after it is the user's and is heard.
TEST_F(LidAction, OnlyTheEnginesOwnWriteOfIsEnabledIsPassedOver) {
  StartService();
  UserChooses(true, 1);
  ASSERT_EQ(IsEnabled(), 0u);
  EXPECT_EQ(Count("Revella disabled."), 0);
  for (const DWORD value : {1u, 0u, 1u, 0u}) {
    SetSetting("IsEnabled", value);
    machine.Settle();
  }
  EXPECT_EQ(Count("Revella enabled."), 2);
  EXPECT_EQ(Count("Revella disabled."), 2);
}

TEST_F(LidAction, TurningTheFeatureBackOnRestoresDoNothingAndKeepsItOn) {
  StartService();
  UserChooses(true, 1);  // on mains: the effective action changes
  ASSERT_EQ(IsEnabled(), 0u);
  SetSetting("IsEnabled", 1);
  machine.Settle();
  EXPECT_EQ(Count("Revella enabled."), 1);
  // The change back to 0 is seen and keeps the feature on.
  EXPECT_EQ(Read(kBalanced, true), 0u);
  EXPECT_EQ(machine.power().LidCloseAction(true), 0u);
  EXPECT_EQ(IsEnabled(), 1u);
  EXPECT_EQ(Count("Revella disabled due to Lid close action change."), 1);
}

TEST_F(LidAction, SuspendHibernatesOnLidCloseAndResumeRestoresDoNothing) {
  StartService();
  machine.power().Suspend();
  machine.Settle();
  EXPECT_EQ(Read(kBalanced, true), 2u);
  EXPECT_EQ(Read(kBalanced, false), 2u);
  machine.power().Resume(sim::Power::Wake::User);
  machine.Settle();
  EXPECT_EQ(Read(kBalanced, true), 0u);
  EXPECT_EQ(Read(kBalanced, false), 0u);
  // Both changes were the engine's own: the feature stays on.
  EXPECT_EQ(IsEnabled(), 1u);
  EXPECT_EQ(Count("Lid close action change"), 0);
}

TEST_F(LidAction, AnUnattendedWakeKeepsHibernateAndTheIgnoreFlagIsSpent) {
  StartService();
  machine.power().Suspend();
  machine.Settle();
  // A timer wakes the machine: Windows reports no user resume, so nothing is restored.
  machine.power().Resume(sim::Power::Wake::Unattended);
  machine.Settle();
  EXPECT_EQ(Read(kBalanced, true), 2u);
  // The notification of the engine's own change to 2 consumed the ignore flag: the next change
  // is the user's and is judged.
  UserChooses(true, 1);
  EXPECT_EQ(IsEnabled(), 0u);
  EXPECT_EQ(Count("Revella disabled due to Lid close action change."), 1);
}

TEST_F(LidAction, ASuspendThatChangesNothingLeavesTheFlagForTheNextChange) {
  StartService();
  machine.power().Suspend();
  machine.Settle();
  machine.power().Resume(sim::Power::Wake::Unattended);
  machine.Settle();
  // Asleep again with the action still 2: nothing is written, nothing is notified, and the
  // flag stays set...
  machine.modules().ClearCalls();
  machine.power().Suspend();
  machine.Settle();
  EXPECT_TRUE(machine.modules().Calls().empty());
  machine.power().Resume(sim::Power::Wake::Unattended);
  machine.Settle();
  // ...so the user's next change is ignored once.
  UserChooses(true, 1);
  EXPECT_EQ(IsEnabled(), 1u);
  EXPECT_EQ(Count("Lid close action change"), 0);
  UserChooses(true, 3);
  EXPECT_EQ(IsEnabled(), 0u);
}

// The machine sleeps with hibernate as its lid-close action and never resumes: its battery runs
// out, or the service is stopped (or ends) while it sleeps. The next start of the service puts
// do nothing back, and the next lid close keeps the machine awake.
enum class NoResume { PowerCut, StopDuringSleep };

class SleepWithoutResume : public LidAction, public ::testing::WithParamInterface<NoResume> {};

TEST_P(SleepWithoutResume, TheNextStartPutsDoNothingBack) {
  StartService();
  machine.power().Suspend();
  machine.Settle();
  ExpectActive(2, 2);
  EXPECT_EQ(SuspendRecord(), sim::RegValue::MultiSz({"381B4222-F694-41F0-9685-FF5BB260DF2E AC 2",
                                                     "381B4222-F694-41F0-9685-FF5BB260DF2E DC 2"}));
  if (GetParam() == NoResume::PowerCut) {
    machine.PowerCut();
    machine.Boot();
  } else {
    ASSERT_EQ(machine.services().Stop("Varnel Quivel"), 0u);
    machine.Settle();
    machine.power().Resume(sim::Power::Wake::User);
    machine.Settle();
    // Nobody watches the lid now: hibernating on lid close is the safe action meanwhile.
    ExpectActive(2, 2);
    ASSERT_EQ(machine.services().Start("Varnel Quivel"), 0u);
  }
  machine.Settle();
  ExpectActive(0, 0);
  EXPECT_FALSE(SuspendRecord().has_value());
  EXPECT_EQ(IsEnabled(), 1u);
  EXPECT_EQ(Count("Lid close action change"), 0);
  CloseLid();
  EXPECT_FALSE(machine.power().Suspended());
  EXPECT_TRUE(QuivelBitSet());
}

INSTANTIATE_TEST_SUITE_P(Ways, SleepWithoutResume,
                         ::testing::Values(NoResume::PowerCut, NoResume::StopDuringSleep),
                         [](const auto& param) {
                           return std::string(
                               param.param == NoResume::PowerCut ? "PowerCut" : "StopDuringSleep");
                         });

TEST_F(LidAction, TheStartAfterASleepWithoutResumeKeepsWhatTheUserChoseSince) {
  StopTheServiceInItsSleep();
  machine.power().Resume(sim::Power::Wake::User);
  machine.Settle();
  // With the service stopped the user chooses shut down on battery.
  UserChooses(false, 3);
  ASSERT_EQ(machine.services().Start("Varnel Quivel"), 0u);
  machine.Settle();
  EXPECT_EQ(Read(kBalanced, true), 0u) << "still what the suspend wrote";
  EXPECT_EQ(Read(kBalanced, false), 3u) << "the user's";
  EXPECT_FALSE(SuspendRecord().has_value());
}

TEST_F(LidAction, TheStartLeavesHibernateWhenTheFeatureWasTurnedOffMeanwhile) {
  StopTheServiceInItsSleep();
  SetSetting("IsEnabled", 0);
  machine.PowerCut();
  machine.Boot();
  machine.Settle();
  ExpectActive(2, 2);
}

// A suspend whose write fails leaves a record of what it meant to change; the start finds the
// lines as they were and leaves them.
TEST_F(LidAction, ARecordWhoseWriteNeverHappenedChangesNothingAtTheNextStart) {
  StartService();
  machine.faults().Inject("PowerSchemeWrite", "", win::ERROR_ACCESS_DENIED);
  machine.power().Suspend();
  machine.Settle();
  machine.faults().Clear();
  ASSERT_TRUE(SuspendRecord().has_value());
  ExpectActive(0, 0);
  machine.PowerCut();
  machine.Boot();
  machine.Settle();
  ExpectActive(0, 0);
  EXPECT_FALSE(SuspendRecord().has_value());
}

// The service started while the machine slept: the resume notice comes without a suspend. It
// changes nothing, and the user's next change of the lid-close action is judged as ever.
TEST_F(LidAction, AResumeWithoutASuspendLeavesTheUsersNextChangeSeen) {
  StartService();
  machine.modules().ClearCalls();
  machine.power().SendResumeNotices(sim::Power::Wake::User);
  machine.Settle();
  for (const auto& call : machine.modules().Calls()) {
    EXPECT_EQ(call.function.find("Write"), std::string::npos) << call.function;
  }
  UserChooses(true, 1);
  EXPECT_EQ(IsEnabled(), 0u);
  EXPECT_EQ(Count("Revella disabled due to Lid close action change."), 1);
}

// The feature is switched off behind the service's back: "IsEnabled" was missing when the
// service started, so no watch was armed, and the user then writes 0. Removing the product still
// puts hibernate back wherever a scheme holds the installation's do nothing, and leaves alone
// what the user chose.
TEST_F(LidAction, UninstallRestoresHibernateWhereverTheInstallationsValueIsLeft) {
  ASSERT_TRUE(machine.registry().DeleteValue(quivel_test::kSettingsKey, "IsEnabled"));
  StartService();
  SetSetting("IsEnabled", 0);
  machine.Settle();
  ASSERT_EQ(Count("Revella disabled."), 0) << "nobody watched";
  const win::GUID saver = win::GUID_MAX_POWER_SAVINGS;
  ASSERT_EQ(store().WriteIndex(true, &saver, &win::GUID_SYSTEM_BUTTON_SUBGROUP,
                               &win::GUID_LIDCLOSE_ACTION, 3),
            0u);
  ASSERT_EQ(Run("/uninst"), 0u);
  for (const win::GUID& scheme : kSchemes) {
    SCOPED_TRACE(win::GuidToString(scheme));
    EXPECT_EQ(Read(scheme, true), scheme == saver ? 3u : 2u);
    EXPECT_EQ(Read(scheme, false), 2u);
  }
  EXPECT_EQ(machine.power().LidCloseAction(true), 2u);
  CloseLid();
  EXPECT_TRUE(machine.power().Hibernated());
}

class LidOperations : public quivel_test::QuivelMachine {
 protected:
  void SetUp() override {
    QuivelMachine::SetUp();
    scope_ = std::make_unique<sim::ProcessScope>(machine);
  }
  void Set(DWORD ac, DWORD dc) {
    auto& store = machine.Area<sim::PowerSchemes>();
    ASSERT_EQ(store.WriteIndex(true, &kBalanced, &win::GUID_SYSTEM_BUTTON_SUBGROUP,
                               &win::GUID_LIDCLOSE_ACTION, ac),
              0u);
    ASSERT_EQ(store.WriteIndex(false, &kBalanced, &win::GUID_SYSTEM_BUTTON_SUBGROUP,
                               &win::GUID_LIDCLOSE_ACTION, dc),
              0u);
  }
  std::size_t Writes() {
    std::size_t n = 0;
    for (const auto& call : machine.modules().Calls()) {
      if (call.function.find("Write") != std::string::npos) ++n;
    }
    return n;
  }
  std::unique_ptr<sim::ProcessScope> scope_;
};

TEST_F(LidOperations, CanOperateLooksAtThePowerSourcesAction) {
  struct Case {
    const char* name;
    win::BYTE line;
    DWORD ac;
    DWORD dc;
    DWORD existDam;
    bool expected;
  } cases[] = {
      {"battery, sleep on battery", 0, 0, 1, 0, false},
      {"mains, do nothing on mains", 1, 0, 1, 0, true},
      {"unknown source counts as mains", 255, 0, 1, 0, true},
      {"driver present", 1, 0, 0, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Set(c.ac, c.dc);
    machine.power().SetAcLine(c.line);
    machine.registry().SetDword("HKLM\\System\\CurrentControlSet\\services\\Quivel", "ExistDam",
                                c.existDam);
    CQuivelConfigTypeRW config;
    EXPECT_EQ(config.CanOperate(), c.expected);
  }
  // A power status that cannot be read counts as battery.
  Set(0, 1);
  machine.power().SetAcLine(1);
  machine.registry().SetDword("HKLM\\System\\CurrentControlSet\\services\\Quivel", "ExistDam", 0);
  machine.faults().Inject("GetSystemPowerStatus", "", win::ERROR_GEN_FAILURE);
  EXPECT_FALSE(CQuivelConfigTypeRW().CanOperate());
}

TEST_F(LidOperations, DoNothingNeedsBothPowerLines) {
  Set(0, 1);
  EXPECT_FALSE(IsLidActionDoNothing());
  Set(1, 0);
  EXPECT_FALSE(IsLidActionDoNothing());
  Set(0, 0);
  EXPECT_TRUE(IsLidActionDoNothing());
}

TEST_F(LidOperations, SetActiveLidActionWritesOnlyAChangeAndAppliesIt) {
  Set(0, 0);
  machine.modules().ClearCalls();
  EXPECT_FALSE(SetActiveLidAction(0));
  EXPECT_EQ(Writes(), 0u);
  EXPECT_TRUE(SetActiveLidAction(2));
  EXPECT_EQ(machine.power().LidCloseAction(true), 2u);
  EXPECT_EQ(machine.power().LidCloseAction(false), 2u);
}

TEST_F(LidOperations, AnActiveSchemeThatCannotBeReadLeavesTheProductsCarriedActionsAlone) {
  // With the fast-resume feature on, the active scheme's lid actions are the product's own.
  machine.registry().SetDword("HKLM\\SOFTWARE\\Varnel\\KELVOV\\ConfKeys\\Data\\Brisken",
                              "EnableBrisken", 1);
  machine.registry().SetDword("HKLM\\SOFTWARE\\Varnel\\Quivel\\Setup", "PhisicalDrive0IsSSD", 1);
  // Windows cannot say which scheme is active: no scheme counts as the active one.
  ASSERT_TRUE(machine.registry().DeleteValue(sim::kPowerSchemesKey, "ActivePowerScheme"));
  EXPECT_FALSE(SetActiveLidAction(2));
  const char* written = "HKLM\\SOFTWARE\\Wow6432Node\\Varnel\\KELVOV\\ConfKeys\\Data\\Brisken";
  for (const char* name : {"PostCarryactionAC", "PostCarryActionDC", "IsOrigLidCloseDoNothing"}) {
    EXPECT_FALSE(machine.registry().GetDword(written, name).has_value()) << name;
  }
}

TEST_F(LidOperations, SetEnabledFalseWritesHibernateToEverySchemeAndReappliesTheActive) {
  CQuivelConfigTypeRW config;
  config.SetEnabled(false);
  auto& store = machine.Area<sim::PowerSchemes>();
  for (const win::GUID& scheme : kSchemes) {
    for (bool ac : {true, false}) {
      DWORD v = 0;
      ASSERT_EQ(store.ReadIndex(ac, &scheme, &win::GUID_SYSTEM_BUTTON_SUBGROUP,
                                &win::GUID_LIDCLOSE_ACTION, v),
                0u);
      EXPECT_EQ(v, 2u);
    }
  }
  EXPECT_EQ(machine.power().LidCloseAction(false), 2u);
  // A store that refuses the writes: both failures are logged, the scheme is still applied.
  machine.faults().Inject("PowerSchemeWrite", "", win::ERROR_ACCESS_DENIED);
  config.SetEnabled(true);
  EXPECT_NE(Log().find("Cannot change AC settings of Lid close action"), std::string::npos);
  EXPECT_NE(Log().find("Cannot change DC settings of Lid close action"), std::string::npos);
}

// A lid-close action that group policy fixes is the administrator's: writing the feature's value
// over it is no failure and logs nothing, and the other power line still takes the value.
TEST_F(LidOperations, ALidCloseActionFixedByPolicyIsNoFailureToReport) {
  struct Case {
    const char* name;
    bool acFixed, dcFixed;
  };
  const Case cases[] = {
      {"mains fixed", true, false},
      {"battery fixed", false, true},
      {"both fixed", true, true},
  };
  const std::string policy =
      std::string(sim::kPowerPolicyKey) + "\\" + sim::SchemeKeyName(win::GUID_LIDCLOSE_ACTION);
  auto& store = machine.Area<sim::PowerSchemes>();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    machine.registry().DeleteKeyTree(policy);
    Set(1, 1);
    if (c.acFixed) machine.registry().SetDword(policy, "ACSettingIndex", 3);
    if (c.dcFixed) machine.registry().SetDword(policy, "DCSettingIndex", 3);
    CQuivelConfigTypeRW().SetEnabled(true);
    EXPECT_EQ(Log().find("Cannot change"), std::string::npos);
    for (bool ac : {true, false}) {
      DWORD v = 99;
      ASSERT_EQ(store.ReadIndex(ac, &kBalanced, &win::GUID_SYSTEM_BUTTON_SUBGROUP,
                                &win::GUID_LIDCLOSE_ACTION, v),
                0u);
      EXPECT_EQ(v, (ac ? c.acFixed : c.dcFixed) ? 3u : 0u) << (ac ? "mains" : "battery");
    }
  }
}

}  // namespace
