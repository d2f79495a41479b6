// Whether a drawn sheet has colour, read from its pixels, and the gray drawing of a sheet. Used by
// the sheet worker on the sheet it has just drawn for printing (read at half its size each way):
// no page is rendered twice for it.

// A pixel is coloured when its chroma, the largest of R, G and B minus the smallest (0 to 255),
// is above CHROMA_LIMIT. This is the chroma of the HSV and HSL models: 0 for every gray, light or
// dark, so black text, gray photos and the paper count nothing, and it costs two comparisons a
// pixel (the chroma of Lab or YCbCr would cost a conversion a pixel and answer the same for
// printed pages). 64 is far above what gray content picks up on its way to the kiosk: the
// ringing of a colour JPEG of gray content stays under about 20, a scanner's colour noise under
// about 40 even at its tails; and far below any ink a customer sees as colour: a blue link
// (0, 0, 238) is 238, a pale yellow highlight (255, 255, 150) is 105.
export const CHROMA_LIMIT = 64;

// A page is colour when more than this share of its pixels are coloured: 1 in 5000 (0.02 %), a
// square of 2.8 mm of an A4 page (about 770 pixels of its sheet at 200 dpi). A line of blue link text or a
// logo of 1 % of the page passes it many times over; the few scattered pixels of noise or
// ringing that pass the chroma limit do not.
export const COLOUR_SHARE = 1 / 5000;

// Returns how many coloured pixels make a page of `pixels` pixels colour.
export function colouredNeeded(pixels) {
  return Math.floor(pixels * COLOUR_SHARE) + 1;
}

// Returns the number of coloured pixels (chroma above CHROMA_LIMIT) among the RGBA pixels `data`
// (4 bytes a pixel, as getImageData gives them), counting no further than `stopAt`. Each pixel
// is read as one 32-bit word (R in its low byte: the byte order of every machine the kiosk runs
// on), a quarter of the reads of byte by byte.
export function countColoured(data, stopAt = Infinity) {
  const words = new Uint32Array(data.buffer, data.byteOffset, data.length >> 2);
  let coloured = 0;
  for (let i = 0; i < words.length; i++) {
    const v = words[i];
    const r = v & 0xff;
    const g = (v >>> 8) & 0xff;
    const b = (v >>> 16) & 0xff;
    const high = r > g ? (r > b ? r : b) : (g > b ? g : b);
    const low = r < g ? (r < b ? r : b) : (g < b ? g : b);
    if (high - low > CHROMA_LIMIT && ++coloured >= stopAt) break;
  }
  return coloured;
}

// Returns whether the RGBA pixels `data` of a whole page hold colour: more than COLOUR_SHARE of
// them coloured.
export function pageHasColour(data) {
  const needed = colouredNeeded(data.length >> 2);
  return countColoured(data, needed) >= needed;
}

// Turns the RGBA pixels `data` gray in place: each pixel its luminance (Rec. 709 weights, those
// of sRGB), R, G and B equal, not thresholded to black and white.
export function grayPixels(data) {
  for (let i = 0; i < data.length; i += 4) {
    const y = Math.round(0.2126 * data[i] + 0.7152 * data[i + 1] + 0.0722 * data[i + 2]);
    data[i] = y;
    data[i + 1] = y;
    data[i + 2] = y;
  }
}
