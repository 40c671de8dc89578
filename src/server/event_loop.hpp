// The one event loop of the control server, with an orderly end for what is still pending.
#pragma once

#include <boost/asio/io_context.hpp>

namespace corvane::server {

class EventLoop : public boost::asio::io_context {
 public:
  EventLoop() : boost::asio::io_context(1) {}

  // Destroys every handler still queued or waiting, suspended coroutines included, so
  // that their frames unwind (lock guards, child processes, sockets) while the objects
  // they refer to still exist. Call it after the loop has stopped and before the
  // application is destroyed; the loop cannot run again afterwards.
  void drop_pending_handlers() { shutdown(); }
};

}  // namespace corvane::server
