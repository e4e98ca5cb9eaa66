#include "app/udev_rules.h"

#include <cctype>

namespace {

// The longest rule the reader takes: udev's own line limit.
constexpr size_t kMaxRuleLength = 16 * 1024;

bool IsKeyChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
}

bool IsMatchOnly(const std::string& name) {
  for (const char* key : {"ACTION", "DEVPATH", "KERNEL", "KERNELS", "SUBSYSTEM", "SUBSYSTEMS",
                          "DRIVER", "DRIVERS", "ATTRS"})
    if (name == key) return true;
  return false;
}

// One rule line: KEY[{attr}] OP "value", separated by commas. False when it does not parse.
bool ParseLine(const std::string& line, UdevRule* rule) {
  size_t i = 0;
  const size_t n = line.size();
  auto skip = [&] {
    while (i < n && (std::isspace(static_cast<unsigned char>(line[i])) || line[i] == ',')) ++i;
  };
  for (skip(); i < n; skip()) {
    UdevKey key;
    while (i < n && IsKeyChar(line[i])) key.name += line[i++];
    if (key.name.empty()) return false;
    if (i < n && line[i] == '{') {
      const size_t close = line.find('}', i);
      if (close == std::string::npos) return false;
      key.attr = line.substr(i + 1, close - i - 1);
      i = close + 1;
    }
    while (i < n && line[i] == ' ') ++i;
    for (const char* op : {"==", "!=", "+=", "-=", ":=", "="}) {
      if (line.compare(i, std::char_traits<char>::length(op), op) == 0) {
        key.op = op;
        i += key.op.size();
        break;
      }
    }
    if (key.op.empty()) return false;
    while (i < n && line[i] == ' ') ++i;
    if (i >= n || line[i] != '"') return false;
    for (++i; i < n && line[i] != '"'; ++i) {
      if (line[i] == '\\' && i + 1 < n) ++i;
      key.value += line[i];
    }
    if (i >= n) return false;
    ++i;
    const bool match = key.op == "==" || key.op == "!=";
    // udev refuses a rule that assigns to a key that can only be matched.
    if (!match && IsMatchOnly(key.name)) return false;
    (match ? rule->matches : rule->assignments).push_back(std::move(key));
  }
  return !rule->matches.empty() || !rule->assignments.empty();
}

// One element of a glob at `p` against the character `c`: '?', a set "[...]" ('!' or '^'
// negates, "a-z" is a range, a ']' first is itself; without its ']' nothing fits), '\'
// and the next character, or a plain character. `*length` is the element's length.
bool ElementFits(const char* p, unsigned char c, size_t* length) {
  *length = 1;
  if (*p == '?') return true;
  if (*p == '\\' && p[1]) {
    *length = 2;
    return static_cast<unsigned char>(p[1]) == c;
  }
  if (*p == '[') {
    const char* q = p + 1;
    const bool negated = *q == '!' || *q == '^';
    if (negated) ++q;
    const char* first = q;
    bool hit = false;
    while (*q && (*q != ']' || q == first)) {
      const unsigned char lo = static_cast<unsigned char>(*q);
      if (q[1] == '-' && q[2] && q[2] != ']') {
        hit = hit || (lo <= c && c <= static_cast<unsigned char>(q[2]));
        q += 3;
      } else {
        hit = hit || lo == c;
        ++q;
      }
    }
    // A set without its ']' matches nothing, as in the C library's fnmatch().
    if (*q != ']') return false;
    *length = static_cast<size_t>(q + 1 - p);
    return hit != negated;
  }
  return static_cast<unsigned char>(*p) == c;
}

// A shell glob as fnmatch() takes it without flags: '*' matches any run of characters (a '/'
// too), every other element one character.
bool GlobFits(const char* p, const char* s) {
  const char* starPattern = nullptr;
  const char* starText = nullptr;
  while (*s) {
    size_t length = 0;
    if (*p == '*') {
      starPattern = ++p;
      starText = s;
    } else if (*p && ElementFits(p, static_cast<unsigned char>(*s), &length)) {
      p += length;
      ++s;
    } else if (starPattern) {
      // The last '*' takes one character more, and the rest is tried again.
      p = starPattern;
      s = ++starText;
    } else {
      return false;
    }
  }
  while (*p == '*') ++p;
  return *p == '\0';
}

