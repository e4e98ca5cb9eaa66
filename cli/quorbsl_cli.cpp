// quorbsl-cli: QuorBSL on a terminal, for scripted and factory use.
#include <cstdio>
#include <cstring>
#include <string>

#include "serial/comm_port_enum.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr uint32_t kPortListCapacity = 16;

void Usage(FILE* out) {
  std::fputs(
      "Usage: quorbsl-cli <command> [options]\n"
      "\n"
      "Commands:\n"
      "  ports [--probe]   List the computer's serial ports. --probe also tries ttyS0-ttyS15\n"
      "                    directly, for ports that the system does not list.\n"
      "  help              Show this text.\n",
      out);
}

int ListPorts(int argc, char** argv) {
  uint8_t probe = 0;
  for (int i = 0; i < argc; ++i) {
    if (std::strcmp(argv[i], "--probe") == 0) {
      probe = 1;
    } else {
      std::fprintf(stderr, "quorbsl-cli ports: unknown option '%s'\n", argv[i]);
      Usage(stderr);
      return kExitUsage;
    }
  }
  SerialChannel context;
  CommPortInfo ports[kPortListCapacity];
  uint32_t count = kPortListCapacity;
  int32_t rc = CommPortEnum(&context, ports, &count, probe);
  if (rc < 0) {
    std::fprintf(stderr, "quorbsl-cli: could not list the serial ports (error %d)\n", rc);
    return kExitFailed;
  }
  if (count == 0) {
    std::puts("No Comm Ports Found");
    if (!probe) std::puts("(try: quorbsl-cli ports --probe)");
    return kExitOk;
  }
  for (uint32_t i = 0; i < count; ++i)
    std::printf("%-16s %s\n", ports[i].portName, ports[i].description);
  return kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    Usage(stderr);
    return kExitUsage;
  }
  const std::string command = argv[1];
  if (command == "ports") return ListPorts(argc - 2, argv + 2);
  if (command == "help" || command == "--help" || command == "-h") {
    Usage(stdout);
    return kExitOk;
  }
  std::fprintf(stderr, "quorbsl-cli: unknown command '%s'\n", argv[1]);
  Usage(stderr);
  return kExitUsage;
}
