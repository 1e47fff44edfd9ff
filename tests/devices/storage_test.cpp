// The simulated laptop's disks and drives through the win/ layer: the list of drives and their
// kinds, volumes and physical drives opened with their rights and answering their requests, and
// their machine.ini sections.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "sim/devices/storage.h"
#include "sim/kernel/faults.h"
#include "sim/kernel/machine.h"
#include "sim/profiles/ini.h"
#include "sim/profiles/profile.h"
#include "win/device_io.h"
#include "win/files.h"
#include "win/sync.h"

namespace {

using namespace win;

// Asks for drives, volumes and disks through the Windows calls and compares the answers with what
// was put into sim::Storage. SetUp replaces the machine's built-in disk with three disks and four
// volumes. Most calls then run inside As, in a process under a chosen account, because the right
// to open a device depends on the account. The ini tests load, save and dump the same storage
// directly. A change made through storage() counts at once, even for a handle that is already
// open.
struct StorageTest : ::testing::Test {
  sim::Machine machine;
  sim::Storage& storage() { return machine.Area<sim::Storage>(); }

  // C: on an SSD, D: on a rotating disk, E: a memory stick, F: an optical drive.
  void SetUp() override {
    // A new machine already has disk 0 and C:, which would otherwise mix with the drives set here.
    storage().Clear();
    // Left at its defaults, among them number 0, which C: refers to below.
    sim::Disk ssd;
    sim::Disk hdd;
    hdd.number = 1;
    hdd.media = sim::DiskMedia::Hdd;
    hdd.sizeGiB = 1000;
    sim::Disk stick;
    stick.number = 2;
    stick.bus = sim::DiskBus::Usb;
    stick.removable = true;
    for (const auto& disk : {ssd, hdd, stick}) ASSERT_TRUE(storage().SetDisk(disk));
    // The second field is the disk's number. A kind of 0 lets the drive take its kind from that
    // disk, so E: on the stick becomes removable, while F: has no disk and must state its own.
    ASSERT_TRUE(storage().SetVolume({'C', 0, 0}));
    ASSERT_TRUE(storage().SetVolume({'D', 1, 0}));
    // The lower-case letter is deliberate input: the drive is listed as E: all the same.
    ASSERT_TRUE(storage().SetVolume({'e', 2, 0}));
    ASSERT_TRUE(storage().SetVolume({'F', std::nullopt, DRIVE_CDROM}));
  }

  // The body returns nothing, which lets it use ASSERT; the outer lambda supplies the exit code
  // that RunProcess expects. A failed ASSERT leaves only the body, and the test goes on after As.
  template <class Body>
  void As(sim::Account account, Body body) {
    sim::ProcessSpec setup;
    setup.imagePath = "C:\\Windows\\Temp\\probe.exe";
    setup.account = account;
    machine.RunProcess(setup, [&] {
      body();
      return 0u;
    });
  }

