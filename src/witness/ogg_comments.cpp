/*
 * Pulls track titles out of an Ogg byte stream that arrives in arbitrary pieces. feed() gathers
 * bytes in pending_ until a whole page is there, page() joins the page's segments into packets
 * kept per stream serial, and comment_title() reads each finished packet that was not skipped.
 * Titles leave through on_title_, called synchronously from within feed(), so the callback must
 * not feed the same reader. Memory stays bounded because audio and oversized packets are dropped
 * while they pass.
 */
#include "witness/ogg_comments.hpp"

#include <algorithm>
#include <cctype>

namespace corvane::witness {

namespace {

// Comment packets may carry cover art; a larger packet is skipped unread.
constexpr std::size_t kLargestPacket = 1 << 20;
// The fixed part of a page header; its last byte, at offset 26, says how many segment lengths
// follow.
constexpr std::size_t kPageHeader = 27;

// Built byte by byte from the highest down, so host byte order and alignment do not matter: 10 01
// 00 00 (hex) gives 272. The caller must have checked that four bytes exist at this position.
std::uint32_t le32(std::string_view bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
  return value;
}

std::string upper(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::toupper(c); });
  return out;
}

}  // namespace

StreamTitle split_stream_title(std::string_view text) {
  auto dash = text.find(" - ");
  // "A - B - C" gives artist "A" and title "B - C".
  if (dash == std::string_view::npos) return {"", std::string(text)};
  return {std::string(text.substr(0, dash)), std::string(text.substr(dash + 3))};
}

std::optional<StreamTitle> comment_title(std::string_view packet) {
  std::size_t at = 0;
  if (packet.substr(0, 7) == std::string_view("\x03vorbis", 7)) {
    at = 7;
  } else if (packet.substr(0, 8) == "OpusTags") {
    at = 8;
  } else {
    return std::nullopt;
  }
  // Every length below comes from the packet itself, so each is checked against the bytes left
  // before it is used.
  auto need = [&](std::size_t bytes) { return at + bytes <= packet.size(); };
  if (!need(4)) return std::nullopt;
  std::size_t vendor = le32(packet, at);
  at += 4;
  if (!need(vendor) || !need(vendor + 4)) return std::nullopt;
  at += vendor;
  std::uint32_t count = le32(packet, at);
  at += 4;
  StreamTitle found;
  // A packet cut short ends the loop early, and the fields found up to then still count.
  for (std::uint32_t i = 0; i < count && need(4); ++i) {
    std::size_t length = le32(packet, at);
    at += 4;
    if (!need(length)) break;
    std::string_view comment = packet.substr(at, length);
    at += length;
    auto equals = comment.find('=');
    if (equals == std::string_view::npos) continue;
    std::string field = upper(comment.substr(0, equals));
    std::string_view value = comment.substr(equals + 1);
    // Several artists are several ARTIST comments.
    if (field == "ARTIST") found.artist += (found.artist.empty() ? "" : ", ") + std::string(value);
    // The first non-empty TITLE wins, whereas artists accumulate as "A, B".
    if (field == "TITLE" && found.title.empty()) found.title = value;
  }
  if (found.title.empty()) return std::nullopt;
  if (found.artist.empty()) found = split_stream_title(found.title);
  return found;
}

void OggCommentReader::feed(std::string_view bytes) {
  pending_.append(bytes);
  std::size_t at = 0;
  for (;;) {
    // Resynchronise on the capture pattern: what comes before it is no page.
    auto start = pending_.find("OggS", at);
    if (start == std::string::npos) {
      // The last three bytes stay because "OggS" may be split between two calls.
      at = pending_.size() >= 3 ? pending_.size() - 3 : 0;
      break;
    }
    at = start;
    if (pending_.size() - at < kPageHeader) break;
    std::size_t segments = static_cast<unsigned char>(pending_[at + 26]);
    if (pending_.size() - at < kPageHeader + segments) break;
    std::size_t body = 0;
    // The body size is the sum of the segment lengths: 255, 255 and 90 make 600 bytes.
    for (std::size_t i = 0; i < segments; ++i) body += static_cast<unsigned char>(pending_[at + kPageHeader + i]);
    std::size_t whole = kPageHeader + segments + body;
    // Leaves at on the page's first byte, so the erase below keeps the partial page for the next
    // call.
    if (pending_.size() - at < whole) break;
    // The views point into pending_, which is why consumed bytes are erased only after the loop.
    std::string_view view(pending_);
    page(view.substr(at, kPageHeader + segments), view.substr(at + kPageHeader + segments, body));
    at += whole;
  }
  pending_.erase(0, at);
}

void OggCommentReader::page(std::string_view header, std::string_view body) {
  const bool first_of_stream = (static_cast<unsigned char>(header[5]) & 0x02) != 0;
  const bool continues = (static_cast<unsigned char>(header[5]) & 0x01) != 0;
  const std::uint32_t serial = le32(header, 14);
  Packet& packet = packets_[serial];
  // A page that continues nothing starts a fresh packet, and any unfinished remainder from an
  // earlier page is dropped.
  if (first_of_stream || !continues) packet = Packet{};
  if (first_of_stream) {
    if (body.substr(0, 7) == std::string_view("\x01vorbis", 7)) codec_ = "Ogg Vorbis";
    if (body.substr(0, 8) == "OpusHead") codec_ = "Ogg Opus";
  }
  std::size_t segments = header.size() - kPageHeader, offset = 0;
  for (std::size_t i = 0; i < segments; ++i) {
    std::size_t length = static_cast<unsigned char>(header[kPageHeader + i]);
    // Only a packet that may be a comment header is kept whole; audio is let go.
    bool wanted = !packet.skipping && packet.bytes.size() + length <= kLargestPacket;
    if (wanted) {
      packet.bytes.append(body.substr(offset, length));
      // Eight bytes are needed to tell, since "OpusTags" is that long; a shorter beginning is kept
      // until more arrives.
      if (packet.bytes.size() >= 8 && packet.bytes.substr(0, 7) != std::string_view("\x03vorbis", 7) &&
          packet.bytes.substr(0, 8) != "OpusTags") {
        packet.skipping = true;  // audio: the rest of it passes unread
        packet.bytes.clear();
      }
    } else {
      packet.skipping = true;
      packet.bytes.clear();
    }
    // Advances for skipped segments too, or later packets in the page would be cut from the wrong
    // place.
    offset += length;
    // A segment under 255 bytes ends its packet; one of exactly 255 means more follows, possibly
    // on the next page. A 510-byte packet is therefore sent as 255, 255, 0.
    if (length < 255) {
      if (!packet.skipping) {
        if (auto title = comment_title(packet.bytes)) on_title_(*title);
      }
      packet = Packet{};
    }
  }
  // Packets do not outlive their streams for long: a finished stream's slot goes.
  if ((static_cast<unsigned char>(header[5]) & 0x04) != 0) packets_.erase(serial);
}

}  // namespace corvane::witness
