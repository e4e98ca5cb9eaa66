/*
 * Drives a sensor on a serial command bus through its DeviceConnection's channel and keeps what it
 * learns in the DigitalSensor record. Every command goes through SDISendCommand, which sends an
 * attention character and the command, waits for '\r' and reads the answer into the record's
 * buffer. When nothing comes back, it probes the bus with an address query before retrying. The
 * other functions each build one command, send it through Ask and parse the answer into the
 * record. SDIGetSensorVersion must run first, because the calibration and type readers branch on
 * the stored version and identification.
 */
#include "sdi12/digital_sensor.h"

#include <cctype>
#include <cstring>

#include "serial/fixed_text.h"

// The log lines below keep their odd spellings ("recieved", "detirmine") on purpose: people who
// read these logs, and the tools that search them, match on the words as they have always been.

namespace {

constexpr int kTries = 5;
constexpr uint32_t kAttentionPauseMs = 175;
constexpr uint32_t kAnswerWaitMs = 2000;
constexpr int kRecoveryAttentions = 3;
constexpr uint32_t kRecoveryPauseMs = 30;
constexpr uint32_t kAddressQueryWaitMs = 500;
constexpr int kCalibrationAttentionTries = 3;
constexpr uint32_t kLastVersionWithoutCalibration = 120;
constexpr uint32_t kFirstVersionWithTypeQuery = 208;
constexpr size_t kVersionColumn = 17;  // characters 18 to 20 of the identification answer
constexpr size_t kIdentificationColumn = 3;

struct TypeName {
  uint8_t code;
  const char* name;
};
// Several codes share one name; SensorTypeName returns the first entry whose code matches.
constexpr TypeName kTypeNames[] = {{kSensorK4M, "K4M Sensor"},
                                   {kSensorRqLx, "RQ-LX Sensor"},
                                   {kSensorZelqoLv, "ZELQO-LV Sensor"},
                                   {kSensorZelqoLvAlt, "ZELQO-LV Sensor"},
                                   {kSensorZelqoLvOld, "ZELQO-LV Sensor"}};

// The model field of an old sensor's identification names its type.
struct ModelType {
  const char* model;
  uint8_t code;
};
// Models are matched anywhere in the identification text, trailing spaces included, and the first
// hit wins.
constexpr ModelType kModelTypes[] = {
    {"K4M   ", kSensorK4M}, {"RQ-LX ", kSensorRqLx}, {"RQ-LV ", kSensorZelqoLvOld}};

// Removes the line ends that lead the `length` bytes of `text` when text follows them (a bare
// line end stays: it is an answer, if an empty one); returns the length left.
uint32_t DropLeadingLineEnds(char* text, uint32_t length) {
  uint32_t skip = 0;
  while (skip < length && (text[skip] == '\r' || text[skip] == '\n')) ++skip;
  // For example, "\r\n0OK" of length 5 skips 2 bytes and leaves "0OK" of length 3, while "\r\n"
  // alone keeps its length of 2.
  if (skip == 0 || skip == length) return length;
  std::memmove(text, text + skip, length - skip);
  return length - skip;
}

// Sends only the characters of `bytes`, without its terminator.
int32_t Write(DigitalSensor* s, const char* bytes) {
  return QSWrite(&s->connection->channel, bytes, static_cast<uint32_t>(std::strlen(bytes)),
                 nullptr);
}

}  // namespace

#define SDI_LOG(s, ...) LogMessage((s)->log, kLogDetail, kSdiTag, __VA_ARGS__)

DigitalSensor::DigitalSensor(EventLog* eventLog, DeviceConnection* conn)
    : log(eventLog), connection(conn) {}

// Only clears the pointers; neither the log nor the connection is released here.
DigitalSensor::~DigitalSensor() {
  log = nullptr;
  connection = nullptr;
}

