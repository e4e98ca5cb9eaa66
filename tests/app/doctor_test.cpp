// quorbsl-cli doctor's checks on a prepared machine: a healthy one finds nothing, and each
// finding appears, with its next step, on a machine that has that one thing wrong.
#include "app/doctor.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "platform/user_settings.h"
#include "tests/support/fake_serial_port.h"
#include "tests/support/fake_system_root.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace {

using testing_support::FakeAdapter;
using testing_support::FakeLine;
using testing_support::FakeSystemRoot;

// This user is never the owner of the stand-in nodes, and the nodes' group is "dialout".
const uint32_t kUid = static_cast<uint32_t>(getuid()) + 1;
// The node group's id, with the user's own primary group one above it so the two never coincide.
const uint32_t kDialout = FakeSystemRoot::NodeGroup();
const uint32_t kPrimary = kDialout + 1;

// /etc/group text in which the test user is in the node group or, when the flag is false, only in
// its own primary group.
std::string Group(bool aliceInDialout) {
  return "dialout:x:" + std::to_string(kDialout) + ":bob" + (aliceInDialout ? ",alice" : "") +
         "\nalice:x:" + std::to_string(kPrimary) + ":\n";
}

// A machine on which nothing is in the way: an FTDI adapter on ttyUSB0 whose latency timer
// the driver's low-latency mode brings to 1 ms, a user in its group, no ModemManager, no brltty.
void Healthy(const FakeSystemRoot& root, FakeLine* line) {
  root.Plug(FakeAdapter{});
  // The session's groups include the node group, matching /etc/group, so the membership is already
  // active.
  root.Self(kUid, kPrimary, {kDialout, kPrimary});
  root.File("/etc/passwd", "alice:x:" + std::to_string(kUid) + ":" + std::to_string(kPrimary) +
                               "::/home/alice:/bin/bash\n");
  root.File("/etc/group", Group(true));
  root.Process(500, "systemd-udevd", {});
  // The fake line's low-latency answer: the mode took effect, no error, and a 1 ms timer while the
  // port is held.
  line->lowLatency = {platform::LowLatency::kOn, 0, 1};
}

// Members are built in order: the temp dir before the environment override that points
// XDG_CONFIG_HOME into it, and the line before the opener that sends port opens to it.
class DoctorTest : public ::testing::Test {
 protected:
  testing_support::TempDir dir;
  testing_support::ScopedEnv config{"XDG_CONFIG_HOME", dir.Path("config").c_str()};
  FakeLine line;
  testing_support::ScopedFakeOpener opener{line};
};

// The first finding of that check, or nullptr when the report has none.
const Finding* Find(const DoctorReport& r, const std::string& check) {
  for (const Finding& f : r.findings)
    if (f.check == check) return &f;
  return nullptr;
}

// One line per finding, attached to failing expectations so the whole report is shown.
std::string Show(const DoctorReport& r) {
  std::string t;
  for (const Finding& f : r.findings)
    t += f.check + " " + VerdictName(f.verdict) + " " + f.found + " | " + f.fix + "\n";
  return t;
}

TEST_F(DoctorTest, AHealthyMachineHasNoFinding) {
  FakeSystemRoot root(FakeSystemRoot::kItsOwnPortList);
  Healthy(root, &line);
  const DoctorReport r = RunDoctor("");
  EXPECT_EQ(r.port, "ttyUSB0");
  EXPECT_FALSE(r.Blocks());
  // A healthy run is expected to report exactly these seven checks, in this order, each OK with no
  // fix.
  const std::vector<std::string> checks = {"port",   "access",  "holder",  "modemmanager",
                                           "brltty", "latency", "adapters"};
  ASSERT_EQ(r.findings.size(), checks.size()) << Show(r);
  for (size_t i = 0; i < checks.size(); ++i) {
    EXPECT_EQ(r.findings[i].check, checks[i]);
    EXPECT_EQ(r.findings[i].verdict, Verdict::kOk) << Show(r);
    EXPECT_EQ(r.findings[i].fix, "") << Show(r);
  }
  EXPECT_EQ(Find(r, "access")->found,
            "/dev/ttyUSB0 belongs to group dialout (mode 0660), and you are in dialout");
  EXPECT_EQ(
      Find(r, "latency")->found,
      "the adapter's latency timer reads 16 ms at rest and 1 ms while QuorBSL holds the port");
  // The doctor is expected to open the port once and close it again.
  EXPECT_EQ(line.opens, 1);  // opened once, as an update opens it
  EXPECT_FALSE(line.isOpen);
}

