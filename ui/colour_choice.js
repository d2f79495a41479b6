// The review's choice between black and white and colour, for shops with a price for each: the
// two large choices, the line that splits the pages of "Colorido", and how the sheets are drawn
// for the choice (in gray for "Preto e branco"; told colour or not for "Colorido").
import { money } from './money.js';
import { isPreparing, setSheetLook, watchPrepared } from './prepare.js';
import {
  S, colourPageCount, grayPriceCents, hasGrayPrice, pageCount, pagesToCheck, setting,
} from './state.js';
import { $, showText } from './shell.js';

let onChange = () => {};

// Wires the two choices once: `changed()` redraws the review after a choice, `refresh()` its
// total as the colour of more pages becomes known or a drawing ends.
export function setUpColourChoice(changed, refresh) {
  onChange = changed;
  $('btn-gray').addEventListener('click', () => choose(true));
  $('btn-colour').addEventListener('click', () => choose(false));
  watchPrepared(() => {
    if (S.screen === 'review' && hasGrayPrice() && !S.grayOnly) refresh();
  });
}

// Starts the review of a new order with "Colorido" chosen.
export function openColourChoice() {
  S.grayOnly = false;
}

function choose(gray) {
  if (S.grayOnly === gray) return;
  S.grayOnly = gray;
  onChange();
}

// Returns whether the price waits for the colour of some chosen pages: their sheets are being
// drawn. A drawing that failed waits no more: pages not looked at are charged as colour.
export function checkingColour() {
  return pagesToCheck() > 0 && isPreparing();
}

// Sets how the sheets are drawn for the choice; call before they are prepared.
export function setColourLook() {
  const two = hasGrayPrice();
  setSheetLook({ gray: two && S.grayOnly, detect: two && !S.grayOnly });
}

// Shows the choices with the shop's prices and which is chosen, and the split of "Colorido".
export function renderColourChoice() {
  const two = hasGrayPrice();
  $('rv-colour').hidden = !two;
  if (!two) {
    showText($('rv-colour-split'), '');
    return;
  }
  $('btn-gray').textContent = `Preto e branco — ${money(grayPriceCents())} por página`;
  $('btn-colour').textContent = `Colorido — ${money(setting('pricePerPageCents', 0))} por página`;
  $('btn-gray').setAttribute('aria-pressed', String(S.grayOnly));
  $('btn-colour').setAttribute('aria-pressed', String(!S.grayOnly));
  showText($('rv-colour-split'), S.grayOnly ? '' : splitText());
}

// "3 páginas coloridas, 5 em preto e branco": the chosen pages of one copy; while sheets are
// still being drawn, how many are left to look at.
function splitText() {
  if (checkingColour()) return `Verificando as cores… faltam ${pagesToCheck()} página(s)`;
  const colour = colourPageCount();
  const gray = pageCount() - colour;
  const colourText = colour === 1 ? '1 página colorida' : `${colour} páginas coloridas`;
  return `${colourText}, ${gray} em preto e branco`;
}
