// GoogleTest fixtures over the test helpers.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "testsupport/broker.h"
#include "testsupport/mqtt_client.h"
#include "testsupport/pty_pair.h"
#include "testsupport/temp_dir.h"

namespace testsupport {

// A fresh broker for every test; the port goes to the code under test.
class BrokerTest : public ::testing::Test {
 protected:
  void SetUp() override { broker_ = std::make_unique<Broker>(); }
  void TearDown() override { broker_.reset(); }

  int brokerPort() const { return broker_->port(); }
  std::unique_ptr<MqttTestClient> newClient() {
    return std::make_unique<MqttTestClient>(broker_->host(), broker_->port());
  }

  std::unique_ptr<Broker> broker_;
};

}  // namespace testsupport
