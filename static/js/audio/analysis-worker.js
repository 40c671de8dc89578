// Worker that keeps the heavy audio work (resampling, WAV, tempo and key) off the page's thread.
import { detectKey, detectTempo } from './analysis.js';
import { encodeWav, resample } from './wav.js';

const TARGET_RATE = 16000;

self.onmessage = ({ data }) => {
  const { id, type, samples, rate } = data;
  try {
    const pcm = resample(samples, rate, TARGET_RATE);
    if (type === 'encode') {
      const wav = encodeWav(pcm, TARGET_RATE);
      self.postMessage({ id, wav }, [wav.buffer]);
    } else {
      const key = detectKey(pcm, TARGET_RATE);
      self.postMessage({ id, tempo: detectTempo(pcm, TARGET_RATE), key });
    }
  } catch (error) {
    self.postMessage({ id, error: String(error && error.message || error) });
  }
};
