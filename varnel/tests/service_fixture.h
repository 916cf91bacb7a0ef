// varnel's service pieces in the test's own process: its peripheral on the service's event loop,
// and, against a test broker, the configuration of a reader that takes neither a key nor
// install mode from the environment, the service's broker link with a test client beside it
// and, where a test runs the control panel, its pty bus.
#pragma once

#include <gtest/gtest.h>
#include <sys/epoll.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "config.h"
#include "cp_bus.h"
#include "event_loop.h"
#include "mqtt.h"
#include "osdp_cp_comms.h"
#include "osdp_pd.h"
#include "osdp_uart.h"
#include "testsupport/fixtures.h"

namespace varneltest {

// varnel's peripheral run as the service runs it: the port's receive routine, the frame signal
// and the frame timer on the service's event loop, in a thread of its own.
class PeripheralOnServiceLoop {
 public:
  PeripheralOnServiceLoop() = default;
  PeripheralOnServiceLoop(const PeripheralOnServiceLoop&) = delete;
  PeripheralOnServiceLoop& operator=(const PeripheralOnServiceLoop&) = delete;
  ~PeripheralOnServiceLoop() { stop(); }

  // Opens the port at `speed` as the configuration has it (no coprocessor here: its notice
  // times out), then runs the loop.
  void start(uint32_t speed) {
    OsdpPd::init();
    OsdpUart::Open(static_cast<int32_t>(speed));
    open_ = true;
    ASSERT_TRUE(loop_.add(OsdpUart::fd(), EPOLLIN | EPOLLERR | EPOLLHUP, OsdpUart::IRQ));
    ASSERT_TRUE(loop_.add(OsdpUart::rx_fd(), EPOLLIN | EPOLLERR | EPOLLHUP, OsdpPd::handlePacket));
    ASSERT_TRUE(loop_.add(OsdpUart::timer_fd(), EPOLLIN, OsdpUart::frameTimerIRQ));
    thread_ = std::thread([this] {
      while (!stop_) loop_.runOnce();
    });
  }
  // The loop ends and its handlers with it, then the port closes.
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    loop_.waitIdle(std::chrono::seconds(5));
    if (open_) OsdpUart::Close();
    open_ = false;
  }

 private:
  EventLoop loop_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  bool open_ = false;
};

class ServiceOnBroker : public testsupport::BrokerTest {
 protected:
  void SetUp() override {
    BrokerTest::SetUp();
    unsetenv("VARNEL_INSTALL_MODE");
    unsetenv("VARNEL_SCBK_D");
    unsetenv("VARNEL_RANDOM_SOURCE");
    setenv("READER_PORT_1883", std::to_string(brokerPort()).c_str(), 1);
    Config& cfg = Config::getInstance();
    cfg.macAddress = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
    cfg.broker = "127.0.0.1";
    cfg.osdpConfig.baudRate = 115200;
  }
  // After the test's own: the broker link, then the bus, go.
  void TearDown() override {
    MQTT::stop();
    bus_.reset();
    unsetenv("READER_PORT_1883");
    BrokerTest::TearDown();
  }

  // The control panel's bus with nothing on the line's other end yet, and varnel's peripheral at
  // `address`: its master end is where the test puts that peripheral.
  int startBus(uint8_t address) {
    Config::getInstance().osdpConfig.address = address;
    bus_ = std::make_unique<CpBus>(false);
    OsdpCpComms::randomSource = &OsdpCpComms::osRandom;  // both ends draw their own numbers
    OsdpPd::init();
    return bus_->line().masterFd();
  }

  // A client on "varnel/event" and `topics`, then the service's broker link: returns once the
  // link has said it is online.
  void goOnline(std::initializer_list<const char*> topics = {}) {
    client_ = newClient();
    ASSERT_TRUE(client_->subscribe("varnel/event"));
    for (const char* topic : topics) ASSERT_TRUE(client_->subscribe(topic));
    MQTT::init();
    ASSERT_TRUE(client_->waitMessage("varnel/event", 10000)) << "online";
  }

  // The durations of the output requests published up to the one of duration `marker`, in order.
  std::vector<std::string> outputRequestsUpTo(const std::string& marker) {
    std::vector<std::string> seen;
    for (;;) {
      const auto m = client_->waitMessage("gpio/request", 30000);
      if (!m) return seen;
      const std::string d = durationOf(*m);
      if (d == marker) return seen;
      seen.push_back(d);
    }
  }

  std::unique_ptr<CpBus> bus_;
  std::unique_ptr<testsupport::MqttTestClient> client_;

 private:
  static std::string durationOf(const std::string& message) {
    const nlohmann::json m = nlohmann::json::parse(message, nullptr, false);
    if (!m.is_object() || !m.contains("request")) return "?";
    const nlohmann::json& options = m["request"]["options"];
    return options.contains("duration") ? options["duration"].get<std::string>() : "?";
  }
};

}  // namespace varneltest
