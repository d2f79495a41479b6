// Accessibility checks of a page as shown: axe-core's findings (serious and critical, or from a
// chosen impact up), and the contrast of disabled buttons, which axe leaves out.
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);

// Rules that the kiosk page breaks on purpose, each with its reason.
export const KIOSK_PAGE_RULES = {
  // The kiosk runs full-screen in kiosk mode on a shared touch screen: a pinch zoom would stay
  // for the next customer with no way back; the page's type is large (18 to 48 px) instead.
  'meta-viewport': false,
};

let axeSource = null;

function loadAxe() {
  if (axeSource === null) {
    let path;
    try {
      path = require.resolve('axe-core/axe.min.js');
    } catch (err) {
      throw new Error(`axe-core is not installed (npm ci at the repository root): ${err.message}`);
    }
    axeSource = readFileSync(path, 'utf8');
  }
  return axeSource;
}

const IMPACTS = ['minor', 'moderate', 'serious', 'critical'];

// Returns axe's serious and critical violations on `page`, one line per element:
// "rule (impact) selector: what is wrong". `rules` maps rule ids to false to leave them out.
export function seriousViolations(page, { rules = {} } = {}) {
  return violationsFrom(page, 'serious', { rules });
}

// Returns axe's violations on `page` of impact `least` ("minor", "moderate", "serious",
// "critical") or worse, one line per element as seriousViolations gives them.
export async function violationsFrom(page, least, { rules = {} } = {}) {
  const floor = IMPACTS.indexOf(least);
  if (floor < 0) throw new Error(`unknown impact "${least}"`);
  if (!(await page.evaluate(() => typeof window.axe === 'object'))) {
    await page.addScriptTag({ content: loadAxe() });
  }
  const violations = await page.evaluate(async (ruleSwitches) => {
    const rules = Object.fromEntries(Object.entries(ruleSwitches).map(([id, on]) => [id, { enabled: on }]));
    const result = await window.axe.run(document, { resultTypes: ['violations'], rules });
    return result.violations.map((v) => ({
      id: v.id,
      impact: v.impact,
      nodes: v.nodes.map((n) => `${n.target.join(' ')}: ${n.failureSummary.replace(/\s+/g, ' ')}`),
    }));
  }, rules);
  return violations
    .filter((v) => IMPACTS.indexOf(v.impact) >= floor)
    .flatMap((v) => v.nodes.map((n) => `${v.id} (${v.impact}) ${n}`));
}

// Returns, for every visible disabled button of `page` whose text contrast is below `least`,
// a line naming it and its ratio. The background is the first opaque one behind the button;
// a faded button (opacity below 1) counts as a fault of its own.
export function dimDisabledButtons(page, least = 4.5) {
  return page.evaluate((least) => {
    const rgba = (css) => {
      const m = css.match(/rgba?\(([^)]+)\)/);
      if (!m) return [0, 0, 0, 0];
      const [r, g, b, a = 1] = m[1].split(/[ ,/]+/).filter(Boolean).map(Number);
      return [r, g, b, a];
    };
    const over = ([r, g, b, a], [br, bg, bb]) => [r * a + br * (1 - a), g * a + bg * (1 - a), b * a + bb * (1 - a)];
    const luminance = (rgb) => {
      const [r, g, b] = rgb.map((c) => {
        const s = c / 255;
        return s <= 0.03928 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
      });
      return 0.2126 * r + 0.7152 * g + 0.0722 * b;
    };
    const backgroundOf = (el) => {
      const layers = [];
      for (let e = el; e; e = e.parentElement) {
        const c = rgba(getComputedStyle(e).backgroundColor);
        if (c[3] > 0) layers.push(c);
        if (c[3] === 1) break;
      }
      return layers.reverse().reduce((below, layer) => over(layer, below), [255, 255, 255]);
    };
    const faults = [];
    for (const button of document.querySelectorAll('button:disabled')) {
      if (button.getClientRects().length === 0) continue;
      const name = `"${button.textContent.trim()}"`;
      let opacity = 1;
      for (let e = button; e; e = e.parentElement) opacity *= Number(getComputedStyle(e).opacity);
      if (opacity < 1) faults.push(`${name} is faded to opacity ${opacity}`);
      const bg = backgroundOf(button);
      const fg = over(rgba(getComputedStyle(button).color), bg);
      const [hi, lo] = [luminance(fg), luminance(bg)].sort((a, b) => b - a);
      const ratio = (hi + 0.05) / (lo + 0.05);
      if (ratio < least) faults.push(`${name} has text contrast ${ratio.toFixed(2)}:1`);
    }
    return faults;
  }, least);
}
