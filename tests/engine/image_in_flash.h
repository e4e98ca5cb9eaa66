// The compiled-in image as the build's TI-TXT file describes it, read with the simulator's own
// reader (not the loader host's), and comparisons of a device model's flash with it.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>

#include "protocol/device_family.h"
#include "sim/flash.h"

namespace engine_test {

// Address to byte, from the build's image file; a failed test when the file cannot be read.
const std::map<uint32_t, uint8_t>& ImageBytes();

// The main flash from the identity's start up to the loader's area holds the image and reads
// erased everywhere else; the vectors hold the image's.
::testing::AssertionResult FlashHoldsImage(const sim::Flash& flash, const DeviceIdentity& id);

// Every byte of the identity's information segments reads erased.
::testing::AssertionResult InfoErased(const sim::Flash& flash, const DeviceIdentity& id);

// A TI-TXT flash dump (the simulator's, which leaves erased bytes and the loader's area out)
// holds exactly the image's bytes.
::testing::AssertionResult DumpHoldsImage(const std::string& dump);

}  // namespace engine_test
