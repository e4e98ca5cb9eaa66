// The digital sensor on the communication device's SDI-12 bus. Commands go out through the
// communication device's open, logged-in connection, which relays them to the one sensor on
// its bus (hence the wildcard address '?') and returns the sensor's answer.
#pragma once

#include <cstddef>
#include <cstdint>

#include "protocol/device_connection.h"

inline constexpr int32_t kSensorNoLoader = -82;     // the sensor has no loader
inline constexpr int32_t kSensorCodeCorrupt = -66;  // its firmware check failed
inline constexpr int32_t kSensorInvalidType = -11;

// Sensor type codes.
inline constexpr uint8_t kSensorK4M = 122;      // 'z'
inline constexpr uint8_t kSensorZelqoLv = 124;  // '|', also 126 '~' and 127
inline constexpr uint8_t kSensorRqLx = 125;     // '}'
inline constexpr uint8_t kSensorZelqoLvAlt = 126;
inline constexpr uint8_t kSensorZelqoLvOld = 127;
inline constexpr uint8_t kSensorUnknown = 255;

inline constexpr size_t kIdentificationSize = 37;  // 36 characters
inline constexpr size_t kCalibrationSize = 128;    // 127 characters
// Room for the longest answer: the address, a space, a full calibration and the line end.
inline constexpr size_t kSensorAnswerSize = 256;
inline constexpr size_t kSensorTypeNameSize = 32;
inline constexpr const char* kSdiTag = "QuorSDI12";

struct DigitalSensor {
  // Address '0', everything else empty; `connection` is borrowed and must be open.
  DigitalSensor(EventLog* log, DeviceConnection* connection);
  ~DigitalSensor();
  DigitalSensor(const DigitalSensor&) = delete;
  DigitalSensor& operator=(const DigitalSensor&) = delete;

  char address = '0';
  char identification[kIdentificationSize] = {};  // the answer to "?I!" from its fourth character
  char calibration[kCalibrationSize] = {};
  uint8_t sensorType = 0;
  uint32_t sensorVersion = 0;  // the identification's three version digits, e.g. 212
  EventLog* log = nullptr;
  DeviceConnection* connection = nullptr;
  char answer[kSensorAnswerSize] = {};  // the last raw answer
};

// Sends an SDI-12 command through the communication device: up to five tries, each after the
// attention character '|' when due, with the address query "?!" to recover a silent link.
// `*capacity` (in: the size of `answer`) becomes the length copied. Returns the bytes read,
// kQueryNoAnswer (no answer after five tries), kNoAnswer (not even the address query was
// answered) or the channel's code.
int32_t SDISendCommand(DigitalSensor* s, const char* command, char* answer, uint32_t* capacity,
                       uint32_t* elapsedMs);
// Reads "?I!": address, identification and version; returns the version.
int32_t SDIGetSensorVersion(DigitalSensor* s);
int32_t SDISetSensorAddress(DigitalSensor* s, char address);
// Reads "?X4!" into the calibration; 0 for sensors of version 120 and older, which have none.
int32_t SDIGetSensorCalibration(DigitalSensor* s);
// Writes `text` (null: the stored calibration); 0 when there is nothing to write.
int32_t SDISetSensorCalibration(DigitalSensor* s, const char* text);
// Asks the sensor to start its loader; kSensorNoLoader when it has none.
int32_t SDIInvokeQuorBSL(DigitalSensor* s);
// 1 for good firmware, kSensorCodeCorrupt for corrupt, kNotSupported for no verdict.
int32_t SDICheckBinary(DigitalSensor* s);
int32_t SDISetSensorType(DigitalSensor* s, uint8_t type);
// From "?X8!" for version 2.08 and newer, else from the identification; 0 when it cannot tell.
int32_t SDIGetSensorType(DigitalSensor* s);
// Version, calibration and type, as the settings capture needs them.
int32_t SDIGetSettings(DigitalSensor* s);
// The type's name, into `buffer` of kSensorTypeNameSize bytes.
void SensorTypeName(uint8_t type, char* buffer);
