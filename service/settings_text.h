// The settings file's text: what WriteInfoFile writes and ReadInfoFile reads (settings_file.h),
// made and taken apart here in memory, without a file or a device.
//
// The text is 8-bit with "\r\n" line ends: the header line, an empty line, then one
// key="value" line per setting, values as they stand (unescaped), numbers in decimal. The body
// follows the store of the service's device kind (settings_kinds.h):
// - data loggers: type (the kind's type line name), name and sn, then wake, padc, ports, the
//   ADC15 and ADC30 slopes and offsets, rmode, rch, rsch, data and QuorBuild, each only when the
//   record's have mask holds it, so that a number the capture did not read is never restored
//   as 0;
// - the digital sensor: type, identity, address (empty when it is no SDI-12 address),
//   addressInt, calibration;
// - instruments (and kinds without settings): every key in one fixed order whatever the kind,
//   the numbers (lang, contr, units, tau) only when held; then the Vantor's cal00..cal19, the
//   Sorbex 4's user00..user11 and eqn00..eqn19 up to the first empty entry, and the Humera IG's
//   wtoffset, wtfactory, p1offset, auto and sys.
//
// Reading is bounded (any text is safe). A key counts where a line starts and an equals sign
// follows it; its value runs from the next double quote to the following quote or line end and
// is cut to its field. A text value counts when it is not empty, a number whenever its key and
// quote are there (no digits read as 0). Each reader first needs its kind's type line
// (type="<name>") anywhere in the text, and takes only the keys its kind's file carries.
#pragma once

#include <cstdint>
#include <string>

#include "service/instrument_service.h"

inline constexpr const char* kSettingsHeader =
    "***** Auto-Generated Settings File -- DO NOT EDIT *****\r\n\r\n";

// The whole text, header and the body of the service's kind, from the settings the service
// holds.
std::string FormatInfoText(const InstrumentService* s);

// Reads `text` (NUL-terminated) into the service with the reader of the service's kind:
// - a data logger's settings go into the device record; the record's have mask and the
//   service's saved mask become exactly the settings found, and the record takes the kind's
//   file capabilities (a found rsch also marks the traits known with a radio);
// - an instrument's go into InstrumentSettings, whose mask gains kInstKindKnown and the bit of
//   every setting found (a list ends at its first missing entry; tau counts only with hadj);
// - the digital sensor's address (from addressInt; 0 when it is no SDI-12 address) and
//   calibration go into the sensor.
// Returns 1; kBadArgument for a null argument; kUnrecognised without the kind's type line
// (nothing read); kKindNotSupported for a kind without settings.
int32_t ParseInfoText(InstrumentService* s, const char* text);

// An SDI-12 address: a digit or a letter. A sensor address that is not one is neither written
// to the file nor restored.
bool IsSensorAddress(char c);
