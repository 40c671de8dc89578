// Worker that keeps the heavy audio work (resampling, tempo and key) off the page's thread.
import { detectKey, detectTempo } from './analysis.js';
import { resample } from './wav.js';

const TARGET_RATE = 16000;

self.onmessage = ({ data }) => {
  const { id, samples, rate } = data;
  try {
    const pcm = resample(samples, rate, TARGET_RATE);
    const key = detectKey(pcm, TARGET_RATE);
    self.postMessage({ id, tempo: detectTempo(pcm, TARGET_RATE), key });
  } catch (error) {
    self.postMessage({ id, error: String(error && error.message || error) });
  }
};
