// The loader host against the simulator's device models, in virtual time: a digital sensor
// programmed through the communication device it hangs on (control characters, SDI-12 relay,
// pass-through to the sensor's loader), and power failing half-way through writing. Afterwards
// the model's flash must hold the compiled-in image byte for byte.
#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <type_traits>
#include <vector>

#include "loader/host_bsl.h"
#include "protocol/device_connection.h"
#include "protocol/device_family.h"
#include "sdi12/digital_sensor.h"
#include "serial/fixed_text.h"
#include "sim/scenario.h"
#include "tests/engine/image_in_flash.h"
#include "tests/support/fake_serial_port.h"
#include "tests/support/sim_on_fake_line.h"
#include "tests/support/virtual_clock.h"

namespace {

using testing_support::FakeLine;
using testing_support::ScopedFakeOpener;
using testing_support::SimOnFakeLine;
using testing_support::VirtualClock;
using State = sim::Loader::State;

constexpr char kAddress = '3';
constexpr char kCalibration[] = "1.021 -0.004 25.0";
constexpr int32_t kVersionBefore = 210;  // new enough to report its type
constexpr int32_t kVersionAfter = 212;

// The control characters that switch the communication device's mode.
constexpr char kNormalMode = '`';
constexpr char kRelayMode = '[';
constexpr char kPassThrough = ']';

// An update hands one progress callable to the connection and to the loader host.
static_assert(std::is_same_v<decltype(DeviceConnection::progress), decltype(HostBSL::onProgress)>);

// A device setup on a fake line in virtual time (a KVD carrying a digital sensor, or an
// instrument), a connection to the device and a loader host.
class LoaderModelsTest : public ::testing::Test {
 protected:
  void Build(int32_t powerLossAtBlock) {
    scenario_.device.kind = kKindKvd;
    sim::SensorSetup sensor;
    sensor.address = kAddress;
    sensor.calibration = kCalibration;
    sensor.version = kVersionBefore;
    sensor.versionAfter = kVersionAfter;
    sensor.type = kSensorK4M;  // not the model's own, so that a lost type shows
    sensor.loader.powerLossAtBlock = powerLossAtBlock;
    scenario_.device.sensor = sensor;
    ASSERT_EQ(sim::BuildSetup(scenario_, context_, &setup_), "");
    ASSERT_NE(setup_.commDevice, nullptr);
    ASSERT_NE(setup_.sensor, nullptr);
    wire_ = std::make_unique<SimOnFakeLine>(line_, *setup_.line);
    FillDeviceIdentity(kKindDigitalSensor, kAnyVersion, &id_);
    ASSERT_EQ(host_.constructionStatus, 0);
    host_.onProgress = [this](int32_t, int32_t, int32_t, char) { return ++progressCalls_ > 0; };
  }

  // An instrument on its own port, its loader losing power in `powerLossAtBlock`.
  void BuildInstrument(uint8_t kind, int32_t powerLossAtBlock) {
    scenario_.device.kind = kind;
    scenario_.device.loader.powerLossAtBlock = powerLossAtBlock;
    ASSERT_EQ(sim::BuildSetup(scenario_, context_, &setup_), "");
    wire_ = std::make_unique<SimOnFakeLine>(line_, *setup_.line);
    FillDeviceIdentity(kind, kAnyVersion, &id_);
    ASSERT_EQ(host_.constructionStatus, 0);
  }

  int32_t Connect() {
    ConnectRequest r{};
    CopyText(r.portName, "ttyUSB0");
    r.kind = kConnectionSerial;
    r.baudIndex = kBaudIndex9600;
    return ConnectDevice(&conn_, &r);
  }

  // A control character to the communication device, as the sensor update writes it.
  void Control(char c) { ASSERT_EQ(QSWrite(&conn_.channel, &c, 1, nullptr), 1); }

  // Lends the connection's channel to the loader host; the workflow asks for 5 retries.
  int32_t HandOff(uint32_t retries = 5) { return BSLHandOff(&host_, &conn_.channel, 1, retries); }

