// Signature generator: windowed FFT per 8 ms block, spread maxima, peak search, binary form.
//
// The service compares peaks found by exact float comparisons, so every step below keeps
// the float rounding of the reference clients (this file is built with -ffp-contract=off).
#include "recognition/signature.hpp"

#include <kiss_fftr.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <numbers>
#include <stdexcept>

namespace corvane::recognition {

namespace {

// At 16 kHz a block is 8 ms and a frame 128 ms, so successive frames share 15 of their 16 blocks.
// The 1025 bins are 7.8125 Hz apart.
constexpr std::size_t kBlock = 128;
constexpr std::size_t kFrame = 2048;
constexpr std::size_t kBins = kFrame / 2 + 1;
constexpr int kSearchDelay = 45;  // frame p is searched once frame p + 45 exists
// The oldest spread frame consulted is 90 frames back; the reference clients keep 256,
// which only costs memory. Frames before the start map to slots not yet written (zero
// plus the spreading of the first frames), exactly as in a 256-slot ring.
constexpr int kRing = 128;

constexpr std::string_view kUriPrefix = "data:audio/vnd.shazam.sig;base64,";

// Hann window of length 2050 without its zero end points, rounded to 5 significant digits
// through float exactly as the reference clients' fixed table was made.
const std::array<float, kFrame>& window() {
  static const auto table = [] {
    std::array<float, kFrame> w{};
    for (std::size_t i = 0; i < kFrame; ++i) {
      // Using i + 1 over 2049 skips both zero end points and keeps the table symmetric. The first
      // entry is about 2.3508e-06.
      double v = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(i + 1) / 2049.0);
      char text[32];
      std::snprintf(text, sizeof text, "%.5g", static_cast<double>(static_cast<float>(v)));
      w[i] = std::strtof(text, nullptr);
    }
    return w;
  }();
  return table;
}

// Spread frames around the searched frame p that a candidate must exceed one bin lower.
constexpr std::array<int, 14> kTimeNeighbours{-45, -38, -31, -24, -17, -10, -7, 1, 4, 11, 18, 25, 32, 39};
// Each spread value covers its own bin and the two above it, so these offsets together cover bins
// k-10 to k+10 except k itself. The widest ones also set the search limits in find_peaks().
constexpr std::array<int, 8> kFrequencyNeighbours{-10, -7, -4, -3, 1, 2, 5, 8};

// The floor on the logarithm gives all powers up to about 1.016 the same result, roughly 6167.
// Each operation has its own variable so that rounding happens step by step.
float log_magnitude(float power) {
  float l = std::max(std::log(power), 1.0f / 64.0f);
  float scaled = l * 1477.3f;
  return scaled + 6144.0f;
}

// Converts 1/64-bin units to whole hertz, rounding down, and returns -1 outside the four bands.
// Bin 64 without an offset is 4096, which gives 500 Hz and band 0.
int band_of(std::uint32_t corrected_bin) {
  std::uint32_t hz = corrected_bin * 125 / 1024;  // corrected_bin * 16000 / 2 / 1024 / 64
  if (hz < 250) return -1;
  if (hz < 520) return 0;
  if (hz < 1450) return 1;
  if (hz < 3500) return 2;
  if (hz <= 5500) return 3;
  return -1;
}

// Owns the FFT plan for one forward real transform size. Copying is disabled because two owners
// would free the same plan.
struct FftConfig {
  kiss_fftr_cfg cfg = kiss_fftr_alloc(static_cast<int>(kFrame), 0, nullptr, nullptr);
  FftConfig() {
    if (!cfg) throw std::bad_alloc();
  }
  ~FftConfig() { kiss_fftr_free(cfg); }
  FftConfig(const FftConfig&) = delete;
  FftConfig& operator=(const FftConfig&) = delete;
};

// Turns a stream of blocks into peaks. Call reset(), then add_block() for each block in order,
// then take_peaks(). Every block produces one frame of power and one of spread maxima, both kept
// in rings indexed by frame number, and peaks are searched 45 frames behind the newest one.
class Generator {
 public:
  Generator() : power_(kRing * kBins), spread_(kRing * kBins) {}

