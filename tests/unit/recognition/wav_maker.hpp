// Builds sound files in memory with libsndfile, for decoder tests and benchmarks.
#pragma once

#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>
#include <stdexcept>
#include <string>
#include <vector>

namespace corvane::testing {

// `interleaved` holds frames of `channels` samples in -1..1. `subformat` is e.g. SF_FORMAT_PCM_16;
// `container` another of libsndfile's major formats when the file is not to be a WAV.
inline std::string make_wav(const std::vector<float>& interleaved, int channels, int rate, int subformat,
                            int container = SF_FORMAT_WAV) {
  struct Sink {
    std::string bytes;
    sf_count_t position = 0;
  } sink;
  SF_VIRTUAL_IO io{
      [](void* user) { return static_cast<sf_count_t>(static_cast<Sink*>(user)->bytes.size()); },
      [](sf_count_t offset, int whence, void* user) {
        auto* s = static_cast<Sink*>(user);
        sf_count_t base = whence == SEEK_CUR ? s->position : whence == SEEK_END ? static_cast<sf_count_t>(s->bytes.size()) : 0;
        s->position = base + offset;
        return s->position;
      },
      [](void* ptr, sf_count_t count, void* user) {
        auto* s = static_cast<Sink*>(user);
        sf_count_t n = std::clamp<sf_count_t>(static_cast<sf_count_t>(s->bytes.size()) - s->position, 0, count);
        std::memcpy(ptr, s->bytes.data() + s->position, static_cast<std::size_t>(n));
        s->position += n;
        return n;
      },
      [](const void* ptr, sf_count_t count, void* user) {
        auto* s = static_cast<Sink*>(user);
        auto end = static_cast<std::size_t>(s->position + count);
        if (s->bytes.size() < end) s->bytes.resize(end);
        std::memcpy(s->bytes.data() + s->position, ptr, static_cast<std::size_t>(count));
        s->position += count;
        return count;
      },
      [](void* user) { return static_cast<Sink*>(user)->position; },
  };
  SF_INFO info{};
  info.channels = channels;
  info.samplerate = rate;
  info.format = container | subformat;
  SNDFILE* file = sf_open_virtual(&io, SFM_WRITE, &info, &sink);
  if (!file) throw std::runtime_error(std::string("cannot write test WAV: ") + sf_strerror(nullptr));
  sf_writef_float(file, interleaved.data(), static_cast<sf_count_t>(interleaved.size() / static_cast<std::size_t>(channels)));
  sf_close(file);
  return sink.bytes;
}

// A sine of `hz` at `amplitude` (full scale 1), `seconds` long, the same in every channel.
inline std::vector<float> sine(double hz, double amplitude, double seconds, int rate, int channels = 1) {
  auto frames = static_cast<std::size_t>(seconds * rate);
  std::vector<float> out(frames * static_cast<std::size_t>(channels));
  for (std::size_t i = 0; i < frames; ++i) {
    auto v = static_cast<float>(amplitude * std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(i) / rate));
    for (int ch = 0; ch < channels; ++ch) out[i * static_cast<std::size_t>(channels) + static_cast<std::size_t>(ch)] = v;
  }
  return out;
}

}  // namespace corvane::testing
