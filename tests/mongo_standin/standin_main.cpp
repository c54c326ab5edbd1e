// The stand-in as a process, for tests of the server binary: prints its port
// on a line of its own and serves until its standard input closes.
//   --standalone   refuse change streams, as a server that is not a replica set
//   --replica-set  play a one-member replica set "rs0" that keeps its data
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

#include "mongo_standin/standin.hpp"

int main(int argc, char** argv) {
  tovane::testing::MongoStandIn::Options o;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--standalone") == 0) {
      o.refuse_change_streams = true;
    } else if (std::strcmp(argv[i], "--replica-set") == 0) {
      o.replica_set = true;
      o.storage = true;
    } else {
      std::cerr << "usage: mongo-standin [--standalone|--replica-set]\n";
      return 2;
    }
  }
  tovane::testing::MongoStandIn server(o);
  std::cout << server.Port() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}
