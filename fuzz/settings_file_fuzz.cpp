// Feeds arbitrary settings files to the settings-file readers, from memory.
//
// The first byte chooses the device kind, and with it the body's reader (data logger, digital
// sensor, instrument); the rest is the file's text. Whatever a reader takes from a file must
// also come back unchanged through the writer: the text written from what was read, read again
// by a fresh service, is written the same way.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "protocol/device_family.h"
#include "service/settings_text.h"

namespace {

constexpr uint8_t kKinds[] = {
    kKindRk2b,   kKindRk20,       kKindGatehold,      kKindDigitalSensor, kKindSorbexLite,
    kKindTk7Pro, kKindLumiraLx60, kKindStomatalGauge, kKindHumeraIg,      kKindSorbexSeries3,
    kKindKvd,    kKindVantor,     kKindSorbex4,       kKindRk2,           kKindLinkhold};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t kind = kKinds[data[0] % sizeof kKinds];
  // The file's text is one NUL-terminated string, as ReadInfoFile hands it over.
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);

  InstrumentService first(nullptr);
  first.deviceKind = kind;
  if (ParseInfoText(&first, text.c_str()) < 0) return 0;
  const std::string written = FormatInfoText(&first);

  InstrumentService second(nullptr);
  second.deviceKind = kind;
  if (ParseInfoText(&second, written.c_str()) != 1) std::abort();
  if (FormatInfoText(&second) != written) std::abort();
  return 0;
}
