// The product configuration fixed at build time: the device kind this build serves and the
// firmware image compiled into it. The build (firmware/) generates the definition of
// kProductConfiguration from a TI-TXT file with the same reader that BSLLoadTIFile uses.
#pragma once

#include <cstdint>

#include "loader/ti_txt.h"

struct BuiltInImage {
  const char* label;  // the image's display label, such as "RQ-LX 2.12"
  const char* text;   // the image text, beginning with '@'
  uint32_t length;    // check value: characters of `text`
  int64_t sum;        // check value: sum of the characters of `text`, each a signed byte
  uint32_t vectors[kVectorCount];  // the interrupt vectors for 0xFFE0, 0xFFE2 ... 0xFFFE
};

struct ProductConfiguration {
  uint8_t buildType;  // the device kind served (10: digital sensors through the KVD or Vantor)
  BuiltInImage image;
};

// This build's configuration.
extern const ProductConfiguration kProductConfiguration;
