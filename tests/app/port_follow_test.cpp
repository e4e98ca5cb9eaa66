// The chosen port follows its USB adapter: at start-up and when the list is dropped down, a
// stored port name that is gone or now belongs to another adapter gives way to the stored
// adapter's port; settings of an older version choose by name; two fitting adapters are no
// guess. The command line's --port selectors choose through the same core.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/shell.h"
#include "platform/user_settings.h"
#include "serial/port_choice.h"
#include "tests/app/scripted_window.h"
#include "tests/support/fake_device_list.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"
#include "tests/support/virtual_clock.h"

namespace {

// An adapter as the list shows it: its port name and identity ("" for a port not on USB).
struct Plugged {
  const char* port;
  const char* adapter;  // "vendor:product:serial"
};

constexpr const char* kA = "0403:6001:AAAA";
constexpr const char* kB = "0403:6001:BBBB";
constexpr const char* kNoSerial = "1a86:7523:";  // two of these cannot be told apart

class PortFollowTest : public ::testing::Test {
 protected:
  ~PortFollowTest() override {
    if (started_) ShellClose(&shell);
  }
  void Plug(const std::vector<Plugged>& ports) {
    list.devices.clear();
    for (const Plugged& p : ports) {
      const std::string id = p.adapter;
      if (id.empty()) {
        list.Add(p.port, 1, "");
        continue;
      }
      const size_t a = id.find(':'), b = id.find(':', a + 1);
      list.AddUsb(p.port, id.substr(0, a), id.substr(a + 1, b - a - 1), id.substr(b + 1),
                  std::string("USB Serial (") + p.port + ")", "",
                  std::string("pci-0000:00:14.0-usb-0:") + p.port + ":1.0");
    }
  }
  void Store(const char* port, const char* adapter) {
    platform::UserSettings stored;
    stored.hasCommPort = port != nullptr;
    stored.commPort = port ? port : "";
    stored.commPortAdapter = adapter;
    ASSERT_EQ(platform::WriteUserSettings(stored), 1);
  }
  void Start() {
    ShellStartUp(&shell, &window, kProductConfiguration, {});
    started_ = true;
  }

  testing_support::TempDir dir;
  testing_support::ScopedEnv config{"XDG_CONFIG_HOME", dir.Path("config").c_str()};
  testing_support::ScopedEnv data{"XDG_DATA_HOME", dir.Path("data").c_str()};
  testing_support::VirtualClock clock;
  testing_support::FakeDeviceList list;
  app_test::ScriptedWindow window;
  Shell shell;

