// The two codes a kiosk's staff screen shows, computed as the kiosk computes them: the store
// code from its store id and the pairing code from its sync secret.
import { createHash } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';

const BASE32 = 'ABCDEFGHIJKLMNOPQRSTUVWXYZ234567';

// Returns `bytes` in RFC 4648 base32 without padding.
export function base32(bytes) {
  let out = '';
  let buffer = 0;
  let bits = 0;
  for (const b of bytes) {
    buffer = (buffer << 8) | b;
    bits += 8;
    while (bits >= 5) {
      out += BASE32[(buffer >> (bits - 5)) & 31];
      bits -= 5;
    }
    buffer &= (1 << bits) - 1;
  }
  if (bits > 0) out += BASE32[(buffer << (5 - bits)) & 31];
  return out;
}

// Returns the pairing code (XXX-XXX) of sync secret `secret`.
export function pairingCodeOf(secret) {
  const inner = createHash('sha256').update(secret).digest('hex');
  const outer = createHash('sha256').update('TPAIR' + inner).digest();
  const pairing = base32(outer.subarray(0, 5)).slice(0, 6);
  return `${pairing.slice(0, 3)}-${pairing.slice(3)}`;
}

// Returns {store, pairing} of the kiosk whose LOCALAPPDATA is `dataDir`, from its state file.
export function kioskCodes(dataDir) {
  const state = JSON.parse(readFileSync(join(dataDir, 'Tamsel', 'state.json'), 'utf8'));
  const store = base32(Buffer.from(state.storeId, 'base64'));
  return { store: `${store.slice(0, 4)}-${store.slice(4)}`, pairing: pairingCodeOf(state.syncSecret) };
}
