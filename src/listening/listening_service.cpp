/*
 * Feeds a live sample stream to the recognition pipeline and identifies whole samples on request,
 * with both sharing one external service. The pipeline hands lookups to Worker, which runs them on
 * the worker executor and brings the results back to the loop, and sends its service requests
 * through Caller to ask_service. Whole samples enter at identify_sample and go through samples_,
 * where Budgeted stands in front of the service and tells the pipeline how each request ended.
 * Both paths take lock_ before they start, so one recognition runs at a time, and both are bound
 * by the same time limit.
 */
#include "listening/listening_service.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cmath>

#include "library/local_step.hpp"
#include "net/http_types.hpp"
#include "recognition/recognition_error.hpp"
#include "util/log.hpp"

namespace corvane::listening {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

// Rounds up and never shows less than a second: 12.3 becomes 13 and 0.2 becomes 1, so nobody is
// told to retry too early.
std::string limiting_message(double seconds) {
  auto whole = static_cast<long>(std::ceil(std::max(1.0, seconds)));
  return "The recognition service is limiting requests — next try in " + std::to_string(whole) + " s";
}

// Lookups on the worker thread, their results back on the loop while the service lives.
class ListeningService::Worker final : public Offload {
 public:
  Worker(asio::any_io_executor loop, asio::any_io_executor workers, std::weak_ptr<bool> alive)
      : loop_(std::move(loop)), workers_(std::move(workers)), alive_(std::move(alive)) {}

  void run(std::function<Continuation()> work) override {
    // Captures copies of the executor and the token, not the Worker, so a queued lookup does not
    // depend on the Worker still existing.
    asio::post(workers_, [work = std::move(work), loop = loop_, alive = alive_]() {
      Continuation next;
      try {
        next = work();
      } catch (const std::exception& e) {
        util::app_log().error("A listening lookup failed", e);
        // No continuation is posted after a failure, so the loop side hears nothing and the log is
        // the only trace.
        return;
      }
      asio::post(loop, [next = std::move(next), alive] {
        // Tested on the loop just before the call, since the service may have gone while the
        // result was queued.
        if (alive.lock()) next();
      });
    });
  }

 private:
  asio::any_io_executor loop_;
  asio::any_io_executor workers_;
  std::weak_ptr<bool> alive_;
};

// The pipeline's requests to the service, answered on the loop.
class ListeningService::Caller final : public ServiceCaller {
 public:
  explicit Caller(ListeningService& owner) : owner_(owner) {}
  void ask(std::uint64_t request, std::vector<float> audio) override {
    // Returns at once; the result reaches the pipeline later through service_answered, matched by
    // the request number.
    asio::co_spawn(owner_.loop_, owner_.ask_service(request, std::move(audio)), asio::detached);
  }

 private:
  ListeningService& owner_;
};

// The service as whole samples reach it: not asked while it refuses, and every answer counts
// toward the budget the pipeline keeps.
class ListeningService::Budgeted final : public recognition::RecognitionProvider {
 public:
  explicit Budgeted(ListeningService& owner) : owner_(owner) {}
  std::string name() const override { return owner_.service_.name(); }

  asio::awaitable<std::optional<core::Record>> recognize(std::string audio) override {
    Pipeline& pipeline = owner_.pipeline_;
    // Thrown outside the try, so a request that was never sent is not noted as an answer from the
    // service.
    if (auto wait = pipeline.refused_for()) throw recognition::ShazamWebError(limiting_message(*wait));
    try {
      std::optional<core::Record> track = co_await owner_.service_.recognize(std::move(audio));
      pipeline.note_service_asked_elsewhere({track ? ServiceAnswer::Kind::track : ServiceAnswer::Kind::none, {}, {}, {}});
      co_return track;
    } catch (const recognition::ServiceRefusedError& e) {
      // Caught before the general case so that the service's retry time reaches the pipeline; the
      // refusal then goes on to the caller.
      pipeline.note_service_asked_elsewhere({ServiceAnswer::Kind::refused, {}, e.retry_after, {}});
      throw;
    } catch (...) {
      // A time-out or a failure; the caller reports it.
      pipeline.note_service_asked_elsewhere({ServiceAnswer::Kind::failed, {}, {}, {}});
      throw;
    }
  }

