// Small files as a phone would pick them, in the shape that setInputFiles takes.

// A one-page PDF (a blank A4 page).
export function pdfFile(name) {
  const text =
    '%PDF-1.4\n' +
    '1 0 obj <</Type /Catalog /Pages 2 0 R>> endobj\n' +
    '2 0 obj <</Type /Pages /Kids [3 0 R] /Count 1>> endobj\n' +
    '3 0 obj <</Type /Page /Parent 2 0 R /MediaBox [0 0 595 842]>> endobj\n' +
    'trailer <</Root 1 0 R>>\n%%EOF\n';
  return { name, mimeType: 'application/pdf', buffer: Buffer.from(text, 'latin1') };
}

// A 1×1 PNG picture.
export function pngFile(name) {
  const base64 =
    'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==';
  return { name, mimeType: 'image/png', buffer: Buffer.from(base64, 'base64') };
}

// A song, which the kiosk refuses.
export function audioFile(name) {
  return { name, mimeType: 'audio/mpeg', buffer: Buffer.from('ID3\u0004\u0000\u0000 not a song', 'latin1') };
}

// A file whose type the browser does not know; `size` bytes of PDF-looking content.
export function untypedFile(name, size = 2048) {
  const buffer = Buffer.alloc(size, 0x20);
  buffer.write('%PDF-1.4\n', 0, 'latin1');
  return { name, mimeType: '', buffer };
}
