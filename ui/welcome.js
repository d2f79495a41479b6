// The welcome screen: kiosk name, price line, notice and the shop Wi-Fi card.
import { api, apiOr } from './api.js';
import { money } from './money.js';
import { S, grayPriceCents, hasGrayPrice } from './state.js';
import { $, showText } from './shell.js';

// Reads the kiosk state and redraws the name, price line, notice and Wi-Fi card.
export async function refreshState() {
  let state;
  try {
    state = await api('/api/state');
  } catch {
    return;
  }
  if (!state.settings) return;
  S.state = state;
  const name = state.settings.kioskName || 'Dorvela';
  $('kiosk-name').textContent = name;
  document.title = name;
  const price = state.settings.pricePerPageCents || 0;
  const paid = price > 0 || (hasGrayPrice() && grayPriceCents() > 0);
  showText($('price-line'), paid ? `${priceText(price)} por página · pagamento com Pix` : '');
  const printerDown = state.printerReady === false;
  $('btn-start').disabled = printerDown;
  showText($('welcome-notice'), printerDown ? 'Impressora indisponível no momento.'
    : paid && !state.pixReady ? 'Pagamento Pix não configurado. Atendente: toque em Configurações.' : '');
  recheckSoon(printerDown);
  renderWifi(await apiOr('/api/wifi-qr', undefined, {}));
}

// Returns the price of a page as the welcome screen says it: both prices when the shop has two.
function priceText(price) {
  if (!hasGrayPrice()) return money(price);
  const gray = grayPriceCents();
  return `Preto e branco ${gray > 0 ? money(gray) : 'grátis'} · Colorido ${price > 0 ? money(price) : 'grátis'}`;
}

const RECHECK_MS = 10000;
let recheckTimer = null;

// While the printer is down the welcome screen asks again every 10 s, so customers are let in
// soon after staff mend it.
function recheckSoon(printerDown) {
  clearTimeout(recheckTimer);
  recheckTimer = printerDown
    ? setTimeout(() => { if (S.screen === 'welcome') refreshState(); }, RECHECK_MS) : null;
}

function renderWifi(wifi) {
  $('wifi-card').hidden = !wifi.svg;
  if (!wifi.svg) return;
  $('wifi-qr').innerHTML = wifi.svg;
  $('wifi-name').textContent = wifi.name || '';
  $('wifi-pass').textContent = wifi.password || '';
  $('wifi-pass-row').hidden = !wifi.password;
}