  // Must run before each new sample, since the generator is reused. The zeroed history makes the
  // first frames see silence before the sample starts.
  void reset(Interpolation interpolation) {
    interpolation_ = interpolation;
    history_.fill(0);
    history_pos_ = 0;
    std::fill(spread_.begin(), spread_.end(), 0.0f);  // power slots are always written before use
    frame_ = 0;
    peaks_.clear();
  }

  // Expects kBlock readable samples. The frame length is a multiple of the block length, so the
  // copy never crosses the end of the history ring.
  void add_block(const std::int16_t* block) {
    std::copy_n(block, kBlock, history_.begin() + static_cast<std::ptrdiff_t>(history_pos_));
    history_pos_ = (history_pos_ + kBlock) % kFrame;
    compute_power();
    spread();
    // The delay is exactly what the search needs: it reads the spread frame 39 ahead, and that
    // frame still receives maxima from the one 6 later, 39 + 6 = 45. The last 45 frames of a
    // sample are therefore not searched, and fewer than 46 blocks (368 ms) give no peaks.
    if (frame_ >= kSearchDelay) find_peaks(frame_ - kSearchDelay);
    ++frame_;
  }

  // Hands the list over without copying; reset() brings the vector back to a known empty state
  // before the next use.
  std::vector<SignaturePeak> take_peaks() { return std::move(peaks_); }

 private:
  // Gives an offset in floats. The second remainder handles negative frame numbers, which occur
  // near the start: frame -3 maps to ring position 125.
  static std::size_t slot(int frame) { return static_cast<std::size_t>(((frame % kRing) + kRing) % kRing) * kBins; }
  float* power_of(int frame) { return power_.data() + slot(frame); }
  float* spread_of(int frame) { return spread_.data() + slot(frame); }

  void compute_power() {
    const auto& w = window();
    // The history ring read oldest first: from the write position to the end, then the rest.
    std::size_t head = kFrame - history_pos_;
    // add_block() has already moved the write position, so it points at the oldest sample. After
    // the first block it is 128: history entries 128 to 2047 come first and the new samples in
    // entries 0 to 127 fill the last 128 inputs.
    for (std::size_t i = 0; i < head; ++i) input_[i] = static_cast<float>(history_[history_pos_ + i]) * w[i];
    for (std::size_t i = head; i < kFrame; ++i) input_[i] = static_cast<float>(history_[i - head]) * w[i];
    kiss_fftr(fft_.cfg, input_.data(), output_.data());
    float* p = power_of(frame_);
    for (std::size_t k = 0; k < kBins; ++k) {
      float re2 = output_[k].r * output_[k].r;
      float im2 = output_[k].i * output_[k].i;
      float sum = re2 + im2;
      // The lower bound keeps the power above zero, so its logarithm stays finite.
      p[k] = std::max(sum / 131072.0f, 1e-10f);
    }
  }

  // Maxima over three neighbouring bins, then carried into the frames 1, 3 and 6 before.
  void spread() {
    const float* p = power_of(frame_);
    float* f = spread_of(frame_);
    // The window reaches upwards, so entry k - 1 is the one centred on bin k. That is why
    // find_peaks() looks one bin lower. The loop stops at 1022 because k + 2 must stay within bin
    // 1024.
    for (std::size_t k = 0; k <= 1022; ++k) f[k] = std::max(std::max(p[k], p[k + 1]), p[k + 2]);
    f[1023] = p[1023];
    f[1024] = p[1024];
    // Only this frame's own maxima are carried back, not values carried earlier. Once complete,
    // spread frame q holds the maxima of frames q, q + 1, q + 3 and q + 6.
    for (int back : {1, 3, 6}) {
      float* earlier = spread_of(frame_ - back);
      for (std::size_t k = 0; k < kBins; ++k) earlier[k] = std::max(earlier[k], f[k]);
    }
  }

