// Draws print sheets and encodes them as JPEG off the page's main thread, so the page can draw
// the next PDF page or decode the next photo meanwhile. Message in: {id, bitmap, w, h, opaque,
// adopt, preview, gray, detect} (opaque: the bitmap has no transparent pixel; adopt: its pixels
// are stored as they are shown, as a canvas's are, so they may be taken without a copy; a
// photo's bitmap may keep its orientation apart; preview: a small copy of the sheet is wanted
// too; gray: the sheet and its preview are drawn in gray; detect: tell whether the sheet has
// colour, read from the bitmap drawn for it); out: {id, blob, previewBlob, colour} (colour:
// true, false, or null when not asked) or {id, error}.
import { colouredNeeded, countColoured, grayPixels } from './colour_pages.js';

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

// Makes what `ctx` draws from now on gray in its pixels; returns false when the canvas has no
// filters (the pixels must then be turned gray after drawing).
function drawInGray(ctx) {
  ctx.filter = 'grayscale(1)';
  return ctx.filter === 'grayscale(1)';
}

// Turns the pixels of `ctx`'s canvas gray, for a canvas that drew without the gray filter.
function turnGray(ctx) {
  const image = ctx.getImageData(0, 0, ctx.canvas.width, ctx.canvas.height);
  grayPixels(image.data);
  ctx.putImageData(image, 0, 0);
}

// Returns a white portrait canvas with `bitmap` drawn at `w` × `h`, turned a quarter clockwise
// when landscape (its top edge then runs along the sheet's right edge); in gray with `gray`.
function drawSheet(bitmap, w, h, gray) {
  const turned = w > h;
  const canvas = new OffscreenCanvas(turned ? h : w, turned ? w : h);
  const ctx = canvas.getContext('2d');
  ctx.fillStyle = '#fff';
  ctx.fillRect(0, 0, canvas.width, canvas.height);
  if (turned) {
    ctx.translate(canvas.width, 0);
    ctx.rotate(Math.PI / 2);
  }
  const filtered = gray && drawInGray(ctx);
  ctx.drawImage(bitmap, 0, 0, w, h);
  if (gray && !filtered) turnGray(ctx);
  return canvas;
}

