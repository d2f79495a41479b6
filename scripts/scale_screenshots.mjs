// Copies PNG screenshots from one folder to another, each scaled by its own factor, through
// Chromium's canvas (playwright-core and /usr/bin/chromium, as the browser tests use).
// Usage: node scripts/scale_screenshots.mjs FROM TO source.png=target.png:factor ...
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

import { launchChromium } from '../tests/browser/lib/chromium.mjs';

// Returns the PNG bytes of `png` scaled by `factor`, smoothed at the browser's best quality.
async function scalePng(page, png, factor) {
  const dataUrl = `data:image/png;base64,${png.toString('base64')}`;
  const out = await page.evaluate(async ({ dataUrl, factor }) => {
    const img = new Image();
    img.src = dataUrl;
    await img.decode();
    const canvas = document.createElement('canvas');
    canvas.width = Math.round(img.naturalWidth * factor);
    canvas.height = Math.round(img.naturalHeight * factor);
    const ctx = canvas.getContext('2d');
    ctx.imageSmoothingQuality = 'high';
    ctx.drawImage(img, 0, 0, canvas.width, canvas.height);
    return canvas.toDataURL('image/png');
  }, { dataUrl, factor });
  return Buffer.from(out.slice(out.indexOf(',') + 1), 'base64');
}

async function main() {
  const [from, to, ...pairs] = process.argv.slice(2);
  if (!from || !to || pairs.length === 0) {
    throw new Error('usage: scale_screenshots.mjs FROM TO source.png=target.png:factor ...');
  }
  const jobs = pairs.map((pair) => {
    const m = pair.match(/^([^=]+)=([^:]+):([0-9.]+)$/);
    if (!m) throw new Error(`not source=target:factor: ${pair}`);
    return { source: join(from, m[1]), target: join(to, m[2]), factor: Number(m[3]) };
  });
  const missing = jobs.filter((j) => !existsSync(j.source)).map((j) => j.source);
  if (missing.length) {
    throw new Error(`missing screenshots (run the browser tests first): ${missing.join(', ')}`);
  }
  mkdirSync(to, { recursive: true });
  const browser = await launchChromium();
  try {
    const page = await browser.newPage();
    for (const job of jobs) {
      const png = readFileSync(job.source);
      writeFileSync(job.target, job.factor === 1 ? png : await scalePng(page, png, job.factor));
      console.log(`${job.source} -> ${job.target}`);
    }
  } finally {
    await browser.close();
  }
}

main().catch((err) => {
  console.error(err.message);
  process.exit(1);
});
