// Linux backend of the system facts: /proc, /sys, /etc and the udev rule folders, all read
// under one root folder.
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <utility>

#include "platform/system_facts.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

// Files longer than this are cut at 64 KiB, so a very long /proc/locks or /etc/group is only read
// in part.
constexpr size_t kSmallFileMax = 64 * 1024;   // /proc and /sys files, /etc/group, /etc/passwd
constexpr size_t kRuleFileMax = 1024 * 1024;  // a udev rule file
// ResolveLink gives up with an empty string after this many hops, so a chain of links that loops
// ends as "no node".
constexpr int kMaxLinks = 40;                 // as the kernel's own limit on a path's links

// Folders of udev rules, in the order in which a name in one hides it in the next.
constexpr const char* kRuleFolders[] = {"/etc/udev/rules.d", "/run/udev/rules.d",
                                        "/usr/lib/udev/rules.d", "/lib/udev/rules.d"};
// ProgramInstalled looks only in these folders under the root; PATH plays no part.
constexpr const char* kProgramFolders[] = {"/usr/bin", "/bin", "/usr/sbin", "/sbin"};

// A function-local static, so the root exists before its first use; while it is "/", UnderRoot
// passes every path through unchanged.
std::string& Root() {
  static std::string root = "/";
  return root;
}

// At most `limit` bytes of a file; empty when it cannot be read.
std::string ReadFile(const std::string& path, size_t limit) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return {};
  std::string text;
  // Reads in 4 KiB chunks and cuts the last one to what the limit leaves: with a limit of 10, a
  // first read of 4096 bytes appends 10 bytes and the loop stops. An empty file and an unreadable
  // one give the same empty string.
  char buffer[4096];
  size_t n;
  while (text.size() < limit && (n = std::fread(buffer, 1, sizeof buffer, f)) > 0)
    text.append(buffer, std::min(n, limit - text.size()));
  std::fclose(f);
  return text;
}

// Trailing whitespace goes first, then leading; a string of only whitespace comes back empty.
std::string Trimmed(std::string s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  size_t a = 0;
  while (a < s.size() && std::isspace(static_cast<unsigned char>(s[a]))) ++a;
  return s.substr(a);
}

// A sysfs attribute or /proc value of the machine's `path`, without its line end.
std::string ReadValue(const std::string& path) {
  // `path` is a path on the machine; UnderRoot puts it under the root folder before reading.
  return Trimmed(ReadFile(UnderRoot(path), kSmallFileMax));
}

