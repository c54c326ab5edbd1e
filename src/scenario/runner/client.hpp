// The support-chat client act: one visitor's conversation played over HTTP
// against a backend on the loopback interface. Runs on the test's thread; the
// event stream is read by one extra thread that hands frames over an
// unbuffered queue.
#pragma once

#include <string>

namespace tovane::client {

struct ClientSettings {
  int port = 1488;
  std::string token;        // "Bearer <token>" for the first request
  std::string upload_path;  // the file the upload step sends
};

// Prints "client" and runs the four steps "CreateTicket", "subscribe for
// tiket", "send message" and "send file" as steps of the running scenario.
void RunClientAct(const ClientSettings& settings);

}  // namespace tovane::client
