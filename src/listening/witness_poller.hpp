// Reads the DJ programs' witnesses about once a second without the event loop waiting: each
// read runs on the program's background workers, and what it found is handed to the pipeline back on
// the loop. A source whose read is still running is not asked again until it returns, so a
// locked database or a slow disk delays only that source.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "listening/pipeline.hpp"
#include "witness/witness_source.hpp"

namespace corvane::listening {

// One source as the control page shows it.
struct WitnessReport {
  std::string name;
  std::string label;
  std::optional<witness::SourceStatus> status;  // none before its first read
};

class WitnessPoller {
 public:
  // Results come back only while `alive` lives.
  WitnessPoller(boost::asio::any_io_executor loop, boost::asio::any_io_executor worker, std::weak_ptr<bool> alive,
                Pipeline& pipeline, std::chrono::milliseconds period = std::chrono::seconds(1));

  // The sources to read from now on (the ones read before are dropped, and what they named
  // is forgotten). The first read starts at once.
  void set_sources(std::vector<std::unique_ptr<witness::WitnessSource>> sources);
  std::vector<WitnessReport> reports() const;

 private:
  struct Entry {
    std::shared_ptr<witness::WitnessSource> source;
    std::string name, label;
    bool reading = false;
    std::optional<witness::SourceStatus> status;
  };
  void tick();
  void schedule();
  void read(const std::shared_ptr<Entry>& entry);

  boost::asio::any_io_executor loop_;
  boost::asio::any_io_executor worker_;
  std::weak_ptr<bool> alive_;
  Pipeline& pipeline_;
  std::chrono::milliseconds period_;
  boost::asio::steady_timer timer_;
  bool scheduled_ = false;
  std::vector<std::shared_ptr<Entry>> entries_;
};

}  // namespace corvane::listening