// `*capacity` goes in as the size of `answer` and comes back as the number of bytes copied into
// it. It is zeroed first, so every early return reports 0. The return value is the full answer
// length, which can exceed what was copied, or a negative error.
int32_t SDISendCommand(DigitalSensor* s, const char* command, char* answer, uint32_t* capacity,
                       uint32_t* elapsedMs) {
  const uint32_t callerCapacity = capacity ? *capacity : 0;
  if (capacity) *capacity = 0;
  if (elapsedMs) *elapsedMs = 0;
  if (!s || !s->connection || !command) return kBadArgument;
  SerialChannel* ch = &s->connection->channel;
  const uint32_t start = GetMilliseconds();
  bool attention = true;
  int32_t result = kNoAnswer;
  uint32_t got = 0;
  // Tries alternate between starting with the attention character and resending the command at
  // once. A retry happens only after the bus has answered the recovery query of the try before.
  for (int attempt = 0; attempt < kTries; ++attempt) {
    if (attention) {
      Write(s, "|");
      PumpWait(kAttentionPauseMs);
      QSPurge(ch);
      s->answer[0] = '\0';
    }
    int32_t rc = Write(s, command);
    if (rc < 0) {
      SDI_LOG(s, "SDISendCommand got unexpected response (%d) from DCommWrite", rc);
      result = rc;
      break;
    }
    SDI_LOG(s, "SDISendCommand sent \"%s\"", command);
    rc = QSWait(ch, kAnswerWaitMs, '\r');
    if (rc < 0) {
      SDI_LOG(s, "SDISendCommand got unexpected response (%d) from DCommWait", rc);
      result = rc;
      break;
    }
    // One byte is held back for the terminator written below.
    rc = QSRead(ch, s->answer, kSensorAnswerSize - 1, &got);
    if (rc < 0) {
      SDI_LOG(s, "SDISendCommand got unexpected response (%d) from DCommRead", rc);
      result = rc;
      got = 0;
      break;
    }
    // Every answer begins with the sensor's address. The wait stops at the '\r' of a line end,
    // and the '\n' behind it can still be on the wire when the next command goes out at once
    // (a try without the attention character, after the address query): it then leads that
    // command's answer. A purge before the write cannot catch a byte that has not yet arrived,
    // so the line ends are dropped here.
    got = DropLeadingLineEnds(s->answer, got);
    if (got > 0) {
      s->answer[got] = '\0';
      SDI_LOG(s, "SDISendCommand recieved \"%s\"", s->answer);
      result = 1;
      break;
    }
    // Once the second try has come back empty, the result stays kQueryNoAnswer unless a later try
    // is answered, so five empty tries on a live bus end with it. A silent bus ends the loop with
    // kNoAnswer instead.
    if (attempt == 1) result = kQueryNoAnswer;
    // Nothing came back: see whether the bus answers at all.
    for (int i = 0; i < kRecoveryAttentions; ++i) {
      Write(s, "|");
      PumpWait(kRecoveryPauseMs);
    }
    QSPurge(ch);
    Write(s, "?!");
    QSWait(ch, kAddressQueryWaitMs, '\r');
    char heard[kSensorAnswerSize];
    uint32_t heardCount = 0;
    // Only whether anything was heard matters; the content of this answer is not examined.
    QSRead(ch, heard, sizeof heard - 1, &heardCount);
    if (heardCount == 0) {
      result = kNoAnswer;
      break;
    }
    attention = !attention;
  }
  if (elapsedMs) *elapsedMs = GetMilliseconds() - start;
  if (result < 0) {
    // On error, a caller's buffer gets an empty string.
    if (answer && callerCapacity) answer[0] = '\0';
    return result;
  }
  // Without a buffer, the answer stays only in the record's buffer and its length is returned.
  if (!answer || callerCapacity == 0) return static_cast<int32_t>(got);
  // For example, a 40-byte answer with a capacity of 16 copies 15 bytes, returns 40 and logs 25
  // bytes more than expected.
  const uint32_t copied = got < callerCapacity - 1 ? got : callerCapacity - 1;
  std::memcpy(answer, s->answer, copied);
  answer[copied] = '\0';
  *capacity = copied;
  if (copied < got)
    SDI_LOG(s, "DeviceCommand got %d more bytes than expected (%s)", static_cast<int>(got - copied),
            command);
  return static_cast<int32_t>(got);
}

