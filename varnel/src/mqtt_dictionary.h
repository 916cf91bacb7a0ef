// Pending requests by correlation id: where the reply goes and the name it carries.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "ipc_base_message.h"

class MqttDictionary {
 public:
  struct ENTRY {
    Uuid cid;
    std::string from;      // the requester's reply topic
    std::string response;  // the name the response will carry
  };

  // Appends, without looking for an existing entry.
  void add(const Uuid& cid, const std::string& from, const std::string& response);
  // Sets the response name of the first entry with the id; false when there is none.
  bool setResponse(const Uuid& cid, const std::string& response);
  // Copies the first matching entry; false when there is none.
  bool find(const Uuid& cid, std::string& from, std::string& response) const;
  // Erases the first entry with the id, if any.
  void remove(const Uuid& cid);
  size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::vector<ENTRY> entries_;
};
