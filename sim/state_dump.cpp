#include "sim/state_dump.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "sim/flash.h"
#include "sim/sim_text.h"

namespace sim {
namespace {

std::string WriteFile(const std::string& path, const std::string& text) {
  const std::string temp = path + ".part";
  FILE* f = std::fopen(temp.c_str(), "wb");
  if (!f) return Format("cannot create %s: %s", temp.c_str(), std::strerror(errno));
  const bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  if (std::fclose(f) != 0 || !ok) return Format("cannot write %s", temp.c_str());
  if (std::rename(temp.c_str(), path.c_str()) != 0)
    return Format("cannot rename %s: %s", temp.c_str(), std::strerror(errno));
  return {};
}

}  // namespace

std::string UnitFileName(const std::string& unit) {
  std::string out;
  for (char c : unit)
    out += c == ' ' ? '-' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string SettingsText(const std::vector<UnitState>& units) {
  std::string out;
  for (const UnitState& u : units) {
    out += "[" + u.name + "]\n";
    for (const auto& [key, value] : u.settings)
      out += key + "=\"" + Printable(value, value.size()) + "\"\n";
  }
  return out;
}

std::string WriteState(const std::string& dir, const DeviceModel& model,
                       const SimContext& context) {
  const std::vector<UnitState> units = model.State();
  std::string why;
  for (const UnitState& u : units) {
    if (!u.flash) continue;
    why = WriteFile(dir + "/" + UnitFileName(u.name) + ".flash.txt", u.flash->ToTiTxt());
    if (!why.empty()) return why;
  }
  why = WriteFile(dir + "/settings.txt", SettingsText(units));
  if (!why.empty()) return why;
  std::string refused;
  for (const std::string& line : context.refused) refused += line + "\n";
  return WriteFile(dir + "/refused.txt", refused);
}

}  // namespace sim