TEST_F(DoctorTest, EachFindingWithItsNextStep) {
  struct Case {
    const char* name;
    std::function<void(const FakeSystemRoot&, FakeLine*)> spoil;
    const char* check;
    Verdict verdict;
    const char* found;  // a part of what it found
    const char* fix;    // a part of the next step
  };
  // Each case starts from the healthy machine and changes one thing; found and fix are matched as
  // parts of the finding's text.
  const Case cases[] = {
      {"NotInTheGroup",
       [](const FakeSystemRoot& r, FakeLine*) {
         r.File("/etc/group", Group(false));
         // The session's groups lack the node group while /etc/group also omits the user.
         r.Self(kUid, kPrimary, {kPrimary});
       },
       "access", Verdict::kProblem,
       "belongs to group dialout (mode 0660), and alice is not in dialout",
       "sudo usermod -aG dialout alice, then log out and back in"},
      {"MembershipNotYetActive",
       [](const FakeSystemRoot& r, FakeLine*) { r.Self(kUid, kPrimary, {kPrimary}); }, "access",
       Verdict::kProblem, "alice was added to dialout after this session began",
       "log out and back in (or, in this shell only: newgrp dialout)"},
      {"NoGroupMayUseIt", [](const FakeSystemRoot& r, FakeLine*) { r.Node("/dev/ttyUSB0", 0600); },
       "access", Verdict::kProblem, "its mode lets no group use it",
       "sudo chgrp dialout /dev/ttyUSB0 && sudo chmod 0660 /dev/ttyUSB0"},
      {"HeldByAnotherProgram",
       [](const FakeSystemRoot& r, FakeLine*) { r.Process(4242, "minicom", {"/dev/ttyUSB0"}); },
       "holder", Verdict::kProblem, "held by minicom (process 4242)",
       "close minicom (or end it: kill 4242)"},
      {"HeldByAnotherUsersProgram",
       [](const FakeSystemRoot&, FakeLine* l) { l->openError = platform::kOpenInUse; }, "holder",
       Verdict::kProblem, "cannot see", "sudo fuser -v /dev/ttyUSB0 names it"},
      {"ModemManagerWithoutAnIgnoreRule",
       [](const FakeSystemRoot& r, FakeLine*) { r.Process(612, "ModemManager", {}); },
       "modemmanager", Verdict::kWarning,
       "no udev rule tells it to leave 0403:6001 (FTDI FT232R) alone",
       "ATTRS{idVendor}==\"0403\", ATTRS{idProduct}==\"6001\", ENV{ID_MM_DEVICE_IGNORE}=\"1\"' | "
       "sudo tee /etc/udev/rules.d/61-quorbsl-local.rules"},
      {"ModemManagerWithAnIgnoreRule",
       [](const FakeSystemRoot& r, FakeLine*) {
         r.Process(612, "ModemManager", {});
         r.File("/usr/lib/udev/rules.d/60-quorbsl.rules",
                "# Quorvan adapters\n"
                "ACTION!=\"add|change\", GOTO=\"quorbsl_end\"\n"
                "SUBSYSTEMS==\"usb\", ATTRS{idVendor}==\"0403\", \\\n"
                "  ATTRS{idProduct}==\"6001|8414\", ENV{ID_MM_DEVICE_IGNORE}=\"1\", "
                "GROUP=\"dialout\", MODE=\"0660\"\n"
                "LABEL=\"quorbsl_end\"\n");
       },
       "modemmanager", Verdict::kOk,
       "/usr/lib/udev/rules.d/60-quorbsl.rules, line 3 tells it to leave this adapter alone", ""},
      {"BrlttyClaimsTheAdapter",
       [](const FakeSystemRoot& r, FakeLine*) {
         r.File("/usr/bin/brltty", "");
         // The PRODUCT value writes the vendor without its leading zero and still counts as
         // matching this adapter.
         r.File("/usr/lib/udev/rules.d/85-brltty.rules",
                "# Device: 0403:6001\n"
                "ENV{PRODUCT}==\"403/6001/*\", ENV{BRLTTY_BRAILLE_DRIVER}=\"sk\", "
                "GOTO=\"brltty_usb_run\"\n");
       },
       "brltty", Verdict::kWarning,
       "85-brltty.rules, line 2 claims adapters like this one (0403:6001 (FTDI FT232R))",
       "sudo apt remove brltty (if no braille display is used here), or mask its rules: sudo ln "
       "-s /dev/null /etc/udev/rules.d/85-brltty.rules"},
      {"BrlttyClaimsOtherBridgesOnly",
       [](const FakeSystemRoot& r, FakeLine*) {
         r.File("/usr/bin/brltty", "");
         // This rule names a different vendor and product, so it claims nothing here.
         r.File("/usr/lib/udev/rules.d/85-brltty.rules",
                "ENV{PRODUCT}==\"1a86/7523/*\", ENV{BRLTTY_BRAILLE_DRIVER}=\"bm\"\n");
       },
       "brltty", Verdict::kOk, "its udev rules claim no adapter like this one", ""},
      {"LatencyTimerStaysHigh",
       [](const FakeSystemRoot&, FakeLine* l) {
         // A refused low-latency mode with -EPERM and the timer left at 16 ms; the finding is
         // expected to show the error as 1.
         l->lowLatency = {platform::LowLatency::kRefused, -EPERM, 16};
       },
       "latency", Verdict::kWarning,
       "reads 16 ms even while QuorBSL holds the port: every answer of an update may wait that "
       "long (the driver refused low-latency mode: error 1)",
       "echo 1 | sudo tee /sys/bus/usb-serial/devices/ttyUSB0/latency_timer"},
      {"AdapterWithoutATimer",
       [](const FakeSystemRoot& r, FakeLine*) {
         // Without the timer file in sysfs the latency check is expected to be OK, not a warning.
         std::filesystem::remove(
             r.Path("/sys/devices/pci0000:00/0000:00:14.0/usb1/1-2/1-2:1.0/ttyUSB0/latency_timer"));
       },
       "latency", Verdict::kOk, "the adapter shows no latency timer", ""},
      {"StoredAdapterNotPluggedIn",
       [](const FakeSystemRoot&, FakeLine*) {
         // Saved through the user settings, which the fixture's XDG_CONFIG_HOME puts in the temp
         // dir, naming an adapter the fake machine does not have.
         platform::UserSettings s;
         s.hasCommPort = true;
         s.commPort = "ttyUSB3";
         s.commPortAdapter = "0403:6001:ZZZZ";
         platform::WriteUserSettings(s);
       },
       "port", Verdict::kProblem,
       "the adapter of the last update (0403:6001:ZZZZ, then ttyUSB3) is not plugged in",
       "plug it in, or name the port to use with --port"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Reset the line and remove the saved settings so one case's changes cannot carry into the
    // next; each case also gets a fresh fake root.
    line = FakeLine();
    std::filesystem::remove_all(dir.Path("config"));
    FakeSystemRoot root(FakeSystemRoot::kItsOwnPortList);
    Healthy(root, &line);
    c.spoil(root, &line);
    const DoctorReport r = RunDoctor("");
    const Finding* f = Find(r, c.check);
    ASSERT_NE(f, nullptr) << Show(r);
    EXPECT_EQ(f->verdict, c.verdict) << Show(r);
    EXPECT_NE(f->found.find(c.found), std::string::npos) << Show(r);
    EXPECT_NE(f->fix.find(c.fix), std::string::npos) << Show(r);
    // A fix is given exactly when the verdict is not OK, and only a problem blocks the update; a
    // warning does not.
    EXPECT_EQ(f->fix.empty(), c.verdict == Verdict::kOk) << Show(r);
    EXPECT_EQ(r.Blocks(), c.verdict == Verdict::kProblem) << Show(r);
  }
}

TEST_F(DoctorTest, NoPortAtAllOrOneThatVanishedJustAfterItAppeared) {
  // No adapter is plugged in, so the port check fails and the checks that need a port are expected
  // to be skipped.
  FakeSystemRoot root(FakeSystemRoot::kItsOwnPortList);
  root.Self(kUid, kPrimary, {kDialout, kPrimary});
  DoctorReport r = RunDoctor("");
  EXPECT_TRUE(r.Blocks());
  EXPECT_EQ(r.port, "");
  EXPECT_EQ(Find(r, "port")->found, "no serial port found");
  EXPECT_NE(Find(r, "port")->fix.find("plug in the adapter"), std::string::npos);
  for (const char* check : {"access", "holder", "latency"})
    EXPECT_EQ(Find(r, check)->verdict, Verdict::kSkipped) << check;
  EXPECT_EQ(Find(r, "adapters")->verdict, Verdict::kOk);

  // brltty took a CH340 as it appeared: the USB device is there, its port is not, and brltty
  // holds the device's bus node.
  FakeAdapter ch340;
  // A USB device bound to usbfs with no tty: the adapter exists on the bus but has no serial port.
  ch340.vendor = "1a86";
  ch340.product = "7523";
  ch340.driver = "usbfs";
  ch340.hasTty = false;
  root.Plug(ch340);
  root.File("/usr/bin/brltty", "");
  root.File("/usr/lib/udev/rules.d/85-brltty.rules",
            "ENV{PRODUCT}==\"1a86/7523/*\", ENV{BRLTTY_BRAILLE_DRIVER}=\"bm\"\n");
  // The holder is found through the device's bus node rather than a tty, and is expected to be
  // named in the adapters finding.
  root.Process(812, "brltty", {"/dev/bus/usb/001/004"});
  r = RunDoctor("");
  const Finding* lost = Find(r, "adapters");
  EXPECT_EQ(lost->verdict, Verdict::kProblem) << Show(r);
  EXPECT_EQ(lost->found,
            "plugged in, but without a port (it vanished just after it appeared): 1a86:7523 "
            "(CH340), taken by brltty (process 812)");
  // The fix adds replugging the adapter to the usual brltty step, because the port only appears
  // when the device is plugged in again.
  EXPECT_EQ(lost->fix,
            "sudo apt remove brltty (if no braille display is used here), or mask its rules: sudo "
            "ln -s /dev/null /etc/udev/rules.d/85-brltty.rules; then plug the adapter in again");
  EXPECT_EQ(Find(r, "brltty")->verdict, Verdict::kWarning);
  EXPECT_NE(Find(r, "brltty")->found.find("CH340 1a86:7523"), std::string::npos);
}

TEST_F(DoctorTest, APortNamedByItsSelector) {
  FakeSystemRoot root(FakeSystemRoot::kItsOwnPortList);
  Healthy(root, &line);
  // A usb: selector picks the adapter by its serial number; A1B2C3 is expected to match the
  // healthy machine's adapter on ttyUSB0.
  DoctorReport r = RunDoctor("usb:A1B2C3");
  EXPECT_EQ(r.port, "ttyUSB0");
  EXPECT_FALSE(r.Blocks()) << Show(r);
  EXPECT_NE(Find(r, "port")->found.find("USB 0403:6001 serial A1B2C3"), std::string::npos);
  // An unknown serial or a device path that does not exist blocks, with the port finding naming
  // what was asked for.
  r = RunDoctor("usb:NOSUCH");
  EXPECT_TRUE(r.Blocks());
  EXPECT_EQ(Find(r, "port")->found, "no USB adapter with serial number \"NOSUCH\" is plugged in");
  r = RunDoctor("/dev/ttyUSB7");
  EXPECT_EQ(Find(r, "port")->found, "no port /dev/ttyUSB7");
}

}  // namespace
