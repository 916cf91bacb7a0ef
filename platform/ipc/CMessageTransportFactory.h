// The bridge's broker transport and the factory that makes it.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <variant>

#include "platform/ipc/IPCTypes.h"

// Transport options: "MQTTHost", "MQTTPort" (text), "MQTTClientId", "MQTTKeepAliveInterval"
// (seconds) to connect; "group" (a topic) to subscribe.
using TransportOption = std::variant<std::string, std::chrono::seconds>;
using TransportOptions = std::map<std::string, TransportOption>;

class IMessageTransport {
 public:
  using ConnectedCallback = std::function<void()>;
  // Sender's endpoint (from the envelope's "from"), payload, channel modifier.
  using MessageCallback = std::function<void(addresses, const std::string&, const std::string&)>;

  virtual ~IMessageTransport() = default;
  // Starts connecting in the background; `connected` runs on the network thread at every
  // (re)connection. False when the options are unusable or the client cannot start.
  virtual bool connect(const TransportOptions& options, ConnectedCallback connected) = 0;
  // Stops the network thread; no callback runs after it returns.
  virtual void disconnect() = 0;
  virtual bool subscribe(const TransportOptions& options) = 0;
  virtual void setMessageReceivedCallback(MessageCallback callback) = 0;
  // Safe from any thread. The source and the channel modifier do not change the topic.
  virtual bool publish(addresses destination, addresses source, const std::string& payload,
                       const std::string& channelModifier) = 0;
  virtual bool publish(const std::string& destination, const std::string& source,
                       const std::string& payload, const std::string& channelModifier) = 0;
};

class CMessageTransportFactory {
 public:
  static std::string version();
  static std::shared_ptr<IMessageTransport> GetMQTTTransport();
};
