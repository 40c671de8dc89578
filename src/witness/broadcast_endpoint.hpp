// A DJ program's live broadcast as a witness. Most DJ programs can broadcast to an Icecast
// server; this endpoint takes the server's place on the loopback address: it accepts a
// source (SOURCE or PUT with Basic authentication), reads the track titles from it (Ogg
// comment headers in-band; for MP3, the admin metadata request out of band) and discards
// the audio.
//
// Thread: the event loop, apart from the witness it hands out, which may be read anywhere.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <memory>
#include <mutex>
#include <string>

#include "witness/witness_source.hpp"

namespace corvane::witness {

struct BroadcastSettings {
  unsigned short port = 8000;  // Icecast's usual port, what DJ programs offer first
  std::string password_hash;   // of the source password the DJ program is given (password_hash.hpp)
};

class BroadcastEndpoint {
 public:
  BroadcastEndpoint(boost::asio::any_io_executor loop, BroadcastSettings settings);
  ~BroadcastEndpoint();
  BroadcastEndpoint(const BroadcastEndpoint&) = delete;
  BroadcastEndpoint& operator=(const BroadcastEndpoint&) = delete;

  // Listens on 127.0.0.1 at the set port (0: any free one); a port that is taken is a status
  // line, not an error.
  void start();
  // Closes the listener and every broadcast.
  void stop();
  unsigned short port() const { return port_; }

  // The witness of what the broadcasts name; it stays valid after the endpoint is gone.
  std::unique_ptr<WitnessSource> witness() const;

  struct Shared;

 private:
  boost::asio::awaitable<void> accept_loop();
  boost::asio::awaitable<void> serve(boost::asio::ip::tcp::socket socket);

  boost::asio::any_io_executor loop_;
  BroadcastSettings settings_;
  boost::asio::ip::tcp::acceptor acceptor_;
  unsigned short port_ = 0;
  std::shared_ptr<Shared> shared_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// Whether an Authorization header's Basic credentials carry the password `password_hash` was
// made from (any user name: programs send "source" or their own).
bool basic_password_matches(std::string_view authorization, std::string_view password_hash);

}  // namespace corvane::witness