  // Erase the information memory and the main flash, write the image and the vectors; the
  // first failure ends it.
  int32_t Program() {
    int32_t rc =
        BSLEraseINFO(&host_, id_.infoStart, id_.infoSegments, id_.infoSegmentSize, id_.addressMode);
    if (rc > 0) rc = BSLEraseFlash(&host_, id_.mainFlashStart, id_.mainFlashEnd, id_.addressMode);
    if (rc > 0) rc = BSLSendFirmware(&host_, id_.addressMode);
    if (rc > 0) rc = BSLSendVectors(&host_);
    return rc;
  }

  sim::Loader& SensorLoader() {
    setup_.sensor->Tick(platform::CurrentClock().NowMs());  // the model's timers run lazily
    return setup_.sensor->loader();
  }

  VirtualClock clock_;
  FakeLine line_;
  ScopedFakeOpener opener_{line_};
  sim::Scenario scenario_;
  sim::SimContext context_;
  sim::Setup setup_;
  std::unique_ptr<SimOnFakeLine> wire_;
  DeviceIdentity id_{};
  DeviceConnection conn_{nullptr};
  HostBSL host_{nullptr};
  int32_t progressCalls_ = 0;
};

TEST_F(LoaderModelsTest, ProgramsTheSensorThroughTheCommunicationDevice) {
  Build(-1);
  // Stored data in every information segment, as a device in use has, so that a segment the
  // host leaves out shows.
  for (uint32_t segment = 0; segment < id_.infoSegments; ++segment)
    setup_.sensor->loader().flash().Preload(id_.infoStart + segment * id_.infoSegmentSize + 2,
                                            {0x5A, 0x00, 0x3C});
  ASSERT_FALSE(engine_test::InfoErased(setup_.sensor->loader().flash(), id_));
  ASSERT_EQ(Connect(), 1);
  ASSERT_EQ(HandOff(), 1);

  // The probe: the sensor's firmware does not listen on its serial line, so nothing answers.
  Control(kPassThrough);
  PumpWait(500);
  EXPECT_EQ(BSLCheck(&host_, conn_.channel.portName, kLinkBaud), kNoAnswer);
  EXPECT_FALSE(SensorLoader().Running());

  // The sensor's settings, then its loader, through the SDI-12 relay.
  Control(kRelayMode);
  PumpWait(500);
  DigitalSensor sensor(nullptr, &conn_);
  ASSERT_EQ(SDIGetSettings(&sensor), 1);
  EXPECT_EQ(sensor.address, kAddress);
  EXPECT_STREQ(sensor.calibration, kCalibration);
  EXPECT_EQ(sensor.sensorVersion, static_cast<uint32_t>(kVersionBefore));
  const uint8_t savedType = sensor.sensorType;
  EXPECT_EQ(savedType, kSensorK4M);
  ASSERT_EQ(SDIInvokeQuorBSL(&sensor), 1);
  EXPECT_EQ(SensorLoader().state(), State::kWaiting);
  Control(kPassThrough);
  ASSERT_EQ(BSLAttach(&host_), 1);
  EXPECT_EQ(SensorLoader().state(), State::kConnected);
  EXPECT_EQ(setup_.commDevice->mode(), sim::RelayMode::kPassThrough);

  const int32_t infoErased =
      BSLEraseINFO(&host_, id_.infoStart, id_.infoSegments, id_.infoSegmentSize, id_.addressMode);
  ASSERT_GT(infoErased, 0);
  // The settings lived in the information memory: the sensor is back at its factory values.
  EXPECT_EQ(setup_.sensor->address(), sim::kFactoryAddress);
  EXPECT_EQ(setup_.sensor->calibration(), "");
  EXPECT_EQ(setup_.sensor->type(), sim::DefaultSensorType(scenario_.device.sensor->model));
  ASSERT_GT(BSLEraseFlash(&host_, id_.mainFlashStart, id_.mainFlashEnd, id_.addressMode), 0);
  EXPECT_FALSE(SensorLoader().applicationValid());
  ASSERT_GT(BSLSendFirmware(&host_, id_.addressMode), 0);
  EXPECT_GT(BSLSendVectors(&host_), 0);
  EXPECT_GT(progressCalls_, 4);

  ASSERT_EQ(BSLHandBack(&host_), 1);
  EXPECT_EQ(host_.connected, 0);
  Control(kRelayMode);
  PumpWait(1000);
  EXPECT_EQ(SDICheckBinary(&sensor), 1);
  EXPECT_FALSE(SensorLoader().Running());
  EXPECT_TRUE(SensorLoader().applicationValid());
  EXPECT_TRUE(engine_test::FlashHoldsImage(setup_.sensor->loader().flash(), id_));
  EXPECT_TRUE(engine_test::InfoErased(setup_.sensor->loader().flash(), id_));

  // The new firmware runs and answers with its version; the settings go back.
  EXPECT_EQ(SDIGetSensorVersion(&sensor), kVersionAfter);
  EXPECT_EQ(sensor.address, sim::kFactoryAddress);
  ASSERT_EQ(SDISetSensorAddress(&sensor, kAddress), 1);
  ASSERT_EQ(SDISetSensorCalibration(&sensor, kCalibration), 1);
  ASSERT_EQ(SDISetSensorType(&sensor, savedType), 1);
  EXPECT_EQ(setup_.sensor->address(), kAddress);
  EXPECT_EQ(setup_.sensor->calibration(), kCalibration);
  EXPECT_EQ(setup_.sensor->type(), savedType);

  Control(kNormalMode);
  EXPECT_EQ(DisconnectDevice(&conn_, 0), 1);
  EXPECT_EQ(setup_.commDevice->mode(), sim::RelayMode::kNormal);
  EXPECT_EQ(wire_->lostAnswers, 0);
  for (const std::string& refused : context_.refused) ADD_FAILURE() << refused;
}

// Power fails half-way through the third 'W' block and comes back after sim::kPowerOffMs, with
// the sensor in its loader. Every loader command is retried, the block after its address, so
// with the workflow's retry count the host outlasts the outage and the first run completes;
// with a single try the first run fails, and the next run finds the loader already running.
struct PowerLossCase {
  const char* name;
  uint32_t retries;
  bool firstRunFails;
};

void PrintTo(const PowerLossCase& c, std::ostream* os) {
  *os << c.name;
}

class PowerLossTest : public LoaderModelsTest,
                      public ::testing::WithParamInterface<PowerLossCase> {};

TEST_P(PowerLossTest, TheSensorEndsWithTheImage) {
  constexpr int32_t kFailingBlock = 3;
  const PowerLossCase& c = GetParam();
  Build(kFailingBlock);

  ASSERT_EQ(Connect(), 1);
  ASSERT_EQ(HandOff(c.retries), 1);
  Control(kRelayMode);
  PumpWait(500);
  DigitalSensor sensor(nullptr, &conn_);
  ASSERT_EQ(SDIGetSettings(&sensor), 1);
  ASSERT_EQ(SDIInvokeQuorBSL(&sensor), 1);
  Control(kPassThrough);
  ASSERT_EQ(BSLAttach(&host_), 1);
  const int32_t first = Program();
  // The fault struck: the model journals the block it lost.
  ASSERT_EQ(context_.refused.size(), 1u);
  EXPECT_NE(context_.refused[0].find("power lost while writing"), std::string::npos)
      << context_.refused[0];

  if (c.firstRunFails) {
    EXPECT_LT(first, 0);
    EXPECT_EQ(setup_.sensor->loader().blocksWritten(), kFailingBlock - 1);
    // What the run frame does after a failure.
    Control(kNormalMode);
    EXPECT_EQ(BSLHandBack(&host_), 1);
    EXPECT_EQ(DisconnectDevice(&conn_, 0), 1);

    // Power is back: the application is incomplete, so the sensor stays in its loader, which
    // needs no handshake, and its firmware answers no SDI-12 command.
    PumpWait(sim::kPowerOffMs);
    EXPECT_EQ(SensorLoader().state(), State::kConnected);
    EXPECT_FALSE(SensorLoader().applicationValid());
    EXPECT_FALSE(engine_test::FlashHoldsImage(setup_.sensor->loader().flash(), id_));

    // The next run: the probe finds the loader already running and connected.
    ASSERT_EQ(Connect(), 1);
    ASSERT_EQ(HandOff(5), 1);
    Control(kPassThrough);
    PumpWait(500);
    EXPECT_EQ(BSLCheck(&host_, conn_.channel.portName, kLinkBaud), kLoaderActive);
    ASSERT_EQ(BSLAttach(&host_), 1);
    ASSERT_GT(Program(), 0);
  } else {
    ASSERT_GT(first, 0);
  }
  ASSERT_EQ(BSLHandBack(&host_), 1);
  Control(kRelayMode);
  PumpWait(1000);
  DigitalSensor after(nullptr, &conn_);
  EXPECT_EQ(SDICheckBinary(&after), 1);
  EXPECT_FALSE(SensorLoader().Running());
  EXPECT_TRUE(engine_test::FlashHoldsImage(setup_.sensor->loader().flash(), id_));
  EXPECT_EQ(SDIGetSensorVersion(&after), kVersionAfter);

  // The settings saved before the loader started go back.
  ASSERT_EQ(SDISetSensorAddress(&after, sensor.address), 1);
  ASSERT_EQ(SDISetSensorCalibration(&after, sensor.calibration), 1);
  EXPECT_EQ(setup_.sensor->address(), kAddress);
  EXPECT_EQ(setup_.sensor->calibration(), kCalibration);
  Control(kNormalMode);
  EXPECT_EQ(DisconnectDevice(&conn_, 0), 1);
  EXPECT_EQ(wire_->lostAnswers, 0);
  // Besides the lost block, the rerun's probe and attach each sent a lone carriage return to
  // a loader that was already connected; nothing else was refused.
  const std::string loneReturn = "Digital Sensor: \"\" refused: not a loader command";
  std::vector<std::string> expected{context_.refused[0]};
  if (c.firstRunFails) expected.insert(expected.end(), 2, loneReturn);
  EXPECT_EQ(context_.refused, expected);
}

INSTANTIATE_TEST_SUITE_P(Retries, PowerLossTest,
                         ::testing::Values(PowerLossCase{"OutlastedByRetries", 5, false},
                                           PowerLossCase{"SingleTryFailsThenRerun", 1, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The instrument road: the firmware starts the loader on its own port. After the failed run the
// device answers its version query from the loader, which the command layer reports as such,
// and the next loader connection completes the programming.
TEST_F(LoaderModelsTest, InstrumentPowerLostWhileWritingIsFoundInItsLoader) {
  BuildInstrument(kKindRk20, 3);
  const int32_t loaderBaud = static_cast<int32_t>(id_.loaderBaud);
  sim::Loader& loader = setup_.device->loader();
  ASSERT_EQ(BSLConnect(&host_, "ttyUSB0", loaderBaud, 1, 1), loader.version);
  EXPECT_LT(Program(), 0);
  EXPECT_EQ(BSLDisconnect(&host_), 1);
  PumpWait(sim::kPowerOffMs);
  setup_.line->Tick(platform::CurrentClock().NowMs());
  EXPECT_EQ(loader.state(), State::kConnected);
  EXPECT_FALSE(loader.applicationValid());

  const int32_t found = Connect();
  // The connected loader answers the version query, a line starting with 'g', with "+12+".
  EXPECT_EQ(found, kLoaderAnswered);
  DisconnectDevice(&conn_, 1);
  QSClose(&conn_.channel);

  ASSERT_EQ(BSLConnect(&host_, "ttyUSB0", loaderBaud, 1, 3), loader.version);
  ASSERT_GT(Program(), 0);
  EXPECT_EQ(BSLDisconnect(&host_), 1);
  PumpWait(1000);
  setup_.line->Tick(platform::CurrentClock().NowMs());
  EXPECT_FALSE(loader.Running());
  EXPECT_TRUE(loader.applicationValid());
  EXPECT_TRUE(engine_test::FlashHoldsImage(loader.flash(), id_));
  EXPECT_EQ(Connect(), 1);  // the new firmware answers
  EXPECT_EQ(wire_->lostAnswers, 0);
}

}  // namespace
