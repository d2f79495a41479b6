// Downloads and decodes one photo off the page, so that its downloaded bytes belong to this
// worker and go when it ends. Message in: {url}; out: {bitmap, jpeg} (the bitmap upright, its
// orientation tag applied; jpeg: the header's {width, height, orientation} for a JPEG, else
// null) or {error}.
import { jpegSize } from './jpeg_header.js';

self.onmessage = async ({ data: { url } }) => {
  try {
    const res = await fetch(url);
    if (!res.ok) throw new Error(`foto indisponível (${res.status})`);
    const blob = await res.blob();
    const jpeg = await jpegSize(blob).catch(() => null);
    const bitmap = await createImageBitmap(blob, { imageOrientation: 'from-image' });
    self.postMessage({ bitmap, jpeg }, [bitmap]);
  } catch (err) {
    self.postMessage({ error: String(err?.message || err) });
  }
};
