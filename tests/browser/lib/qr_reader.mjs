// Reads a QR code the way a phone camera would: the SVG drawn as a picture, then decoded by
// zbar, a real decoder.
import { spawnSync } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

// Returns the text held by the QR code in `svg` (markup); throws when it cannot be read.
export function readQR(svg) {
  const dir = mkdtempSync(join(tmpdir(), 'tamsel-qr-'));
  try {
    const png = join(dir, 'qr.png');
    const drawn = spawnSync('rsvg-convert', ['-w', '600', '-b', 'white', '-o', png], { input: svg });
    if (drawn.status !== 0) throw new Error(`rsvg-convert failed: ${drawn.stderr}`);
    const read = spawnSync('zbarimg', ['--raw', '-q', '-Sdisable', '-Sqrcode.enable', png], { encoding: 'utf8' });
    if (read.status !== 0) throw new Error(`zbarimg read nothing (status ${read.status})`);
    return read.stdout.replace(/\n$/, '');
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}
