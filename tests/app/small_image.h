// A small firmware image for an instrument kind: two words at the start of the kind's main flash
// (or a text of the test's own), every vector pointing there, so that the shell and the window
// can be built for that kind in a test.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "loader/built_in_image.h"
#include "protocol/device_family.h"

namespace app_test {

struct SmallImage {
  // `imageText`, when given, in place of the two words.
  SmallImage(uint8_t kind, const std::string& imageLabel, const std::string& imageText = "")
      : label(imageLabel) {
    DeviceIdentity id{};
    FillDeviceIdentity(kind, kAnyVersion, &id);
    char marker[8];
    std::snprintf(marker, sizeof marker, "@%05X", id.mainFlashStart);
    text = imageText.empty() ? std::string(marker) + "40310A00" : imageText;
    int64_t sum = 0;
    for (char ch : text) sum += static_cast<signed char>(ch);
    product.buildType = kind;
    product.image = {label.c_str(), text.c_str(), static_cast<uint32_t>(text.size()), sum, {}};
    for (uint32_t& v : product.image.vectors) v = id.mainFlashStart & 0xFFFF;
    start = id.mainFlashStart;
  }
  // The image points into this record's own texts.
  SmallImage(const SmallImage&) = delete;
  SmallImage& operator=(const SmallImage&) = delete;

  std::string label;
  std::string text;
  ProductConfiguration product{};
  uint32_t start = 0;
};

}  // namespace app_test
