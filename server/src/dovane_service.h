// The stand-in device server on the local broker: answers CONFIGURATION_LOOKUP requests on
// "dovane/request" from its user configuration and announces changed sections on
// "dovane/event" after a reload.
#pragma once

#include <atomic>
#include <mutex>
#include <string>

#include "server/src/config_store.h"

struct mosquitto;
struct mosquitto_message;

namespace dovane {

class DovaneService {
 public:
  explicit DovaneService(std::string configPath) : path_(std::move(configPath)) {}
  ~DovaneService();

  // Loads the configuration; false with `error` set when it is unusable.
  bool loadConfiguration(std::string& error);
  // Connects and starts the network thread.
  bool start(const std::string& host, int port);
  // Retries a first connection the broker refused; false when the client cannot run.
  bool retryConnect();
  // Re-reads the file; publishes one change event per changed section. Keeps the old
  // table (and says why on standard error) when the file is bad.
  void reload();

  // The reply to one request payload, or empty when the request is to be ignored.
  // `replyTopic` receives the topic to publish it on.
  std::string answer(const std::string& payload, std::string& replyTopic);

 private:
  static void onConnect(mosquitto*, void* self, int rc);
  static void onMessage(mosquitto*, void* self, const mosquitto_message* msg);

  std::string path_;
  std::mutex mu_;  // the table is read by the network thread and reloaded by the main thread
  ConfigStore store_;
  mosquitto* mosq_ = nullptr;
  std::string host_;
  int port_ = 0;
  bool started_ = false;
  bool warned_ = false;
};

std::string newUuid();

}  // namespace dovane