// udev's patterns: shell globs, with alternatives split by '|'.
bool Fits(const std::string& pattern, const std::string& value) {
  size_t at = 0;
  for (;;) {
    const size_t bar = pattern.find('|', at);
    const std::string one = pattern.substr(at, bar == std::string::npos ? bar : bar - at);
    if (GlobFits(one.c_str(), value.c_str())) return true;
    if (bar == std::string::npos) return false;
    at = bar + 1;
  }
}

// The value of a key of one device; false when the device has no such value.
bool NodeValue(const UdevDevice::Node& node, const std::string& name, const std::string& attr,
               std::string* value) {
  if (name == "KERNEL" || name == "KERNELS") {
    *value = node.kernel;
  } else if (name == "SUBSYSTEM" || name == "SUBSYSTEMS") {
    *value = node.subsystem;
  } else if (name == "DRIVER" || name == "DRIVERS") {
    *value = node.driver;
  } else {
    const auto it = node.attrs.find(attr);
    if (it == node.attrs.end()) return false;
    *value = it->second;
  }
  return true;
}

// Whether the device's value for `key` fits its pattern (ignoring the operator). `known` is
// cleared for a key this reader does not know.
bool KeyFits(const UdevKey& key, const UdevDevice& d, bool* known) {
  std::string value;
  if (key.name == "ACTION") return Fits(key.value, d.action);
  if (key.name == "ENV") {
    const auto it = d.env.find(key.attr);
    return Fits(key.value, it == d.env.end() ? std::string() : it->second);
  }
  if (key.name == "KERNEL" || key.name == "SUBSYSTEM" || key.name == "DRIVER" || key.name == "ATTR")
    return NodeValue(d.self, key.name, key.attr, &value) && Fits(key.value, value);
  if (key.name == "KERNELS" || key.name == "SUBSYSTEMS" || key.name == "DRIVERS" ||
      key.name == "ATTRS") {
    if (NodeValue(d.self, key.name, key.attr, &value) && Fits(key.value, value)) return true;
    for (const UdevDevice::Node& p : d.parents)
      if (NodeValue(p, key.name, key.attr, &value) && Fits(key.value, value)) return true;
    return false;
  }
  *known = false;
  return false;
}

}  // namespace

std::vector<UdevRule> ParseUdevRules(const std::string& text) {
  std::vector<UdevRule> rules;
  std::string joined;
  int line = 0, start = 0;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string part = text.substr(at, end - at);
    at = end + 1;
    ++line;
    if (!part.empty() && part.back() == '\r') part.pop_back();
    if (joined.empty()) start = line;
    const bool more = !part.empty() && part.back() == '\\';
    if (more) part.pop_back();
    if (joined.size() + part.size() <= kMaxRuleLength) joined += part;
    if (more) continue;
    size_t first = joined.find_first_not_of(" \t");
    if (first != std::string::npos && joined[first] != '#') {
      UdevRule rule;
      rule.line = start;
      if (ParseLine(joined, &rule)) rules.push_back(std::move(rule));
    }
    joined.clear();
  }
  return rules;
}

bool UdevRuleMatches(const UdevRule& rule, const UdevDevice& device) {
  for (const UdevKey& key : rule.matches) {
    bool known = true;
    const bool fits = KeyFits(key, device, &known);
    if (!known) return false;
    if (fits != (key.op == "==")) return false;
  }
  return true;
}

bool UdevRuleSetsEnv(const UdevRule& rule, const std::string& name, const std::string& value) {
  for (const UdevKey& key : rule.assignments)
    if (key.name == "ENV" && key.attr == name && key.op != "-=" && key.value == value) return true;
  return false;
}
