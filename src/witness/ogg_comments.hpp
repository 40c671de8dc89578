// The track titles inside an Ogg stream as broadcasting DJ programs send it: each track's
// Vorbis or Opus comment header (ARTIST=, TITLE=) arrives in-band, at the start of a new
// logical stream or as a fresh comment packet within one. Everything else (the audio) is
// skipped as it passes.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::witness {

struct StreamTitle {
  std::string artist;
  std::string title;
};

// The artist and title of a comment packet ("\x03vorbis…" or "OpusTags…"); nothing for any
// other packet or one without a title. A lone TITLE of the form "Artist - Title" is split.
std::optional<StreamTitle> comment_title(std::string_view packet);

// "Artist - Title" (the form of a stream title) split at its first " - "; all title without one.
StreamTitle split_stream_title(std::string_view text);

class OggCommentReader {
 public:
  using OnTitle = std::function<void(const StreamTitle&)>;
  explicit OggCommentReader(OnTitle on_title) : on_title_(std::move(on_title)) {}
  // Bytes as they arrive, cut anywhere.
  void feed(std::string_view bytes);
  // What was recognised so far: "Ogg Vorbis", "Ogg Opus" or empty.
  const std::string& codec() const { return codec_; }

 private:
  void page(std::string_view header, std::string_view body);
  struct Packet {
    std::string bytes;
    bool skipping = false;
  };
  OnTitle on_title_;
  std::string pending_;                         // an incomplete page
  std::map<std::uint32_t, Packet> packets_;     // by serial: the packet being assembled
  std::string codec_;
};

}  // namespace corvane::witness