 private:
  bool started_ = false;
};

TEST_F(PortFollowTest, TheStoredChoiceAtStartUpAndWhatIsKeptForTheNextRun) {
  struct Case {
    const char* name;
    std::vector<Plugged> list;
    const char* storedPort;  // null: nothing stored
    const char* storedAdapter;
    uint32_t index;  // the entry chosen
    PortFollow follow;
    std::vector<uint32_t> candidates;
  };
  const Case cases[] = {
      {"NamePresentSameAdapter",
       {{"ttyUSB0", kA}, {"ttyUSB1", kB}},
       "ttyUSB1",
       kB,
       1,
       PortFollow::kStoredPort,
       {}},
      {"NameMissingAdapterMoved",
       {{"ttyS0", ""}, {"ttyUSB0", kB}, {"ttyUSB1", kA}},
       "ttyUSB3",
       kA,
       2,
       PortFollow::kFollowed,
       {}},
      {"NameReusedByAnotherAdapter",
       {{"ttyUSB0", kB}, {"ttyUSB1", kA}},
       "ttyUSB0",
       kA,
       1,
       PortFollow::kFollowed,
       {}},
      {"OlderSettingsNamePresent",
       {{"ttyUSB0", kB}, {"ttyUSB1", kA}},
       "ttyUSB1",
       "",
       1,
       PortFollow::kStoredPort,
       {}},
      {"OlderSettingsNameMissing",
       {{"ttyUSB0", kB}, {"ttyUSB1", kA}},
       "ttyUSB7",
       "",
       0,
       PortFollow::kDefault,
       {}},
      {"NotUsbStoredByName",
       {{"ttyS0", ""}, {"ttyS1", ""}},
       "ttyS1",
       "",
       1,
       PortFollow::kStoredPort,
       {}},
      {"AdapterAbsentNameReused",
       {{"ttyUSB0", kB}},
       "ttyUSB0",
       kA,
       0,
       PortFollow::kAdapterMissing,
       {}},
      {"TwoAdaptersMatchNeitherByName",
       {{"ttyUSB0", kNoSerial}, {"ttyUSB1", kNoSerial}},
       "ttyUSB4",
       kNoSerial,
       0,
       PortFollow::kAmbiguous,
       {0, 1}},
      {"TwoAdaptersMatchOneByName",
       {{"ttyUSB0", kNoSerial}, {"ttyUSB1", kNoSerial}},
       "ttyUSB1",
       kNoSerial,
       1,
       PortFollow::kStoredPort,
       {}},
      {"NothingStored",
       {{"ttyUSB0", kB}, {"ttyUSB1", kA}},
       nullptr,
       "",
       0,
       PortFollow::kDefault,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Plug(c.list);
    Store(c.storedPort, c.storedAdapter);
    Shell s;
    ShellStartUp(&s, &window, kProductConfiguration, {});
    EXPECT_EQ(s.portIndex, c.index);
    EXPECT_EQ(s.commPortName, c.list[c.index].port);
    EXPECT_EQ(s.commPortAdapter, c.list[c.index].adapter);
    EXPECT_EQ(s.portFollow, c.follow);
    EXPECT_EQ(s.portCandidates, c.candidates);
    // What the window shows: every port, the chosen one selected.
    EXPECT_EQ(s.portItems.size(), c.list.size());
    ShellClose(&s);
    const platform::UserSettings kept = platform::ReadUserSettings();
    EXPECT_EQ(kept.commPort, c.list[c.index].port);
    EXPECT_EQ(kept.commPortAdapter, c.list[c.index].adapter);
  }
}

// The adapter is unplugged and plugged in again while the window is open, and comes back under
// another name: opening the list finds it there.
TEST_F(PortFollowTest, TheDropDownFollowsTheChosenAdapterToItsNewName) {
  Plug({{"ttyUSB0", kA}});
  Start();
  ASSERT_EQ(shell.commPortName, "ttyUSB0");
  Plug({{"ttyUSB0", kB}, {"ttyUSB1", kA}});
  PortListDropDown(&shell);
  EXPECT_EQ(shell.portIndex, 1u);
  EXPECT_EQ(shell.commPortName, "ttyUSB1");
  EXPECT_EQ(shell.portFollow, PortFollow::kFollowed);
  EXPECT_EQ(shell.portItems[shell.portIndex], "ttyUSB1 USB Serial");
  // Gone altogether: the selection and the chosen name stay as they were.
  Plug({{"ttyUSB0", kB}});
  PortListDropDown(&shell);
  EXPECT_EQ(shell.portFollow, PortFollow::kAdapterMissing);
  EXPECT_EQ(shell.portIndex, 0u);
  EXPECT_EQ(shell.commPortName, "ttyUSB1");
  // Picking a port takes its adapter with it.
  PortListChange(&shell, 0);
  EXPECT_EQ(shell.commPortAdapter, kB);
}

TEST_F(PortFollowTest, PortSelectorsChooseOneAdapterOrSayWhichFit) {
  Plug({{"ttyUSB0", kNoSerial}, {"ttyUSB1", kNoSerial}, {"ttyUSB2", kA}});
  Start();
  std::string problem;
  EXPECT_EQ(ChoosePort(&shell, "usb:AAAA", &problem), 1);
  EXPECT_EQ(shell.commPortName, "ttyUSB2");
  EXPECT_EQ(shell.commPortAdapter, kA);
  EXPECT_EQ(ChoosePort(&shell, "/dev/serial/by-path/pci-0000:00:14.0-usb-0:ttyUSB1:1.0", &problem),
            1);
  EXPECT_EQ(shell.commPortName, "ttyUSB1");
  EXPECT_EQ(ChoosePort(&shell, "/tmp/sim-port", &problem), 1);  // not listed: as given
  EXPECT_EQ(shell.commPortName, "/tmp/sim-port");
  EXPECT_EQ(shell.commPortAdapter, "");

  Plug({{"ttyUSB0", "0403:6001:SAME"}, {"ttyUSB1", "0403:6001:SAME"}});
  PortListDropDown(&shell);
  EXPECT_EQ(ChoosePort(&shell, "usb:SAME", &problem), kPortSelectorAmbiguous);
  EXPECT_EQ(problem,
            "usb:SAME fits 2 adapters: ttyUSB0 (0403:6001, serial SAME, "
            "/dev/serial/by-path/pci-0000:00:14.0-usb-0:ttyUSB0:1.0); ttyUSB1 (0403:6001, serial "
            "SAME, /dev/serial/by-path/pci-0000:00:14.0-usb-0:ttyUSB1:1.0); name one by its port "
            "or its by-path link");
  EXPECT_EQ(shell.commPortName, "/tmp/sim-port");  // unchanged
  EXPECT_EQ(ChoosePort(&shell, "usb:OTHER", &problem), kPortSelectorUnmatched);
  EXPECT_EQ(problem,
            "no USB adapter with serial number \"OTHER\" is plugged in (quorbsl-cli ports lists "
            "the adapters)");
}

}  // namespace
