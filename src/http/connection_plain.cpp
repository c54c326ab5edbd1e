// The server's connections over plain TCP.
#include "http/connection.hpp"

namespace tovane::http {

void SpawnConnection(Server::Impl& server, tcp::socket socket, const tcp::endpoint& peer) {
  connection::Spawn(server, std::move(socket), peer);
}

}  // namespace tovane::http
