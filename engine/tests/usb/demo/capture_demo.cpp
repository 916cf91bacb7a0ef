// Capture demo on the simulated sensor: the K70 (1025) or R70 (1024) board support opens the
// simulated sensor, one presence-detection Acquire runs, and the frame the image server is
// told of is written as a binary PGM. The engine's log lines go to standard output.
//
//   capture_demo --sensor-type 1025|1024 --skip N --out frame.pgm [--image finger.tif]
//
// --image: an 8-bit grey TIFF (e.g. a finger of testdata/fvc2002_db1_b/, read in place) that the
// sensor sends, centred on a white field of the line's size; otherwise the sim's pattern.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/runtime/Configuration.h"
#include "engine/usb/ISensorInstance.h"
#include "engine/runtime/POSIXServiceProvider.h"
#include "engine/runtime/QNLogger.h"
#include "engine/runtime/QNThread.h"
#include "engine/runtime/usb_ids.h"
#include "engine/tests/usb/demo/demo_support.h"
#include "engine/usb/BoardSupport.h"
#include "sim/multispectral/multispectral.h"
#include "sim/quintor-sim/SimImageServer.h"
#include "sim/usb/board_devices.h"
#include "sim/usb/imagers.h"
#include "sim/usb/sensor_firmware.h"
#include "sim/usb/usb_sim.h"

namespace {

using demo::DemoProvider;

// The instance the board is built with: provider, board, registry; nothing else.
class DemoInstance : public ISensorInstance {
 public:
  bool Initialize(IXServiceProvider*, Configuration*) override { return false; }
  DataMgr* GetDataMgr() override { return nullptr; }
  AppStateObserver* GetAppStateObserver() override { return nullptr; }
  IBSP* GetBSP() override { return board; }
  IStreamBSP* GetStreamBSP() override { return nullptr; }
  IThreadObserver* GetThreadObserver() override { return &registry; }
  Configuration* GetConfiguration() override { return configuration; }
  IXServiceProvider* GetServiceProvider() override { return &provider; }

