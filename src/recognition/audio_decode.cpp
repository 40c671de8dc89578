// Sound file decoding from memory (libsndfile), down-mixing and resampling (soxr).
#include "recognition/audio_decode.hpp"

#include <sndfile.h>
#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>

#include "recognition/recognition_error.hpp"

namespace corvane::recognition {

namespace {

struct MemoryFile {
  std::string_view bytes;
  sf_count_t position = 0;
};

sf_count_t file_length(void* user) { return static_cast<sf_count_t>(static_cast<MemoryFile*>(user)->bytes.size()); }

sf_count_t file_seek(sf_count_t offset, int whence, void* user) {
  auto* file = static_cast<MemoryFile*>(user);
  auto size = static_cast<sf_count_t>(file->bytes.size());
  sf_count_t base = whence == SEEK_CUR ? file->position : whence == SEEK_END ? size : 0;
  sf_count_t target = base + offset;
  if (target < 0 || target > size) return -1;
  file->position = target;
  return target;
}

sf_count_t file_read(void* ptr, sf_count_t count, void* user) {
  auto* file = static_cast<MemoryFile*>(user);
  auto size = static_cast<sf_count_t>(file->bytes.size());
  sf_count_t n = std::clamp<sf_count_t>(size - file->position, 0, std::max<sf_count_t>(count, 0));
  std::memcpy(ptr, file->bytes.data() + file->position, static_cast<std::size_t>(n));
  file->position += n;
  return n;
}

sf_count_t file_write(const void*, sf_count_t, void*) { return 0; }
sf_count_t file_tell(void* user) { return static_cast<MemoryFile*>(user)->position; }

struct SndFileCloser {
  void operator()(SNDFILE* file) const { sf_close(file); }
};
using SndFile = std::unique_ptr<SNDFILE, SndFileCloser>;

std::int16_t to_int16(float x) {
  float scaled = std::nearbyint(x * 32768.0f);
  return static_cast<std::int16_t>(std::clamp(scaled, -32768.0f, 32767.0f));
}

// Reads until the end rather than trusting the header's frame count.
template <typename T, typename ReadFn>
std::vector<T> read_all(SNDFILE* file, int channels, sf_count_t frames_hint, ReadFn read) {
  std::vector<T> data;
  data.reserve(static_cast<std::size_t>(std::max<sf_count_t>(frames_hint, 0)) * static_cast<std::size_t>(channels));
  constexpr sf_count_t kChunk = 8192;
  for (;;) {
    std::size_t at = data.size();
    data.resize(at + static_cast<std::size_t>(kChunk * channels));
    sf_count_t got = read(file, data.data() + at, kChunk);
    data.resize(at + static_cast<std::size_t>(std::max<sf_count_t>(got, 0) * channels));
    if (got < kChunk) break;
  }
  return data;
}

}  // namespace

std::vector<std::int16_t> decode_audio(std::string_view file_bytes, std::size_t max_samples) {
  MemoryFile memory{file_bytes};
  SF_VIRTUAL_IO io{file_length, file_seek, file_read, file_write, file_tell};
  SF_INFO info{};
  SndFile file(sf_open_virtual(&io, SFM_READ, &info, &memory));
  if (!file) {
    throw AudioDecodeError(std::string("The audio sample is not a readable sound file: ") + sf_strerror(nullptr));
  }
  if (info.channels < 1 || info.samplerate < 1) throw AudioDecodeError("The audio sample has no usable sound format");

  const bool plain_16k_mono_16bit = info.samplerate == kSignatureSampleRate && info.channels == 1 &&
                                    (info.format & SF_FORMAT_SUBMASK) == SF_FORMAT_PCM_16;
  std::vector<std::int16_t> out;
  if (plain_16k_mono_16bit) {
    out = read_all<short>(file.get(), 1, info.frames, sf_readf_short);
  } else {
    // Floats are left unscaled by libsndfile; values beyond full scale are clipped below.
    auto interleaved = read_all<float>(file.get(), info.channels, info.frames, sf_readf_float);
    auto channels = static_cast<std::size_t>(info.channels);
    std::size_t frames = interleaved.size() / channels;

    // Resampling needs only the tail that ends up kept, plus a margin for the filter.
    double ratio = static_cast<double>(info.samplerate) / kSignatureSampleRate;
    auto needed = static_cast<std::size_t>(std::ceil(static_cast<double>(max_samples) * ratio)) +
                  static_cast<std::size_t>(info.samplerate / 4);
    std::size_t first = frames > needed ? frames - needed : 0;

    std::vector<float> mono(frames - first);
    const float* src = interleaved.data() + first * channels;
    if (channels == 1) {
      std::copy(src, src + mono.size(), mono.begin());
    } else {
      auto count = static_cast<float>(channels);
      for (std::size_t i = 0; i < mono.size(); ++i, src += channels) {
        float sum = 0.0f;
        for (std::size_t ch = 0; ch < channels; ++ch) sum += src[ch];
        mono[i] = sum / count;
      }
    }

    if (info.samplerate != kSignatureSampleRate && !mono.empty()) {
      std::vector<float> resampled(static_cast<std::size_t>(std::ceil(static_cast<double>(mono.size()) / ratio)) + 16);
      std::size_t done = 0;
      soxr_io_spec_t io_spec = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
      soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
      soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
      soxr_error_t error = soxr_oneshot(info.samplerate, kSignatureSampleRate, 1, mono.data(), mono.size(), nullptr,
                                        resampled.data(), resampled.size(), &done, &io_spec, &quality, &runtime);
      if (error) throw AudioDecodeError(std::string("The audio sample could not be resampled: ") + error);
      resampled.resize(done);
      mono = std::move(resampled);
    }

    out.resize(mono.size());
    std::transform(mono.begin(), mono.end(), out.begin(), to_int16);
  }

  if (out.empty()) throw AudioDecodeError("The audio sample holds no sound");
  if (out.size() > max_samples) out.erase(out.begin(), out.end() - static_cast<std::ptrdiff_t>(max_samples));
  return out;
}

}  // namespace corvane::recognition
