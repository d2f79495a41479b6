// Debian's Chromium driven through playwright-core, as a phone would show the pages.
import { existsSync } from 'node:fs';

export const CHROMIUM_PATH = '/usr/bin/chromium';

const SETUP_HINT = 'run scripts/setup-debian.sh from the repository root';

// A phone held upright.
export const PHONE = {
  viewport: { width: 390, height: 844 },
  isMobile: true,
  hasTouch: true,
  locale: 'pt-BR',
};

// Returns a headless Chromium. Throws, saying what to install, when playwright-core or the
// browser is missing: these tests must fail on a machine that cannot run them, not skip.
export async function launchChromium() {
  let chromium;
  try {
    ({ chromium } = await import('playwright-core'));
  } catch (err) {
    throw new Error(`playwright-core is not installed (npm ci at the repository root; ${SETUP_HINT}): ${err.message}`);
  }
  if (!existsSync(CHROMIUM_PATH)) {
    throw new Error(`Chromium is missing at ${CHROMIUM_PATH} (apt-get install chromium; ${SETUP_HINT})`);
  }
  return chromium.launch({
    executablePath: CHROMIUM_PATH,
    headless: true,
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  });
}
