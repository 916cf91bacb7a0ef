// The MQTT transport on a private broker: (re)connection, subscription and sender endpoints,
// publishing by endpoint and topic from several threads, nothing after disconnect.
#include <gtest/gtest.h>

#include <atomic>
#include <iterator>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "platform/ipc/CMessageTransportFactory.h"
#include "testsupport/broker.h"
#include "testsupport/mqtt_client.h"
#include "testsupport/wait.h"

namespace READER_UNITY_ID {

namespace {

// Runs the transport against a broker started by each test, with a plain MQTT client as the other
// end where messages are exchanged. Connecting and receiving are asynchronous: callbacks only set
// atomics or fill a locked Received, and the tests poll these with waitUntil under a time limit.
// The usual order is connect, wait for the connected callback, exchange messages, disconnect. The
// function here gives a complete set of options, from which the refusal test removes or replaces
// one entry at a time; a second transport on the same broker passes a client id of its own.
TransportOptions options(const testsupport::Broker& broker, const std::string& clientId = "pellam-t") {
  return {{"MQTTHost", broker.host()},
          {"MQTTPort", std::to_string(broker.port())},
          {"MQTTClientId", clientId},
          {"MQTTKeepAliveInterval", std::chrono::seconds(30)}};
}

// The message callback appends under the lock while the test polls. size() takes the lock itself,
// and std::mutex is not recursive, so it must not be called by code that already holds it.
struct Received {
  std::mutex lock;
  std::vector<std::pair<addresses, std::string>> messages;
  size_t size() {
    std::lock_guard<std::mutex> l(lock);
    return messages.size();
  }
};

TEST(MqttTransport, ConnectedCallbackRunsAtEveryConnection) {
  testsupport::Broker broker;
  auto transport = CMessageTransportFactory::GetMQTTTransport();
  std::atomic<int> connected{0};
  // connect is called once in this test; the second callback, after the broker's restart, has to
  // come from the transport reconnecting by itself.
  ASSERT_TRUE(transport->connect(options(broker), [&] { ++connected; }));
  ASSERT_TRUE(testsupport::waitUntil([&] { return connected == 1; }, 10000));
  ASSERT_TRUE(broker.restart());
  EXPECT_TRUE(testsupport::waitUntil([&] { return connected == 2; }, 15000));
  transport->disconnect();
  EXPECT_FALSE(CMessageTransportFactory::version().empty());
}

TEST(MqttTransport, UnusableOptionsAreRefused) {
  testsupport::Broker broker;
  // The broker is running and reachable, so a refusal can only come from the option that was taken
  // out.
  for (const char* missing : {"MQTTHost", "MQTTPort", "MQTTClientId", "MQTTKeepAliveInterval"}) {
    TransportOptions o = options(broker);
    o.erase(missing);
    EXPECT_FALSE(CMessageTransportFactory::GetMQTTTransport()->connect(o, [] {})) << missing;
  }
  // The bounds and the partial parses: 0 and 65536 lie just outside the valid ports 1 to 65535,
  // and "1883x" begins with a number but does not end with it.
  for (const char* port : {"", "x", "0", "65536", "1883x"}) {
    TransportOptions o = options(broker);
    o["MQTTPort"] = std::string(port);
    EXPECT_FALSE(CMessageTransportFactory::GetMQTTTransport()->connect(o, [] {})) << port;
  }
  TransportOptions o = options(broker);
  // A value of the wrong type has to give false as well; an exception escaping from connect would
  // fail the test.
  o["MQTTPort"] = std::chrono::seconds(1);
  EXPECT_FALSE(CMessageTransportFactory::GetMQTTTransport()->connect(o, [] {}));
}

TEST(MqttTransport, RequestsArriveWithTheSendersEndpoint) {
  testsupport::Broker broker;
  auto transport = CMessageTransportFactory::GetMQTTTransport();
  Received received;
  std::atomic<bool> subscribed{false};
  // Subscribing inside the connected callback ties it to the connection, so it is repeated after
  // each reconnection. The flag records only that subscribe returned true, not that the broker has
  // acknowledged it.
  ASSERT_TRUE(transport->connect(options(broker), [&] {
    subscribed = transport->subscribe({{"group", std::string("pellam/request")}});
  }));
  transport->setMessageReceivedCallback([&](addresses from, const std::string& data, const std::string&) {
    std::lock_guard<std::mutex> l(received.lock);
    received.messages.emplace_back(from, data);
  });
  ASSERT_TRUE(testsupport::waitUntil([&] { return subscribed.load(); }, 10000));

  testsupport::MqttTestClient peer(broker.host(), broker.port());
  const std::string fromDovane = R"({"correlationId":"c1","from":"dovane/request","type":"request"})";
  const std::string fromOther = R"({"correlationId":"c2","from":"t/reply","type":"request"})";
  // The subscription is acknowledged asynchronously: publish until the first one arrives.
  ASSERT_TRUE(testsupport::waitUntil(
      [&] {
        // Each poll publishes once more, so an unknown number of copies may arrive. The checks
        // below therefore count from the end of the list.
        peer.publish("pellam/request", fromDovane);
        return received.size() > 0;
      },
      10000, 50));
  ASSERT_TRUE(peer.publish("pellam/request", fromOther));
  // Only white space may follow the envelope for its sender to count.
  using namespace std::string_literals;
  // Each pair is the expected endpoint and the text sent. Trailing junk costs the message its
  // endpoint, not its delivery: the callback still gets the full text. The s suffix keeps the
  // bytes after \0 in the literal.
  const std::pair<addresses, std::string> trailing[] = {
      {ADD_NOT_USED, fromDovane + " junk"},
      {ADD_NOT_USED, fromDovane + "\0junk"s},  // the JSON library alone stops at the NUL
      {ADD_DOVANE_REQUEST, fromDovane + " \r\n"},
  };
  for (const auto& t : trailing) ASSERT_TRUE(peer.publish("pellam/request", t.second));
  ASSERT_TRUE(peer.publish("pellam/request", "not json"));
  // One publisher: the messages arrive in order, the probes of the first one before the rest.
  ASSERT_TRUE(testsupport::waitUntil(
      [&] {
        std::lock_guard<std::mutex> l(received.lock);
        // back() needs a non-empty vector, which the first wait has ensured.
        return received.messages.back().second == "not json";
      },
      10000));
  std::lock_guard<std::mutex> l(received.lock);
  const size_t n = received.messages.size();
  const size_t k = std::size(trailing);
  // At least one probe, fromOther, the k trailing texts and "not json": with k = 3 that is 6. It
  // also keeps the unsigned subtractions below from wrapping.
  ASSERT_GE(n, 3u + k);
  // With k = 3 and two probes n is 7: indexes 0 and 1 are probes, 2 is fromOther, 3 to 5 are the
  // trailing texts and 6 is "not json".
  for (size_t i = 0; i + 2 + k < n; ++i)
    EXPECT_EQ(received.messages[i], std::make_pair(ADD_DOVANE_REQUEST, fromDovane));
  EXPECT_EQ(received.messages[n - 2 - k], std::make_pair(ADD_NOT_USED, fromOther));
  for (size_t i = 0; i < k; ++i) EXPECT_EQ(received.messages[n - 1 - k + i], trailing[i]) << trailing[i].second;
  EXPECT_EQ(received.messages[n - 1], std::make_pair(ADD_NOT_USED, std::string("not json")));
}

TEST(MqttTransport, PublishesByEndpointAndTopicFromSeveralThreads) {
  testsupport::Broker broker;
  testsupport::MqttTestClient peer(broker.host(), broker.port());
  // "#" matches every ordinary topic, so one subscription made before the transport connects sees
  // whatever it publishes.
  ASSERT_TRUE(peer.subscribe("#"));
  auto transport = CMessageTransportFactory::GetMQTTTransport();
  std::atomic<bool> connected{false};
  ASSERT_TRUE(transport->connect(options(broker), [&] { connected = true; }));
  ASSERT_TRUE(testsupport::waitUntil([&] { return connected.load(); }, 10000));

  EXPECT_TRUE(transport->publish(ADD_PELLAM_EVENT, ADD_PELLAM_REQUEST, "e", ""));
  auto m = peer.waitAny(5000);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->topic, "pellam/event");
  EXPECT_EQ(m->payload, "e");
  EXPECT_TRUE(transport->publish(std::string("t/reply"), std::string("pellam"), "r", ""));
  m = peer.waitAny(5000);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->topic, "t/reply");
  // Neither value stands for a topic, so publish has to report failure.
  EXPECT_FALSE(transport->publish(ADD_NOT_USED, ADD_PELLAM_REQUEST, "x", ""));
  EXPECT_FALSE(transport->publish(ADD_NOT_USED_MAX, ADD_PELLAM_REQUEST, "x", ""));