namespace {

// Sends `command` and leaves the answer, NUL-terminated, in `answer`.
int32_t Ask(DigitalSensor* s, const char* command, char* answer, uint32_t size) {
  uint32_t capacity = size;
  return SDISendCommand(s, command, answer, &capacity, nullptr);
}

}  // namespace

int32_t SDIGetSensorVersion(DigitalSensor* s) {
  if (!s) return kBadArgument;
  char answer[kSensorAnswerSize];
  const int32_t rc = Ask(s, "?I!", answer, sizeof answer);
  if (rc < 0) {
    SDI_LOG(s, "SDIGetSensorVersion recieved error %i", rc);
    return rc;
  }
  const size_t length = std::strlen(answer);
  // The first character of the identification answer is the sensor's address. The identification
  // itself starts at column 3 and ends at the first '\r'.
  s->address = answer[0];
  const char* id = length > kIdentificationColumn ? answer + kIdentificationColumn : "";
  CopyTextN(s->identification, sizeof s->identification, id, std::strcspn(id, "\r"));
  // An answer too short for the version field, or with no digits there, holds no version.
  uint32_t version = 0;
  // The version is three decimal digits at columns 17 to 19, so the answer needs at least 20
  // characters; "123" there gives version 123. A non-digit ends the loop, and the partial value is
  // dropped.
  bool digits = length >= kVersionColumn + 3;
  for (size_t i = 0; digits && i < 3; ++i) {
    const char ch = answer[kVersionColumn + i];
    digits = std::isdigit(static_cast<unsigned char>(ch)) != 0;
    version = version * 10 + static_cast<uint32_t>(ch - '0');
  }
  if (!digits) {
    s->sensorVersion = 0;
    SDI_LOG(s, "SDIGetSensorVersion found no version in \"%s\"", s->identification);
    SDI_LOG(s, "SDIGetSensorVersion recieved error %i", kUnrecognised);
    return kUnrecognised;
  }
  s->sensorVersion = version;
  SDI_LOG(s, "SDIGetSensorVersion found sensor info: %s", s->identification);
  return static_cast<int32_t>(version);
}

int32_t SDISetSensorAddress(DigitalSensor* s, char address) {
  if (!s) return kBadArgument;
  char command[8];
  // The address is sent as a single character, and "?A" plus it and "!" fits the 8-byte buffer.
  FormatText(command, sizeof command, "?A%c!", address);
  char answer[kSensorAnswerSize];
  const int32_t rc = Ask(s, command, answer, sizeof answer);
  if (rc < 0) {
    SDI_LOG(s, "SDISetSensorAddress recieved error %i", rc);
    return rc;
  }
  // The sensor's answer starts with its address, so a first character equal to the requested one
  // shows that the change took effect.
  if (answer[0] == address) {
    s->address = address;
    SDI_LOG(s, "SDISetSensorAddress successfully set sensor address to '%c'", address);
    return 1;
  }
  SDI_LOG(s, "SDISetSensorAddress could not set sensor address to '%c'", address);
  return kUnrecognised;
}

