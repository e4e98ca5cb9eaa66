// The Win32 backends of the seams. The serial tests run on a linked pair of COM ports named by
// QUORBSL_TEST_COM_PAIR ("COM13 COM14"): scripts/windows.sh links two pseudo-terminals that
// socat joins into the Wine prefix; on Windows, a null-modem pair serves. Wine cannot show
// everything: it does not enforce exclusive opens and keeps no device installer data for its
// COM ports, so the tests of those skip under Wine and run on real Windows.
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/calendar.h"
#include "platform/clock.h"
#include "platform/device_list.h"
#include "platform/files.h"
#include "platform/serial_port.h"
#include "platform/user_settings.h"
#include "serial/serial_channel.h"
#include "tests/support/environment.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;
using testing_support::ScopedEnv;
using testing_support::ScopedUserFolders;
using testing_support::TempDir;

// Milliseconds on the steady clock since t, cut toward zero, so the timing bounds below do not
// move if the wall clock is changed during a test.
int64_t MsSince(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

// Wine's ntdll exports wine_get_version and the Windows one does not, so a found address marks a
// run under Wine.
bool UnderWine() {
  return GetProcAddress(GetModuleHandleA("ntdll.dll"), "wine_get_version") != nullptr;
}

// The channel keeps its handle as an integer; going through intptr_t turns it back into the HANDLE
// the channel itself uses, so the Win32 comm calls below inspect the port exactly as the code
// under test set it up.
HANDLE HandleOf(const SerialChannel& ch) {
  return reinterpret_cast<HANDLE>(static_cast<intptr_t>(ch.port->Handle()));
}

// The two ports of the linked pair, or a skipped test.
#define REQUIRE_PAIR(a, b)                                                                \
  std::string a, b;                                                                       \
  {                                                                                       \
    const char* pair = std::getenv("QUORBSL_TEST_COM_PAIR");                              \
    if (!pair) GTEST_SKIP() << "QUORBSL_TEST_COM_PAIR names no linked pair of COM ports"; \
    std::istringstream names(pair);                                                       \
    names >> a >> b;                                                                      \
    ASSERT_FALSE(b.empty()) << "QUORBSL_TEST_COM_PAIR holds two names: \"COM13 COM14\"";  \
  }

// The destructor runs for every test, including ones that skip or fail before opening, so QSClose
// is also called on channels that were never opened; closing here frees the pair for the next
// test.
class Win32SerialTest : public ::testing::Test {
 protected:
  ~Win32SerialTest() override {
    QSClose(&ch);
    QSClose(&peer);
  }
  SerialChannel ch;
  SerialChannel peer;
};

// A rate of 0 opens at 9600. The read timeouts are the documented MAXDWORD/MAXDWORD/constant case:
// a read returns at once with whatever bytes are buffered, or waits up to 100 ms for a first byte.
// A write may take 10 ms per byte plus 100 ms.
TEST_F(Win32SerialTest, OpensRaw8N1WithoutFlowControlAndArmsTheTimeouts) {
  REQUIRE_PAIR(a, b);
  ASSERT_EQ(QSOpen(&ch, a.c_str(), 0), 1);
  EXPECT_EQ(ch.baudRate, 9600);
  DCB d{};
  d.DCBlength = sizeof d;
  ASSERT_TRUE(GetCommState(HandleOf(ch), &d));
  EXPECT_EQ(d.BaudRate, 9600u);
  EXPECT_EQ(d.ByteSize, 8);
  EXPECT_EQ(d.Parity, NOPARITY);
  EXPECT_EQ(d.StopBits, ONESTOPBIT);
  EXPECT_FALSE(d.fOutxCtsFlow);
  EXPECT_FALSE(d.fOutX);
  EXPECT_FALSE(d.fInX);
  COMMTIMEOUTS t{};
  ASSERT_TRUE(GetCommTimeouts(HandleOf(ch), &t));
  EXPECT_EQ(t.ReadIntervalTimeout, MAXDWORD);
  EXPECT_EQ(t.ReadTotalTimeoutMultiplier, MAXDWORD);
  EXPECT_EQ(t.ReadTotalTimeoutConstant, 100u);
  EXPECT_EQ(t.WriteTotalTimeoutMultiplier, 10u);
  EXPECT_EQ(t.WriteTotalTimeoutConstant, 100u);
}

TEST_F(Win32SerialTest, AReadReturnsAtOnceWithWhatArrivedOrAfter100Ms) {
  REQUIRE_PAIR(a, b);
  ASSERT_EQ(QSOpen(&ch, a.c_str(), 9600), 1);
  ASSERT_EQ(QSOpen(&peer, b.c_str(), 9600), 1);
  char buffer[64];
  uint32_t got = 0;

  // Nothing comes: the read waits 100 ms for a first byte, then returns empty.
  Clock::time_point start = Clock::now();
  EXPECT_EQ(QSRead(&ch, buffer, sizeof buffer, &got), 0);
  int64_t ms = MsSince(start);
  // The 80 to 400 ms window around the 100 ms bound leaves room for timer grain and scheduling.
  EXPECT_GE(ms, 80);
  EXPECT_LT(ms, 400);

  // Bytes that are there already come at once.
  uint32_t written = 0;
  ASSERT_EQ(QSWrite(&peer, "hello", 5, &written), 5);
  // The pause lets the five bytes cross the linked pair before the read starts, so the read finds
  // them already buffered.
  Sleep(100);
  start = Clock::now();
  EXPECT_EQ(QSRead(&ch, buffer, sizeof buffer, &got), 5);
  EXPECT_LT(MsSince(start), 50);
  EXPECT_EQ(std::string(buffer, got), "hello");

  // A first byte that comes within the 100 ms ends the wait when it comes.
  std::thread late([&] {
    // The writer sends its byte 40 ms into a read whose bound is 100 ms.
    Sleep(40);
    uint32_t n = 0;
    QSWrite(&peer, "x", 1, &n);
  });
  start = Clock::now();
  const int32_t n = QSRead(&ch, buffer, sizeof buffer, &got);
  ms = MsSince(start);
  // Joined before the checks so the thread cannot outlive the channels it writes to, even if an
  // expectation fails.
  late.join();
  EXPECT_EQ(n, 1);
  EXPECT_GE(ms, 20);
  // At least 20 ms shows the read did wait for the byte; under 95 ms shows it returned on the
  // byte's arrival rather than at its 100 ms bound.
  EXPECT_LT(ms, 95);

  // Purge discards what has arrived and not been read.
  ASSERT_EQ(QSWrite(&peer, "old", 3, &written), 3);
  // The pause lets "old" arrive first, so the purge has bytes to throw away and the empty read
  // shows they are gone.
  Sleep(100);
  QSPurge(&ch);
  EXPECT_EQ(QSRead(&ch, buffer, sizeof buffer, &got), 0);
}

TEST_F(Win32SerialTest, AWriteThatCannotGoOnEndsShortAfter100MsPlus10MsAByte) {
  REQUIRE_PAIR(a, b);
  ASSERT_EQ(QSOpen(&ch, a.c_str(), 9600), 1);
  // The other end reads nothing: once the line's buffers are full a write waits, and gives up
  // when its bound has passed.
  const std::string block(64, 'w');
  uint32_t written = 0;
  int64_t shortWriteMs = -1;
  // Up to 20000 blocks of 64 bytes (1,280,000 bytes) are written until one comes back short, which
  // happens once the pair's buffers fill because the other end is never opened.
  for (int i = 0; i < 20000 && shortWriteMs < 0; ++i) {
    const Clock::time_point start = Clock::now();
    const int32_t rc = QSWrite(&ch, block.data(), static_cast<uint32_t>(block.size()), &written);
    ASSERT_GE(rc, 0);
    if (written < block.size()) shortWriteMs = MsSince(start);
  }
  ASSERT_GE(shortWriteMs, 0) << "the line took every byte";
  // The write bound for 64 bytes is 100 + 10 × 64 = 740 ms. The check allows 100 ms less (640) and
  // up to 1000 ms more (1740) for timer slack.
  EXPECT_GE(shortWriteMs, 100 + 10 * 64 - 100);
  EXPECT_LT(shortWriteMs, 100 + 10 * 64 + 1000);
}

TEST_F(Win32SerialTest, EveryRateOfTheBaudTableAndAnotherIsRefused) {
  REQUIRE_PAIR(a, b);
  ASSERT_EQ(QSOpen(&ch, a.c_str(), 9600), 1);
  // 9600 comes last so the port is back at its opening rate before the refused rate is tried.
  for (int32_t rate : {1200, 2400, 4800, 19200, 38400, 57600, 115200, 230400, 9600}) {
    EXPECT_EQ(QSHostBaud(&ch, rate), 1) << rate;
    DCB d{};
    d.DCBlength = sizeof d;
    ASSERT_TRUE(GetCommState(HandleOf(ch), &d));
    EXPECT_EQ(d.BaudRate, static_cast<DWORD>(rate));
  }
  // An unsupported rate returns the negated Win32 error, and the channel's recorded rate stays at
  // the last accepted one.
  EXPECT_EQ(QSHostBaud(&ch, 12345), -static_cast<int32_t>(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(ch.baudRate, 9600);
}

TEST_F(Win32SerialTest, ASecondOpenOfAHeldPortIsInUse) {
  REQUIRE_PAIR(a, b);
  if (UnderWine()) GTEST_SKIP() << "Wine does not enforce exclusive opens: run on Windows";
  ASSERT_EQ(QSOpen(&ch, a.c_str(), 9600), 1);
  EXPECT_EQ(QSOpen(&peer, a.c_str(), 9600), kPortInUse);
}

TEST(Win32SerialOpenTest, NamesPathsAndErrors) {
  EXPECT_EQ(platform::SerialDevicePath("COM3"), "\\\\.\\COM3");
  EXPECT_EQ(platform::SerialDevicePath("\\\\.\\COM12"), "\\\\.\\COM12");
  SerialChannel ch;
  EXPECT_EQ(QSOpen(&ch, "COM199", 9600), kPortNotFound);
  // A file is no port.
  TempDir dir;
  const std::string file = dir.Path("port.txt");
  ASSERT_EQ(platform::CurrentFiles().ReplaceFile(file.c_str(), "x", 0, nullptr), 1);
  // Opening a plain file must fail; any negative code will do.
  EXPECT_LT(QSOpen(&ch, file.c_str(), 9600), 0);

  // Win32 open errors are mapped to the port codes. An error with no mapping is returned negated:
  // ERROR_SEM_TIMEOUT (121) becomes -121.
  const struct {
    DWORD error;
    int32_t code;
  } cases[] = {
      {ERROR_FILE_NOT_FOUND, kPortNotFound},
      {ERROR_PATH_NOT_FOUND, kPortNotFound},
      {ERROR_ACCESS_DENIED, kPortInUse},
      {ERROR_SHARING_VIOLATION, kPortInUse},
      {ERROR_GEN_FAILURE, platform::kOpenDeviceNotWorking},
      {ERROR_SEM_TIMEOUT, -121},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::MapOpenWin32Error(c.error), c.code) << c.error;
  ASSERT_NE(PortOpenAdvice(kPortNoPermission), nullptr);
  // The permission advice on Windows must not mention the Unix dialout group.
  EXPECT_EQ(std::string(PortOpenAdvice(kPortNoPermission)).find("dialout"), std::string::npos);
}

// --- Device list ------------------------------------------------------------------------------

TEST(Win32DeviceListTest, ProbingCountsALinkedPortAndNotAMissingOne) {
  platform::DeviceList& list = platform::CurrentDeviceList();
  EXPECT_EQ(list.ProbeName(1), "COM1");
  EXPECT_EQ(list.ProbeName(16), "COM16");
  REQUIRE_PAIR(a, b);
  // Skipping three characters drops the "COM" prefix, so "COM13" gives 13. This assumes the first
  // name of the pair starts that way.
  const uint32_t n = static_cast<uint32_t>(std::strtoul(a.c_str() + 3, nullptr, 10));
  ASSERT_TRUE(n >= 1 && n <= 15) << "the pair's first port is one of COM1-COM15";
  EXPECT_EQ(list.Probe(n), platform::ProbeResult::kPresent);
  // Held by this program: still there.
  SerialChannel ch;
  ASSERT_EQ(QSOpen(&ch, a.c_str(), 9600), 1);
  EXPECT_EQ(list.Probe(n), platform::ProbeResult::kPresent);
  QSClose(&ch);
  // The absent-port check runs only when QUORBSL_TEST_COM_ABSENT names a port known to be missing;
  // its number is read the same way, after the first three characters.
  if (!std::getenv("QUORBSL_TEST_COM_ABSENT")) return;
  const uint32_t absent =
      static_cast<uint32_t>(std::strtoul(std::getenv("QUORBSL_TEST_COM_ABSENT") + 3, nullptr, 10));
  EXPECT_EQ(list.Probe(absent), platform::ProbeResult::kAbsent);
}

TEST(Win32DeviceListTest, TheDeviceInstallerNamesEachPort) {
  if (UnderWine()) GTEST_SKIP() << "Wine keeps no device installer data for its COM ports";
  std::vector<platform::SerialDeviceInfo> devices;
  ASSERT_TRUE(platform::CurrentDeviceList().List(&devices));
  for (const platform::SerialDeviceInfo& d : devices) {
    ASSERT_GT(d.portName.size(), 3u);
    EXPECT_EQ(d.portName.substr(0, 3), "COM");
    // The name must equal "COM" plus the number exactly, so a padded form such as "COM07" would
    // fail.
    EXPECT_EQ(d.portName, "COM" + std::to_string(d.portNumber));
    EXPECT_FALSE(d.instanceId.empty()) << d.portName;
  }
}

// --- Time and the message pump ----------------------------------------------------------------

LRESULT CALLBACK CountingProc(HWND hwnd, UINT msg, WPARAM w, LPARAM l) {
  // WM_APP increments the int whose address the test stored in GWLP_USERDATA before posting
  // anything; all other messages get the default handling.
  if (msg == WM_APP) {
    ++*reinterpret_cast<int*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    return 0;
  }
  return DefWindowProcW(hwnd, msg, w, l);
}

TEST(Win32ClockTest, TheClockFollowsSleepsAndThePumpRunsTheThreadsMessages) {
  platform::Clock& clock = platform::CurrentClock();
  const uint64_t before = clock.NowMs();
  clock.Sleep(50);
  const uint64_t slept = clock.NowMs() - before;
  // A 50 ms sleep must read at least 45 ms on the platform clock, which allows for grain, and stay
  // under 400 ms.
  EXPECT_GE(slept, 45u);
  EXPECT_LT(slept, 400u);

  WNDCLASSW wc{};
  wc.lpfnWndProc = CountingProc;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = L"QuorBSLPumpTest";
  RegisterClassW(&wc);
  // A message-only window (HWND_MESSAGE) receives posted messages without being shown, which is
  // all the pump tests need.
  HWND hwnd = CreateWindowW(wc.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                            wc.hInstance, nullptr);
  ASSERT_NE(hwnd, nullptr);
  int count = 0;
  SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(&count));

  // A message that arrives ends the wait at once; dispatching runs the window's handler.
  PostMessageW(hwnd, WM_APP, 0, 0);
  Clock::time_point start = Clock::now();
  clock.WaitForMessage(5000);
  EXPECT_LT(MsSince(start), 1000);
  clock.DispatchMessages();
  EXPECT_EQ(count, 1);

  // A long wait lets a message that comes during it run, and still lasts its time.
  std::thread poster([hwnd] {
    Sleep(50);
    PostMessageW(hwnd, WM_APP, 0, 0);
  });
  start = Clock::now();
  // PumpWait must dispatch the message posted 50 ms in (count reaches 2) and still run its whole
  // 300 ms; the 280 ms floor allows for timer grain.
  EXPECT_EQ(PumpWait(300), 0);
  const int64_t ms = MsSince(start);
  poster.join();
  EXPECT_EQ(count, 2);
  EXPECT_GE(ms, 280);
  EXPECT_LT(ms, 1000);
  DestroyWindow(hwnd);
}

// --- Calendar in the system's zone ------------------------------------------------------------

TEST(Win32CalendarTest, TheSystemsZoneAgreesWithTheSystemsConversion) {
  // Clearing TZ and rereading the zone makes the library use the system's own zone, the same one
  // SystemTimeToTzSpecificLocalTime reads with a null zone.
  ScopedEnv noTz("TZ", nullptr);
  testing_support::ReadTimeZoneAgain();
  // The last instant, 4102444800, is above 2^31 (2147483648), so it checks that conversions do not
  // stop at 32-bit seconds.
  for (int64_t seconds : {int64_t{0}, int64_t{1784016000}, int64_t{1798848000}, int64_t{1772323200},
                          int64_t{4102444800}}) {
    platform::CalendarTime local;
    ASSERT_TRUE(platform::LocalCalendar(seconds, &local));
    // The same instant as the system turns it into local time.
    ULARGE_INTEGER u;
    // Unix seconds become a FILETIME by adding the 11644473600 seconds between the 1601 and 1970
    // epochs and counting 100 ns ticks. For example, 0 seconds becomes 116444736000000000.
    u.QuadPart = static_cast<ULONGLONG>(seconds + 11644473600LL) * 10000000ULL;
    FILETIME ft{u.LowPart, u.HighPart};
    SYSTEMTIME utc, sys;
    ASSERT_TRUE(FileTimeToSystemTime(&ft, &utc));
    ASSERT_TRUE(SystemTimeToTzSpecificLocalTime(nullptr, &utc, &sys));
    EXPECT_EQ(local.year, sys.wYear) << seconds;
    EXPECT_EQ(local.month, sys.wMonth) << seconds;
    EXPECT_EQ(local.day, sys.wDay) << seconds;
    EXPECT_EQ(local.hour, sys.wHour) << seconds;
    EXPECT_EQ(local.minute, sys.wMinute) << seconds;
    int64_t back = 0;
    ASSERT_TRUE(platform::SecondsFromLocal(local, &back));
    // Converting back must reach the same second, which checks that SecondsFromLocal undoes
    // LocalCalendar for each instant.
    EXPECT_EQ(back, seconds);
  }
}

// --- Persisted settings and the data folder ---------------------------------------------------

class Win32UserSettingsTest : public ::testing::Test {
 protected:
  TempDir dir;
  // Declared after dir, so it is built from the temporary folder's path and is undone before that
  // folder is removed.
  ScopedUserFolders folders{dir.dir().string()};

  // Opens the settings key, creating it if needed, with full access so the tests can read and
  // overwrite values directly. The caller closes the key.
  HKEY Key() {
    HKEY key = nullptr;
    RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\Quorvan Devices, Inc\\QuorBSL", 0, nullptr, 0,
                    KEY_ALL_ACCESS, nullptr, &key, nullptr);
    return key;
  }
};

TEST_F(Win32UserSettingsTest, TheKeyHoldsTwo32BitFlagsAndAString) {
  EXPECT_EQ(platform::UserSettingsPath(),
            "HKEY_CURRENT_USER\\Software\\Quorvan Devices, Inc\\QuorBSL");
  // Nothing has been written yet in this test, so every flag reads false and no port is held.
  platform::UserSettings s = platform::ReadUserSettings();
  EXPECT_FALSE(s.findAllComms);
  EXPECT_FALSE(s.verboseLog);
  EXPECT_FALSE(s.hasCommPort);

  s.verboseLog = true;
  s.commPort = "COM7";
  ASSERT_EQ(platform::WriteUserSettings(s), 1);
  HKEY key = Key();
  ASSERT_NE(key, nullptr);
  // value starts at 7 so a query that did not fill it would show up as a failed check.
  DWORD type = 0, value = 7, size = sizeof value;
  ASSERT_EQ(
      RegQueryValueExW(key, L"VerboseLog", nullptr, &type, reinterpret_cast<BYTE*>(&value), &size),
      ERROR_SUCCESS);
  EXPECT_EQ(type, static_cast<DWORD>(REG_DWORD));
  EXPECT_EQ(value, 1u);
  // RegQueryValueExW overwrites size with the byte count it returned, so it is reset before each
  // query.
  size = sizeof value;
  ASSERT_EQ(RegQueryValueExW(key, L"FindAllComms", nullptr, &type, reinterpret_cast<BYTE*>(&value),
                             &size),
            ERROR_SUCCESS);
  EXPECT_EQ(value, 0u);
  wchar_t port[16] = {};
  // For REG_SZ the size is in bytes, not characters: 16 wide characters are 32 bytes.
  size = sizeof port;
  ASSERT_EQ(
      RegQueryValueExW(key, L"CommPort", nullptr, &type, reinterpret_cast<BYTE*>(port), &size),
      ERROR_SUCCESS);
  EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
  EXPECT_EQ(std::wstring(port), L"COM7");

  // What another program left: a flag of another type counts as absent.
  const wchar_t text[] = L"1";
  // sizeof text counts the terminator, so 4 bytes are stored. A REG_SZ under a flag's name must
  // read as absent (false) and must not disturb the other values.
  RegSetValueExW(key, L"FindAllComms", 0, REG_SZ, reinterpret_cast<const BYTE*>(text), sizeof text);
  RegCloseKey(key);
  const platform::UserSettings back = platform::ReadUserSettings();
  EXPECT_FALSE(back.findAllComms);
  EXPECT_TRUE(back.verboseLog);
  EXPECT_TRUE(back.hasCommPort);
  EXPECT_EQ(back.commPort, "COM7");
  EXPECT_EQ(back.commPortAdapter, "");

  // The adapter behind the port is kept beside it, and goes when a port has none.
  s.commPortAdapter = "0403:6001:A1B2C3";
  ASSERT_EQ(platform::WriteUserSettings(s), 1);
  EXPECT_EQ(platform::ReadUserSettings().commPortAdapter, "0403:6001:A1B2C3");
  s.commPortAdapter.clear();
  ASSERT_EQ(platform::WriteUserSettings(s), 1);
  key = Key();
  // Clearing the adapter deletes the CommPortAdapter value rather than storing an empty string.
  EXPECT_EQ(RegQueryValueExW(key, L"CommPortAdapter", nullptr, nullptr, nullptr, nullptr),
            ERROR_FILE_NOT_FOUND);
  RegCloseKey(key);
}

TEST_F(Win32UserSettingsTest, TheDataFolderIsUnderAppDataOrTheProgramsFolder) {
  // DataFolder builds on the fixture's data folder and must also create the directory.
  const std::string expected = dir.Path("data") + "\\Quorvan\\QuorBSL";
  EXPECT_EQ(platform::DataFolder(), expected);
  EXPECT_TRUE(std::filesystem::is_directory(expected));
  const std::string program = platform::ProgramFolder();
  EXPECT_TRUE(std::filesystem::exists(program + "\\platform_tests.exe")) << program;
  // A file where the folder should be: it cannot be made.
  const std::string file = dir.Path("file");
  ASSERT_EQ(platform::CurrentFiles().ReplaceFile(file.c_str(), "x", 0, nullptr), 1);
  // With APPDATA pointing at a file, the folder cannot be created, and DataFolder falls back to
  // the program's own folder.
  ScopedEnv blocked("APPDATA", file.c_str());
  EXPECT_EQ(platform::DataFolder(), program);
}

}  // namespace
