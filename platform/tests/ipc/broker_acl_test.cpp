// The sample local-broker configuration: the bridge's client connects, requests from a client
// without the device server's login are dropped, the device server's are delivered.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <unistd.h>

#include "testsupport/broker.h"
#include "testsupport/child_process.h"
#include "testsupport/mqtt_client.h"
#include "testsupport/temp_dir.h"

namespace READER_UNITY_ID {

namespace {

std::string Read(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Every occurrence of `from` in `text`.
void Replace(std::string& text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

std::string Env(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? v : fallback;
}

TEST(SampleBroker, OnlyTheDeviceServerPublishesRequests) {
  testsupport::TempDir dir;
  const std::string source = Env("READER_SOURCE_DIR", ".");
  const std::string passwd = dir.file("reader.passwd");
  ASSERT_EQ(std::system(("mosquitto_passwd -b -c " + passwd + " dovane secret").c_str()), 0);
  std::ofstream(dir.file("reader.acl")) << Read(source + "/scripts/mosquitto-local.acl");

  const int port = testsupport::freeTcpPort();
  std::string conf = Read(source + "/scripts/mosquitto-local.conf");
  ASSERT_NE(conf.find("listener 1883 127.0.0.1\n"), std::string::npos);
  Replace(conf, "listener 1883", "listener " + std::to_string(port));
  Replace(conf, "/etc/mosquitto/", dir.path() + "/");
  conf += "log_dest stderr\nlog_type all\n";
  // Started as root, mosquitto would drop to its own user, which cannot read the test folder.
  if (geteuid() == 0) conf += "user root\n";
  std::ofstream(dir.file("mosquitto.conf")) << conf;

  testsupport::ChildProcess::Options o;
  o.argv = {Env("READER_MOSQUITTO", "/usr/sbin/mosquitto"), "-c", dir.file("mosquitto.conf")};
  o.outPath = dir.file("mosquitto.log");
  testsupport::ChildProcess broker(o);
  ASSERT_TRUE(broker.waitForLine(" running", 10000)) << broker.output();

  testsupport::MqttTestClient watcher("127.0.0.1", port, "watcher");
  ASSERT_TRUE(watcher.subscribe("pellam/#"));
  testsupport::MqttTestClient bridge("127.0.0.1", port, "pellam-t");
  ASSERT_TRUE(bridge.publish("pellam/event", "started"));
  EXPECT_EQ(watcher.waitMessage("pellam/event", 5000), "started");

  testsupport::MqttTestClient other("127.0.0.1", port, "other");
  ASSERT_TRUE(other.publish("pellam/request", "refused"));  // acknowledged, then dropped
  const std::string pub = "mosquitto_pub -h 127.0.0.1 -p " + std::to_string(port) +
                          " -u dovane -P secret -q 1 -t pellam/request -m delivered";
  ASSERT_EQ(std::system(pub.c_str()), 0);
  // The refused publication was acknowledged before the device server's was sent.
  EXPECT_EQ(watcher.waitMessage("pellam/request", 5000), "delivered");
}

}  // namespace

}  // namespace READER_UNITY_ID