int32_t SDIGetSensorCalibration(DigitalSensor* s) {
  if (!s) return kBadArgument;
  // Versions up to kLastVersionWithoutCalibration have no calibration to read and get 0 without
  // any bus traffic.
  if (s->sensorVersion <= kLastVersionWithoutCalibration) {
    SDI_LOG(s, "SDIGetSensorCalibration no calibration for version %i",
            static_cast<int>(s->sensorVersion));
    return 0;
  }
  char answer[kSensorAnswerSize];
  int32_t rc = 0;
  // Up to three address queries are sent, stopping at the first one answered. If all fail, this is
  // logged and the calibration query is sent anyway.
  for (int i = 0; i < kCalibrationAttentionTries; ++i)
    if ((rc = Ask(s, "?!", answer, sizeof answer)) >= 0) break;
  if (rc < 0) SDI_LOG(s, "SDIGetSensorCalibration \"attention sequence\" recieved error %i", rc);
  rc = Ask(s, "?X4!", answer, sizeof answer);
  if (rc < 0) {
    SDI_LOG(s, "SDIGetSensorCalibration recieved error %i", rc);
    return rc;
  }
  // After the address, and one space when there is one; the line end is not part of it.
  const char* text = answer[0] ? answer + 1 : answer;
  if (*text == ' ' || *text == '\t') ++text;
  CopyTextN(s->calibration, sizeof s->calibration, text, std::strcspn(text, "\r\n"));
  SDI_LOG(s, "SDIGetSensorCalibration found calibration \"%s\"", s->calibration);
  return 1;
}

int32_t SDISetSensorCalibration(DigitalSensor* s, const char* text) {
  if (!s) return kBadArgument;
  // A null text resends the calibration stored by SDIGetSensorCalibration; an empty one sends
  // nothing and returns 0.
  if (!text) text = s->calibration;
  if (!text[0]) {
    SDI_LOG(s, "SDISetSensorCalibration doesn't have a valid calibration string");
    return 0;
  }
  char command[kSensorAnswerSize];
  // A failed FormatText is reported as kBadArgument, and nothing is sent.
  if (!FormatText(command, sizeof command, "?X5%s!", text)) return kBadArgument;
  char answer[kSensorAnswerSize];
  const int32_t rc = Ask(s, command, answer, sizeof answer);
  if (rc < 0) {
    SDI_LOG(s, "SDISetSensorCalibration recieved error %i", rc);
    return rc;
  }
  // "OK" anywhere in the answer counts as success.
  if (std::strstr(answer, "OK")) {
    SDI_LOG(s, "SDISetSensorCalibration successfully set sensor calibration to \"%s\"", text);
    return 1;
  }
  SDI_LOG(s, "SDISetSensorCalibration could not set sensor calibration to \"%s\"", text);
  return kUnrecognised;
}

int32_t SDIInvokeQuorBSL(DigitalSensor* s) {
  if (!s) return kBadArgument;
  char answer[kSensorAnswerSize];
  const int32_t rc = Ask(s, "?B!", answer, sizeof answer);
  if (rc < 0) {
    SDI_LOG(s, "SDIInvokeQuorBSL recieved error %i", rc);
    return rc;
  }
  // Any answer that does not report the loader as missing counts as success.
  if (std::strstr(answer, "No BSL")) {
    SDI_LOG(s, "SDIInvokeQuorBSL: sensor reported a missing QuorBSL");
    return kSensorNoLoader;
  }
  return 1;
}

int32_t SDICheckBinary(DigitalSensor* s) {
  if (!s) return kBadArgument;
  char answer[kSensorAnswerSize];
  const int32_t rc = Ask(s, "?post!", answer, sizeof answer);
  if (rc < 0) {
    SDI_LOG(s, "SDICheckBinary recieved error %i", rc);
    return rc;
  }
  // There are three outcomes: good firmware gives 1, corrupt firmware gives kSensorCodeCorrupt,
  // and any other answer gives kNotSupported.
  if (std::strstr(answer, "Code Good")) {
    SDI_LOG(s, "SDICheckBinary found good firmware");
    return 1;
  }
  if (std::strstr(answer, "Code Corrupt")) {
    SDI_LOG(s, "SDICheckBinary found corrupt firmware");
    return kSensorCodeCorrupt;
  }
  SDI_LOG(s, "SDICheckBinary unable to check firmware");
  return kNotSupported;
}