  DemoProvider provider;
  ThreadMessageBroker registry;
  IBSP* board = nullptr;
  Configuration* configuration = nullptr;
};

struct Options {
  int sensorType = 0;
  int skip = 0;
  std::string out;
  std::string image;
};

int Usage(const char* why) {
  std::fprintf(stderr, "capture_demo: %s\nusage: capture_demo --sensor-type 1025|1024 --skip N --out frame.pgm "
                       "[--image finger.tif]\n", why);
  return 2;
}

bool ParseInt(const char* text, int low, int high, int& value) {
  long v = 0;
  if (!demo::ParseLong(text, low, high, v)) return false;
  value = static_cast<int>(v);
  return true;
}

// The grey image centred on a white field of rows x cols (cut where it is larger).
bool PlacedImage(const std::string& path, uint32_t rows, uint32_t cols, std::vector<uint8_t>& out) {
  msim::Gray image;
  std::string error;
  if (!msim::LoadTiff(path, &image, &error)) {
    std::fprintf(stderr, "capture_demo: %s\n", error.c_str());
    return false;
  }
  out.assign(static_cast<size_t>(rows) * cols, 255);
  const long w = image.width, h = image.height;
  const uint8_t* pixels = image.pixels.data();
  const long x0 = (static_cast<long>(cols) - w) / 2, y0 = (static_cast<long>(rows) - h) / 2;
  for (long y = 0; y < h; ++y) {
    const long ty = y + y0;
    if (ty < 0 || ty >= static_cast<long>(rows)) continue;
    for (long x = 0; x < w; ++x) {
      const long tx = x + x0;
      if (tx < 0 || tx >= static_cast<long>(cols)) continue;
      out[static_cast<size_t>(ty) * cols + static_cast<size_t>(tx)] = pixels[y * w + x];
    }
  }
  return true;
}

bool WritePGM(const std::string& path, const unsigned char* pixels, uint32_t rows, uint32_t cols) {
  return demo::WritePGM(path, pixels, cols, rows, static_cast<size_t>(rows) * cols);
}

int Run(const Options& o) {
  const bool r70 = o.sensorType == 1024;
  const uint32_t rows = r70 ? 416 : 400, cols = r70 ? 528 : 624;
  const uint16_t productId = r70 ? usb_ids::kQuenbyProductId : usb_ids::kTellisProductId;

  // The sensor: imager, DSM EEPROM image, and on the R70 the head's expander and EEPROM.
  usbsim::resetBus();
  auto firmware = std::make_shared<usbsim::SensorFirmwareModel>();
  std::shared_ptr<usbsim::ImagerModel> imager;
  if (r70) {
    imager = std::make_shared<usbsim::R70ImagerModel>();
  } else {
    imager = std::make_shared<usbsim::K70ImagerModel>();
  }
  imager->attach(*firmware);
  usbsim::DsmImageSpec dsm;
  dsm.productId = productId;
  dsm.serial = 12345;
  dsm.boresightFirst = 38;  // the calibrated window offset of the K70
  dsm.boresightSecond = 8;
  firmware->setEEPROM(0, usbsim::DsmImage(dsm));
  auto expander = std::make_shared<usbsim::PortExpanderModel>();
  if (r70) {
    firmware->attachTWI(usbsim::PortExpanderModel::kAddress, expander);
    firmware->attachTWI(usbsim::HeadEEPROMModel::kAddress,
                        std::make_shared<usbsim::HeadEEPROMModel>(usbsim::HeadRecord(119, 22, 50)));
  }
  const int device = usbsim::plug(usb_ids::kVendorId, productId, firmware);
  // The sensor's thread shares the CPU: its reads never run out, and the line's frame wait
  // (below) is a simulated sensor's.
  usbsim::setBulkReadsWait(device, true);

  usbsim::FrameStream stream(device, firmware, r70 ? usbsim::FrameStream::Line::R70 : usbsim::FrameStream::Line::K70,
                             rows, cols);
  std::vector<uint8_t> plain;
  if (!o.image.empty()) {
    if (!PlacedImage(o.image, rows, cols, plain)) return 1;
    stream.setImage(plain);
  }
  // Each frame is lit as the board's LEDs are set.
  if (r70) {
    stream.setLedSource([expander] { return usbsim::R70LedCode(expander->reg(1)); });
  } else {
    stream.setLedSource([firmware] { return usbsim::K70LedCode(firmware->ledRegister()); });
  }
  stream.setPeriodMs(5);
  stream.start();

  DemoInstance instance;
  simserver::SimImageServer server(&instance.provider);
  instance.registry.Subscribe(&server, ThreadType::ImageServer);
  server.StartThread();
  server.WaitThreadStarted(5000);

  // A configuration of the line with USB index "0"; the line's extra data does not matter here.
  std::unique_ptr<Configuration> configuration(
      Configuration::Create(r70 ? SensorType::Quenby : SensorType::Tellis));
  configuration->Initialize("", "", "0", "");
  configuration->SetFrameWaitMs(usbsim::kEngineFrameWaitMs);
  instance.configuration = configuration.get();

  int rc = 1;
  IBSP* board = IBSP::InitInstance(&instance, static_cast<short>(o.sensorType));
  instance.board = board;
  std::vector<unsigned char> buffer(static_cast<size_t>(rows) * cols, 0);
  if (board == nullptr || !board->Initialize(configuration.get())) {
    std::fprintf(stderr, "capture_demo: the board support did not start\n");
  } else if (!board->GetCamera()->Acquire(buffer.data(), o.skip)) {
    std::fprintf(stderr, "capture_demo: Acquire failed\n");
  } else if (!server.WaitImageEvents(1, 10000)) {
    std::fprintf(stderr, "capture_demo: no image event\n");
  } else if (!WritePGM(o.out, buffer.data(), rows, cols)) {
    std::fprintf(stderr, "capture_demo: cannot write %s\n", o.out.c_str());
  } else {
    std::printf("WROTE %s %u x %u\n", o.out.c_str(), cols, rows);
    rc = 0;
  }
  if (board != nullptr) board->Shutdown();
  instance.board = nullptr;
  delete board;
  stream.stop();
  instance.registry.Unsubscribe(&server);
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  bool haveType = false, haveSkip = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (i + 1 >= argc) return Usage(("missing value after " + a).c_str());
    const char* v = argv[++i];
    if (a == "--sensor-type") {
      if (!ParseInt(v, 1024, 1025, o.sensorType)) return Usage("--sensor-type is 1025 or 1024");
      haveType = true;
    } else if (a == "--skip") {
      if (!ParseInt(v, 0, 1000, o.skip)) return Usage("--skip is 0 to 1000");
      haveSkip = true;
    } else if (a == "--out") {
      o.out = v;
    } else if (a == "--image") {
      o.image = v;
    } else {
      return Usage(("unknown option " + a).c_str());
    }
  }
  if (!haveType || !haveSkip || o.out.empty()) return Usage("--sensor-type, --skip and --out are needed");
  return Run(o);
}