  void find_peaks(int frame) {
    const float* p = power_of(frame);
    // Spread frame p - 3 includes the maxima of frame p itself, because they were carried three
    // frames back.
    const float* before = spread_of(frame - 3);
    std::array<const float*, kTimeNeighbours.size()> around{};
    for (std::size_t i = 0; i < around.size(); ++i) around[i] = spread_of(frame + kTimeNeighbours[i]);

    // The limits keep k - 10 and k + 8 inside the part of the spread frame built from three bins.
    for (std::size_t k = 10; k <= 1014; ++k) {
      float v = p[k];
      // The second test allows equality because before[k - 1] already contains v itself. The
      // neighbour tests below are strict, since none of them covers bin k of this frame, so a tie
      // there rejects the candidate.
      if (!(v >= 1.0f / 64.0f && v >= before[k - 1])) continue;
      auto exceeds = [&](const float* t, int d) { return v > t[static_cast<std::size_t>(static_cast<int>(k) + d)]; };
      if (!std::all_of(kFrequencyNeighbours.begin(), kFrequencyNeighbours.end(), [&](int d) { return exceeds(before, d); })) continue;
      if (!std::all_of(around.begin(), around.end(), [&](const float* t) { return exceeds(t, -1); })) continue;
      add_peak(p, k, static_cast<std::uint32_t>(frame));
    }
  }

  // Fits a parabola through the log magnitudes of the bin and its two neighbours to place the peak
  // between bins. Peaks outside the four bands are dropped only here, so loud sound outside them
  // can still suppress candidates nearby.
  void add_peak(const float* p, std::size_t k, std::uint32_t fft_pass) {
    float m = log_magnitude(p[k]);
    float m_before = log_magnitude(p[k - 1]);
    float m_after = log_magnitude(p[k + 1]);
    float doubled = m * 2.0f;
    float a = (doubled - m_before) - m_after;
    // The result is in 1/64 of a bin. With magnitudes 7000, 8000 and 7400 the divisor is 1600 and
    // the offset is 400 * 32 / 1600 = 8, an eighth of a bin upwards.
    float b = ((m_after - m_before) * 32.0f) / a;
    int offset = 0;  // 0/0 (three clamped magnitudes) counts as no offset
    if (!std::isnan(b)) {
      // Clamping first keeps the conversion to int defined even when a tiny divisor makes b huge
      // or infinite. The conversion drops the fraction towards zero.
      offset = static_cast<int>(std::clamp(b, -32768.0f, 32767.0f));
      if (interpolation_ == Interpolation::clamped && offset < 0) offset = 0;
    }
    auto corrected = static_cast<std::uint32_t>(static_cast<int>(k) * 64 + offset);
    int band = band_of(corrected);
    if (band < 0) return;
    // A bin that passed the band test is at most 45064, so it fits in 16 bits.
    peaks_.push_back(SignaturePeak{band, fft_pass, static_cast<std::uint16_t>(std::clamp(m, 0.0f, 65535.0f)),
                                   static_cast<std::uint16_t>(corrected)});
  }

  Interpolation interpolation_ = Interpolation::clamped;
  FftConfig fft_;
  std::array<std::int16_t, kFrame> history_{};
  // Next write position, and between blocks also the position of the oldest sample.
  std::size_t history_pos_ = 0;
  std::array<float, kFrame> input_{};
  std::array<kiss_fft_cpx, kBins> output_{};
  std::vector<float> power_;
  std::vector<float> spread_;
  // Number of the frame being built, starting at 0; the rings and the stored fft_pass values count
  // from it.
  int frame_ = 0;
  std::vector<SignaturePeak> peaks_;
};

// Writes the lowest byte first, whatever the machine's byte order: 0x94119C00 becomes 00 9C 11 94.
void put_u32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void put_u16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>(v >> 8));
}
// Overwrites four bytes that must already exist; encode() uses it for fields whose values are
// known only at the end.
void set_u32(std::string& out, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + static_cast<std::size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

// Starts at the highest byte and shifts it up, the reverse of put_u32(). Reading past the end
// throws rather than returning a partial value.
std::uint32_t get_u32(std::string_view in, std::size_t at) {
  if (at + 4 > in.size()) throw std::invalid_argument("signature is truncated");
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(in[at + static_cast<std::size_t>(i)]);
  return v;
}
std::uint16_t get_u16(std::string_view in, std::size_t at) {
  if (at + 2 > in.size()) throw std::invalid_argument("signature is truncated");
  return static_cast<std::uint16_t>(static_cast<unsigned char>(in[at]) | (static_cast<unsigned char>(in[at + 1]) << 8));
}

constexpr std::uint32_t kMagic1 = 0xCAFE2580;
constexpr std::uint32_t kMagic2 = 0x94119C00;
constexpr std::uint32_t kRateId16k = 3u << 27;
constexpr std::uint32_t kLeadInSamples = 3840;  // 240 ms at 16 kHz, always added by the clients
constexpr std::uint32_t kFixedWord = 0x007C0000;
constexpr std::uint32_t kBodyMagic = 0x40000000;
// The band number is added to this, so the four section ids are consecutive.
constexpr std::uint32_t kBandId = 0x60030040;
// Two more words follow this header, the body magic and the repeated size, so the first band
// section starts at byte 56.
constexpr std::size_t kHeaderSize = 48;

}  // namespace