int32_t SDISetSensorType(DigitalSensor* s, uint8_t type) {
  if (!s) return kBadArgument;
  // 0 and kSensorUnknown are refused. The type goes out as one character, and the record's type
  // changes only when the sensor answers "OK".
  if (type == 0 || type == kSensorUnknown) {
    SDI_LOG(s, "SDISetSensorType didn't get a valid sensor type (%c)", type);
    return kSensorInvalidType;
  }
  char command[8];
  FormatText(command, sizeof command, "?X9 %c!", type);
  char answer[kSensorAnswerSize];
  const int32_t rc = Ask(s, command, answer, sizeof answer);
  if (rc < 0) {
    SDI_LOG(s, "SDISetSensorType recieved error %i", rc);
    return rc;
  }
  if (std::strstr(answer, "OK")) {
    s->sensorType = type;
    SDI_LOG(s, "SDISetSensorType successfully set sensor type to \"%c\"", type);
    return 1;
  }
  SDI_LOG(s, "SDISetSensorType could not set sensor type to \"%c\"", type);
  return kUnrecognised;
}

int32_t SDIGetSensorType(DigitalSensor* s) {
  if (!s) return kBadArgument;
  uint8_t type;
  // Newer sensors are asked directly. Older ones have their type looked up in the stored
  // identification, which SDIGetSensorVersion fills.
  if (s->sensorVersion >= kFirstVersionWithTypeQuery) {
    char answer[kSensorAnswerSize];
    const int32_t rc = Ask(s, "?X8!", answer, sizeof answer);
    if (rc < 0) {
      SDI_LOG(s, "SDIGetSensorType recieved error %i", rc);
      return rc;
    }
    // "<address><type>" or "<address> <type>"; an answer too short for either tells nothing.
    const char* at = answer[0] ? answer + 1 : answer;
    if (std::isspace(static_cast<unsigned char>(*at))) ++at;
    if (!*at || *at == '\r' || *at == '\n') {
      SDI_LOG(s, "SDIGetSensorType couldn't detirmine sensor type");
      return 0;
    }
    type = static_cast<uint8_t>(*at);
    SDI_LOG(s, "SDIGetSensorType found sensor type \"%c\"", type);
  } else {
    if (!s->identification[0]) {
      SDI_LOG(s, "SDIGetSensorType couldn't detirmine sensor type");
      return 0;
    }
    // An identification with no known model still returns 1, with the type set to kSensorUnknown.
    type = kSensorUnknown;
    for (const ModelType& m : kModelTypes) {
      if (std::strstr(s->identification, m.model)) {
        type = m.code;
        break;
      }
    }
    SDI_LOG(s, "SDIGetSensorType detirmine sensor type as \"%c\"", type);
  }
  s->sensorType = type;
  return 1;
}

int32_t SDIGetSettings(DigitalSensor* s) {
  if (!s) return kBadArgument;
  // The version is read first because the calibration and type readers depend on what it stores. A
  // calibration result of 0 for old versions is not an error, and the type result is ignored, so 1
  // comes back even when the type could not be read.
  const int32_t version = SDIGetSensorVersion(s);
  if (version < 0) return version;
  const int32_t calibration = SDIGetSensorCalibration(s);
  if (calibration < 0) return calibration;
  SDIGetSensorType(s);
  return 1;
}

void SensorTypeName(uint8_t type, char* buffer) {
  if (!buffer) return;
  for (const TypeName& t : kTypeNames) {
    if (t.code == type) {
      CopyText(buffer, kSensorTypeNameSize, t.name);
      return;
    }
  }
  // Codes without an entry are written as their number; `buffer` must hold kSensorTypeNameSize
  // bytes.
  FormatText(buffer, kSensorTypeNameSize, "Unknown Sensor (type %u)", type);
}