// Returns a canvas holding `bitmap` as it is shown at `w` × `h` on white, in gray.
function sheetDrawn(bitmap, w, h) {
  const canvas = new OffscreenCanvas(w, h);
  const ctx = canvas.getContext('2d');
  ctx.fillStyle = '#fff';
  ctx.fillRect(0, 0, w, h);
  const filtered = drawInGray(ctx);
  ctx.drawImage(bitmap, 0, 0, w, h);
  if (!filtered) turnGray(ctx);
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

// Resolves to a small JPEG of the sheet of `bitmap` at `w` × `h`, turned and coloured as the
// sheet is.
async function drawPreview(bitmap, w, h, gray) {
  const factor = PREVIEW_SIDE / Math.max(w, h);
  const canvas = drawSheet(bitmap, Math.max(1, Math.round(w * factor)), Math.max(1, Math.round(h * factor)), gray);
  const blob = await canvas.convertToBlob({ type: 'image/jpeg', quality: 0.8 });
  releaseSheetCanvas(canvas);
  return blob;
}

// Rows of a sheet read back at once to look for colour, so that the pixels are never all held a
// second time.
const BAND_ROWS = 256;

// Sheets are read for colour at half the size each way of a sheet of an A4 page at 200 dpi,
// whose longer side is READ_SIDE px then (about 1 megapixel): each read pixel is the mean of
// about four, so a coloured stroke two pixels wide at 200 dpi (thin link text) keeps its colour.
// A photo's sheet (up to 3300 px) is read at that same detail per millimetre of paper rather
// than at half its own size, which would copy and look at twice the pixels; a sheet smaller
// than an A4 page at 200 dpi is read at half its size. The sheet itself is encoded as it was
// drawn.
const READ_SCALE = 0.5;
const READ_SIDE = 1170;

// Returns the scale at which a sheet of `w` × `h` is read for colour.
function readScale(w, h) {
  return Math.min(READ_SCALE, READ_SIDE / Math.max(w, h));
}

// Returns whether the sheet drawn on `ctx` (`w` × `h`) has colour (colour_pages.js), reading it
// band by band and stopping at the band where that is known.
function sheetHasColour(ctx, w, h) {
  const needed = colouredNeeded(w * h);
  let found = 0;
  for (let y = 0; y < h && found < needed; y += BAND_ROWS) {
    found += countColoured(ctx.getImageData(0, y, w, Math.min(BAND_ROWS, h - y)).data, needed - found);
  }
  return found >= needed;
}

// Returns whether the sheet of `bitmap` at `w` × `h` (on white, as it is drawn to print) has
// colour, read at readScale of its size; the bitmap stays as it is.
function bitmapHasColour(bitmap, w, h) {
  const scale = readScale(w, h);
  const rw = Math.max(1, Math.round(w * scale));
  const rh = Math.max(1, Math.round(h * scale));
  const canvas = new OffscreenCanvas(rw, rh);
  const ctx = canvas.getContext('2d', { willReadFrequently: true });
  ctx.fillStyle = '#fff';
  ctx.fillRect(0, 0, rw, rh);
  ctx.drawImage(bitmap, 0, 0, rw, rh);
  const colour = sheetHasColour(ctx, rw, rh);
  releaseSheetCanvas(canvas);
  return colour;
}

// Resolves to the JPEG `jpeg` with the segment that turns it (TURNED_CLOCKWISE) after its start
// marker, as a blob of its own bytes. A blob made of slices of `jpeg` would cost the browser a
// copy of them beside `jpeg`'s bytes, held until this worker collects its garbage: about the
// sheet's size again for every landscape sheet.
async function turnedJpeg(jpeg) {
  const bytes = new Uint8Array(await jpeg.arrayBuffer());
  const turned = new Uint8Array(bytes.length + TURNED_CLOCKWISE.length);
  turned.set(bytes.subarray(0, 2));
  turned.set(TURNED_CLOCKWISE, 2);
  turned.set(bytes.subarray(2), 2 + TURNED_CLOCKWISE.length);
  return new Blob([turned], { type: 'image/jpeg' });
}

// Resolves to { blob, colour }: the JPEG of the sheet, quality 0.92, `bitmap` as it is shown at
// `w` × `h` (in gray with `gray`, drawn on a canvas of its own: the adopted bitmap's pixels
// cannot be changed), a landscape one with the tag that turns it; and with `detect` whether the
// sheet has colour (else null), read before the bitmap is handed to the sheet's canvas.
async function encodeSheet(bitmap, w, h, { opaque, adopt, gray, detect }) {
  const colour = detect ? bitmapHasColour(bitmap, w, h) : null;
  const canvas = gray ? sheetDrawn(bitmap, w, h) : sheetUnturned(bitmap, w, h, adopt && opaque);
  bitmap.close();
  const jpeg = await canvas.convertToBlob({ type: 'image/jpeg', quality: 0.92 });
  releaseSheetCanvas(canvas);
  const blob = w <= h ? jpeg : await turnedJpeg(jpeg);
  return { blob, colour };
}

self.onmessage = async ({ data: { id, bitmap, w, h, opaque, adopt, preview, gray = false, detect = false } }) => {
  try {
    const previewBlob = preview ? await drawPreview(bitmap, w, h, gray) : null;
    const { blob, colour } = await encodeSheet(bitmap, w, h, { opaque, adopt, gray, detect });
    self.postMessage({ id, blob, previewBlob, colour });
  } catch (err) {
    bitmap.close();
    self.postMessage({ id, error: String(err) });
  }
};