// Samples after the last whole block are not analysed but still count in number_samples. A sample
// of 12 s has 192000 samples, which make 1500 blocks, of which frames 0 to 1454 are searched.
Signature make_signature(std::span<const std::int16_t> samples, Interpolation interpolation) {
  // Reused per thread: its 1 MB of rings would otherwise be mapped and faulted in per call.
  thread_local auto generator = std::make_unique<Generator>();
  generator->reset(interpolation);
  std::size_t blocks = samples.size() / kBlock;
  for (std::size_t c = 0; c < blocks; ++c) generator->add_block(samples.data() + c * kBlock);
  Signature signature;
  signature.number_samples = static_cast<std::uint32_t>(samples.size());
  signature.peaks = generator->take_peaks();
  return signature;
}

// Writes the header with zeros for the checksum and both sizes, appends the band sections, then
// fills those fields in. Peaks must be in frame order within a band, since each one stores its
// distance from the previous.
std::string Signature::encode() const {
  std::string out;
  out.reserve(kHeaderSize + 8 + peaks.size() * 6 + 64);
  put_u32(out, kMagic1);
  put_u32(out, 0);  // CRC, once everything after it is final
  put_u32(out, 0);  // size after the header
  put_u32(out, kMagic2);
  for (int i = 0; i < 3; ++i) put_u32(out, 0);
  put_u32(out, kRateId16k);
  for (int i = 0; i < 2; ++i) put_u32(out, 0);
  put_u32(out, number_samples + kLeadInSamples);
  put_u32(out, kFixedWord);
  put_u32(out, kBodyMagic);
  put_u32(out, 0);  // size after the header, again

  for (int band = 0; band < 4; ++band) {
    std::string data;
    std::uint32_t last = 0;
    for (const auto& peak : peaks) {
      if (peak.band != band) continue;
      // A distance must fit in one byte, and 255 is reserved as the marker for an absolute frame
      // number. From frame 10 to 300 this writes FF 2C 01 00 00, after which the peak itself has
      // distance 0; a distance of 254 still needs no marker.
      if (peak.fft_pass - last >= 255) {
        data.push_back(static_cast<char>(0xFF));
        put_u32(data, peak.fft_pass);
        last = peak.fft_pass;
      }
      data.push_back(static_cast<char>(peak.fft_pass - last));
      put_u16(data, peak.magnitude);
      put_u16(data, peak.corrected_bin);
      last = peak.fft_pass;
    }
    // A band without peaks gets no section at all.
    if (data.empty()) continue;
    put_u32(out, kBandId + static_cast<std::uint32_t>(band));
    // The length leaves out the padding, so a reader must round up to find the next section. Five
    // bytes of data are followed by three zeros, eight by none.
    put_u32(out, static_cast<std::uint32_t>(data.size()));
    out += data;
    out.append((4 - data.size() % 4) % 4, '\0');
  }

  // Counts everything after byte 48, including the body magic and the second size field.
  auto body_size = static_cast<std::uint32_t>(out.size() - kHeaderSize);
  set_u32(out, 8, body_size);
  set_u32(out, 52, body_size);
  // The checksum comes last because it covers everything from byte 8 on, including both size
  // fields.
  set_u32(out, 4, crc32(std::string_view(out).substr(8)));
  return out;
}

std::string Signature::data_uri() const { return std::string(kUriPrefix) + base64_encode(encode()); }

