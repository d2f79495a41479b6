// Draws print sheets and encodes them as JPEG off the page's main thread, so the page can draw
// the next PDF page or decode the next photo meanwhile. Message in: {id, bitmap, w, h, opaque,
// adopt, preview} (opaque: the bitmap has no transparent pixel; adopt: its pixels are stored as
// they are shown, as a canvas's are, so they may be taken without a copy; a photo's bitmap may
// keep its orientation apart; preview: a small copy of the sheet is wanted too); out:
// {id, blob, previewBlob} or {id, error}.

// The longer side of a sheet's preview, in pixels.
const PREVIEW_SIDE = 240;

// The JPEG segment that tells every reader to show the picture turned a quarter clockwise
// (Exif orientation 6): a landscape sheet whose pixels are already at its size is encoded as it
// is and shown turned, instead of being drawn turned pixel by pixel first.
const TURNED_CLOCKWISE = new Uint8Array([
  0xff, 0xe1, 0x00, 0x22, // APP1, 34 bytes
  0x45, 0x78, 0x69, 0x66, 0x00, 0x00, // "Exif"
  0x4d, 0x4d, 0x00, 0x2a, 0x00, 0x00, 0x00, 0x08, // big-endian TIFF, first directory at 8
  0x00, 0x01, // one entry:
  0x01, 0x12, 0x00, 0x03, 0x00, 0x00, 0x00, 0x01, 0x00, 0x06, 0x00, 0x00, // orientation = 6
  0x00, 0x00, 0x00, 0x00, // no next directory
]);

// Returns a white portrait canvas with `bitmap` drawn at `w` × `h`, turned a quarter clockwise
// when landscape (its top edge then runs along the sheet's right edge).
function drawSheet(bitmap, w, h) {
  const turned = w > h;
  const canvas = new OffscreenCanvas(turned ? h : w, turned ? w : h);
  const ctx = canvas.getContext('2d');
  ctx.fillStyle = '#fff';
  ctx.fillRect(0, 0, canvas.width, canvas.height);
  if (turned) {
    ctx.translate(canvas.width, 0);
    ctx.rotate(Math.PI / 2);
  }
  ctx.drawImage(bitmap, 0, 0, w, h);
  return canvas;
}

// Returns a canvas holding `bitmap` as it is shown at `w` × `h`: its pixels taken without a copy
// when `adopt` (an opaque source stored as shown, already at that size), else drawn on white.
function sheetUnturned(bitmap, w, h, adopt) {
  const canvas = new OffscreenCanvas(w, h);
  if (adopt && bitmap.width === w && bitmap.height === h) {
    canvas.getContext('bitmaprenderer').transferFromImageBitmap(bitmap);
    canvas.adopted = true;
    return canvas;
  }
  const ctx = canvas.getContext('2d');
  ctx.fillStyle = '#fff';
  ctx.fillRect(0, 0, w, h);
  ctx.drawImage(bitmap, 0, 0, w, h);
  return canvas;
}

// Frees the pixels of `canvas` now rather than at garbage collection: a canvas that took a
// bitmap lets it go only when handed none.
function releaseSheetCanvas(canvas) {
  if (canvas.adopted) canvas.getContext('bitmaprenderer').transferFromImageBitmap(null);
  canvas.width = 0;
  canvas.height = 0;
}

// Resolves to a small JPEG of the sheet of `bitmap` at `w` × `h`, turned as the sheet is.
async function drawPreview(bitmap, w, h) {
  const factor = PREVIEW_SIDE / Math.max(w, h);
  const canvas = drawSheet(bitmap, Math.max(1, Math.round(w * factor)), Math.max(1, Math.round(h * factor)));
  const blob = await canvas.convertToBlob({ type: 'image/jpeg', quality: 0.8 });
  releaseSheetCanvas(canvas);
  return blob;
}

// Resolves to the JPEG of the sheet, quality 0.92: `bitmap` as it is shown at `w` × `h`, a
// landscape one with the tag that turns it.
async function encodeSheet(bitmap, w, h, opaque, adopt) {
  const canvas = sheetUnturned(bitmap, w, h, adopt && opaque);
  bitmap.close();
  const blob = await canvas.convertToBlob({ type: 'image/jpeg', quality: 0.92 });
  releaseSheetCanvas(canvas);
  if (w <= h) return blob;
  return new Blob([blob.slice(0, 2), TURNED_CLOCKWISE, blob.slice(2)], { type: 'image/jpeg' });
}

self.onmessage = async ({ data: { id, bitmap, w, h, opaque, adopt, preview } }) => {
  try {
    const previewBlob = preview ? await drawPreview(bitmap, w, h) : null;
    const blob = await encodeSheet(bitmap, w, h, opaque, adopt);
    self.postMessage({ id, blob, previewBlob });
  } catch (err) {
    bitmap.close();
    self.postMessage({ id, error: String(err) });
  }
};
