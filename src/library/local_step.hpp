// The `local` recognition step: the DJ's own library is asked first, offline; only when it
// has no confident match is the configured provider asked.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/thread_pool.hpp>

#include <functional>
#include <memory>

#include "library/music_library.hpp"
#include "recognition/provider.hpp"

namespace corvane::library {

// The library as it is now: none until the DJ adds music, then the store shared with the
// indexer, so tracks count as soon as they are stored.
using LibrarySource = std::function<std::shared_ptr<const MusicLibrary>()>;

class LocalFirstProvider final : public recognition::RecognitionProvider {
 public:
  // `worker`: where fingerprinting and the index lookup run (the program's background
  // workers); without one, a thread of this provider's own.
  LocalFirstProvider(std::shared_ptr<const MusicLibrary> library, std::unique_ptr<recognition::RecognitionProvider> next,
                     boost::asio::any_io_executor worker = {});
  LocalFirstProvider(LibrarySource library, std::unique_ptr<recognition::RecognitionProvider> next,
                     boost::asio::any_io_executor worker = {});
  ~LocalFirstProvider() override;
  std::string name() const override { return next_->name(); }
  // A library match as a track (artist, title, artwork) plus `path` and `speed`.
  boost::asio::awaitable<std::optional<core::Record>> recognize(std::string audio) override;

 private:
  LibrarySource library_;
  std::unique_ptr<recognition::RecognitionProvider> next_;
  // Fingerprinting and the index lookup stay off the event loop.
  std::unique_ptr<boost::asio::thread_pool> own_worker_;
  boost::asio::any_io_executor worker_;
};

// The track a library match answers with.
core::Record record_of(const Identified& found);

}  // namespace corvane::library