// Checks the length, magic numbers, sizes, checksum and sample rate before it walks the band
// sections. The first length test makes all fixed header fields readable.
Signature decode_signature(std::string_view in) {
  if (in.size() < kHeaderSize + 8) throw std::invalid_argument("signature is shorter than its header");
  if (get_u32(in, 0) != kMagic1 || get_u32(in, 12) != kMagic2 || get_u32(in, 48) != kBodyMagic) {
    throw std::invalid_argument("signature has wrong magic numbers");
  }
  if (get_u32(in, 8) != in.size() - kHeaderSize || get_u32(in, 52) != in.size() - kHeaderSize) {
    throw std::invalid_argument("signature size fields do not match its length");
  }
  if (get_u32(in, 4) != crc32(in.substr(8))) throw std::invalid_argument("signature CRC-32 does not match");
  if (get_u32(in, 28) != kRateId16k) throw std::invalid_argument("signature is not for 16 kHz");

  Signature signature;
  // Unsigned subtraction undoes the addition in encode() even if that sum wrapped around.
  signature.number_samples = get_u32(in, 40) - kLeadInSamples;
  std::size_t at = kHeaderSize + 8;
  while (at < in.size()) {
    std::uint32_t id = get_u32(in, at);
    std::uint32_t length = get_u32(in, at + 4);
    if (id < kBandId || id > kBandId + 3) throw std::invalid_argument("signature has an unknown band");
    at += 8;
    std::size_t end = at + length;
    if (end > in.size()) throw std::invalid_argument("signature band runs past its end");
    // Distances start again from frame 0 in each section, as they do when encoding.
    std::uint32_t frame = 0;
    while (at < end) {
      auto delta = static_cast<unsigned char>(in[at]);
      // The marker only sets the frame number and yields no peak; the next record applies its own
      // distance to it.
      if (delta == 0xFF) {
        frame = get_u32(in, at + 1);
        at += 5;
        continue;
      }
      if (at + 5 > end) throw std::invalid_argument("signature peak is truncated");
      frame += delta;
      signature.peaks.push_back(SignaturePeak{static_cast<int>(id - kBandId), frame, get_u16(in, at + 1), get_u16(in, at + 3)});
      at += 5;
    }
    // Continues from the section's declared end and skips the zeros that round its length up to
    // four bytes.
    at = end + (4 - length % 4) % 4;
  }
  return signature;
}

Signature decode_signature_uri(std::string_view data_uri) {
  // A text shorter than the prefix gives a shorter substr(), so it compares unequal and ends in
  // the same error.
  if (data_uri.substr(0, kUriPrefix.size()) != kUriPrefix) throw std::invalid_argument("not a signature data URI");
  return decode_signature(base64_decode(data_uri.substr(kUriPrefix.size())));
}

// The common reflected CRC-32, with all bits set at the start and inverted at the end. The table,
// built on first use, handles one byte per step. Empty input gives 0, and "123456789" gives
// 0xCBF43926.
std::uint32_t crc32(std::string_view bytes) {
  static const auto table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t n = 0; n < 256; ++n) {
      std::uint32_t c = n;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[n] = c;
    }
    return t;
  }();
  std::uint32_t crc = 0xFFFFFFFFu;
  for (char ch : bytes) crc = table[(crc ^ static_cast<unsigned char>(ch)) & 0xFF] ^ (crc >> 8);
  return crc ^ 0xFFFFFFFFu;
}

namespace {
constexpr std::string_view kBase64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
}

// Every three bytes become four characters, so "Man" gives "TWFu". The reserved length is exact,
// as a partial group also takes four characters.
std::string base64_encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                      static_cast<unsigned char>(bytes[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out.push_back(kBase64[(v >> s) & 63]);
  }
  std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    // The missing bytes count as zero and are shown by padding: "Ma" gives "TWE=" and "M" gives
    // "TQ==".
    std::uint32_t v = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out.push_back(kBase64[(v >> 18) & 63]);
    out.push_back(kBase64[(v >> 12) & 63]);
    out.push_back(rest == 2 ? kBase64[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

// Padding is stripped first, so text with or without it decodes alike. Line breaks and spaces are
// rejected like any other character outside the alphabet.
std::string base64_decode(std::string_view text) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  std::string out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t v = 0;
  int bits = 0;
  for (char c : text) {
    auto pos = kBase64.find(c);
    if (pos == std::string_view::npos) throw std::invalid_argument("not base64 text");
    // Old bits shift out at the top without harm, since fewer than 8 unread bits are ever left
    // over from earlier characters.
    v = (v << 6) | static_cast<std::uint32_t>(pos);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((v >> bits) & 0xFF));
    }
  }
  // Leftover bits that do not fill a byte are dropped: "TQ" holds 12 bits, which give "M" and four
  // unused ones.
  return out;
}

}  // namespace corvane::recognition