  // The error of opening `path` with `access`, 0 when it opened.
  DWORD OpenError(const char* path, DWORD access) {
    ScopedHandle handle(CreateFile(path, access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                   OPEN_EXISTING, 0, nullptr));
    // The error is read before the handle's destructor runs, which could change it.
    return handle.IsValid() ? 0 : GetLastError();
  }
};

TEST_F(StorageTest, TheDriveListFollowsTheSizeRulesOfWindows) {
  As(sim::Account::User, [&] {
    // Four roots of three characters and a null each make 4 * 4 = 16. The length is passed because
    // the string would otherwise end at its first null.
    const std::string expected("C:\\\0D:\\\0E:\\\0F:\\\0", 16);
    EXPECT_EQ(GetLogicalDriveStrings(0, nullptr), 17u) << "the size needed, final null included";
    // The filler shows which bytes were written: none in the short call, and none past index 16 in
    // the full one.
    std::vector<char> buffer(32, 'x');
    EXPECT_EQ(GetLogicalDriveStrings(16, buffer.data()), 17u) << "one short";
    EXPECT_EQ(buffer[0], 'x') << "nothing written";
    // The two results count differently. A buffer that is too small is told the size needed with
    // the final null, 17, and a successful call returns the characters copied without it, 16.
    EXPECT_EQ(GetLogicalDriveStrings(17, buffer.data()), 16u);
    EXPECT_EQ(std::string(buffer.data(), 17), expected + std::string(1, '\0'));
    EXPECT_EQ(buffer[17], 'x');
  });
}

TEST_F(StorageTest, EachDriveHasItsKind) {
  ASSERT_TRUE(storage().SetVolume({'Z', std::nullopt, DRIVE_REMOTE}));
  struct Case {
    const char* root;
    UINT type;
  };
  // Only a root names a drive. The slash may lean either way or be missing, but a folder or an
  // empty string gets the same answer as a letter that is not there.
  const Case cases[] = {
      {"C:\\", DRIVE_FIXED},  {"c:/", DRIVE_FIXED},        {"C:", DRIVE_FIXED},
      {"D:\\", DRIVE_FIXED},  {"E:\\", DRIVE_REMOVABLE},   {"F:\\", DRIVE_CDROM},
      {"Z:\\", DRIVE_REMOTE}, {"Q:\\", DRIVE_NO_ROOT_DIR}, {"C:\\Windows", DRIVE_NO_ROOT_DIR},
      {"", DRIVE_NO_ROOT_DIR}};
  As(sim::Account::User, [&] {
    for (const auto& c : cases) EXPECT_EQ(GetDriveType(c.root), c.type) << c.root;
    // Passed as text, this folder is no root in the table above. As the current directory it only
    // supplies its drive, C:.
    ASSERT_TRUE(SetCurrentDirectory("C:\\Windows"));
    EXPECT_EQ(GetDriveType(nullptr), DRIVE_FIXED) << "the current directory's drive";
  });
}

TEST_F(StorageTest, RawAccessToVolumesAndDisksIsForAdministrators) {
  // admin and user hold the expected error for each kind of account, with 0 for a successful open.
  struct Case {
    const char* path;
    DWORD access;
    DWORD admin;
    DWORD user;
  };
  // The requested access decides. Access 0 and FILE_READ_ATTRIBUTES ask for no data and open for a
  // plain user, while GENERIC_READ does not. Names match in either case, but PhysicalDrive01 is
  // not another spelling of PhysicalDrive1.
  const Case cases[] = {
      {"\\\\.\\C:", GENERIC_READ, 0, ERROR_ACCESS_DENIED},
      {"\\\\.\\c:", 0, 0, 0},
      {"\\\\.\\PhysicalDrive1", GENERIC_READ | GENERIC_WRITE, 0, ERROR_ACCESS_DENIED},
      {"\\\\.\\physicaldrive1", FILE_READ_ATTRIBUTES, 0, 0},
      {"\\\\.\\F:", GENERIC_READ, 0, ERROR_ACCESS_DENIED},
      {"\\\\.\\Q:", 0, ERROR_FILE_NOT_FOUND, ERROR_FILE_NOT_FOUND},
      {"\\\\.\\PhysicalDrive3", 0, ERROR_FILE_NOT_FOUND, ERROR_FILE_NOT_FOUND},
      {"\\\\.\\PhysicalDrive01", 0, ERROR_FILE_NOT_FOUND, ERROR_FILE_NOT_FOUND},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    As(sim::Account::Administrator, [&] { EXPECT_EQ(OpenError(c.path, c.access), c.admin); });
    As(sim::Account::LocalSystem, [&] { EXPECT_EQ(OpenError(c.path, c.access), c.admin); });
    As(sim::Account::User, [&] { EXPECT_EQ(OpenError(c.path, c.access), c.user); });
  }
}

TEST_F(StorageTest, AVolumeNamesItsDiskAndADiskTellsWhetherItTakesTrim) {
  As(sim::Account::Administrator, [&] {
    // The volume's extent.
    ScopedHandle d(CreateFile("\\\\.\\D:", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, 0, nullptr));
    ASSERT_TRUE(d.IsValid());
    VOLUME_DISK_EXTENTS extents;
    // A value that no request here returns, so the later checks show that the call wrote it.
    DWORD returned = 99;
    ASSERT_TRUE(DeviceIoControl(d.Get(), IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS, nullptr, 0, &extents,
                                sizeof extents, &returned, nullptr));
    // The count takes 4 bytes and 4 of padding, and one extent takes 24, which makes 32. The
    // 24-byte buffer further down is therefore 8 bytes short.
    EXPECT_EQ(returned, 32u);
    EXPECT_EQ(extents.NumberOfDiskExtents, 1u);
    EXPECT_EQ(extents.Extents[0].DiskNumber, 1u);
    // Start plus length reaches the end of the disk, the 1000 GiB given in SetUp. The LL keeps the
    // product from overflowing 32 bits.
    EXPECT_EQ(extents.Extents[0].StartingOffset + extents.Extents[0].ExtentLength,
              1000LL * 1024 * 1024 * 1024);
    EXPECT_FALSE(DeviceIoControl(d.Get(), IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS, nullptr, 0,
                                 &extents, 24, &returned, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    // An optical drive lies on no disk.
    ScopedHandle f(CreateFile("\\\\.\\F:", 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, 0, nullptr));
    EXPECT_FALSE(DeviceIoControl(f.Get(), IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS, nullptr, 0,
                                 &extents, sizeof extents, &returned, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_FUNCTION);

    // TRIM: the SSD takes it, the rotating disk does not.
    for (const auto& [disk, trimEnabled] :
         {std::pair{"\\\\.\\PhysicalDrive0", 1}, std::pair{"\\\\.\\PhysicalDrive1", 0}}) {
      SCOPED_TRACE(disk);
      // Access 0 is enough, since the property query reads no data from the disk.
      ScopedHandle h(CreateFile(disk, 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                0, nullptr));
      STORAGE_PROPERTY_QUERY query;
      query.PropertyId = StorageDeviceTrimProperty;
      DEVICE_TRIM_DESCRIPTOR trim;
      ASSERT_TRUE(DeviceIoControl(h.Get(), IOCTL_STORAGE_QUERY_PROPERTY, &query, sizeof query,
                                  &trim, sizeof trim, &returned, nullptr));
      // Version and Size take 4 bytes each, and the flag with its padding another 4. Version holds
      // the structure's size, hence the same number.
      EXPECT_EQ(returned, 12u);
      EXPECT_EQ(trim.Version, 12u);
      EXPECT_EQ(trim.TrimEnabled, trimEnabled);
    }
  });
}

TEST_F(StorageTest, BadPropertyQueriesAndVanishedDevicesFail) {
  As(sim::Account::Administrator, [&] {
    ScopedHandle disk(
        CreateFile("\\\\.\\PhysicalDrive1", 0, 0, nullptr, OPEN_EXISTING, 0, nullptr));
    ASSERT_TRUE(disk.IsValid());
    STORAGE_PROPERTY_QUERY query;
    query.PropertyId = StorageDeviceTrimProperty;
    DEVICE_TRIM_DESCRIPTOR trim;
    DWORD returned = 99;
    struct Case {
      const char* name;
      DWORD property;
      DWORD queryType;
      DWORD inSize;
      DWORD outSize;
      BOOL ok;
      DWORD error;
      DWORD returned;
    };
    // Query and descriptor are 12 bytes each. Room for 8 bytes still takes Version and Size, so
    // that call succeeds with a shortened answer, while 4 bytes cannot hold both. A query of 4
    // bytes ends before its type. Asking whether the property exists succeeds without returning
    // any data.
    const Case cases[] = {
        {"exists", StorageDeviceTrimProperty, PropertyExistsQuery, 12, 12, TRUE, 0, 0},
        {"version and size only", StorageDeviceTrimProperty, PropertyStandardQuery, 12, 8, TRUE, 0,
         8},
        {"no room for the header", StorageDeviceTrimProperty, PropertyStandardQuery, 12, 4, FALSE,
         ERROR_INSUFFICIENT_BUFFER, 0},
        {"short query", StorageDeviceTrimProperty, PropertyStandardQuery, 4, 12, FALSE,
         ERROR_INVALID_PARAMETER, 0},
        {"unknown query type", StorageDeviceTrimProperty, 7, 12, 12, FALSE, ERROR_INVALID_PARAMETER,
         0},
        {"another property", 3, PropertyStandardQuery, 12, 12, FALSE, ERROR_NOT_SUPPORTED, 0},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      query.PropertyId = c.property;
      query.QueryType = c.queryType;
      SetLastError(0);
      EXPECT_EQ(DeviceIoControl(disk.Get(), IOCTL_STORAGE_QUERY_PROPERTY, &query, c.inSize, &trim,
                                c.outSize, &returned, nullptr),
                c.ok);
      // A successful call need not reset the last error, so it is compared only after a failure.
      if (!c.ok) {
        EXPECT_EQ(GetLastError(), c.error);
      }
      EXPECT_EQ(returned, c.returned);
    }
    // A disk that goes away under an open handle.
    ASSERT_TRUE(storage().RemoveDisk(1));
    // The last case left another property in the query. With a valid one restored, the missing
    // disk is the only reason to fail.
    query.PropertyId = StorageDeviceTrimProperty;
    query.QueryType = PropertyStandardQuery;
    EXPECT_FALSE(DeviceIoControl(disk.Get(), IOCTL_STORAGE_QUERY_PROPERTY, &query, sizeof query,
                                 &trim, sizeof trim, &returned, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(GetDriveType("D:\\"), DRIVE_NO_ROOT_DIR) << "its drive went with it";
  });
}

TEST_F(StorageTest, TheProfileListsDisksAndDrivesAndNamesWhatIsWrong) {
  sim::Ini ini;
  std::string error;
  const char* text =
      "[disk.0]\nmedia = hdd\nbus = sata\n"
      "[disk.1]\nmedia = ssd\nbus = usb\nremovable = 1\nsizeGiB = 64\n"
      "[volume.C]\ndisk = 0\n[volume.E]\ndisk = 1\n[volume.F]\ntype = cdrom\n";
  ASSERT_TRUE(ini.Parse(text, error)) << error;
  ASSERT_TRUE(storage().LoadIni(ini, error)) << error;
  // Loading replaced the drives from SetUp, so D: is gone. E: states no type in the text and is
  // removable because disk 1 is.
  EXPECT_EQ(storage().Dump(),
            "disk 0 hdd sata internal; disk 1 ssd usb external removable; C: fixed disk 0; "
            "E: removable disk 1; F: cdrom");
  // What is saved reads back the same.
  sim::Ini saved;
  storage().SaveIni(saved);
  // A second machine is used so that a value lost in saving cannot be hidden by what the first one
  // still holds.
  sim::Machine other;
  ASSERT_TRUE(other.Area<sim::Storage>().LoadIni(saved, error)) << error;
  EXPECT_EQ(other.Area<sim::Storage>().Disks(), storage().Disks());
  EXPECT_EQ(other.Area<sim::Storage>().Volumes(), storage().Volumes());

  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"[disk.0]\nmedia = flash\n", "machine.ini:2: bad value 'flash' for media"},
      {"[disk.x]\n", "machine.ini:1: bad section [disk.x]"},
      {"[disk.0]\nspeed = 7200\n", "machine.ini:2: unknown key 'speed' in [disk.0]"},
      {"[volume.C]\ndisk = 1\n", "machine.ini:2: no [disk.1] for drive C:"},
      {"[volume.CD]\ntype = cdrom\n", "machine.ini:1: bad section [volume.CD]"},
      {"[disk.0]\n[volume.C]\n", "machine.ini:2: [volume.C] needs either disk or type"},
      {"[disk.0]\n[volume.C]\ndisk = 0\ntype = cdrom\n",
       "machine.ini:2: [volume.C] needs either disk or type"},
      {"[volume.D]\ntype = fixed\n", "machine.ini:2: bad value 'fixed' for type"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    sim::Ini bad;
    ASSERT_TRUE(bad.Parse(c.text, error)) << error;
    // Parse was given the same string, so it is emptied to leave only what LoadIni writes.
    error.clear();
    EXPECT_FALSE(storage().LoadIni(bad, error));
    // Only the start of the message is compared, so it may go on after the expected text.
    EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
  }
  // C:, E: and F: from the first text are still there, although several of the refused texts began
  // with a valid disk section.
  EXPECT_EQ(storage().Volumes().size(), 3u) << "a refused section changes nothing";
}

TEST_F(StorageTest, TheBuiltInProfilesSayWhatTheirDrivesAre) {
  struct Case {
    const char* profile;
    sim::DiskMedia media;
    const char* optical;  // the optical drive's root, or null
  };
  // A null root means that the optical drive is not checked for that profile.
  const Case cases[] = {{"default", sim::DiskMedia::Ssd, nullptr},
                        {"hdd-shock", sim::DiskMedia::Hdd, nullptr},
                        {"bay-optical", sim::DiskMedia::Ssd, "E:\\"},
                        {"usb-optical", sim::DiskMedia::Ssd, "F:\\"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.profile);
    // Each profile gets its own machine, as the fixture's already holds the drives from SetUp.
    sim::Machine m;
    std::string error;
    ASSERT_TRUE(sim::LoadProfile(m, sim::ResolveProfile(c.profile), error)) << error;
    auto& s = m.Area<sim::Storage>();
    ASSERT_EQ(s.Disks().size(), 1u);
    EXPECT_EQ(s.Disks()[0].media, c.media);
    EXPECT_TRUE(s.Disks()[0].Internal());
    EXPECT_EQ(s.DriveType('C'), DRIVE_FIXED);
    if (c.optical != nullptr) {
      EXPECT_EQ(s.DriveType(c.optical[0]), DRIVE_CDROM);
    }
  }
  // A machine made without a profile is the default laptop too.
  sim::Machine bare;
  // SetUp changed only the fixture's machine, so this one still shows what a machine starts with.
  EXPECT_EQ(bare.Area<sim::Storage>().Dump(), "disk 0 ssd sata internal; C: fixed disk 0");
}

}  // namespace
