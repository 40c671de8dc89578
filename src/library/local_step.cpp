// The library in front of the configured provider.
#include "library/local_step.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cmath>

#include "recognition/audio_decode.hpp"
#include "recognition/signature.hpp"
#include "util/log.hpp"

namespace corvane::library {

namespace asio = boost::asio;

namespace {

// Runs wholly on the calling thread, from decoding through resampling to the index lookup. The
// 16-bit samples are scaled by 1/32768 into [-1, 1), so -32768 becomes -1.0 and 16384 becomes 0.5.
std::optional<Identified> identify_sample(const MusicLibrary& library, const std::string& audio) {
  std::vector<std::int16_t> pcm = recognition::decode_audio(audio);
  std::vector<float> samples(pcm.size());
  for (std::size_t i = 0; i < pcm.size(); ++i) samples[i] = static_cast<float>(pcm[i]) / 32768.0f;
  return library.identify(to_fingerprint_rate(samples, 1, recognition::kSignatureSampleRate));
}

// A coroutine function, not a capturing lambda: its parameters live in its own frame for as
// long as it runs on the worker.
asio::awaitable<std::optional<Identified>> identify_on_worker(std::shared_ptr<const MusicLibrary> library,
                                                             const std::string* audio) {
  co_return identify_sample(*library, *audio);
}

}  // namespace

// A fixed library becomes a source that returns the same pointer on each call, so `recognize` has
// one path for both constructors. A null pointer is allowed and reads as "no library yet".
LocalFirstProvider::LocalFirstProvider(std::shared_ptr<const MusicLibrary> library,
                                       std::unique_ptr<recognition::RecognitionProvider> next,
                                       asio::any_io_executor worker)
    : LocalFirstProvider(LibrarySource([library = std::move(library)] { return library; }), std::move(next),
                         std::move(worker)) {}

LocalFirstProvider::LocalFirstProvider(LibrarySource library, std::unique_ptr<recognition::RecognitionProvider> next,
                                       asio::any_io_executor worker)
    : library_(std::move(library)), next_(std::move(next)), worker_(std::move(worker)) {
  // An empty executor is the default argument. The fallback pool has a single thread, so its
  // lookups run one after another.
  if (!worker_) {
    own_worker_ = std::make_unique<asio::thread_pool>(1);
    worker_ = own_worker_->get_executor();
  }
}

LocalFirstProvider::~LocalFirstProvider() {
  // Waits for lookups still running on the own thread; a worker passed in belongs to the caller
  // and is left alone.
  if (own_worker_) own_worker_->join();
}

// Speed is rounded to three decimals, so 1.04567 is reported as 1.046.
core::Record record_of(const Identified& found) {
  const TrackTags& tags = found.track.tags;
  return core::Record{{"artist", tags.artist.empty() ? "Unknown artist" : tags.artist},
                      {"title", tags.title.empty() ? "Unknown title" : tags.title},
                      {"artwork", nullptr},
                      {"path", found.track.path},
                      {"speed", std::round(found.match.speed * 1000) / 1000}};
}

asio::awaitable<std::optional<core::Record>> LocalFirstProvider::recognize(std::string audio) {
  std::optional<Identified> found;
  try {
    std::shared_ptr<const MusicLibrary> library = library_();
    if (library && library->store().totals().tracks > 0) {
      // The pointer to `audio` stays valid because this coroutine's frame is suspended until the
      // lookup ends. The library pointer moves into the worker's frame and keeps the library alive
      // there.
      found = co_await asio::co_spawn(worker_, identify_on_worker(std::move(library), &audio), asio::use_awaitable);
    }
  } catch (const std::exception& e) {
    // The provider gets its chance and reports its own view of the sample.
    util::app_log().error("Music library lookup failed", e);
  }
  if (found) co_return record_of(*found);
  // Reached with no library, an empty one, no match or a failed lookup. Only here is `audio` given
  // away, after the worker has finished reading it.
  co_return co_await next_->recognize(std::move(audio));
}

}  // namespace corvane::library