  std::vector<std::thread> threads;
  // Each payload is unique, such as "2:57", so 3 threads with 100 messages give exactly 300
  // different strings. The threads ignore publish's result; a lost message shows in the final
  // count. t is captured by value because the loop goes on changing it.
  for (int t = 0; t < 3; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 100; ++i)
        transport->publish(std::string("load"), std::string(), std::to_string(t) + ":" + std::to_string(i), "");
    });
  for (auto& t : threads) t.join();
  std::set<std::string> seen;
  while (seen.size() < 300) {
    auto msg = peer.waitAny(5000);
    // Five seconds without a message end the loop, so a loss fails the count below instead of
    // hanging the test.
    if (!msg) break;
    if (msg->topic == "load") seen.insert(msg->payload);
  }
  EXPECT_EQ(seen.size(), 300u);
  transport->disconnect();
}

TEST(MqttTransport, NoCallbackRunsAfterDisconnect) {
  testsupport::Broker broker;
  auto transport = CMessageTransportFactory::GetMQTTTransport();
  std::atomic<int> connected{0};
  std::atomic<int> messages{0};
  ASSERT_TRUE(transport->connect(options(broker), [&] {
    // The order matters: once the test sees connected == 1, the subscribe call has already been
    // made.
    transport->subscribe({{"group", std::string("pellam/request")}});
    ++connected;
  }));
  transport->setMessageReceivedCallback([&](addresses, const std::string&, const std::string&) { ++messages; });
  ASSERT_TRUE(testsupport::waitUntil([&] { return connected == 1; }, 10000));
  testsupport::MqttTestClient peer(broker.host(), broker.port());
  ASSERT_TRUE(testsupport::waitUntil(
      [&] {
        peer.publish("pellam/request", "{}");
        return messages > 0;
      },
      10000, 50));
  transport->disconnect();
  // Read after disconnect has returned; from here on not a single callback may run, even for
  // probes that were still under way.
  const int before = messages;
  // A second client on the same id and more requests: the stopped transport sees neither.
  auto other = CMessageTransportFactory::GetMQTTTransport();
  std::atomic<bool> otherConnected{false};
  // The first transport used the default id pellam-t. A broker closes an older connection when its
  // id is used again, so the two have to differ to count as separate clients.
  ASSERT_TRUE(other->connect(options(broker, "pellam-u"), [&] {
    other->subscribe({{"group", std::string("pellam/request")}});
    otherConnected = true;
  }));
  std::atomic<int> otherMessages{0};
  other->setMessageReceivedCallback([&](addresses, const std::string&, const std::string&) { ++otherMessages; });
  // Waiting for the second transport to receive proves that the broker still delivers this topic,
  // so an unchanged count means that the first one has stopped.
  ASSERT_TRUE(testsupport::waitUntil(
      [&] {
        peer.publish("pellam/request", "{}");
        return otherMessages > 0;
      },
      10000, 50));
  EXPECT_EQ(messages, before);
  EXPECT_EQ(connected, 1);
  EXPECT_FALSE(transport->publish(std::string("t"), std::string(), "x", ""));
  EXPECT_FALSE(transport->subscribe({{"group", std::string("t")}}));
  other->disconnect();
}

}  // namespace

}  // namespace READER_UNITY_ID
