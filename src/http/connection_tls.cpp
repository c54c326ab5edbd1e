// The server's connections over TLS (the certificate and key of Listen()).
#include "http/connection.hpp"

namespace tovane::http {

void SpawnTlsConnection(Server::Impl& server, tcp::socket socket, const tcp::endpoint& peer) {
  connection::Spawn(server, asio::ssl::stream<tcp::socket>(std::move(socket), *server.ssl), peer);
}

}  // namespace tovane::http
