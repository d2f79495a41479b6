// Reading what the printer produced: the page sizes of the cups-pdf output and the colours at
// chosen places of each page, through poppler's pdfinfo and pdftoppm.
import { execFile } from 'node:child_process';
import { promisify } from 'node:util';

const run = promisify(execFile);

// Returns the size of every page of `file` in points, as [{width, height}].
export async function pageSizes(file) {
  const { stdout } = await run('pdfinfo', ['-f', '1', '-l', '9999', file]);
  const count = Number(/^Pages:\s+(\d+)/m.exec(stdout)?.[1] ?? 0);
  const sizes = [...stdout.matchAll(/^Page\s+\d+ size:\s+([\d.]+) x ([\d.]+) pts/gm)]
    .map((m) => ({ width: Math.round(Number(m[1])), height: Math.round(Number(m[2])) }));
  if (sizes.length !== count) throw new Error(`pdfinfo listed ${sizes.length} page sizes for ${count} pages`);
  return sizes;
}

// Draws page `n` (from 1) of `file` at a low resolution; returns a function giving the
// [r, g, b] colour at a point given as fractions of the page's width and height.
export async function pageColours(file, n) {
  const { stdout } = await run('pdftoppm', ['-r', '24', '-f', String(n), '-l', String(n), file],
    { encoding: 'buffer', maxBuffer: 1 << 24 });
  // Binary PPM: "P6", width, height, maximum value, one white-space byte, then RGB bytes.
  const header = /^P6\s+(\d+)\s+(\d+)\s+(\d+)\s/.exec(stdout.subarray(0, 64).toString('latin1'));
  if (!header) throw new Error(`pdftoppm gave no PPM image for page ${n}`);
  const [text, w, h] = [header[0], Number(header[1]), Number(header[2])];
  const pixels = stdout.subarray(text.length);
  return (fx, fy) => {
    const x = Math.min(w - 1, Math.floor(fx * w));
    const y = Math.min(h - 1, Math.floor(fy * h));
    const at = (y * w + x) * 3;
    return [pixels[at], pixels[at + 1], pixels[at + 2]];
  };
}

// Returns true when colour `rgb` is within `tolerance` of `expected` on every channel.
export function near(rgb, expected, tolerance = 48) {
  return rgb.every((v, i) => Math.abs(v - expected[i]) <= tolerance);
}