// Nine digits at most keep the value below 1,000,000,000, well inside uint32_t; a sign, a space or
// an empty string fails.
bool AllDigits(const std::string& s) {
  return !s.empty() && s.size() <= 9 &&
         std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A decimal number of at most nine digits; false for anything else.
bool ParseNumber(const std::string& s, uint32_t* value) {
  if (!AllDigits(s)) return false;
  *value = static_cast<uint32_t>(std::strtoul(s.c_str(), nullptr, 10));
  return true;
}

// Keeps empty fields: "a::b" by ':' gives "a", "", "b", a trailing separator gives a trailing
// empty part, and "" gives one empty part.
std::vector<std::string> Split(const std::string& s, char by) {
  std::vector<std::string> parts;
  size_t at = 0;
  for (;;) {
    const size_t end = s.find(by, at);
    parts.push_back(s.substr(at, end == std::string::npos ? std::string::npos : end - at));
    if (end == std::string::npos) return parts;
    at = end + 1;
  }
}

// Runs of whitespace count as one separator, and leading or trailing whitespace yields no empty
// word.
std::vector<std::string> Words(const std::string& s) {
  std::vector<std::string> words;
  std::string word;
  for (char c : s) {
    if (std::isspace(static_cast<unsigned char>(c))) {
      if (!word.empty()) words.push_back(std::move(word));
      word.clear();
    } else {
      word += c;
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

// Drops only the one empty part after a final newline: "a\nb\n" gives "a" and "b", and "" gives no
// lines at all.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines = Split(text, '\n');
  if (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

// The names in a folder of the machine, sorted; empty when it cannot be read.
std::vector<std::string> Entries(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  // An error on opening or part-way through ends the walk; the names read so far are still
  // returned, sorted.
  fs::directory_iterator it(UnderRoot(folder), ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec))
    names.push_back(it->path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Expects a path already under the root. A relative target comes back as stored, not resolved; the
// result is empty when the path is no link.
std::string LinkText(const std::string& underRoot) {
  std::error_code ec;
  const fs::path target = fs::read_symlink(underRoot, ec);
  return ec ? std::string() : target.string();
}

// The pids in /proc, without this process's own.
std::vector<std::string> OtherProcesses() {
  // Both the /proc/self link as seen under the root and getpid() are left out.
  std::string self = LinkText(UnderRoot("/proc/self"));
  const std::string own = std::to_string(getpid());
  std::vector<std::string> pids;
  for (const std::string& name : Entries("/proc"))
    if (AllDigits(name) && name != self && name != own) pids.push_back(name);
  return pids;
}

// The pids that hold a lock on the file `underRoot`, from /proc/locks
// ("1: FLOCK  ADVISORY  WRITE 1234 00:19:8 0 EOF": the pid, then the file system's major and
// minor in hex and the inode).
std::set<int32_t> LockHolders(const std::string& underRoot) {
  std::set<int32_t> pids;
  struct stat st {};
  // stat follows links; its st_dev and st_ino name the file system and inode that /proc/locks
  // lines refer to.
  if (stat(underRoot.c_str(), &st) != 0) return pids;
  for (const std::string& line : Lines(ReadFile(UnderRoot("/proc/locks"), kSmallFileMax))) {
    std::vector<std::string> w = Words(line);
    // Removing the arrow lines a waiter's words up with a holder's, so a process waiting for the
    // lock is counted too.
    if (w.size() > 1 && w[1] == "->") w.erase(w.begin() + 1);  // a waiter's line
    // Six words are needed so that w[4] (the pid) and w[5] (the file's id) exist.
    if (w.size() < 6) continue;
    const std::vector<std::string> id = Split(w[5], ':');
    uint32_t pid = 0;
    if (id.size() != 3 || !ParseNumber(w[4], &pid)) continue;
    char* end = nullptr;
    // The device numbers are hex and the inode decimal; any trailing character left in `end` skips
    // the line. "00:19:8" gives major 0, minor 25, inode 8.
    const unsigned long major = std::strtoul(id[0].c_str(), &end, 16);
    if (*end) continue;
    const unsigned long minor = std::strtoul(id[1].c_str(), &end, 16);
    if (*end) continue;
    const unsigned long long inode = std::strtoull(id[2].c_str(), &end, 10);
    if (*end) continue;
    // Compared with st_dev, the file system holding the node, not with st_rdev, the device it
    // stands for.
    if (major == major(st.st_dev) && minor == minor(st.st_dev) && inode == st.st_ino)
      pids.insert(static_cast<int32_t>(pid));
  }
  return pids;
}

// The facts of the USB device at sysfs folder `device` (under the root).
UsbDeviceFacts DescribeUsb(const fs::path& device) {
  UsbDeviceFacts d;
  // `device` is already under the root, so attributes are read from it directly; a missing
  // attribute gives an empty string.
  auto attr = [&](const char* name) { return Trimmed(ReadFile(device / name, kSmallFileMax)); };
  d.vendorId = attr("idVendor");
  d.productId = attr("idProduct");
  d.release = attr("bcdDevice");
  d.serial = attr("serial");
  d.manufacturer = attr("manufacturer");
  d.product = attr("product");
  uint32_t bus = 0, dev = 0;
  if (ParseNumber(attr("busnum"), &bus) && ParseNumber(attr("devnum"), &dev)) {
    char node[64];
    // The modulo keeps both parts to three digits: bus 1, device 5 gives "/dev/bus/usb/001/005", a
    // machine path not put under the root.
    std::snprintf(node, sizeof node, "/dev/bus/usb/%03u/%03u", bus % 1000, dev % 1000);
    d.busNode = node;
  }
  std::error_code ec;
  std::vector<fs::path> interfaces;
  for (fs::directory_iterator it(device, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // Interface folders are the child folders whose names hold a colon.
    if (name.find(':') != std::string::npos && it->is_directory(ec))
      interfaces.push_back(it->path());
  }
  // Sorting makes `drivers` follow interface order, one entry each; an interface without a driver
  // link adds an empty name.
  std::sort(interfaces.begin(), interfaces.end());
  for (const fs::path& in : interfaces) {
    d.drivers.push_back(fs::path(LinkText(in / "driver")).filename().string());
    // A tty sits in a "tty" folder below the interface (cdc_acm) or below its usb-serial port
    // (ftdi_sio: <interface>/ttyUSB0/tty/ttyUSB0).
    for (fs::recursive_directory_iterator it(in, fs::directory_options::none, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      // Depth counts from 0 for entries directly in the interface, so
      // <interface>/ttyUSB0/tty/ttyUSB0 sits at depth 2; deeper entries are neither counted nor
      // entered.
      if (it.depth() > 3) {
        it.disable_recursion_pending();
        continue;
      }
      // A linked folder is neither entered nor taken for a tty.
      if (it->is_symlink(ec)) {
        it.disable_recursion_pending();
        continue;
      }
      // A tty is any folder whose parent is named "tty"; its name is the tty's name.
      if (it->path().parent_path().filename() == "tty" && it->is_directory(ec))
        d.ttys.push_back(it->path().filename().string());
    }
  }
  std::sort(d.ttys.begin(), d.ttys.end());
  return d;
}

// Both ID attributes must exist; interface folders and other entries lack them.
bool IsUsbDevice(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p / "idVendor", ec) && fs::exists(p / "idProduct", ec);
}

}  // namespace

const std::string& SystemRoot() {
  return Root();
}

// Normalizes before storing: "" becomes "/", and "/tmp/fake//" becomes "/tmp/fake". Returns the
// root it replaces, so a caller can put it back.
std::string SetSystemRoot(std::string root) {
  if (root.empty()) root = "/";
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  return std::exchange(Root(), std::move(root));
}

std::string UnderRoot(const std::string& path) {
  if (Root() == "/") return path;
  // A slash is inserted only for a relative or empty path: under root "/tmp/r", "dev/x" gives
  // "/tmp/r/dev/x" and "" gives "/tmp/r/".
  return Root() + (path.empty() || path[0] != '/' ? "/" : "") + path;
}

// Takes and returns paths on the machine, not under the root, so absolute link targets stay inside
// the root. A relative target is joined to the link's folder and normalized: "/dev/serial/by-id/x"
// pointing to "../../ttyUSB0" becomes "/dev/ttyUSB0".
std::string ResolveLink(const std::string& path) {
  std::string current = path;
  for (int i = 0; i < kMaxLinks; ++i) {
    struct stat st {};
    // A path that does not exist comes back unchanged, so callers must still check it.
    if (lstat(UnderRoot(current).c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return current;
    const std::string target = LinkText(UnderRoot(current));
    if (target.empty()) return current;
    current = target[0] == '/'
                  ? target
                  : (fs::path(current).parent_path() / target).lexically_normal().string();
  }
  // Reached only after kMaxLinks hops.
  return {};
}

NodeFacts StatNode(const std::string& path) {
  NodeFacts facts;
  const std::string resolved = ResolveLink(path);
  struct stat st {};
  // An empty resolution or a failed stat leaves `exists` false and the other fields at their
  // defaults.
  if (resolved.empty() || stat(UnderRoot(resolved).c_str(), &st) != 0) return facts;
  facts.exists = true;
  facts.uid = st.st_uid;
  facts.gid = st.st_gid;
  // Keeps the permission, setuid, setgid and sticky bits; the file type bits are dropped.
  facts.mode = st.st_mode & 07777;
  return facts;
}

// A process holds the node when one of its /proc/<pid>/fd links reads exactly as the resolved
// path. Where any holder also has the node locked, only the locking holders are kept. The result
// is sorted by pid and cut to `limit`, so a limit of 0 returns none.
std::vector<ProcessFacts> DeviceHolders(const std::string& path, size_t limit) {
  std::vector<ProcessFacts> holders;
  const std::string target = ResolveLink(path);
  if (target.empty()) return holders;
  for (const std::string& pid : OtherProcesses()) {
    const std::string fdFolder = "/proc/" + pid + "/fd";
    bool holds = false;
    for (const std::string& fd : Entries(fdFolder)) {
      if (LinkText(UnderRoot(fdFolder + "/" + fd)) == target) {
        holds = true;
        break;
      }
    }
    if (!holds) continue;
    ProcessFacts p;
    // `pid` passed AllDigits in OtherProcesses, so the conversion cannot fail.
    p.pid = static_cast<int32_t>(std::strtol(pid.c_str(), nullptr, 10));
    p.program = ReadValue("/proc/" + pid + "/comm");
    // "?" when the comm file cannot be read, as when the process has ended meanwhile.
    if (p.program.empty()) p.program = "?";
    holders.push_back(std::move(p));
  }
  const std::set<int32_t> locking = LockHolders(UnderRoot(target));
  if (std::any_of(holders.begin(), holders.end(),
                  [&](const ProcessFacts& p) { return locking.count(p.pid) > 0; })) {
    holders.erase(std::remove_if(holders.begin(), holders.end(),
                                 [&](const ProcessFacts& p) { return !locking.count(p.pid); }),
                  holders.end());
  }
  std::sort(holders.begin(), holders.end(),
            [](const ProcessFacts& a, const ProcessFacts& b) { return a.pid < b.pid; });
  if (holders.size() > limit) holders.resize(limit);
  return holders;
}

bool ProgramRunning(const std::string& program) {
  for (const std::string& pid : OtherProcesses())
    if (ReadValue("/proc/" + pid + "/comm") == program) return true;
  return false;
}

// Existence alone counts; whether the file can be run is not checked, and an error counts as
// absent.
bool ProgramInstalled(const std::string& program) {
  for (const char* folder : kProgramFolders) {
    std::error_code ec;
    if (fs::exists(UnderRoot(std::string(folder) + "/" + program), ec)) return true;
  }
  return false;
}

// Active groups come from /proc/self/status: the supplementary groups plus the effective gid.
// Configured groups come from /etc/passwd and /etc/group: the primary group plus every group
// naming the user as a member. Both lists are sorted and deduplicated.
UserFacts CurrentUser() {
  UserFacts user;
  uint32_t gid = 0;
  bool haveGid = false;
  for (const std::string& line : Lines(ReadFile(UnderRoot("/proc/self/status"), kSmallFileMax))) {
    const std::vector<std::string> w = Words(line);
    if (w.empty()) continue;
    // "Uid:" and "Gid:" give real, effective, saved and file-system ids: access is by the
    // effective one.
    if (w[0] == "Uid:" && w.size() >= 3) {
      // w[2] is the effective uid; without a readable one, `known` stays false and the function
      // returns before any group is gathered.
      user.known = ParseNumber(w[2], &user.uid);
    } else if (w[0] == "Gid:" && w.size() >= 3) {
      haveGid = ParseNumber(w[2], &gid);
    } else if (w[0] == "Groups:") {
      for (size_t i = 1; i < w.size(); ++i) {
        uint32_t g = 0;
        if (ParseNumber(w[i], &g)) user.activeGroups.push_back(g);
      }
    }
  }
  if (!user.known) return user;
  if (haveGid) user.activeGroups.push_back(gid);
  for (const std::string& line : Lines(ReadFile(UnderRoot("/etc/passwd"), kSmallFileMax))) {
    const std::vector<std::string> f = Split(line, ':');
    uint32_t uid = 0, primary = 0;
    // The first passwd line with this uid wins; lines with fewer than four fields are skipped.
    if (f.size() < 4 || !ParseNumber(f[2], &uid) || uid != user.uid) continue;
    user.name = f[0];
    if (ParseNumber(f[3], &primary)) user.configuredGroups.push_back(primary);
    break;
  }
  if (!user.name.empty()) {
    for (const std::string& line : Lines(ReadFile(UnderRoot("/etc/group"), kSmallFileMax))) {
      const std::vector<std::string> f = Split(line, ':');
      uint32_t g = 0;
      if (f.size() < 4 || !ParseNumber(f[2], &g)) continue;
      // Trimming drops a line-end space or carriage return; an empty member list splits into one
      // empty name, which never equals a non-empty user name.
      for (const std::string& member : Split(Trimmed(f[3]), ','))
        if (member == user.name) user.configuredGroups.push_back(g);
    }
  }
  for (std::vector<uint32_t>* list : {&user.activeGroups, &user.configuredGroups}) {
    std::sort(list->begin(), list->end());
    list->erase(std::unique(list->begin(), list->end()), list->end());
  }
  return user;
}

std::string GroupName(uint32_t gid) {
  for (const std::string& line : Lines(ReadFile(UnderRoot("/etc/group"), kSmallFileMax))) {
    const std::vector<std::string> f = Split(line, ':');
    uint32_t g = 0;
    // The first matching line wins; an unknown gid gives an empty name.
    if (f.size() >= 3 && ParseNumber(f[2], &g) && g == gid) return f[0];
  }
  return {};
}

std::vector<RuleFile> UdevRuleFiles() {
  std::set<std::string> seen;
  std::vector<RuleFile> files;
  for (const char* folder : kRuleFolders) {
    for (const std::string& name : Entries(folder)) {
      // Only names longer than ".rules" that end in it; a file named just ".rules" is skipped.
      if (name.size() <= 6 || name.compare(name.size() - 6, 6, ".rules") != 0) continue;
      // A name is marked seen before the mask check, so a masked name also hides the same name in
      // later folders.
      if (!seen.insert(name).second) continue;  // hidden by an earlier folder's
      const std::string path = std::string(folder) + "/" + name;
      if (LinkText(UnderRoot(path)) == "/dev/null") continue;  // masked
      RuleFile f{name, path, ReadFile(UnderRoot(path), kRuleFileMax)};
      // Empty or unreadable files are left out.
      if (!f.text.empty()) files.push_back(std::move(f));
    }
  }
  // Sorted by file name alone, whichever folder each file came from.
  std::sort(files.begin(), files.end(),
            [](const RuleFile& a, const RuleFile& b) { return a.name < b.name; });
  return files;
}

int32_t LatencyTimerMs(const std::string& ttyName) {
  // A name holding '/' could reach outside /sys/class/tty, so it is refused; -1 also means the
  // attribute is missing or not a number.
  if (ttyName.empty() || ttyName.find('/') != std::string::npos) return -1;
  uint32_t ms = 0;
  if (!ParseNumber(ReadValue("/sys/class/tty/" + ttyName + "/device/latency_timer"), &ms))
    return -1;
  return static_cast<int32_t>(ms);
}

int32_t LatencyTimerMsOfDevice(uint32_t major, uint32_t minor) {
  uint32_t ms = 0;
  // Major 5, minor 3 gives "/sys/dev/char/5:3", a link to the device's sysfs folder.
  const std::string folder = "/sys/dev/char/" + std::to_string(major) + ":" + std::to_string(minor);
  if (!ParseNumber(ReadValue(folder + "/device/latency_timer"), &ms)) return -1;
  return static_cast<int32_t>(ms);
}

std::vector<UsbDeviceFacts> UsbDevices() {
  std::vector<UsbDeviceFacts> devices;
  for (const std::string& name : Entries("/sys/bus/usb/devices")) {
    if (name.find(':') != std::string::npos) continue;  // an interface
    const fs::path device = UnderRoot("/sys/bus/usb/devices/" + name);
    if (!IsUsbDevice(device)) continue;
    // Devices whose class reads "09" are skipped as hubs.
    if (Trimmed(ReadFile(device / "bDeviceClass", kSmallFileMax)) == "09") continue;  // a hub
    devices.push_back(DescribeUsb(device));
  }
  return devices;
}

bool UsbDeviceOfTty(const std::string& ttyName, UsbDeviceFacts* device) {
  if (ttyName.empty() || ttyName.find('/') != std::string::npos) return false;
  std::error_code ec;
  // Both paths are made canonical so the walk climbs the device's real sysfs folders rather than
  // the class link, and so the comparison with /sys holds.
  const fs::path sys = fs::canonical(UnderRoot("/sys"), ec);
  if (ec) return false;
  const fs::path tty = fs::canonical(UnderRoot("/sys/class/tty/" + ttyName), ec);
  if (ec) return false;
  // Climbs from the tty's parent to the nearest folder with USB IDs; a tty with no USB device
  // above it reaches /sys and returns false.
  for (fs::path p = tty.parent_path(); !p.empty() && p != sys && p != p.root_path();
       p = p.parent_path()) {
    if (IsUsbDevice(p)) {
      *device = DescribeUsb(p);
      return true;
    }
  }
  return false;
}

}  // namespace platform