 private:
  ListeningService& owner_;
};

// `library` and `workers` are copied for the members set up first and moved only into samples_,
// the last to need them. `loop` is moved at the start, so everything after it uses loop_.
ListeningService::ListeningService(core::AppState& state, asio::any_io_executor loop, asio::any_io_executor workers,
                                   LibraryLookup::Source library,
                                   recognition::RecognitionProvider& service, std::chrono::milliseconds time_limit,
                                   PipelineSettings settings)
    : state_(state),
      loop_(std::move(loop)),
      service_(service),
      time_limit_(time_limit),
      worker_(std::make_unique<Worker>(loop_, workers, alive_)),
      caller_(std::make_unique<Caller>(*this)),
      library_(library),
      pipeline_(state, library_, *caller_, settings, worker_.get()) {
  witnesses_ = std::make_unique<WitnessPoller>(loop_, workers, alive_, pipeline_);
  samples_ = std::make_unique<library::LocalFirstProvider>(std::move(library), std::make_unique<Budgeted>(*this),
                                                          std::move(workers));
}

// Answers of lookups still queued on the loop find the token gone and do nothing.
ListeningService::~ListeningService() { alive_.reset(); }

void ListeningService::feed(std::span<const std::int16_t> pcm, int rate, std::uint64_t at) {
  // A block continues the stream only if it starts where the last one ended, at the same rate.
  // After 1000 samples at 0, a block at 1000 carries on, while one at 1200 restarts the pipeline's
  // stream, as does the very first block.
  if (!next_frame_ || *next_frame_ != at || rate != stream_rate_) {
    pipeline_.restart_stream();
    stream_rate_ = rate;
  }
  next_frame_ = at + pcm.size();
  std::vector<float> samples(pcm.size());
  // Maps the 16-bit range to -1 up to just below 1: -32768 becomes -1 and 16384 becomes 0.5.
  for (std::size_t i = 0; i < pcm.size(); ++i) samples[i] = static_cast<float>(pcm[i]) / 32768.0f;
  pipeline_.feed(samples, rate);
}

namespace {

// The provider's answer, or its failure as a value: a racing `||` waits for the first
// *successful* branch, so a failure must not be thrown inside the race.
struct Attempt {
  std::optional<core::Record> track;
  std::exception_ptr error;
};

asio::awaitable<Attempt> attempt(recognition::RecognitionProvider& provider, std::string audio) {
  // No co_await inside a braced initializer: g++ 12 miscompiles that.
  Attempt result;
  try {
    result.track = co_await provider.recognize(std::move(audio));
  } catch (...) {
    result.error = std::current_exception();
  }
  co_return result;
}

}  // namespace

// The provider's answer within the time limit; a late answer is abandoned and changes nothing.
asio::awaitable<std::optional<core::Record>> ListeningService::within_time_limit(
    recognition::RecognitionProvider& provider, std::string audio) {
  asio::steady_timer limit(loop_, time_limit_);
  // The branch that finishes first cancels the other. Index 1 means the timer won; as_tuple hands
  // over its error code as a value instead of throwing it.
  auto outcome = co_await (attempt(provider, std::move(audio)) || limit.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (outcome.index() == 1) throw net::TimeoutError("Recognition timed out");
  Attempt answer = std::get<0>(std::move(outcome));
  // The race is over, so the failure can be thrown again with its own type, which the callers'
  // catch clauses tell apart.
  if (answer.error) std::rethrow_exception(answer.error);
  std::optional<core::Record> track = std::move(answer.track);
  co_return track;
}

asio::awaitable<SampleOutcome> ListeningService::identify_sample(std::string audio) {
  // Held until the outcome is ready. The time limit starts only after this, so waiting for a turn
  // does not use it up.
  auto guard = co_await lock_.acquire();
  state_.begin_recognition();
  SampleOutcome outcome;
  try {
    outcome.track = co_await within_time_limit(*samples_, std::move(audio));
    // A record that is present but empty counts as no match.
    outcome.kind = outcome.track && !outcome.track->empty() ? SampleOutcome::Kind::track : SampleOutcome::Kind::none;
  } catch (const net::TimeoutError&) {
    outcome.kind = SampleOutcome::Kind::timed_out;
  } catch (const std::exception& e) {
    outcome.kind = SampleOutcome::Kind::failed;
    outcome.message = e.what();
    // Makes sure a failed outcome has some text, even when the exception brings none.
    if (outcome.message.empty()) outcome.message = "Recognition failed";
    util::app_log().error("Recognition failed", e);
  }
  co_return outcome;
}

asio::awaitable<void> ListeningService::ask_service(std::uint64_t request, std::vector<float> audio) {
  auto guard = co_await lock_.acquire();
  ServiceAnswer answer;
  try {
    // Asks service_ directly and not through Budgeted: service_answered below already reports the
    // outcome, and the pipeline would otherwise hear of one request twice.
    std::optional<core::Record> track = co_await within_time_limit(service_, wav_bytes(audio, kServiceRate));
    answer.kind = track && !track->empty() ? ServiceAnswer::Kind::track : ServiceAnswer::Kind::none;
    answer.record = std::move(track);
  } catch (const recognition::ServiceRefusedError& e) {
    answer.kind = ServiceAnswer::Kind::refused;
    answer.retry_after = e.retry_after;
    util::app_log().info(std::string("The recognition service refused: ") + e.what());
  } catch (const std::exception& e) {
    answer.kind = ServiceAnswer::Kind::failed;
    answer.message = e.what();
    util::app_log().error("Recognition failed", e);
  }
  // Reached after an answer, a refusal or a failure alike, so the pipeline can close the request;
  // the lock is still held during the call.
  pipeline_.service_answered(request, answer);
}

}  // namespace corvane::listening
