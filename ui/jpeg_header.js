// Reads a JPEG's size and orientation from its header, without decoding a pixel.

// The JPEG markers that start a frame and carry the picture's size (SOF0 to SOF15 but for the
// table markers DHT, JPG and DAC).
const FRAME_MARKERS = new Set([0xc0, 0xc1, 0xc2, 0xc3, 0xc5, 0xc6, 0xc7, 0xc9, 0xca, 0xcb, 0xcd, 0xce, 0xcf]);

// Returns the Exif orientation (1 to 8) of the APP1 segment body from `at` to `end` of `view`,
// or 1 when it carries none.
function exifOrientation(view, at, end) {
  if (view.getUint32(at) !== 0x45786966 || view.getUint16(at + 4) !== 0) return 1; // "Exif\0\0"
  const tiff = at + 6;
  const little = view.getUint16(tiff) === 0x4949;
  const first = tiff + view.getUint32(tiff + 4, little);
  if (first + 2 > end) return 1;
  const count = view.getUint16(first, little);
  for (let i = 0; i < count; i++) {
    const entry = first + 2 + i * 12;
    if (entry + 12 > end) return 1;
    if (view.getUint16(entry, little) === 0x0112) return view.getUint16(entry + 8, little);
  }
  return 1;
}

// Resolves to the upright size of the JPEG in `blob` (its orientation tag applied) and that
// orientation (1: stored as shown), read from its header without decoding a pixel; null when
// it is no JPEG or its header is not understood.
export async function jpegSize(blob) {
  const head = new DataView(await blob.slice(0, 256 * 1024).arrayBuffer());
  if (head.byteLength < 4 || head.getUint16(0) !== 0xffd8) return null;
  let orientation = 1;
  for (let at = 2; at + 4 <= head.byteLength;) {
    const marker = head.getUint16(at);
    if (marker >> 8 !== 0xff) return null;
    const length = head.getUint16(at + 2);
    const end = Math.min(head.byteLength, at + 2 + length);
    if ((marker & 0xff) === 0xe1 && at + 10 <= end) orientation = exifOrientation(head, at + 4, end);
    if (FRAME_MARKERS.has(marker & 0xff)) {
      if (at + 9 > head.byteLength) return null;
      const height = head.getUint16(at + 5);
      const width = head.getUint16(at + 7);
      if (!width || !height) return null;
      return orientation >= 5 ? { width: height, height: width, orientation } : { width, height, orientation };
    }
    at += 2 + length;
  }
  return null;
}
