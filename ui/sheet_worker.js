// Draws print sheets and encodes them as JPEG off the page's main thread, so the page can draw
// the next PDF page meanwhile. Message in: {id, bitmap, w, h, opaque, preview} (opaque: the
// bitmap has no transparent pixel; preview: a small copy of the sheet is wanted too); out:
// {id, blob, previewBlob} or {id, error}.

// The longer side of a sheet's preview, in pixels.
const PREVIEW_SIDE = 240;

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

// Returns a canvas holding `bitmap` as it is, without copying its pixels: for an opaque
// portrait source already at its sheet size.
function adoptSheet(bitmap) {
  const canvas = new OffscreenCanvas(bitmap.width, bitmap.height);
  canvas.getContext('bitmaprenderer').transferFromImageBitmap(bitmap);
  return canvas;
}

// Resolves to a small JPEG of the sheet of `bitmap` at `w` × `h`, turned as the sheet is.
async function drawPreview(bitmap, w, h) {
  const factor = PREVIEW_SIDE / Math.max(w, h);
  const canvas = drawSheet(bitmap, Math.max(1, Math.round(w * factor)), Math.max(1, Math.round(h * factor)));
  return canvas.convertToBlob({ type: 'image/jpeg', quality: 0.8 });
}

self.onmessage = async ({ data: { id, bitmap, w, h, opaque, preview } }) => {
  try {
    const previewBlob = preview ? await drawPreview(bitmap, w, h) : null;
    const asIs = opaque && w <= h && bitmap.width === w && bitmap.height === h;
    const canvas = asIs ? adoptSheet(bitmap) : drawSheet(bitmap, w, h);
    bitmap.close();
    const blob = await canvas.convertToBlob({ type: 'image/jpeg', quality: 0.92 });
    canvas.width = 0;
    canvas.height = 0;
    self.postMessage({ id, blob, previewBlob });
  } catch (err) {
    bitmap.close();
    self.postMessage({ id, error: String(err) });
  }
};
