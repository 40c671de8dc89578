// What the program listens with. The control page streams the captured sound here in short
// chunks, and the pipeline decides from it what plays: the DJ's library every few seconds,
// the recognition service rarely. Whole samples posted the older way are identified here as
// well, one at a time, the library first. This object owns the recognition lock, the time
// limit, the library step, the service and its budget.
//
// Thread: the event loop. Fingerprints and library lookups run on the program's background
// workers; their results are decided back on the loop. The workers are stopped before this
// object goes (work they still hold reads its library and pipeline).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/app_state.hpp"
#include "listening/pipeline.hpp"
#include "listening/witness_poller.hpp"
#include "net/async_lock.hpp"
#include "recognition/provider.hpp"

namespace corvane::listening {

// What became of one whole sample.
struct SampleOutcome {
  enum class Kind { track, none, timed_out, failed };
  Kind kind = Kind::none;
  std::optional<core::Record> track;  // with `track`
  std::string message;                // with `failed`
};

// The text the DJ reads while the service refuses.
std::string limiting_message(double seconds);

class ListeningService {
 public:
  // `library`: the DJ's library as it is now (none until music is added); `service`: the
  // configured recognition provider; `workers`: where lookups run.
  ListeningService(core::AppState& state, boost::asio::any_io_executor loop, boost::asio::any_io_executor workers,
                   LibraryLookup::Source library,
                   recognition::RecognitionProvider& service, std::chrono::milliseconds time_limit,
                   PipelineSettings settings = {});
  ~ListeningService();
  ListeningService(const ListeningService&) = delete;
  ListeningService& operator=(const ListeningService&) = delete;

  // One chunk of the page's stream: mono 16-bit PCM at `rate` frames a second whose first
  // frame is frame `at` of the capture. A chunk that does not continue the last one (chunks
  // lost, a new capture) starts the stream afresh.
  void feed(std::span<const std::int16_t> pcm, int rate, std::uint64_t at);
  // Listening stopped: the next chunk starts a new stream.
  void end_stream() { next_frame_.reset(); }

  // One whole sample: the library, then the service within the time limit, after the samples
  // before it. While the service refuses, it is not asked and the answer says when it will be.
  boost::asio::awaitable<SampleOutcome> identify_sample(std::string audio);

  // The DJ programs read as witnesses from now on (none: no witness); see WitnessPoller.
  void set_witnesses(std::vector<std::unique_ptr<witness::WitnessSource>> sources) {
    witnesses_->set_sources(std::move(sources));
  }
  std::vector<WitnessReport> witness_reports() const { return witnesses_->reports(); }

  PipelineStatus status() const { return pipeline_.status(); }
  Pipeline& pipeline() { return pipeline_; }

 private:
  class Worker;
  class Caller;
  class Budgeted;

  boost::asio::awaitable<void> ask_service(std::uint64_t request, std::vector<float> audio);
  boost::asio::awaitable<std::optional<core::Record>> within_time_limit(recognition::RecognitionProvider& provider,
                                                                         std::string audio);

  core::AppState& state_;
  boost::asio::any_io_executor loop_;
  recognition::RecognitionProvider& service_;
  // Whole samples: the library first, then the service through the pipeline's budget.
  std::unique_ptr<recognition::RecognitionProvider> samples_;
  std::chrono::milliseconds time_limit_;
  net::AsyncLock lock_;
  // Work handed to the worker comes back only while this lives.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  std::unique_ptr<Worker> worker_;
  std::unique_ptr<Caller> caller_;
  LibraryLookup library_;
  Pipeline pipeline_;
  std::unique_ptr<WitnessPoller> witnesses_;
  std::optional<std::uint64_t> next_frame_;
  int stream_rate_ = 0;
};

}  // namespace corvane::listening
