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

// NaN and infinities carry no sound: they count as silence.
std::int16_t to_int16(float x) {
  if (!std::isfinite(x)) return 0;
  float scaled = x * 32768.0f;
  scaled = std::clamp(scaled, -32768.0f, 32767.0f);
  return static_cast<std::int16_t>(scaled < 0.0f ? scaled - 0.5f : scaled + 0.5f);
}

// The header's frame count sizes the buffer; reading goes on past it in case it is short,
// but never past what the bytes can hold: every accepted encoding takes at least one byte
// per channel and frame, so a lying header or decoder cannot make more sound than that.
template <typename T, typename ReadFn>
std::vector<T> read_all(SNDFILE* file, std::size_t channels, sf_count_t frames_hint, std::size_t byte_count, ReadFn read) {
  auto cap = static_cast<sf_count_t>(byte_count / channels) + 1;
  sf_count_t chunk = std::clamp<sf_count_t>(frames_hint, 4096, std::max<sf_count_t>(cap, 4096));
  std::vector<T> data;
  sf_count_t frames = 0;
  while (frames < cap) {
    chunk = std::min(chunk, cap - frames);
    std::size_t at = data.size();
    data.resize(at + static_cast<std::size_t>(chunk) * channels);
    sf_count_t got = std::max<sf_count_t>(read(file, data.data() + at, chunk), 0);
    data.resize(at + static_cast<std::size_t>(got) * channels);
    frames += got;
    if (got < chunk) break;
    chunk = 65536;
  }
  return data;
}

// The WAV family only (RIFF/RIFX WAVE, RF64, Wave64): samples come from the control page
// as WAV, and every other container libsndfile knows can expand a few bytes into hours.
bool is_wav_family(std::string_view bytes) {
  if (bytes.size() < 12) return false;
  auto head = bytes.substr(0, 4);
  if ((head == "RIFF" || head == "RIFX" || head == "RF64") && bytes.substr(8, 4) == "WAVE") return true;
  return bytes.starts_with(std::string_view("riff\x2e\x91\xcf\x11", 8));
}

// Encodings of at least one byte per sample: the frame bound above holds for them.
bool is_plain_encoding(int format) {
  switch (format & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_PCM_U8: case SF_FORMAT_PCM_S8: case SF_FORMAT_PCM_16: case SF_FORMAT_PCM_24:
    case SF_FORMAT_PCM_32: case SF_FORMAT_FLOAT: case SF_FORMAT_DOUBLE: case SF_FORMAT_ULAW: case SF_FORMAT_ALAW:
      return true;
    default:
      return false;
  }
}

// A sample as a float; NaN and infinities are silence (they would spread through the
// resampler's filter and have no 16-bit value).
template <typename T>
float audible(T sample) {
  auto value = static_cast<float>(sample);
  return std::isfinite(value) ? value : 0.0f;
}

// Average of the channels, scaled to full scale 1.
template <typename T>
std::vector<float> down_mix(const std::vector<T>& interleaved, std::size_t channels, float full_scale) {
  std::size_t frames = interleaved.size() / channels;
  std::vector<float> mono(frames);
  const T* src = interleaved.data();
  const float factor = 1.0f / (full_scale * static_cast<float>(channels));
  if (channels == 1) {
    for (std::size_t i = 0; i < frames; ++i) mono[i] = audible(src[i]) * factor;
  } else if (channels == 2) {
    for (std::size_t i = 0; i < frames; ++i) mono[i] = (audible(src[2 * i]) + audible(src[2 * i + 1])) * factor;
  } else {
    for (std::size_t i = 0; i < frames; ++i, src += channels) {
      float sum = 0.0f;
      for (std::size_t ch = 0; ch < channels; ++ch) sum += audible(src[ch]);
      mono[i] = sum * factor;
    }
  }
  return mono;
}

std::vector<float> resample(const std::vector<float>& mono, int rate) {
  double ratio = static_cast<double>(rate) / kSignatureSampleRate;
  std::vector<float> out(static_cast<std::size_t>(std::ceil(static_cast<double>(mono.size()) / ratio)) + 16);
  std::size_t done = 0;
  soxr_io_spec_t io_spec = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
  soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
  soxr_error_t error = soxr_oneshot(rate, kSignatureSampleRate, 1, mono.data(), mono.size(), nullptr, out.data(),
                                    out.size(), &done, &io_spec, &quality, &runtime);
  if (error) throw AudioDecodeError(std::string("The audio sample could not be resampled: ") + error);
  out.resize(done);
  return out;
}

}  // namespace

std::vector<std::int16_t> decode_audio(std::string_view file_bytes, std::size_t max_samples) {
  if (!is_wav_family(file_bytes)) throw AudioDecodeError("The audio sample is not a WAV file");
  MemoryFile memory{file_bytes};
  SF_VIRTUAL_IO io{file_length, file_seek, file_read, file_write, file_tell};
  SF_INFO info{};
  SndFile file(sf_open_virtual(&io, SFM_READ, &info, &memory));
  if (!file) {
    throw AudioDecodeError(std::string("The audio sample is not a readable sound file: ") + sf_strerror(nullptr));
  }
  const int container = info.format & SF_FORMAT_TYPEMASK;
  const bool wav = container == SF_FORMAT_WAV || container == SF_FORMAT_WAVEX || container == SF_FORMAT_RF64 ||
                   container == SF_FORMAT_W64;
  if (!wav || info.channels < 1 || info.samplerate < 1 || !is_plain_encoding(info.format)) {
    throw AudioDecodeError("The audio sample has no usable sound format");
  }
  auto channels = static_cast<std::size_t>(info.channels);
  const bool pcm16 = (info.format & SF_FORMAT_SUBMASK) == SF_FORMAT_PCM_16;

  std::vector<std::int16_t> out;
  if (pcm16 && channels == 1 && info.samplerate == kSignatureSampleRate) {
    out = read_all<short>(file.get(), 1, info.frames, file_bytes.size(), sf_readf_short);
  } else {
    // Only the tail that ends up kept is worth converting, plus a margin for the filter.
    double ratio = static_cast<double>(info.samplerate) / kSignatureSampleRate;
    auto needed = static_cast<sf_count_t>(std::ceil(static_cast<double>(max_samples) * ratio)) + info.samplerate / 4;
    if (info.frames > needed) sf_seek(file.get(), info.frames - needed, SEEK_SET);

    // libsndfile leaves float files unscaled; values beyond full scale are clipped below.
    std::vector<float> mono =
        pcm16 ? down_mix(read_all<short>(file.get(), channels, info.frames, file_bytes.size(), sf_readf_short), channels, 32768.0f)
              : down_mix(read_all<float>(file.get(), channels, info.frames, file_bytes.size(), sf_readf_float), channels, 1.0f);
    if (static_cast<sf_count_t>(mono.size()) > needed) mono.erase(mono.begin(), mono.end() - needed);
    if (info.samplerate != kSignatureSampleRate && !mono.empty()) mono = resample(mono, info.samplerate);

    out.resize(mono.size());
    std::transform(mono.begin(), mono.end(), out.begin(), to_int16);
  }

  if (out.empty()) throw AudioDecodeError("The audio sample holds no sound");
  if (out.size() > max_samples) out.erase(out.begin(), out.end() - static_cast<std::ptrdiff_t>(max_samples));
  return out;
}

}  // namespace corvane::recognition
